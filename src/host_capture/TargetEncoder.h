#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quendix::host {

// The encoder settings of one viewer target (x264's names in the comments).
struct TargetEncoderConfig {
  std::string preset = "veryfast";
  std::string tune = "zerolatency";
  uint32_t threads = 4;      // i_threads
  uint32_t slices = 4;       // i_slice_count
  uint32_t width = 0;        // i_width, even
  uint32_t height = 0;       // i_height, even
  uint32_t fpsNum = 30;      // i_fps_num (i_fps_den 1)
  float crf = 26.0F;         // rc.f_rf_constant
  float crfMax = 27.0F;      // rc.f_rf_constant_max
  int32_t vbvMaxKbit = 0;    // rc.i_vbv_max_bitrate
  int32_t vbvBufferKbit = 0; // rc.i_vbv_buffer_size
};

// What the encoder actually runs with (x264_encoder_parameters).
struct TargetEncoderParams {
  float crf = 0;
  float crfMax = 0;
  int32_t vbvBufferKbit = 0;
  int32_t vbvMaxKbit = 0;
  uint32_t fpsNum = 0;
  uint32_t fpsDen = 0;
  int32_t qpMax = 0;
};

// A live change; unset values (0, or below 0 for the cap) are left as they are.
struct TargetEncoderChange {
  int32_t vbvMaxKbit = 0;
  int32_t vbvBufferKbit = 0;
  float crfMax = -1.0F;
};

struct TargetEncodedFrame {
  const uint8_t* data = nullptr;  // contiguous Annex-B access unit, valid until the next call
  uint32_t bytes = 0;
  int64_t pts = 0;
  float crfAvg = 0;
};

// One viewer target's H.264 encoder. Capture thread only.
class TargetEncoder {
 public:
  virtual ~TargetEncoder() = default;
  // Returns false on an encoder error; `out.bytes` 0 when no output came.
  virtual bool encode(const uint8_t* luma, const uint8_t* chroma, uint32_t stride, bool idr,
                      int64_t pts, TargetEncodedFrame& out) = 0;
  // x264_encoder_reconfig's result (< 0 on failure); shows in parameters() after the next frame.
  virtual int reconfigure(const TargetEncoderChange& change) = 0;
  virtual TargetEncoderParams parameters() const = 0;
};

// Null when the preset or tune is unknown or the encoder does not open.
using TargetEncoderFactory =
    std::function<std::unique_ptr<TargetEncoder>(const TargetEncoderConfig& config)>;

}  // namespace quendix::host
