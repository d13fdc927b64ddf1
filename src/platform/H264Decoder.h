#pragma once
// H.264 decoding of one access unit at a time into CPU pictures. Low delay: one picture comes
// out for each access unit that carries a whole frame, with no frame-threading lag, so the
// caller can treat a missing picture after a good send as a decoder fault.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quendix::platform {

enum class PixelFormat : uint8_t {
  kI420,  // three planes: Y, U, V (chroma at half width and height)
  kNv12,  // two planes: Y, interleaved UV
};

enum class ColourRange : uint8_t { kLimited, kFull };
enum class ColourMatrix : uint8_t { kBt709, kBt601, kUnspecified };

// A decoded picture. The planes belong to the decoder and stay valid until its next receive,
// flush or close; rows are `strides[i]` bytes apart, which may exceed the visible width.
struct DecodedPicture {
  int width = 0;   // visible (cropped) size
  int height = 0;
  PixelFormat format = PixelFormat::kI420;
  std::array<const uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
  ColourRange range = ColourRange::kLimited;
  ColourMatrix matrix = ColourMatrix::kUnspecified;
  // Size or pixel format differs from the previous picture of this decoder.
  bool formatChanged = false;
};

// One decoder; not thread-safe (one thread calls it at a time). Every call returns at once.
class H264Decoder {
 public:
  enum class Status : uint8_t {
    kOk,
    kNotAccepting,   // receive the pending pictures first, then send the same unit again
    kNeedMoreInput,  // no picture ready
    kError,          // `code` holds the library's error value
  };

  virtual ~H264Decoder() = default;

  // The size hints only size initial buffers; the stream's own size always wins.
  [[nodiscard]] virtual bool open(int widthHint, int heightHint) = 0;
  // Drops every buffered frame and picture; the next unit should be a keyframe.
  virtual void flush() = 0;
  virtual void close() = 0;
  [[nodiscard]] virtual bool isOpen() const = 0;

  // One Annex B access unit; the bytes are copied before the call returns.
  [[nodiscard]] virtual Status send(const uint8_t* accessUnit, size_t size, int32_t& code) = 0;
  [[nodiscard]] virtual Status receive(DecodedPicture& out, int32_t& code) = 0;

  // Always false today: software decoding on every machine.
  [[nodiscard]] virtual bool hardware() const = 0;

  // A libavcodec software decoder with slice threads.
  static std::unique_ptr<H264Decoder> create();
};

}  // namespace quendix::platform
