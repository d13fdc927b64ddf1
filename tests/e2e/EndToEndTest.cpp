// A live session as a user meets it: quendix-signal, quendix-service hosting one Xvfb display
// and the quendix GUI on another, driven with xdotool. Both sides run in a network namespace
// of the test's own (libnice offers no loopback candidates, so they meet on the address of a
// private tun interface there); the outer test re-runs this binary inside one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "PrivateXvfb.h"
#include "e2e/EndToEndSupport.h"
#include "e2e/ServiceSupport.h"
#include "net/support/SignalProcess.h"
#include "tools/LossyForwarder.h"

namespace quendix::e2e {
namespace {

constexpr const char* kInsideFlag = "QX_E2E_INSIDE";
constexpr const char* kSessionAddress = "10.213.0.1";
constexpr int kHostWidth = 1280, kHostHeight = 720;
constexpr const char* kPassword = "e2e-Pass-4711";

const std::array<Rgb, 4> kFirstPicture{Rgb{230, 30, 30}, Rgb{30, 200, 30}, Rgb{30, 30, 230},
                                       Rgb{240, 240, 240}};
const std::array<Rgb, 4> kSecondPicture{Rgb{240, 240, 240}, Rgb{230, 30, 30}, Rgb{30, 200, 30},
                                        Rgb{30, 30, 230}};

bool binariesBuilt() {
  return std::filesystem::exists(QX_QUENDIX) && std::filesystem::exists(QX_SERVICE) &&
         std::filesystem::exists(QX_CLOSE_WINDOW);
}

// Inside the namespace: loopback up, this namespace's /sys, and a tun interface held open by
// this process (its carrier is up only while a file descriptor holds it).
bool setUpNamespaceNetwork(int& tunFd) {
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

// Inside the namespace: a folder of this test's own mounted over a program's "logs" folder, so
// that the sessions of tests running side by side never read each other's log lines.
bool privateLogFolder(const std::string& program, const std::string& own) {
  const std::filesystem::path logs = std::filesystem::path(program).parent_path() / "logs";
  std::error_code error;
  std::filesystem::create_directories(logs, error);
  std::filesystem::create_directories(own, error);
  return mount(own.c_str(), logs.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Memory errors still end a child with a failure; leaks are left to the unit tests of the
// pieces (a leak report would turn a clean exit code into 1).
std::string childAsanOptions() {
  const char* current = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (current ? std::string(current) + ":" : "") +
         "detect_leaks=0";
}

// The checks wait for single lines of both programs' logs. In asynchronous mode a producer that
// finds the writer holding its queue drops its line rather than wait (the summary line counts
// them), and a dropped "Session [...] ended" failed a run: both log synchronously here.
constexpr char kSynchronousLog[] = "QUENDIX_LOG_ASYNC=0";

// How the viewer reaches the host: straight to its announced endpoint, or through the relay of
// quendix-signal (the host announces no endpoint of its own), with the relay reached through
// LossyForwarder posing as it: clean, or at 5 % loss with a 40 ms round trip.
enum class Path { kDirect, kRelay, kLossyRelay };

Path pathFromEnvironment() {
  const char* p = std::getenv("QX_E2E_PATH");
  const std::string text = p ? p : "direct";
  return text == "relay" ? Path::kRelay : text == "lossy" ? Path::kLossyRelay : Path::kDirect;
}

struct Session {
  std::string dir;
  std::string hostDisplay, viewerDisplay;
  std::unique_ptr<Child> viewer;
  uint32_t mainWindow = 0, viewerWindow = 0;

  std::vector<std::string> viewerEnv() const {
    return environmentWith({"DISPLAY=" + viewerDisplay, "HOME=" + dir + "/viewer",
                            "XDG_CONFIG_HOME=" + dir + "/viewer/config",
                            "XDG_DATA_HOME=" + dir + "/viewer/data",
                            "XDG_STATE_HOME=" + dir + "/viewer/state",
                            // A machine of its own: no host service for the GUI's bridge.
                            "XDG_RUNTIME_DIR=" + dir + "/viewer/run",
                            "QUENDIX_MACHINE_DATA_DIR=" + dir + "/viewer/machine",
                            "SDL_AUDIODRIVER=dummy", childAsanOptions(), kSynchronousLog});
  }
  RunResult xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, viewerEnv(), dir + "/xdotool.out");
  }
  std::vector<uint32_t> windows() const {
    std::vector<uint32_t> out;
    std::istringstream lines(
        xdotool({"search", "--onlyvisible", "--pid", std::to_string(viewer->pid())}).output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
        out.push_back(static_cast<uint32_t>(std::stoul(line)));
    }
    return out;
  }
  Rgb sample(double fx, double fy) const {
    Rgb c{-1000, -1000, -1000};
    sampleWindow(viewerDisplay, viewerWindow, fx, fy, c);
    return c;
  }
  bool showsPicture(const std::array<Rgb, 4>& picture, std::string& seen) const {
    bool all = true;
    seen.clear();
    for (int i = 0; i < 4; ++i) {
      const Rgb c = sample(i % 2 ? 0.75 : 0.25, i / 2 ? 0.75 : 0.25);
      seen += c.text() + " ";
      all = all && c.near(picture[i]);
    }
    return all;
  }
};

// The whole session, run inside the namespace.
TEST(EndToEndInside, DISABLED_Session) {
  if (std::getenv(kInsideFlag) == nullptr) GTEST_SKIP() << "runs inside its own namespace only";
  const Path path = pathFromEnvironment();
  int tunFd = -1;
  ASSERT_TRUE(setUpNamespaceNetwork(tunFd)) << "network namespace set-up failed";

  service::test::TempDir home;
  Session s;
  s.dir = home.path();
  ASSERT_TRUE(privateLogFolder(QX_QUENDIX, s.dir + "/viewer-logs"));
  ASSERT_TRUE(privateLogFolder(QX_SERVICE, s.dir + "/host-logs"));
  testing::PrivateXvfb hostX(kHostWidth, kHostHeight), viewerX(1600, 900);
  ASSERT_FALSE(hostX.name().empty());
  ASSERT_FALSE(viewerX.name().empty());
  s.hostDisplay = hostX.name();
  s.viewerDisplay = viewerX.name();

  HostPicture picture(s.hostDisplay, kHostWidth, kHostHeight);
  ASSERT_TRUE(picture.ok());
  picture.paint(kFirstPicture);

  // The relay is announced at 127.0.0.2 on its own port number, where the forwarder listens.
  test::SignalProcess signal(path == Path::kDirect
                                 ? std::vector<std::string>{}
                                 : std::vector<std::string>{"--relay-address", "127.0.0.2"});
  ASSERT_TRUE(signal.ok());
  std::unique_ptr<testing::LossyForwarder> forwarder;
  if (path != Path::kDirect) {
    testing::ImpairmentConfig impairment;
    impairment.seed = 14;
    if (path == Path::kLossyRelay) {
      impairment.lossRate = 0.05;
      impairment.delay = 20ms;
    }
    forwarder = std::make_unique<testing::LossyForwarder>(
        impairment, *platform::SocketAddress::parse("127.0.0.1", signal.relayPort()));
    ASSERT_TRUE(forwarder->start(*platform::SocketAddress::parse("127.0.0.2", signal.relayPort())));
  }

  const std::string passwordFile = s.dir + "/password";
  std::ofstream(passwordFile) << kPassword << "\n";
  chmod(passwordFile.c_str(), 0600);
  const std::string serviceLog = std::filesystem::path(QX_SERVICE).parent_path().string() +
                                 "/logs/quendix-service/quendix.log";
  const size_t serviceLogStart = fileSize(serviceLog);
  std::vector<std::string> hostArgs{"--signal",        signal.url(), "--display", s.hostDisplay,
                                    "--password-file", passwordFile, "--stun",    "none"};
  // Without a local address and STUN the host announces no endpoint: only the relay is left.
  if (path == Path::kDirect) hostArgs.insert(hostArgs.end(), {"--local-address", kSessionAddress});
  // The leak scan at exit (with its symbolized stacks) took seconds of the host's stop on a
  // loaded machine, over the 5 s the stop is given; leaks are the unit tests' business here.
  service::test::ServiceProcess host(QX_SERVICE, hostArgs, s.dir + "/host", s.hostDisplay,
                                     {childAsanOptions(), kSynchronousLog});
  ASSERT_TRUE(host.started());
  const std::string room = host.waitRoom(60s);
  ASSERT_EQ(room.size(), 9u) << "no ROOM line from quendix-service; its log:\n"
                             << readFile(serviceLog, serviceLogStart);

  // The viewer's settings: the local server, and a main window that closes instead of hiding.
  std::filesystem::create_directories(s.dir + "/viewer/config/QuendixViewer");
  const std::string port = signal.url().substr(signal.url().rfind(':') + 1);
  std::ofstream(s.dir + "/viewer/config/QuendixViewer/settings.json")
      << R"({"serverHost": "127.0.0.1", "serverPort": ")" << port
      << R"(", "minimizeToTray": false})"
      << "\n";
  std::filesystem::create_directories(s.dir + "/viewer/run");
  std::filesystem::permissions(s.dir + "/viewer/run", std::filesystem::perms::owner_all);
  const std::string viewerLog =
      std::filesystem::path(QX_QUENDIX).parent_path().string() + "/logs/quendix.log";
  const size_t viewerLogStart = fileSize(viewerLog);
  s.viewer = std::make_unique<Child>(std::vector<std::string>{QX_QUENDIX}, s.viewerEnv(),
                                     s.dir + "/viewer.out");
  ASSERT_TRUE(eventually([&] { return !s.windows().empty(); }, 60s)) << "no main window";
  s.mainWindow = s.windows().front();
  std::this_thread::sleep_for(1s);

  // The "Remote ID" field of the dashboard, then the password prompt.
  s.xdotool({"mousemove", "--window", std::to_string(s.mainWindow), "762", "276", "click", "1"});
  std::this_thread::sleep_for(300ms);
  s.xdotool({"type", "--delay", "30", room});
  s.xdotool({"key", "Return"});
  // The prompt follows the room lookup, late on a loaded machine: the viewer's log says when
  // it opens (the line comes just before the dialog switches to the password field).
  ASSERT_TRUE(eventually(
      [&] {
        return readFile(viewerLog, viewerLogStart).find("No saved password — prompting user") !=
               std::string::npos;
      },
      60s))
      << "no password prompt; viewer output:\n"
      << readFile(s.dir + "/viewer.out") << "\nviewer log:\n"
      << readFile(viewerLog, viewerLogStart);
  std::this_thread::sleep_for(1s);
  s.xdotool({"type", "--delay", "30", kPassword});
  s.xdotool({"key", "Return"});

  ASSERT_TRUE(eventually(
      [&] {
        for (uint32_t w : s.windows())
          if (w != s.mainWindow) s.viewerWindow = w;
        return s.viewerWindow != 0;
      },
      60s))
      << "no viewer window; viewer output:\n"
      << readFile(s.dir + "/viewer.out") << "\nviewer log:\n"
      << readFile(viewerLog, viewerLogStart);

  // The host's picture, quadrant by quadrant.
  std::string seen;
  EXPECT_TRUE(eventually([&] { return s.showsPicture(kFirstPicture, seen); }, 40s))
      << "viewer shows " << seen;

  // A click in the viewer's top-left quadrant lands in the host's, and typed keys follow.
  const std::string vw = std::to_string(s.viewerWindow);
  RunResult geometry = s.xdotool({"getwindowgeometry", "--shell", vw});
  std::smatch m;
  int w = 0, h = 0;
  if (std::regex_search(geometry.output, m, std::regex("WIDTH=(\\d+)\\s+HEIGHT=(\\d+)"))) {
    w = std::stoi(m[1]);
    h = std::stoi(m[2]);
  }
  ASSERT_GT(w, 0) << geometry.output;
  s.xdotool({"mousemove", "--window", vw, std::to_string(w / 4), std::to_string(h / 4)});
  std::this_thread::sleep_for(300ms);
  s.xdotool({"click", "1"});
  EXPECT_TRUE(eventually([&] { return !picture.buttons().empty(); }, 20s)) << "no click on host";
  if (!picture.buttons().empty()) {
    const auto press = picture.buttons().front();
    EXPECT_EQ(press.detail, 1u);
    EXPECT_LT(press.x, kHostWidth / 2);
    EXPECT_LT(press.y, kHostHeight / 2);
  }
  s.xdotool({"type", "--delay", "60", "qx"});
  EXPECT_TRUE(eventually([&] { return picture.keys().size() >= 2; }, 20s)) << "keys missing";
  if (picture.keys().size() >= 2) {
    EXPECT_EQ(picture.keys()[0].detail, static_cast<uint32_t>('q'));
    EXPECT_EQ(picture.keys()[1].detail, static_cast<uint32_t>('x'));
  }

  if (forwarder) {
    // The video came through the relay, both ways (viewer feedback one way, frames the other);
    // a still picture is a few datagrams, the bandwidth probe after the route settles hundreds.
    EXPECT_TRUE(eventually(
        [&] {
          return forwarder->towardTarget().sent > 100 && forwarder->towardClients().sent > 100;
        },
        40s))
        << "through the forwarder: " << forwarder->towardTarget().sent << " toward the relay, "
        << forwarder->towardClients().sent << " back";
    EXPECT_EQ(forwarder->clientCount(), 2u) << "host and viewer";
  }

  // A new host picture reaches the viewer.
  picture.paint(kSecondPicture);
  EXPECT_TRUE(eventually([&] { return s.showsPicture(kSecondPicture, seen); }, 40s))
      << "viewer shows " << seen;

  // Closing the viewer window ends the host's session; then the program and the host exit.
  run({QX_CLOSE_WINDOW, vw}, s.viewerEnv(), s.dir + "/close.out");
  EXPECT_TRUE(eventually(
      [&] {
        return std::regex_search(readFile(serviceLog, serviceLogStart),
                                 std::regex("Session \\[[^\\]]+\\] ended: viewer-"));
      },
      30s))
      << "host log:\n"
      << readFile(serviceLog, serviceLogStart);
  run({QX_CLOSE_WINDOW, std::to_string(s.mainWindow)}, s.viewerEnv(), s.dir + "/close.out");
  EXPECT_EQ(s.viewer->waitExit(30s), 0) << readFile(s.dir + "/viewer.out");
  std::chrono::milliseconds elapsed{};
  EXPECT_EQ(host.terminate(5s, elapsed), 0);
  close(tunFd);
}

// The outer tests: each session in a user and network namespace of its own.
void runInside(const std::string& path) {
  if (!binariesBuilt()) GTEST_SKIP() << "quendix, quendix-service or qx-close-window not built";
  if (std::system("unshare -rnm true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user and network namespaces here";
  service::test::TempDir dir;
  const std::string out = dir.path() + "/inside.out";
  Child inside(
      {"unshare", "-rnm", std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_also_run_disabled_tests", "--gtest_filter=EndToEndInside.DISABLED_Session"},
      environmentWith({std::string(kInsideFlag) + "=1", "QX_E2E_PATH=" + path}), out);
  const int code = inside.waitExit(280s);
  const std::string output = readFile(out);
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(EndToEnd, DirectSessionBetweenTwoDisplays) { runInside("direct"); }

// Without an endpoint of its own the host asks quendix-signal for a relay and announces it.
TEST(EndToEnd, SessionThroughTheRelay) { runInside("relay"); }

TEST(EndToEnd, SessionThroughTheRelayAtFivePercentLoss) { runInside("lossy"); }

}  // namespace
}  // namespace quendix::e2e
