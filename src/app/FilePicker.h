#pragma once
// The main window's own file picker (no desktop dialog is at hand under SDL): choose a folder,
// open a file or name a file to save. `FilePicker` is its headless model; `runFilePicker` shows
// it as a modal window and answers synchronously, like a system dialog. GUI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quendix::platform::gui {
class EventLoop;
}

namespace quendix::app {

enum class FilePickerMode { kFolder, kOpen, kSave };

// One entry of the type list: a label and its patterns ("*.png;*.jpg"; "*.*" is every file).
struct FileFilter {
  std::string label;
  std::string patterns;
};

struct FilePickerOptions {
  FilePickerMode mode = FilePickerMode::kOpen;
  std::string title;                // UTF-8
  std::string folder;               // where it starts; empty or not absolute: the documents folder
  std::string suggestedName;        // the name box's first text (save)
  std::vector<FileFilter> filters;  // the first one applies at start; empty: every file
  bool english = true;
  // Asked before an existing file is chosen for saving; true replaces it. Empty: the system's
  // message box.
  std::function<bool(const std::string& name, const std::string& path)> confirmOverwrite;
};

// The three forms the main window asks for; a folder is chosen from `startFolder` on (the
// folder the setting names now, or its nearest existing parent) when given.
[[nodiscard]] FilePickerOptions folderPickerOptions(const std::string& title, bool english,
                                                    const std::string& startFolder = {});
// Pictures ("Images": PNG, JPEG, BMP) or "All Files".
[[nodiscard]] FilePickerOptions imagePickerOptions(const std::string& title, bool english);
[[nodiscard]] FilePickerOptions savePickerOptions(const std::string& title,
                                                  const std::string& suggestedName,
                                                  const std::string& folder, bool english);

// Whether `name` matches one of the ';'-separated glob patterns (`*`, `?`; ASCII letters
// without regard to case, as the patterns are written for any case of extension).
[[nodiscard]] bool matchesFilter(const std::string& name, const std::string& patterns);

// The picker's state: the current folder (absolute, normalised) and its listing, the
// selection, the name box and the answer. Names of the listing are single components from the
// folder itself; the answer is always an absolute, normalised path.
class FilePicker {
 public:
  struct Entry {
    std::string name;  // as the file system has it
    bool isFolder = false;
    bool isUp = false;  // ".."
    uint64_t size = 0;
  };
  enum class State { kOpen, kAccepted, kCancelled };

  explicit FilePicker(FilePickerOptions options);

  [[nodiscard]] const FilePickerOptions& options() const { return options_; }
  [[nodiscard]] FilePickerMode mode() const { return options_.mode; }
  [[nodiscard]] const std::string& folder() const { return folder_; }
  // ".." (unless at the root), then folders, then files of the filter (none when choosing a
  // folder); hidden names (leading '.') are left out; each group sorted by name.
  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
  // The line under the list: why the last step failed; empty when it did not.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] int selection() const { return selection_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] size_t filterIndex() const { return filterIndex_; }
  [[nodiscard]] State state() const { return state_; }
  // The chosen path once accepted.
  [[nodiscard]] std::optional<std::string> result() const;

  // Lists `path` (absolute) and makes it the current folder; when it cannot be read, the
  // folder and listing stay and error() says why. True when it changed.
  bool openFolder(const std::string& path);
  void up();
  void refresh();
  // -1 for none; a file chosen while saving puts its name in the name box.
  void select(int index);
  void setName(std::string name);
  void setFilter(size_t index);

  // A path typed into the path bar (absolute, "~" for the home folder, or relative to the
  // current folder): a folder is opened; a file is selected in its folder and, when opening,
  // answered. A path that is not there leaves everything as it was and error() says so. True
  // when the picker went there.
  bool goTo(const std::string& typed);

  // Enter or a double click on entry `index`: a folder opens; a file is the answer (open) or
  // its name is taken and saved under (save).
  void activate(int index);
  // The Enter key: opens the selected folder; anything else as accept().
  void enter();
  // The OK button (and Enter without a folder selected): the selected folder or else the
  // current one (folder), the selected file (open), the name box in the current folder
  // (save, asking before it replaces a file).
  void accept();
  void cancel();

  // A name as it is drawn: bytes that are not UTF-8 and control characters become U+FFFD.
  [[nodiscard]] static std::string displayName(const std::string& name);

 private:
  [[nodiscard]] std::string childPath(const std::string& name) const;
  [[nodiscard]] std::string text(const char* english, const char* turkish) const;
  void acceptSave();
  bool askOverwrite(const std::string& name, const std::string& path);
  void finish(std::string path);

  FilePickerOptions options_;
  std::string folder_;
  std::vector<Entry> entries_;
  std::string error_;
  int selection_ = -1;
  std::string name_;
  size_t filterIndex_ = 0;
  State state_ = State::kOpen;
  std::string result_;
};

// Shows the picker as a modal window over `loop` and returns the chosen path (nothing when
// cancelled, closed, or when the loop was told to quit meanwhile). GUI thread. The picker is a
// dialog of the window that has the keyboard (it asked), kept above it and raised by a press
// on any other window. Other windows keep painting and running their tasks and timers, but
// take no input until it closes. A second call while one picker is open returns nothing at
// once.
[[nodiscard]] std::optional<std::string> runFilePicker(platform::gui::EventLoop& loop,
                                                       const FilePickerOptions& options);

}  // namespace quendix::app
