#include "platform/gui/VideoPresenter.h"

namespace quendix::platform::gui {

BgraImage renderPausedFrame(int width, int height, const std::string& text, int textPx,
                            uint32_t rgb) {
  (void)text;
  (void)textPx;
  (void)rgb;
  BgraImage image;
  if (width <= 0 || height <= 0) return image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  return image;
}

}  // namespace quendix::platform::gui
