/*
 * Decodes H.264 through one libavcodec context and one reused frame. After open(), send() copies a
 * unit into a padded buffer and queues it, and receive() returns pointers into the frame, so no
 * picture data is copied on the way out. When send() reports that the decoder is full, pictures
 * must be received before the same unit is sent again. The size and format of the last picture are
 * remembered to flag a change.
 */
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/H264Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

namespace quendix::platform {
namespace {

class H264DecoderAvcodec final : public H264Decoder {
 public:
  ~H264DecoderAvcodec() override { close(); }

  bool open(int widthHint, int heightHint) override {
    // Opening an open decoder starts afresh instead of leaking the old context.
    close();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return false;
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    if (ctx_ == nullptr || frame_ == nullptr) {
      close();
      return false;
    }
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Frame threads would hold back N-1 pictures; slice threads keep one picture per unit.
    ctx_->thread_type = FF_THREAD_SLICE;
    // Zero lets libavcodec choose the number of threads.
    ctx_->thread_count = 0;
    if (widthHint > 0 && heightHint > 0) {
      ctx_->width = widthHint;
      ctx_->height = heightHint;
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      close();
      return false;
    }
    lastWidth_ = lastHeight_ = 0;
    lastFormat_ = -1;
    return true;
  }

  void flush() override {
    // The context stays open and the last size is kept, so a change across a flush is still
    // flagged.
    if (ctx_ != nullptr) avcodec_flush_buffers(ctx_);
    if (frame_ != nullptr) av_frame_unref(frame_);
  }

  // Copes with either pointer being null, so open() can call it from any failed step; both are
  // null afterwards and a second call does nothing.
  void close() override {
    if (ctx_ != nullptr) {
      avcodec_flush_buffers(ctx_);
      avcodec_free_context(&ctx_);
    }
    if (frame_ != nullptr) av_frame_free(&frame_);
  }

  bool isOpen() const override { return ctx_ != nullptr; }

  Status send(const uint8_t* accessUnit, size_t size, int32_t& code) override {
    code = 0;
    // The packet's size is an int, and the limit leaves room for the padding on top.
    if (ctx_ == nullptr || accessUnit == nullptr || size == 0 ||
        size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      code = AVERROR(EINVAL);
      return Status::kError;
    }
    // The parser reads past the end in word-sized steps, so the copy carries zeroed padding.
    // The buffer is reused, so a steady stream allocates nothing here.
    if (padded_.size() < size + AV_INPUT_BUFFER_PADDING_SIZE) {
      padded_.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
    }
    std::memcpy(padded_.data(), accessUnit, size);
    std::memset(padded_.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    AVPacket* packet = packet_.get();
    // Allocated at the first send and then kept, even across close() and open().
    if (packet == nullptr) {
      packet_.reset(av_packet_alloc());
      packet = packet_.get();
      if (packet == nullptr) {
        code = AVERROR(ENOMEM);
        return Status::kError;
      }
    }
    packet->data = padded_.data();
    packet->size = static_cast<int>(size);
    const int rc = avcodec_send_packet(ctx_, packet);
    // The packet only borrowed the buffer, and libavcodec copies data that is not
    // reference-counted. Clearing the fields leaves no pointer to storage that a later resize may
    // free.
    packet->data = nullptr;
    packet->size = 0;
    // The unit was not taken; code stays 0 because this is not an error.
    if (rc == AVERROR(EAGAIN)) return Status::kNotAccepting;
    if (rc < 0) {
      code = rc;
      return Status::kError;
    }
    return Status::kOk;
  }

  Status receive(DecodedPicture& out, int32_t& code) override {
    code = 0;
    if (ctx_ == nullptr) {
      code = AVERROR(EINVAL);
      return Status::kError;
    }
    av_frame_unref(frame_);
    const int rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return Status::kNeedMoreInput;
    if (rc < 0) {
      code = rc;
      return Status::kError;
    }
    out = DecodedPicture{};
    switch (frame_->format) {
      case AV_PIX_FMT_YUV420P:
      case AV_PIX_FMT_YUVJ420P:
        out.format = PixelFormat::kI420;
        break;
      case AV_PIX_FMT_NV12:
        out.format = PixelFormat::kNv12;
        break;
      default:
        // High 4:4:4 or 10-bit streams: nothing downstream can show them.
        av_frame_unref(frame_);
        code = AVERROR_PATCHWELCOME;
        return Status::kError;
    }
    out.width = frame_->width;
    out.height = frame_->height;
    // NV12 fills two planes; the third stays null from the reset above.
    const int planeCount = out.format == PixelFormat::kI420 ? 3 : 2;
    for (int i = 0; i < planeCount; ++i) {
      out.planes[i] = frame_->data[i];
      out.strides[i] = frame_->linesize[i];
    }
    // The YUVJ format itself means full range, even where the stream's range field does not say
    // so.
    out.range = (frame_->color_range == AVCOL_RANGE_JPEG || frame_->format == AV_PIX_FMT_YUVJ420P)
                    ? ColourRange::kFull
                    : ColourRange::kLimited;
    switch (frame_->colorspace) {
      case AVCOL_SPC_BT709:
        out.matrix = ColourMatrix::kBt709;
        break;
      case AVCOL_SPC_BT470BG:
      case AVCOL_SPC_SMPTE170M:
        out.matrix = ColourMatrix::kBt601;
        break;
      default:
        out.matrix = ColourMatrix::kUnspecified;
        break;
    }
    // The first picture after open() is never a change, as lastFormat_ is still -1. The library's
    // own format is compared, so going from YUV420P to YUVJ420P counts although both are reported
    // as kI420. Rejected pictures return earlier and leave the remembered values alone.
    out.formatChanged = lastFormat_ >= 0 && (out.width != lastWidth_ ||
                                             out.height != lastHeight_ ||
                                             frame_->format != lastFormat_);
    lastWidth_ = out.width;
    lastHeight_ = out.height;
    lastFormat_ = frame_->format;
    return Status::kOk;
  }

  bool hardware() const override { return false; }

 private:
  struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
  };

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::vector<uint8_t> padded_;
  int lastWidth_ = 0;
  int lastHeight_ = 0;
  int lastFormat_ = -1;
};

}  // namespace

std::unique_ptr<H264Decoder> H264Decoder::create() {
  // Damaged units reach the caller as error codes; libavcodec's own stderr lines would only
  // repeat them on every lost frame.
  static std::once_flag quiet;
  // The log level is global to the library, so it applies to every libavcodec user in the process.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  return std::make_unique<H264DecoderAvcodec>();
}

}  // namespace quendix::platform
