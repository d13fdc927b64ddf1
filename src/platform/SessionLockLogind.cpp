/*
 * Locks the user's session by running loginctl as a child process. lock() takes the session id
 * from the environment or asks loginctl for it, checks its form, and passes it to the command that
 * locks. Both commands go through run(), which spawns the child, collects its output if wanted and
 * waits for it to end.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/SessionLock.h"

extern char** environ;

namespace quendix::platform {

namespace {

// A logind session id is short and alphanumeric; anything else is not passed on.
bool plausibleSessionId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    // isalnum() is undefined for negative values, which a plain char above 0x7F may have, hence
    // the cast.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// Runs `argv` (argv[0] looked up on PATH, no shell); returns the exit status or -1. With
// `output`, the child's standard output is collected (bounded).
int run(const std::vector<std::string>& args, std::string* output, std::string& error) {
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn is
  // done.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    // O_CLOEXEC keeps the pipe's own descriptors out of the program started. The copy that dup2
    // makes on standard output does not carry the flag, so it stays open there.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      error = std::string("pipe: ") + std::strerror(errno);
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Has to be closed before the read loop: while the parent holds a write end, read() never
  // reports end of file.
  if (output) ::close(pipeFds[1]);
  if (rc != 0) {
    // posix_spawnp() returns its error number, so errno is not used here.
    error = args[0] + ": " + std::strerror(rc);
    if (output) ::close(pipeFds[0]);
    return -1;
  }
  if (output) {
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      // Past the bound the data is still read but dropped, so the child does not block on a full
      // pipe. The size is tested before the append, so the text can reach 4095 + 256 = 4351 bytes.
      if (n > 0 && output->size() < 4096) output->append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = std::string("waitpid: ") + std::strerror(errno);
      return -1;
    }
  }
  // A child ended by a signal gives -1. `error` is left alone for a child that ran but failed, so
  // lock() supplies a text when it is empty.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LogindSessionLock final : public SessionLock {
 public:
  bool lock(std::string& error) override {
    std::string id;
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("XDG_SESSION_ID"); env && *env) {
      id = env;
    } else {
      std::string out;
      const int rc =
          run({"loginctl", "show-user", std::to_string(::getuid()), "-p", "Display", "--value"},
              &out, error);
      if (rc != 0) {
        if (error.empty()) error = "loginctl show-user exited with " + std::to_string(rc);
        return false;
      }
      while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
      id = out;
    }
    // An answer of nothing but white space was trimmed to an empty id, which is refused here too.
    if (!plausibleSessionId(id)) {
      error = "no graphical login session";
      return false;
    }
    const int rc = run({"loginctl", "lock-session", id}, nullptr, error);
    if (rc != 0) {
      if (error.empty()) error = "loginctl lock-session exited with " + std::to_string(rc);
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<SessionLock> createLogindSessionLock() {
  return std::make_unique<LogindSessionLock>();
}

}  // namespace quendix::platform
