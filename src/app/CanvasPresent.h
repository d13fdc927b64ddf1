#pragma once
// Painting one of our windows: its text fonts, and the Cairo canvas's rows packed into a
// picture and drawn through the window's GL context.
#include <memory>
#include <string>

#include "platform/draw/CairoCanvas.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/VideoPresenter.h"

namespace quendix::app {

// Registers the embedded Inter faces with `fonts` (null: none) and names the family to draw
// text with: "Inter", or "DejaVu Sans" when Inter is not there.
[[nodiscard]] std::string registerTextFonts(platform::draw::FontSystem* fonts);

// Packs the canvas's rows into `frame`, whose memory is reused from call to call.
void packCanvas(platform::draw::CairoCanvas& canvas, platform::gui::BgraImage& frame);

// Draws `frame` through `gl` (nothing when it is null or cannot be made current), making the
// window's presenter on first use.
void presentFrame(platform::gui::GlContext* gl,
                  std::unique_ptr<platform::gui::VideoPresenter>& presenter,
                  const platform::gui::BgraImage& frame);

// Frees the presenter while its context is current, then the context: both must go before the
// native window does.
void releasePresenter(std::unique_ptr<platform::gui::GlContext>& gl,
                      std::unique_ptr<platform::gui::VideoPresenter>& presenter);

}  // namespace quendix::app
