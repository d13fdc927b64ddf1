/*
 * The model behind a file dialog that opens a file, picks a folder or chooses a save name; it
 * holds state and draws nothing but the overwrite question. The option builders fill
 * FilePickerOptions, and the constructor lists the start folder. Navigation goes through
 * openFolder, which replaces the entry list, the current folder and the selection together.
 * Choices go through accept, which either moves into a folder, sets error_ and stays open, or ends
 * in finish. The state leaves kOpen once, to accepted or cancelled, and result gives a path after
 * acceptance.
 */
#include "app/FilePicker.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "channels/FileTransferWindowModel.h"
#include "channels/FileTransferWire.h"
#include "platform/Utf8.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/MessageBox.h"

namespace quendix::app {

namespace fs = std::filesystem;

namespace {

// Independent of the locale; bytes of multi-byte UTF-8 characters pass through unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// '*' any run, '?' one byte; ASCII letters match either case.
bool globMatch(std::string_view name, std::string_view pattern) {
  size_t n = 0, p = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || lowerAscii(pattern[p]) == lowerAscii(name[n]))) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and first lets it stand for nothing. On a later mismatch the branch
      // below goes back and lets it take one byte more. With "*.png" and "a.tar.png" the first '.'
      // matches but 't' is not 'p', so the star grows until it covers "a.tar".
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up; trailing stars may stand for nothing, but other pattern bytes left over
  // mean no match.
  return p == pattern.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Absolute and lexically normal, without a trailing '/' (except the root itself).
std::string normalised(const std::string& path) {
  // Works on the text alone and does not resolve links: "/home/u/../v/" becomes "/home/v". A
  // relative path stays relative, so callers pass absolute ones.
  std::string s = fs::path(path).lexically_normal().string();
  // POSIX leaves a leading "//" to the implementation; here it is the root.
  while (s.size() > 1 && s[0] == '/' && s[1] == '/') s.erase(0, 1);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::string("/") : s;
}

// Ignores ASCII case first, then puts the shorter name first, then compares exact bytes, so
// "README" comes before "readme". Without the last step two such names would count as equal and
// their order could change between listings.
bool nameLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = lowerAscii(a[i]);
    const char y = lowerAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

// Tries the patterns between semicolons one by one; spaces around them do not count, so "*.png;
// *.jpg" works. An empty list matches nothing.
bool matchesFilter(const std::string& name, const std::string& patterns) {
  std::string_view rest = patterns;
  while (true) {
    const size_t semi = rest.find(';');
    const std::string_view pattern = trim(rest.substr(0, semi));
    // "*.*" is every file, with an extension or not.
    if (pattern == "*.*" || pattern == "*") return true;
    if (!pattern.empty() && globMatch(name, pattern)) return true;
    if (semi == std::string_view::npos) return false;
    rest.remove_prefix(semi + 1);
  }
}

FilePickerOptions folderPickerOptions(const std::string& title, bool english,
                                      const std::string& startFolder) {
  FilePickerOptions options;
  options.mode = FilePickerMode::kFolder;
  options.title = title;
  options.english = english;
  if (!startFolder.empty() && startFolder.front() == '/') {
    // A folder not made yet (a recording folder before the first recording): its nearest
    // existing parent.
    std::error_code error;
    // Goes up one level at a time and ends at "/", which has no relative part. For
    // "/home/u/Videos/New" with only "/home/u" on disk the result is "/home/u". A relative start
    // folder is left out, and the constructor then falls back to the documents folder.
    std::filesystem::path at = std::filesystem::path(startFolder).lexically_normal();
    while (at.has_relative_path() && !std::filesystem::exists(at, error)) at = at.parent_path();
    options.folder = at.string();
  }
  return options;
}

FilePickerOptions imagePickerOptions(const std::string& title, bool english) {
  FilePickerOptions options;
  options.mode = FilePickerMode::kOpen;
  options.title = title;
  options.english = english;
  options.filters = {{"Images", "*.png;*.jpg;*.jpeg;*.bmp"}, {"All Files", "*.*"}};
  return options;
}

FilePickerOptions savePickerOptions(const std::string& title, const std::string& suggestedName,
                                    const std::string& folder, bool english) {
  FilePickerOptions options;
  options.mode = FilePickerMode::kSave;
  options.title = title;
  options.suggestedName = suggestedName;
  options.folder = folder;
  options.english = english;
  return options;
}

FilePicker::FilePicker(FilePickerOptions options) : options_(std::move(options)) {
  name_ = options_.suggestedName;
  std::string start = options_.folder;
  if (start.empty() || start.front() != '/') start = channels::documentsFolder();
  if (start.empty() || start.front() != '/') start = "/";
  // A folder that cannot be read still becomes the current one, so ".." leads out of it.
  folder_ = normalised(start);
  // openFolder changes no entries when it fails, so the list is set here by hand. Its error text
  // stays in error_ for display.
  if (!openFolder(folder_)) {
    entries_.clear();
    if (folder_ != "/") entries_.push_back({"..", true, true, 0});
  }
}

std::string FilePicker::text(const char* english, const char* turkish) const {
  return options_.english ? english : turkish;
}

std::optional<std::string> FilePicker::result() const {
  if (state_ != State::kAccepted) return std::nullopt;
  return result_;
}

std::string FilePicker::childPath(const std::string& name) const {
  // The root needs its own case, or a child would become "//name".
  return folder_ == "/" ? "/" + name : folder_ + "/" + name;
}

// Collects into local lists and commits them at the end, so a folder that fails to open, or fails
// halfway through, leaves the shown folder, entries and selection as they were. Expects an
// absolute path.
bool FilePicker::openFolder(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  const std::string target = normalised(path);
  std::error_code ec;
  std::vector<Entry> folders;
  std::vector<Entry> files;
  fs::directory_iterator it(target, fs::directory_options::none, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;  // hidden, and "." and ".."
    // Kept apart from ec, which ends the loop: one unreadable entry is skipped and the rest are
    // still listed.
    std::error_code statError;
    const fs::file_status status = it->status(statError);  // through links
    if (statError) continue;  // a dangling link: nothing to open or save over here
    if (fs::is_directory(status)) {
      folders.push_back({name, true, false, 0});
    } else if (fs::is_regular_file(status) && options_.mode != FilePickerMode::kFolder) {
      // Devices, pipes and sockets are no files to open; a pipe would block the reader.
      if (!options_.filters.empty() &&
          !matchesFilter(name, options_.filters[filterIndex_].patterns)) {
        continue;
      }
      std::error_code sizeError;
      const uintmax_t size = it->file_size(sizeError);
      files.push_back({name, false, false, sizeError ? 0 : static_cast<uint64_t>(size)});
    }
  }
  if (ec) {
    error_ = text("Cannot open folder: ", "Klasör açılamıyor: ") + displayName(target) + " (" +
             ec.message() + ")";
    return false;
  }
  // Folders and files are sorted separately, so the rows are "..", then folders, then files.
  auto byName = [](const Entry& a, const Entry& b) { return nameLess(a.name, b.name); };
  std::sort(folders.begin(), folders.end(), byName);
  std::sort(files.begin(), files.end(), byName);
  entries_.clear();
  if (target != "/") entries_.push_back({"..", true, true, 0});
  entries_.insert(entries_.end(), folders.begin(), folders.end());
  entries_.insert(entries_.end(), files.begin(), files.end());
  folder_ = target;
  selection_ = -1;
  error_.clear();
  return true;
}

// Accepts an absolute path, "~" or "~/...", or a name relative to the current folder. "~bob" is
// not expanded and means an entry of that name here. True means that the typed path's folder is
// now shown, which may still leave a message in error_.
bool FilePicker::goTo(const std::string& typed) {
  if (state_ != State::kOpen) return false;
  const std::string_view given = trim(typed);
  if (given.empty()) {
    error_ = text("Type a folder path", "Bir klasör yolu yazın");
    return false;
  }
  std::string path(given);
  if (path == "~" || path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') {
      error_ = text("The home folder is not known", "Ana klasör bilinmiyor");
      return false;
    }
    path = std::string(home) + path.substr(1);
  } else if (path.front() != '/') {
    path = childPath(path);
  }
  path = normalised(path);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) return openFolder(path);
  if (fs::is_regular_file(status) && options_.mode != FilePickerMode::kFolder) {
    const std::string name = fs::path(path).filename().string();
    // The parent must be listed first, because select works on rows of entries_.
    if (!openFolder(fs::path(path).parent_path().string())) return false;
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return !e.isFolder && e.name == name; });
    if (it == entries_.end()) {
      // A file the type box hides: the folder is shown, the file is not taken.
      error_ = text("Not a file of this type: ", "Bu türde bir dosya değil: ") + displayName(name);
      return true;
    }
    select(static_cast<int>(it - entries_.begin()));
    // In open mode typing a full file path is a complete choice. In save mode it fills the name
    // field, and the user still confirms.
    if (options_.mode == FilePickerMode::kOpen) accept();
    return true;
  }
  // Tested before ec, so a missing path gets its own wording even if ec is set as well.
  if (status.type() == fs::file_type::not_found) {
    error_ = options_.mode == FilePickerMode::kFolder
                 ? text("This folder does not exist: ", "Bu klasör yok: ") + displayName(path)
                 : text("This path does not exist: ", "Bu yol yok: ") + displayName(path);
  } else if (ec) {
    error_ = text("Cannot open folder: ", "Klasör açılamıyor: ") + displayName(path) + " (" +
             ec.message() + ")";
  } else {
    error_ = text("Not a folder: ", "Bir klasör değil: ") + displayName(path);
  }
  return false;
}

void FilePicker::up() {
  if (folder_ == "/") return;
  (void)openFolder(fs::path(folder_).parent_path().string());
}

void FilePicker::refresh() {
  const int selection = selection_;
  // Restored by row, not by name. If the list shrank past that row, the -1 set by openFolder
  // stays.
  if (openFolder(folder_) && selection < static_cast<int>(entries_.size())) selection_ = selection;
}

void FilePicker::select(int index) {
  selection_ = index >= 0 && index < static_cast<int>(entries_.size()) ? index : -1;
  if (selection_ < 0) return;
  const Entry& entry = entries_[static_cast<size_t>(selection_)];
  // A click on a file offers its name for saving; a click on a folder keeps what was typed.
  if (options_.mode == FilePickerMode::kSave && !entry.isFolder) name_ = entry.name;
}

void FilePicker::setName(std::string name) { name_ = std::move(name); }

void FilePicker::setFilter(size_t index) {
  if (index >= options_.filters.size() || index == filterIndex_) return;
  filterIndex_ = index;
  refresh();
  // Under another filter the same row may be a different file, so the selection that refresh
  // restored is dropped.
  selection_ = -1;
}

void FilePicker::activate(int index) {
  if (state_ != State::kOpen || index < 0 || index >= static_cast<int>(entries_.size())) return;
  // A copy, because opening a folder rebuilds entries_ and would leave a reference dangling.
  const Entry entry = entries_[static_cast<size_t>(index)];
  if (entry.isUp) return up();
  if (entry.isFolder) {
    (void)openFolder(childPath(entry.name));
    return;
  }
  select(index);
  accept();
}

// A selected folder is entered here even in folder mode, while accept would return it as the
// choice.
void FilePicker::enter() {
  if (selection_ >= 0 && entries_[static_cast<size_t>(selection_)].isFolder) {
    return activate(selection_);
  }
  accept();
}

void FilePicker::accept() {
  if (state_ != State::kOpen) return;
  const Entry* selected = selection_ >= 0 ? &entries_[static_cast<size_t>(selection_)] : nullptr;
  switch (options_.mode) {
    case FilePickerMode::kFolder:
      // The ".." row is no choice of its own; with it, a file or nothing selected, the current
      // folder is the answer.
      if (selected != nullptr && selected->isFolder && !selected->isUp) {
        return finish(childPath(selected->name));
      }
      return finish(folder_);
    case FilePickerMode::kOpen: {
      if (selected == nullptr) {
        error_ = text("Select a file", "Bir dosya seçin");
        return;
      }
      if (selected->isFolder) return activate(selection_);
      const std::string path = childPath(selected->name);
      std::error_code ec;
      // The list may be older than the disk, so the file is checked again before it is returned.
      if (!fs::is_regular_file(path, ec)) {
        error_ =
            text("The file no longer exists: ", "Dosya artık yok: ") + displayName(selected->name);
        return;
      }
      return finish(path);
    }
    case FilePickerMode::kSave:
      return acceptSave();
  }
}

void FilePicker::acceptSave() {
  const std::string name = name_;
  if (name.empty()) {
    error_ = text("Enter a file name", "Bir dosya adı girin");
    return;
  }
  // One component of the current folder: no '/', no "..", no control characters.
  if (channels::componentName(name) != name) {
    error_ = text("This file name is not valid", "Bu dosya adı geçerli değil");
    return;
  }
  const std::string path = childPath(name);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // status follows a link and symlink_status does not. A link to a missing target is not_found for
  // the first but still a link for the second, so the name counts as taken and the user is asked.
  const fs::file_status linkStatus = fs::symlink_status(path, ec);
  if (fs::is_directory(status)) {
    // A folder's name goes into that folder, as typing a path there would.
    if (openFolder(path)) name_.clear();
    return;
  }
  if (linkStatus.type() == fs::file_type::not_found) return finish(path);
  if (!fs::is_regular_file(status) && !fs::is_symlink(linkStatus)) {
    error_ =
        text("Cannot save over this name: ", "Bu adın üzerine kaydedilemez: ") + displayName(name);
    return;
  }
  // After a refusal the picker stays open with the name kept.
  if (askOverwrite(name, path)) finish(path);
}

// The confirmOverwrite hook, when set, replaces the box. Without a running event loop nobody can
// be asked, so the answer is no and nothing is replaced.
bool FilePicker::askOverwrite(const std::string& name, const std::string& path) {
  if (options_.confirmOverwrite) return options_.confirmOverwrite(name, path);
  constexpr int kReplace = 0;
  constexpr int kCancel = 1;
  platform::gui::MessageBoxSpec spec;
  spec.title = options_.title;
  spec.message = options_.english
                     ? "\"" + displayName(name) + "\" already exists.\nDo you want to replace it?"
                     : "\"" + displayName(name) + "\" zaten var.\nDeğiştirmek istiyor musunuz?";
  spec.warning = true;
  spec.buttons = {{kReplace, text("Replace", "Değiştir"), true, false},
                  {kCancel, text("Cancel", "İptal"), false, true}};
  // Asked over the picker's own window, inside its loop.
  platform::gui::EventLoop* loop = platform::gui::EventLoop::current();
  if (loop == nullptr) return false;
  return platform::gui::showMessageBox(*loop, loop->modalWindow(), spec, kCancel) == kReplace;
}

void FilePicker::cancel() {
  // An accepted picker stays accepted: a late cancel does not take the result back.
  if (state_ == State::kOpen) state_ = State::kCancelled;
}

// The one place that sets kAccepted; result_ is filled first.
void FilePicker::finish(std::string path) {
  result_ = normalised(path);
  state_ = State::kAccepted;
  error_.clear();
}

// For messages, not for paths: the result keeps the name's own bytes. Control characters,
// including DEL and U+0080 to U+009F, and bad UTF-8 become U+FFFD, so a line feed in a file name
// cannot break a message into two lines.
std::string FilePicker::displayName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (const char32_t c : platform::decodeUtf8(name, platform::BadUtf8::kReplace)) {
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    platform::appendUtf8(out, control ? U'\uFFFD' : c);
  }
  return out;
}

}  // namespace quendix::app
