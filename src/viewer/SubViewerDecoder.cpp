#include "viewer/SubViewerDecoder.h"

#include "foundation/Logger.h"

namespace quendix::viewer {

SubViewerDecoder::SubViewerDecoder(DecoderFactory makeDecoder)
    : makeDecoder_(std::move(makeDecoder)) {
  if (!makeDecoder_) makeDecoder_ = [] { return platform::H264Decoder::create(); };
}

SubViewerDecoder::~SubViewerDecoder() { releaseDecoder(); }

void SubViewerDecoder::releaseDecoder() {
  if (decoder_) {
    decoder_->close();
    decoder_.reset();
  }
  ready_ = false;
  hardware_ = false;
  width_ = 0;
  height_ = 0;
}

bool SubViewerDecoder::initSubViewerDecoder(int32_t width, int32_t height) {
  releaseDecoder();
  std::unique_ptr<platform::H264Decoder> decoder = makeDecoder_();
  // A decoder that cannot be opened is dropped at once; the next frame tries a fresh one.
  if (!decoder || !decoder->open(width, height)) return false;
  decoder_ = std::move(decoder);
  hardware_ = decoder_->hardware();
  width_ = width;
  height_ = height;
  ready_ = true;
  QLOG(1, "Viewer", "SubViewer decoder init: %dx%d DXVA=%s", width, height,
       hardware_ ? "yes" : "no");
  return true;
}

bool SubViewerDecoder::decodeSubViewerFrame(const uint8_t* data, uint32_t size,
                                            bool /*keyframe*/, int32_t width, int32_t height,
                                            const PresentFn& present) {
  if (!ready_ || width != width_ || height != height_) {
    if (!initSubViewerDecoder(width, height)) return false;
  }
  if (!decoder_) return false;

  using Status = platform::H264Decoder::Status;
  int32_t code = 0;
  // A refused or failed unit is simply lost; whatever the decoder holds is still taken below.
  (void)decoder_->send(data, size, code);

  bool decoded = false;
  for (int i = 0; i < kMaxReceives; ++i) {
    platform::DecodedPicture picture;
    if (decoder_->receive(picture, code) != Status::kOk) break;
    decoded = true;
    // Every picture is in CPU memory here, so every one is presented.
    if (present) (void)present(picture);
  }
  return decoded;
}

}  // namespace quendix::viewer
