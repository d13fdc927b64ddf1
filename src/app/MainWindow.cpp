#include "app/MainWindow.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "app/AppTexts.h"
#include "app/CanvasPresent.h"
#include "app/DiagnosticPrompt.h"
#include "app/DiagnosticReport.h"
#include "app/DiagnosticUpload.h"
#include "app/FilePicker.h"
#include "app/HostControls.h"
#include "app/HostHooks.h"
#include "app/ServiceBridge.h"
#include "app/Updater.h"
#include "app/ViewerSessions.h"
#include "foundation/Logger.h"
#include "platform/ClipboardXcb.h"
#include "platform/HttpClient.h"
#include "platform/capture/DisplayEnumerator.h"
#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/NativeCursor.h"
#include "platform/gui/VideoPresenter.h"
#include "ui/AdService.h"
#include "ui/UIRenderer.h"

extern char** environ;

namespace quendix::app {
namespace {

constexpr const char* kTag = "Quendix";

// The exit code the main window hands to the loop when it is destroyed.
constexpr int kExitCodeOnClose = 0;

// The build the updater compares offers against, and its channel before the beta setting.
constexpr int32_t kCurrentBuild = 585;
constexpr const char* kUpdateChannel = "stable";
constexpr std::chrono::milliseconds kFirstUpdateCheck{5000};

// Timer ids of the loop are shared by every window; the main window's own ids 1, 2 and 3 are
// kept apart from those of other windows by this base.
constexpr platform::gui::EventLoop::TimerId kTimerBase = 0x4D570000;  // "MW"

// The host side of the one main window: the service bridge and the host controls. Bridge
// first, so the controls go before it and the bridge's reader is joined before the renderer.
struct HostSide {
  std::unique_ptr<ServiceBridge> bridge;
  std::unique_ptr<HostControls> controls;
};
// GUI thread only; one entry while the main window exists.
std::map<const void*, HostSide>& hostSides() {
  static std::map<const void*, HostSide> sides;
  return sides;
}
HostControls* hostControlsOf(const void* window) {
  auto it = hostSides().find(window);
  return it == hostSides().end() ? nullptr : it->second.controls.get();
}

// Hands `target` to the desktop's opener without a shell, as one argument. The opener may take
// long (it can start the browser itself), so it is reaped on a thread of its own and the GUI
// thread never waits for it. False when no opener could be started; `failed` is called on the
// reaper's thread when the opener ran but reported that it could not open the target.
bool spawnOpener(const std::string& target, std::function<void()> failed) {
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    QLOG(1, kTag, "Cannot start xdg-open");
    return false;
  }
  try {
    std::thread([pid, failed = std::move(failed)] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        QLOG(1, kTag, "xdg-open could not open the target (exit %d)", WEXITSTATUS(status));
        if (failed) failed();
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the opener is left to end on its own.
    QLOG(1, kTag, "Cannot wait for xdg-open");
  }
  return true;
}

constexpr std::chrono::milliseconds kClipboardReadTimeout{500};

// Decodes one UTF-8 code point at `i`; advances `i`. Invalid bytes give U+FFFD.
char32_t nextCodePoint(const std::string& text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int extra = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<size_t>(extra) >= text.size()) {
    i = text.size();
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    const unsigned char c = byte(i + static_cast<size_t>(k));
    if ((c & 0xC0) != 0x80) {
      i += static_cast<size_t>(k);
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

// Keeps the GL driver mapped until the process ends. SDL unloads it when it quits, while the
// driver's process-wide allocations stay behind and are then out of any leak checker's sight.
// Only libraries already loaded are touched (RTLD_NOLOAD).
void keepGlDriverLoaded() {
  for (const char* library : {"libGL.so.1", "libGLX_mesa.so.0", "libGLX.so.0",
                              "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    (void)dlopen(library, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace

HitCode mainWindowHitTest(int x, int y, int width, int height) {
  const int b = MainWindow::kResizeBorder;
  const bool left = x < b;
  const bool right = x >= width - b;
  const bool top = y < b;
  const bool bottom = y >= height - b;
  if (top && left) return HitCode::kTopLeft;
  if (top && right) return HitCode::kTopRight;
  if (bottom && left) return HitCode::kBottomLeft;
  if (bottom && right) return HitCode::kBottomRight;
  if (left) return HitCode::kLeft;
  if (right) return HitCode::kRight;
  if (top) return HitCode::kTop;
  if (bottom) return HitCode::kBottom;
  if (y < MainWindow::kCaptionHeight && x < width - MainWindow::kCaptionButtons) {
    return HitCode::kCaption;
  }
  return HitCode::kClient;
}

MainWindow::MainWindow(platform::gui::EventLoop& loop, const platform::Clock& clock)
    : loop_(loop), clock_(clock) {}

std::unique_ptr<MainWindow> MainWindow::create(platform::gui::EventLoop& loop,
                                               const Options& options,
                                               const platform::Clock& clock) {
  platform::gui::WindowSpec spec;
  spec.title = "Quendix Viewer";
  spec.x = options.x;
  spec.y = options.y;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.minWidth = kWidth;
  spec.minHeight = kHeight;
  spec.resizable = true;
  spec.opengl = true;

  std::unique_ptr<MainWindow> self(new MainWindow(loop, clock));
  MainWindow* w = self.get();
  platform::gui::WindowHandlers handlers;
  handlers.onCreate = [w, options](platform::gui::Window& window) {
    return w->onCreate(window, options);
  };
  handlers.onCloseRequest = [](platform::gui::Window& window) { window.destroy(); };
  handlers.onDestroy = [w, &loop](platform::gui::Window&) {
    w->onDestroy();
    loop.quit(kExitCodeOnClose);
  };
  handlers.onResize = [w](platform::gui::Window&, int width, int height) {
    if (w->ui_) w->ui_->resize(width, height);
  };
  handlers.onExpose = [w](platform::gui::Window&) {
    if (w->ui_) w->ui_->invalidate();
  };
  handlers.onMinimised = [w](platform::gui::Window&, bool minimised) { w->minimized_ = minimised; };
  handlers.onMove = [w](platform::gui::Window&, int, int) { w->movedSinceMotion_ = true; };
  handlers.onMouseMove = [w](platform::gui::Window&, int x, int y) { w->onMouseMove(x, y); };
  handlers.onButton = [w](platform::gui::Window&, int button, bool down, int x, int y, int clicks) {
    w->onButton(button, down, x, y, clicks);
  };
  handlers.onWheel = [w](platform::gui::Window&, int delta, int, int) {
    if (w->ui_ && !w->inputBlockedByPrompt(false)) w->ui_->onMouseWheel(delta);
  };
  handlers.onKey = [w](platform::gui::Window&, const platform::gui::KeyEvent& key) {
    w->onKey(key);
  };
  handlers.onText = [w](platform::gui::Window&, const std::string& text) { w->onText(text); };

  self->window_ = platform::gui::Window::create(loop, spec, std::move(handlers));
  if (!self->window_) {
    // A refused creation leaves nothing of the UI behind.
    self->sessions_.reset();
    self->ui_.reset();
    return nullptr;
  }
  return self;
}

MainWindow::~MainWindow() {
  // The window's destruction runs the teardown when it has not run yet.
  window_.reset();
  onDestroy();
}

bool MainWindow::onCreate(platform::gui::Window& window, const Options& options) {
  if (options.refuseCreation) return false;
  native_ = &window;
  QLOG(2, kTag, "WM_CREATE — creating UI renderer...");
  try {
    fonts_ = platform::draw::FontSystem::create();
    ui_ = std::make_unique<ui::UIRenderer>(*this, clock_, fonts_.get());
  } catch (const std::exception& error) {
    QLOG(1, kTag, "UIRenderer constructor exception: %s", error.what());
    native_ = nullptr;
    return false;
  } catch (...) {
    QLOG(1, kTag, "UIRenderer constructor unknown exception!");
    native_ = nullptr;
    return false;
  }
  QLOG(2, kTag, "WM_CREATE — initializing UI...");
  const platform::gui::Size size = window.clientSize();
  (void)ui_->init(size.width > 0 ? size.width : kWidth, size.height > 0 ? size.height : kHeight);
  QLOG(2, kTag, "WM_CREATE — UI initialized");
  // The recording-display list: the displays the host would capture, in the same order and
  // with the same primary rule, so the stored index names the display that is recorded.
  ui_->displayLister = [] {
    std::vector<ui::UIRenderer::DisplayChoice> choices;
    auto enumerator = platform::DisplayEnumerator::create();
    if (!enumerator) return choices;
    std::vector<platform::MonitorDesc> monitors = enumerator->list();
    platform::markPrimaryDisplay(monitors);
    for (size_t i = 0; i < monitors.size(); ++i) {
      choices.push_back(
          {static_cast<int32_t>(i), monitors[i].width, monitors[i].height, monitors[i].isPrimary});
    }
    return choices;
  };
  window.setBordered(false);
  canvas_ = std::make_unique<platform::draw::CairoCanvas>(fonts_.get(), ui_->clientWidth,
                                                          ui_->clientHeight);
  std::string glError;
  gl_ = platform::gui::GlContext::createFor(window, &glError);
  if (gl_) {
    keepGlDriverLoaded();
  } else {
    QLOG(1, kTag, "Main window has no GL context: %s", glError.c_str());
  }
  cursors_ = platform::gui::CursorFactory::create();

  // Messages reach the window through this handler; posts made before it exists, or after it
  // is gone, are dropped with their payload.
  handler_ = std::make_shared<MainMessageHandler>(
      [this](MainMessage&& message) { handle(std::move(message)); });
  sessions_ = std::make_unique<ViewerSessions>(&loop_, ui_.get(), clock_, poster(),
                                               ViewerSessions::ControllerFactory{}, cursors_.get());

  // The report prompt and the report tasks; the updater starts once the UI's settings are in.
  DiagnosticPromptWindow::Options promptOptions;
  promptOptions.fonts = fonts_.get();
  promptOptions.clipboardText = [this] { return clipboardText(); };
  prompt_ = std::make_unique<DiagnosticPromptWindow>(loop_, std::move(promptOptions));
  tasks_ = std::make_unique<BackgroundTasks>();
  sessions_->setSaveFilePicker(
      [this](const std::string& title, const std::string& suggestedName,
             const std::string& folder) { return pickSaveFile(title, suggestedName, folder); });
  sessions_->setReportProblem([this](SessionId id, platform::gui::Window* owner, bool english) {
    reportProblemFromSession(id, owner, english);
  });
  sessions_->setShowMainWindow([this] {
    if (native_ == nullptr) return;
    if (minimized_) native_->restore();  // a maximised window stays maximised
    raise();
  });

  ViewerSessions* sessions = sessions_.get();
  ui_->onConnect = [sessions](const std::string& partnerId) {
    sessions->startViewerSession(partnerId);
  };
  ui_->onCancelConnect = [sessions] { sessions->cancelOutgoingConnect(); };
  ui_->onLanguageChanged = [sessions](int) { sessions->languageChanged(); };
  ui_->outgoingSessionSince = [sessions](const std::string& timestamp) -> int64_t {
    for (const auto& session : sessions->sessions()) {
      if (session->opened && session->connectedAt > 0 && session->historyTimestamp == timestamp) {
        return session->connectedAt;
      }
    }
    return 0;
  };
  ui_->onMultiMonitorToggled = [sessions](bool separate) {
    sessions->toggleMultiMonitor(separate);
  };

  // Advertisements of approval requests: a picture reaches the renderer as a posted payload,
  // dropped when the window is gone; events go out through the same service.
  std::weak_ptr<bool> alive = alive_;
  platform::gui::Poster loopPoster = loop_.poster();
  ui_->adService = std::make_unique<ui::AdService>(
      platform::makeHttpClient(),
      [this, alive, loopPoster](std::unique_ptr<ui::AdImage> image) {
        return loopPoster.post([this, alive, image = std::move(image)]() mutable {
          if (alive.expired() || !ui_) return;
          ui_->onAdImageDownloaded(image->sequence, std::move(image->bytes));
        });
      },
      [this] {
        return ui::AdServer{ui_->serverHost(), ui_->serverPort(), ui_->serverUsesTls()};
      });
  ui::AdService* ads = ui_->adService.get();
  ui_->onAdEvent = [ads](const std::string& adId, const std::string& eventType,
                         const std::string& deviceCode) {
    ads->reportEvent(adId, eventType, deviceCode);
  };

  ui_->executablePath = options.executablePath;
  ui_->saveSettingsFromUi();
  startUpdater(options.autoUpdateCheck);

  // The Updates page's button, the beta channel and the settings page's problem report.
  ReportWiring reports;
  reports.tasks = tasks_.get();
  reports.post = [loopPoster](std::function<void()> task) {
    return loopPoster.post(std::move(task));
  };
  reports.prompt = [this, alive](bool english,
                                 std::function<void(std::optional<std::string>)> answer) {
    if (alive.expired() || !prompt_) return;
    // The main window drops its own input under the prompt and raises the prompt on a press.
    prompt_->show(native_, english, std::move(answer), DiagnosticPromptWindow::OwnerInput::kLeave);
  };
  reports.showNotice = [this, alive](const ReportNotice& notice) {
    if (!alive.expired()) showReportNotice(notice);
  };
  HostControls::Hooks hooks = makeHostControlHooks(
      updater_.get(), [this] { return ui_.get(); }, std::move(reports));
  // The service's notices come up from a task of their own, never inside its message.
  hooks.notice = [this, alive, loopPoster](const std::string& caption, const std::string& text) {
    (void)loopPoster.post([this, alive, caption, text] {
      if (alive.expired()) return;
      ReportNotice notice;
      notice.caption = caption;
      notice.text = text;
      notice.error = true;
      showReportNotice(notice);
    });
  };

  QLOG(1, kTag, "WM_CREATE — starting host...");
  if (!options.captureAvailable) {
    QLOG(1, kTag, "Skipping host start — no DDA");
    ui_->setStatusText(appText(AppText::kViewerOnlyMode, true),
                       appText(AppText::kViewerOnlyMode, false));
    // Without the host side the two buttons still work.
    ui_->onUpdateClicked = hooks.updateButton;
    ui_->onReportProblem = hooks.reportProblem;
  }
  if (options.captureAvailable) {
    // Hosting is the service's: the window connects to it and shows what it reports.
    HostSide& side = hostSides()[this];
    ServiceBridge::Options bridgeOptions;
    bridgeOptions.post = [loopPoster](platform::gui::Task task) {
      return loopPoster.post(std::move(task));
    };
    bridgeOptions.ui = [this] { return ui_.get(); };
    bridgeOptions.onMessage = [this](nlohmann::json&& message) {
      if (HostControls* controls = hostControlsOf(this)) controls->handleServiceMessage(message);
    };
    bridgeOptions.onLost = [this] {
      if (HostControls* controls = hostControlsOf(this)) controls->onBridgeLost();
    };
    side.bridge = std::make_unique<ServiceBridge>(std::move(bridgeOptions));
    side.controls = std::make_unique<HostControls>(
        *side.bridge, [this] { return ui_.get(); }, *this, hooks);
    side.controls->connectSlots(*ui_);
    side.bridge->connect();
  }
  return true;
}

void MainWindow::onDestroy() {
  if (!native_ && !ui_ && !sessions_) return;
  if (ui_) ui_->commitFocusedField();  // a field left by closing the window is saved too
  // The prompt goes without answering; the updater's and the reports' threads are stopped and
  // joined while everything they reach still exists (what they post finds no window).
  prompt_.reset();
  updater_.reset();
  clipboard_.reset();
  if (tasks_) tasks_->stopAndJoin();
  // Every session first: controllers disconnected, their windows hidden, then destroyed.
  if (sessions_) {
    sessions_->destroyAll();
    if (ui_) {  // the renderer's slots that reach the sessions
      ui_->outgoingSessionSince = nullptr;
      ui_->onLanguageChanged = nullptr;
    }
    sessions_.reset();
  }
  handler_.reset();         // messages still queued find no window
  hostSides().erase(this);  // the bridge's reader is joined here
  for (int id : {ui::UIRenderer::kSessionClockTimer, ui::UIRenderer::kApprovalTimer,
                 ui::UIRenderer::kConnectTimer, HostControls::kPresenceTimer}) {
    loop_.killTimer(kTimerBase + static_cast<uint32_t>(id));
  }
  ui_.reset();
  releasePresenter(gl_, presenter_);  // before the native window goes
  cursors_.reset();
  canvas_.reset();
  tasks_.reset();
  native_ = nullptr;
}

void MainWindow::startUpdater(bool autoCheck) {
  std::weak_ptr<bool> alive = alive_;
  platform::gui::Poster loopPoster = loop_.poster();
  Updater::Options options;
  options.requestClose = [this, alive, loopPoster] {
    (void)loopPoster.post([this, alive] {
      if (!alive.expired()) requestClose();
    });
  };
  // The state travels with the message: a later change must not hide this one.
  options.stateCallback = [this, alive, loopPoster](UpdaterState state) {
    (void)loopPoster.post([this, alive, state] {
      if (!alive.expired()) onUpdaterState(state);
    });
  };
  updater_ = std::make_unique<Updater>(std::move(options));
  // The server the settings name; tests write a loopback one.
  updater_->configure(ui_->serverHost(), ui_->serverPort(), kCurrentBuild, kUpdateChannel);
  updater_->setBetaChannel(ui_->ui.betaChannel);
  if (autoCheck) updater_->startAutoCheck(kFirstUpdateCheck);
}

void MainWindow::onUpdaterState(UpdaterState state) {
  if (!updater_ || !ui_) return;
  const UpdateInfo info = updater_->info();
  ui_->updateState = static_cast<int32_t>(state);
  ui_->updateVersion = info.version;
  ui_->updateProgress = updater_->progress();
  ui_->updateError = updater_->lastError();
  ui_->updateNotes = info.notesTitle;
  if (state == UpdaterState::Available) {
    announceUpdateOffer();
  } else if (state == UpdaterState::Downloaded) {
    QLOG(1, kTag, "Update ready to install: v%s", info.version.c_str());
    updater_->launchInstaller();
  } else if (state == UpdaterState::Error) {
    QLOG(1, kTag, "Update error: %s", ui_->updateError.c_str());
  }
  ui_->invalidate();
}

UpdateOfferNotice updateOfferNotice(const UpdateInfo& info, bool english) {
  UpdateOfferNotice notice;
  notice.box.title = english ? "Quendix Viewer Update" : "Quendix Viewer Güncellemesi";
  if (info.mandatory) {
    notice.box.warning = true;
    notice.box.message =
        english ? "A mandatory update is required. The update will now be installed."
                : "Zorunlu bir güncelleme mevcut. Devam etmek için güncelleme yapılacaktır.";
    notice.startDownload = true;
  } else {
    notice.box.message = english ? "A new version is available. Please update."
                                 : "Yeni bir sürüm mevcut. Lütfen güncelleyin.";
    notice.box.message +=
        "\n\n" + info.version + " (Build " + std::to_string(info.buildNumber) + ")";
    notice.showUpdatesPage = true;
  }
  notice.box.buttons.push_back({0, "OK", true, true});
  return notice;
}

void MainWindow::announceUpdateOffer() {
  const UpdateInfo info = updater_->info();
  QLOG(1, kTag, "Update available: v%s (build %d, mandatory=%d)", info.version.c_str(),
       info.buildNumber, info.mandatory ? 1 : 0);
  if (native_ != nullptr) {
    if (minimized_) native_->restore();
    native_->show();
    native_->raise();
  }
  const UpdateOfferNotice notice = updateOfferNotice(info, ui_->english != 0);
  showNotice(notice.box, [this, notice](int) {
    if (!updater_ || !ui_) return;
    if (notice.startDownload) updater_->startDownload();
    if (notice.showUpdatesPage && ui_->currentPage != UpdateOfferNotice::kUpdatesPage) {
      ui_->showPage(UpdateOfferNotice::kUpdatesPage);
    }
  });
}

void MainWindow::showReportNotice(const ReportNotice& notice,
                                  std::function<platform::gui::Window*()> owner) {
  if (!ui_) return;  // an outcome that arrives during the teardown shows no box
  platform::gui::MessageBoxSpec spec;
  spec.title = notice.caption;
  spec.message = notice.text;
  spec.warning = notice.error;
  spec.buttons.push_back({0, "OK", true, true});
  showNotice(std::move(spec), nullptr, std::move(owner));
}

void MainWindow::showNotice(platform::gui::MessageBoxSpec box, std::function<void(int)> then,
                            std::function<platform::gui::Window*()> owner) {
  if (notices_.size() >= kMaxWaitingNotices) {
    QLOG(1, kTag, "Notice dropped: %zu boxes wait already", notices_.size());
    return;
  }
  notices_.push_back({std::move(box), std::move(then), std::move(owner)});
  // A box is up: this one follows it. The boxes are shown one after another from here, never
  // one inside another.
  if (noticeUp_) return;
  noticeUp_ = true;
  std::weak_ptr<bool> alive = alive_;
  while (!notices_.empty()) {
    Notice notice = std::move(notices_.front());
    notices_.pop_front();
    // A drag held when the box came up gets no release: it ends here.
    if (dragging_ != HitCode::kClient && native_ != nullptr) native_->captureMouse(false);
    dragging_ = HitCode::kClient;
    ++noticesShown_;
    platform::gui::Window* owner = notice.owner ? notice.owner() : nullptr;
    if (owner == nullptr) owner = native_;
    const int chosen = platform::gui::showMessageBox(loop_, owner, notice.box, 0);
    if (alive.expired()) return;
    if (notice.then) notice.then(chosen);
  }
  noticeUp_ = false;
}

void MainWindow::reportProblemFromSession(SessionId id, platform::gui::Window* owner,
                                          bool english) {
  if (!prompt_) return;
  std::weak_ptr<bool> alive = alive_;
  prompt_->show(owner, english, [this, alive, id, english](std::optional<std::string> text) {
    if (!text || alive.expired() || !tasks_) return;
    // The facts of the moment the user answered; the session may have ended meanwhile.
    ViewerSession* session = sessions_ ? sessions_->find(id) : nullptr;
    DiagnosticReportJob job;
    job.role = "viewer";
    job.source = "manual_viewer";
    job.message = std::move(*text);
    job.english = english;
    job.context = diagContextFromViewer(session != nullptr ? session->controller.get() : nullptr);
    platform::gui::Poster loopPoster = loop_.poster();
    startDiagnosticReport(
        *tasks_, std::move(job),
        [loopPoster](std::function<void()> task) { return loopPoster.post(std::move(task)); },
        [this, alive, id](const DiagnosticOutcome& outcome) {
          if (alive.expired()) return;
          // The result belongs to the viewer window that asked, while it is there.
          showReportNotice(diagnosticNotice(outcome.ok, outcome.english, outcome.error),
                           [this, id]() -> platform::gui::Window* {
                             ViewerSession* s = sessions_ ? sessions_->find(id) : nullptr;
                             if (s == nullptr || !s->viewerWindow) return nullptr;
                             return &s->viewerWindow->window();
                           });
        });
  });
}

bool MainWindow::promptOpen() const { return prompt_ && prompt_->isOpen(); }

bool MainWindow::inputBlockedByPrompt(bool press) {
  if (!promptOpen()) return false;
  if (press) prompt_->raise();
  return true;
}

bool MainWindow::pickerEnglish() const { return ui_ == nullptr || ui_->english != 0; }

std::optional<std::string> MainWindow::pickFolder(const std::string& title) {
  return runFilePicker(loop_, folderPickerOptions(title, pickerEnglish()));
}

std::optional<std::string> MainWindow::pickFolderFrom(const std::string& title,
                                                      const std::string& startFolder) {
  return runFilePicker(loop_, folderPickerOptions(title, pickerEnglish(), startFolder));
}

std::optional<std::string> MainWindow::pickImageFile(const std::string& title,
                                                     const std::string& startFolder) {
  FilePickerOptions options = imagePickerOptions(title, pickerEnglish());
  options.folder = startFolder;
  return runFilePicker(loop_, options);
}

std::optional<std::string> MainWindow::pickSaveFile(const std::string& title,
                                                    const std::string& suggestedName,
                                                    const std::string& folder) {
  return runFilePicker(loop_, savePickerOptions(title, suggestedName, folder, pickerEnglish()));
}

MainMessagePoster MainWindow::poster() const { return MainMessagePoster(loop_.poster(), handler_); }

void MainWindow::handle(MainMessage&& message) {
  if (sessions_) sessions_->handle(std::move(message));
}

void MainWindow::invalidate() {
  if (repaintPosted_) return;
  repaintPosted_ = true;
  std::weak_ptr<bool> alive = alive_;
  // One queued repaint at a time; painting waits behind the input and messages before it.
  (void)loop_.post([this, alive] {
    if (alive.expired()) return;
    repaintPosted_ = false;
    render();
  });
}

void MainWindow::render() {
  if (!ui_ || native_ == nullptr || !ui_->needsRender()) return;
  const platform::gui::Size size = native_->clientSize();
  if (size.width <= 0 || size.height <= 0) return;
  if (canvas_->width() != size.width || canvas_->height() != size.height) {
    canvas_->resize(size.width, size.height);
  }
  ui_->render(*canvas_);
  ++renderCount_;
  platform::gui::BgraImage frame;
  packCanvas(*canvas_, frame);
  presentFrame(gl_.get(), presenter_, frame);
}

void MainWindow::setTimer(int id, int periodMs) {
  std::weak_ptr<bool> alive = alive_;
  loop_.setTimer(kTimerBase + static_cast<uint32_t>(id), std::chrono::milliseconds(periodMs),
                 [this, alive, id] {
                   if (!alive.expired()) onTimer(id);
                 });
}

void MainWindow::killTimer(int id) { loop_.killTimer(kTimerBase + static_cast<uint32_t>(id)); }

void MainWindow::onTimer(int id) {
  if (!ui_) return;
  ui_->invalidate();
  if (id == HostControls::kPresenceTimer) {
    if (HostControls* controls = hostControlsOf(this)) controls->pollPresence();
  } else if (id == ui::UIRenderer::kApprovalTimer && ui_->approvalTimedOut()) {
    if (HostControls* controls = hostControlsOf(this)) {
      controls->approvalTimedOut();
    } else {
      ui_->dismissApprovalDialog();
    }
  } else if (id == ui::UIRenderer::kConnectTimer && ui_->connectingTimedOut()) {
    if (sessions_) sessions_->connectTimedOut();
  }
}

void MainWindow::onMouseMove(int x, int y) {
  if (native_ == nullptr || inputBlockedByPrompt(false)) return;
  if (dragging_ != HitCode::kClient) {
    const platform::gui::Point now = platform::gui::Window::pointerGlobal();
    const int dx = now.x - dragPointer_.x;
    const int dy = now.y - dragPointer_.y;
    const platform::gui::Window::Rect r = dragStart_;
    if (dragging_ == HitCode::kCaption) {
      native_->setPosition(r.x + dx, r.y + dy);
      return;
    }
    int left = r.x, top = r.y, right = r.x + r.width, bottom = r.y + r.height;
    const HitCode h = dragging_;
    if (h == HitCode::kLeft || h == HitCode::kTopLeft || h == HitCode::kBottomLeft) {
      left = std::min(r.x + dx, right - kWidth);
    }
    if (h == HitCode::kRight || h == HitCode::kTopRight || h == HitCode::kBottomRight) {
      right = std::max(right + dx, left + kWidth);
    }
    if (h == HitCode::kTop || h == HitCode::kTopLeft || h == HitCode::kTopRight) {
      top = std::min(r.y + dy, bottom - kHeight);
    }
    if (h == HitCode::kBottom || h == HitCode::kBottomLeft || h == HitCode::kBottomRight) {
      bottom = std::max(bottom + dy, top + kHeight);
    }
    native_->setGeometry(left, top, right - left, bottom - top);
    return;
  }
  {
    const platform::gui::Window::Rect origin = native_->geometry();
    motionSeen_ = true;
    motionX_ = x;
    motionY_ = y;
    motionOriginX_ = origin.x;
    motionOriginY_ = origin.y;
    movedSinceMotion_ = false;
  }
  if (ui_) ui_->onMouseMove(x, y);
  // The resize borders show the system's sizing pointers over whatever the UI chose.
  const platform::gui::Size size = native_->clientSize();
  const HitCode code =
      maximized_ ? HitCode::kClient : mainWindowHitTest(x, y, size.width, size.height);
  platform::gui::SystemCursor sizing = platform::gui::SystemCursor::Arrow;
  switch (code) {
    case HitCode::kLeft:
    case HitCode::kRight:
      sizing = platform::gui::SystemCursor::SizeWe;
      break;
    case HitCode::kTop:
    case HitCode::kBottom:
      sizing = platform::gui::SystemCursor::SizeNs;
      break;
    case HitCode::kTopLeft:
    case HitCode::kBottomRight:
      sizing = platform::gui::SystemCursor::SizeNwse;
      break;
    case HitCode::kTopRight:
    case HitCode::kBottomLeft:
      sizing = platform::gui::SystemCursor::SizeNesw;
      break;
    default:
      break;
  }
  if (sizing != platform::gui::SystemCursor::Arrow && cursors_) {
    native_->setCursor(cursors_->system(sizing));
    borderCursor_ = true;
  } else if (borderCursor_) {
    borderCursor_ = false;
    if (ui_) ui_->onMouseMove(x, y);  // the UI's own pointer again
  }
}

void MainWindow::onButton(int button, bool down, int x, int y, int clicks) {
  if (inputBlockedByPrompt(down)) {
    if (!down && dragging_ != HitCode::kClient && native_ != nullptr) {
      dragging_ = HitCode::kClient;
      native_->captureMouse(false);
    }
    return;
  }
  if (button != 0 || !ui_ || native_ == nullptr) return;
  if (!down) {
    if (dragging_ != HitCode::kClient) {
      dragging_ = HitCode::kClient;
      native_->captureMouse(false);
      return;
    }
    ui_->onMouseUp(x, y);
    return;
  }
  const platform::gui::Size size = native_->clientSize();
  // A press that no motion over the window preceded (the window appeared or moved under a
  // resting pointer) carries the toolkit's last known pointer position, not the press's: the
  // pointer is asked where it is, and the UI sees it arrive there before the press. The window's
  // position is read when an event is handled, possibly after a move the same batch brought:
  // a move taken in after the last motion counts as well.
  const platform::gui::Window::Rect origin = native_->geometry();
  if (!motionSeen_ || movedSinceMotion_ || motionX_ != x || motionY_ != y ||
      motionOriginX_ != origin.x || motionOriginY_ != origin.y) {
    const platform::gui::Point global = platform::gui::Window::pointerGlobal();
    const int px = global.x - origin.x;
    const int py = global.y - origin.y;
    if ((px != x || py != y) && px >= 0 && py >= 0 && px < size.width && py < size.height) {
      x = px;
      y = py;
      onMouseMove(x, y);
    }
  }
  // The window manager knows nothing of this frame: the caption drags the window and the
  // borders resize it here. Caption pixels the UI claims (none today) stay the UI's.
  const HitCode code = mainWindowHitTest(x, y, size.width, size.height);
  const bool caption =
      code == HitCode::kCaption && ui_->hitTest(static_cast<float>(x), static_cast<float>(y)) == 0;
  // A double click on the caption maximises or restores, as on a system caption.
  if (caption && clicks >= 2 && clicks % 2 == 0) {
    toggleMaximize();
    return;
  }
  if (!maximized_ && code != HitCode::kClient && (code != HitCode::kCaption || caption)) {
    dragging_ = code;
    dragPointer_ = platform::gui::Window::pointerGlobal();
    dragStart_ = native_->geometry();
    native_->captureMouse(true);
    return;
  }
  // The second press of a double click arrives as a double click instead of a press.
  if (clicks >= 2 && clicks % 2 == 0) {
    ui_->onDoubleClick(x, y);
  } else {
    ui_->onMouseDown(x, y);
  }
}

void MainWindow::onKey(const platform::gui::KeyEvent& key) {
  if (!key.down || !ui_ || inputBlockedByPrompt(false)) return;
  // The UI takes characters only: the keys that type control characters become them.
  constexpr uint32_t kBack = 0x08, kTab = 0x09, kReturn = 0x0D, kEscape = 0x1B;
  if (key.modifiers.ctrl && !key.modifiers.alt) {
    if (key.vk == 'A') ui_->onChar(1);
    if (key.vk == 'C') ui_->onChar(3);
    if (key.vk == 'V') ui_->onChar(22);
    return;
  }
  switch (key.vk) {
    case kBack:
    case kTab:
    case kReturn:
    case kEscape:
      ui_->onChar(static_cast<char32_t>(key.vk));
      break;
    default:
      break;
  }
}

void MainWindow::onText(const std::string& utf8) {
  if (!ui_ || inputBlockedByPrompt(false)) return;
  size_t i = 0;
  while (i < utf8.size()) ui_->onChar(nextCodePoint(utf8, i));
}

void MainWindow::setCursor(ui::CursorKind cursor) {
  if (native_ == nullptr || !cursors_) return;
  platform::gui::SystemCursor kind = platform::gui::SystemCursor::Arrow;
  if (cursor == ui::CursorKind::Hand) kind = platform::gui::SystemCursor::Hand;
  if (cursor == ui::CursorKind::IBeam) kind = platform::gui::SystemCursor::IBeam;
  native_->setCursor(kind == platform::gui::SystemCursor::Arrow ? nullptr : cursors_->system(kind));
}

void MainWindow::setMouseCapture(bool captured) {
  if (native_ != nullptr) native_->captureMouse(captured);
}

void MainWindow::minimize() {
  if (native_ != nullptr) native_->minimise();
}

void MainWindow::toggleMaximize() {
  if (native_ == nullptr) return;
  if (maximized_) {
    restore();
    return;
  }
  // Without the system's maximise, the window covers the usable part of the display it is on
  // (the desktop's panels stay visible) and keeps the geometry to go back to.
  beforeMaximize_ = native_->saveGeometry();
  const platform::gui::Window::Rect bounds = native_->usableBoundsNearest();
  native_->setGeometry(bounds.x, bounds.y, bounds.width, bounds.height);
  maximized_ = true;
}

void MainWindow::restore() {
  if (native_ == nullptr) return;
  if (minimized_) {
    native_->restore();
    return;
  }
  if (!maximized_) return;
  native_->restoreGeometry(beforeMaximize_);
  maximized_ = false;
}

void MainWindow::raise() {
  if (native_ == nullptr) return;
  native_->show();
  native_->raise();
}

void MainWindow::flash() {
  if (native_ != nullptr) native_->flash();
}

void MainWindow::requestClose() {
  if (native_ != nullptr) native_->requestClose();
}

std::shared_ptr<platform::Clipboard> MainWindow::displayClipboard() {
  // The window's own service on its display: it lives and dies with the window's display
  // connection, and what was copied stays offered while the window exists.
  if (!clipboard_ && native_ != nullptr) {
    std::string error;
    const char* display = std::getenv("DISPLAY");
    clipboard_ = platform::openClipboardXcb(display != nullptr ? display : "",
                                            platform::ClipboardXcbOptions{}, error);
    if (!clipboard_) QLOG(1, kTag, "Clipboard unavailable: %s", error.c_str());
  }
  return clipboard_;
}

std::optional<std::string> MainWindow::clipboardText() {
  std::shared_ptr<platform::Clipboard> clipboard = displayClipboard();
  if (!clipboard) return std::nullopt;
  platform::Clipboard::ReadResult read = clipboard->readText(kClipboardReadTimeout);
  if (read.status != platform::Clipboard::Status::kOk) return std::nullopt;
  return std::move(read.utf8);
}

bool MainWindow::setClipboardText(const std::string& utf8) {
  std::shared_ptr<platform::Clipboard> clipboard = displayClipboard();
  return clipboard && clipboard->writeText(utf8);
}

std::string MainWindow::computerName() const {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

void MainWindow::openPath(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return;
  openWithDesktop(folder);
}

void MainWindow::openUrl(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return;
  openWithDesktop(url);
}

void MainWindow::openWithDesktop(const std::string& target) {
  // The box comes up from a task of its own: the caller may be inside the renderer's click.
  std::weak_ptr<bool> alive = alive_;
  auto tell = [this, alive, target](bool noOpener) {
    if (alive.expired()) return;
    const bool english = pickerEnglish();
    platform::gui::MessageBoxSpec spec;
    spec.title = english ? "Cannot open" : "Açılamadı";
    spec.message = noOpener
                       ? (english ? "\"" + target +
                                        "\" cannot be opened: no program to open links and folders "
                                        "(xdg-open) is installed."
                                  : "\"" + target +
                                        "\" açılamadı: bağlantıları ve klasörleri açacak program "
                                        "(xdg-open) yüklü değil.")
                       : (english ? "\"" + target +
                                        "\" cannot be opened: the desktop has no program "
                                        "set up to open it."
                                  : "\"" + target +
                                        "\" açılamadı: masaüstünde onu açacak bir program "
                                        "ayarlı değil.");
    spec.warning = true;
    spec.buttons.push_back({0, "OK", true, true});
    showNotice(std::move(spec), nullptr);
  };
  platform::gui::Poster poster = loop_.poster();
  const bool started =
      spawnOpener(target, [poster, tell] { (void)poster.post([tell] { tell(false); }); });
  if (!started) (void)loop_.post([tell] { tell(true); });
}

}  // namespace quendix::app
