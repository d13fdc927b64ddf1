#pragma once
// The folders beneath the host's transfer root that viewers' uploads were written into,
// remembered in a small file of the host's, so that the next start can remove the upload
// temporaries (".quendix-<16 hex>.part") that a process which died mid-upload left there. Only
// files of that exact name are touched, only regular files of this user that no living process
// holds (an upload holds a lock on its temporary), and only in folders reached beneath the root
// without following a symlink. It also knows this process's open upload temporaries, so that a
// stop cut short before the uploads' own teardown still removes them. Thread-safe.
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quendix::channels {

class UploadFolders {
 public:
  // At most this many folders are remembered; the oldest go first.
  static constexpr size_t kMaxFolders = 64;

  // `root`: the absolute folder uploads are written beneath; `journal`: the file that lists
  // the folders (made 0600; its folder is created when missing).
  UploadFolders(std::string root, std::string journal);
  ~UploadFolders();
  UploadFolders(const UploadFolders&) = delete;
  UploadFolders& operator=(const UploadFolders&) = delete;

  // Removes the upload temporaries an earlier run left in the remembered folders; the count
  // removed. Folders where nothing is held any more are forgotten.
  size_t removeLeftovers();

  // Remembers `relativeFolder` (beneath the root, "." for the root itself) before an upload's
  // temporary is made there; false when it could not be recorded.
  bool remember(const std::string& relativeFolder);

  [[nodiscard]] std::vector<std::string> folders() const;

  // An upload's temporary `name` in `folderFd`, open as `fileFd`, from its making until it is
  // renamed or removed. False once removeOpen() ran: the process is ending, and the upload
  // removes the file itself and is refused.
  [[nodiscard]] bool holdOpen(int folderFd, int fileFd, const std::string& name);
  void releaseOpen(const std::string& name);
  // The process is ending, its uploads' teardown maybe not reached: removes the temporaries
  // still held open (the very files made, by folder and inode) and takes none afterwards. Any
  // thread, waits on none; the count removed.
  size_t removeOpen();

  // Whether `name` is an upload temporary's: ".quendix-" + 16 lowercase hex digits + ".part".
  [[nodiscard]] static bool isUploadTemporary(std::string_view name);
  // The journal's folders: one relative path a line; lines that could lead outside the root
  // (absolute, "..", empty components) or are over-long are dropped.
  [[nodiscard]] static std::vector<std::string> parseJournal(std::string_view text);

 private:
  bool writeLocked();

  std::string root_;
  std::string journal_;
  mutable std::mutex mutex_;
  std::vector<std::string> folders_;  // oldest first
  bool writeFailedLogged_ = false;

  struct Open {
    int folderFd = -1;  // a duplicate, closed when the temporary is let go
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::mutex openMutex_;
  std::map<std::string, Open> open_;  // by the temporary's name (random)
  bool openClosed_ = false;
};

}  // namespace quendix::channels
