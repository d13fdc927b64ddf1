/*
 * Muxes encoded H.264 and AAC packets straight into a fragmented MP4 through one libavformat
 * context. The calls run create(), optional setAudio(), begin(), then any mix of writeVideo(),
 * writeAudio() and cutFragment(), and last finish(). Both write methods hand over to write(),
 * which converts times to the stream's time base and reuses a single packet. Two pieces of state
 * steer the rest: a non-null context means a file is open, and headerWritten_ means packets may be
 * written.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Mp4Writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace quendix::platform {

namespace {

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

bool setExtradata(AVCodecParameters* par, const uint8_t* data, size_t size) {
  if (size == 0) return true;
  // The buffer has to come from libavutil's allocator because freeing the context frees it too.
  // The zeroed padding is required since parsers may read past the end of the data.
  par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) return false;
  std::memcpy(par->extradata, data, size);
  par->extradata_size = static_cast<int>(size);
  return true;
}

class AvformatMp4Writer final : public Mp4Writer {
 public:
  // An open file is still finished here, so its last fragment and trailer are written, but an
  // error at this point reaches nobody.
  ~AvformatMp4Writer() override {
    std::string err;
    if (ctx_ != nullptr) (void)finish(err);
    if (packet_ != nullptr) av_packet_free(&packet_);
  }

  bool create(const std::string& path, std::string& err) override {
    if (ctx_ != nullptr) {
      err = "already open";
      return false;
    }
    // Naming the format makes the file MP4 whatever extension the path has.
    int r = avformat_alloc_output_context2(&ctx_, nullptr, "mp4", path.c_str());
    if (r < 0 || ctx_ == nullptr) {
      err = avError(r);
      ctx_ = nullptr;
      return false;
    }
    r = avio_open(&ctx_->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
      err = avError(r);
      avformat_free_context(ctx_);
      ctx_ = nullptr;
      return false;
    }
    // finish() needs the path to delete a file that stayed empty.
    path_ = path;
    packet_ = av_packet_alloc();
    return packet_ != nullptr;
  }

  void setAudio(const Mp4AudioConfig& config) override {
    audio_ = config;
    hasAudio_ = true;
  }

  bool begin(uint32_t width, uint32_t height, const std::vector<uint8_t>& parameterSets,
             std::string& err) override {
    if (ctx_ == nullptr || headerWritten_) {
      err = "not ready";
      return false;
    }
    AVStream* v = avformat_new_stream(ctx_, nullptr);
    if (v == nullptr) {
      err = "no video stream";
      return false;
    }
    // This is only a request: avformat_write_header() may pick another time base, so write() reads
    // the stream's value back.
    v->time_base = AVRational{1, 1000};
    v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codecpar->codec_id = AV_CODEC_ID_H264;
    v->codecpar->width = static_cast<int>(width);
    v->codecpar->height = static_cast<int>(height);
    v->codecpar->color_primaries = AVCOL_PRI_BT709;
    v->codecpar->color_trc = AVCOL_TRC_BT709;
    v->codecpar->color_space = AVCOL_SPC_BT709;
    v->codecpar->color_range = AVCOL_RANGE_MPEG;
    // The parameter sets go in as Annex-B; the muxer builds the MP4 decoder configuration from
    // them while writing the header and the index.
    if (!setExtradata(v->codecpar, parameterSets.data(), parameterSets.size())) {
      err = "out of memory";
      return false;
    }
    if (hasAudio_) {
      AVStream* a = avformat_new_stream(ctx_, nullptr);
      if (a == nullptr) {
        err = "no audio stream";
        return false;
      }
      // Counting in samples keeps audio times exact: a 1024-sample frame at 48000 Hz lasts 21.33
      // ms, which millisecond ticks could not hold.
      a->time_base = AVRational{1, static_cast<int>(audio_.sampleRate)};
      a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
      a->codecpar->codec_id = AV_CODEC_ID_AAC;
      a->codecpar->sample_rate = static_cast<int>(audio_.sampleRate);
      av_channel_layout_default(&a->codecpar->ch_layout, static_cast<int>(audio_.channels));
      a->codecpar->bit_rate = audio_.bitRate;
      a->codecpar->frame_size = static_cast<int>(audio_.frameSize);
      if (!setExtradata(a->codecpar, audio_.extradata.data(), audio_.extradata.size())) {
        err = "out of memory";
        return false;
      }
    }
    AVDictionary* opts = nullptr;
    // frag_custom leaves fragment cuts to cutFragment(), empty_moov puts a sample-free index at
    // the front so that the fragments can follow it, and default_base_moof makes data offsets
    // relative to each fragment.
    av_dict_set(&opts, "movflags", "+frag_custom+empty_moov+default_base_moof", 0);
    av_dict_set(&opts, "video_track_timescale", "1000", 0);
    const int r = avformat_write_header(ctx_, &opts);
    // The call above leaves the options it did not use in the dictionary, so it is freed on
    // success and on failure.
    av_dict_free(&opts);
    if (r < 0) {
      err = avError(r);
      return false;
    }
    // Set before the flush, so that finish() still writes the trailer when flushing the header
    // fails.
    headerWritten_ = true;
    return flushed(err);
  }

  bool writeVideo(const uint8_t* data, size_t size, int64_t ptsMs, int64_t durationMs,
                  bool keyframe, std::string& err) override {
    // Stream 0 is video because begin() adds it first; audio, when declared, becomes stream 1.
    return write(0, AVRational{1, 1000}, data, size, ptsMs, durationMs, keyframe, err);
  }

  bool writeAudio(const uint8_t* data, size_t size, int64_t pts, int64_t duration,
                  std::string& err) override {
    if (!hasAudio_) {
      err = "no audio track";
      return false;
    }
    return write(1, AVRational{1, static_cast<int>(audio_.sampleRate)}, data, size, pts, duration,
                 true, err);
  }

  bool cutFragment(std::string& err) override {
    if (!headerWritten_) return true;
    // A null packet tells the muxer to flush what it holds, which with frag_custom ends the
    // fragment.
    const int r = av_write_frame(ctx_, nullptr);
    if (r < 0) {
      err = avError(r);
      return false;
    }
    return flushed(err);
  }

  bool finish(std::string& err) override {
    if (ctx_ == nullptr) return true;
    bool ok = true;
    // The trailer is valid only after a successful header, so a file that never got one skips it.
    if (headerWritten_) {
      const int r = av_write_trailer(ctx_);
      if (r < 0) {
        err = avError(r);
        ok = false;
      }
    }
    if (ctx_->pb != nullptr) {
      avio_flush(ctx_->pb);
      // The I/O context remembers a failed write, so this also catches errors from earlier calls.
      // A trailer error takes precedence.
      if (ok && ctx_->pb->error < 0) {
        err = avError(ctx_->pb->error);
        ok = false;
      }
      // Freeing the format context does not close the file, so this has to come first.
      avio_closep(&ctx_->pb);
    }
    avformat_free_context(ctx_);
    ctx_ = nullptr;
    if (!headerWritten_) {
      // Nothing was written: no keyframe, no file. Devices and the like are left alone.
      struct stat st {};
      // The size is checked after the close, when buffered bytes have reached the file; one that
      // holds data is kept.
      if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        ::unlink(path_.c_str());
      }
    }
    // With the flag cleared, later writes are refused and cutFragment() does nothing, so neither
    // touches the null context.
    headerWritten_ = false;
    return ok;
  }

 private:
  bool flushed(std::string& err) {
    avio_flush(ctx_->pb);
    if (ctx_->pb->error < 0) {
      err = avError(ctx_->pb->error);
      return false;
    }
    return true;
  }

  bool write(int index, AVRational tb, const uint8_t* data, size_t size, int64_t pts,
             int64_t duration, bool keyframe, std::string& err) {
    // The flag is tested first because it implies a live context. The index test refuses audio
    // declared after begin(): index 1 with one stream fails.
    if (!headerWritten_ || index >= static_cast<int>(ctx_->nb_streams)) {
      err = "no header";
      return false;
    }
    const AVRational out = ctx_->streams[index]->time_base;
    av_packet_unref(packet_);
    // The muxer converts Annex-B to length prefixes; it only reads the bytes.
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = static_cast<int>(size);
    packet_->stream_index = index;
    // If the muxer chose 1/16000 for a stream fed in milliseconds, 40 would become 640; with equal
    // bases the value is unchanged.
    packet_->pts = av_rescale_q(pts, tb, out);
    // Decode order is taken to equal presentation order, so the stream must carry no reordered
    // frames and times must rise within a track.
    packet_->dts = packet_->pts;
    packet_->duration = av_rescale_q(duration, tb, out);
    packet_->flags = keyframe ? AV_PKT_FLAG_KEY : 0;
    const int r = av_write_frame(ctx_, packet_);
    // The packet does not own the caller's bytes, so the pointer is dropped before the caller can
    // release them.
    packet_->data = nullptr;
    packet_->size = 0;
    if (r < 0) {
      err = avError(r);
      return false;
    }
    if (ctx_->pb->error < 0) {
      err = avError(ctx_->pb->error);
      return false;
    }
    return true;
  }

  AVFormatContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::string path_;
  Mp4AudioConfig audio_;
  bool hasAudio_ = false;
  bool headerWritten_ = false;
};

}  // namespace

std::unique_ptr<Mp4Writer> Mp4Writer::createDefault() {
  return std::make_unique<AvformatMp4Writer>();
}

}  // namespace quendix::platform
