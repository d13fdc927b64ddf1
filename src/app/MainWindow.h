#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/MainMessages.h"
#include "app/UpdateManifest.h"
#include "platform/Clock.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/MessageBox.h"
#include "platform/gui/Window.h"
#include "ui/WindowHost.h"

namespace quendix::platform {
class Clipboard;
}
namespace quendix::platform::draw {
class CairoCanvas;
class FontSystem;
}  // namespace quendix::platform::draw
namespace quendix::platform::gui {
class GlContext;
class VideoPresenter;
class CursorFactory;
}  // namespace quendix::platform::gui
namespace quendix::ui {
class UIRenderer;
}

namespace quendix::app {

class BackgroundTasks;
class Updater;
enum class UpdaterState : int32_t;
class DiagnosticPromptWindow;
class ViewerSessions;
struct ReportNotice;

// Where a point of the borderless main window acts: a resize border, the caption that drags
// the window, or the client area the UI handles.
enum class HitCode {
  kClient,
  kCaption,
  kLeft,
  kRight,
  kTop,
  kBottom,
  kTopLeft,
  kTopRight,
  kBottomLeft,
  kBottomRight,
};

// The frame rules of a width × height client area: 6-pixel resize borders, corners first, and
// the top 36 pixels as caption except the rightmost 138 (the window buttons).
[[nodiscard]] HitCode mainWindowHitTest(int x, int y, int width, int height);

// What an update offer shows: the box and, once it is answered, what follows.
struct UpdateOfferNotice {
  static constexpr int kUpdatesPage = 8;
  platform::gui::MessageBoxSpec box;
  bool startDownload = false;    // mandatory offers
  bool showUpdatesPage = false;  // optional offers
};
[[nodiscard]] UpdateOfferNotice updateOfferNotice(const UpdateInfo& info, bool english);

// The program's main window: borderless, 1000 × 800, its whole client area drawn by the
// UIRenderer into a CPU image shown through the window's GL context. It routes input to the
// renderer, runs timers 1-3, handles the private messages that workers post and owns the
// outgoing viewer sessions. GUI thread only.
class MainWindow final : public ui::WindowHost {
 public:
  static constexpr int kWidth = 1000;
  static constexpr int kHeight = 800;
  static constexpr int kResizeBorder = 6;
  static constexpr int kCaptionHeight = 36;
  static constexpr int kCaptionButtons = 138;

  struct Options {
    int x = 0;  // origin of the window on the screen; may be negative
    int y = 0;
    // Makes the creation hook refuse the window, as a failed UI set-up would.
    bool refuseCreation = false;
    // Chooses between the service bridge and viewer-only mode.
    bool captureAvailable = false;
    // The program the "start with the system" entry runs.
    std::string executablePath;
    // One update check 5 seconds after start, against the server the settings name. The
    // program's entry turns it on; windows made by tests stay off the network.
    bool autoUpdateCheck = false;
  };

  // GUI thread. Creates the window hidden; nullptr when it could not be made or was refused.
  // `loop` (and `clock`) must outlive the window.
  [[nodiscard]] static std::unique_ptr<MainWindow> create(
      platform::gui::EventLoop& loop, const Options& options,
      const platform::Clock& clock = platform::systemClock());
  ~MainWindow() override;

  void show() { window_->show(); }
  [[nodiscard]] platform::gui::Window& window() { return *window_; }
  // Null once the window was destroyed.
  [[nodiscard]] ui::UIRenderer* ui() { return ui_.get(); }
  [[nodiscard]] ViewerSessions* sessions() { return sessions_.get(); }
  [[nodiscard]] MainMessagePoster poster() const;
  // Frames drawn so far (a still window draws none).
  [[nodiscard]] int renderCount() const { return renderCount_; }

  // GUI thread: one private message, as the posted task delivers it.
  void handle(MainMessage&& message);

  // ui::WindowHost
  void invalidate() override;
  void setCursor(ui::CursorKind cursor) override;
  void setMouseCapture(bool captured) override;
  void minimize() override;
  void toggleMaximize() override;
  [[nodiscard]] bool isMaximized() const override { return maximized_; }
  [[nodiscard]] bool isMinimized() const override { return minimized_; }
  void restore() override;
  void raise() override;
  void flash() override;
  void requestClose() override;
  void setTimer(int id, int periodMs) override;
  void killTimer(int id) override;
  // The display's clipboard (CLIPBOARD), through the process's one clipboard service.
  [[nodiscard]] std::optional<std::string> clipboardText() override;
  bool setClipboardText(const std::string& utf8) override;
  [[nodiscard]] std::string computerName() const override;
  void openPath(const std::string& folder) override;
  void openUrl(const std::string& url) override;
  // Hands `target` to the desktop's opener; a box says so when nothing could open it.
  void openWithDesktop(const std::string& target);
  // Our own modal picker window: the chosen path, nothing when cancelled.
  [[nodiscard]] std::optional<std::string> pickFolder(const std::string& title) override;
  [[nodiscard]] std::optional<std::string> pickFolderFrom(const std::string& title,
                                                          const std::string& startFolder) override;
  [[nodiscard]] std::optional<std::string> pickImageFile(const std::string& title,
                                                         const std::string& startFolder) override;
  [[nodiscard]] std::optional<std::string> pickSaveFile(const std::string& title,
                                                        const std::string& suggestedName,
                                                        const std::string& folder);

  // The report prompt (null once the window was destroyed); while it is open the window
  // ignores input and keeps painting.
  [[nodiscard]] DiagnosticPromptWindow* diagnosticPrompt() { return prompt_.get(); }
  [[nodiscard]] bool promptOpen() const;
  // Null once the window was destroyed.
  [[nodiscard]] Updater* updater() { return updater_.get(); }
  // Boxes shown so far (update offers, report results), and whether one is up now.
  [[nodiscard]] int noticesShown() const { return noticesShown_; }
  [[nodiscard]] bool noticeUp() const { return noticeUp_; }
  [[nodiscard]] BackgroundTasks* backgroundTasks() { return tasks_.get(); }

 private:
  [[nodiscard]] bool pickerEnglish() const;
  MainWindow(platform::gui::EventLoop& loop, const platform::Clock& clock);
  bool onCreate(platform::gui::Window& window, const Options& options);
  void onDestroy();
  void render();
  void onTimer(int id);
  void onButton(int button, bool down, int x, int y, int clicks);
  void onMouseMove(int x, int y);
  void onKey(const platform::gui::KeyEvent& key);
  void onText(const std::string& utf8);
  void startUpdater(bool autoCheck);
  // The state the updater reported with the change; other fields are read when handled.
  void onUpdaterState(UpdaterState state);
  // An offer (state 2): a mandatory one is downloaded at once, an optional one is announced
  // and the Updates page shown.
  void announceUpdateOffer();
  void showReportNotice(const ReportNotice& notice,
                        std::function<platform::gui::Window*()> owner = nullptr);
  // Shows `box` modal to this window once the boxes before it are answered; `then` gets the
  // answer (0, the OK button, also for a box closed without one).
  void showNotice(platform::gui::MessageBoxSpec box, std::function<void(int)> then,
                  std::function<platform::gui::Window*()> owner = nullptr);
  // The viewer menu's problem report for session `id`.
  void reportProblemFromSession(uint64_t id, platform::gui::Window* owner, bool english);
  // Input is the prompt's while it is open: a press here raises it.
  bool inputBlockedByPrompt(bool press);
  // Opened on first use; null when the display offers none.
  std::shared_ptr<platform::Clipboard> displayClipboard();

  platform::gui::EventLoop& loop_;
  const platform::Clock& clock_;
  platform::gui::Window* native_ = nullptr;  // the window while it exists
  std::unique_ptr<platform::gui::Window> window_;
  std::unique_ptr<platform::draw::FontSystem> fonts_;
  std::unique_ptr<ui::UIRenderer> ui_;
  std::unique_ptr<platform::draw::CairoCanvas> canvas_;
  std::unique_ptr<platform::gui::GlContext> gl_;
  std::unique_ptr<platform::gui::VideoPresenter> presenter_;
  std::unique_ptr<platform::gui::CursorFactory> cursors_;
  std::unique_ptr<ViewerSessions> sessions_;
  // Stopped and joined in the teardown before the renderer and the sessions go.
  std::unique_ptr<DiagnosticPromptWindow> prompt_;
  std::unique_ptr<BackgroundTasks> tasks_;
  std::unique_ptr<Updater> updater_;
  std::shared_ptr<platform::Clipboard> clipboard_;
  std::shared_ptr<MainMessageHandler> handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool repaintPosted_ = false;
  int renderCount_ = 0;
  // Boxes that wait for the one up now; bounded, as reports and offers come from outside.
  static constexpr size_t kMaxWaitingNotices = 8;
  struct Notice {
    platform::gui::MessageBoxSpec box;
    std::function<void(int)> then;
    // The window the box belongs to, looked up when it comes up (it may have gone meanwhile);
    // unset or null: the main window.
    std::function<platform::gui::Window*()> owner;
  };
  std::deque<Notice> notices_;
  bool noticeUp_ = false;
  int noticesShown_ = 0;
  bool maximized_ = false;
  bool minimized_ = false;
  platform::gui::SavedGeometry beforeMaximize_;
  // Caption drag and border resize, which the window manager does not do for a window without
  // its frame: what is held, the pointer and the window's rectangle when the button went down.
  HitCode dragging_ = HitCode::kClient;  // kClient: nothing held
  platform::gui::Point dragPointer_;
  platform::gui::Window::Rect dragStart_;
  bool borderCursor_ = false;
  // Where the last motion over the client area was seen, and where the window stood then: a
  // press elsewhere, or after the window moved, came with no motion to tell where it is.
  // movedSinceMotion_: a move reported after that motion, in event order (the origin above is
  // read when the motion is handled, which may already include a later move).
  bool motionSeen_ = false;
  bool movedSinceMotion_ = false;
  int motionX_ = 0, motionY_ = 0, motionOriginX_ = 0, motionOriginY_ = 0;
};

}  // namespace quendix::app
