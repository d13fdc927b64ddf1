// The viewer's process ended from outside while it holds what must outlive it: a logout while
// complete received files wait for "Save Received File" keeps them for the next start, and a
// display that goes away ends the program in order rather than in a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
    writeSettings();
    start(quendix_, xvfb.name());
    ASSERT_TRUE(eventually([&] {
      return readFile(logFile()).find("CreateWindowExW returned") != std::string::npos;
    })) << readFile(logFile());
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

}  // namespace
