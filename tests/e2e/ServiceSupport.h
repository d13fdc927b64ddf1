#pragma once
// quendix-service as a child process of a test: its own data folders, its stdout read for the
// "ROOM" line, SIGTERM and a bounded wait for its exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLink.h"
#include "TempDir.h"

extern char** environ;

namespace quendix::service::test {

// How long a test waits for what must come: never a time it must come within, only the end of
// a wait for what never comes. A loaded machine (sanitizer builds side by side, three busy
// loops a core) stretched a 30 s wait for a session's start past its end.
inline constexpr std::chrono::milliseconds kEventCeiling{120000};
// The same for a stop that ends with a sanitizer build's leak scan (a leak makes the exit code
// non-zero): the scan alone takes seconds, more on a loaded machine. How fast a stop is, is
// timed without it.
inline constexpr std::chrono::milliseconds kStopWithLeakScan{60000};

// The tests' temporary folder, under the name these tests have used.
using TempDir = quendix::test::TempDir;

// An Xvfb of this test alone on a high display number: the low ones (":0" above all) are where
// other tests expect the shared test display, whose input would disturb the pointer checks.
class HighXvfb {
 public:
  HighXvfb(int width, int height) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const auto deadline = std::chrono::steady_clock::now() + kEventCeiling;
    for (int n = 600 + static_cast<int>(getpid() % 300);
         n < 990 && std::chrono::steady_clock::now() < deadline; n += 11) {
      struct stat st {};
      if (stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) == 0 ||
          stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0) {
        continue;
      }
      const std::string name = ":" + std::to_string(n);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      const char* argv[] = {"Xvfb",      name.c_str(), "-screen",  "0",    screen.c_str(),
                            "-nolisten", "tcp",        "-noreset", nullptr};
      const int rc =
          posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) {
        pid_ = -1;
        return;
      }
      // Until it answers or exits: a loaded machine takes seconds to start it.
      while (std::chrono::steady_clock::now() < deadline) {
        xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
        const bool ok = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        // A server that answers may be another test's that took the number first: only the
        // one whose lock names our process is ours.
        if (ok && lockHolder(n) == pid_) {
          name_ = name;
          return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {  // lost a race for the number
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      stop();
    }
  }
  ~HighXvfb() { stop(); }
  HighXvfb(const HighXvfb&) = delete;
  HighXvfb& operator=(const HighXvfb&) = delete;
  const std::string& name() const { return name_; }

 private:
  // The process named in the display's lock file, -1 when there is none.
  static pid_t lockHolder(int n) {
    std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
    long pid = -1;
    return lock >> pid ? static_cast<pid_t>(pid) : -1;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string name_;
};

// The log of the service most recently started by this test (each test is a process of its
// own); empty before one started.
inline std::string& currentServiceLogPath() {
  static std::string path;
  return path;
}

class ServiceProcess {
 public:
  // `home` holds the service's settings, identity and owner token; `extraEnv` ("NAME=value")
  // replaces the test's own variables of those names. The service runs as a link of `binary`
  // in `home`/bin, so that the log it keeps beside itself is this test's alone: services of
  // tests running side by side rotate a shared log under each other's readers.
  ServiceProcess(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& home, const std::string& display,
                 const std::vector<std::string>& extraEnv = {}) {
    const std::string program = privateCopy(binary, home);
    if (program.empty()) return;
    log_ = logPathOf(program);
    currentServiceLogPath() = log_;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      for (const char* drop : {"HOME=", "XDG_", "DISPLAY=", "QUENDIX_MACHINE_DATA_DIR="}) {
        if (entry.rfind(drop, 0) == 0) goto skip;
      }
      for (const std::string& extra : extraEnv) {
        if (entry.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0) goto skip;
      }
      env.push_back(entry);
    skip:;
    }
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home + "/config");
    env.push_back("XDG_DATA_HOME=" + home + "/data");
    env.push_back("XDG_STATE_HOME=" + home + "/state");
    env.push_back("QUENDIX_MACHINE_DATA_DIR=" + home + "/machine");
    env.push_back("DISPLAY=" + display);
    // A runtime folder of its own unless the test names one: services of tests running side by
    // side never share a bridge socket.
    const bool runtimeGiven = std::any_of(extraEnv.begin(), extraEnv.end(), [](const auto& e) {
      return e.rfind("XDG_RUNTIME_DIR=", 0) == 0;
    });
    if (!runtimeGiven) {
      const std::string runtime = home + "/run";
      std::error_code ignored;
      std::filesystem::create_directories(runtime, ignored);
      std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ignored);
      env.push_back("XDG_RUNTIME_DIR=" + runtime);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvText = {program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    out_ = out[0];
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The log file the service writes (it may not exist yet).
  const std::string& logPath() const { return log_; }
  // Where `binary` started with `home` keeps its log.
  static std::string logPathIn(const std::string& binary, const std::string& home) {
    return logPathOf(privatePath(binary, home).string());
  }

  // The code of the first "ROOM <code>" line, or "" when none came within `timeout`.
  std::string waitRoom(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_ >= 0) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind("ROOM ", 0) == 0) return line.substr(5);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return {};
  }

  // Sends SIGTERM and waits up to `timeout`. The exit code, or -1 when it did not exit
  // normally in time (then it is killed); `elapsed` is the time to exit.
  int terminate(std::chrono::milliseconds timeout, std::chrono::milliseconds& elapsed) {
    if (pid_ <= 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    kill(pid_, SIGTERM);
    int status = 0;
    while (true) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (elapsed > timeout) return -1;  // the destructor kills it
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits for an exit of its own (a refused start). The exit code, or -1.
  int waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  static std::filesystem::path privatePath(const std::string& binary, const std::string& home) {
    return std::filesystem::path(home) / "bin" / std::filesystem::path(binary).filename();
  }
  static std::string logPathOf(const std::string& program) {
    return std::filesystem::path(program).parent_path().string() +
           "/logs/quendix-service/quendix.log";
  }
  // `binary` in `home`/bin; a second service of the same home runs the same one. Empty when
  // it cannot be put there.
  static std::string privateCopy(const std::string& binary, const std::string& home) {
    const std::filesystem::path target = privatePath(binary, home);
    return quendix::test::linkProgram(binary, target) ? std::string() : target.string();
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string log_;
};

}  // namespace quendix::service::test
