/*
 * Carries a window's picture from a Cairo canvas to the screen: the rows are packed into a plain
 * image, which a lazily made presenter then draws through the GL context. The caller owns the
 * context, the presenter and the image and passes them in on each call.
 */
#include "app/CanvasPresent.h"

#include <cstring>

#include "platform/draw/FontSystem.h"
#include "ui/EmbeddedResources.h"

namespace quendix::app {

std::string registerTextFonts(platform::draw::FontSystem* fonts) {
  if (fonts == nullptr) return "DejaVu Sans";
  (void)fonts->registerEmbeddedFont(ui::resources::interRegular(), "Inter-Regular");
  (void)fonts->registerEmbeddedFont(ui::resources::interBold(), "Inter-Bold");
  // Asks the font system itself, since the results of both registrations are dropped.
  return fonts->hasFamily("Inter") ? "Inter" : "DejaVu Sans";
}

void packCanvas(platform::draw::CairoCanvas& canvas, platform::gui::BgraImage& frame) {
  frame.width = canvas.width();
  frame.height = canvas.height();
  const size_t row = static_cast<size_t>(frame.width) * 4;
  frame.pixels.resize(row * static_cast<size_t>(frame.height));
  const uint8_t* source = canvas.pixels();
  const auto stride = static_cast<size_t>(canvas.stride());
  for (int y = 0; y < frame.height; ++y) {
    // Copies row by row because the canvas's stride may be wider than the four bytes per pixel
    // that the packed image keeps.
    std::memcpy(frame.pixels.data() + row * static_cast<size_t>(y),
                source + stride * static_cast<size_t>(y), row);
  }
}

void presentFrame(platform::gui::GlContext* gl,
                  std::unique_ptr<platform::gui::VideoPresenter>& presenter,
                  const platform::gui::BgraImage& frame) {
  if (gl == nullptr || !gl->makeCurrent()) return;
  // If creation fails the pointer stays null, so the next frame tries again.
  if (!presenter) {
    presenter = platform::gui::VideoPresenter::createGl(*gl);
    (void)gl->setSwapInterval(0);
  }
  if (presenter && presenter->ensureTarget(frame.width, frame.height)) {
    (void)presenter->presentImage(frame);
  }
  gl->release();
}

void releasePresenter(std::unique_ptr<platform::gui::GlContext>& gl,
                      std::unique_ptr<platform::gui::VideoPresenter>& presenter) {
  if (presenter && gl && gl->makeCurrent()) {
    presenter.reset();
    gl->release();
  }
  // Also covers a context that could not be made current; the presenter still goes before the
  // context it was made from.
  presenter.reset();
  gl.reset();
}

}  // namespace quendix::app
