/*
 * Moves files between this machine and a remote host, and gets received ones onto disk. While the
 * transfer window is open, its handlers replace the session's in the file client; most post their
 * event through a shared mailbox to the GUI thread, where the model changes and one repaint is
 * scheduled. A finished download may raise a conflict question, then a mover saves it on a worker.
 * Files the window did not ask for go to the session's handler. The saver queues received files
 * behind one picker at a time. A file that cannot be saved is kept under a free name in the folder
 * it arrived in.
 */
#include "app/FileTransferWindow.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "app/CanvasPresent.h"
#include "app/FileTransferWindowResources.h"
#include "channels/FileTransferClient.h"
#include "channels/FileTransferWindowModel.h"
#include "channels/ReceivedFile.h"
#include "channels/ReceivedFileMover.h"
#include "foundation/Logger.h"
#include "platform/FileMode.h"
#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "platform/draw/IconFont.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/VideoPresenter.h"
#include "platform/gui/Window.h"
#include "ui/EmbeddedResources.h"
#include "ui/Palette.h"
#include "viewer/ViewerController.h"

namespace quendix::app {

using channels::DirEntry;
using channels::FileTransferWindowModel;
using channels::TransferRow;

namespace {

constexpr const char* kViewerTag = "Viewer";

// Virtual keys of the window's keyboard handling.
constexpr uint32_t kVkBack = 0x08;
constexpr uint32_t kVkTab = 0x09;
constexpr uint32_t kVkReturn = 0x0D;
constexpr uint32_t kVkPrior = 0x21;
constexpr uint32_t kVkNext = 0x22;
constexpr uint32_t kVkUp = 0x26;
constexpr uint32_t kVkDown = 0x28;
constexpr uint32_t kVkF5 = 0x74;

// The steady clock never jumps when the wall clock is set, so intervals measured with it stay
// right. This is the default when the options bring no clock of their own.
int64_t systemSteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The window's own question, drawn over its panes: no nested loop and no system box, so the
// GUI thread never waits on the user.
class FileTransferWindow::OwnQuestion final : public FileTransferDialogs {
 public:
  explicit OwnQuestion(FileTransferWindow& window) : window_(window) {}
  // Only stores the question and returns at once. The answer comes later, from a button release or
  // a key, through answerOwnQuestion, so callers must not expect it before this returns.
  void askConflict(const ConflictQuestion& question, Answer answer) override {
    window_.ownQuestion_ = question;
    window_.ownAnswer_ = std::move(answer);
    window_.invalidate();
  }

 private:
  FileTransferWindow& window_;
};

// Used for both directions: a conflict the host reports on an upload and one found on the local
// disk for a download. The same name stands under both files, and an empty path leaves out the
// brackets after the second.
ConflictQuestion conflictQuestion(const std::string& name, const std::string& path,
                                  uint64_t sourceSize, uint64_t existingSize, bool english) {
  auto t = [english](const char* en, const char* tr) { return std::string(english ? en : tr); };
  ConflictQuestion q;
  q.title = t("Conflict", "Çakışma");
  q.sentence = t("There is already a file with the same name in this location.",
                 "Bu konumda aynı isimde bir dosya zaten var.");
  const std::string nameLabel = t("Name", "Ad");
  const std::string sizeLabel = t("Size", "Boyut");
  q.content = t("Source file:", "Kaynak dosya:") + "\n  " + nameLabel + ": " + name + "\n  " +
              sizeLabel + ": " + channels::formatByteSize(sourceSize) + "\n\n" +
              t("Existing file:", "Mevcut dosya:") + "\n  " + nameLabel + ": " + name +
              (path.empty() ? "" : " (" + path + ")") + "\n  " + sizeLabel + ": " +
              channels::formatByteSize(existingSize);
  q.replace = t("Copy and replace", "Kopyala ve değiştir");
  q.skip = t("Don't copy", "Kopyalama");
  q.cancel = t("Cancel", "İptal");
  return q;
}

// ---- Geometry ----

FileTransferWindow::Layout FileTransferWindow::layoutFor(int r, int b) {
  // The width of one file pane, after 240 pixels for the transfers panel and one more are taken
  // off. For r = 1000 it is 379: the local list spans x 4 to 375, the remote list 383 to 755, and
  // the panel starts at 760.
  const int a = (r - 241) / 2;
  Layout l;
  l.localCaption = {16, 17, 160, 20};
  l.upload = {a - 110, 12, 100, 32};
  l.download = {a + 10, 12, 100, 32};
  l.remoteCaption = {r - 417, 17, 160, 20};
  for (int i = 0; i < 4; ++i) {
    l.localButtons[i] = {4 + 30 * i, 59, 28, 24};
    l.remoteButtons[i] = {a + 4 + 30 * i, 59, 28, 24};
  }
  // The path boxes start right of their four buttons, the last of which ends 4 pixels before, and
  // end on the same edge as the list below. With r = 1000 the remote one is 250 wide, from 505 to
  // 755.
  l.localPath = {126, 59, a - 130, 24};
  l.remotePath = {a + 126, 59, r - a - 371, 24};
  l.localList = {4, 95, a - 8, b - 119};
  l.remoteList = {a + 4, 95, r - a - 249, b - 119};
  l.status = {8, b - 20, r - 257, 18};
  l.transfersCaption = {r - 232, 60, 224, 18};
  l.panel = {r - 240, 83, 240, b - 83};
  return l;
}

// Cards are 66 high and repeat every 74 pixels, which leaves a gap of 8. A card that would be cut
// off at the bottom gets no rectangle: with b = 600, card 5 ends at 527 and fits, card 6 would end
// at 601 and does not.
std::optional<FileTransferWindow::Rect> FileTransferWindow::cardRect(int i, int r, int b) {
  const int top = 91 + 74 * i;
  if (top + 66 > b) return std::nullopt;
  return Rect{r - 232, top, 224, 66};
}

int FileTransferWindow::closeMarkRow(int x, int y, int r, size_t rows) {
  // The test on y has to come before the division, which rounds toward zero: y = 60 would
  // otherwise give (60 - 91) / 74 = 0 and hit the first card.
  if (x < r - 240 || y <= 90) return -1;
  // Uses the same 91 and 74 as cardRect, so the two must change together. y = 164 still gives row
  // 0 and y = 165 gives row 1, so the gap under a card belongs to that card.
  const int i = (y - 91) / 74;
  if (i < 0 || static_cast<size_t>(i) >= rows || x < r - 34) return -1;
  return i;
}

// ---- Callbacks: posted, owned payloads; progress coalesced per transfer ----

struct FileTransferWindow::Mailbox {
  // Created anew by each successful show and shared with the handlers set on the client, so they
  // can reach it from the threads they run on. The window pointer is used on the GUI thread alone,
  // after the alive token has been checked there.
  Mailbox(platform::gui::Poster p, std::weak_ptr<bool> a, FileTransferWindow* w)
      : poster(std::move(p)), alive(std::move(a)), window(w) {}
  platform::gui::Poster poster;
  std::weak_ptr<bool> alive;
  FileTransferWindow* window = nullptr;

  struct Progress {
    int done = 0;
    int total = 0;
    bool upload = false;
  };
  // Guards both containers below. It is released before any window method runs, so those methods
  // may call back into the mailbox.
  std::mutex mutex;
  std::map<std::string, Progress> progress;  // waiting for the GUI thread
  // Downloads this window asked for and whose offer has not come yet.
  std::set<std::string> requested;

  // Has to be called before the request goes out. An offer that came first would find no entry and
  // be passed to the session as if the host had pushed the file.
  void expect(const std::string& id) {
    std::lock_guard lock(mutex);
    requested.insert(id);
  }
  // Whether the offer `id` answers one of this window's requests (each is claimed once).
  bool claim(const std::string& id) {
    std::lock_guard lock(mutex);
    return requested.erase(id) > 0;
  }

  // Runs `task` on the GUI thread while the window lives; dropped otherwise.
  template <typename F>
  void post(F task) {
    (void)poster.post([alive = alive, window = window, task = std::move(task)]() mutable {
      if (alive.expired()) return;
      task(*window);
    });
  }

  // An entry in the map means a task for that id is already on its way, so later values overwrite
  // the entry instead of posting again. If 1, 2 and 3 of 10 arrive before the GUI thread gets to
  // run, onProgress is called once, with 3 of 10.
  void postProgress(const std::string& id, int done, int total, bool upload) {
    {
      std::lock_guard lock(mutex);
      auto [it, fresh] = progress.try_emplace(id);
      it->second = {done, total, upload};
      if (!fresh) return;  // a post for this id is already waiting: it takes these values
    }
    post([self = this, id](FileTransferWindow& w) {
      Progress p;
      {
        std::lock_guard lock(self->mutex);
        auto it = self->progress.find(id);
        if (it == self->progress.end()) return;
        p = it->second;
        // Erased together with the read, under one lock: the next value then finds no entry and
        // posts a new task, so the last value of a transfer is not left behind.
        self->progress.erase(it);
      }
      // Called with the lock released, on a copy of the values, so a handler thread reporting
      // progress does not wait for the model.
      w.onProgress(id, p.done, p.total, p.upload);
    });
  }
};

void FileTransferWindow::hookCallbacks() {
  std::shared_ptr<Mailbox> box = mailbox_;
  // Starts from the client's present handlers, so the slots not assigned below keep working as the
  // session set them.
  channels::FileTransferSlots slots = client_.slots();
  // Taken on the first hook only. A second call while hooked would save the window's own handlers
  // as the session's, and passing on an offer would then lead back here.
  if (!hooked_) previous_ = slots;
  hooked_ = true;
  // Offers answering this window's requests are its own; any other offer (a file the host
  // pushes) is the session's to decide, as while the window is closed.
  slots.onFileOffer = [box, client = &client_,
                       previous = previous_.onFileOffer](const channels::FileTransferInfo& info) {
    // Decided right in the callback instead of being posted, which is why the set of requested ids
    // is behind the mailbox's mutex. With no session handler to ask, the offer is accepted as
    // well.
    if (box->claim(info.transferId) || !previous) {
      client->acceptFileTransfer(info.transferId);
    } else {
      previous(info);
    }
  };
  slots.onDirListing = [box](const std::string& requestId, const std::string& path,
                             const std::vector<DirEntry>& entries, const std::string& error) {
    // The arguments are references owned by the caller, so the task takes copies that live until
    // the GUI thread runs it.
    box->post([requestId, path, entries, error](FileTransferWindow& w) {
      w.onListing(requestId, path, entries, error);
    });
  };
  slots.onDownloadProgress = [weak = std::weak_ptr<Mailbox>(box)](const std::string& id,
                                                                  int received, int total) {
    if (auto b = weak.lock()) b->postProgress(id, received, total, false);
  };
  slots.onUploadProgress = [weak = std::weak_ptr<Mailbox>(box)](const std::string& id, int sent,
                                                                int total) {
    if (auto b = weak.lock()) b->postProgress(id, sent, total, true);
  };
  slots.onFileStored = [box](const std::string& id, const std::string& name,
                             std::shared_ptr<channels::ReceivedFile> file) {
    // Ownership travels with the task. The reference is moved along rather than copied, so no
    // stray owner stays behind in the closure once onReceived has it.
    box->post([id, name, file = std::move(file)](FileTransferWindow& w) mutable {
      w.onReceived(id, name, std::move(file));
    });
  };
  // While the window is open, finished files reach it through onFileStored alone. The session's
  // handler for this slot returns with unhookCallbacks.
  slots.onFileReceived = nullptr;
  // The session hears every error too: a place it holds for a pushed file is freed.
  slots.onFileError = [box, previous = previous_.onFileError](const std::string& id,
                                                              const std::string& reason) {
    if (previous) previous(id, reason);
    box->post([id, reason](FileTransferWindow& w) { w.onError(id, reason); });
  };
  slots.onFileConflict = [box](const channels::FileConflictInfo& info) {
    box->post([info](FileTransferWindow& w) {
      w.onConflict(info.transferId, info.newName, info.existingPath, info.newSize,
                   info.existingSize);
    });
  };
  client_.setSlots(std::move(slots));
}

void FileTransferWindow::unhookCallbacks() {
  // The session's own handlers come back: a file that arrives after the window closed goes to
  // "Save Received File" rather than nowhere.
  // `previous_` stays: a file posted before the close still finds the session's handler.
  if (!hooked_) return;
  // Cleared so that a second call does nothing: closing the native window unhooks, and the
  // destructor does so again. Restoring twice could overwrite handlers that were set in between.
  hooked_ = false;
  client_.setSlots(previous_);
}

// ---- Life ----

FileTransferWindow::FileTransferWindow(platform::gui::EventLoop& loop,
                                       channels::FileTransferClient& client, Options options)
    : loop_(loop), client_(client), options_(std::move(options)) {
  if (!options_.steadyMs) options_.steadyMs = systemSteadyMs;
  // Dialogs from the options are borrowed and must outlive the window. Without them the window
  // draws its own question, and ownDialogs_ holds the object that the plain pointer refers to.
  if (options_.dialogs == nullptr) {
    ownDialogs_ = std::make_unique<OwnQuestion>(*this);
    options_.dialogs = ownDialogs_.get();
  }
  // The model reaches the client and the clock only through these hooks. They capture this without
  // a check, which holds because the window owns the model.
  FileTransferWindowModel::Hooks hooks;
  hooks.steadyMs = options_.steadyMs;
  hooks.fileChannelOpen = [this] { return client_.fileChannelOpen(); };
  hooks.requestDirectory = [this](const std::string& path, const std::string& requestId) {
    client_.requestDirectory(path, requestId);
  };
  model_ = std::make_unique<FileTransferWindowModel>(std::move(hooks), options_.english);
  // A mover from the options is shared with its giver and can finish a save after this window is
  // gone. One made here is let go by the destructor.
  mover_ =
      options_.saveMover ? options_.saveMover : std::make_shared<channels::ReceivedFileMover>();
  model_->setStatus(text("Ready", "Hazır"));
  if (options_.localFolder.empty()) options_.localFolder = channels::documentsFolder();
}

FileTransferWindow::~FileTransferWindow() {
  unhookCallbacks();
  // A save under way is cancelled and its file kept in the received folder, on the worker and
  // without waiting for it here (a flush may be under way); a shared mover finishes it.
  mover_.reset();
  // Expires the token that queued tasks check, so they do nothing from here on. It must happen
  // before the native window is destroyed below: onDestroy then returns early and does not post
  // onClosed for an object that is going away.
  alive_.reset();
  // Unanswered questions go with the window; a file waiting on one is removed with it.
  questions_.clear();
  ownAnswer_ = nullptr;
  // The GL context was made for the native window, so it is released while that window still
  // exists.
  releaseGl();
  if (window_) window_->destroy();
  resources_.reset();
  window_.reset();
}

void FileTransferWindow::releaseGl() {
  if (resources_) releasePresenter(resources_->gl, resources_->presenter);
}

bool FileTransferWindow::isOpen() const { return window_ && window_->isAlive(); }

std::string FileTransferWindow::text(const char* english, const char* turkish) const {
  return options_.english ? english : turkish;
}

bool FileTransferWindow::show() {
  // Covers the already open case only. After the user has closed the window the same object can be
  // shown again, and everything below is then built afresh.
  if (isOpen()) {
    // Chosen again while open: in front, where the user looks for it.
    window_->show();
    window_->raise();
    return true;
  }
  platform::gui::WindowSpec spec;
  spec.title = text("File Transfer", "Dosya Transferi");
  const platform::gui::ScreenSize screen = loop_.primaryScreenSize();
  spec.width = kWidth;
  spec.height = kHeight;
  // Centred on the primary screen. On a screen no wider than the window x becomes 0 instead of
  // negative, so the left edge and the title stay reachable; the same goes for y.
  spec.x = screen.width > kWidth ? (screen.width - kWidth) / 2 : 0;
  spec.y = screen.height > kHeight ? (screen.height - kHeight) / 2 : 0;
  spec.resizable = true;
  spec.opengl = true;

  platform::gui::WindowHandlers handlers;
  std::weak_ptr<bool> alive = alive_;
  // Destroying the native window is all the close button does. The clean-up sits in onDestroy, so
  // it also runs when the window is destroyed some other way.
  handlers.onCloseRequest = [](platform::gui::Window& window) { window.destroy(); };
  // The token is checked first because the destructor destroys the window too, after it has
  // already unhooked and released the GL objects itself.
  handlers.onDestroy = [this, alive](platform::gui::Window&) {
    if (alive.expired()) return;
    unhookCallbacks();
    releaseGl();
    if (options_.onClosed) {
      // After the handler: the owner may release this object then.
      (void)loop_.post([alive, cb = options_.onClosed] {
        if (!alive.expired()) cb();
      });
    }
  };
  handlers.onResize = [this](platform::gui::Window&, int, int) { invalidate(); };
  handlers.onExpose = [this](platform::gui::Window&) { invalidate(); };
  handlers.onButton = [this](platform::gui::Window&, int button, bool down, int x, int y,
                             int clicks) { onButton(button, down, x, y, clicks); };
  handlers.onWheel = [this](platform::gui::Window&, int delta, int x, int y) {
    onWheel(delta, x, y);
  };
  handlers.onKey = [this](platform::gui::Window&, const platform::gui::KeyEvent& key) {
    onKey(key);
  };
  window_ = platform::gui::Window::create(loop_, spec, std::move(handlers));
  // Returns before any handler is hooked, so a failed start leaves the client with the session's
  // handlers untouched.
  if (!window_) {
    QLOG(1, kViewerTag, "File transfer window could not be created");
    return false;
  }

  resources_ = std::make_unique<Resources>();
  resources_->fonts = platform::draw::FontSystem::create();
  const std::string family = registerTextFonts(resources_->fonts.get());
  if (resources_->fonts) {
    (void)resources_->fonts->registerEmbeddedFont(ui::resources::materialIcons(), "MaterialIcons");
  }
  using platform::draw::Align;
  resources_->normal = {1, family, 400, 13, Align::Leading};
  resources_->bold = {2, family, 700, 13, Align::Leading};
  resources_->small = {3, family, 400, 11, Align::Leading};
  resources_->icon = {4, platform::draw::kIconFontFamily, 400, 16, Align::Centre};
  resources_->canvas =
      std::make_unique<platform::draw::CairoCanvas>(resources_->fonts.get(), kWidth, kHeight);
  std::string glError;
  resources_->gl = platform::gui::GlContext::createFor(*window_, &glError);
  // Not fatal: the failure is logged and the window goes on. render still fills the frame that
  // lastFrame hands out.
  if (!resources_->gl)
    QLOG(1, kViewerTag, "File transfer window has no GL context: %s", glError.c_str());

  // Must exist before hookCallbacks, which copies this pointer into the client's handlers.
  mailbox_ = std::make_shared<Mailbox>(loop_.poster(), alive_, this);
  hookCallbacks();
  // Above its viewer window, so a click there does not hide it.
  if (options_.owner != nullptr) window_->setOwner(*options_.owner);
  options_.owner = nullptr;  // the owner may go before this window
  window_->show();
  model_->listLocalFolder(options_.localFolder, true);
  // The local pane is filled in either case. Without an open channel no remote listing is
  // requested here, and the status line tells the user what is being waited for.
  if (!client_.fileChannelOpen()) {
    model_->setStatus(text("Waiting for file channel...", "Dosya kanalı bekleniyor..."));
  } else {
    model_->requestRemoteFolder("", true);
  }
  invalidate();
  return true;
}

// Marks the window dirty and posts at most one repaint. Ten model changes in one turn of the loop
// cost one frame, so callers can call this freely after each change.
void FileTransferWindow::invalidate() {
  dirty_ = true;
  if (repaintPosted_) return;
  repaintPosted_ = true;
  std::weak_ptr<bool> alive = alive_;
  (void)loop_.post([this, alive] {
    if (alive.expired()) return;
    // Cleared before drawing, so a change made during render can post the next repaint.
    repaintPosted_ = false;
    render();
  });
}

// Returns a reference to the frame itself, not a copy; the next render overwrites it. Size and
// pixels belong together and should be read before control goes back to the loop.
const std::vector<uint8_t>& FileTransferWindow::lastFrame(int& width, int& height) const {
  width = frame_.width;
  height = frame_.height;
  return frame_.pixels;
}

void FileTransferWindow::render() {
  if (!isOpen() || !resources_ || !dirty_) return;
  const platform::gui::Size size = window_->clientSize();
  // Leaves dirty_ set while the window has no area, so the frame is still owed and the next
  // invalidate after a resize draws it.
  if (size.width <= 0 || size.height <= 0) return;
  platform::draw::CairoCanvas& canvas = *resources_->canvas;
  if (canvas.width() != size.width || canvas.height() != size.height) {
    canvas.resize(size.width, size.height);
  }
  // Cleared only once a frame is certain to be drawn, and before draw, so that a change marked
  // during drawing is not wiped out.
  dirty_ = false;
  draw();
  ++renderCount_;
  // The packed copy serves two readers: the presenter puts it on screen and lastFrame hands it
  // out.
  packCanvas(canvas, frame_);
  presentFrame(resources_->gl.get(), resources_->presenter, frame_);
}

FileTransferWindow::Layout FileTransferWindow::currentLayout() const {
  // The default size stands in while no native window exists, so hit tests and row counts still
  // get a usable layout.
  platform::gui::Size size{kWidth, kHeight};
  if (isOpen()) size = window_->clientSize();
  return layoutFor(size.width, size.height);
}

// ---- Input ----

int FileTransferWindow::visibleRows(bool remote) const {
  const Layout l = currentLayout();
  const Rect& list = remote ? l.remoteList : l.localList;
  // At least one row, even when the pane is lower than its header. Page keys move by this number
  // and would stand still on zero.
  return std::max(1, (list.height - kHeaderHeight - 2) / kRowHeight);
}

void FileTransferWindow::keepVisible(bool remote) {
  ListView& view = remote ? remote_ : local_;
  const int rows = visibleRows(remote);
  // With nothing selected the scroll position is left alone.
  if (view.selection < 0) return;
  if (view.selection < view.scroll) view.scroll = view.selection;
  // Scrolls just far enough to make the selected row the last visible one. With 10 visible rows,
  // scroll 0 and selection 12, scroll becomes 3 and rows 3 to 12 show.
  if (view.selection >= view.scroll + rows) view.scroll = view.selection - rows + 1;
}

// Lists react to the press and buttons to the release. While the window's own question is up,
// nothing but its three buttons answers, so the panes underneath cannot change before the conflict
// is settled.
void FileTransferWindow::onButton(int button, bool down, int x, int y, int clicks) {
  if (button != 0) return;
  if (ownQuestion_) {
    if (down) return;
    for (int answer : {FileTransferDialogs::kReplace, FileTransferDialogs::kSkip,
                       FileTransferDialogs::kCancel}) {
      if (questionButton(answer).contains(x, y)) return answerOwnQuestion(answer);
    }
    return;
  }
  // Reached when the question is shown by dialogs given in the options. Clicks are ignored until
  // it is answered.
  if (inDialog_) return;
  const Layout l = currentLayout();
  const platform::gui::Size size =
      isOpen() ? window_->clientSize() : platform::gui::Size{kWidth, kHeight};
  if (down) {
    if (l.localList.contains(x, y)) return clickList(false, x, y, clicks);
    if (l.remoteList.contains(x, y)) return clickList(true, x, y, clicks);
    return;
  }
  // Buttons act on release, as the system's buttons do.
  const std::pair<const Rect*, int> buttons[] = {
      {&l.upload, kUpload},
      {&l.download, kDownload},
      {&l.localButtons[0], kLocalBack},
      {&l.localButtons[1], kLocalUp},
      {&l.localButtons[2], kLocalHome},
      {&l.localButtons[3], kLocalRefresh},
      {&l.remoteButtons[0], kRemoteBack},
      {&l.remoteButtons[1], kRemoteUp},
      {&l.remoteButtons[2], kRemoteHome},
      {&l.remoteButtons[3], kRemoteRefresh},
  };
  for (const auto& [rect, id] : buttons) {
    if (rect->contains(x, y)) return runCommand(id);
  }
  // Tried last, after the buttons. The row count limits the hit, so a click under the last card
  // closes nothing.
  const int row = closeMarkRow(x, y, size.width, model_->rows().size());
  if (row >= 0) closeTransferRow(static_cast<size_t>(row));
}

FileTransferWindow::Rect FileTransferWindow::questionBox() const {
  const platform::gui::Size size =
      isOpen() ? window_->clientSize() : platform::gui::Size{kWidth, kHeight};
  // 20 pixels of margin on each side, between 200 and 520 wide: a client width of 400 gives 360,
  // and 1000 gives 520. Narrower than 240, the box stays at 200.
  const int w = std::min(520, std::max(200, size.width - 40));
  const int h = 250;
  return {(size.width - w) / 2, std::max(0, (size.height - h) / 2), w, h};
}

FileTransferWindow::Rect FileTransferWindow::questionButton(int answer) const {
  const Rect box = questionBox();
  // Left to right: replace, skip, cancel.
  constexpr int kButtonWidth = 150;
  constexpr int kGap = 10;
  const int right = box.x + box.width - 12;
  const int index = std::clamp(answer, 0, 2);
  // Counted back from the right edge, 12 pixels inside the box. For a box at x = 100 and 520 wide,
  // right is 608 and the buttons start at 138, 298 and 458. Clicks are tested against these same
  // rectangles.
  const int x = right - (3 - index) * kButtonWidth - (2 - index) * kGap;
  return {x, box.y + box.height - 44, kButtonWidth, 32};
}

void FileTransferWindow::answerOwnQuestion(int answer) {
  // The callback is taken out and the question cleared before it is called, because answering runs
  // askNext, which may store the next question in these same members. Clearing them afterwards
  // would wipe that one out.
  FileTransferDialogs::Answer act = std::move(ownAnswer_);
  ownAnswer_ = nullptr;
  ownQuestion_.reset();
  invalidate();
  if (act) act(answer);
}

void FileTransferWindow::clickList(bool remote, int x, int y, int clicks) {
  (void)x;
  const Layout l = currentLayout();
  const Rect& list = remote ? l.remoteList : l.localList;
  ListView& view = remote ? remote_ : local_;
  // Set before the header test, so a click on a list's header also moves the keyboard to that
  // pane.
  remoteFocused_ = remote;
  // The offset below the header and the pixel above it. For scroll 5 and an offset of two row
  // heights and a bit, the row is 5 + 2 = 7.
  const int offset = y - list.y - 1 - kHeaderHeight;
  if (offset < 0) return;
  const int index = view.scroll + offset / kRowHeight;
  const size_t count = remote ? model_->remoteEntries().size() : model_->localEntries().size();
  // A click in the empty space below the last row clears the selection.
  view.selection = static_cast<size_t>(index) < count ? index : -1;
  invalidate();
  // The selection was just set by this same click, so a double click on empty space opens nothing.
  if (clicks >= 2 && view.selection >= 0) openSelected(remote);
}

void FileTransferWindow::onWheel(int delta120, int x, int y) {
  const Layout l = currentLayout();
  bool remote;
  if (l.localList.contains(x, y)) {
    remote = false;
  } else if (l.remoteList.contains(x, y)) {
    remote = true;
  } else {
    return;
  }
  ListView& view = remote ? remote_ : local_;
  const int count =
      static_cast<int>(remote ? model_->remoteEntries().size() : model_->localEntries().size());
  // A positive delta scrolls toward the top: 120 gives -3 and -120 gives 3. Deltas smaller than 40
  // round to no step.
  const int steps = -delta120 / 40;  // three rows a notch
  // The last position still fills the pane: 30 entries with 10 visible stop at 20. A list shorter
  // than the pane stays at 0.
  view.scroll = std::clamp(view.scroll + steps, 0, std::max(0, count - visibleRows(remote)));
  invalidate();
}

void FileTransferWindow::moveSelection(bool remote, int delta) {
  ListView& view = remote ? remote_ : local_;
  const int count =
      static_cast<int>(remote ? model_->remoteEntries().size() : model_->localEntries().size());
  // An empty list has to leave here, since the clamp below would get an upper bound of -1, under
  // its lower bound.
  if (count == 0) return;
  // With nothing selected, the first key picks row 0 whatever its direction. After that the step
  // stops at either end: from row 3 of 20, a page of 10 up lands on 0 and two pages down on the
  // last row, 19.
  view.selection = std::clamp(view.selection < 0 ? 0 : view.selection + delta, 0, count - 1);
  keepVisible(remote);
  invalidate();
}

// The arrow, page, Return, Backspace and F5 keys act on the pane that has the focus, which Tab or
// a click in a list changes. While the window's own question is up, Return means replace, Escape
// means cancel and other keys are swallowed.
void FileTransferWindow::onKey(const platform::gui::KeyEvent& key) {
  if (!key.down) return;
  if (ownQuestion_) {
    constexpr uint32_t kVkEscape = 0x1B;
    if (key.vk == kVkReturn) answerOwnQuestion(FileTransferDialogs::kReplace);
    if (key.vk == kVkEscape) answerOwnQuestion(FileTransferDialogs::kCancel);
    return;
  }
  if (inDialog_) return;
  const bool remote = remoteFocused_;
  switch (key.vk) {
    case kVkUp:
      return moveSelection(remote, -1);
    case kVkDown:
      return moveSelection(remote, 1);
    case kVkPrior:
      return moveSelection(remote, -visibleRows(remote));
    case kVkNext:
      return moveSelection(remote, visibleRows(remote));
    case kVkReturn:
      return openSelected(remote);
    case kVkBack:
      return runCommand(remote ? kRemoteUp : kLocalUp);
    case kVkF5:
      return runCommand(remote ? kRemoteRefresh : kLocalRefresh);
    case kVkTab:
      remoteFocused_ = !remoteFocused_;
      invalidate();
      return;
    default:
      return;
  }
}

void FileTransferWindow::openSelected(bool remote) {
  ListView& view = remote ? remote_ : local_;
  if (view.selection < 0) return;
  const size_t index = static_cast<size_t>(view.selection);
  // The remote view is not reset here. A remote folder changes when its listing arrives, and
  // onListing resets the view then.
  if (remote) {
    model_->openRemote(index);
  } else {
    const std::string before = model_->localFolder();
    model_->openLocal(index);
    // Reset only if the folder really changed; opening something that leaves the pane where it is
    // keeps the selection and scroll position.
    if (model_->localFolder() != before) local_ = {};
  }
  afterModelChange();
}

void FileTransferWindow::runCommand(int id) {
  // Kept to tell afterwards whether the command changed the folder or just listed it again.
  const std::string localBefore = model_->localFolder();
  switch (id) {
    case kLocalBack:
      model_->localBack();
      break;
    case kLocalUp:
      model_->localFolderUp();
      break;
    case kLocalHome:
      model_->listLocalFolder(channels::documentsFolder(), true);
      break;
    case kLocalRefresh:
      model_->listLocalFolder(model_->localFolder(), false);
      break;
    case kRemoteBack:
      model_->remoteBack();
      break;
    case kRemoteUp:
      model_->remoteFolderUp();
      break;
    case kRemoteHome:
      model_->requestRemoteFolder("", true);
      break;
    case kRemoteRefresh:
      model_->requestRemoteFolder(model_->remoteFolder(), false);
      break;
    case kUpload:
      uploadSelected();
      break;
    case kDownload:
      downloadSelected();
      break;
    default:
      return;
  }
  // Needs the four local ids to stay next to each other in the enum. Remote commands are left out,
  // as their rows arrive later through onListing.
  if (id >= kLocalBack && id <= kLocalRefresh) {
    // A listing replaces the rows: the selection goes, unless the folder stayed.
    if (model_->localFolder() != localBefore) local_ = {};
    const int count = static_cast<int>(model_->localEntries().size());
    // A refresh can bring fewer rows. Selection 7 in a list now 5 long would point past the end,
    // so it is dropped.
    if (local_.selection >= count) local_.selection = -1;
  }
  afterModelChange();
}

void FileTransferWindow::afterModelChange() { invalidate(); }

// ---- Transfers ----

void FileTransferWindow::uploadSelected() {
  const auto& entries = model_->localEntries();
  if (local_.selection < 0 || static_cast<size_t>(local_.selection) >= entries.size()) {
    model_->setStatus(
        text("Select a file on the left to upload", "Yüklemek için sol taraftan dosya seçin"));
    return afterModelChange();
  }
  // A copy, not a reference into the model, because the calls below change the model.
  const DirEntry entry = entries[static_cast<size_t>(local_.selection)];
  // Folders and the parent entry are passed over without a message; single files are what can be
  // sent.
  if (entry.isDir || entry.name == "..") return;
  std::string path = model_->localFolder();
  if (path.empty() || path.back() != '/') path += '/';
  path += entry.name;
  const std::string id = channels::makeTransferId();
  // The card is added before the upload starts, so a refusal just below, or progress arriving soon
  // after, finds it by its id.
  model_->addTransferRow(id, entry.name, entry.size, true);
  model_->setStatus(text("Uploading", "Yükleniyor") + ": " + entry.name);
  const channels::UploadStart started = client_.sendFileUtf8(path, model_->remoteFolder(), id);
  // A refused start fails its card at once, so it never sits active without progress.
  if (started == channels::UploadStart::kBusy) model_->markRowFailed(id, "busy");
  if (started == channels::UploadStart::kChannelNotReady ||
      started == channels::UploadStart::kNotConnected) {
    model_->markRowFailed(id, "channel_not_ready");
  }
  afterModelChange();
}

void FileTransferWindow::downloadSelected() {
  const auto& entries = model_->remoteEntries();
  if (remote_.selection < 0 || static_cast<size_t>(remote_.selection) >= entries.size()) {
    model_->setStatus(
        text("Select a file on the right to download", "İndirmek için sağ taraftan dosya seçin"));
    return afterModelChange();
  }
  // Copied for the same reason as in uploadSelected. The name stored in the card matters later:
  // onReceived saves the file under it.
  const DirEntry entry = entries[static_cast<size_t>(remote_.selection)];
  if (entry.isDir || entry.name == "..") return;
  const std::string id = channels::makeTransferId();
  model_->addTransferRow(id, entry.name, entry.size, false);
  model_->setStatus(text("Downloading", "İndiriliyor") + ": " + entry.name);
  // Before requestFile, so that the offer answering the request is recognised however quickly it
  // comes.
  if (mailbox_) mailbox_->expect(id);
  client_.requestFile(model_->remoteChild(entry.name), id);
  afterModelChange();
}

void FileTransferWindow::closeTransferRow(size_t index) {
  const auto& rows = model_->rows();
  if (index >= rows.size()) return;
  // A copy, since closing the row removes the entry it is read from.
  const std::string id = rows[index].transferId;
  // In state 1 the mark cancels the transfer but leaves the card, now marked as failed. In other
  // states it removes the card, and the note that it was skipped goes with it.
  if (rows[index].state != 1) {
    skipped_.erase(id);
    model_->closeRow(index);
    return afterModelChange();
  }
  client_.cancelFileTransfer(id);
  model_->markRowFailed(id, "cancelled_by_local");
  afterModelChange();
}

void FileTransferWindow::onListing(const std::string& requestId, const std::string& path,
                                   const std::vector<DirEntry>& entries, const std::string& error) {
  const std::string before = model_->remoteFolder();
  model_->onDirListing(requestId, path, entries, error);
  // A failed listing leaves the remote selection and scroll position as they were.
  if (error.empty()) {
    if (model_->remoteFolder() != before) remote_ = {};
    const int count = static_cast<int>(model_->remoteEntries().size());
    if (remote_.selection >= count) remote_.selection = -1;
    // The same folder may have become shorter. A scroll position of 12 in a list of 5 comes back
    // to 4, and an empty list gives 0.
    remote_.scroll = std::clamp(remote_.scroll, 0, std::max(0, count - 1));
  }
  afterModelChange();
}

void FileTransferWindow::onProgress(const std::string& id, int done, int total, bool upload) {
  // Progress counts chunks, so this is an upper estimate in bytes: the last chunk may be shorter.
  // A negative total is taken as 0, as it would turn into a huge number when made unsigned.
  const uint64_t estimate = static_cast<uint64_t>(std::max(total, 0)) * channels::kFileChunkSize;
  model_->updateRowProgress(id, done, estimate);
  // An upload is finished once all its chunks are sent. A download is not: its card is completed
  // in onSaved, after the file has been moved into place.
  if (upload && total > 0 && done == total) {
    model_->markRowComplete(id);
    // Lists the remote folder again so the uploaded file shows up there.
    model_->requestRemoteFolder(model_->remoteFolder(), true);
  }
  afterModelChange();
}

void FileTransferWindow::onError(const std::string& id, const std::string& reason) {
  model_->markRowFailed(id, reason);
  // The host's refusal of an upload the user chose not to copy is that choice coming back.
  if (skipped_.count(id) != 0 && reason == "rejected_by_remote") {
    model_->setStatus(text("Conflict — skipped", "Çakışma — atlandı"));
  } else {
    skipped_.erase(id);
  }
  afterModelChange();
}

void FileTransferWindow::onConflict(const std::string& id, const std::string& name,
                                    const std::string& path, uint64_t newSize,
                                    uint64_t existingSize) {
  model_->setStatus(text("Conflict", "Çakışma") + ": " + name);
  afterModelChange();
  // The id counts as waiting from here until the answer runs, which also covers the time its
  // question spends in the queue.
  awaitingAnswer_.insert(id);
  ask(conflictQuestion(name, path, newSize, existingSize, options_.english),
      [this, id](int answer) {
        awaitingAnswer_.erase(id);
        // Both "skip" and "cancel" end as a skip for the host, so a conflict is resolved in either
        // case and the host is not left waiting.
        if (answer == FileTransferDialogs::kReplace) {
          client_.resolveFileConflict(id, "replace");
        } else {
          skipped_.insert(id);
          client_.resolveFileConflict(id, "skip");
          model_->setStatus(text("Conflict — skipped", "Çakışma — atlandı"));
        }
        afterModelChange();
      });
}

void FileTransferWindow::ask(ConflictQuestion question, FileTransferDialogs::Answer answer) {
  // The limit bounds the memory a flood of conflicts can take. The callback is called at once with
  // kCancel, which both callers treat as not copying, so their own clean-up still runs.
  if (questions_.size() >= kMaxWaitingQuestions) {
    // A host sending conflicts faster than anyone answers gets "skip" for the rest.
    if (questionsRefused_++ % 64 == 0) {
      QLOG(1, kViewerTag, "Conflict question skipped: %zu already waiting (skipped=%llu)",
           questions_.size(), questionsRefused_);
    }
    answer(FileTransferDialogs::kCancel);
    return;
  }
  questions_.push_back({std::move(question), std::move(answer)});
  askNext();
}

void FileTransferWindow::askNext() {
  // One question at a time. Further ones wait in the queue until the answer to the current one
  // calls this again.
  if (asking_ || questions_.empty()) return;
  Question next = std::move(questions_.front());
  questions_.pop_front();
  // Set before askConflict, because dialogs may answer before that call returns. Set afterwards,
  // the flags would stay on and block both input and later questions.
  asking_ = true;
  inDialog_ = true;
  std::weak_ptr<bool> alive = alive_;
  auto answered = std::make_shared<bool>(false);
  options_.dialogs->askConflict(next.question,
                                [this, alive, answered, act = std::move(next.answer)](int answer) {
                                  // Makes the callback good for one use and harmless once the
                                  // window is gone: a dialog that answers twice, or late, changes
                                  // nothing.
                                  if (alive.expired() || *answered) return;
                                  *answered = true;
                                  // The flags fall before act runs. If act leads to a new question
                                  // through ask, that one can be shown at once.
                                  asking_ = false;
                                  inDialog_ = false;
                                  act(answer);
                                  askNext();
                                });
}

namespace {

// A received file while the user is asked about it: kept in the received folder when the
// question goes unanswered (the window or its session went first), removed once declined.
struct HeldFile {
  std::shared_ptr<channels::ReceivedFile> file;
  std::string name;
  HeldFile(std::shared_ptr<channels::ReceivedFile> f, std::string n)
      : file(std::move(f)), name(std::move(n)) {}
  // Copying is ruled out so that one object alone is responsible for the file and its destructor
  // keeps it just once.
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    // Nothing to do after an answer: declining resets the file and replacing moves it on to
    // saveReceived, so it is null by then.
    if (!file || file->path().empty()) return;
    if (std::optional<std::string> kept = keepReceivedFile(*file, name)) {
      QLOG(1, kViewerTag, "Received file not saved (unanswered); kept as %s",
           channels::escapeForLog(*kept).c_str());
    }
  }
};

}  // namespace

// Takes a finished download to its place. The card found by id decides first, then a look at the
// target: missing saves at once, a folder in the way fails the card and keeps the file aside, and
// an existing file raises the conflict question.
void FileTransferWindow::onReceived(const std::string& id, const std::string& receivedName,
                                    std::shared_ptr<channels::ReceivedFile> file) {
  if (!file) return;
  const TransferRow* row = model_->row(id);
  if (row == nullptr) {
    // A file the host pushed on its own: "Save Received File" asks about it, as while the
    // window is closed.
    if (previous_.onFileStored) {
      previous_.onFileStored(id, receivedName, std::move(file));
    } else {
      QLOG(1, kViewerTag, "Received file dropped: no transfer asked for it");
    }
    return;
  }
  // A card the user cancelled takes nothing: the file is removed with `file`.
  if (row->state == 3) return;
  model_->setRowSize(id, file->size());
  // The folder noted in the card comes first, so moving around in the local pane during a download
  // does not change where the file goes.
  const std::string folder = row->saveFolder.empty() ? model_->localFolder() : row->saveFolder;
  // Saved under the name picked in the listing, never one the host chose.
  std::string name = channels::componentName(row->name);
  // The received name is a fallback for a card whose name gives no usable component, and it goes
  // through the same reduction to a single path component.
  if (name.empty()) name = channels::componentName(receivedName);
  uint64_t existingSize = 0;
  // No usable name is treated like a folder in the way, so both share the branch that fails the
  // card and keeps the file.
  const channels::LocalTarget target = name.empty()
                                           ? channels::LocalTarget::kFolder
                                           : channels::probeLocalTarget(folder, name, existingSize);
  if (target == channels::LocalTarget::kFolder) {
    model_->markRowFailed(id, "cannot_write_local");
    keepUnsaved(*file, name.empty() ? receivedName : name);
    return afterModelChange();
  }
  if (target == channels::LocalTarget::kMissing) {
    // Passes false for replace, because nobody has been asked about overwriting.
    saveReceived(id, folder, name, std::move(file), false);
    return;
  }
  model_->setStatus(text("Conflict", "Çakışma") + ": " + name);
  afterModelChange();
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  const uint64_t size = file->size();
  // Held through a shared pointer by the answer callback. If that callback is destroyed without
  // being run, the last reference goes and the destructor keeps the file.
  auto held = std::make_shared<HeldFile>(std::move(file), name);
  awaitingAnswer_.insert(id);
  afterModelChange();
  ask(conflictQuestion(name, path + name, size, existingSize, options_.english),
      [this, id, folder, name, held](int answer) {
        awaitingAnswer_.erase(id);
        if (answer != FileTransferDialogs::kReplace) {
          // Reset explicitly, as otherwise HeldFile's destructor would keep a file the user has
          // just declined.
          held->file.reset();  // declined: removed
          // The user's own choice: the card ends skipped, not as an error.
          const TransferRow* now = model_->row(id);
          if (now != nullptr && now->state != 3) skipped_.insert(id);
          model_->markRowFailed(id, "cancelled_by_local");
          model_->setStatus(text("Conflict — skipped", "Çakışma — atlandı"));
          return afterModelChange();
        }
        // Looked up again by id. The question may have waited a long time, and meanwhile the card
        // may have been cancelled or closed, so the earlier pointer must not be used.
        const TransferRow* now = model_->row(id);
        if (now == nullptr || now->state == 3) {
          held->file.reset();  // cancelled meanwhile
          return afterModelChange();
        }
        saveReceived(id, folder, name, std::move(held->file), true);
      });
}

// Starts the move on the worker and returns. Both callbacks capture the mailbox and plain copies
// instead of this, because they may run after the window is gone.
void FileTransferWindow::saveReceived(const std::string& id, const std::string& folder,
                                      const std::string& name,
                                      std::shared_ptr<channels::ReceivedFile> file, bool replace) {
  if (!file) return;
  std::string target = folder;
  if (target.empty() || target.back() != '/') target += '/';
  target += name;
  model_->setStatus(text("Saving ", "Kaydediliyor: ") + name + "...");
  afterModelChange();
  std::shared_ptr<Mailbox> box = mailbox_;
  auto progress = [box, name](uint64_t done, uint64_t total) {
    box->post([name, done, total](FileTransferWindow& w) { w.onSaveProgress(name, done, total); });
  };
  // On the worker: a file that could not be saved is kept there too, so it is never lost
  // with a window that closed meanwhile.
  auto done = [box, id, folder, name, target](bool moved,
                                              std::shared_ptr<channels::ReceivedFile> file) {
    std::optional<std::string> kept;
    if (moved) {
      // Private while it arrived; saved, it is an ordinary file of the user's.
      (void)platform::giveOrdinaryFileMode(target);
    } else if (file) {
      // Settled here, before the post below, which is dropped if the window no longer lives. The
      // GUI thread is told the outcome but has no part in rescuing the file.
      kept = keepReceivedFile(*file, name);
      if (kept) {
        QLOG(1, kViewerTag, "Received file not saved; kept as %s",
             channels::escapeForLog(*kept).c_str());
      } else {
        QLOG(1, kViewerTag, "Received file lost: it can be neither saved nor kept");
      }
    }
    box->post(
        [id, folder, moved, kept](FileTransferWindow& w) { w.onSaved(id, folder, moved, kept); });
  };
  // The file is passed without std::move, as a refused move needs it right after to keep it.
  if (!mover_->move(file, target, replace, std::move(progress), std::move(done))) {
    model_->markRowFailed(id, "cannot_write_local");
    keepUnsaved(*file, name);
    afterModelChange();
  }
}

void FileTransferWindow::onSaveProgress(const std::string& name, uint64_t done, uint64_t total) {
  // An empty total counts as done, which also avoids dividing by zero. 3 of 8 shows as 37%,
  // rounded down.
  const uint64_t percent = total == 0 ? 100 : done * 100 / total;
  model_->setStatus(text("Saving ", "Kaydediliyor: ") + name + " " + std::to_string(percent) + "%");
  afterModelChange();
}

void FileTransferWindow::onSaved(const std::string& id, const std::string& folder, bool moved,
                                 const std::optional<std::string>& kept) {
  if (moved) {
    model_->markRowComplete(id);
  } else {
    model_->markRowFailed(id, "cannot_write_local");
    // Set after markRowFailed, so the line telling where the file went is the one left standing.
    // When it could not be kept either, the failed card is all that shows.
    if (kept) {
      model_->setStatus(text("Not saved; kept as ", "Kaydedilemedi; şurada saklandı: ") + *kept);
    }
  }
  refreshLocalPane(folder);
  afterModelChange();
}

void FileTransferWindow::refreshLocalPane(const std::string& folder) {
  // The user may have gone to another folder during the save; that pane is then left as it is.
  if (folder != model_->localFolder()) return;
  const int selection = local_.selection;
  model_->listLocalFolder(model_->localFolder(), false);
  const int count = static_cast<int>(model_->localEntries().size());
  // The selection is restored by position. It is dropped when the new list is too short for it.
  local_.selection = selection < count ? selection : -1;
}

// For failures found on the GUI thread, before the worker takes over. The card is failed by the
// caller; this adds the place of the kept file to the status line.
void FileTransferWindow::keepUnsaved(channels::ReceivedFile& file, const std::string& name) {
  const std::optional<std::string> kept = keepReceivedFile(file, name);
  if (!kept) {
    QLOG(1, kViewerTag, "Received file lost: it can be neither saved nor kept");
    return;
  }
  QLOG(1, kViewerTag, "Received file not saved; kept as %s", channels::escapeForLog(*kept).c_str());
  model_->setStatus(text("Not saved; kept as ", "Kaydedilemedi; şurada saklandı: ") + *kept);
}

// ---- The process's one window ----

FileTransferWindowSlot::~FileTransferWindowSlot() { closeAny(); }

void FileTransferWindowSlot::show(channels::FileTransferClient& client, bool english,
                                  const platform::gui::Window* owner) {
  // A window works for one client for its whole life, so another session's client needs a new one.
  // The old window is destroyed first and gives its client the former handlers back.
  if (window_ && &window_->client() != &client) window_.reset();
  if (window_ && window_->isOpen()) {
    (void)window_->show();
    return;
  }
  FileTransferWindow::Options options;
  options.english = english;
  options.dialogs = dialogs;
  options.owner = owner;
  window_ = std::make_unique<FileTransferWindow>(loop_, client, std::move(options));
  // A window that could not be created is dropped at once, so the slot does not hold one that
  // never opened.
  if (!window_->show()) window_.reset();
}

void FileTransferWindowSlot::closeAny() { window_.reset(); }

void FileTransferWindowSlot::show(viewer::ViewerController* controller,
                                  platform::gui::Window* owner, bool english) {
  if (controller != nullptr) show(controller->fileTransfer(), english, owner);
}

void FileTransferWindowSlot::closeOnRevoke(const channels::FileTransferClient& client) {
  // Compares addresses: a revoked session closes its own window and leaves one that belongs to
  // another session alone.
  if (!window_ || &window_->client() != &client || !window_->isOpen()) return;
  QLOG(1, "Capture", "File Transfer window closing — host revoked permission for this session");
  window_.reset();
}

// Unlike closeOnRevoke, this also drops a window that is already closed, because the object still
// holds a reference to the client. It has to be called while the client still exists.
void FileTransferWindowSlot::closeFor(const channels::FileTransferClient& client) {
  if (window_ && &window_->client() == &client) window_.reset();
}

void openFileTransferWindow(FileTransferWindowSlot& slot, viewer::ViewerController& controller,
                            bool english) {
  slot.show(controller.fileTransfer(), english);
}

// ---- "Save Received File" ----

namespace {

// The first `max` bytes of `text`, cut at a UTF-8 boundary.
std::string cutUtf8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // Steps back while the first byte cut off is a continuation byte. For the bytes 61 C3 A9 and max
  // 2, byte 2 is A9, so end becomes 1 and "a" is left instead of half a character.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// Gives the file an ordinary name in the folder it already lies in, without overwriting anything,
// and returns the new path. Returns nothing if the file has no path or no name worked; the file
// object itself stays with the caller.
std::optional<std::string> keepReceivedFile(channels::ReceivedFile& file, const std::string& name) {
  const std::string& from = file.path();
  if (from.empty()) return std::nullopt;
  const size_t slash = from.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : from.substr(0, slash);
  std::string base = channels::uploadNameOf(name);
  if (base.empty()) base = "file";
  // Never a name the folder's clean-up takes for a temporary of ours.
  if (base.rfind(".qx-", 0) == 0) base = "_" + base;
  const size_t dot = base.rfind('.');
  // An extension is at most 16 bytes with its dot, and a leading dot does not start one.
  // "report.pdf" splits into "report" and ".pdf", while ".profile" stays whole.
  const bool hasExtension = dot != std::string::npos && dot > 0 && base.size() - dot <= 16;
  const std::string extension = hasExtension ? base.substr(dot) : std::string();
  const std::string stem = hasExtension ? base.substr(0, dot) : base;
  constexpr size_t kMaxComponent = 255;
  constexpr int kMaxNumbers = 100;
  // Tries the plain name and then the numbers 1 to 100: "report.pdf", "report (1).pdf" and so on,
  // 101 names at most.
  for (int n = 0; n <= kMaxNumbers; ++n) {
    const std::string suffix = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
    // Only the stem is shortened, so number and extension survive: for " (1)" and ".pdf" it gets
    // 255 - 4 - 4 = 247 bytes. Suffix and extension together take 22 bytes at most, so the
    // subtraction cannot wrap around.
    const std::string candidate =
        cutUtf8(stem, kMaxComponent - suffix.size() - extension.size()) + suffix + extension;
    const std::string target = folder + "/" + candidate;
    // Moving without replacing makes the check for a free name and the move one step here. Any
    // failure, not just a taken name, leads on to the next number.
    if (file.moveTo(target, false)) {
      (void)platform::giveOrdinaryFileMode(target);
      return target;
    }
  }
  return std::nullopt;
}

ReceivedFileSaver::ReceivedFileSaver(SaveFilePicker picker, Notice notice, GuiPost post,
                                     std::shared_ptr<channels::ReceivedFileMover> mover)
    : picker_(std::move(picker)),
      notice_(std::move(notice)),
      post_(std::move(post)),
      mover_(std::move(mover)) {
  // A mover is needed only with a way to post back to the GUI thread. Without one, ask moves the
  // file itself and waits for it.
  if (post_ && !mover_) mover_ = std::make_shared<channels::ReceivedFileMover>();
  const std::string folder = channels::ReceivedFile::defaultFolder();
  std::vector<std::string> kept;
  const size_t removed = channels::ReceivedFile::removeAbandoned(
      folder, channels::ReceivedFile::kAbandonedAfterSeconds, &kept);
  for (const std::string& path : kept) {
    QLOG(1, kViewerTag, "Received file an earlier run left unsaved kept as %s",
         channels::escapeForLog(path).c_str());
  }
  if (removed > 0 || !kept.empty()) {
    QLOG(1, kViewerTag, "Kept %zu complete received file(s) in %s; removed %zu incomplete",
         kept.size(), channels::escapeForLog(folder).c_str(), removed);
  }
  tellKeptFromEarlierRun(kept, folder);
}

void ReceivedFileSaver::tellKeptFromEarlierRun(const std::vector<std::string>& kept,
                                               const std::string& folder) {
  if (kept.empty() || !notice_) return;
  // The user never saw these files arrive: the screen says where they are, not only the log.
  std::string english, turkish;
  if (kept.size() == 1) {
    english = "Received file from an earlier run kept as " + kept.front();
    turkish = "Önceki çalışmadan alınan dosya şurada saklandı: " + kept.front();
  } else {
    const std::string n = std::to_string(kept.size());
    english = n + " received files from an earlier run kept in " + folder;
    turkish = "Önceki çalışmadan alınan " + n + " dosya şurada saklandı: " + folder;
  }
  // With no way to post, the notice is called straight away, while the constructor is still
  // running, so it must not rely on a finished saver.
  if (!post_) return notice_(english, turkish);
  // After the owner is built: the notice may reach what it is still making.
  (void)post_([alive = alive_, notice = notice_, english, turkish] {
    if (alive->load()) notice(english, turkish);
  });
}

ReceivedFileSaver::~ReceivedFileSaver() {
  // A move under way is cancelled and its file kept where it arrived, on the worker and
  // without waiting for it here.
  alive_->store(false);
  // Comes after alive_ has turned false: a move that fails now sees that and keeps its file on the
  // worker instead of sending it back to be asked about.
  mover_.reset();
  std::deque<Pending> left;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and kept after it is released, so the file operations do not run
    // while the mutex is held.
    left.swap(queue_);
  }
  for (Pending& pending : left) keep(pending, false);
}

// Holds a place for a file before it is sent, and returns false when there is none left. The place
// is given back by release or forget, or used up by save.
bool ReceivedFileSaver::reserve(uint64_t session, const std::string& transferId) {
  std::lock_guard lock(mutex_);
  // Checked before the capacity, so a repeated offer is still accepted when all places are taken,
  // and it does not use a second one.
  if (reserved_.count({session, transferId}) != 0) return true;  // the offer came again
  if (heldLocked() >= kCapacity) return false;
  reserved_.insert({session, transferId});
  return true;
}

void ReceivedFileSaver::release(uint64_t session, const std::string& transferId) {
  std::lock_guard lock(mutex_);
  reserved_.erase({session, transferId});
}

// Drops the places of a session that has ended. Files of that session already in the queue stay
// there and are still asked about.
void ReceivedFileSaver::forget(uint64_t session) {
  std::lock_guard lock(mutex_);
  std::erase_if(reserved_, [session](const auto& place) { return place.first == session; });
}

size_t ReceivedFileSaver::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

size_t ReceivedFileSaver::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_.size();
}

void ReceivedFileSaver::save(uint64_t session, const std::string& transferId,
                             const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string error;
  std::shared_ptr<channels::ReceivedFile> file =
      channels::ReceivedFile::create(channels::ReceivedFile::defaultFolder(), &error);
  if (!file || !file->append(bytes)) {
    QLOG(1, kViewerTag, "Received file dropped: cannot be stored (%s)", error.c_str());
    // Gives the place back, since no file will come to use it up; otherwise each failure would
    // lower the capacity for good.
    release(session, transferId);
    return;
  }
  save(session, transferId, name, std::move(file));
}

void ReceivedFileSaver::save(uint64_t session, const std::string& transferId,
                             const std::string& name,
                             std::shared_ptr<channels::ReceivedFile> file) {
  if (!file) return;
  Pending arrived{session, name, std::move(file)};
  {
    std::lock_guard lock(mutex_);
    // The reservation turns into a queue entry under one lock, so the file is not counted in both
    // and its place cannot be taken in between.
    const bool placed = !transferId.empty() && reserved_.erase({session, transferId}) > 0;
    if (placed || heldLocked() < kCapacity) {
      queue_.push_back(std::move(arrived));
      // The file is queued already, and the pump that is running takes it when its picker closes.
      // This keeps two pickers from being open at once.
      if (asking_) return;  // the open picker's turn ends first
      asking_ = true;
    }
  }
  // Queueing moved the pointer out, so it is still set only when the file found no room.
  if (arrived.file) {
    // No place was held for it (its session ended first, or it came past the offers'
    // count): whole, it is kept rather than removed.
    keep(arrived, true);
    return;
  }
  pump();
}

void ReceivedFileSaver::pump() {
  for (;;) {
    Pending next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        // Cleared under the same lock as the test for an empty queue. A file arriving from another
        // thread is either seen by this test or finds asking_ false and starts its own pump, so
        // none is left waiting.
        asking_ = false;
        return;
      }
      asking_ = true;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Outside the lock, because the picker may stay open for long and other threads must be able
    // to queue files meanwhile.
    ask(next);
  }
}

// Asks where to save until the file is saved, declined or out of attempts. With a way to post, one
// pass is enough: the worker takes over, and a failed save comes back through the queue with its
// attempt count raised.
void ReceivedFileSaver::ask(Pending& pending) {
  const std::string suggested = channels::uploadNameOf(pending.name);
  for (;; ++pending.attempt) {
    std::optional<std::string> chosen;
    if (picker_) {
      chosen = picker_("Save Received File", suggested.empty() ? "file" : suggested,
                       channels::documentsFolder());
    }
    // No picker at all counts as declining.
    if (!chosen || chosen->empty()) {
      // Declined at first: the user does not want it. After a failed save: kept.
      if (pending.attempt > 1) keep(pending, true);
      return;
    }
    // The picker asked about overwriting already.
    if (post_) return moveOnWorker(std::move(pending), *chosen);
    // Read before the move, while the file is certain to be at its first place.
    const uint64_t size = pending.file->size();
    if (pending.file->moveTo(*chosen, true)) {
      // Private while it waited; saved, it is an ordinary file of the user's.
      (void)platform::giveOrdinaryFileMode(*chosen);
      QLOG(1, kViewerTag, "File saved: %zu bytes written", static_cast<size_t>(size));
      return;
    }
    if (!failedSave(pending, *chosen)) return;
  }
}

// Returns true when the user should be asked again. At the last attempt the file is kept instead,
// so a folder that cannot be written to does not ask forever.
bool ReceivedFileSaver::failedSave(Pending& pending, const std::string& chosen) {
  QLOG(1, kViewerTag, "File not saved: cannot write %s", channels::escapeForLog(chosen).c_str());
  if (pending.attempt >= kMaxSaveAttempts) {
    keep(pending, true);
    return false;
  }
  if (notice_) {
    notice_("File not saved: cannot write " + chosen,
            "Dosya kaydedilemedi: " + chosen + " yazılamıyor");
  }
  return true;
}

namespace {

// A file on its way back to the GUI thread to be asked about again: kept in the received
// folder when it never gets there (the loop or the saver went first).
struct Returning {
  std::shared_ptr<channels::ReceivedFile> file;
  std::string name;
  Returning(std::shared_ptr<channels::ReceivedFile> f, std::string n)
      : file(std::move(f)), name(std::move(n)) {}
  // As with HeldFile, one object answers for the file, so it is kept no more than once.
  Returning(const Returning&) = delete;
  Returning& operator=(const Returning&) = delete;
  ~Returning() {
    if (!file || file->path().empty()) return;
    if (std::optional<std::string> kept = keepReceivedFile(*file, name)) {
      QLOG(1, kViewerTag, "Received file not saved; kept as %s",
           channels::escapeForLog(*kept).c_str());
    } else {
      QLOG(1, kViewerTag, "Received file lost: it can be neither saved nor kept");
    }
  }
};

}  // namespace

void ReceivedFileSaver::moveOnWorker(Pending pending, const std::string& chosen) {
  // A second reference. The one in pending stays behind for the case that the mover refuses the
  // job.
  std::shared_ptr<channels::ReceivedFile> file = pending.file;
  const uint64_t size = file->size();
  const std::string name = channels::uploadNameOf(pending.name);
  // Copies of the post function, the notice and the alive flag are captured, so the worker never
  // touches the saver itself.
  auto progress = [post = post_, alive = alive_, notice = notice_, name](uint64_t done,
                                                                         uint64_t total) {
    // The final value is left out because the result gets its own notice. The test also rules out
    // a total of zero before the division.
    if (!notice || total == 0 || done >= total) return;
    const std::string percent = std::to_string(done * 100 / total) + "%";
    (void)post([alive, notice, name, percent] {
      if (alive->load())
        notice("Saving " + name + " " + percent, "Kaydediliyor: " + name + " " + percent);
    });
  };
  // On the worker. A file whose save failed goes back to the GUI thread to be asked about
  // again, or at the last try (or with the saver going) is kept where it arrived, here.
  auto done = [this, post = post_, alive = alive_, notice = notice_, chosen, size,
               session = pending.session, name = pending.name,
               attempt = pending.attempt](bool moved, std::shared_ptr<channels::ReceivedFile> f) {
    if (moved) {
      // Private while it waited; saved, it is an ordinary file of the user's.
      (void)platform::giveOrdinaryFileMode(chosen);
      QLOG(1, kViewerTag, "File saved: %zu bytes written", static_cast<size_t>(size));
      (void)post([alive, notice, chosen] {
        if (alive->load() && notice) notice("File saved: " + chosen, "Dosya kaydedildi: " + chosen);
      });
      return;
    }
    QLOG(1, kViewerTag, "File not saved: cannot write %s", channels::escapeForLog(chosen).c_str());
    // From here on the wrapper answers for the file. If the post fails or the loop ends before the
    // task runs, destroying the closure keeps the file.
    auto back = std::make_shared<Returning>(std::move(f), name);
    // No further question is possible at the last attempt or once the saver is gone, so the file
    // is dealt with here on the worker.
    if (attempt >= kMaxSaveAttempts || !alive->load()) {
      std::optional<std::string> kept =
          back->file ? keepReceivedFile(*back->file, name) : std::nullopt;
      // Emptied because the outcome is settled; the wrapper's destructor would otherwise try to
      // keep the file a second time.
      back->file.reset();
      if (!kept) {
        QLOG(1, kViewerTag, "Received file lost: it can be neither saved nor kept");
        return;
      }
      QLOG(1, kViewerTag, "Received file not saved; kept as %s",
           channels::escapeForLog(*kept).c_str());
      (void)post([alive, notice, kept = *kept] {
        if (alive->load() && notice) {
          notice("Received file not saved; kept as " + kept,
                 "Alınan dosya kaydedilmedi; şurada saklandı: " + kept);
        }
      });
      return;
    }
    (void)post([this, alive, back, session, name, attempt, chosen] {
      // Runs on the GUI thread, and this may be used only after the test has passed.
      if (!alive->load() || !back->file) return;  // kept as `back` goes
      if (notice_) {
        notice_("File not saved: cannot write " + chosen,
                "Dosya kaydedilemedi: " + chosen + " yazılamıyor");
      }
      {
        std::lock_guard lock(mutex_);
        // Put at the front, so the user is asked about the file that just failed before any that
        // came later.
        queue_.push_front({session, name, std::move(back->file), attempt + 1});
        // When a picker is already open, its pump takes this entry next. Otherwise asking_ is
        // claimed under the lock and a pump is started below.
        if (asking_) return;  // the open picker's turn ends first
        asking_ = true;
      }
      pump();
    });
  };
  if (!mover_->move(std::move(file), chosen, true, std::move(progress), std::move(done))) {
    // The worker never got the job, so no callback will handle the file and it is kept here.
    keep(pending, true);
  }
}

// Needs a pending entry that still has its file, and empties it. The destructor passes false for
// tell, since its notice could reach an owner that is itself being taken down.
void ReceivedFileSaver::keep(Pending& pending, bool tell) {
  const std::optional<std::string> kept = keepReceivedFile(*pending.file, pending.name);
  pending.file.reset();
  if (!kept) {
    QLOG(1, kViewerTag, "Received file lost: it can be neither saved nor kept");
    return;
  }
  QLOG(1, kViewerTag, "Received file not saved; kept as %s", channels::escapeForLog(*kept).c_str());
  if (tell && notice_) {
    notice_("Received file not saved; kept as " + *kept,
            "Alınan dosya kaydedilmedi; şurada saklandı: " + *kept);
  }
}

}  // namespace quendix::app
