/*
 * Holds a pixel buffer only if it is large enough for its stated size, so later reads need only
 * check coordinates.
 */
#include "platform/draw/Bitmap.h"

namespace quendix::platform::draw {

Bitmap::Bitmap(int width, int height, int stride, std::vector<uint8_t> pixels)
    : width_(width), height_(height), stride_(stride) {
  // A 2×2 picture with stride 8 needs 16 bytes; with 15, all sides become zero and empty() is
  // true.
  if (width > 0 && height > 0 && stride >= width * 4 &&
      pixels.size() >= static_cast<size_t>(stride) * static_cast<size_t>(height)) {
    pixels_ = std::make_shared<const std::vector<uint8_t>>(std::move(pixels));
  } else {
    width_ = height_ = stride_ = 0;
  }
}

Bitmap::Pixel Bitmap::pixel(int x, int y) const {
  if (empty() || x < 0 || y < 0 || x >= width_ || y >= height_) return Pixel{0, 0, 0, 0};
  const uint8_t* p = pixels_->data() + static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * 4;
  return Pixel{p[0], p[1], p[2], p[3]};
}

}  // namespace quendix::platform::draw
