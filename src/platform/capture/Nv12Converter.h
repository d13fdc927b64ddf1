#pragma once
// BGRA to NV12 for the encoders: BT.709 matrix, full-range RGB in, studio-range YCbCr out,
// optional down-scaling in the same pass.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/capture/ScreenDuplication.h"

namespace quendix::platform {

// One contiguous NV12 image: luma rows at 0, interleaved U/V rows at height × stride, both
// planes with the same stride (≥ width). Width and height are even.
struct Nv12Buffer {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> data;

  uint8_t* luma() { return data.data(); }
  uint8_t* chroma() { return data.data() + static_cast<size_t>(height) * stride; }
  const uint8_t* luma() const { return data.data(); }
  const uint8_t* chroma() const { return data.data() + static_cast<size_t>(height) * stride; }
};

// Slice threads of the capture's conversion (bench BM_ConvertBgraToNv12_1080p).
constexpr int kCaptureConvertThreads = 4;

// Rounds an encode size down to even: odd sizes crop the last column or row.
[[nodiscard]] constexpr uint32_t evenSize(uint32_t v) { return v & ~1u; }

// Not thread-safe; one per capture thread. The conversion context is rebuilt only when the
// source or output size changes.
class Nv12Converter {
 public:
  // threads: slice threads of one conversion (1 = on the calling thread only).
  explicit Nv12Converter(int threads = 1);
  ~Nv12Converter();
  Nv12Converter(const Nv12Converter&) = delete;
  Nv12Converter& operator=(const Nv12Converter&) = delete;

  // Converts src into dst at outWidth × outHeight (rounded down to even; 0 = the source size
  // rounded down to even). When the output is the source rounded down to even, the odd last
  // column or row is cropped, not scaled. Sizes dst itself. False on a bad size or a library
  // failure.
  [[nodiscard]] bool convert(const BgraImage& src, Nv12Buffer& dst, uint32_t outWidth = 0,
                             uint32_t outHeight = 0);

  [[nodiscard]] int threads() const { return threads_; }

 private:
  struct Context;
  int threads_;
  std::unique_ptr<Context> context_;
};

}  // namespace quendix::platform
