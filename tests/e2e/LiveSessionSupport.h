#pragma once
// A live session inside a user and network namespace of the test's own: quendix-signal,
// quendix-service hosting one private Xvfb display and the quendix GUI on a second, logged in
// with xdotool as a user would. With it: the test binary run again inside such a namespace,
// the namespace's loopback shaped by tc, a log file followed line by line with the time each
// line appeared, and a window's pixels watched for every new picture.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "TempDir.h"
#include "e2e/EndToEndSupport.h"
#include "e2e/ServiceSupport.h"
#include "e2e/SessionStartLock.h"
#include "net/support/SignalProcess.h"
#include "platform/gui/PopupMenu.h"

namespace quendix::e2e::live {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The address of the namespace's tun interface, where host and viewer meet (libnice offers no
// loopback candidates). Traffic to it still runs over the namespace's loopback.
inline constexpr const char* kSessionAddress = "10.213.0.1";

// Inside the namespace: loopback up, this namespace's /sys, and a tun interface held open by
// `tunFd` (its carrier is up only while a file descriptor holds it).
inline bool setUpNamespaceNetwork(int& tunFd) {
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return false;
  tunFd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tunFd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "qx0", IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(tunFd, TUNSETIFF, &request) != 0) return false;
  const std::string commands = std::string("ip link set lo up && ip addr add ") + kSessionAddress +
                               "/24 dev qx0 && ip link set qx0 up";
  return std::system(commands.c_str()) == 0;
}

// Inside the namespace: `own` mounted over a program's "logs" folder, so that sessions of tests
// running side by side never read each other's lines.
inline bool privateLogFolder(const std::string& program, const std::string& own) {
  const std::filesystem::path logs = std::filesystem::path(program).parent_path() / "logs";
  std::error_code error;
  std::filesystem::create_directories(logs, error);
  std::filesystem::create_directories(own, error);
  return mount(own.c_str(), logs.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Memory errors always fail a child. Leaks are checked at exit only where a session asks
// (the scan turns a leaking exit into 1 and slows the stop): then with whole stacks (the fast
// unwinder stops inside GLib) against the programs' own narrow suppressions.
inline std::vector<std::string> childSanitizerOptions(bool checkLeaks) {
  const char* current = std::getenv("ASAN_OPTIONS");
  const std::string base =
      std::string("ASAN_OPTIONS=") + (current ? std::string(current) + ":" : "");
  if (!checkLeaks) return {base + "detect_leaks=0"};
  std::vector<std::string> env = {base + "detect_leaks=1:fast_unwind_on_malloc=0"};
  if (const char* source = std::getenv("QUENDIX_SOURCE_DIR")) {
    env.push_back(std::string("LSAN_OPTIONS=suppressions=") + source + "/tests/lsan-programs.supp");
  }
  return env;
}

// The checks wait for single lines of both programs' logs. In asynchronous mode a producer that
// finds the writer holding its queue drops its line rather than wait, and a dropped "Session
// [...] ended" failed a run: both programs log synchronously here.
inline constexpr const char* kSynchronousLog = "QUENDIX_LOG_ASYNC=0";

// ---------------------------------------------------------------------------------------------
// The test binary run again inside a user and network namespace of its own.

// xdotool with `args` in `env` (its DISPLAY), its output kept in `outPath`.
inline RunResult xdotool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& outPath) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env, outPath);
}

// The visible windows of process `pid` on the display of `env`.
inline std::vector<uint32_t> visibleWindows(pid_t pid, const std::vector<std::string>& env,
                                            const std::string& outPath) {
  std::vector<uint32_t> out;
  std::istringstream lines(
      xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}, env, outPath).output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
      out.push_back(static_cast<uint32_t>(std::stoul(line)));
  }
  return out;
}

// Waits up to `timeout` for a visible window of process `pid` other than `mainWindow` (a
// session window opening beside the main one); 0 when none came.
inline uint32_t waitForOtherWindow(pid_t pid, uint32_t mainWindow,
                                   const std::vector<std::string>& env, const std::string& outPath,
                                   std::chrono::milliseconds timeout) {
  uint32_t other = 0;
  eventually(
      [&] {
        for (uint32_t w : visibleWindows(pid, env, outPath))
          if (w != mainWindow) other = w;
        return other != 0;
      },
      timeout);
  return other;
}

// Empty when a user and network namespace can be made here; else why not.
inline std::string namespacesUnavailable() {
  if (std::system("unshare -rnm true >/dev/null 2>&1") != 0)
    return "no user and network namespaces here (unshare -rnm failed)";
  return {};
}

// How long a session run inside its namespace may take at most: a ceiling for a run that
// hangs, below its program's ctest TIMEOUT (900 s). On a loaded machine a run waits for the
// starts of other sessions (SessionStartLock) and then runs slowly itself.
inline constexpr std::chrono::seconds kInsideCeiling{840};

struct InsideRun {
  int code = -1;  // -1: it did not exit within the time given, or died of a signal
  std::string output;
  bool passed() const { return output.find("[  PASSED  ] 1 test") != std::string::npos; }
};

// Runs the (disabled) test `test` ("Suite.DISABLED_Name") of this binary alone in a namespace
// of its own, with `env` ("NAME=value") added to the environment, for up to `timeout`.
inline InsideRun runInNamespace(const std::string& test, const std::vector<std::string>& env,
                                std::chrono::milliseconds timeout) {
  test::TempDir dir("qx-inside");
  const std::string out = dir.path() + "/inside.out";
  InsideRun result;
  {
    Child inside({"unshare", "-rnm", std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_also_run_disabled_tests", "--gtest_filter=" + test},
                 environmentWith(env), out);
    result.code = inside.waitExit(timeout);
  }
  result.output = readFile(out);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The namespace's loopback shaped by a token bucket, as a narrow uplink is.

// tc lives in /usr/sbin, which a user's PATH may lack.
inline std::string tbfCommand(const std::string& rate) {
  return "PATH=$PATH:/usr/sbin:/sbin tc qdisc replace dev lo root tbf rate " + rate +
         " burst 32kbit latency 200ms";
}
inline bool shapeLoopback(const std::string& rate) {
  return std::system((tbfCommand(rate) + " >/dev/null 2>&1").c_str()) == 0;
}
// The bucket's counters ("Sent ... (dropped N, ...)"), as tc prints them.
inline std::string loopbackQdiscStatistics() {
  const std::string out = std::filesystem::temp_directory_path().string() + "/qx-tc-" +
                          std::to_string(getpid()) + ".out";
  const std::string text =
      run({"sh", "-c", "PATH=$PATH:/usr/sbin:/sbin exec tc -s qdisc show dev lo"},
          environmentWith({}), out)
          .output;
  std::filesystem::remove(out);
  return text;
}
inline bool releaseLoopback() {
  return std::system("PATH=$PATH:/usr/sbin:/sbin tc qdisc del dev lo root >/dev/null 2>&1") == 0;
}
// Empty when a user and network namespace can be made here and tc shapes its loopback; else
// why not (checked in a namespace of its own that ends at once).
inline std::string shapingUnavailable() {
  if (std::string why = namespacesUnavailable(); !why.empty()) return why;
  if (std::system("PATH=$PATH:/usr/sbin:/sbin; command -v tc >/dev/null 2>&1") != 0)
    return "tc (iproute2) is not installed";
  const std::string check =
      "unshare -rnm sh -c 'PATH=$PATH:/usr/sbin:/sbin; ip link set lo up && " +
      tbfCommand("2mbit") + "' >/dev/null 2>&1";
  if (std::system(check.c_str()) != 0)
    return "tc cannot shape loopback in an unprivileged user and network namespace here";
  return {};
}

// ---------------------------------------------------------------------------------------------
// A log file read as it grows.

class LogFollower {
 public:
  struct Line {
    Clock::time_point at;  // when this reader first saw it (within about 100 ms of its writing)
    std::string text;
  };
  // Follows `path` from byte `from` on.
  LogFollower(std::string path, size_t from) : path_(std::move(path)), offset_(from) {
    thread_ = std::thread([this] {
      while (!stop_) {
        poll();
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~LogFollower() {
    stop_ = true;
    thread_.join();
  }
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // The complete lines seen so far that contain `needle` (every line for an empty one).
  std::vector<Line> lines(const std::string& needle = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const Line& l : lines_)
      if (needle.empty() || l.text.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  // Everything seen so far, one line after the other.
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const Line& l : lines_) out += l.text + "\n";
    return out;
  }

 private:
  void poll() {
    // A file shorter than what was read has been rotated away (the logs keep 5 MiB a file):
    // its successor is read from its start.
    if (fileSize(path_) < offset_) offset_ = 0;
    const std::string more = readFile(path_, offset_);
    if (more.empty()) return;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    partial_ += more;
    offset_ += more.size();
    size_t start = 0;
    for (size_t nl = partial_.find('\n'); nl != std::string::npos;
         nl = partial_.find('\n', start)) {
      lines_.push_back({now, partial_.substr(start, nl - start)});
      start = nl + 1;
    }
    partial_.erase(0, start);
  }

  const std::string path_;
  size_t offset_;
  std::string partial_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// What the logs say: the viewer's decoded frames, one "[Diag] decoded=" line per 3 s, and the
// host governor's tier moves (its verbose lines).

inline constexpr double kDiagSeconds = 3.0;  // the viewer's diagnostics interval

struct DiagSample {
  Clock::time_point at;
  int decoded;
};

inline std::vector<DiagSample> diagSamples(const LogFollower& viewerLog) {
  static const std::regex decoded("\\[Diag\\] decoded=(\\d+)");
  std::vector<DiagSample> out;
  for (const auto& line : viewerLog.lines("[Diag] decoded=")) {
    std::smatch m;
    if (std::regex_search(line.text, m, decoded)) out.push_back({line.at, std::stoi(m[1])});
  }
  return out;
}

// The Diag lines that cover [from, to) alone: each counts the 3 s before it was written.
inline std::vector<DiagSample> diagWithin(const std::vector<DiagSample>& all,
                                          Clock::time_point from, Clock::time_point to) {
  std::vector<DiagSample> out;
  const auto interval = std::chrono::milliseconds(static_cast<int>(kDiagSeconds * 1000));
  for (const DiagSample& s : all)
    if (s.at >= from + interval && s.at < to + 250ms) out.push_back(s);
  return out;
}

inline double fps(const std::vector<DiagSample>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const DiagSample& s : samples) sum += s.decoded;
  return sum / (kDiagSeconds * static_cast<double>(samples.size()));
}

inline std::string counts(const std::vector<DiagSample>& samples) {
  std::string out;
  for (const DiagSample& s : samples) out += (out.empty() ? "" : ",") + std::to_string(s.decoded);
  return "[" + out + "]";
}

// A move of the host's WAN tier ("WAN-10" is the best, "WAN-1" the last).
struct TierMove {
  Clock::time_point at;
  int from = 0, to = 0;  // 0: none
  std::string reason, text;
  bool downgradeForCongestion() const {
    return to < from && (reason == "WAN_DOWNGRADE_RTT" || reason == "EMERGENCY_RTT");
  }
  bool upgradeByReprobe() const {
    return to > from && (reason == "WAN_REPROBE_UPGRADE" || reason == "reprobe-runtime");
  }
};

inline int tierNumber(const std::string& name) {
  return name.rfind("WAN-", 0) == 0 ? std::atoi(name.c_str() + 4) : 0;
}

inline std::vector<TierMove> tierMoves(const LogFollower& hostLog) {
  static const std::regex change("WAN TIER CHANGE: (\\S+) \\S+ (\\S+) \\(([^)]*)\\)");
  static const std::regex move("P-TIER-MOVE old=(\\S+) new=(\\S+) reason=(\\S+)");
  std::vector<TierMove> out;
  for (const auto& [needle, re] :
       {std::pair{"WAN TIER CHANGE: ", &change}, std::pair{"P-TIER-MOVE ", &move}}) {
    for (const auto& line : hostLog.lines(needle)) {
      std::smatch m;
      if (std::regex_search(line.text, m, *re))
        out.push_back({line.at, tierNumber(m[1]), tierNumber(m[2]), m[3], line.text});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TierMove& a, const TierMove& b) { return a.at < b.at; });
  return out;
}

// The tier the first decision pinned, or 0.
inline int startupTier(const LogFollower& hostLog) {
  static const std::regex decision("STARTUP-WAN-DECISION .*finalTier=(\\S+)");
  for (const auto& line : hostLog.lines("STARTUP-WAN-DECISION")) {
    std::smatch m;
    if (std::regex_search(line.text, m, decision)) return tierNumber(m[1]);
  }
  return 0;
}

// What the host said it put on the wire in [from, to): the "actualWire" and "actualRetx"
// (repairs) of its per-target diagnostics, one pair a line, as "wire/repairs" in Mbit/s.
inline std::string hostWireMbps(const LogFollower& hostLog, Clock::time_point from,
                                Clock::time_point to) {
  static const std::regex sent("actualRetx=([0-9]+)Kbps actualWire=([0-9.]+)Mbps");
  std::string out;
  for (const auto& line : hostLog.lines("actualWire=")) {
    std::smatch m;
    if (line.at < from || line.at >= to || !std::regex_search(line.text, m, sent)) continue;
    char pair[48];
    std::snprintf(pair, sizeof pair, "%s/%.1f", m[2].str().c_str(), std::stod(m[1]) / 1000);
    out += (out.empty() ? "" : ",") + std::string(pair);
  }
  return "[" + out + "]";
}

// ---------------------------------------------------------------------------------------------
// New pictures in a window: a patch of it read from the display's root every 10 ms; any change
// of its pixels is a new picture (a picture shown again is the same pixels).

class PictureWatcher {
 public:
  // The patch: `fx`, `fy` of the window's size, below the session menu strip.
  PictureWatcher(const std::string& display, uint32_t window, double fx = 0.5, double fy = 0.55)
      : window_(window), fx_(fx), fy_(fy) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    thread_ = std::thread([this] { loop(); });
  }
  ~PictureWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  PictureWatcher(const PictureWatcher&) = delete;
  PictureWatcher& operator=(const PictureWatcher&) = delete;

  // When the patch changed, oldest first.
  std::vector<Clock::time_point> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  size_t changesBetween(Clock::time_point from, Clock::time_point to) const {
    size_t n = 0;
    for (const auto& t : changes())
      if (t >= from && t < to) ++n;
    return n;
  }
  // The longest stretch of [from, to) without a change, in seconds (the edges count).
  double longestGap(Clock::time_point from, Clock::time_point to) const {
    Clock::time_point previous = from;
    double longest = 0;
    for (const auto& t : changes()) {
      if (t < from) continue;
      if (t >= to) break;
      longest = std::max(longest, std::chrono::duration<double>(t - previous).count());
      previous = t;
    }
    return std::max(longest, std::chrono::duration<double>(to - previous).count());
  }

 private:
  static constexpr int kSide = 48;
  bool locate(int& x, int& y) {
    auto* geo = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr);
    auto* pos = xcb_translate_coordinates_reply(
        c_, xcb_translate_coordinates(c_, window_, root_, 0, 0), nullptr);
    const bool ok = geo != nullptr && pos != nullptr && geo->width > kSide &&
                    geo->height > kSide + platform::gui::kMenuBarHeight;
    if (ok) {
      x = pos->dst_x + static_cast<int>(geo->width * fx_) - kSide / 2;
      y = pos->dst_y + static_cast<int>(geo->height * fy_) - kSide / 2;
    }
    free(geo);
    free(pos);
    return ok;
  }
  void loop() {
    std::vector<uint8_t> previous;
    int x = 0, y = 0;
    bool located = false;
    auto nextLocate = Clock::now();
    while (!stop_) {
      if (Clock::now() >= nextLocate) {
        located = locate(x, y);
        nextLocate = Clock::now() + 1s;
      }
      if (located) {
        auto* image = xcb_get_image_reply(
            c_,
            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(x),
                          static_cast<int16_t>(y), kSide, kSide, ~0u),
            nullptr);
        const auto at = Clock::now();
        if (image != nullptr && xcb_get_image_data_length(image) >= kSide * kSide * 4) {
          const uint8_t* p = xcb_get_image_data(image);
          std::vector<uint8_t> now(p, p + kSide * kSide * 4);
          if (!previous.empty() && now != previous) {
            std::lock_guard lock(mutex_);
            changes_.push_back(at);
          }
          previous = std::move(now);
        }
        free(image);
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0, root_ = 0;
  double fx_, fy_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> changes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The session.

struct SessionOptions {
  int hostWidth = 1280, hostHeight = 720;
  int viewerWidth = 1600, viewerHeight = 900;
  std::string password = "live-Pass-4711";
  int hostLogLevel = 1;                 // 2: the governor's own lines too
  std::vector<std::string> signalArgs;  // more arguments of quendix-signal
  // The host announces the tun interface's address; without it (and without STUN) it announces
  // no endpoint of its own and only a relay is left.
  bool hostLocalAddress = true;
  // The host checks its leaks at exit (see childSanitizerOptions).
  bool checkLeaks = false;
  // The GUI checks its leaks at exit too. Whole stacks unwind every allocation in full, which
  // slows the GUI down: the login's waits are stretched to match.
  bool checkViewerLeaks = false;
};

class LiveSession {
 public:
  // `quendix`, `service`: the built programs.
  LiveSession(std::string quendix, std::string service, SessionOptions options = {})
      : quendix_(std::move(quendix)), service_(std::move(service)), o_(std::move(options)) {}
  ~LiveSession() { stop(); }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Inside the namespace: private log folders and both displays. `error` says what failed.
  bool startDisplays(std::string& error) {
    if (dir_.path().empty()) return fail(error, "no temporary folder");
    // The host's log is its own already: ServiceProcess runs a private link of the program.
    if (!privateLogFolder(quendix_, dir() + "/viewer-logs"))
      return fail(error, "private log folder (mount) failed");
    hostX_ = std::make_unique<testing::PrivateXvfb>(o_.hostWidth, o_.hostHeight);
    viewerX_ = std::make_unique<testing::PrivateXvfb>(o_.viewerWidth, o_.viewerHeight);
    if (hostX_->name().empty() || viewerX_->name().empty()) return fail(error, "Xvfb");
    (void)sharedGstRegistryEnv();  // built before the session's start
    return true;
  }

  // quendix-signal, quendix-service on the host display, the GUI on the viewer's, the room and
  // password typed in, until the session window opens: the four steps below in a row.
  bool connect(std::string& error) {
    return startSignal(error) && startHost(error) && startViewer(error) && logIn(error);
  }

  bool startSignal(std::string& error) {
    signal_ = std::make_unique<test::SignalProcess>(o_.signalArgs);
    if (!signal_->ok()) return fail(error, "quendix-signal did not start");
    return true;
  }

  // quendix-service on the host display, until it names its room. From here until logIn()
  // returns, no other session of this build starts (see SessionStartLock).
  bool startHost(std::string& error) {
    if (!startLock_) startLock_ = std::make_unique<SessionStartLock>();
    const std::string passwordFile = dir() + "/password";
    std::ofstream(passwordFile) << o_.password << "\n";
    chmod(passwordFile.c_str(), 0600);
    if (o_.hostLogLevel != 1) {
      std::filesystem::create_directories(dir() + "/host/config/QuendixViewer");
      std::ofstream(dir() + "/host/config/QuendixViewer/settings.json")
          << "{\"loggingLevel\": " << o_.hostLogLevel << "}\n";
    }
    hostLogStart_ = fileSize(hostLogPath());
    std::vector<std::string> args{"--signal",        signal_->url(), "--display", hostX_->name(),
                                  "--password-file", passwordFile,   "--stun",    "none"};
    if (o_.hostLocalAddress) args.insert(args.end(), {"--local-address", kSessionAddress});
    std::vector<std::string> env = childSanitizerOptions(o_.checkLeaks);
    env.push_back(kSynchronousLog);
    env.push_back(sharedGstRegistryEnv());
    host_ = std::make_unique<service::test::ServiceProcess>(service_, args, dir() + "/host",
                                                            hostX_->name(), env);
    if (!host_->started()) return fail(error, "quendix-service did not start");
    room_ = host_->waitRoom(60s);
    if (room_.size() != 9)
      return fail(error, "no ROOM line from quendix-service; its log:\n" + hostLog());
    return true;
  }

  // The GUI on the viewer display, set to the local server and to a main window that closes
  // instead of hiding; its log starts at viewerLogStart() once this returns.
  bool startViewer(std::string& error) {
    std::filesystem::create_directories(dir() + "/viewer/config/QuendixViewer");
    const std::string port = signal_->url().substr(signal_->url().rfind(':') + 1);
    std::ofstream(dir() + "/viewer/config/QuendixViewer/settings.json")
        << R"({"serverHost": "127.0.0.1", "serverPort": ")" << port
        << R"(", "minimizeToTray": false})"
        << "\n";
    std::filesystem::create_directories(dir() + "/viewer/run");
    std::filesystem::permissions(dir() + "/viewer/run", std::filesystem::perms::owner_all);
    viewerLogStart_ = fileSize(viewerLogPath());
    viewer_ = std::make_unique<Child>(std::vector<std::string>{quendix_},
                                      guiEnv(o_.checkViewerLeaks), dir() + "/viewer.out");
    if (viewer_->pid() <= 0) return fail(error, "quendix did not start");
    return true;
  }

  // The room and password typed into the GUI's main window, until the session window opens;
  // then the next session may start.
  bool logIn(std::string& error) {
    const bool in = typeLogIn(error);
    startLock_.reset();
    return in;
  }

  // Whether the session window shows `quadrants` (top-left, top-right, bottom-left,
  // bottom-right, as HostPicture paints them); `seen`, when given, what it shows.
  bool showsPicture(const std::array<Rgb, 4>& quadrants, std::string* seen = nullptr) const {
    bool all = true;
    if (seen != nullptr) seen->clear();
    for (int i = 0; i < 4; ++i) {
      Rgb c{-1000, -1000, -1000};
      sampleWindow(viewerDisplay(), viewerWindow_, i % 2 ? 0.75 : 0.25, i / 2 ? 0.75 : 0.25, c);
      if (seen != nullptr) *seen += c.text() + " ";
      all = all && c.near(quadrants[i]);
    }
    return all;
  }

  // SIGTERM to quendix-service: its exit code, or -1 when it did not exit within `timeout`.
  int stopHost(std::chrono::milliseconds timeout) {
    if (!host_) return -1;
    std::chrono::milliseconds elapsed{};
    const int code = host_->terminate(timeout, elapsed);
    host_.reset();
    return code;
  }

  // SIGKILL to quendix-service, as a host that dies outright says nothing at its end; returns
  // once it is gone.
  void killHost() { host_.reset(); }

  // Ends the viewer and stops the host.
  void stop() {
    startLock_.reset();
    viewer_.reset();  // killed: how the GUI closes is other tests' business
    if (host_) {
      std::chrono::milliseconds elapsed{};
      host_->terminate(10s, elapsed);
    }
    host_.reset();
    signal_.reset();
    viewerWindow_ = mainWindow_ = 0;
  }

  const std::string& dir() const { return dir_.path(); }
  const test::SignalProcess& signal() const { return *signal_; }
  // The GUI's process, once startViewer() succeeded.
  Child& viewer() { return *viewer_; }
  uint32_t mainWindow() const { return mainWindow_; }
  std::string hostDisplay() const { return hostX_ ? hostX_->name() : std::string(); }
  std::string viewerDisplay() const { return viewerX_ ? viewerX_->name() : std::string(); }
  uint32_t viewerWindow() const { return viewerWindow_; }
  std::string hostLogPath() const {
    return service::test::ServiceProcess::logPathIn(service_, dir() + "/host");
  }
  std::string viewerLogPath() const {
    return std::filesystem::path(quendix_).parent_path().string() + "/logs/quendix.log";
  }
  size_t hostLogStart() const { return hostLogStart_; }
  size_t viewerLogStart() const { return viewerLogStart_; }
  std::string hostLog() const { return readFile(hostLogPath(), hostLogStart_); }
  std::string viewerLog() const { return readFile(viewerLogPath(), viewerLogStart_); }

  // A wait for the GUI, stretched when it unwinds every allocation in full.
  std::chrono::milliseconds slowGui(std::chrono::milliseconds wait) const {
    return o_.checkViewerLeaks ? 3 * wait : wait;
  }

  // Waits for the GUI to exit once its windows were closed (the bound stretched as slowGui
  // does) and says what was wrong with its exit: empty when it exited with 0. LeakSanitizer's
  // own tracer now and then crashes at the exit of a program that loads the GL libraries: that
  // says nothing about leaks, so it is printed, not returned.
  std::string viewerExitFault(std::chrono::milliseconds timeout) {
    const int code = viewer_->waitExit(slowGui(timeout));
    if (code == 0) return {};
    const std::string output = readFile(dir() + "/viewer.out");
    if (o_.checkViewerLeaks && output.find("Tracer caught signal") != std::string::npos &&
        output.find("detected memory leaks") == std::string::npos) {
      std::printf("the GUI's leak scan did not run to its end (its tracer crashed)\n");
      return {};
    }
    return "the GUI exited with " + std::to_string(code) + ":\n" + output;
  }

  // The environment the GUI runs in, without a leak check (for helpers that talk to its
  // display).
  std::vector<std::string> viewerEnv() const { return guiEnv(false); }
  // xdotool on the viewer display.
  RunResult xdotool(const std::vector<std::string>& args) const {
    return live::xdotool(args, viewerEnv(), dir() + "/xdotool.out");
  }
  // The GUI's visible windows.
  std::vector<uint32_t> windows() const {
    return visibleWindows(viewer_->pid(), viewerEnv(), dir() + "/xdotool.out");
  }

 private:
  // The login itself (see logIn()).
  bool typeLogIn(std::string& error) {
    if (!eventually([&] { return !windows().empty(); }, slowGui(60s)))
      return fail(error, "no main window");
    mainWindow_ = windows().front();
    // The "Remote ID" field of the dashboard. A window mapped but not yet taking input drops
    // what is typed, so the entry is repeated until the viewer's log shows the connect it asked.
    const std::string connecting = "Connecting to room " + room_;
    bool asked = false;
    for (int attempt = 0; attempt < 4 && !asked; ++attempt) {
      xdotool({"mousemove", "--window", std::to_string(mainWindow_), "762", "276", "click", "1"});
      xdotool({"key", "--repeat", "12", "--delay", "10", "BackSpace"});
      xdotool({"type", "--delay", "30", room_});
      xdotool({"key", "Return"});
      asked = eventually([&] { return viewerLog().find(connecting) != std::string::npos; },
                         slowGui(15s));
    }
    if (!asked) return fail(error, "the typed ID was never taken; viewer log:\n" + viewerLog());
    // The prompt follows the room lookup, late on a loaded machine: the GUI logs when it shows
    // the password field, and keys typed after that line reach it.
    if (!eventually([&] { return viewerLog().find("Password prompt shown") != std::string::npos; },
                    slowGui(60s))) {
      return fail(error, "no password prompt; viewer output:\n" + readFile(dir() + "/viewer.out") +
                             "\nviewer log:\n" + viewerLog());
    }
    xdotool({"type", "--delay", "30", o_.password});
    xdotool({"key", "Return"});
    viewerWindow_ = waitForOtherWindow(viewer_->pid(), mainWindow_, viewerEnv(),
                                       dir() + "/xdotool.out", slowGui(60s));
    if (viewerWindow_ == 0) {
      return fail(error, "no viewer window; viewer output:\n" + readFile(dir() + "/viewer.out") +
                             "\nviewer log:\n" + viewerLog());
    }
    return true;
  }

  bool fail(std::string& error, const std::string& what) {
    error = what;
    return false;
  }

  // The GUI's environment; its leaks are checked at exit only when `checkLeaks` (the helpers
  // run on its display never are).
  std::vector<std::string> guiEnv(bool checkLeaks) const {
    std::vector<std::string> env = {
        "DISPLAY=" + viewerDisplay(), "HOME=" + dir() + "/viewer",
        "XDG_CONFIG_HOME=" + dir() + "/viewer/config", "XDG_DATA_HOME=" + dir() + "/viewer/data",
        "XDG_STATE_HOME=" + dir() + "/viewer/state",
        // A machine of its own: no host service for the GUI's bridge.
        "XDG_RUNTIME_DIR=" + dir() + "/viewer/run",
        "QUENDIX_MACHINE_DATA_DIR=" + dir() + "/viewer/machine", "SDL_AUDIODRIVER=dummy",
        kSynchronousLog, sharedGstRegistryEnv()};
    for (std::string& e : childSanitizerOptions(checkLeaks)) env.push_back(std::move(e));
    // Mesa's llvmpipe registers its JIT code's unwind tables with libgcc, whose lookup then
    // allocates under its own lock: the full unwinder at that allocation waits for the same
    // lock, and the GUI thread hung at its first GL picture. softpipe compiles nothing.
    if (checkLeaks) env.push_back("GALLIUM_DRIVER=softpipe");
    return environmentWith(env);
  }

  const std::string quendix_, service_;
  const SessionOptions o_;
  std::unique_ptr<SessionStartLock> startLock_;
  test::TempDir dir_{"qx-live"};
  std::unique_ptr<testing::PrivateXvfb> hostX_, viewerX_;
  std::unique_ptr<test::SignalProcess> signal_;
  std::unique_ptr<service::test::ServiceProcess> host_;
  std::unique_ptr<Child> viewer_;
  std::string room_;
  uint32_t mainWindow_ = 0, viewerWindow_ = 0;
  size_t hostLogStart_ = 0, viewerLogStart_ = 0;
};

}  // namespace quendix::e2e::live
