/*
 * Turns NV12 pictures into H.264 access units through one x264 encoder handle. Opening fills an
 * x264 parameter set from the settings, holds the VBV within the frame limit and creates the
 * handle; each encode then wraps the caller's planes in one reused picture. A live change starts
 * from the encoder's own parameters, overlays the values given and passes through the same VBV
 * limit. Until an open succeeds, encoding and reconfiguring fail without reaching x264.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "platform/H264Encoder.h"

namespace quendix::platform {
namespace {

// Share of the frame limit the VBV buffer may take: x264 can overshoot its buffer a little on a
// hard keyframe, and the frame must still fit.
constexpr double kVbvShareOfFrameLimit = 0.85;

// Largest VBV buffer in kbit for a frame limit in bytes: 1433600 gives 1433600 * 8 * 0.85 / 1000 =
// 9748, truncated. 0 stands for no limit, so a tiny limit is raised to 1 to stay distinct from it.
int vbvCapKbit(uint32_t maxFrameBytes) {
  if (maxFrameBytes == 0) return 0;
  return std::max(1, static_cast<int>(maxFrameBytes * 8.0 * kVbvShareOfFrameLimit / 1000.0));
}

// Keeps the VBV buffer under the frame limit. x264 raises a buffer smaller than one frame at
// the maximum rate (maxrate / fps) to that size, so the rate is held to the buffer's rate too.
void capVbv(x264_param_t& p, uint32_t maxFrameBytes) {
  const int cap = vbvCapKbit(maxFrameBytes);
  if (cap == 0 || p.rc.i_vbv_max_bitrate <= 0) return;
  const int fps = p.i_fps_num == 0 ? 30 : static_cast<int>(p.i_fps_num);
  // 64 bits wide because a large limit times fps can pass the int range. A cap of 9748 at 30 fps
  // allows 292440 kbit/s.
  const int64_t maxRate = static_cast<int64_t>(cap) * fps;
  if (p.rc.i_vbv_max_bitrate > maxRate) p.rc.i_vbv_max_bitrate = static_cast<int>(maxRate);
  if (p.rc.i_vbv_buffer_size > cap) p.rc.i_vbv_buffer_size = cap;
}

class H264EncoderX264 final : public H264Encoder {
 public:
  ~H264EncoderX264() override { close(); }

  bool open(const H264EncoderSettings& s, std::string& err) override {
    // Closing first means a failed open leaves no encoder at all, not the earlier one.
    close();
    if (s.width == 0 || s.height == 0 || (s.width & 1U) != 0 || (s.height & 1U) != 0) {
      err = "encode size " + std::to_string(s.width) + "x" + std::to_string(s.height) +
            " is not even and non-zero";
      return false;
    }
    x264_param_t p;
    // This fills the whole of p, so it must run before the single fields are set, or it would
    // overwrite them.
    if (x264_param_default_preset(&p, s.preset.c_str(), s.tune.c_str()) < 0) {
      err = "unknown preset or tune: " + s.preset + "/" + s.tune;
      return false;
    }
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = s.threads;
    p.i_width = static_cast<int>(s.width);
    p.i_height = static_cast<int>(s.height);
    p.i_csp = X264_CSP_NV12;
    p.i_fps_num = s.fps == 0 ? 30 : s.fps;
    p.i_fps_den = 1;
    p.i_keyint_max = s.keyintMax;
    p.i_keyint_min = s.keyintMax;
    p.i_bframe = 0;
    // The parameter sets go out with each keyframe, so a decoder can start at any IDR picture.
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.i_slice_count = s.slices;
    p.vui.b_fullrange = 0;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = s.crf;
    p.rc.f_rf_constant_max = s.crfMax;
    p.rc.i_vbv_max_bitrate = s.vbvMaxBitrateKbit;
    p.rc.i_vbv_buffer_size = s.vbvBufferKbit;
    capVbv(p, s.maxFrameBytes);
    p.rc.b_filler = 0;
    p.i_nal_hrd = X264_NAL_HRD_NONE;
    // Comes after the fields above, because a profile can alter or refuse what they ask for.
    if (x264_param_apply_profile(&p, s.profile.c_str()) < 0) {
      err = "profile refused: " + s.profile;
      return false;
    }
    encoder_ = x264_encoder_open(&p);
    if (encoder_ == nullptr) {
      err = "x264_encoder_open failed";
      return false;
    }
    x264_picture_init(&picture_);
    picture_.img.i_csp = X264_CSP_NV12;
    picture_.img.i_plane = 2;
    maxFrameBytes_ = s.maxFrameBytes;
    return true;
  }

  void close() override {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
    encoder_ = nullptr;
  }

  bool isOpen() const override { return encoder_ != nullptr; }

  int reconfigure(const H264Reconfigure& c) override {
    if (encoder_ == nullptr) return -1;
    x264_param_t p;
    // Start from the running values, so that whatever the change leaves unset is kept.
    x264_encoder_parameters(encoder_, &p);
    if (c.bitrateBps != 0) p.rc.i_vbv_max_bitrate = static_cast<int>(c.bitrateBps / 1000);
    if (c.crfCap >= 0) p.rc.f_rf_constant_max = static_cast<float>(c.crfCap);
    if (c.vbvKbits > 0) {
      p.rc.i_vbv_buffer_size = c.vbvKbits;
    } else if (c.vbvFromBitrate && c.bitrateBps != 0) {
      const int fps = p.i_fps_num == 0 ? 30 : static_cast<int>(p.i_fps_num);
      const int kbit = p.rc.i_vbv_max_bitrate;
      // 4000 kbit/s at 30 fps is 133.3 kbit a frame, rounded up to 134.
      const int perFrame = static_cast<int>(std::ceil(static_cast<double>(kbit) / fps));
      p.rc.i_vbv_buffer_size = std::max(perFrame, 1);
    }
    // Must come last: the steps above may have lifted the rate or the buffer past the frame limit.
    capVbv(p, maxFrameBytes_);
    return x264_encoder_reconfig(encoder_, &p);
  }

  bool encode(const Nv12Planes& in, int64_t pts, bool forceIdr, H264EncodedFrame& out) override {
    // Reset before the checks, so each false return leaves size 0 and no stale pointer.
    out = H264EncodedFrame{};
    if (encoder_ == nullptr || in.luma == nullptr || in.chroma == nullptr) return false;
    // x264 only reads the input planes.
    picture_.img.plane[0] = const_cast<uint8_t*>(in.luma);
    picture_.img.plane[1] = const_cast<uint8_t*>(in.chroma);
    picture_.img.i_stride[0] = static_cast<int>(in.stride);
    // The same stride serves both planes: an interleaved U/V row has as many bytes as a luma row,
    // and there are half as many rows.
    picture_.img.i_stride[1] = static_cast<int>(in.stride);
    // The picture is reused, so its type is set on each call; otherwise one forced IDR would carry
    // over to the next pictures.
    picture_.i_type = forceIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    picture_.i_pts = pts;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t output;
    const int bytes = x264_encoder_encode(encoder_, &nals, &nalCount, &picture_, &output);
    picture_.img.plane[0] = nullptr;
    picture_.img.plane[1] = nullptr;
    if (bytes <= 0 || nalCount <= 0 || nals == nullptr) return false;
    // x264 lays the payloads of one call end to end and returns their total size, so the first
    // pointer with that size covers the whole access unit.
    out.data = nals[0].p_payload;
    out.size = static_cast<size_t>(bytes);
    out.isKeyframe = output.b_keyframe != 0;
    out.pts = output.i_pts;
    out.crfAvg = output.prop.f_crf_avg;
    out.oversize = maxFrameBytes_ != 0 && out.size > maxFrameBytes_;
    return true;
  }

  H264EncoderParameters parameters() const override {
    H264EncoderParameters r;
    if (encoder_ == nullptr) return r;
    x264_param_t p;
    x264_encoder_parameters(encoder_, &p);
    r.width = static_cast<uint32_t>(p.i_width);
    r.height = static_cast<uint32_t>(p.i_height);
    r.fpsNum = p.i_fps_num;
    r.fpsDen = p.i_fps_den;
    r.threads = p.i_threads;
    r.slicedThreads = p.b_sliced_threads != 0;
    r.sliceCount = p.i_slice_count;
    r.keyintMax = p.i_keyint_max;
    r.bframes = p.i_bframe;
    r.lookahead = p.rc.i_lookahead;
    r.crf = p.rc.f_rf_constant;
    r.crfMax = p.rc.f_rf_constant_max;
    r.vbvMaxBitrate = p.rc.i_vbv_max_bitrate;
    r.vbvBufferSize = p.rc.i_vbv_buffer_size;
    r.qpMax = p.rc.i_qp_max;
    r.fullRange = p.vui.b_fullrange != 0;
    r.colorPrim = p.vui.i_colorprim;
    r.transfer = p.vui.i_transfer;
    r.colMatrix = p.vui.i_colmatrix;
    r.repeatHeaders = p.b_repeat_headers != 0;
    r.annexb = p.b_annexb != 0;
    return r;
  }

 private:
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_{};
  // Taken from the last successful open; 0 means no limit. Live changes and the oversize check
  // both use it.
  uint32_t maxFrameBytes_ = 0;
};

}  // namespace

std::unique_ptr<H264Encoder> H264Encoder::create() { return std::make_unique<H264EncoderX264>(); }

}  // namespace quendix::platform
