// The viewer's process ended from outside while it holds what must outlive it: a logout while
// complete received files wait for "Save Received File" keeps them for the next start, and a
// display that goes away ends the program in order rather than in a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "ProgramLink.h"
#include "TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The end of a wait for what never comes; a sanitizer build on a loaded machine is slow.
constexpr auto kDeadline = 120s;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t countIn(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Exit {
  bool exited = false;  // false: killed by a signal (or still running at the deadline)
  int code = -1;
  int signal = 0;
};

class ViewerShutdownTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine", "bin", "run"}) {
      fs::create_directories(root_ / sub);
    }
    const char* binaryDir = std::getenv("QUENDIX_BINARY_DIR");
    quendix_ = install(binaryDir != nullptr ? fs::path(binaryDir) / "src/app/quendix"
                                            : fs::path(QX_QUENDIX));
    saveChild_ = install(QX_SAVE_CHILD);
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  fs::path install(const fs::path& program) {
    fs::path target = root_ / "bin" / program.filename();
    const std::error_code error = quendix::test::linkProgram(program, target);
    EXPECT_FALSE(error) << program << ": " << error.message();
    return target;
  }
  fs::path logFile() const { return root_ / "bin/logs/quendix.log"; }
  // Level 2: the main window's creation is logged.
  void writeSettings() {
    fs::create_directories(root_ / "config/QuendixViewer");
    std::ofstream(root_ / "config/QuendixViewer/settings.json")
        << "{\n  \"loggingLevel\": 2,\n  \"serverHost\": \"127.0.0.1\",\n  \"serverPort\": "
           "\"9\"\n}";
  }
  fs::path receivedFolder() const { return root_ / "cache/quendix/received"; }

  // Starts `program` on `display` with HOME and the XDG folders in the test's folder and a
  // synchronous log; its standard output is read by waitOutput().
  // `checkLeaks` false: for the test's own stand-in, whose libraries unloaded at its exit leave
  // allocations no suppression can name.
  // The viewer started on `display` with its settings, once its main window exists.
  void startViewerWithWindow(const std::string& display) {
    writeSettings();
    start(quendix_, display);
    ASSERT_TRUE(eventually([&] {
      return readFile(logFile()).find("CreateWindowExW returned") != std::string::npos;
    })) << readFile(logFile());
  }

  void start(const fs::path& program, const std::string& display, bool checkLeaks = true) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const size_t eq = text.find('=');
      if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    env["HOME"] = (root_ / "home").string();
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env["XDG_STATE_HOME"] = (root_ / "state").string();
    env["XDG_DATA_HOME"] = (root_ / "data").string();
    env["XDG_CACHE_HOME"] = (root_ / "cache").string();
    env["XDG_RUNTIME_DIR"] = (root_ / "run").string();  // no service here
    env["QUENDIX_MACHINE_DATA_DIR"] = (root_ / "machine").string();
    env["QUENDIX_LOG_ASYNC"] = "0";
    env["DISPLAY"] = display;
    if (!checkLeaks) env["ASAN_OPTIONS"] += ":detect_leaks=0";
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::dup2(fds[1], 1);
      if (::chdir(root_.c_str()) != 0) ::_exit(120);
      ::execve(argv[0], argv, envp.data());
      ::_exit(121);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }

  // Whether the child wrote a line starting with `prefix` before the deadline.
  bool waitOutput(const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::string buffer;
    while (std::chrono::steady_clock::now() < deadline) {
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
        if (buffer.compare(0, prefix.size(), prefix) == 0) return true;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return false;
  }

  template <typename Fn>
  static bool eventually(Fn fn) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fn()) return true;
      std::this_thread::sleep_for(20ms);  // polling an outside process
    }
    return fn();
  }

  Exit waitForExit() {
    Exit result;
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(child_, &status, WNOHANG) == child_; });
    if (!ended) {
      ADD_FAILURE() << "the program did not end";
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
      child_ = -1;
      return result;
    }
    child_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    result.exited = WIFEXITED(status);
    if (result.exited) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }

  // The child's thread named `name`, or -1.
  pid_t threadNamed(const std::string& name) const {
    std::error_code error;
    const fs::path tasks = fs::path("/proc") / std::to_string(child_) / "task";
    for (const auto& entry : fs::directory_iterator(tasks, error)) {
      if (readFile(entry.path() / "comm") == name + "\n") {
        return static_cast<pid_t>(std::stol(entry.path().filename().string()));
      }
    }
    return -1;
  }
  // Where a thread of the child is blocked: the system call's number, its first two arguments
  // and the stack and instruction pointers, as /proc gives them; "" while it runs or once it is
  // gone.
  std::string blockedAt(pid_t thread) const {
    std::istringstream line(readFile(fs::path("/proc") / std::to_string(child_) / "task" /
                                     std::to_string(thread) / "syscall"));
    std::vector<std::string> fields;
    for (std::string field; line >> field;) fields.push_back(field);
    if (fields.empty() || fields[0] == "running") return "";
    if (fields.size() < 9) return fields[0];  // not in a system call
    return fields[0] + " " + fields[1] + " " + fields[2] + " " + fields[7] + " " + fields[8];
  }
  // The place where `thread` waits while nothing happens: the same place in five samples in a
  // row (a round of drawing, also blocked at times, is over sooner).
  std::string idlePlaceOf(pid_t thread) const {
    std::string previous;
    std::string place;
    int same = 0;
    (void)eventually([&] {
      place = blockedAt(thread);
      same = !place.empty() && place == previous ? same + 1 : 0;
      previous = place;
      return same >= 4;
    });
    return same >= 4 ? place : std::string();
  }

  std::vector<std::string> namesIn(const fs::path& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  quendix::test::TempDir temp_{"qx-viewer-end"};
  fs::path root_;
  fs::path quendix_;
  fs::path saveChild_;
  pid_t child_ = -1;
  int out_ = -1;
};

// A logout while two complete pushed files wait for the save box (one asked about, one behind
// it): both stay, and the next start of the viewer gives them back under their names.
TEST_F(ViewerShutdownTrustTest, ALogoutKeepsCompleteReceivedFilesForTheNextStart) {
  quendix::testing::PrivateXvfb xvfb(1280, 800);
  if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  start(saveChild_, xvfb.name(), false);
  ASSERT_TRUE(waitOutput("ASKING 1")) << "the save box did not open with a file behind it";
  ASSERT_EQ(::kill(child_, SIGTERM), 0);
  Exit exit = waitForExit();
  EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
  EXPECT_EQ(exit.code, 0);
  size_t complete = 0;
  for (const std::string& name : namesIn(receivedFolder())) {
    if (name.rfind(".qx-complete-", 0) == 0) ++complete;
  }
  EXPECT_EQ(complete, 2u) << "complete received files were discarded at the logout";

  // The next start finds them at once.
  start(quendix_, xvfb.name());
  EXPECT_TRUE(eventually([&] {
    return countIn(readFile(logFile()), "Received file an earlier run left unsaved kept as") >= 2;
  })) << readFile(logFile());
  EXPECT_EQ(readFile(receivedFolder() / "first.txt"), "the contents of first.txt");
  EXPECT_EQ(readFile(receivedFolder() / "second.txt"), "the contents of second.txt");
  ASSERT_EQ(::kill(child_, SIGTERM), 0);
  exit = waitForExit();
  EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
}

// The display going away, alone or with the logout's SIGTERM: one line in the log and an
// orderly exit, never a crash inside the windowing library's exit.
TEST_F(ViewerShutdownTrustTest, ADisplayThatGoesAwayEndsTheViewerInOrder) {
  for (const bool alsoSigterm : {false, true, false, true}) {
    SCOPED_TRACE(alsoSigterm ? "display gone with SIGTERM" : "display gone");
    std::error_code ignored;
    fs::remove(logFile(), ignored);
    quendix::testing::PrivateXvfb xvfb(1280, 800);
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_NO_FATAL_FAILURE(startViewerWithWindow(xvfb.name()));
    ASSERT_EQ(::kill(xvfb.pid(), SIGKILL), 0);
    if (alsoSigterm) {
      ASSERT_EQ(::kill(child_, SIGTERM), 0);
    }
    const Exit exit = waitForExit();
    EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
    EXPECT_NE(readFile(logFile()).find("Display connection lost: shutting down"), std::string::npos)
        << readFile(logFile());
  }
}

// The stop signal taken while the display is gone already but the loop, waiting for events,
// has not seen it yet: the GUI thread is held (ptrace) from before the server ends until the
// signal's thread has passed the quit on, so that this thread meets the dead display first. It
// must not touch the display there (the windowing library would end the process from that
// thread, holding the loop's locks, and the exit then waited for ever): once the GUI thread goes
// on, it finds the display gone and the program ends in order.
TEST_F(ViewerShutdownTrustTest, AStopSignalTakenBeforeTheLoopSeesTheDisplayGoneEndsInOrder) {
  quendix::testing::PrivateXvfb xvfb(1280, 800);
  if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
  ASSERT_NO_FATAL_FAILURE(startViewerWithWindow(xvfb.name()));
  pid_t watcher = -1;
  ASSERT_TRUE(eventually([&] { return (watcher = threadNamed("qx-stop-signals")) > 0; }))
      << "no stop-signal thread";
  // Where the signal's thread and the GUI thread (the process's first) wait for work.
  const std::string watcherIdle = idlePlaceOf(watcher);
  const std::string guiIdle = idlePlaceOf(child_);
  ASSERT_FALSE(watcherIdle.empty());
  ASSERT_FALSE(guiIdle.empty());

  // The GUI thread is held in its wait for events (let go and caught again while it is elsewhere:
  // a timer's round).
  if (::ptrace(PTRACE_SEIZE, child_, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "the GUI thread cannot be held: ptrace: " << std::strerror(errno);
  }
  bool held = false;
  int pending = 0;  // a signal the thread stopped for, handed back when it is let go
  for (int attempt = 0; attempt < 100 && !held; ++attempt) {
    if (attempt > 0) {
      void* const handBack = reinterpret_cast<void*>(intptr_t{pending});
      ASSERT_EQ(::ptrace(PTRACE_CONT, child_, nullptr, handBack), 0);
      ASSERT_TRUE(eventually([&] { return blockedAt(child_) == guiIdle; }));
    }
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, child_, nullptr, nullptr), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child_, &status, __WALL), child_);
    ASSERT_TRUE(WIFSTOPPED(status));
    pending = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
    held = pending == 0 && blockedAt(child_) == guiIdle;
  }
  ASSERT_TRUE(held) << "the GUI thread was never caught in its wait";

  // The server ends; its connections are closed once it is a zombie (left for its owner to reap).
  ASSERT_EQ(::kill(xvfb.pid(), SIGKILL), 0);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(xvfb.pid()), &ended, WEXITED | WNOWAIT), 0);

  // The logout's signal, taken by its own thread while the GUI thread stays held.
  ASSERT_EQ(::syscall(SYS_tgkill, child_, watcher, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] {
    return readFile(logFile()).find("SIGTERM received: shutting down") != std::string::npos;
  })) << readFile(logFile());
  // Back in its wait once the quit is passed on (or gone with the whole process).
  const bool waitsAgain = eventually([&] {
    const std::string where = blockedAt(watcher);
    return where == watcherIdle || threadNamed("qx-stop-signals") < 0;
  });
  (void)::ptrace(PTRACE_DETACH, child_, nullptr, nullptr);  // fails once the process is gone
  EXPECT_TRUE(waitsAgain) << "the stop signal's thread is stuck at " << blockedAt(watcher);

  const Exit exit = waitForExit();
  EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
  EXPECT_EQ(exit.code, 1) << "the loop sees the lost display before the quit's task runs";
  EXPECT_NE(readFile(logFile()).find("Display connection lost: shutting down"), std::string::npos)
      << readFile(logFile());
}

}  // namespace
