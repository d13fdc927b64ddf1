#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Starts a verified installer with administrator rights through the desktop's elevation
// helper. What runs is a sealed in-memory copy of the installer, never the file by its path:
// the downloaded file belongs to the user, and any process of the user could rewrite it
// between the digest check and the start. The argument list is fixed and no shell is
// involved. Any thread; blocks until the installer has started or the elevation ended.
namespace quendix::platform {

struct LaunchResult {
  enum class Kind { kStarted, kCancelled, kFailed };
  Kind kind = Kind::kFailed;
  int code = 0;  // kFailed: the errno of the spawn, or the elevation helper's exit status
};

// An installer's bytes in a sealed memory file (memfd with write, grow, shrink and seal
// seals): once made, no process can change them, so a digest taken from it holds for what
// runs. The descriptor is close-on-exec here and handed to the launched helper alone.
class SealedInstaller {
 public:
  // Copies the regular file at `path` (a symbolic link is not followed) and seals the copy.
  // Nothing when the file cannot be read, holds more than `maxBytes` or the copy cannot be
  // made or sealed; `error` then holds an errno value (EFBIG for the size).
  static std::unique_ptr<SealedInstaller> copyOf(const std::string& path, int64_t maxBytes,
                                                 int* error);
  ~SealedInstaller();
  SealedInstaller(const SealedInstaller&) = delete;
  SealedInstaller& operator=(const SealedInstaller&) = delete;

  int descriptor() const { return fd_; }
  // 64 lower-case hex digits of SHA-256 over the sealed bytes, read back from the copy
  // itself; "" when it cannot be read.
  std::string sha256Hex() const;
  // "/proc/self/fd/<n>": names the copy inside any process that holds descriptor n.
  std::string procPath() const;
  // Why the kernel could not start the copy on this computer as a program, or "" when it can:
  // an ELF executable or position-independent image of this process's class, byte order and
  // machine. The helper execs the copy by its descriptor's name and closes the descriptor on
  // the way, so nothing but such an image starts (a script's interpreter finds it gone).
  std::string executableImageProblem() const;

 private:
  explicit SealedInstaller(int fd) : fd_(fd) {}
  int fd_;
};

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Runs `<elevator> /proc/self/fd/<n> /S /UPGRADE` with the copy as descriptor n of the
  // helper, which execs it by that name: the kernel opens the sealed bytes, not a path the
  // user can change.
  virtual LaunchResult launch(const SealedInstaller& installer) = 0;
};

// The real one: `elevator` ("pkexec"; tests pass a stand-in) spawned in its own session with
// its standard streams on /dev/null. pkexec's exit status 126 (the authentication dialog was
// dismissed) is kCancelled; another exit before the installer was started is kFailed.
std::unique_ptr<InstallerLauncher> makeElevatedInstallerLauncher(std::string elevator = "pkexec");

}  // namespace quendix::platform
