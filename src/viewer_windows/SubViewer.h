#pragma once
// The window of one further remote display while multi-monitor viewing is on. The GUI thread
// owns the window and handles all of its input; a render thread of its own decodes and
// presents through a bounded task queue (frames, drains, cursor moves, re-presents, resizes,
// menu strip changes). Its session menu strip sits on top of the video as in the viewer window.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/MenuModel.h"
#include "platform/gui/VideoPresenter.h"
#include "platform/gui/Window.h"
#include "viewer/CursorRoute.h"
#include "viewer/SubViewerDecoder.h"
#include "viewer/SubViewerQueue.h"
#include "viewer/ViewerTypes.h"
#include "viewer_windows/KeyMapping.h"
#include "viewer_windows/RemoteCursor.h"
#include "viewer_windows/ViewerWindowInput.h"

namespace quendix::viewer {
class ViewerController;
}

namespace quendix::viewer_windows {

// What a SubViewer uses of its session; the pointers may be null and must outlive it.
struct SubViewerSession {
  viewer::ViewerController* controller = nullptr;
  KeyBookkeeping* keys = nullptr;
  SessionFocus* focus = nullptr;
  const void* id = nullptr;  // the session's identity (never dereferenced)
  std::string displayName;   // UTF-8, for the title
  bool english = true;
};

// One job of the render thread.
struct SubViewerTask {
  enum class Kind { Frame, Drain, CursorMoved, Repaint, Resize, MenuStrip };
  Kind kind = Kind::Repaint;
  std::vector<uint8_t> bytes;  // Frame
  bool keyframe = false;
  int width = 0;  // Frame: frame size; Resize: view size
  int height = 0;
};

class SubViewer : public std::enable_shared_from_this<SubViewer> {
 public:
  static constexpr size_t kMaxTasks = 256;
  // Every this many overlay decisions one "SVCursor" line is logged.
  static constexpr int kCursorLogEvery = 120;

  struct Deps {
    const platform::Clock* clock = nullptr;                // must outlive the SubViewer
    viewer::SubViewerDecoder::DecoderFactory makeDecoder;  // empty: libavcodec
    bool queueV2 = true;
    // The primary screen, to clamp the window; 0 when unknown.
    int screenWidth = 0;
    int screenHeight = 0;
    // GUI-thread pointer shapes; may be null (no native cursor).
    NativeCursorCache* cursors = nullptr;
    // The window was closed by the user (GUI thread, after the thread was joined).
    std::function<void(SubViewer&)> closed;
    // A command chosen in the window's session menu: GUI thread, in a task of its own after
    // the popups closed (the command may destroy this SubViewer).
    std::function<void(int id)> menuCommand;
  };

  // GUI thread. Makes the window (half the remote size, clamped to the screen), its GL
  // context and the render thread. Null when the window or its context cannot be made.
  [[nodiscard]] static std::shared_ptr<SubViewer> create(platform::gui::EventLoop& loop,
                                                         const SubViewerSession& session,
                                                         const viewer::SubDisplayInfo& display,
                                                         Deps deps);
  // GUI thread: stop() first.
  ~SubViewer();
  SubViewer(const SubViewer&) = delete;
  SubViewer& operator=(const SubViewer&) = delete;

  // GUI thread: stops and joins the render thread, then destroys the context and the window.
  // Idempotent; the object stays valid without a window.
  void stop();

  // Any thread: false when refused (stopped, or kMaxTasks waiting); the task is then dropped.
  bool postTask(SubViewerTask task);
  // UDP receive thread: the V2 queue, or one frame task on the legacy path.
  void routeFrame(const uint8_t* data, size_t size, bool keyframe, int width, int height);

  [[nodiscard]] int32_t displayIndex() const { return displayIndex_; }
  [[nodiscard]] const void* sessionId() const { return session_.id; }
  [[nodiscard]] viewer::ViewerController* controller() const { return session_.controller; }
  [[nodiscard]] const KeyBookkeeping* keyBookkeeping() const { return session_.keys; }
  [[nodiscard]] bool hasWindow() const { return hasWindow_.load(); }
  [[nodiscard]] bool running() const { return running_.load(); }
  [[nodiscard]] bool threadJoinable() const { return thread_.joinable(); }
  [[nodiscard]] const std::shared_ptr<viewer::SubViewerCursor>& cursor() const { return cursor_; }
  [[nodiscard]] viewer::SubViewerQueue& queue() { return queue_; }
  // GUI thread; null without a window.
  [[nodiscard]] platform::gui::Window* window() const { return window_.get(); }
  // The posts the session's cursor registry makes for this window (re-present on the render
  // thread, native cursor on the GUI thread).
  [[nodiscard]] std::function<bool()> repaintPoster();
  // The last presented frame's size (the decoder's while none was presented).
  [[nodiscard]] platform::gui::PixelSize remoteSize() const;
  void setTitle(const std::string& title);

  // --- session menu strip
  // GUI thread: a freshly built bar, attached at the top of the window; the video area is the
  // window minus the strip.
  void setMenu(platform::gui::MenuModel model);
  // GUI thread; null without a window.
  [[nodiscard]] class SessionMenuView* menu() const { return menu_.get(); }
  // The part of the window the picture fills (GUI thread: exact; others: the last size seen).
  [[nodiscard]] platform::gui::Size videoAreaSize() const {
    return {viewWidth_.load(), viewHeight_.load()};
  }

 private:
  SubViewer(platform::gui::EventLoop& loop, const SubViewerSession& session,
            const viewer::SubDisplayInfo& display, Deps deps);
  bool makeWindow(int width, int height);
  platform::gui::WindowHandlers handlers();

  // Render thread.
  void renderMain(std::stop_token stop);
  void handle(SubViewerTask& task);
  bool decodeAndPresent(const uint8_t* data, size_t size, bool keyframe, int width, int height);
  void present(const platform::gui::PlaneImage* picture);
  void presentStripOnly();
  std::optional<platform::gui::CursorSprite> overlay();

  // GUI thread.
  [[nodiscard]] int stripHeight() const;
  void onVideoAreaChanged();
  void postStripTask();
  void postMenuCommand(int id);
  void updateNativeCursor();
  void onPointer(int x, int y);
  [[nodiscard]] RemotePoint toRemote(int x, int y) const;
  void closeWindow();

  platform::gui::EventLoop& loop_;
  platform::gui::Poster poster_;
  const SubViewerSession session_;
  const int32_t displayIndex_;
  Deps deps_;
  std::shared_ptr<viewer::SubViewerCursor> cursor_;
  viewer::SubViewerQueue queue_;

  // GUI thread.
  std::unique_ptr<platform::gui::Window> window_;
  std::unique_ptr<platform::gui::GlContext> context_;
  std::unique_ptr<SessionMenuView> menu_;
  // The strip the render thread shows; set before the thread starts.
  std::shared_ptr<const platform::gui::MenuStripSource> strip_;
  std::atomic<bool> stripTaskPending_{false};

  std::atomic<bool> hasWindow_{false};
  std::atomic<bool> running_{false};
  std::atomic<int> viewWidth_{0};
  std::atomic<int> viewHeight_{0};
  std::atomic<int> lastFrameWidth_{0};
  std::atomic<int> lastFrameHeight_{0};
  std::atomic<int> decoderWidth_{0};
  std::atomic<int> decoderHeight_{0};
  std::atomic<bool> overlayDirty_{true};
  bool firstFrameLogged_ = false;     // render thread (legacy path)
  bool firstKeyframeLogged_ = false;  // render thread (legacy path)

  std::mutex tasksMutex_;
  std::condition_variable_any tasksCv_;
  std::deque<SubViewerTask> tasks_;
  bool accepting_ = true;  // under tasksMutex_

  // Render thread only.
  std::unique_ptr<platform::gui::VideoPresenter> presenter_;
  std::unique_ptr<viewer::SubViewerDecoder> decoder_;
  std::vector<uint8_t> overlayPixels_;  // premultiplied
  uint64_t overlayRevision_ = 0;
  uint32_t overlayWidth_ = 0;
  uint32_t overlayHeight_ = 0;
  uint64_t overlayKey_ = 0;  // changes whenever overlayPixels_ does
  int cursorLogCount_ = 0;

  std::jthread thread_;
};

}  // namespace quendix::viewer_windows
