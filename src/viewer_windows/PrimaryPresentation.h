#pragma once
// The main display's presentation in the viewer window: every decoded picture is cropped to
// the remote screen, fitted into the window with black bars, sharpened, overlaid with the
// remote cursor and presented without waiting; the outcome of each present feeds the
// presentation-pressure bookkeeping that the feedback reports to the host.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/VideoPresenter.h"
#include "viewer/DisplayTopology.h"
#include "viewer/PrimaryPictureSink.h"

namespace quendix::viewer {
class ViewerController;
}

namespace quendix::viewer_windows {

namespace gui = platform::gui;

// What the presentation reads of its session, on the decode thread. Empty hooks read as
// "unknown" (remote size 0 x 0) or "no cursor".
struct PrimaryPresentationHooks {
  // The host's screen size; 0 x 0 while unknown.
  std::function<gui::PixelSize()> remoteSize;
  // "Video paused by host" in the session's language.
  std::function<std::string()> pausedText;
  // The remote cursor: the setting, the active display's target position (the image's top-left
  // corner in remote pixels) and its shape.
  std::function<bool()> showRemoteCursor;
  std::function<viewer::CursorPosition()> cursorTarget;
  // Takes the reload request set when the active display's image changed.
  std::function<bool()> takeCursorShapeDirty;
  std::function<int()> activeDisplay;
  // The committed image of a display; false when none is held.
  std::function<bool(int display, viewer::CommittedCursorShape& out)> cursorShape;
  // The shape revision last announced for a display (0 when none), for the fallback line.
  std::function<uint64_t(int display)> announcedShapeRevision;
  // Asks the session's windows to draw the cursor again (the viewport changed under it).
  std::function<void(const std::string& reason)> requestCursorRepaint;
};

// The bookkeeping of one present of the main display.
enum class PresentKind : uint8_t {
  kFrame,        // a decoded picture
  kPausedFrame,  // the paused picture: counted, but it neither opens the blocked window nor
                 // counts as a present
};

// Hand-over: the window creates it with its GlContext and gives it to the controller
// (setPrimaryPictureSink); the decode thread makes the context current, draws and, as it ends or
// when the sink is replaced, calls releaseRenderThread. Destroy it, then the context, then the
// window, only after that (the controller disconnected or the sink was replaced and a pass ran).
class PrimaryPresentation final : public viewer::PrimaryPictureSink {
 public:
  using PresenterFactory = std::function<std::unique_ptr<gui::VideoPresenter>()>;

  // A blocked present keeps the display under local pressure this long.
  static constexpr int64_t kPresentBlockedWindowMs = 1500;
  // A present that found the GPU still drawing raises the wait peak to at least this.
  static constexpr int64_t kStillDrawingPeakMs = 32;
  static constexpr float kCursorSmoothing = 0.6f;
  // One "CursorDraw" line per this many drawn cursors, process-wide.
  static constexpr int kCursorLogEvery = 60;
  static constexpr int kArrowWidth = 16;
  static constexpr int kArrowHeight = 21;
  static constexpr uint32_t kPausedTextRgb = 0x8C8C8C;

  // `context` may be null (no GL: tests with a fake presenter); when set it must outlive this
  // object and is made current on the decode thread at the first present. The presenter is
  // made there too, by `makePresenter`, and dropped by releaseRenderThread.
  PrimaryPresentation(const platform::Clock& clock, viewer::PresentStats& stats,
                      gui::GlContext* context, PresenterFactory makePresenter,
                      PrimaryPresentationHooks hooks);
  ~PrimaryPresentation() override;
  PrimaryPresentation(const PrimaryPresentation&) = delete;
  PrimaryPresentation& operator=(const PrimaryPresentation&) = delete;

  // The hooks that read a session's controller, which must outlive the presentation.
  [[nodiscard]] static PrimaryPresentationHooks hooksFor(viewer::ViewerController& controller);

  // GUI thread: the viewer window is the target, with its client size; the target is re-made
  // on the next present.
  void setPresentTarget(int width, int height);
  // GUI thread: a resize; a changed size also asks for a cursor repaint.
  void setViewportSize(int width, int height);
  // GUI thread: the window is going; nothing is presented from now on.
  void clearPresentTarget();

  // GUI thread, before the first present: the strip the presenter shows at the top (see
  // gui::withMenuStrip). The paused picture then leaves it uncovered.
  void setMenuStrip(std::shared_ptr<const gui::MenuStripSource> strip);
  // GUI thread: when the strip's image differs from the one last presented (a rebuild, a
  // hover highlight), the last picture is presented again with it, without waiting for a
  // frame. Does nothing while a present is in progress (call it again: the owner's timer does).
  // Cheap when nothing changed.
  void refreshStrip();
  // GUI thread: a line about the session shown in place of the picture (black, the text
  // centred, as the paused picture is) until it is set empty; the picture, or the paused one,
  // comes back then without waiting for a frame. Frames that arrive meanwhile are kept.
  void setNotice(std::string text);

  // PrimaryPictureSink (decode thread).
  [[nodiscard]] bool hasTarget() const override { return targetSet_.load(); }
  void presentFrame(const platform::DecodedPicture& picture) override;
  void drawVideoPausedOverlay() override;
  void releaseRenderThread() override;

  // Counts one present's outcome into `stats`: a failed, occluded or still-drawing present is
  // blocked (and opens the blocked window for a frame); still drawing also counts and raises
  // the wait peak to at least 32 ms; a presented frame is the last present.
  static void recordPresent(viewer::PresentStats& stats, gui::PresentStatus status,
                            int64_t nowMs, PresentKind kind);

  // The default cursor: a 16 x 21 BGRA arrow, black outline, white inside.
  [[nodiscard]] static const gui::BgraImage& defaultArrow();

 private:
  struct Viewport {
    int width = 0;
    int height = 0;
  };
  [[nodiscard]] Viewport viewport() const;
  // Under renderMutex_: the context current on this thread and the presenter made; false
  // (and nothing current) when either is impossible now. endRender() lets the context go, so
  // that the GUI thread can present the strip between frames.
  bool beginRender();
  void endRender();
  void applyRects(const gui::VideoRect& source, const Viewport& view);
  void presentPausedLocked(const Viewport& view);
  void presentNoticeLocked(const Viewport& view, const std::string& text);
  // `picture` below the menu strip (`composed` caches it for `composedStrip`); sets shownStrip_.
  const gui::BgraImage& withStripLocked(const gui::BgraImage& picture, gui::BgraImage& composed,
                                        std::shared_ptr<const gui::BgraImage>& composedStrip);
  [[nodiscard]] std::string notice() const;
  // The presenter's target at the viewport size, re-made when marked dirty or resized.
  bool ensureTarget(const Viewport& view);
  // The cursor quad for this frame, or nothing (CursorDraw).
  std::optional<gui::CursorSprite> cursorDraw(int sourceWidth, int sourceHeight,
                                              const Viewport& view);
  void reloadCursorImage();

  const platform::Clock& clock_;
  viewer::PresentStats& stats_;
  gui::GlContext* context_;
  PresenterFactory makePresenter_;
  PrimaryPresentationHooks hooks_;

  // Written by the GUI thread.
  std::atomic<bool> targetSet_{false};
  std::atomic<uint64_t> viewport_{0};  // width << 32 | height
  std::atomic<bool> targetDirty_{false};

  std::shared_ptr<const gui::MenuStripSource> strip_;  // set before the first present

  mutable std::mutex noticeMutex_;
  std::string notice_;  // wanted; guarded by noticeMutex_

  // Held by every present (the decode thread's, and the GUI thread's strip refresh); guards
  // everything below.
  std::mutex renderMutex_;
  std::shared_ptr<const gui::BgraImage> shownStrip_;  // the strip of the last present
  bool havePicture_ = false;                          // a picture was uploaded to the presenter
  bool lastPaused_ = false;                           // the last present was the paused picture
  gui::VideoRect lastSource_;
  gui::BgraImage pausedWithStrip_;
  std::shared_ptr<const gui::BgraImage> pausedStrip_;  // the strip in pausedWithStrip_
  std::unique_ptr<gui::VideoPresenter> presenter_;
  bool swapIntervalSet_ = false;
  bool contextLost_ = false;
  Viewport ensured_;
  // The rectangles' key: source and viewport size.
  int rectSourceW_ = 0, rectSourceH_ = 0, rectViewW_ = 0, rectViewH_ = 0;
  gui::BgraImage pausedImage_;
  std::string shownNotice_;  // the notice on screen now; empty when none
  std::string noticeText_;   // the text in noticeImage_
  gui::BgraImage noticeImage_;
  gui::BgraImage noticeWithStrip_;
  std::shared_ptr<const gui::BgraImage> noticeStrip_;
  gui::BgraImage cursorImage_;
  uint64_t cursorImageRevision_ = 1;
  bool cursorImageSet_ = false;
  float smoothedX_ = 0.0f;
  float smoothedY_ = 0.0f;
};

}  // namespace quendix::viewer_windows
