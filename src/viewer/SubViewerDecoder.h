#pragma once
// The decoder of one further display's window: a lighter twin of the main display's decoder
// with no recovery state of its own (the window's queue decides what to do with failures).
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/H264Decoder.h"

namespace quendix::viewer {

// Used only on its window's thread.
class SubViewerDecoder {
 public:
  // presentSubViewerFrame: shows one picture (planes valid for the call only, rows `strides[i]`
  // apart); true when it was presented.
  using PresentFn = std::function<bool(const platform::DecodedPicture& picture)>;
  using DecoderFactory = std::function<std::unique_ptr<platform::H264Decoder>()>;

  // Receive calls per decode call: a decoder that keeps answering cannot hold the thread.
  static constexpr int kMaxReceives = 64;

  // `makeDecoder` empty: the libavcodec decoder.
  explicit SubViewerDecoder(DecoderFactory makeDecoder = {});
  ~SubViewerDecoder();
  SubViewerDecoder(const SubViewerDecoder&) = delete;
  SubViewerDecoder& operator=(const SubViewerDecoder&) = delete;

  // (Re)creates the decoder for a frame size; true when it is ready. Logs
  // "SubViewer decoder init: %dx%d DXVA=%s".
  bool initSubViewerDecoder(int32_t width, int32_t height);
  // One access unit: true when at least one picture came out during this call (whether or not
  // it could be presented); false when nothing came out or there is no usable decoder. The
  // caller keeps the bytes; the keyframe flag is not needed.
  bool decodeSubViewerFrame(const uint8_t* data, uint32_t size, bool keyframe, int32_t width,
                            int32_t height, const PresentFn& present);
  // Ends and drops the decoder (after a hard backlog); the next frame creates a new one.
  void releaseDecoder();

  [[nodiscard]] bool decoderReady() const { return ready_; }
  [[nodiscard]] int32_t decoderWidth() const { return width_; }
  [[nodiscard]] int32_t decoderHeight() const { return height_; }
  [[nodiscard]] bool hardwareDecode() const { return hardware_; }

 private:
  DecoderFactory makeDecoder_;
  std::unique_ptr<platform::H264Decoder> decoder_;
  bool ready_ = false;
  bool hardware_ = false;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

}  // namespace quendix::viewer
