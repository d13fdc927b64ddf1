#pragma once
// Internal to platform/gui and its tests: the OpenGL presenter with its shader texts
// replaceable, and a count of the GL objects it holds, so that tests can show that a failing
// shader build is retried without leaking.

#include <memory>
#include <string>

#include "platform/gui/VideoPresenter.h"

namespace quendix::platform::gui {

struct GlShaderTexts {
  std::string videoVs, videoFs, sharpenVs, sharpenFs, cursorVs, cursorFs;
  // The texts the presenter uses.
  static GlShaderTexts standard();
};

struct GlObjectCounts {
  int shaders = 0;
  int programs = 0;
  int textures = 0;
  int framebuffers = 0;
  bool operator==(const GlObjectCounts&) const = default;
};

class VideoPresenterGlDebug {
 public:
  virtual ~VideoPresenterGlDebug() = default;
  // GL objects alive now, counted as the presenter makes and deletes them.
  [[nodiscard]] virtual GlObjectCounts liveObjects() const = 0;
};

// As VideoPresenter::createGl with other shader texts; the result also implements
// VideoPresenterGlDebug.
[[nodiscard]] std::unique_ptr<VideoPresenter> createGlPresenterWithShaders(
    GlContext& context, VideoPresenter::LogFn log, GlShaderTexts shaders);

}  // namespace quendix::platform::gui
