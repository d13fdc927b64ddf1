/*
 * Draws a session's video into its window through a GL presenter, together with the remote cursor,
 * the menu strip, the paused picture and a notice. The window side stores the size in atomics;
 * presentFrame, drawVideoPausedOverlay and refreshStrip read it, take renderMutex_, and then go
 * through beginRender, ensureTarget and endRender around the actual present. A notice takes
 * precedence over the paused picture, and that over the last video picture. What was last shown is
 * remembered, so that refreshStrip redraws only after a change. releaseRenderThread drops the
 * presenter and this memory, and a later present builds them again.
 */
#include "viewer_windows/PrimaryPresentation.h"

#include <algorithm>
#include <climits>

#include "foundation/Logger.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer_windows {
namespace {

constexpr const char* kTag = "Viewer";
constexpr const char* kPausedText = "Video paused by host";

// Process-wide, as the cursor lines have always been: one count for every viewer window.
std::atomic<int> cursorDrawCalls{0};
// INT_MIN stands for no display yet, so that the first fallback on display 0 is logged too.
std::atomic<int> lastFallbackDisplay{INT_MIN};

// Puts both sizes into one atomic value, so that a reader never pairs a new width with an old
// height. 1920x1080 becomes 0x0000078000000438. The casts through uint32_t keep a negative height
// from spreading its sign bits over the width.
uint64_t packSize(int width, int height) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) |
         static_cast<uint32_t>(height);
}

gui::BgraImage buildArrow() {
  // X black, o white, . transparent.
  static const char* const kRows[PrimaryPresentation::kArrowHeight] = {
      "XX..............", "XoX.............", "XooX............", "XoooX...........",
      "XooooX..........", "XoooooX.........", "XooooooX........", "XoooooooX.......",
      "XooooooooX......", "XoooooooooX.....", "XooooooooooX....", "XoooooooooooX...",
      "XooooooXXXXXX...", "XoooXooX........", "XooX.XooX.......", "XoX..XooX.......",
      "XX....XooX......", "X.....XooX......", ".......XoX......", ".......XX.......",
      "................"};
  gui::BgraImage image;
  image.width = PrimaryPresentation::kArrowWidth;
  image.height = PrimaryPresentation::kArrowHeight;
  // Zero bytes are fully transparent pixels, so the loop can skip the dots.
  image.pixels.assign(static_cast<size_t>(image.width) * image.height * 4, 0);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
      // Each text row must have at least kArrowWidth characters.
      const char c = kRows[y][x];
      if (c == '.') continue;
      const uint8_t v = c == 'o' ? 255 : 0;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return image;
}

}  // namespace

// Only stores its arguments. The presenter is made in beginRender, since GL objects need a current
// context.
PrimaryPresentation::PrimaryPresentation(const platform::Clock& clock,
                                         viewer::PresentStats& stats, gui::GlContext* context,
                                         PresenterFactory makePresenter,
                                         PrimaryPresentationHooks hooks)
    : clock_(clock),
      stats_(stats),
      context_(context),
      makePresenter_(std::move(makePresenter)),
      hooks_(std::move(hooks)) {}

PrimaryPresentation::~PrimaryPresentation() = default;

const gui::BgraImage& PrimaryPresentation::defaultArrow() {
  // Built once at the first call; the reference stays valid until the program ends.
  static const gui::BgraImage arrow = buildArrow();
  return arrow;
}

// The hooks capture references to the controller and to its message handler and topology, so the
// controller must outlive each object that holds them.
PrimaryPresentationHooks PrimaryPresentation::hooksFor(viewer::ViewerController& controller) {
  PrimaryPresentationHooks hooks;
  viewer::ControlMessageHandler& messages = controller.controlMessages();
  viewer::DisplayTopology& topology = messages.topology();
  hooks.remoteSize = [&messages] {
    return gui::PixelSize{messages.remoteWidth(), messages.remoteHeight()};
  };
  hooks.pausedText = [] { return std::string(kPausedText); };
  hooks.showRemoteCursor = [&controller] { return controller.showRemoteCursor(); };
  hooks.cursorTarget = [&topology] { return topology.primaryCursor(); };
  hooks.takeCursorShapeDirty = [&topology] { return topology.takeCursorShapeDirty(); };
  hooks.activeDisplay = [&topology] { return topology.activeDisplayIndex(); };
  hooks.cursorShape = [&topology](int display, viewer::CommittedCursorShape& out) {
    return topology.getCursorShape(display, out);
  };
  hooks.announcedShapeRevision = [&topology](int display) {
    // Without an announced shape the revision is reported as 0.
    return topology.cursorState(display).shapeRevision.value_or(0);
  };
  hooks.requestCursorRepaint = [&controller](const std::string& reason) {
    controller.requestCursorRepaint(reason);
  };
  return hooks;
}

void PrimaryPresentation::setPresentTarget(int width, int height) {
  // The size goes in before the flags, so a thread that sees them set finds this size or a newer
  // one.
  viewport_.store(packSize(width, height));
  targetSet_.store(true);
  targetDirty_.store(true);
}

void PrimaryPresentation::setViewportSize(int width, int height) {
  const uint64_t packed = packSize(width, height);
  // The exchange returns the previous size, so a repaint is requested only for a real change,
  // whereas the target is marked for another check even when the size is the same.
  const bool changed = viewport_.exchange(packed) != packed;
  targetDirty_.store(true);
  // The cursor is drawn in viewport pixels: its last picture no longer fits.
  if (changed && hooks_.requestCursorRepaint) hooks_.requestCursorRepaint("viewport-change");
}

// The size, the presenter and the context stay as they are; releaseRenderThread is what frees the
// GL side.
void PrimaryPresentation::clearPresentTarget() { targetSet_.store(false); }

PrimaryPresentation::Viewport PrimaryPresentation::viewport() const {
  // Both halves come from a single load, and the step through int32_t restores the sign that
  // packSize masked.
  const uint64_t packed = viewport_.load();
  return {static_cast<int>(static_cast<int32_t>(packed >> 32)),
          static_cast<int>(static_cast<int32_t>(packed & 0xFFFFFFFFu))};
}

// Feeds the outcome of a present into the shared statistics. A presented video frame stamps the
// time. The other outcomes count as blocked, and for a video frame they also open the blocked
// window from `nowMs`. Paused and notice pictures never touch the two timestamps, so they cannot
// pass for video progress.
void PrimaryPresentation::recordPresent(viewer::PresentStats& stats, gui::PresentStatus status,
                                        int64_t nowMs, PresentKind kind) {
  const bool frame = kind == PresentKind::kFrame;
  switch (status) {
    case gui::PresentStatus::Presented:
      if (frame) stats.lastPresentMs.store(nowMs);
      return;
    case gui::PresentStatus::StillDrawing: {
      stats.presentStillDrawingCount.fetch_add(1);
      // The feedback thread clears the peak concurrently; a raise never lowers a larger one.
      int64_t peak = stats.presentWaitPeakMs.load();
      // A failed exchange reloads `peak`, so the loop decides again with the value another thread
      // stored and ends once that is high enough.
      while (peak < kStillDrawingPeakMs &&
             !stats.presentWaitPeakMs.compare_exchange_weak(peak, kStillDrawingPeakMs)) {
      }
      break;
    }
    case gui::PresentStatus::Occluded:
    case gui::PresentStatus::Failed:
      break;
  }
  stats.presentBlockedCount.fetch_add(1);
  if (frame) stats.presentBlockedUntilMs.store(nowMs + kPresentBlockedWindowMs);
}

// On true the context is current and a presenter exists, and the caller owes one endRender. On
// false there is nothing left to release. The caller must hold renderMutex_.
bool PrimaryPresentation::beginRender() {
  if (contextLost_) return false;
  if (context_ != nullptr) {
    if (!context_->makeCurrent()) {
      // A lost display does not come back; say so once.
      contextLost_ = true;
      QLOG(1, kTag, "Viewer window GL context cannot be made current — nothing presented");
      return false;
    }
    // Needs the context to be current, so it waits for the first render. With interval 0 a buffer
    // swap does not wait for the vertical sync.
    if (!swapIntervalSet_) (void)context_->setSwapInterval(0);
    swapIntervalSet_ = true;
  }
  // When the factory yields nothing, the context is released below and the next render tries
  // again.
  if (!presenter_ && makePresenter_) presenter_ = makePresenter_();
  if (presenter_) return true;
  endRender();
  return false;
}

void PrimaryPresentation::endRender() {
  if (context_ != nullptr) context_->release();
}

void PrimaryPresentation::applyRects(const gui::VideoRect& source, const Viewport& view) {
  // The rectangles are passed on only when a size changed. releaseRenderThread zeroes the
  // remembered sizes, since a new presenter knows none of them.
  if (source.width() == rectSourceW_ && source.height() == rectSourceH_ &&
      view.width == rectViewW_ && view.height == rectViewH_) {
    return;
  }
  const gui::VideoRect destination =
      gui::aspectFit(source.width(), source.height(), view.width, view.height);
  presenter_->setRects(source, destination, gui::VideoRect{0, 0, view.width, view.height});
  rectSourceW_ = source.width();
  rectSourceH_ = source.height();
  rectViewW_ = view.width;
  rectViewH_ = view.height;
}

void PrimaryPresentation::setMenuStrip(std::shared_ptr<const gui::MenuStripSource> strip) {
  // Written without the render lock, so the source has to be set before other threads present.
  strip_ = std::move(strip);
}

void PrimaryPresentation::setNotice(std::string text) {
  {
    std::lock_guard lock(noticeMutex_);
    notice_ = std::move(text);
  }
  refreshStrip();
}

std::string PrimaryPresentation::notice() const {
  std::lock_guard lock(noticeMutex_);
  return notice_;
}

// Brings a changed strip or notice to the screen when no new video picture does it, for example
// while the video is paused.
void PrimaryPresentation::refreshStrip() {
  if (!hasTarget()) return;
  const auto latest = strip_ ? strip_->get() : nullptr;
  const std::string wanted = notice();
  // Never waits for the decode thread: a present in progress is followed by the next call.
  std::unique_lock lock(renderMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const bool noticeChanged = wanted != shownNotice_;
  // Strips are compared by pointer: a new image object counts as a change, whatever its pixels.
  if ((latest == shownStrip_ && !noticeChanged) || !presenter_) return;
  // Nothing has been shown yet, so a new strip alone is no reason to draw; the first picture
  // brings it along.
  if (!noticeChanged && !havePicture_ && !lastPaused_ && shownNotice_.empty()) return;
  const Viewport view = viewport();
  if (view.width <= 0 || view.height <= 0) return;
  if (!beginRender()) return;
  if (ensureTarget(view)) {
    if (!wanted.empty()) {
      presentNoticeLocked(view, wanted);
    } else if (lastPaused_) {
      presentPausedLocked(view);
    } else if (!havePicture_) {
      presentNoticeLocked(view, "");  // the notice goes; no picture yet to show instead
    } else {
      // Shows the picture already uploaded once more; only the strip and the cursor can differ.
      applyRects(lastSource_, view);
      shownStrip_ = latest;
      gui::PresentOptions options;
      options.sharpen = true;
      options.cursor = cursorDraw(lastSource_.width(), lastSource_.height(), view);
      // A picture already counted: the feedback does not see this present. A notice that is
      // still on screen is taken down by the next call.
      if (presenter_->represent(options) == gui::PresentStatus::Presented) shownNotice_.clear();
    }
  }
  endRender();
}

bool PrimaryPresentation::ensureTarget(const Viewport& view) {
  // The mark is cleared before the work, so a resize that arrives meanwhile sets it again and is
  // handled by the next call.
  const bool dirty = targetDirty_.exchange(false);
  if (!dirty && presenter_ && view.width == ensured_.width && view.height == ensured_.height) {
    return true;
  }
  if (!presenter_->ensureTarget(view.width, view.height)) {
    // A zero size matches no valid view, so the shortcut above cannot take the failed target for a
    // good one.
    ensured_ = {};
    targetDirty_.store(true);  // try again with the next frame
    return false;
  }
  ensured_ = view;
  return true;
}

// Uploads one decoded picture and shows it. Unlike refreshStrip it waits for the lock, because a
// skipped video picture would not be offered again here.
void PrimaryPresentation::presentFrame(const platform::DecodedPicture& picture) {
  if (!hasTarget()) return;
  const Viewport view = viewport();
  if (view.width <= 0 || view.height <= 0) return;
  std::lock_guard lock(renderMutex_);
  if (!beginRender()) return;
  // Gives the context back on each of the returns below. It is declared after the lock and so
  // destroyed before it, which means the context is free when the next thread gets in.
  struct Release {
    PrimaryPresentation& self;
    ~Release() { self.endRender(); }
  } release{*this};
  if (!ensureTarget(view)) return;

  gui::PlaneImage planes;
  planes.layout = picture.format == platform::PixelFormat::kNv12 ? gui::PlaneLayout::Nv12
                                                                 : gui::PlaneLayout::I420;
  // All three entries are copied for both formats; Nv12 has two planes and I420 three, and the
  // layout tells the presenter which it is.
  for (int i = 0; i < 3; ++i) {
    planes.data[i] = picture.planes[i];
    planes.stride[i] = picture.strides[i];  // the decoder's row pitch, never the width
  }
  planes.width = picture.width;
  planes.height = picture.height;
  // After a failed upload the flags still describe the earlier picture, and nothing is counted.
  if (!presenter_->uploadPicture(planes)) return;
  havePicture_ = true;
  lastPaused_ = false;

  // Video coders work in whole blocks, so a screen of 1080 rows can arrive as 1088. The remote
  // size goes into the crop so that such padding can be left out.
  const gui::PixelSize remote = hooks_.remoteSize ? hooks_.remoteSize() : gui::PixelSize{};
  const gui::VideoRect source =
      gui::sourceCrop(picture.width, picture.height, remote.width, remote.height);
  lastSource_ = source;
  applyRects(source, view);
  // Noted before the present so that refreshStrip does not draw again for a strip this picture
  // already takes along.
  if (strip_) shownStrip_ = strip_->get();

  // While the notice stands the picture is kept for later and the notice stays on screen.
  if (const std::string wanted = notice(); !wanted.empty()) {
    presentNoticeLocked(view, wanted);
    return;
  }
  shownNotice_.clear();
  gui::PresentOptions options;
  options.sharpen = true;
  options.cursor = cursorDraw(source.width(), source.height(), view);
  const gui::PresentStatus status = presenter_->present(options);
  recordPresent(stats_, status, clock_.steadyMs(), PresentKind::kFrame);
}

// Shows the paused picture and leaves lastPaused_ set, so that later strip or notice changes
// redraw it until presentFrame uploads a new picture.
void PrimaryPresentation::drawVideoPausedOverlay() {
  if (!hasTarget()) return;
  const Viewport view = viewport();
  if (view.width <= 0 || view.height <= 0) return;
  std::lock_guard lock(renderMutex_);
  if (!beginRender()) return;
  if (ensureTarget(view)) {
    if (const std::string wanted = notice(); !wanted.empty()) {
      lastPaused_ = true;  // shown once the notice goes
      presentNoticeLocked(view, wanted);
    } else {
      presentPausedLocked(view);
    }
  }
  endRender();
}

// The caller holds renderMutex_, with the context current and the target ensured. The picture is
// rendered anew only when the view size changes, so the text hook is asked only then.
void PrimaryPresentation::presentPausedLocked(const Viewport& view) {
  if (pausedImage_.width != view.width || pausedImage_.height != view.height) {
    const std::string text = hooks_.pausedText ? hooks_.pausedText() : std::string(kPausedText);
    // The text height follows the view but stays at 14 or more: 1080 rows give 27, while 400 rows
    // would give 10 and so get 14.
    pausedImage_ = gui::renderPausedFrame(view.width, view.height, text,
                                          std::max(14, view.height / 40), kPausedTextRgb);
    // The composed copy contains the old picture, and withStripLocked compares only strip and
    // width, so it has to be invalidated here.
    pausedStrip_.reset();
    pausedWithStrip_ = {};
  }
  lastPaused_ = true;
  shownNotice_.clear();
  const gui::BgraImage& image = withStripLocked(pausedImage_, pausedWithStrip_, pausedStrip_);
  const gui::PresentStatus status = presenter_->presentImage(image);
  recordPresent(stats_, status, clock_.steadyMs(), PresentKind::kPausedFrame);
}

// Same conditions as presentPausedLocked. noticeText_ is the text the cached image was rendered
// from, shownNotice_ the one that reached the screen. An empty text gives a picture without words,
// which takes an old notice down.
void PrimaryPresentation::presentNoticeLocked(const Viewport& view, const std::string& text) {
  if (noticeImage_.width != view.width || noticeImage_.height != view.height ||
      noticeText_ != text) {
    noticeImage_ = gui::renderPausedFrame(view.width, view.height, text,
                                          std::max(14, view.height / 40), kPausedTextRgb);
    noticeText_ = text;
    noticeStrip_.reset();
    noticeWithStrip_ = {};
  }
  const gui::BgraImage& image = withStripLocked(noticeImage_, noticeWithStrip_, noticeStrip_);
  const gui::PresentStatus status = presenter_->presentImage(image);
  recordPresent(stats_, status, clock_.steadyMs(), PresentKind::kPausedFrame);
  // Counted as shown only once it is: the strip refresh tries again otherwise.
  if (status == gui::PresentStatus::Presented) shownNotice_ = text;
}

const gui::BgraImage& PrimaryPresentation::withStripLocked(
    const gui::BgraImage& picture, gui::BgraImage& composed,
    std::shared_ptr<const gui::BgraImage>& composedStrip) {
  // The image fills the drawable from its top: with a strip, the strip's rows come first so
  // that the picture sits in the video area below it.
  const auto strip = strip_ ? strip_->get() : nullptr;
  shownStrip_ = strip;
  // Without a strip the picture is returned as it is and `composed` stays untouched. Either way
  // the result refers to an image the caller owns.
  if (!strip || strip->empty() || picture.empty()) return picture;
  if (strip != composedStrip || composed.width != picture.width) {
    gui::BgraImage out;
    out.width = picture.width;
    // A picture of 800x600 with a strip of 30 rows becomes 800x630.
    out.height = picture.height + strip->height;
    out.pixels.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
    const size_t rowBytes = static_cast<size_t>(out.width) * 4;
    // A strip wider than the picture is cut off at the right; beside a narrower one the
    // zero-filled pixels remain.
    const size_t stripRow = static_cast<size_t>(std::min(strip->width, out.width)) * 4;
    for (int y = 0; y < strip->height; ++y) {
      std::copy_n(&strip->pixels[static_cast<size_t>(y) * strip->width * 4], stripRow,
                  &out.pixels[static_cast<size_t>(y) * rowBytes]);
    }
    // One copy is enough, because both images have the same width and their rows line up.
    std::copy_n(picture.pixels.data(), picture.pixels.size(),
                &out.pixels[static_cast<size_t>(strip->height) * rowBytes]);
    composed = std::move(out);
    composedStrip = strip;
  }
  return composed;
}

void PrimaryPresentation::releaseRenderThread() {
  std::lock_guard lock(renderMutex_);
  // GL objects go while their context is current.
  if (presenter_) {
    const bool current = !contextLost_ && (context_ == nullptr || context_->makeCurrent());
    presenter_.reset();
    if (current) endRender();
  }
  // These values described the old presenter. Left in place, they would make the next one skip its
  // target, its rectangles or its first redraw.
  ensured_ = {};
  rectSourceW_ = rectSourceH_ = rectViewW_ = rectViewH_ = 0;
  pausedImage_ = {};
  pausedWithStrip_ = {};
  pausedStrip_.reset();
  noticeImage_ = {};
  noticeWithStrip_ = {};
  noticeStrip_.reset();
  noticeText_.clear();
  shownNotice_.clear();
  shownStrip_.reset();
  havePicture_ = false;
  lastPaused_ = false;
}

void PrimaryPresentation::reloadCursorImage() {
  viewer::CommittedCursorShape shape;
  const int display = hooks_.activeDisplay ? hooks_.activeDisplay() : 0;
  const bool have = hooks_.cursorShape && hooks_.cursorShape(display, shape);
  // The shape is taken only if it has enough bytes: 32x32 needs 4096. Anything shorter falls back
  // to the arrow.
  if (have && shape.width > 0 && shape.height > 0 &&
      shape.pixels.size() >= static_cast<size_t>(shape.width) * shape.height * 4) {
    cursorImage_.width = static_cast<int>(shape.width);
    cursorImage_.height = static_cast<int>(shape.height);
    // The hook's copy becomes the texture's image: one copy per commit, none per present.
    cursorImage_.pixels = std::move(shape.pixels);
    cursorImage_.pixels.resize(static_cast<size_t>(shape.width) * shape.height * 4);
  } else {
    cursorImage_ = defaultArrow();
    // Logged only when the display differs from that of the last fallback, so repeated reloads on
    // one display do not fill the log.
    if (lastFallbackDisplay.exchange(display) != display) {
      const uint64_t revision =
          hooks_.announcedShapeRevision ? hooks_.announcedShapeRevision(display) : 0;
      QLOG(1, kTag,
           "cursor-shape-fallback-arrow session=local display=%d revision=%llu width=%d "
           "height=%d reason=no-commit",
           display, static_cast<unsigned long long>(revision), kArrowWidth, kArrowHeight);
    }
  }
  // Raised for the arrow as well, so that the presenter can tell that the image changed.
  ++cursorImageRevision_;
}

// Works out where and how large the cursor appears in the view, or gives nothing when it is
// switched off or hidden. The callers hold renderMutex_, which guards the smoothed position and
// the cursor image, and have checked that the view is not empty.
std::optional<gui::CursorSprite> PrimaryPresentation::cursorDraw(int sourceWidth, int sourceHeight,
                                                                 const Viewport& view) {
  if (!hooks_.showRemoteCursor || !hooks_.cursorTarget || !hooks_.showRemoteCursor()) {
    return std::nullopt;
  }
  const viewer::CursorPosition target = hooks_.cursorTarget();
  if (!target.visible || sourceWidth <= 0 || sourceHeight <= 0) return std::nullopt;
  if (!cursorImageSet_) {  // the texture starts as the arrow
    cursorImage_ = defaultArrow();
    cursorImageSet_ = true;
  }
  // Asked only for a visible cursor, so a shape change that arrives while it is hidden is left for
  // the first draw after it returns.
  if (hooks_.takeCursorShapeDirty && hooks_.takeCursorShapeDirty()) reloadCursorImage();

  const auto tx = static_cast<float>(target.x);
  const auto ty = static_cast<float>(target.y);
  // Each draw covers a fixed share of the remaining distance, so the cursor glides to its target
  // over several draws. A share of one half would take it from 0 towards 100 by way of 50, 75 and
  // 87.5.
  smoothedX_ += (tx - smoothedX_) * kCursorSmoothing;
  smoothedY_ += (ty - smoothedY_) * kCursorSmoothing;

  const float sw = static_cast<float>(sourceWidth);
  const float sh = static_cast<float>(sourceHeight);
  const float vw = static_cast<float>(view.width);
  const float vh = static_cast<float>(view.height);
  const float a = sw / sh;
  const float v = vw / vh;
  float renderW, renderH, offsetX, offsetY;
  // The wider shape decides which side gets the bars. 1920x1080 in a view of 1000x1000 fills the
  // width, is 562.5 high and starts at 218.75. This must agree with the rectangle from applyRects,
  // or the cursor would sit beside its place in the picture.
  if (a > v) {
    renderW = vw;
    renderH = vw / a;
    offsetX = 0.0f;
    offsetY = (vh - renderH) * 0.5f;
  } else {
    renderW = a * vh;
    renderH = vh;
    offsetX = (vw - renderW) * 0.5f;
    offsetY = 0.0f;
  }
  // In that example the source point (960, 540) lands at (500, 500), the middle of the view.
  const float px = smoothedX_ / sw * renderW + offsetX;
  const float py = smoothedY_ / sh * renderH + offsetY;

  // The count is shared by all windows, so the line describes whichever window happens to make the
  // last draw of a round.
  if (cursorDrawCalls.fetch_add(1) + 1 >= kCursorLogEvery) {
    cursorDrawCalls.store(0);
    QLOG(1, kTag,
         "CursorDraw: target=(%.1f,%.1f) frameWH=(%d,%d) viewport=(%d,%d) render=(%.1f,%.1f) "
         "offset=(%.1f,%.1f) px=(%.1f,%.1f)",
         static_cast<double>(tx), static_cast<double>(ty), sourceWidth, sourceHeight, view.width,
         view.height, static_cast<double>(renderW), static_cast<double>(renderH),
         static_cast<double>(offsetX), static_cast<double>(offsetY), static_cast<double>(px),
         static_cast<double>(py));
  }

  gui::CursorSprite sprite;
  sprite.image = cursorImage_.view();
  sprite.imageRevision = cursorImageRevision_;
  sprite.x = px;
  sprite.y = py;
  // The cursor shrinks and grows with the picture: at 1000 view pixels for 1920 source pixels, an
  // image 32 wide is drawn about 16.7 wide.
  sprite.width = renderW / sw * static_cast<float>(cursorImage_.width);
  sprite.height = renderH / sh * static_cast<float>(cursorImage_.height);
  sprite.blend = gui::CursorBlend::StraightAlpha;
  return sprite;
}

}  // namespace quendix::viewer_windows
