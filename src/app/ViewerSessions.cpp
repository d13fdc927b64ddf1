#include "app/ViewerSessions.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>

#include "app/AppTexts.h"
#include "foundation/AddressBook.h"
#include "foundation/ConnectionHistory.h"
#include "foundation/Logger.h"
#include "foundation/ProtectedSettings.h"
#include "platform/Base64.h"
#include "platform/capture/DisplayEnumerator.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/VideoPresenter.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"
#include "viewer_windows/MenuCommands.h"
#include "viewer_windows/MenuControllerAdapter.h"

namespace quendix::app {
namespace {

constexpr const char* kViewerTag = "Viewer";
// Between frames the strip's hover highlight is shown by a re-present this often.
constexpr platform::gui::EventLoop::TimerId kStripTimer = 0x56530001;  // "VS"
constexpr std::chrono::milliseconds kStripRefreshInterval{30};

std::string utcStamp(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string hostName() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

// The profile picture as base64, or "" when missing, empty or 512 KiB or larger.
std::string loadAvatar(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    QLOG(1, kViewerTag, "Profile avatar file not found: %s", path.c_str());
    return {};
  }
  const std::streamoff size = in.tellg();
  if (size <= 0 || size >= ViewerSessions::kMaxAvatarFileBytes) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return {};
  std::string text = platform::base64Encode(bytes);
  QLOG(1, kViewerTag, "Profile avatar loaded: %zu bytes base64", text.size());
  return text;
}

// The primary display's size; 0 x 0 without a display server. Any thread: the enumerator opens
// a connection of its own.
viewer::ScreenSize primaryScreenSize() {
  std::unique_ptr<platform::DisplayEnumerator> enumerator = platform::DisplayEnumerator::create();
  if (!enumerator) return {};
  std::vector<platform::MonitorDesc> monitors = enumerator->list();
  platform::markPrimaryDisplay(monitors);
  for (const platform::MonitorDesc& monitor : monitors) {
    if (monitor.isPrimary) return {monitor.width, monitor.height};
  }
  return {};
}

}  // namespace

std::unique_ptr<viewer::ViewerController> makeSessionController(viewer::ViewerControllerDeps deps) {
  // Measured when sent (input-channel open on a peer thread, the menu on the GUI thread), so a
  // display change during the session is seen.
  if (!deps.screenSize) deps.screenSize = primaryScreenSize;
  return std::make_unique<viewer::ViewerController>(std::move(deps));
}

RemoteAudio::RemoteAudio(std::function<void()> rebuildMenu) : rebuildMenu_(std::move(rebuildMenu)) {
  rules_.rebuildMenu = [this] {
    if (rebuildMenu_) rebuildMenu_();
  };
}

void RemoteAudio::onDevices(const std::vector<viewer::AudioDeviceInfo>& devices) {
  std::vector<channels::RemoteAudioDevice> list;
  list.reserve(devices.size());
  for (const auto& d : devices) list.push_back({d.id, d.name, d.isDefault});
  rules_.onRemoteAudioDevices(std::move(list));
}

void RemoteAudio::onState(bool on) {
  // Off forgets the choice; on keeps one already made.
  if (!on) menuChoice_.reset();
  rules_.onRemoteAudioState(on);
}

void RemoteAudio::setChoice(bool on, std::string deviceId) {
  if (on && !deviceId.empty()) {
    menuChoice_ = std::move(deviceId);
  } else {
    menuChoice_.reset();
  }
  rules_.onRemoteAudioState(on);
}

void RemoteAudio::clear() {
  menuChoice_.reset();
  rules_ = channels::RemoteAudioState{};
  rules_.rebuildMenu = [this] {
    if (rebuildMenu_) rebuildMenu_();
  };
}

std::string RemoteAudio::deviceId() const { return menuChoice_ ? *menuChoice_ : rules_.deviceId(); }

ViewerSessions::ViewerSessions(platform::gui::EventLoop* loop, ui::UIRenderer* ui,
                               const platform::Clock& clock, MainMessagePoster poster,
                               ControllerFactory makeController,
                               platform::gui::CursorFactory* cursorFactory)
    : loop_(loop),
      ui_(ui),
      clock_(clock),
      poster_(std::move(poster)),
      makeController_(std::move(makeController)) {
  if (!makeController_) {
    makeController_ = [] { return makeSessionController(); };
  }
  if (loop_ != nullptr) {
    menuRebuild_ = std::make_unique<viewer_windows::MenuRebuildCoalescer>(
        [poster = loop_->poster()](std::function<void()> task) {
          return poster.post(std::move(task));
        },
        [this] { rebuildViewerMenu(); });
    viewer_windows::SubViewerSet::Deps deps;
    deps.clock = &clock_;
    deps.cursorFactory = cursorFactory;
    deps.rebuildMenu = [this] { rebuildViewerMenu(); };
    deps.refreshTitles = [this] { refreshTitles(); };
    deps.menuSnapshot = [this] { return menuSnapshot(); };
    deps.menuCommand = [this](const void* key, int command) {
      runMenuCommand(static_cast<SessionId>(reinterpret_cast<uintptr_t>(key)), command);
    };
    subViewers_ = std::make_unique<viewer_windows::SubViewerSet>(*loop_, std::move(deps));
  }
  if (cursorFactory != nullptr) {
    mainCursors_ =
        std::make_unique<viewer_windows::NativeCursorCache>(*cursorFactory, "native-cursor-main");
  }
}

ViewerSessions::~ViewerSessions() {
  destroyAll();
  if (loop_ != nullptr && stripTimer_) (void)loop_->killTimer(kStripTimer);
}

bool ViewerSessions::english() const { return ui_ != nullptr ? ui_->english != 0 : true; }

ViewerSession* ViewerSessions::find(SessionId id) {
  if (id == 0) return nullptr;
  for (auto& session : sessions_) {
    if (session->id == id) return session.get();
  }
  return nullptr;
}

void ViewerSessions::startViewerSession(const std::string& partnerId) {
  // A host already on screen is not connected to twice: its window comes forward instead.
  for (const std::unique_ptr<ViewerSession>& open : sessions_) {
    if (open->partnerId != partnerId || open->windowDetached || !open->viewerWindow ||
        open->viewerWindow->closed()) {
      continue;
    }
    QLOG(1, kViewerTag, "Already in a session with %s — bringing its window forward",
         partnerId.c_str());
    // The Connect that led here said "Connecting...": the line tells the session's state.
    if (ui_ != nullptr) {
      const bool silent = open->controller && open->controller->hostSilent();
      const AppText said = silent ? AppText::kHostNotAnswering : AppText::kConnected;
      ui_->setStatusMessage(appText(said, true), appText(said, false), silent ? 2 : 1);
    }
    current_ = open->id;
    platform::gui::Window& window = open->viewerWindow->window();
    window.show();
    window.raise();
    return;
  }
  const int64_t now = clock_.steadyNs();
  if (started_ && now - lastSessionStartAt_ < kDebounceNs) {
    QLOG(1, kViewerTag, "StartViewerSession debounce — ignoring (elapsed=%lldms)",
         static_cast<long long>((now - lastSessionStartAt_) / 1000000));
    return;
  }
  started_ = true;
  lastSessionStartAt_ = now;

  auto owned = std::make_unique<ViewerSession>();
  ViewerSession& session = *owned;
  session.id = nextId_++;
  session.partnerId = partnerId;
  session.controller = makeController_();
  session.focus = std::make_unique<viewer_windows::SessionFocus>(session.controller.get());

  // The start stamp comes before the callbacks: the end callback carries a copy of both
  // values from its controller thread, and nothing writes them while that thread runs.
  if (ui_ != nullptr) {
    const int64_t startUnix = nowUnix();
    session.historyTimestamp = utcStamp(startUnix);
    session.connectedAt = startUnix;
  }

  pending_ = session.id;
  if (ui_ != nullptr) ui_->showConnectingDialog(partnerId);

  installCallbacks(session);

  std::string url;
  std::string displayName = hostName();
  SettingsData settings;
  std::string ownId;
  if (ui_ != nullptr) {
    url = ui_->signalingUrl();
    ui_->saveSettingsFromUi();
    settings = ui_->ui;
    ownId = ui_->ownId;
  }
  displayName = ui::displayNameFor(settings, displayName);
  std::string avatar;
  if (!settings.profilePicturePath.empty()) avatar = loadAvatar(settings.profilePicturePath);

  std::string label;
  {
    AddressBook book;  // fresh from disk: another window may have changed it
    for (const AddressBookEntry& entry : book.snapshot()) {
      if (entry.partnerId != session.partnerId) continue;
      if (label.empty()) label = entry.label;
      if (entry.unattendedPw.empty()) continue;
      session.controller->setSavedPasswordHash(hashUnattendedPassword(entry.unattendedPw));
      QLOG(1, kViewerTag, "Unattended password set from address book");
      break;
    }
  }
  // The windows' titles name the host from the start: only the approval path tells its name
  // ("password-required" carries none), so until the host does, the name it had last time,
  // else the user's label for it, else its ID.
  if (ui_ != nullptr) {
    for (const ConnectionRecord& record : ui_->connectionHistory.snapshot()) {
      if (record.partnerId == session.partnerId && record.direction == "outgoing" &&
          !record.computerName.empty()) {
        session.displayName = record.computerName;
        break;
      }
    }
  }
  if (session.displayName.empty()) session.displayName = label;
  if (session.displayName.empty()) session.displayName = session.partnerId;

  session.keyboardMode = settings.keyboardMode;
  session.keys.mode = settings.keyboardMode == 0 ? viewer_windows::KeyboardMode::kTranslateKeys
                                                 : viewer_windows::KeyboardMode::kSendCombinations;
  session.controller->connect(url, session.partnerId, displayName, settings, avatar, ownId);

  current_ = session.id;
  sessions_.push_back(std::move(owned));

  if (ui_ != nullptr) {
    ConnectionRecord record;
    record.partnerId = session.partnerId;
    record.direction = "outgoing";
    record.durationSec = 0;
    record.timestamp = session.historyTimestamp;
    ui_->connectionHistory.addRecord(std::move(record));
  }
}

void ViewerSessions::installCallbacks(ViewerSession& session) {
  viewer::ViewerUiSlots& slots = session.controller->slots;
  const SessionId id = session.id;
  // Every body runs on a controller thread: it logs there and posts; nothing here waits for
  // the GUI thread or reads the session (its start values are copied now or set before connect
  // and read-only afterwards).
  MainMessagePoster poster = poster_;
  slots.onStatus = [poster, id](const std::string& text) {
    QLOG(1, kViewerTag, "Status: %s", text.c_str());
    poster.post(msg::ViewerStatus{id, text});
  };
  slots.onPasswordRequired = [poster, id] { poster.post(msg::PasswordRequired{id}); };
  slots.onPasswordRejected = [poster, id] { poster.post(msg::WrongPassword{id}); };
  slots.onError = [poster, id](const std::string& text) {
    QLOG(1, kViewerTag, "Error: %s", text.c_str());
    poster.post(msg::ViewerError{id, text});
  };
  slots.onRefused = [poster, id](const std::string& code, int64_t retryAfterMs) {
    QLOG(1, kViewerTag, "Error: %s (retry after %lld ms)", code.c_str(),
         static_cast<long long>(retryAfterMs));
    poster.post(msg::ViewerError{id, code, retryAfterMs});
  };
  slots.onConnected = [poster, id] {
    QLOG(1, kViewerTag, "Viewer connected!");
    poster.post(msg::ViewerConnected{id});
  };
  // Copies taken now: the GUI thread clears the session's own `connectedAt` while the
  // controller may still run. The handler prefers the session's values while it is listed.
  slots.onDisconnected = [poster, id, connectedAt = session.connectedAt,
                          stamp = session.historyTimestamp] {
    QLOG(1, kViewerTag, "Viewer disconnected");
    poster.post(msg::ViewerDisconnected{id, connectedAt, stamp});
  };
  slots.onProfileName = [poster](const std::string& name) {
    poster.post(msg::ViewerProfile{name});
  };
  slots.onVideoStarting = [poster, id, started = session.videoStarted](int width, int height) {
    started->store(true);
    QLOG(1, kViewerTag, "Video starting: %dx%d", width, height);
    poster.post(msg::VideoStarting{id, width & 0xFFFF, height & 0xFFFF});
  };
  slots.onDisplayList = [poster, id](const std::vector<viewer::RemoteDisplay>& displays,
                                     int active) {
    QLOG(1, kViewerTag, "Remote displays: %zu, active: %d", displays.size(), active);
    poster.post(msg::RemoteDisplayListChanged{id});
  };
  slots.onResolutionState = [this] { requestMenuRebuild(); };
  const std::string partnerId = session.partnerId;
  slots.onHostIdentity = [poster, id, partnerId](const std::string& name,
                                                 const std::string& avatar) {
    QLOG(1, kViewerTag, "Host identity received: name=%s avatar=%zuB", name.c_str(), avatar.size());
    poster.post(msg::HostIdentity{id, partnerId, name, avatar});
  };
  slots.onAudioDevices = [poster](const std::vector<viewer::AudioDeviceInfo>& devices) {
    poster.post(msg::RemoteAudioDevices{devices});
  };
  slots.onAudioActive = [poster](bool active) { poster.post(msg::RemoteAudioState{active}); };
  slots.onFileTransferPermission = [poster, id](bool enabled) {
    poster.post(msg::FileTransferPermission{id, enabled});
  };
  slots.onInputPermission = [this](bool) { requestMenuRebuild(); };
  // Offers the host pushes are decided now, while the host can still be told: each takes a
  // place in "Save Received File", and one that finds none is refused as "busy" rather than
  // received and then removed. (The file-transfer window, while open, takes the offers that
  // answer its own downloads before they come here.)
  viewer::ViewerController* offered = session.controller.get();
  const bool saving = loop_ != nullptr && receivedFiles_ != nullptr;
  auto refusedOffers = std::make_shared<std::atomic<unsigned long long>>(0);
  slots.onFileOffer = [this, offered, id, saving,
                       refusedOffers](const viewer::FileTransferInfo& offer) {
    if (saving && !receivedFiles_->reserve(id, offer.transferId)) {
      if ((*refusedOffers)++ % 64 == 0) {
        QLOG(1, kViewerTag,
             "Incoming file offer: %s (%zu bytes) — refused: %zu files wait to be saved "
             "(refused=%llu)",
             channels::escapeForLog(offer.name).c_str(), static_cast<size_t>(offer.size),
             ReceivedFileSaver::kCapacity, refusedOffers->load());
      }
      channels::FileTransferClient& client = offered->fileTransfer();
      client.cancelFileTransfer(offer.transferId);
      if (auto error = client.slots().onFileError) error(offer.transferId, "busy");
      return;
    }
    QLOG(1, kViewerTag, "Incoming file offer: %s (%zu bytes) — auto-accepting",
         channels::escapeForLog(offer.name).c_str(), static_cast<size_t>(offer.size));
    offered->acceptFileTransfer(offer.transferId);
  };
  // A received file goes to "Save Received File" unless the session's open file-transfer
  // window asked for it. The file stays on disk in its private temporary until the user
  // saves it; a whole file is asked about even when its session ended meanwhile.
  if (saving) {
    auto toSaver = [gui = loop_->poster(), alive = std::weak_ptr<int>(lifetime_), this, id](
                       const std::string& transferId, const std::string& name, auto file) {
      if (!gui.post([this, alive, id, transferId, name, file = std::move(file)]() mutable {
            if (alive.lock() && receivedFiles_) {
              receivedFiles_->save(id, transferId, name, std::move(file));
            }
          })) {
        QLOG(1, kViewerTag, "Received file dropped: GUI thread unavailable");
      }
    };
    channels::FileTransferSlots fileSlots = session.controller->fileTransfer().slots();
    fileSlots.onFileStored = [toSaver](const std::string& transferId, const std::string& name,
                                       std::shared_ptr<channels::ReceivedFile> file) {
      toSaver(transferId, name, std::move(file));
    };
    // A transfer that ends without a file frees its place.
    fileSlots.onFileError = [this, id, forward = fileSlots.onFileError](
                                const std::string& transferId, const std::string& reason) {
      receivedFiles_->release(id, transferId);
      if (forward) forward(transferId, reason);
    };
    session.controller->fileTransfer().setSlots(std::move(fileSlots));
    // Bytes handed over whole (the controller's slot) take the same way.
    slots.onFileReceived = [toSaver](const std::string& transferId, const std::string& name,
                                     const std::vector<uint8_t>& bytes) {
      toSaver(transferId, name, bytes);
    };
  }

  // Further displays. The set is made and changed on the GUI thread only; the receive thread,
  // the control worker and the feedback thread read its published snapshot.
  if (loop_ == nullptr || !subViewers_) return;
  const void* key = subViewerKey(id);
  viewer_windows::SubViewerSet* set = subViewers_.get();
  slots.onSubDisplays = [this, id, gui = loop_->poster(), alive = std::weak_ptr<int>(lifetime_)](
                            const std::vector<viewer::SubDisplayInfo>& displays) {
    if (!gui.post([this, id, alive, displays] {
          if (alive.lock()) onSubDisplays(id, displays);
        })) {
      QLOG(1, kViewerTag, "Sub-display list dropped: GUI thread unavailable");
    }
  };
  slots.onSubViewerFrame = [set, key](int, int displayIndex, const uint8_t* data, unsigned size,
                                      bool keyframe, int width, int height) {
    set->routeFrame(key, displayIndex, data, size, keyframe, width, height);
  };
  viewer::ViewerController* controller = session.controller.get();
  slots.onRemoteCursor = [set, key, controller](int x, int y, bool visible, int displayIndex) {
    (void)set->routeCursor(key, controller->controlMessages().topology().activeDisplayIndex(), x, y,
                           visible, displayIndex);
  };
  slots.getPresentationFeedback = [set, key, controller, &clock = clock_] {
    viewer::PresentationInputs inputs;
    inputs.nowMs = clock.steadyMs();
    inputs.primary = controller->takePrimaryPresentationSample();
    inputs.subViewers = set->samples(key);
    return viewer::buildPresentationFeedback(inputs);
  };
}

void ViewerSessions::onSubDisplays(SessionId id,
                                   const std::vector<viewer::SubDisplayInfo>& displays) {
  ViewerSession* session = find(id);
  if (session == nullptr || !session->controller || !subViewers_) return;
  viewer_windows::SubViewerSession info;
  info.controller = session->controller.get();
  info.keys = &session->keys;
  info.focus = session->focus.get();
  info.id = subViewerKey(id);
  info.displayName = session->displayName;
  info.english = english();
  subViewers_->createSubViewers(info, displays);
}

void ViewerSessions::toggleMultiMonitor(bool separate) {
  if (!subViewers_) return;
  viewer_windows::SubViewerSession info;
  size_t remoteDisplays = 0;
  if (ViewerSession* session = find(current_); session != nullptr && session->controller) {
    info.controller = session->controller.get();
    info.keys = &session->keys;
    info.focus = session->focus.get();
    info.id = subViewerKey(current_);
    info.displayName = session->displayName;
    info.english = english();
    remoteDisplays = session->controller->controlMessages().topology().displays().size();
  }
  subViewers_->toggleMultiMonitor(info, separate, remoteDisplays);
}

void ViewerSessions::languageChanged() {
  refreshTitles();
  rebuildViewerMenu();
  for (auto& session : sessions_) {
    if (session->presentation && session->controller && session->controller->hostSilent()) {
      session->presentation->setNotice(appText(AppText::kHostNotAnswering, english()));
    }
  }
}

void ViewerSessions::refreshTitles() {
  for (auto& session : sessions_) refreshTitle(*session);
}

void ViewerSessions::updateMainCursor(SessionId id) {
  ViewerSession* session = find(id);
  if (session == nullptr || !session->controller) return;
  viewer::ViewerController& controller = *session->controller;
  controller.cursorRepaint().clearRepaintPending();
  if (!session->viewerWindow || session->windowDetached) return;
  session->viewerWindow->updatePointerCursor();
}

void ViewerSessions::handle(MainMessage&& message) {
  std::visit(
      [this](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::VideoStarting>) {
          onVideoStarting(m);
        } else if constexpr (std::is_same_v<T, msg::ViewerWindowGone>) {
          destroyViewerSession(m.session);
        } else if constexpr (std::is_same_v<T, msg::ViewerStatus>) {
          onViewerStatus(m);
        } else if constexpr (std::is_same_v<T, msg::PasswordRequired>) {
          if (m.session != pending_ || pending_ == 0 || ui_ == nullptr) return;
          ui_->showPasswordPrompt();
          // The line under Remote ID follows the dialog in front of it.
          ui_->setStatusMessage(ui::tx(ui::Text::EnterPassword, 1),
                                ui::tx(ui::Text::EnterPassword, 0), 0);
          QLOG(1, kViewerTag, "Password prompt shown");
          ui_->onPasswordSubmit = [this](const std::string& password) {
            submitPasswordFromPrompt(password);
          };
        } else if constexpr (std::is_same_v<T, msg::WrongPassword>) {
          if (m.session != pending_ || pending_ == 0 || ui_ == nullptr) return;
          ui_->showWrongPassword();
          ui_->setStatusMessage(ui::tx(ui::Text::WrongPassword, 1),
                                ui::tx(ui::Text::WrongPassword, 0), 2);
        } else if constexpr (std::is_same_v<T, msg::ViewerError>) {
          onViewerError(m);
        } else if constexpr (std::is_same_v<T, msg::ViewerConnected>) {
          if (ViewerSession* s = find(m.session)) s->opened = true;
          if (m.session != pending_ || pending_ == 0 || ui_ == nullptr) return;
          ui_->setConnectingText(appText(AppText::kConnected, english()));
        } else if constexpr (std::is_same_v<T, msg::HostIdentity>) {
          onHostIdentity(m);
        } else if constexpr (std::is_same_v<T, msg::ViewerDisconnected>) {
          onSessionEnded(m);
        } else if constexpr (std::is_same_v<T, msg::ViewerProfile>) {
          if (ui_ == nullptr) return;
          ui_->viewerProfileName = m.name;
          ui_->invalidate();
        } else if constexpr (std::is_same_v<T, msg::RemoteDisplayListChanged>) {
          // No menu bar yet: the title carries the active display.
          if (ViewerSession* session = find(m.session)) refreshTitle(*session);
          rebuildViewerMenu();
        } else if constexpr (std::is_same_v<T, msg::FileTransferPermission>) {
          // --- file transfer window
          if (ViewerSession* s = find(m.session);
              !m.enabled && s != nullptr && s->controller && fileTransferWindows_) {
            fileTransferWindows_->closeOnRevoke(s->controller->fileTransfer());
          }
          // --- end file transfer window
          rebuildViewerMenu();
        } else if constexpr (std::is_same_v<T, msg::RemoteAudioDevices>) {
          remoteAudio_.onDevices(m.devices);  // rebuilds the menus
        } else if constexpr (std::is_same_v<T, msg::RemoteAudioState>) {
          remoteAudio_.onState(m.active);
        } else if constexpr (std::is_same_v<T, msg::RebuildViewerMenu>) {
          rebuildViewerMenu();
        }
      },
      std::move(message));
}

void ViewerSessions::onVideoStarting(const msg::VideoStarting& m) {
  ViewerSession* session = find(m.session);
  if (session == nullptr) return;
  session->opened = true;
  if (!session->viewerWindow) createViewerWindow(*session, m.width, m.height);
  if (m.session == pending_ && ui_ != nullptr) {
    ui_->dismissConnectingDialog();
    ui_->setStatusMessage(appText(AppText::kConnected, true), appText(AppText::kConnected, false),
                          1);
    ui_->remoteIdInput.clear();
    ui_->invalidate();
  }
  if (m.session == pending_) pending_ = 0;
  tellLiveSessions();
}

void ViewerSessions::tellLiveSessions() {
  if (ui_ == nullptr) return;
  ui_->setLiveViewerSessions(
      static_cast<int>(std::count_if(sessions_.begin(), sessions_.end(),
                                     [](const auto& s) { return s->viewerWindow != nullptr; })));
}

void ViewerSessions::createViewerWindow(ViewerSession& session, int width, int height) {
  if (loop_ == nullptr) return;
  viewer_windows::ViewerWindow::Session info;
  info.controller = session.controller.get();
  info.keys = &session.keys;
  info.focus = session.focus.get();
  info.partnerId = session.partnerId;
  info.displayName = session.displayName;
  info.english = english();

  const SessionId id = session.id;
  viewer_windows::ViewerWindow::Hooks hooks;
  // The presentation is made after the window; the hooks find it through the session.
  hooks.presentTargetSize = [this, id](int w, int h) {
    ViewerSession* s = find(id);
    if (s == nullptr || !s->presentation) return;
    s->presentation->setViewportSize(w, h);
  };
  hooks.exposed = [this, id] {
    ViewerSession* s = find(id);
    if (s == nullptr || !s->presentation || !s->viewerWindow) return;
    const platform::gui::Size size = s->viewerWindow->videoAreaSize();
    s->presentation->setPresentTarget(size.width, size.height);
  };
  hooks.makeCurrent = [this, id] { current_ = id; };
  hooks.subViewersRunning = [this, id] {
    return subViewers_ && subViewers_->anyRunning(subViewerKey(id));
  };
  MainMessagePoster poster = poster_;
  hooks.closed = [this, id, poster] {
    ViewerSession* s = find(id);
    if (s == nullptr || s->windowDetached) return;
    poster.post(msg::ViewerWindowGone{id});
  };

  session.viewerWindow = viewer_windows::ViewerWindow::create(*loop_, std::move(info),
                                                              std::move(hooks), width, height);
  if (!session.viewerWindow) {
    QLOG(1, kViewerTag, "Viewer window could not be created");
    return;
  }
  current_ = id;
  session.viewerWindow->setNativeCursors(mainCursors_.get());
  session.viewerWindow->setMenuCommandHandler(
      [this, id](int command) { runMenuCommand(id, command); });
  platform::gui::GlContext* context = session.viewerWindow->glContext();
  if (context != nullptr) {
    session.presentation = std::make_shared<viewer_windows::PrimaryPresentation>(
        clock_, session.controller->presentStats(), context,
        [context, strip = session.viewerWindow->menuStrip()] {
          return platform::gui::withMenuStrip(platform::gui::VideoPresenter::createGl(*context),
                                              strip);
        },
        viewer_windows::PrimaryPresentation::hooksFor(*session.controller));
    session.presentation->setMenuStrip(session.viewerWindow->menuStrip());
    const platform::gui::Size size = session.viewerWindow->videoAreaSize();
    session.presentation->setPresentTarget(size.width, size.height);
    session.controller->setPrimaryPictureSink(session.presentation);
    startStripRefresh();
  }
  // Cursor repaints of the viewer window: one pending post at a time, cleared by the task.
  session.controller->cursorRepaint().setMainPoster(
      [this, id, gui = loop_->poster(), alive = std::weak_ptr<int>(lifetime_)] {
        return gui.post([this, id, alive] {
          if (alive.lock()) updateMainCursor(id);
        });
      });
  refreshTitle(session);
  rebuildViewerMenu();
}

// --- session menu

namespace {

// The session menu's clipboard switch: the controller's own.
class ControllerClipboardSwitch final : public viewer_windows::ClipboardSync {
 public:
  [[nodiscard]] bool on(viewer::ViewerController* controller) const override {
    return controller != nullptr && controller->clipboardSyncEnabled();
  }
  void set(viewer::ViewerController* controller, bool on) override {
    if (controller != nullptr) controller->setClipboardSync(on);
  }
};

// The process-wide remote-audio choice kept by the sessions.
class SessionsAudioChoice final : public viewer_windows::RemoteAudioChoice {
 public:
  explicit SessionsAudioChoice(RemoteAudio& audio) : audio_(audio) {}
  std::vector<Device> devices() const override {
    std::vector<Device> out;
    for (const auto& d : audio_.devices()) out.push_back({d.id, d.name, d.isDefault});
    return out;
  }
  std::string chosenDeviceId() const override { return audio_.deviceId(); }
  bool active() const override { return audio_.active(); }
  void setChoice(bool active, std::string deviceId) override {
    audio_.setChoice(active, std::move(deviceId));
  }

 private:
  RemoteAudio& audio_;
};

}  // namespace

void ViewerSessions::setSaveFilePicker(SaveFilePicker picker) {
  // A file that could not be saved is kept; the status line says where.
  // Saves are moved off the GUI thread; the status line shows how far.
  ReceivedFileSaver::GuiPost post;
  if (loop_ != nullptr) {
    post = [gui = loop_->poster()](std::function<void()> task) {
      return gui.post(std::move(task));
    };
  }
  receivedFiles_ = std::make_unique<ReceivedFileSaver>(
      std::move(picker),
      [this](const std::string& english, const std::string& turkish) {
        if (ui_ != nullptr) ui_->setStatusMessage(english, turkish, 2);
      },
      std::move(post));
}

void ViewerSessions::requestMenuRebuild() {
  if (menuRebuild_) menuRebuild_->request();
}

viewer_windows::MenuSnapshot ViewerSessions::menuSnapshot() const {
  viewer_windows::MenuSnapshot s;
  s.english = english();
  s.refusalText = [en = s.english](const std::string& e) { return ui::hostRefusalText(e, en); };
  const ViewerSession* session = nullptr;
  for (const auto& owned : sessions_) {
    if (owned->id == current_) session = owned.get();
  }
  if (session != nullptr) s.sessionKeyboardMode = session->keyboardMode;
  s.multiMonitor = subViewers_ && subViewers_->multiMonitorActive(subViewerKey(current_));
  viewer::ViewerController* c = session != nullptr ? session->controller.get() : nullptr;
  if (c != nullptr) {
    viewer_windows::MenuSnapshot::Current current;
    for (const viewer::RemoteDisplay& d : c->controlMessages().topology().displays()) {
      current.displays.push_back({d.width, d.height});
    }
    current.activeDisplay = c->controlMessages().topology().activeDisplayIndex();
    current.matchResolutionOn = c->matchResolutionOn();
    const viewer::ResolutionState r = c->controlMessages().resolutionState();
    current.resolutionEnabled = r.enabled;
    current.ownerSession = r.ownerSession;
    current.canControlResolution = r.canControlResolution;
    current.canRestoreResolution = r.canRestoreResolution;
    current.ownerViewerName = r.ownerViewerName;
    current.resolutionReason = r.reason;
    current.currentWidth = r.currentWidth;
    const SettingsData settings = c->sessionSettings();
    current.showRemoteCursor = settings.showRemoteCursor;
    current.clipboardSyncOn = c->clipboardSyncEnabled();
    s.current = current;
    viewer_windows::MenuSnapshot::Target target;
    target.canSendRemoteInput = c->controlMessages().canSendRemoteInput();
    target.fileTransferAllowed = c->controlMessages().isFileTransferAllowed();
    target.blockRemoteInput = settings.blockRemoteInput;
    target.blankScreen = settings.blankScreenDuringSession;
    target.refusals = viewer_windows::menuRefusals(*c);
    s.target = target;
  }
  for (const auto& d : remoteAudio_.devices()) {
    s.audioDevices.push_back({d.id, d.name, d.isDefault});
  }
  s.audioDeviceId = remoteAudio_.deviceId();
  s.audioActive = remoteAudio_.active();
  return s;
}

void ViewerSessions::rebuildViewerMenu() {
  if (subViewers_) subViewers_->rebuildMenus();
  ViewerSession* session = find(current_);
  if (session == nullptr || !session->viewerWindow) return;
  session->viewerWindow->setMenu(viewer_windows::buildViewerMenu(menuSnapshot()));
  if (session->presentation) session->presentation->refreshStrip();
}

void ViewerSessions::startStripRefresh() {
  if (loop_ == nullptr || stripTimer_) return;
  stripTimer_ = true;
  loop_->setTimer(kStripTimer, kStripRefreshInterval, [this] {
    bool any = false;
    for (auto& session : sessions_) {
      if (!session->presentation) continue;
      any = true;
      session->presentation->refreshStrip();
    }
    if (!any) {
      (void)loop_->killTimer(kStripTimer);
      stripTimer_ = false;
    }
  });
}

void ViewerSessions::runMenuCommand(SessionId id, int command) {
  ViewerSession* session = find(id);
  if (session == nullptr) return;
  ViewerSession* current = find(current_);
  std::optional<viewer_windows::ControllerMenuTarget> own;
  std::optional<viewer_windows::ControllerMenuTarget> currentTarget;
  if (session->controller) own.emplace(*session->controller);
  if (current != nullptr && current->controller) currentTarget.emplace(*current->controller);

  viewer_windows::MenuCommandContext context;
  context.controller = own ? &*own : (currentTarget ? &*currentTarget : nullptr);
  context.current = currentTarget ? &*currentTarget : nullptr;
  context.hasSession = true;
  context.english = english();
  context.owner = session->viewerWindow ? &session->viewerWindow->window() : nullptr;

  viewer_windows::MenuCommandHooks hooks;
  hooks.toggleFullscreen = [this, id] {
    if (ViewerSession* s = find(id); s != nullptr && s->viewerWindow) {
      s->viewerWindow->toggleFullscreen();
    }
  };
  hooks.rebuildMenu = [this] { rebuildViewerMenu(); };
  hooks.destroySubViewers = [this, id] {
    if (subViewers_) subViewers_->destroySubViewers(subViewerKey(id));
  };
  hooks.closeViewerWindow = [this, id] {
    if (ViewerSession* s = find(id); s != nullptr && s->viewerWindow) s->viewerWindow->close();
  };
  hooks.setKeyboardMode = [this, id](int mode) {
    ViewerSession* s = find(id);
    if (s == nullptr) return;
    s->keyboardMode = mode;
    s->keys.mode = mode == 0 ? viewer_windows::KeyboardMode::kTranslateKeys
                             : viewer_windows::KeyboardMode::kSendCombinations;
  };
  hooks.reportProblem = [this, id](platform::gui::Window* owner, bool english) {
    if (reportProblem_) reportProblem_(id, owner, english);
  };
  SessionsAudioChoice audio(remoteAudio_);
  viewer_windows::MenuSeams seams;
  seams.audio = &audio;
  ControllerClipboardSwitch clipboard;
  seams.clipboard = &clipboard;
  // --- file transfer window
  if (loop_ != nullptr && !fileTransferWindows_) {
    fileTransferWindows_ = std::make_unique<FileTransferWindowSlot>(*loop_);
  }
  seams.fileTransfer = fileTransferWindows_.get();
  // --- end file transfer window
  viewer_windows::runMenuCommand(command, context, hooks, seams);
}

void ViewerSessions::refreshTitle(ViewerSession& session) {
  if (session.viewerWindow) session.viewerWindow->refreshTitle(session.displayName, english());
  if (subViewers_) {
    subViewers_->refreshTitles(subViewerKey(session.id), session.displayName, english());
  }
}

void ViewerSessions::onHostIdentity(const msg::HostIdentity& m) {
  if (ui_ == nullptr) return;
  if (!m.name.empty() && !m.partnerId.empty()) {
    ui_->connectionHistory.setComputerName(m.partnerId, "outgoing", m.name);
  }
  if (!m.avatarBase64.empty()) ui_->connectionHistory.saveAvatar(m.partnerId, m.avatarBase64);
  ui_->setPartnerAvatar(m.partnerId, m.avatarBase64);
  ViewerSession* session = find(m.session);
  if (session != nullptr && !m.name.empty()) {
    session->displayName = m.name;
    refreshTitle(*session);
  }
}

void ViewerSessions::onSessionEnded(const msg::ViewerDisconnected& m) {
  remoteAudio_.clear();
  const bool wasPending = m.session != 0 && m.session == pending_;
  if (wasPending) pending_ = 0;
  ViewerSession* session = find(m.session);
  // An open session (its video had started) that the host or the path ended: its window goes
  // away, and the line that said "Connected" under the ID field must not go on saying so.
  const bool wasOpen = !wasPending && session != nullptr && session->viewerWindow;
  // The host said why it ended the session (its controller kept the reason, set before the
  // end was posted): that is what the user reads, not a bare end.
  const std::string reason =
      session != nullptr && session->controller ? session->controller->endReason() : "";
  const AppText said =
      reason == "ip-not-allowed" ? AppText::kRefusedByWhitelist : AppText::kDisconnected;
  if (ui_ != nullptr) {
    if (wasPending) ui_->dismissConnectingDialog();
    if (wasPending || wasOpen || (session != nullptr && said != AppText::kDisconnected)) {
      ui_->setStatusMessage(appText(said, true), appText(said, false), 2);
    }
    // Only a listed session still has a duration to write: once destroyed it wrote its own,
    // and its history stamp may name a newer session's record by then.
    if (session != nullptr) recordDuration(*session);
  }
  destroyViewerSession(m.session);
  if (wasOpen && showMainWindow_) showMainWindow_();
}

void ViewerSessions::releaseWindow(ViewerSession& session) {
  // Hidden first and no longer reporting; the native window and its GL context go only once
  // the controller has joined its decode thread, which presents into them.
  session.windowDetached = true;
  if (session.controller) session.controller->cursorRepaint().setMainPoster({});
  if (session.viewerWindow) session.viewerWindow->window().hide();
  if (session.controller) session.controller->disconnect();
  if (session.presentation) {
    session.presentation->clearPresentTarget();
    if (session.controller) session.controller->setPrimaryPictureSink(nullptr);
    session.presentation.reset();
  }
  session.viewerWindow.reset();
}

void ViewerSessions::recordDuration(ViewerSession& session) {
  if (ui_ == nullptr || session.connectedAt <= 0 || !session.opened) return;
  ui_->connectionHistory.updateLastDuration(
      static_cast<int32_t>(std::max<int64_t>(0, nowUnix() - session.connectedAt)),
      session.historyTimestamp);
  session.connectedAt = 0;  // written once
}

void ViewerSessions::destroyViewerSession(SessionId id) {
  // The SubViewers first: their threads use the session's controller, keys and focus.
  if (subViewers_ && id != 0) subViewers_->destroySubViewers(subViewerKey(id));
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [id](const auto& s) { return id != 0 && s->id == id; });
  if (it == sessions_.end()) return;
  ViewerSession& session = **it;
  recordDuration(session);
  // --- file transfer window
  if (fileTransferWindows_ && session.controller) {
    fileTransferWindows_->closeFor(session.controller->fileTransfer());
  }
  // --- end file transfer window
  if (receivedFiles_) receivedFiles_->forget(id);
  const bool hadWindow = session.viewerWindow != nullptr;
  releaseWindow(session);
  std::unique_ptr<ViewerSession> owned = std::move(*it);
  sessions_.erase(it);
  owned.reset();  // the controller goes with it
  current_ = sessions_.empty() ? 0 : sessions_.back()->id;
  tellLiveSessions();
  // The user's own end (the menu's Disconnect, the window's close box): the line under the ID
  // field stops saying "Connected" once no session window is left. An end from the host or the
  // path said so already, as an error.
  const bool anyOpen = std::any_of(sessions_.begin(), sessions_.end(),
                                   [](const auto& s) { return s->viewerWindow != nullptr; });
  if (ui_ != nullptr && hadWindow && !anyOpen && ui_->statusMessageKind == 1 &&
      ui_->statusMessage == appText(AppText::kConnected, english())) {
    ui_->setStatusMessage(appText(AppText::kDisconnected, true),
                          appText(AppText::kDisconnected, false), 0);
  }
}

void ViewerSessions::destroyAll() {
  // Every SubViewer, then every controller, each window hidden before its threads stop; then
  // the objects.
  if (subViewers_) subViewers_->destroySubViewers(nullptr);
  // --- file transfer window
  fileTransferWindows_.reset();
  // --- end file transfer window
  // A shutdown (the window's close, a stop signal) ends live sessions too: their length counts.
  for (auto& session : sessions_) {
    recordDuration(*session);
    releaseWindow(*session);
  }
  sessions_.clear();
  current_ = 0;
  pending_ = 0;
}

}  // namespace quendix::app
