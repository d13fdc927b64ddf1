#pragma once
// H.264 encoding of NV12 pictures into Annex B access units (x264), with live rate-control
// changes. Low delay: with the zero-latency tune every picture gives its access unit at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quendix::platform {

// The viewer refuses a frame of more than 1,024 data shards (1,400 bytes each).
constexpr uint32_t kMaxViewerFrameBytes = 1433600;
// x264 thread count measured fastest for one 1080p frame on the shared build machine (bench
// BM_EncodeFrame1080p, 1/2/4/6/8 threads, 8 cores at a load of about 14): sliced threads won
// nothing there because their helpers wait for a core. Re-measure on an idle host.
constexpr int kDefaultEncoderThreads = 1;

// Encoder settings; the x264 field each one sets is named beside it.
struct H264EncoderSettings {
  std::string preset = "veryfast";  // x264_param_default_preset
  std::string tune = "zerolatency";
  std::string profile = "high";          // x264_param_apply_profile
  uint32_t width = 0;                    // i_width (even)
  uint32_t height = 0;                   // i_height (even)
  uint32_t fps = 30;                     // i_fps_num (i_fps_den 1); 0 counts as 30
  int threads = kDefaultEncoderThreads;  // i_threads
  int slices = 4;                        // i_slice_count
  int keyintMax = 2147483647;            // i_keyint_max and i_keyint_min: no periodic keyframes
  float crf = 26.0F;                     // rc.f_rf_constant (CRF rate control)
  float crfMax = 0.0F;                   // rc.f_rf_constant_max; 0 = none
  int vbvMaxBitrateKbit = 0;             // rc.i_vbv_max_bitrate; 0 = no VBV
  int vbvBufferKbit = 0;                 // rc.i_vbv_buffer_size
  // Largest access unit the caller can send; 0 = no limit. The VBV buffer is kept below it (and
  // the VBV rate at most at that buffer a frame, which x264 needs to keep the buffer); a frame
  // still over it is flagged `oversize`.
  uint32_t maxFrameBytes = kMaxViewerFrameBytes;
};

// Rate-control values read back from the running encoder (x264_encoder_parameters). A
// reconfiguration shows here only after the next encoded picture.
struct H264EncoderParameters {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fpsNum = 0;  // i_fps_num
  uint32_t fpsDen = 0;  // i_fps_den
  int threads = 0;      // i_threads (resolved when 0 was set)
  bool slicedThreads = false;
  int sliceCount = 0;
  int keyintMax = 0;  // as clamped by x264
  int bframes = 0;
  int lookahead = 0;      // rc.i_lookahead
  float crf = 0;          // rc.f_rf_constant
  float crfMax = 0;       // rc.f_rf_constant_max
  int vbvMaxBitrate = 0;  // rc.i_vbv_max_bitrate, kbit/s
  int vbvBufferSize = 0;  // rc.i_vbv_buffer_size, kbit
  int qpMax = 0;          // rc.i_qp_max
  bool fullRange = false;
  int colorPrim = 0;
  int transfer = 0;
  int colMatrix = 0;
  bool repeatHeaders = false;
  bool annexb = false;
};

// A live change; unset values keep their setting.
struct H264Reconfigure {
  uint32_t bitrateBps = 0;  // 0 = unchanged; else rc.i_vbv_max_bitrate = bitrateBps / 1000
  int vbvKbits = 0;         // > 0: rc.i_vbv_buffer_size
  // With a bitrate and no vbvKbits: buffer = max(ceil(kbit / fps), 1), one frame's worth.
  bool vbvFromBitrate = false;
  int crfCap = -1;  // ≥ 0: rc.f_rf_constant_max
};

// An input picture: NV12 planes with one stride; borrowed for the call only.
struct Nv12Planes {
  const uint8_t* luma = nullptr;
  const uint8_t* chroma = nullptr;  // interleaved U/V
  uint32_t stride = 0;
};

// One access unit. `data` points into the encoder and stays valid until its next encode or
// close; the NAL units are contiguous.
struct H264EncodedFrame {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool isKeyframe = false;  // an IDR picture
  int64_t pts = 0;          // the picture's timestamp
  float crfAvg = 0;         // average rate factor of the picture (x264 f_crf_avg)
  bool oversize = false;    // size > maxFrameBytes: the caller drops it
};

// Not thread-safe: one thread encodes (the capture thread).
class H264Encoder {
 public:
  virtual ~H264Encoder() = default;

  // False with `err` set when the preset, tune or profile is unknown, the size is odd or zero,
  // or x264 refuses the parameters. Re-opening closes the previous encoder first.
  [[nodiscard]] virtual bool open(const H264EncoderSettings& settings, std::string& err) = 0;
  virtual void close() = 0;
  [[nodiscard]] virtual bool isOpen() const = 0;

  // Applies a live change through x264_encoder_reconfig; returns its result (< 0: refused,
  // the previous settings stay).
  virtual int reconfigure(const H264Reconfigure& change) = 0;

  // Encodes one picture (IDR when forceIdr). False when no access unit came out (x264 returned
  // ≤ 0 or no NAL units); out.size is then 0.
  [[nodiscard]] virtual bool encode(const Nv12Planes& picture, int64_t pts, bool forceIdr,
                                    H264EncodedFrame& out) = 0;

  // The encoder's current parameters; zeros when not open.
  [[nodiscard]] virtual H264EncoderParameters parameters() const = 0;

  static std::unique_ptr<H264Encoder> create();
};

}  // namespace quendix::platform
