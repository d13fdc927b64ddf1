/*
 * Converts BGRA images to NV12 with libswscale, scaling in the same pass if asked. Each convert()
 * checks the sizes, chooses between cropping and scaling, and has the Context build or reuse a
 * scaler for that geometry. It then points two reusable AVFrames at the caller's source and
 * destination memory, runs the scaler and detaches the frames again, so no pixel pointer survives
 * the call.
 */
#include <cstring>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/capture/Nv12Converter.h"

namespace quendix::platform {
namespace {

// Row alignment of the NV12 planes: swscale's SIMD paths want aligned rows.
constexpr uint32_t kStrideAlign = 64;

// The vectors own the pixels. Passing no callback would make libavutil free them with its default
// one.
void noFree(void* /*opaque*/, uint8_t* /*data*/) {}

// Wraps borrowed memory for sws_scale_frame, which refs its frames; without a buffer it would
// allocate and copy.
AVBufferRef* borrow(const uint8_t* data, size_t size) {
  return av_buffer_create(const_cast<uint8_t*>(data), size, noFree, nullptr, 0);
}

}  // namespace

// The scaler, the geometry it was built for, and two frame shells reused by each conversion.
// Either frame may be null after a failed allocation, which convert() checks.
struct Nv12Converter::Context {
  SwsContext* sws = nullptr;
  uint32_t srcWidth = 0;
  uint32_t srcHeight = 0;
  uint32_t dstWidth = 0;
  uint32_t dstHeight = 0;
  AVFrame* src = av_frame_alloc();
  AVFrame* dst = av_frame_alloc();

  ~Context() {
    sws_freeContext(sws);
    av_frame_free(&src);
    av_frame_free(&dst);
  }

  // Returns at once when the geometry matches. The thread count is not compared because it is
  // fixed for the converter's life. After a failure sws is null, so the next call builds anew
  // whatever sizes are stored.
  bool ensure(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, int threads) {
    if (sws != nullptr && sw == srcWidth && sh == srcHeight && dw == dstWidth && dh == dstHeight) {
      return true;
    }
    sws_freeContext(sws);
    sws = sws_alloc_context();
    if (sws == nullptr) return false;
    av_opt_set_int(sws, "srcw", sw, 0);
    av_opt_set_int(sws, "srch", sh, 0);
    av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(sws, "dstw", dw, 0);
    av_opt_set_int(sws, "dsth", dh, 0);
    av_opt_set_int(sws, "dst_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(sws, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(sws, "threads", threads, 0);
    // Chroma sited left and vertically between its two rows (H.264's default location, what
    // the stream's VUI implies).
    av_opt_set_int(sws, "dst_h_chr_pos", 0, 0);
    av_opt_set_int(sws, "dst_v_chr_pos", 128, 0);
    // Initialisation reads the options, so all of them have to be set before it.
    if (sws_init_context(sws, nullptr, nullptr) < 0) {
      sws_freeContext(sws);
      sws = nullptr;
      return false;
    }
    // BT.709 both ways; RGB full range in, YCbCr studio range out.
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 marks the source as full range and the 0 after the second table marks the output as
    // studio range; brightness 0 and 1 << 16 (1.0 in 16.16) leave the picture unadjusted.
    sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    srcWidth = sw;
    srcHeight = sh;
    dstWidth = dw;
    dstHeight = dh;
    return true;
  }
};

Nv12Converter::Nv12Converter(int threads)
    : threads_(threads < 1 ? 1 : threads), context_(std::make_unique<Context>()) {}

// Defined here because unique_ptr needs the complete Context to delete it.
Nv12Converter::~Nv12Converter() = default;

bool Nv12Converter::convert(const BgraImage& src, Nv12Buffer& dst, uint32_t outWidth,
                            uint32_t outHeight) {
  // A side of 1 would round down to 0. The size test keeps swscale from reading past the end of
  // the pixels.
  if (src.width < 2 || src.height < 2 || src.stride < src.width * 4 ||
      src.pixels.size() < static_cast<size_t>(src.stride) * src.height) {
    return false;
  }
  const uint32_t w = evenSize(outWidth == 0 ? src.width : outWidth);
  const uint32_t h = evenSize(outHeight == 0 ? src.height : outHeight);
  if (w == 0 || h == 0) return false;
  // The source rounded down to even: crop the odd column or row instead of scaling by it.
  const bool crop = w == evenSize(src.width) && h == evenSize(src.height);
  // For a 1367×769 source and no requested size, w × h is 1366×768 and the scaler sees that same
  // size, so pixels map one to one. For 1280×720 it gets all 1367×769 pixels.
  const uint32_t sw = crop ? w : src.width;
  const uint32_t sh = crop ? h : src.height;
  if (context_ == nullptr || context_->src == nullptr || context_->dst == nullptr ||
      !context_->ensure(sw, sh, w, h, threads_)) {
    return false;
  }
  // Rounds up to a multiple of 64: width 1366 gives 22 × 64 = 1408.
  const uint32_t stride = (w + kStrideAlign - 1) / kStrideAlign * kStrideAlign;
  // Half as many chroma rows as luma rows: 1408 × 768 × 3 / 2 = 1622016 bytes, exact because h is
  // even.
  const size_t bytes = static_cast<size_t>(stride) * h * 3 / 2;
  dst.width = w;
  dst.height = h;
  dst.stride = stride;
  // Must come before luma() and chroma() are taken below, since resizing can move the data.
  if (dst.data.size() != bytes) dst.data.resize(bytes);

  AVFrame* in = context_->src;
  AVFrame* out = context_->dst;
  in->width = static_cast<int>(sw);
  in->height = static_cast<int>(sh);
  in->format = AV_PIX_FMT_BGRA;
  in->data[0] = const_cast<uint8_t*>(src.pixels.data());
  in->linesize[0] = static_cast<int>(src.stride);
  in->buf[0] = borrow(src.pixels.data(), src.pixels.size());
  out->width = static_cast<int>(w);
  out->height = static_cast<int>(h);
  out->format = AV_PIX_FMT_NV12;
  out->data[0] = dst.luma();
  out->data[1] = dst.chroma();
  out->linesize[0] = static_cast<int>(stride);
  out->linesize[1] = static_cast<int>(stride);
  out->buf[0] = borrow(dst.data.data(), dst.data.size());
  bool ok = in->buf[0] != nullptr && out->buf[0] != nullptr;
  if (ok) ok = sws_scale_frame(context_->sws, out, in) >= 0;
  // Runs on failure as well: it drops whichever wrapper was created and blanks the frames for the
  // next call.
  av_frame_unref(in);
  av_frame_unref(out);
  return ok;
}

}  // namespace quendix::platform
