/*
 * Derives the program's folders from environment variables, with fixed fallbacks, and offers small
 * helpers to test, create and join paths. Nothing is cached, so a changed variable takes effect at
 * the next call. The config, data and state lookups only build strings, while
 * privateTempDirectory() and makeDirectories() also create folders.
 */
#include "platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace quendix::platform {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && value[0] == '/') return value;  // XDG: relative values are ignored
  return fallback;
}

std::string home() {
  const char* value = std::getenv("HOME");
  return (value != nullptr && value[0] != '\0') ? value : "/tmp";
}

}  // namespace

std::string exeDirectory() {
  char buffer[4096];
  // readlink() adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The root keeps its slash: "/app" gives "/", while "/opt/bin/app" gives "/opt/bin".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string userConfigDirectory() { return envOr("XDG_CONFIG_HOME", home() + "/.config"); }
std::string userDataDirectory() { return envOr("XDG_DATA_HOME", home() + "/.local/share"); }
std::string userStateDirectory() { return envOr("XDG_STATE_HOME", home() + "/.local/state"); }

std::string machineDataDirectory() {
  const char* override = std::getenv("QUENDIX_MACHINE_DATA_DIR");
  if (override != nullptr && override[0] == '/') return override;
  if (isWritableDirectory("/var/lib")) return "/var/lib";
  return userDataDirectory();
}

std::string privateTempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  std::string dir = base + "/quendix-" + std::to_string(::getuid());
  // Serialises threads, so two first calls cannot interleave between the lstat() and the mkdir().
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  struct stat st {};
  // lstat() does not follow links, so a symbolic link under this name fails the folder test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    ::mkdir(dir.c_str(), 0700);
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    // Someone else holds the name: use a fresh private folder instead of trusting it.
    std::string pattern = base + "/quendix-XXXXXX";
    // mkdtemp() fills in the X characters in place and creates the folder with mode 0700.
    if (char* made = ::mkdtemp(pattern.data())) return made;
  }
  ::chmod(dir.c_str(), 0700);
  return dir;
}

bool isWritableDirectory(const std::string& path) {
  struct stat st {};
  // Creating an entry in a folder takes search permission as well as write permission.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), W_OK | X_OK) == 0;
}

bool makeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  // Starting at 1 skips a leading slash: "/a/b/c" creates "/a" and "/a/b" here, and the full path
  // after the loop.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) break;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // EEXIST is also what a plain file at the path gives, so the result depends on a folder really
  // being there.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace quendix::platform
