// The program as a user meets it: started under the test display with its own home and log
// folders, closed through its window, refused a window, and crashed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLink.h"
#include "TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a sanitizer build under a loaded machine starts slowly.
constexpr auto kProcessDeadline = 60s;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Output of a shell command of the test's own making.
std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  return output;
}

struct Exit {
  bool exited = false;  // false: killed by a signal (or still running at the deadline)
  int code = -1;
  int signal = 0;
};

class ProcessEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
      GTEST_SKIP() << "DISPLAY is not set; scripts/test starts Xvfb for these tests";
    }
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine", "bin", "run"}) {
      fs::create_directories(root_ / sub);
    }
    // A private copy of each program, so that its "logs" folder beside it is this test's own.
    const char* binaryDir = std::getenv("QUENDIX_BINARY_DIR");
    quendix_ = install(binaryDir != nullptr ? fs::path(binaryDir) / "src/app/quendix"
                                            : fs::path(QX_QUENDIX));
    crashChild_ = install(QX_CRASH_CHILD);
  }

  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  fs::path install(const fs::path& program) {
    fs::path target = root_ / "bin" / program.filename();
    const std::error_code error = quendix::test::linkProgram(program, target);
    EXPECT_FALSE(error) << program << ": " << error.message();
    return target;
  }

  void writeSettings(int loggingLevel) {
    fs::create_directories(root_ / "config/QuendixViewer");
    std::ofstream(root_ / "config/QuendixViewer/settings.json")
        << "{\n  \"loggingLevel\": " << loggingLevel
        << ",\n  \"serverHost\": \"127.0.0.1\",\n  \"serverPort\": \"9\"\n}";
  }

  fs::path logFile() const { return root_ / "bin/logs/quendix.log"; }

  // Starts `program` with HOME and the XDG folders in the test's folder; `extra` adds
  // variables, and an empty value removes one.
  void start(const fs::path& program, std::vector<std::string> args,
             std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      size_t eq = text.find('=');
      if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    env["HOME"] = (root_ / "home").string();
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env["XDG_STATE_HOME"] = (root_ / "state").string();
    env["XDG_DATA_HOME"] = (root_ / "data").string();
    env["XDG_CACHE_HOME"] = (root_ / "cache").string();
    env["XDG_RUNTIME_DIR"] = (root_ / "run").string();  // no service here
    env["QUENDIX_MACHINE_DATA_DIR"] = (root_ / "machine").string();
    for (const auto& [name, value] : extra) {
      if (value.empty()) {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      rlimit noCore{0, 0};  // crashes are expected; no core files
      ::setrlimit(RLIMIT_CORE, &noCore);
      if (::chdir(root_.c_str()) != 0) ::_exit(120);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(121);
    }
  }

  Exit waitForExit() {
    Exit result;
    auto deadline = std::chrono::steady_clock::now() + kProcessDeadline;
    int status = 0;
    while (::waitpid(child_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the program did not end";
        return result;
      }
      std::this_thread::sleep_for(20ms);  // polling an outside process, not a timing rule
    }
    child_ = -1;
    result.exited = WIFEXITED(status);
    if (result.exited) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
  }

  // The id of the program's visible main window, or "" when it did not appear in time. Polled
  // rather than "search --sync": windows of tests running in parallel come and go, and a window
  // that vanishes mid-search ends that search with an X error.
  std::string findMainWindow() {
    auto deadline = std::chrono::steady_clock::now() + kProcessDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      // --all: by default a window matching either the pid or the name would do, and another
      // test's "Quendix Viewer" on the shared display is one.
      std::istringstream ids(commandOutput("xdotool search --all --onlyvisible --pid " +
                                           std::to_string(child_) +
                                           " --name '^Quendix Viewer$' 2>/dev/null"));
      std::string first;
      if (ids >> first) return first;
      std::this_thread::sleep_for(50ms);  // polling an outside process, not a timing rule
    }
    return "";
  }

  quendix::test::TempDir temp_{"qx-entry"};
  fs::path root_;
  fs::path quendix_;
  fs::path crashChild_;
  pid_t child_ = -1;
};

// The start-up lines in the order they are written, as regular expressions.
std::vector<std::string> startupLines(int x, int y) {
  return {
      R"(Starting up\.\.\. \(build [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\))",
      R"(Checking DDA availability\.\.\.)",
      "DDA available",
      R"(Registering window classes\.\.\.)",
      "Window classes registered",
      "Creating main window 1000x800 at " + std::to_string(x) + "," + std::to_string(y),
      "WM_CREATE — creating UI renderer\\.\\.\\.",
      "WM_CREATE — initializing UI\\.\\.\\.",
      "WM_CREATE — UI initialized",
      "WM_CREATE — starting host\\.\\.\\.",
      // The service bridge finds no service in the private runtime folder.
      "Service status: NOT_INSTALLED",
      "Service not installed — host mode unavailable",
      "CreateWindowExW returned 0x[0-9a-f]+",
  };
}

// The lines of one tag, without their time stamps; each must have the log's line shape.
std::vector<std::string> linesOfTag(const std::string& log, const std::string& tag) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[([^\]]*)\] (.*))");
  while (std::getline(in, line)) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, shape)) << line;
    if (match.size() == 3 && match[1] == tag) lines.push_back(match[2]);
  }
  return lines;
}

// The tests that check single lines log synchronously: in asynchronous mode a producer that
// finds the writer holding its queue drops the line rather than wait.
const std::pair<std::string, std::string> kSynchronousLog{"QUENDIX_LOG_ASYNC", "0"};

TEST_F(ProcessEntryTest, ShowsACentredWindowAndExitsZeroWhenItIsClosed) {
  writeSettings(2);
  start(quendix_, {}, {kSynchronousLog});
  std::string window = findMainWindow();
  ASSERT_FALSE(window.empty()) << "no visible \"Quendix Viewer\" window";

  std::string geometry = commandOutput("xdotool getwindowgeometry " + window);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      geometry, match, std::regex(R"(Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+))")))
      << geometry;
  std::istringstream screenText(commandOutput("xdotool getdisplaygeometry"));
  int screenWidth = 0;
  int screenHeight = 0;
  screenText >> screenWidth >> screenHeight;
  ASSERT_GT(screenWidth, 0);
  const int x = (screenWidth - 1000) / 2;
  const int y = (screenHeight - 800) / 2;
  EXPECT_EQ(std::stoi(match[1]), x);
  EXPECT_EQ(std::stoi(match[2]), y);
  EXPECT_EQ(std::stoi(match[3]), 1000);
  EXPECT_EQ(std::stoi(match[4]), 800);

  ASSERT_EQ(std::system((std::string(QX_CLOSE_WINDOW) + " " + window).c_str()), 0);
  Exit exit = waitForExit();
  EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
  EXPECT_EQ(exit.code, 0);

  // Every line arrived before the file closed, in start-up order; the settings object's own
  // lines came while the level was still 0 and were not written.
  std::string log = readFile(logFile());
  std::vector<std::string> lines = linesOfTag(log, "Quendix");
  std::vector<std::string> expected = startupLines(x, y);
  ASSERT_EQ(lines.size(), expected.size()) << log;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
  }
  // (The main window's own settings object logs later, at the level now in force.)
  const size_t firstSettingsLine = log.find("] [AppSettings] ");
  EXPECT_TRUE(firstSettingsLine == std::string::npos ||
              firstSettingsLine > log.find("Starting up..."));
}

// A logout (SIGTERM) or Ctrl+C (SIGINT) ends the program as closing its window does: the loop
// ends, the shutdown runs (sessions leave their rooms, the history keeps their durations) and
// the exit code is 0, not the signal's death.
TEST_F(ProcessEntryTest, StopSignalsRunTheOrderlyShutdown) {
  for (const int stop : {SIGTERM, SIGINT}) {
    const std::string name = stop == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    std::error_code ignored;
    fs::remove(logFile(), ignored);
    writeSettings(2);
    start(quendix_, {}, {kSynchronousLog});
    ASSERT_FALSE(findMainWindow().empty()) << "no visible \"Quendix Viewer\" window";
    ASSERT_EQ(::kill(child_, stop), 0);
    Exit exit = waitForExit();
    EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
    EXPECT_EQ(exit.code, 0);
    const std::vector<std::string> lines = linesOfTag(readFile(logFile()), "Quendix");
    EXPECT_NE(std::find(lines.begin(), lines.end(), name + " received: shutting down"), lines.end())
        << readFile(logFile());
  }
}

TEST_F(ProcessEntryTest, AMainWindowThatRefusesCreationEndsWithExitCodeOne) {
  writeSettings(2);
  start(quendix_, {}, {{"QUENDIX_TEST_REFUSE_MAIN_WINDOW", "1"}, kSynchronousLog});
  Exit exit = waitForExit();
  EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
  EXPECT_EQ(exit.code, 1);
  std::vector<std::string> lines = linesOfTag(readFile(logFile()), "Quendix");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "CreateWindowExW returned (nil)");
}

TEST_F(ProcessEntryTest, LoggingLevelZeroStillCreatesAnEmptyLog) {
  writeSettings(0);
  start(quendix_, {}, {{"QUENDIX_TEST_REFUSE_MAIN_WINDOW", "1"}});
  Exit exit = waitForExit();
  EXPECT_EQ(exit.code, 1);
  ASSERT_TRUE(fs::exists(logFile()));
  EXPECT_TRUE(linesOfTag(readFile(logFile()), "Quendix").empty());
}

TEST_F(ProcessEntryTest, WithoutADisplayItSaysSoAndEndsWithExitCodeOne) {
  start(quendix_, {}, {{"DISPLAY", ""}, kSynchronousLog});
  Exit exit = waitForExit();
  EXPECT_TRUE(exit.exited) << "signal " << exit.signal;
  EXPECT_EQ(exit.code, 1);
  std::vector<std::string> lines = linesOfTag(readFile(logFile()), "Quendix");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "DDA not available — host capture disabled, viewer-only mode");
  EXPECT_TRUE(lines[2].starts_with("Cannot open the display: ")) << lines[2];
}

TEST_F(ProcessEntryTest, ACrashingProcessWritesTheCrashLine) {
  struct Case {
    const char* fault;
    int signal;
    const char* text;
  };
  const Case cases[] = {
      {"divide", SIGFPE, R"(Exception 0xC0000094 \(DIV_BY_ZERO\) at 0x[0-9A-F]{16})"},
      {"null-write", SIGSEGV, R"(Exception 0xC0000005 \(ACCESS_VIOLATION\) at 0x[0-9A-F]{16})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::error_code ignored;
    fs::remove(logFile(), ignored);
    start(crashChild_, {c.fault});
    Exit exit = waitForExit();
    EXPECT_FALSE(exit.exited) << "exit code " << exit.code;
    EXPECT_EQ(exit.signal, c.signal);
    std::vector<std::string> lines = linesOfTag(readFile(logFile()), "CRASH");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.text))) << lines[0];
  }
}

}  // namespace
