/*
 * Turns interleaved stereo floats into AAC packets with libavcodec. encode() splits the input into
 * two planes, collects them in a FIFO and sends a frame whenever enough samples are there;
 * finished packets reach the caller's sink within the same call. drain() sends the remainder and
 * ends the stream, after which encode() returns false until open() builds a new encoder.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/AacEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace quendix::platform {

namespace {
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int64_t kBitRate = 192000;
}  // namespace

// A non-null ctx marks the encoder as open. open() releases everything when a step fails, so the
// other pointers are set whenever ctx is.
struct AacEncoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::vector<float> left, right;
  // Counts samples handed to the encoder; those still waiting in the FIFO are not included.
  int64_t nextPts = 0;
  bool finished = false;

  ~Impl() { release(); }
  void release() {
    if (ctx != nullptr) avcodec_free_context(&ctx);
    if (fifo != nullptr) {
      // Unlike the libavcodec and frame free functions, this one takes the pointer by value, so it
      // has to be nulled by hand.
      av_audio_fifo_free(fifo);
      fifo = nullptr;
    }
    if (frame != nullptr) av_frame_free(&frame);
    if (packet != nullptr) av_packet_free(&packet);
    nextPts = 0;
    finished = false;
  }

  bool receiveAll(const PacketSink& sink) {
    for (;;) {
      const int r = avcodec_receive_packet(ctx, packet);
      // Both are normal ends: EAGAIN means the encoder wants more input, EOF that it is fully
      // drained.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      // The bytes belong to the packet and are released right after the call, so a sink that needs
      // them later must copy them.
      if (packet->size > 0) sink(packet->data, static_cast<size_t>(packet->size));
      av_packet_unref(packet);
    }
  }

  // Sends `count` samples from the FIFO as one frame.
  bool sendFromFifo(int count, const PacketSink& sink) {
    // The encoder may still hold a reference to the last frame's buffer, so each frame gets a new
    // one.
    av_frame_unref(frame);
    frame->nb_samples = count;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = kRate;
    if (av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0) return false;
    if (av_frame_get_buffer(frame, 0) < 0) return false;
    if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), count) != count) {
      return false;
    }
    // The time base is 1/48000 s, so a timestamp is simply a sample count: with 1,024-sample
    // frames 0, 1024, 2048.
    frame->pts = nextPts;
    nextPts += count;
    if (avcodec_send_frame(ctx, frame) < 0) return false;
    return receiveAll(sink);
  }
};

AacEncoder::AacEncoder() : impl_(std::make_unique<Impl>()) {}
AacEncoder::~AacEncoder() = default;

AacEncoder::OpenResult AacEncoder::open(int& code) {
  impl_->release();
  code = 0;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  impl_->ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  impl_->frame = av_frame_alloc();
  impl_->packet = av_packet_alloc();
  if (impl_->ctx == nullptr || impl_->frame == nullptr || impl_->packet == nullptr) {
    code = AVERROR_ENCODER_NOT_FOUND;
    impl_->release();
    return OpenResult::kCreateFailed;
  }
  AVCodecContext* c = impl_->ctx;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->sample_rate = kRate;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  av_channel_layout_copy(&c->ch_layout, &stereo);
  c->bit_rate = kBitRate;
  c->time_base = AVRational{1, kRate};
  // Puts the codec setup into extradata, where config() picks it up, instead of into the stream.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int r = avcodec_open2(c, codec, nullptr);
  if (r < 0) {
    code = r;
    impl_->release();
    return OpenResult::kInitFailed;
  }
  // Room for four frames is only a starting size; av_audio_fifo_write grows the FIFO for larger
  // input.
  impl_->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kChannels, c->frame_size * 4);
  if (impl_->fifo == nullptr) {
    code = AVERROR(ENOMEM);
    impl_->release();
    return OpenResult::kInitFailed;
  }
  return OpenResult::kOk;
}

bool AacEncoder::isOpen() const { return impl_->ctx != nullptr; }

Mp4AudioConfig AacEncoder::config() const {
  Mp4AudioConfig cfg;
  if (impl_->ctx == nullptr) return cfg;
  cfg.sampleRate = static_cast<uint32_t>(impl_->ctx->sample_rate);
  cfg.channels = static_cast<uint32_t>(impl_->ctx->ch_layout.nb_channels);
  cfg.bitRate = impl_->ctx->bit_rate;
  cfg.frameSize = static_cast<uint32_t>(impl_->ctx->frame_size);
  if (impl_->ctx->extradata != nullptr && impl_->ctx->extradata_size > 0) {
    cfg.extradata.assign(impl_->ctx->extradata, impl_->ctx->extradata + impl_->ctx->extradata_size);
  }
  return cfg;
}

bool AacEncoder::encode(const float* interleaved, uint32_t frames, const PacketSink& sink) {
  Impl& m = *impl_;
  if (m.ctx == nullptr || m.finished || interleaved == nullptr || frames == 0) return false;
  m.left.resize(frames);
  m.right.resize(frames);
  // NaN is not ordered: the comparisons below would keep it, so it becomes silence first.
  const auto clean = [](float v) { return std::isnan(v) ? 0.0F : std::clamp(v, -1.0F, 1.0F); };
  for (uint32_t i = 0; i < frames; ++i) {
    m.left[i] = clean(interleaved[2 * i]);
    m.right[i] = clean(interleaved[2 * i + 1]);
  }
  void* planes[2] = {m.left.data(), m.right.data()};
  if (av_audio_fifo_write(m.fifo, planes, static_cast<int>(frames)) != static_cast<int>(frames)) {
    return false;
  }
  const int frameSize = m.ctx->frame_size;
  // From an empty FIFO, 2,500 samples give two frames of 1,024 and leave 452 for the next call or
  // drain().
  while (av_audio_fifo_size(m.fifo) >= frameSize) {
    if (!m.sendFromFifo(frameSize, sink)) return false;
  }
  return true;
}

void AacEncoder::drain(const PacketSink& sink) {
  Impl& m = *impl_;
  if (m.ctx == nullptr || m.finished) return;
  const int rest = av_audio_fifo_size(m.fifo);
  // The encoder takes a short last frame.
  if (rest > 0) m.sendFromFifo(rest, sink);
  // A null frame switches the encoder to draining, which makes it give out the packets it was
  // holding back.
  if (avcodec_send_frame(m.ctx, nullptr) >= 0) m.receiveAll(sink);
  m.finished = true;
}

void AacEncoder::clearPending() {
  // nextPts stays as it is, so the next frame's timestamp follows directly on the last one sent.
  if (impl_->fifo != nullptr) av_audio_fifo_reset(impl_->fifo);
}

void AacEncoder::close() { impl_->release(); }

}  // namespace quendix::platform
