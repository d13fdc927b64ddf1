#pragma once
// The file-transfer window of one viewer session: both folder panes, the transfer cards, the
// conflict question and the saving of downloads, drawn like the main window (Canvas, Inter and
// the icon font, a CPU image shown through the window's GL context). The state lives in
// `channels::FileTransferWindowModel`; this is its view and the glue to the session's
// `FileTransferClient`, whose callbacks reach the window only as posted, owned payloads.
// GUI thread only.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "channels/FileTransferClient.h"
#include "channels/FileTransferWire.h"
#include "platform/gui/KeyTranslator.h"
#include "platform/gui/VideoPresenter.h"
#include "viewer_windows/MenuSeams.h"

namespace quendix::channels {
class FileTransferClient;
class ReceivedFile;
class ReceivedFileMover;
class FileTransferWindowModel;
struct TransferRow;
}  // namespace quendix::channels
namespace quendix::platform::gui {
class EventLoop;
class Window;
}  // namespace quendix::platform::gui
namespace quendix::viewer {
class ViewerController;
}

namespace quendix::app {

// The conflict question's texts, in the window's language.
struct ConflictQuestion {
  std::string title;
  std::string sentence;
  std::string content;  // the sentence's details: both files' names and sizes
  std::string replace, skip, cancel;
};

// The questions the window asks the user. GUI thread; nothing blocks: the window asks one
// question at a time and waits for its answer while the loop runs on. Tests answer themselves.
class FileTransferDialogs {
 public:
  static constexpr int kReplace = 0;
  static constexpr int kSkip = 1;
  static constexpr int kCancel = 2;
  using Answer = std::function<void(int)>;
  virtual ~FileTransferDialogs() = default;
  // Shows `question` and returns; `answer` is called once on the GUI thread with kReplace,
  // kSkip or kCancel (closing the question any other way), possibly before this returns.
  virtual void askConflict(const ConflictQuestion& question, Answer answer) = 0;
};

// The texts of a conflict question about `name` (source and existing sizes; `path` of the
// existing file, "" when unknown).
[[nodiscard]] ConflictQuestion conflictQuestion(const std::string& name, const std::string& path,
                                                uint64_t sourceSize, uint64_t existingSize,
                                                bool english);

class FileTransferWindow {
 public:
  static constexpr int kWidth = 1100;
  static constexpr int kHeight = 600;
  static constexpr int kHeaderHeight = 22;  // list column titles
  static constexpr int kRowHeight = 20;
  // Conflict questions waiting behind the open one; a host's further conflicts are skipped.
  static constexpr size_t kMaxWaitingQuestions = 16;

  // Hit ids of the controls.
  enum HitId : int {
    kNone = 0,
    kLocalList = 1001,
    kRemoteList = 1002,
    kLocalBack = 1010,
    kLocalUp = 1011,
    kLocalHome = 1012,
    kLocalRefresh = 1013,
    kLocalPath = 1014,
    kRemoteBack = 1020,
    kRemoteUp = 1021,
    kRemoteHome = 1022,
    kRemoteRefresh = 1023,
    kRemotePath = 1024,
    kUpload = 1030,
    kDownload = 1031,
    kCardClose = 1100,
  };
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    [[nodiscard]] bool contains(int px, int py) const {
      return px >= x && py >= y && px < x + width && py < y + height;
    }
  };
  // The controls of an r × b client area.
  struct Layout {
    Rect localCaption, remoteCaption, upload, download, localButtons[4], localPath,
        remoteButtons[4], remotePath, localList, remoteList, status, transfersCaption, panel;
  };
  [[nodiscard]] static Layout layoutFor(int r, int b);
  // The transfer card i of an r × b client area; nothing when it does not fit completely.
  [[nodiscard]] static std::optional<Rect> cardRect(int i, int r, int b);
  // The row whose close band (x, y) lies in, or -1.
  [[nodiscard]] static int closeMarkRow(int x, int y, int r, size_t rows);

  struct Options {
    bool english = true;
    std::string localFolder;  // empty: the documents folder
    // Null: the window's own question, drawn over its panes.
    FileTransferDialogs* dialogs = nullptr;
    // Steady milliseconds for the speed samples; empty: the system clock.
    std::function<int64_t()> steadyMs;
    // Called on the GUI thread after the window was closed by the user (the owner may then
    // release the object).
    std::function<void()> onClosed;
    // Where downloads are moved to their folder off the GUI thread; null: the window's own.
    std::shared_ptr<channels::ReceivedFileMover> saveMover;
    // The viewer window the window belongs to (kept above it by the window manager); read
    // only while the window is made. Null: a window of its own.
    const platform::gui::Window* owner = nullptr;
  };

  FileTransferWindow(platform::gui::EventLoop& loop, channels::FileTransferClient& client,
                     Options options);
  // Unhooks the client's callbacks and destroys the window.
  ~FileTransferWindow();
  FileTransferWindow(const FileTransferWindow&) = delete;
  FileTransferWindow& operator=(const FileTransferWindow&) = delete;

  // Opens the window (listing both panes), or raises it when it is open. False when the
  // window could not be made.
  bool show();
  [[nodiscard]] bool isOpen() const;
  [[nodiscard]] channels::FileTransferClient& client() const { return client_; }
  [[nodiscard]] platform::gui::Window* window() const { return window_.get(); }
  [[nodiscard]] const channels::FileTransferWindowModel& model() const { return *model_; }
  [[nodiscard]] int localSelection() const { return local_.selection; }
  [[nodiscard]] int remoteSelection() const { return remote_.selection; }
  [[nodiscard]] int renderCount() const { return renderCount_; }
  // Whether a conflict question is open, and how many wait behind it.
  [[nodiscard]] bool questionOpen() const { return asking_; }
  [[nodiscard]] size_t waitingQuestions() const { return questions_.size(); }
  // The window's own question: its box and the button of `answer`, in client pixels.
  [[nodiscard]] Rect questionBox() const;
  [[nodiscard]] Rect questionButton(int answer) const;
  // The BGRA pixels of the last frame drawn (stride = width × 4).
  [[nodiscard]] const std::vector<uint8_t>& lastFrame(int& width, int& height) const;

  // Input, as the window's handlers deliver it (client pixels).
  void onButton(int button, bool down, int x, int y, int clicks);
  void onWheel(int delta120, int x, int y);
  void onKey(const platform::gui::KeyEvent& key);
  // Marks the window for one repaint on the next loop turn.
  void invalidate();

  // The buttons' actions.
  void uploadSelected();
  void downloadSelected();
  void closeTransferRow(size_t index);

 private:
  struct Mailbox;
  struct Resources;
  class OwnQuestion;
  struct Question {
    ConflictQuestion question;
    FileTransferDialogs::Answer answer;
  };
  // Queues a conflict question; over the bound it is answered kCancel at once.
  void ask(ConflictQuestion question, FileTransferDialogs::Answer answer);
  void askNext();
  void answerOwnQuestion(int answer);
  void drawQuestion();
  struct ListView {
    int selection = -1;
    int scroll = 0;  // first visible row
  };
  void hookCallbacks();
  void unhookCallbacks();
  void releaseGl();
  void render();
  void draw();
  void runCommand(int id);
  void clickList(bool remote, int x, int y, int clicks);
  void moveSelection(bool remote, int delta);
  void openSelected(bool remote);
  void keepVisible(bool remote);
  [[nodiscard]] int visibleRows(bool remote) const;
  [[nodiscard]] Layout currentLayout() const;
  // Posted payloads, on the GUI thread.
  void onListing(const std::string& requestId, const std::string& path,
                 const std::vector<channels::DirEntry>& entries, const std::string& error);
  void onProgress(const std::string& id, int done, int total, bool upload);
  void onReceived(const std::string& id, const std::string& name,
                  std::shared_ptr<channels::ReceivedFile> file);
  // Moves the file to its folder on the mover's worker; the card stays active, the status
  // line showing how far, until onSaved.
  void saveReceived(const std::string& id, const std::string& folder, const std::string& name,
                    std::shared_ptr<channels::ReceivedFile> file, bool replace);
  void onSaveProgress(const std::string& name, uint64_t done, uint64_t total);
  // `kept`: where a file that could not be saved was kept (empty: lost, or saved).
  void onSaved(const std::string& id, const std::string& folder, bool moved,
               const std::optional<std::string>& kept);
  void refreshLocalPane(const std::string& folder);
  // A download that could not be saved is kept in the received folder; the status says where.
  void keepUnsaved(channels::ReceivedFile& file, const std::string& name);
  void onError(const std::string& id, const std::string& reason);
  void onConflict(const std::string& id, const std::string& name, const std::string& path,
                  uint64_t newSize, uint64_t existingSize);
  void afterModelChange();
  [[nodiscard]] std::string text(const char* english, const char* turkish) const;

  platform::gui::EventLoop& loop_;
  channels::FileTransferClient& client_;
  Options options_;
  std::unique_ptr<FileTransferDialogs> ownDialogs_;
  std::unique_ptr<channels::FileTransferWindowModel> model_;
  std::unique_ptr<platform::gui::Window> window_;
  std::unique_ptr<Resources> resources_;
  std::shared_ptr<Mailbox> mailbox_;
  // The client's handlers as the window found them, put back when it closes.
  channels::FileTransferSlots previous_;
  bool hooked_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Saves downloads off the GUI thread; let go of first when the window goes.
  std::shared_ptr<channels::ReceivedFileMover> mover_;
  ListView local_;
  ListView remote_;
  bool remoteFocused_ = false;
  bool dirty_ = true;
  bool repaintPosted_ = false;
  bool inDialog_ = false;
  bool asking_ = false;
  std::deque<Question> questions_;
  // The window's own question while it is open.
  std::optional<ConflictQuestion> ownQuestion_;
  FileTransferDialogs::Answer ownAnswer_;
  unsigned long long questionsRefused_ = 0;
  // Transfers whose conflict question the user has not answered yet, and those the user
  // chose not to copy (uploads and downloads alike): neither is an error, so neither card is
  // drawn as one.
  std::set<std::string> awaitingAnswer_;
  std::set<std::string> skipped_;
  int renderCount_ = 0;
  platform::gui::BgraImage frame_;
};

// The process's one file-transfer window, behind the session menu's seam: `show` of another
// controller's session deletes the open window first; `closeAny` on disconnect.
class FileTransferWindowSlot final : public viewer_windows::FileTransferWindows {
 public:
  explicit FileTransferWindowSlot(platform::gui::EventLoop& loop) : loop_(loop) {}
  ~FileTransferWindowSlot() override;
  // Opens the window of `client`'s session as a window of `owner` (when given), or raises it.
  void show(channels::FileTransferClient& client, bool english,
            const platform::gui::Window* owner = nullptr);
  void closeAny() override;
  void show(viewer::ViewerController* controller, platform::gui::Window* owner,
            bool english) override;
  // Closes the window when it belongs to `client` (the session is going away).
  void closeFor(const channels::FileTransferClient& client);
  // The host withdrew the permission: an open window of `client` closes, with its log line.
  void closeOnRevoke(const channels::FileTransferClient& client);
  [[nodiscard]] FileTransferWindow* current() const { return window_.get(); }
  // Tests: the dialogs every window of this slot asks.
  FileTransferDialogs* dialogs = nullptr;

 private:
  platform::gui::EventLoop& loop_;
  std::unique_ptr<FileTransferWindow> window_;
};

// The session menu's "File Transfer" command: opens (or raises) the window of `controller`'s
// session in `slot`.
void openFileTransferWindow(FileTransferWindowSlot& slot, viewer::ViewerController& controller,
                            bool english);

// The save form of the main window's file picker: the chosen path, nothing when cancelled or
// when no picker exists on this desktop.
using SaveFilePicker = std::function<std::optional<std::string>(
    const std::string& title, const std::string& suggestedName, const std::string& folder)>;

// Keeps a received file that could not go where the user wanted: moved, under its own name
// made one component (numbered when taken), into the folder it arrived in, with the user's
// ordinary file mode. The path it now has; nothing when it could not be kept.
std::optional<std::string> keepReceivedFile(channels::ReceivedFile& file, const std::string& name);

// "Save Received File": the default handler of a received file that no file-transfer window
// claims. GUI thread (posted), except reserve/release. One question at a time: files arriving
// while the picker is open wait their turn. The number of files is decided when they are
// offered: reserve() holds a place for an offer and refuses one beyond kMaxWaiting behind the
// open picker, so a file once accepted is never removed unasked. A file is removed only when
// the user declines it; one whose save fails is asked about again, then kept in the folder it
// arrived in; one whose session ended is still asked about.
class ReceivedFileSaver {
 public:
  static constexpr size_t kMaxWaiting = 4;
  // Files in hand at once: the one being asked about and those waiting behind it, reserved
  // ones included.
  static constexpr size_t kCapacity = kMaxWaiting + 1;
  // Times the picker is shown for one file whose saves fail.
  static constexpr int kMaxSaveAttempts = 2;
  // Tells the user where a file that could not be saved was kept (English, Turkish).
  using Notice = std::function<void(const std::string& english, const std::string& turkish)>;

  // Runs a task on the GUI thread; false when it could not be posted.
  using GuiPost = std::function<bool(std::function<void()>)>;

  // Clears what a crashed viewer left in the received-files folder; complete files are kept
  // and the notice says where (posted, with `post`). With `post`, a chosen
  // file is moved on `mover` (its own when null) while the GUI thread runs on, the notice
  // showing how far, and the outcome comes back through `post`; without, it is moved at once.
  explicit ReceivedFileSaver(SaveFilePicker picker, Notice notice = {}, GuiPost post = {},
                             std::shared_ptr<channels::ReceivedFileMover> mover = nullptr);
  // Files still waiting (the process ends) are kept where they are, not removed.
  ~ReceivedFileSaver();
  ReceivedFileSaver(const ReceivedFileSaver&) = delete;
  ReceivedFileSaver& operator=(const ReceivedFileSaver&) = delete;

  // Any thread: holds a place for transfer `transferId` of `session`; false when every place
  // is taken (the offer is then refused).
  [[nodiscard]] bool reserve(uint64_t session, const std::string& transferId);
  // Any thread: the transfer ended without a file; its place is free again.
  void release(uint64_t session, const std::string& transferId);

  // A whole file for the user to save; takes the reserved place of (session, transferId) when
  // there is one. A file without a place that finds none free is kept, not removed.
  void save(uint64_t session, const std::string& transferId, const std::string& name,
            std::shared_ptr<channels::ReceivedFile> file);
  void save(uint64_t session, const std::string& name,
            std::shared_ptr<channels::ReceivedFile> file) {
    save(session, {}, name, std::move(file));
  }
  // Bytes handed over whole: stored to a private file first.
  void save(uint64_t session, const std::string& transferId, const std::string& name,
            const std::vector<uint8_t>& bytes);
  void save(uint64_t session, const std::string& name, const std::vector<uint8_t>& bytes) {
    save(session, {}, name, bytes);
  }
  // The session ended: its places for files still coming are free again. Its whole files are
  // still asked about.
  void forget(uint64_t session);
  [[nodiscard]] size_t waiting() const;
  [[nodiscard]] size_t reserved() const;

 private:
  struct Pending {
    uint64_t session = 0;
    std::string name;
    std::shared_ptr<channels::ReceivedFile> file;
    int attempt = 1;  // the picker's showing for this file
  };
  [[nodiscard]] size_t heldLocked() const {
    return reserved_.size() + queue_.size() + (asking_ ? 1 : 0);
  }
  // Asks about the files in the queue, one at a time, unless that is under way.
  void pump();
  void ask(Pending& pending);
  // A failed save: false when it was the last try (the file is then kept).
  bool failedSave(Pending& pending, const std::string& chosen);
  void moveOnWorker(Pending pending, const std::string& chosen);
  // Keeps the file in the received folder; `tell` says where through the notice too.
  void keep(Pending& pending, bool tell);
  // Tells, through the notice, where the complete files an earlier run left were kept.
  void tellKeptFromEarlierRun(const std::vector<std::string>& kept, const std::string& folder);

  SaveFilePicker picker_;
  Notice notice_;
  GuiPost post_;
  std::shared_ptr<channels::ReceivedFileMover> mover_;
  // Posted outcomes act only while the saver lives; moves that end after it are kept.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  // Guards the places: reserve/release come from the channel threads.
  mutable std::mutex mutex_;
  std::set<std::pair<uint64_t, std::string>> reserved_;
  std::deque<Pending> queue_;
  bool asking_ = false;
};

}  // namespace quendix::app
