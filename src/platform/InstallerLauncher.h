#pragma once

#include <memory>
#include <string>

// Starts a verified installer with administrator rights through the desktop's elevation
// helper. The argument list is fixed and no shell is involved. Any thread; blocks until the
// installer has started or the elevation ended.
namespace quendix::platform {

struct LaunchResult {
  enum class Kind { kStarted, kCancelled, kFailed };
  Kind kind = Kind::kFailed;
  int code = 0;  // kFailed: the errno of the spawn, or the elevation helper's exit status
};

class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // Runs `<elevator> <installer> /S /UPGRADE`.
  virtual LaunchResult launch(const std::string& installerPath) = 0;
};

// The real one: `elevator` ("pkexec"; tests pass a stand-in) spawned in its own session with
// its standard streams on /dev/null. pkexec's exit status 126 (the authentication dialog was
// dismissed) is kCancelled; another exit before the installer was started is kFailed.
std::unique_ptr<InstallerLauncher> makeElevatedInstallerLauncher(std::string elevator = "pkexec");

}  // namespace quendix::platform
