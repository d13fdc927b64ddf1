// A live session as a user meets it: quendix-signal, quendix-service hosting one Xvfb display
// and the quendix GUI on another, driven with xdotool. Both sides run in a network namespace
// of the test's own (libnice offers no loopback candidates, so they meet on the address of a
// private tun interface there); the outer test re-runs this binary inside one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>

#include "e2e/LiveSessionSupport.h"
#include "tools/LossyForwarder.h"

namespace quendix::e2e {
namespace {

constexpr const char* kInsideFlag = "QX_E2E_INSIDE";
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

// How the viewer reaches the host: straight to its announced endpoint, or through the relay of
// quendix-signal (the host announces no endpoint of its own), with the relay reached through
// LossyForwarder posing as it: clean, or at 5 % loss with a 40 ms round trip.
enum class Path { kDirect, kRelay, kLossyRelay };

Path pathFromEnvironment() {
  const char* p = std::getenv("QX_E2E_PATH");
  const std::string text = p ? p : "direct";
  return text == "relay" ? Path::kRelay : text == "lossy" ? Path::kLossyRelay : Path::kDirect;
}

// The whole session, run inside the namespace.
TEST(EndToEndInside, DISABLED_Session) {
  if (std::getenv(kInsideFlag) == nullptr) GTEST_SKIP() << "runs inside its own namespace only";
  const Path path = pathFromEnvironment();
  int tunFd = -1;
  ASSERT_TRUE(live::setUpNamespaceNetwork(tunFd)) << "network namespace set-up failed";

  live::SessionOptions options;
  options.password = kPassword;
  // The relay is announced at 127.0.0.2 on its own port number, where the forwarder listens.
  if (path != Path::kDirect) options.signalArgs = {"--relay-address", "127.0.0.2"};
  // Without a local address and STUN the host announces no endpoint: only the relay is left.
  options.hostLocalAddress = path == Path::kDirect;
  // Both programs check their leaks at exit. The GUI's check unwinds every allocation in full
  // and draws without llvmpipe, which slows it down: every wait on it is stretched to match.
  options.checkLeaks = true;
  options.checkViewerLeaks = true;
  live::LiveSession s(QX_QUENDIX, QX_SERVICE, options);
  std::string error;
  ASSERT_TRUE(s.startDisplays(error)) << error;

  HostPicture picture(s.hostDisplay(), kHostWidth, kHostHeight);
  ASSERT_TRUE(picture.ok());
  picture.paint(kFirstPicture);

  ASSERT_TRUE(s.startSignal(error)) << error;
  std::unique_ptr<testing::LossyForwarder> forwarder;
  if (path != Path::kDirect) {
    testing::ImpairmentConfig impairment;
    impairment.seed = 14;
    if (path == Path::kLossyRelay) {
      impairment.lossRate = 0.05;
      impairment.delay = 20ms;
    }
    const uint16_t relayPort = s.signal().relayPort();
    forwarder = std::make_unique<testing::LossyForwarder>(
        impairment, *platform::SocketAddress::parse("127.0.0.1", relayPort));
    ASSERT_TRUE(forwarder->start(*platform::SocketAddress::parse("127.0.0.2", relayPort)));
  }
  ASSERT_TRUE(s.startHost(error)) << error;
  ASSERT_TRUE(s.startViewer(error)) << error;
  ASSERT_TRUE(s.logIn(error)) << error;

  // The host's picture, quadrant by quadrant.
  std::string seen;
  EXPECT_TRUE(eventually([&] { return s.showsPicture(kFirstPicture, &seen); }, s.slowGui(40s)))
      << "viewer shows " << seen;

  // A click in the viewer's top-left quadrant lands in the host's, and typed keys follow.
  const std::string vw = std::to_string(s.viewerWindow());
  RunResult geometry = s.xdotool({"getwindowgeometry", "--shell", vw});
  std::smatch m;
  int w = 0, h = 0;
  if (std::regex_search(geometry.output, m, std::regex("WIDTH=(\\d+)\\s+HEIGHT=(\\d+)"))) {
    w = std::stoi(m[1]);
    h = std::stoi(m[2]);
  }
  ASSERT_GT(w, 0) << geometry.output;
  // --sync returns once the pointer is there, so the press follows the move in the viewer.
  s.xdotool({"mousemove", "--sync", "--window", vw, std::to_string(w / 4), std::to_string(h / 4)});
  s.xdotool({"click", "1"});
  EXPECT_TRUE(eventually([&] { return !picture.buttons().empty(); }, s.slowGui(20s)))
      << "no click on host";
  if (!picture.buttons().empty()) {
    const auto press = picture.buttons().front();
    EXPECT_EQ(press.detail, 1u);
    EXPECT_LT(press.x, kHostWidth / 2);
    EXPECT_LT(press.y, kHostHeight / 2);
  }
  s.xdotool({"type", "--delay", "60", "qx"});
  EXPECT_TRUE(eventually([&] { return picture.keys().size() >= 2; }, s.slowGui(20s)))
      << "keys missing";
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
        s.slowGui(40s)))
        << "through the forwarder: " << forwarder->towardTarget().sent << " toward the relay, "
        << forwarder->towardClients().sent << " back";
    EXPECT_EQ(forwarder->clientCount(), 2u) << "host and viewer";
  }

  // A new host picture reaches the viewer.
  picture.paint(kSecondPicture);
  EXPECT_TRUE(eventually([&] { return s.showsPicture(kSecondPicture, &seen); }, s.slowGui(40s)))
      << "viewer shows " << seen;

  // Closing the viewer window ends the host's session; then the program and the host exit.
  run({QX_CLOSE_WINDOW, vw}, s.viewerEnv(), s.dir() + "/close.out");
  EXPECT_TRUE(eventually(
      [&] {
        return std::regex_search(s.hostLog(), std::regex("Session \\[[^\\]]+\\] ended: viewer-"));
      },
      s.slowGui(30s)))
      << "host log:\n"
      << s.hostLog();
  run({QX_CLOSE_WINDOW, std::to_string(s.mainWindow())}, s.viewerEnv(), s.dir() + "/close.out");
  // The GUI's exit includes its leak scan.
  EXPECT_EQ(s.viewerExitFault(30s), "");
  // The host's exit includes its leak scan, seconds on its own; how fast a stop is, is timed
  // without it elsewhere.
  EXPECT_EQ(s.stopHost(20s), 0);
  close(tunFd);
}

// The outer tests: each session in a user and network namespace of its own.
void runInside(const std::string& path) {
  if (!binariesBuilt()) GTEST_SKIP() << "quendix, quendix-service or qx-close-window not built";
  if (const std::string why = live::namespacesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const live::InsideRun inside = live::runInNamespace(
      "EndToEndInside.DISABLED_Session", {std::string(kInsideFlag) + "=1", "QX_E2E_PATH=" + path},
      live::kInsideCeiling);
  std::istringstream lines(inside.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("leak scan did not run") != std::string::npos) std::cout << line << "\n";
  }
  EXPECT_EQ(inside.code, 0) << inside.output;
  EXPECT_TRUE(inside.passed()) << inside.output;
}

TEST(EndToEnd, DirectSessionBetweenTwoDisplays) { runInside("direct"); }

// Without an endpoint of its own the host asks quendix-signal for a relay and announces it.
TEST(EndToEnd, SessionThroughTheRelay) { runInside("relay"); }

TEST(EndToEnd, SessionThroughTheRelayAtFivePercentLoss) { runInside("lossy"); }

}  // namespace
}  // namespace quendix::e2e
