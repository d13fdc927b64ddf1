#pragma once
// A short synthetic H.264 clip made at test time with x264, the way the host encodes.
#include <x264.h>

#include <cstdint>
#include <vector>

namespace quendix::testing {

// Encodes frames the way the host does: zerolatency, one access unit per frame, headers on
// every keyframe. Frame n is a luma gradient moved by 4n with flat chroma.
class ClipEncoder {
 public:
  ClipEncoder(int width, int height, int keyint) : width_(width), height_(height) {
    x264_param_default_preset(&param_, "veryfast", "zerolatency");
    param_.i_width = width;
    param_.i_height = height;
    param_.i_csp = X264_CSP_I420;
    param_.i_fps_num = 30;
    param_.i_fps_den = 1;
    param_.i_keyint_max = keyint;
    param_.b_repeat_headers = 1;
    param_.b_annexb = 1;
    param_.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&param_, "high");
    encoder_ = x264_encoder_open(&param_);
    x264_picture_alloc(&picture_, X264_CSP_I420, width, height);
  }
  ~ClipEncoder() {
    x264_picture_clean(&picture_);
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
  }
  ClipEncoder(const ClipEncoder&) = delete;
  ClipEncoder& operator=(const ClipEncoder&) = delete;

  static uint8_t expectedLuma(int x, int y, int n) { return static_cast<uint8_t>((x + y + 4 * n) & 0xFF); }

  std::vector<uint8_t> frame(int n, bool forceKeyframe = false) {
    for (int y = 0; y < height_; ++y) {
      uint8_t* row = picture_.img.plane[0] + y * picture_.img.i_stride[0];
      for (int x = 0; x < width_; ++x) row[x] = expectedLuma(x, y, n);
    }
    for (int p = 1; p < 3; ++p) {
      for (int y = 0; y < height_ / 2; ++y) {
        uint8_t* row = picture_.img.plane[p] + y * picture_.img.i_stride[p];
        for (int x = 0; x < width_ / 2; ++x) row[x] = static_cast<uint8_t>(96 + p * 32);
      }
    }
    picture_.i_pts = n;
    picture_.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t out;
    const int bytes = x264_encoder_encode(encoder_, &nals, &nalCount, &picture_, &out);
    lastWasKeyframe_ = out.b_keyframe != 0;
    if (bytes <= 0) return {};
    return std::vector<uint8_t>(nals[0].p_payload, nals[0].p_payload + bytes);
  }
  bool lastWasKeyframe() const { return lastWasKeyframe_; }
  bool ok() const { return encoder_ != nullptr; }

 private:
  int width_;
  int height_;
  x264_param_t param_{};
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_{};
  bool lastWasKeyframe_ = false;
};

}  // namespace quendix::testing
