#pragma once
// What the file-transfer window draws with; shared by its two source files only.
#include <memory>

#include "app/FileTransferWindow.h"
#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/VideoPresenter.h"

namespace quendix::app {

struct FileTransferWindow::Resources {
  std::unique_ptr<platform::draw::FontSystem> fonts;
  std::unique_ptr<platform::draw::CairoCanvas> canvas;
  std::unique_ptr<platform::gui::GlContext> gl;
  std::unique_ptr<platform::gui::VideoPresenter> presenter;
  platform::draw::TextFormat normal, bold, small, icon;
};

}  // namespace quendix::app
