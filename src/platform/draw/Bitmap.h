#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quendix::platform::draw {

// A picture in memory: 32-bit pixels with premultiplied alpha, bytes in the order blue, green,
// red, alpha (Cairo's ARGB32 on a little-endian machine), rows from the top. Copies share the
// pixels, which never change after creation. Any thread.
class Bitmap {
 public:
  Bitmap() = default;
  // Takes `pixels` (stride × height bytes, stride ≥ width × 4).
  Bitmap(int width, int height, int stride, std::vector<uint8_t> pixels);

  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  bool empty() const { return pixels_ == nullptr || width_ <= 0 || height_ <= 0; }
  const uint8_t* data() const { return pixels_ ? pixels_->data() : nullptr; }

  struct Pixel {
    uint8_t blue, green, red, alpha;
  };
  // The pixel at (x, y); all zero outside the picture.
  Pixel pixel(int x, int y) const;

 private:
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> pixels_;
};

}  // namespace quendix::platform::draw
