#pragma once
// The outgoing viewer sessions: starting one from the connect action, the controller's
// callbacks (each posts to the GUI thread), the progress messages of a pending session, the
// viewer window with its presentation once video starts, and every way a session ends.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppTexts.h"
#include "app/MainMessages.h"
#include "channels/AudioRemoteState.h"
#include "platform/Clock.h"
#include "viewer/ViewerController.h"
#include "viewer_windows/KeyMapping.h"
#include "viewer_windows/MenuRebuild.h"
#include "viewer_windows/PrimaryPresentation.h"
#include "viewer_windows/RemoteCursor.h"
#include "viewer_windows/SessionMenu.h"
#include "viewer_windows/SubViewerSet.h"
#include "viewer_windows/ViewerWindow.h"
#include "viewer_windows/ViewerWindowInput.h"
// --- file transfer window
#include "app/FileTransferWindow.h"
// --- end file transfer window

namespace quendix::platform::gui {
class EventLoop;
class Window;
}  // namespace quendix::platform::gui
namespace quendix::ui {
class UIRenderer;
}

namespace quendix::app {

// One open outgoing session. Owned by ViewerSessions; GUI thread.
struct ViewerSession {
  SessionId id = 0;
  std::unique_ptr<viewer::ViewerController> controller;
  std::string partnerId;
  std::string displayName;  // the host's computer name once known
  std::string historyTimestamp;
  int64_t connectedAt = 0;  // Unix seconds; 0 once the duration is written
  int keyboardMode = 0;
  viewer_windows::KeyBookkeeping keys;
  std::unique_ptr<viewer_windows::SessionFocus> focus;
  // The viewer window and what presents into it; null until video starts. Destroyed in this
  // order: presentation, window, and only after the controller's threads are joined.
  std::shared_ptr<viewer_windows::PrimaryPresentation> presentation;
  std::unique_ptr<viewer_windows::ViewerWindow> viewerWindow;
  bool windowDetached = false;  // the window's close no longer reports this session
  // The host let it in (joined, or its video started): a session with a duration, not only an
  // attempt.
  bool opened = false;
  // The server's reason while the connecting dialog stays open ("Device not found"): what the
  // attempt ends with when the dialog's time is up.
  std::optional<AppText> keptError;
  // Set on the controller's thread when the video starts, before the GUI thread hears of it:
  // a connect countdown that runs out while that news waits in the queue does not end the
  // session.
  std::shared_ptr<std::atomic<bool>> videoStarted = std::make_shared<std::atomic<bool>>(false);
};

// The process-wide remote-audio state of the viewer sessions, on the GUI thread: the rules of
// the sessions' device-list and sound callbacks, and the device the Audio menu chose (kept
// until the sound goes off, as a chosen device is).
class RemoteAudio {
 public:
  explicit RemoteAudio(std::function<void()> rebuildMenu);
  RemoteAudio(const RemoteAudio&) = delete;
  RemoteAudio& operator=(const RemoteAudio&) = delete;
  void onDevices(const std::vector<viewer::AudioDeviceInfo>& devices);
  void onState(bool on);
  // The Audio menu: sound on from `deviceId`, or off (the id is then ignored).
  void setChoice(bool on, std::string deviceId);
  // A session ended: nothing known, sound off.
  void clear();

  [[nodiscard]] const std::vector<channels::RemoteAudioDevice>& devices() const {
    return rules_.devices();
  }
  [[nodiscard]] std::string deviceId() const;
  [[nodiscard]] bool active() const { return rules_.active(); }

 private:
  std::function<void()> rebuildMenu_;
  channels::RemoteAudioState rules_;
  std::optional<std::string> menuChoice_;
};

// The controller of one of the program's sessions: `deps` as given, with the viewer's screen
// (the primary display in physical pixels, asked of the display server each time it is sent)
// filled in when the caller left it unset.
[[nodiscard]] std::unique_ptr<viewer::ViewerController> makeSessionController(
    viewer::ViewerControllerDeps deps = {});

class ViewerSessions {
 public:
  using ControllerFactory = std::function<std::unique_ptr<viewer::ViewerController>()>;
  // The viewer menu's "Report Problem" for session `id`, from its window `owner`.
  using ReportProblem =
      std::function<void(SessionId id, platform::gui::Window* owner, bool english)>;

  static constexpr int64_t kDebounceNs = 2'000'000'000;
  static constexpr int64_t kMaxAvatarFileBytes = 524'288;

  // Everything must outlive the object; `ui` may be cleared with detachUi() before teardown.
  // `cursorFactory` (may be null: no native pointer shapes) is used on the GUI thread.
  ViewerSessions(platform::gui::EventLoop* loop, ui::UIRenderer* ui, const platform::Clock& clock,
                 MainMessagePoster poster, ControllerFactory makeController = {},
                 platform::gui::CursorFactory* cursorFactory = nullptr);
  ~ViewerSessions();
  ViewerSessions(const ViewerSessions&) = delete;
  ViewerSessions& operator=(const ViewerSessions&) = delete;

  // The UI slot bodies.
  void startViewerSession(const std::string& partnerId);
  void cancelOutgoingConnect();
  void submitPasswordFromPrompt(const std::string& password);
  // Connect time-out of timer 3.
  void connectTimedOut();
  // GUI thread: the Settings switch "multiMonitorSeparate" flipped to `separate` for the
  // current session (asks for or cancels its further displays).
  void toggleMultiMonitor(bool separate);

  // GUI thread: one posted message (the session messages; others are ignored).
  void handle(MainMessage&& message);

  // Ends and frees one session; a stale or unknown id does nothing.
  void destroyViewerSession(SessionId id);
  // The main window's teardown: every session disconnected, its window gone, then freed.
  void destroyAll();
  void detachUi() { ui_ = nullptr; }

  [[nodiscard]] ViewerSession* find(SessionId id);
  [[nodiscard]] const std::vector<std::unique_ptr<ViewerSession>>& sessions() const {
    return sessions_;
  }
  [[nodiscard]] SessionId current() const { return current_; }
  [[nodiscard]] SessionId pending() const { return pending_; }
  [[nodiscard]] bool remoteAudioActive() const { return remoteAudio_.active(); }
  [[nodiscard]] const RemoteAudio& remoteAudio() const { return remoteAudio_; }

  // Before the first session: where a received file goes while its session's file-transfer
  // window was never opened (the picker asks for the path), and the menu's problem report.
  void setSaveFilePicker(SaveFilePicker picker);
  void setReportProblem(ReportProblem report) { reportProblem_ = std::move(report); }
  // Brings the main window to the front when an open session ends from the remote side, so
  // that its Dashboard tells why the session window went away.
  void setShowMainWindow(std::function<void()> show) { showMainWindow_ = std::move(show); }
  // The SubViewer windows of every session; null without an event loop.
  [[nodiscard]] viewer_windows::SubViewerSet* subViewers() { return subViewers_.get(); }
  // The identity a session's SubViewers are keyed by (never dereferenced).
  [[nodiscard]] static const void* subViewerKey(SessionId id) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(id));
  }

  // GUI thread: the current session's viewer window gets a freshly built session menu.
  void rebuildViewerMenu();
  // The viewer windows' titles and menus in the language now shown.
  void languageChanged();
  // Any thread: one rebuild on the GUI thread for any number of requests before it.
  void requestMenuRebuild();
  // The state the session menu shows for the current session.
  [[nodiscard]] viewer_windows::MenuSnapshot menuSnapshot() const;
  // GUI thread: a command chosen in the menu of session `id`'s window.
  void runMenuCommand(SessionId id, int command);

  // The English status text of the controller in the UI's language; other texts unchanged.
  [[nodiscard]] static std::string translateStatus(const std::string& text, bool english);

 private:
  void installCallbacks(ViewerSession& session);
  void onVideoStarting(const msg::VideoStarting& m);
  void onHostIdentity(const msg::HostIdentity& m);
  void onSessionEnded(const msg::ViewerDisconnected& m);
  void onViewerStatus(const msg::ViewerStatus& m);
  void onViewerError(const msg::ViewerError& m);
  // The number of sessions showing their host, for the status bar.
  void tellLiveSessions();
  // Takes a session's attempt out of the history (an ID no device has).
  void forgetAttempt(ViewerSession& session);
  void createViewerWindow(ViewerSession& session, int width, int height);
  void refreshTitle(ViewerSession& session);
  void endSession(SessionId id);  // cancel and time-out
  void releaseWindow(ViewerSession& session);
  // Writes an opened session's length into its history record, once.
  void recordDuration(ViewerSession& session);
  // GUI thread: "multimonitor-active" of session `id`.
  void onSubDisplays(SessionId id, const std::vector<viewer::SubDisplayInfo>& displays);
  // GUI thread: the pointer over the viewer window's video takes the remote cursor's shape.
  void updateMainCursor(SessionId id);
  void refreshTitles();
  // GUI thread: a timer shows strip changes between frames while a viewer window presents.
  void startStripRefresh();
  [[nodiscard]] bool english() const;
  [[nodiscard]] int64_t nowUnix() const { return clock_.wallMs() / 1000; }

  platform::gui::EventLoop* loop_;
  ui::UIRenderer* ui_;
  const platform::Clock& clock_;
  MainMessagePoster poster_;
  ControllerFactory makeController_;
  std::vector<std::unique_ptr<ViewerSession>> sessions_;
  SessionId nextId_ = 1;
  SessionId current_ = 0;
  SessionId pending_ = 0;
  bool started_ = false;
  int64_t lastSessionStartAt_ = 0;
  RemoteAudio remoteAudio_{[this] { rebuildViewerMenu(); }};
  ReportProblem reportProblem_;
  std::function<void()> showMainWindow_;
  std::unique_ptr<viewer_windows::MenuRebuildCoalescer> menuRebuild_;
  std::unique_ptr<viewer_windows::NativeCursorCache> mainCursors_;
  std::unique_ptr<viewer_windows::SubViewerSet> subViewers_;
  // Tasks posted to the GUI thread hold it weakly: they do nothing once this object is gone.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
  bool stripTimer_ = false;
  // --- file transfer window
  // The process's one file-transfer window; it goes before the controller it uses.
  std::unique_ptr<FileTransferWindowSlot> fileTransferWindows_;
  // --- end file transfer window
  // "Save Received File" for sessions whose file-transfer window was never opened.
  std::unique_ptr<ReceivedFileSaver> receivedFiles_;
};

}  // namespace quendix::app
