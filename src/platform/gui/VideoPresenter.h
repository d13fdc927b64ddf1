#pragma once
// Shows decoded pictures in a window: colour conversion, scaling into a rectangle, an optional
// sharpen pass, a cursor quad and an overlay strip, presented without waiting.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quendix::platform::gui {

class GlContext;

// A rectangle by its edges, in pixels, origin top-left; right and bottom are exclusive.
struct VideoRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  [[nodiscard]] int width() const { return right - left; }
  [[nodiscard]] int height() const { return bottom - top; }
  bool operator==(const VideoRect&) const = default;
};

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

enum class PlaneLayout { Nv12, I420 };

// A decoded picture in memory, borrowed for the duration of one call. Nv12: data[0] luma,
// data[1] interleaved Cb/Cr. I420: data[0..2] Y, Cb, Cr. Chroma is half size (rounded up).
// Rows are stride[i] bytes apart; BT.709 limited range.
struct PlaneImage {
  PlaneLayout layout = PlaneLayout::Nv12;
  const uint8_t* data[3] = {nullptr, nullptr, nullptr};
  int stride[3] = {0, 0, 0};
  int width = 0;
  int height = 0;
};

// Borrowed BGRA rows, `stride` bytes apart.
struct BgraView {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// An owned top-down BGRA picture, rows width × 4 bytes apart.
struct BgraImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  [[nodiscard]] BgraView view() const { return {pixels.data(), width, height, width * 4}; }
  [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }
};

// How the cursor image's alpha is to be read when blending it over the picture.
enum class CursorBlend { StraightAlpha, Premultiplied };

struct CursorSprite {
  BgraView image;
  // The texture is uploaded again only when this or the image size changes.
  uint64_t imageRevision = 0;
  // The quad in target pixels, origin top-left (the image's top-left corner, not its hotspot).
  float x = 0, y = 0, width = 0, height = 0;
  CursorBlend blend = CursorBlend::StraightAlpha;
  // Drawing is limited to this rectangle of the target when set.
  std::optional<VideoRect> clip;
};

struct PresentOptions {
  bool sharpen = false;
  std::optional<CursorSprite> cursor;
  // Drawn unscaled and opaque at the target's top-left (a menu strip).
  std::optional<BgraView> overlayStrip;
};

enum class PresentStatus {
  Presented,
  StillDrawing,  // the previous frame is still being drawn; this one was skipped
  Occluded,      // the window is minimised or hidden; nothing shown
  Failed,        // no target, no picture, a GL error or a lost context
};

// One per window, used only on its render thread with the window's GlContext current there
// (creation excepted); destroy it there too, before the context is released for good. Nothing
// blocks: a busy GPU gives StillDrawing instead of a wait.
class VideoPresenter {
 public:
  virtual ~VideoPresenter() = default;

  // The drawable size (the swap chain step): re-creates the intermediate target when it
  // changes. False for a non-positive size or one above the GPU's texture limit.
  [[nodiscard]] virtual bool ensureTarget(int width, int height) = 0;
  // Copies the picture to the GPU; textures follow the picture size and are re-allocated only
  // when it changes. False for an empty, malformed or too large picture (the last upload is
  // kept then) or a GL error.
  [[nodiscard]] virtual bool uploadPicture(const PlaneImage& picture) = 0;
  // `source` is the part of the uploaded picture to show, `destination` where it goes in the
  // target and `target` the whole drawable (cleared to black outside `destination`).
  virtual void setRects(const VideoRect& source, const VideoRect& destination,
                        const VideoRect& target) = 0;
  // Draws the last upload with `options` and swaps.
  [[nodiscard]] virtual PresentStatus present(const PresentOptions& options) = 0;
  // The same picture once more (an expose, a cursor move); Failed when nothing was uploaded.
  [[nodiscard]] virtual PresentStatus represent(const PresentOptions& options) = 0;
  // Shows `image` 1:1 at the target's top-left instead of the picture, black around it.
  [[nodiscard]] virtual PresentStatus presentImage(const BgraImage& image) = 0;

  // --- session menu strip
  // See withMenuStrip below.

  // --- SubViewer presentation and cursor overlay
  // A further display's window (VideoPresenterSubViewer.cpp): `picture` (null: the last
  // upload again) fitted whole into a `viewWidth` x `viewHeight` target by aspectFit, black
  // around it, no crop or sharpen. An empty view (minimised) keeps the previous target. The
  // cursor, when given, should be premultiplied with a stable imageRevision so that its
  // texture is uploaded only when it changes.
  [[nodiscard]] PresentStatus presentSubViewerFrame(const PlaneImage* picture, int viewWidth,
                                                    int viewHeight,
                                                    const std::optional<CursorSprite>& cursor);
  // The size of the last picture presentSubViewerFrame uploaded; zeros before the first.
  [[nodiscard]] PixelSize subViewerFrameSize() const { return subViewerFrame_; }

 private:
  PixelSize subViewerFrame_;
  PixelSize subViewerTarget_;
  PixelSize subViewerRectsView_;
  PixelSize subViewerRectsFrame_;

 public:

  // Receives the presenter's log lines (shader build errors with the compiler's text, texture
  // set-ups); called on the render thread.
  using LogFn = std::function<void(const std::string& line)>;

  // The OpenGL 3.3 implementation for `context`, which must outlive it. Any thread; GL objects
  // are made on first use.
  [[nodiscard]] static std::unique_ptr<VideoPresenter> createGl(GlContext& context,
                                                                LogFn log = {});
};

// --- session menu strip
// The session menu strip of one window, handed from the GUI thread to the render thread.
class MenuStripSource {
 public:
  // GUI thread: the strip to show from the next present on; null or empty removes it.
  void set(std::shared_ptr<const BgraImage> strip);
  // Any thread.
  [[nodiscard]] std::shared_ptr<const BgraImage> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const BgraImage> strip_;
};
// A presenter that shows `source`'s strip opaque across the top of the drawable and puts the
// video area below it: ensureTarget and setRects take the video area's coordinates, and the
// drawable is the video area plus the strip's height.
[[nodiscard]] std::unique_ptr<VideoPresenter> withMenuStrip(
    std::unique_ptr<VideoPresenter> inner, std::shared_ptr<const MenuStripSource> source);

// The largest rectangle of the source's aspect centred in a width × height target, computed in
// single precision and truncated as the presentation has always done: 1920×1080 in 1000×1000
// gives (0, 219, 1000, 781). The whole target when any size is not positive.
[[nodiscard]] VideoRect aspectFit(int sourceWidth, int sourceHeight, int targetWidth,
                                  int targetHeight);

// The shown part of a decoded frame: the remote screen's size when known and not larger than
// the frame (decoders pad to whole macroblocks), else the frame's.
[[nodiscard]] VideoRect sourceCrop(int frameWidth, int frameHeight, int remoteWidth,
                                   int remoteHeight);

// A black frame with `text` on one line centred in it, `textPx` pixels high in the system's
// sans-serif face, colour 0xRRGGBB. Any thread. Empty for a non-positive size.
[[nodiscard]] BgraImage renderPausedFrame(int width, int height, const std::string& text,
                                          int textPx, uint32_t rgb);

}  // namespace quendix::platform::gui
