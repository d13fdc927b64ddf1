// A live session under forged UDP traffic: quendix-service hosts one Xvfb display whose picture
// keeps changing, the quendix GUI on another views it, and a second socket on the session's
// address floods the viewer's UDP port with forged keyframe shards (k = 1,024, any shard index,
// every sequence number, every display slot), audio and probe datagrams. The flood starts the
// moment the viewer's socket is bound, before the host's first datagram (the stranger speaks
// first), and again once the picture is up. The picture must come and keep coming: while the
// flood lasts and after it the viewer follows the host's picture through each change, no
// sub-display opens, and clicks still reach the host. Both sides run in a network namespace of
// the test's own.
//
// QX_UDP_FLOOD_SECONDS sets the flood's size (4 by default): it lasts that many seconds and
// 10,000 datagrams for each at least.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>

#include "e2e/LiveSessionSupport.h"
#include "net/ByteOrder.h"
#include "net/VideoPacketHeader.h"
#include "platform/UdpSocket.h"

namespace quendix::e2e {
namespace {

constexpr const char* kInsideFlag = "QX_UDP_TRUST_INSIDE";
using live::kSessionAddress;
constexpr int kHostWidth = 1280, kHostHeight = 720;
constexpr const char* kPassword = "trust-Pass-4711";

const std::array<Rgb, 4> kPictureA{Rgb{230, 30, 30}, Rgb{30, 200, 30}, Rgb{30, 30, 230},
                                   Rgb{240, 240, 240}};
const std::array<Rgb, 4> kPictureB{Rgb{240, 240, 240}, Rgb{230, 30, 30}, Rgb{30, 200, 30},
                                   Rgb{30, 30, 230}};
const std::array<Rgb, 4> kPictureC{Rgb{30, 30, 230}, Rgb{240, 240, 240}, Rgb{230, 30, 30},
                                   Rgb{30, 200, 30}};

// `p` a little lighter or darker, as the viewer's samples still take it for `p`.
std::array<Rgb, 4> shade(const std::array<Rgb, 4>& p) {
  std::array<Rgb, 4> out = p;
  for (Rgb& c : out) {
    for (int* v : {&c.r, &c.g, &c.b}) *v += *v < 128 ? 20 : -20;
  }
  return out;
}

// The host's picture, changed ten times a second: it alternates between two pictures, or holds
// one by alternating it with a shade of it that the viewer's samples take for the same, so that
// a frame lost on a loaded machine is made good by the next.
class HostAnimation {
 public:
  explicit HostAnimation(const std::string& display) : picture_(display, kHostWidth, kHostHeight) {
    picture_.paint(kPictureA);
    thread_ = std::jthread([this](std::stop_token token) {
      size_t next = 0;
      while (!token.stop_requested()) {
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(mutex_);
        if (animate_) picture_.paint(frames_[next++ % 2]);
      }
    });
  }
  bool ok() const { return picture_.ok(); }
  HostPicture& picture() { return picture_; }

  void alternate(const std::array<Rgb, 4>& one, const std::array<Rgb, 4>& two) {
    std::lock_guard lock(mutex_);
    frames_ = {one, two};
    animate_ = true;
  }
  // How many of `pictures` the viewer of `s` showed in turn, each held once the one before it
  // was shown; `seen` is what it showed last.
  int follow(const live::LiveSession& s, std::initializer_list<const std::array<Rgb, 4>*> pictures,
             std::string& seen) {
    int shown = 0;
    for (const auto* next : pictures) {
      alternate(*next, shade(*next));
      if (!eventually([&] { return s.showsPicture(*next, &seen); }, s.slowGui(20s))) break;
      ++shown;
    }
    return shown;
  }

 private:
  HostPicture picture_;
  std::mutex mutex_;
  std::array<std::array<Rgb, 4>, 2> frames_{};  // under mutex_
  bool animate_ = false;                        // under mutex_
  std::jthread thread_;                         // last: stopped first
};

bool binariesBuilt() {
  return std::filesystem::exists(QX_QUENDIX) && std::filesystem::exists(QX_SERVICE) &&
         std::filesystem::exists(QX_CLOSE_WINDOW);
}

// The decoded counts of the viewer's "[Diag] decoded=N" lines in a piece of its log.
std::vector<int> decodedCounts(const std::string& text) {
  std::vector<int> out;
  static const std::regex line("\\[Diag\\] decoded=(\\d+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

double mean(const std::vector<int>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (int v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Waits up to `timeout` until the viewer's log holds `count` more Diag lines than at `from`.
bool waitDiagLines(const std::string& log, size_t from, size_t count,
                   std::chrono::milliseconds timeout) {
  return eventually([&] { return decodedCounts(readFile(log, from)).size() >= count; }, timeout);
}

// The forged traffic of the finding, from one socket, for `seconds` or until `stop`: about
// 7,700 datagrams a second, mostly keyframe shards; each one sent also counts in `progress`.
size_t flood(const platform::SocketAddress& target, const platform::SocketAddress& bindTo,
             int seconds, const std::atomic<bool>* stop = nullptr,
             std::atomic<size_t>* progress = nullptr) {
  auto socket = platform::UdpSocket::open();
  if (!socket || !socket->bind(bindTo)) return 0;
  std::mt19937 random(31);
  std::vector<uint8_t> d(1432, 0xA5);
  size_t sent = 0;
  uint16_t seq = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end && !(stop && *stop)) {
    for (int n = 0; n < 77; ++n) {
      const uint32_t pick = random();
      if (pick % 16 == 0) {  // audio
        d.assign(32 + 100, 0x33);
        d[0] = net::kVideoFlagAudio;
        net::storeU16(d.data() + 2, static_cast<uint16_t>(pick));
        net::storeU16(d.data() + 22, 100);
      } else if (pick % 16 == 1) {  // a complete one-packet probe
        d.assign(1232, 0xAA);
        d[0] = net::kProbeMarker;
        d[1] = 1;
        net::storeU16(d.data() + 2, 0);
        net::storeU16(d.data() + 4, 1);
        net::storeU16(d.data() + 6, 1);
      } else {
        d.assign(1432, 0xA5);
        net::VideoPacketHeader h;
        // Keyframe shards of every display slot, the main display's most.
        const uint8_t slot = pick % 16 < 12 ? 0 : static_cast<uint8_t>(1 + pick % 3);
        h.flags = static_cast<uint8_t>(net::kVideoFlagKeyframe | (slot << net::kVideoSlotShift));
        h.shardIndex = static_cast<uint16_t>((pick >> 8) % 1024);
        h.dataShards = 1024;
        h.width = kHostWidth;
        h.height = kHostHeight;
        h.frameSeq = seq++;
        h.write(d.data());
      }
      if (socket->sendTo(target, d) == platform::UdpSocket::SendStatus::kOk) {
        ++sent;
        if (progress != nullptr) ++*progress;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return sent;
}

TEST(UdpTrustInside, DISABLED_ForgedFloodDuringSession) {
  if (std::getenv(kInsideFlag) == nullptr) GTEST_SKIP() << "runs inside its own namespace only";
  const char* secondsText = std::getenv("QX_UDP_FLOOD_SECONDS");
  const int floodSeconds = secondsText ? std::max(1, std::atoi(secondsText)) : 4;
  int tunFd = -1;
  ASSERT_TRUE(live::setUpNamespaceNetwork(tunFd)) << "network namespace set-up failed";

  live::SessionOptions options;
  options.password = kPassword;
  // Both programs check their leaks at exit. The GUI's check unwinds every allocation in full
  // and draws without llvmpipe, which slows the program the flood hits: every wait on it is
  // stretched to match.
  options.checkLeaks = true;
  options.checkViewerLeaks = true;
  live::LiveSession s(QX_QUENDIX, QX_SERVICE, options);
  std::string error;
  ASSERT_TRUE(s.startDisplays(error)) << error;

  // The host's picture changes ten times a second, so that the host keeps sending frames.
  HostAnimation animation(s.hostDisplay());
  ASSERT_TRUE(animation.ok());

  ASSERT_TRUE(s.startSignal(error)) << error;
  ASSERT_TRUE(s.startHost(error)) << error;
  ASSERT_TRUE(s.startViewer(error)) << error;
  const std::string viewerLog = s.viewerLogPath();
  // The stranger that speaks first: as soon as the viewer's socket is bound, before the host's
  // first datagram, it floods from the host's own address (another port) and from loopback
  // until the picture has been up for a while.
  std::atomic<bool> startFloodStop{false};
  size_t startFloodSent = 0;
  std::jthread startFlood([&] {
    std::smatch bound;
    std::string text;
    const auto end = std::chrono::steady_clock::now() + s.slowGui(120s);
    while (!startFloodStop && std::chrono::steady_clock::now() < end) {
      text = s.viewerLog();
      if (std::regex_search(text, bound, std::regex("UDP socket bound to port (\\d+)"))) break;
      std::this_thread::sleep_for(1ms);
    }
    if (bound.empty()) return;
    // Until the picture has been up a while (startFloodStop), within the login's own bounds.
    const int seconds =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(s.slowGui(120s)).count());
    const auto port = static_cast<uint16_t>(std::stoi(bound[1]));
    std::jthread loopback([&] {
      startFloodSent +=
          flood(*platform::SocketAddress::parse("127.0.0.1", port),
                *platform::SocketAddress::parse("127.0.0.1", 0), seconds, &startFloodStop);
    });
    const size_t own =
        flood(*platform::SocketAddress::parse(kSessionAddress, port),
              *platform::SocketAddress::parse(kSessionAddress, 0), seconds, &startFloodStop);
    loopback.join();
    startFloodSent += own;
  });
  // Until the session window opens, without an assertion here: the flood stops first.
  const bool loggedIn = s.logIn(error);
  const bool pictureUp =
      loggedIn && eventually([&] { return s.showsPicture(kPictureA); }, s.slowGui(40s));
  if (pictureUp) std::this_thread::sleep_for(3s);  // the stranger keeps on meanwhile
  startFloodStop = true;
  startFlood.join();
  ASSERT_TRUE(loggedIn) << error;
  ASSERT_TRUE(pictureUp) << "no picture while a stranger flooded from the start\n" << s.viewerLog();
  {
    // Only the host's announced endpoint became a media source; the stranger's datagrams
    // (sent first) were all dropped.
    const std::string startLog = s.viewerLog();
    EXPECT_GT(startFloodSent, 10000u);
    long dropped = 0;
    static const std::regex droppedField("dropped stranger=(\\d+)");
    for (auto it = std::sregex_iterator(startLog.begin(), startLog.end(), droppedField);
         it != std::sregex_iterator(); ++it) {
      dropped += std::stol((*it)[1]);
    }
    EXPECT_NE(startLog.find("dropped: not the host's source"), std::string::npos);
    std::vector<std::string> sources;
    static const std::regex sourceLine("Host media source: ([0-9.:]+) \\(([^)]*)\\)");
    for (auto it = std::sregex_iterator(startLog.begin(), startLog.end(), sourceLine);
         it != std::sregex_iterator(); ++it) {
      sources.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    std::cout << "start flood: sent=" << startFloodSent
              << " dropped in closed stats windows=" << dropped
              << " media sources=" << sources.size() << "\n";
    ASSERT_EQ(sources.size(), 1u) << ::testing::PrintToString(sources);
    EXPECT_NE(sources[0].find("announced endpoint"), std::string::npos) << sources[0];
    // The host proved its source with its hello, and no hello was refused.
    const std::string hostSource = sources[0].substr(0, sources[0].find(' '));
    EXPECT_NE(startLog.find("Host hello verified from " + hostSource), std::string::npos);
    EXPECT_EQ(startLog.find("UDP host hello from"), std::string::npos);
  }

  // The viewer's UDP port, from its log.
  std::smatch m;
  const std::string early = s.viewerLog();
  ASSERT_TRUE(std::regex_search(early, m, std::regex("UDP socket bound to port (\\d+)"))) << early;
  const auto viewerPort = static_cast<uint16_t>(std::stoi(m[1]));
  const size_t windowsBefore = s.windows().size();

  // Baseline: the moving picture over two diagnostics windows, once the start has settled.
  animation.alternate(kPictureA, kPictureB);
  std::this_thread::sleep_for(4s);
  size_t mark = fileSize(viewerLog);
  ASSERT_TRUE(waitDiagLines(viewerLog, mark, 2, s.slowGui(30s))) << readFile(viewerLog, mark);
  const std::vector<int> before = decodedCounts(readFile(viewerLog, mark));
  ASSERT_GT(mean(before), 0) << "no frames before the flood:\n" << readFile(viewerLog, mark);

  // The flood, from the session's own address on another port (the host's address, but not
  // the endpoint it announced) and from loopback. Events end it, so that a loaded machine only
  // makes it longer: it lasts until the viewer has followed the host's picture through four
  // changes, a click has reached the host, and floodSeconds and its datagrams have passed.
  // The frames decoded per Diag window are printed, not checked: load moves them between the
  // phases; a viewer that takes the stranger's datagrams decodes none while they come.
  mark = fileSize(viewerLog);
  const auto target = *platform::SocketAddress::parse(kSessionAddress, viewerPort);
  const size_t floodDatagrams = static_cast<size_t>(floodSeconds) * 10000;
  const int floodCeiling =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(s.slowGui(120s)).count());
  std::atomic<bool> floodStop{false};
  std::atomic<size_t> sent{0};
  const size_t buttonsBefore = animation.picture().buttons().size();
  bool reached = false, clicked = false;
  int followedDuring = 0;
  std::string seenDuring;
  {
    const auto floodStart = std::chrono::steady_clock::now();
    std::jthread fromLoopback([&] {
      flood(*platform::SocketAddress::parse("127.0.0.1", viewerPort),
            *platform::SocketAddress::parse("127.0.0.1", 0), floodCeiling, &floodStop, &sent);
    });
    std::jthread fromSession([&] {
      flood(target, *platform::SocketAddress::parse(kSessionAddress, 0), floodCeiling, &floodStop,
            &sent);
    });
    // The user's clicks go on reaching the host whatever the video does.
    std::jthread clicker([&] {
      std::this_thread::sleep_for(1s);
      s.xdotool({"mousemove", "--window", std::to_string(s.viewerWindow()), "200", "150"});
      std::this_thread::sleep_for(300ms);
      s.xdotool({"click", "1"});
    });
    // Once the forged datagrams reach the viewer, the picture changes one step at a time.
    reached = eventually(
        [&] {
          return readFile(viewerLog, mark).find("dropped: not the host's source") !=
                 std::string::npos;
        },
        s.slowGui(20s));
    if (reached) {
      followedDuring =
          animation.follow(s, {&kPictureC, &kPictureA, &kPictureC, &kPictureB}, seenDuring);
    }
    clicked = eventually([&] { return animation.picture().buttons().size() > buttonsBefore; },
                         s.slowGui(20s));
    std::this_thread::sleep_until(floodStart + std::chrono::seconds(floodSeconds));
    (void)eventually([&] { return sent >= floodDatagrams; }, s.slowGui(60s));
    floodStop = true;
  }
  // The window that was open when the flood ended, then two more after it.
  ASSERT_TRUE(waitDiagLines(viewerLog, mark, 1, s.slowGui(30s)));
  const size_t afterMark = fileSize(viewerLog);
  const std::vector<int> during = decodedCounts(readFile(viewerLog, mark));
  ASSERT_TRUE(waitDiagLines(viewerLog, afterMark, 2, s.slowGui(30s)));
  const std::vector<int> after = decodedCounts(readFile(viewerLog, afterMark));
  const std::string floodLog = readFile(viewerLog, mark);
  {
    int nacks = 0;
    static const std::regex nackField("\\[Diag\\] decoded=.* nack=(\\d+)");
    for (auto it = std::sregex_iterator(floodLog.begin(), floodLog.end(), nackField);
         it != std::sregex_iterator(); ++it) {
      nacks += std::stoi((*it)[1]);
    }
    std::cout << "flood: sent=" << sent << " nacks in its Diag windows=" << nacks
              << " decoded per Diag window before " << ::testing::PrintToString(before)
              << " during " << ::testing::PrintToString(during) << " after "
              << ::testing::PrintToString(after) << "\n";
  }

  EXPECT_TRUE(reached) << "the forged datagrams never reached the viewer";
  EXPECT_GE(sent, floodDatagrams);
  EXPECT_TRUE(clicked) << "a click during the flood never reached the host";
  EXPECT_EQ(followedDuring, 4) << "the picture stopped following the host during the flood; "
                               << "the viewer showed " << seenDuring << "\n"
                               << floodLog;
  EXPECT_NE(floodLog.find("dropped: not the host's source"), std::string::npos);
  // The forged probes counted nothing and drew no answer; no display slot opened a window.
  EXPECT_EQ(floodLog.find("Probe started"), std::string::npos);
  EXPECT_EQ(s.windows().size(), windowsBefore);
  // The picture still follows the host.
  std::string seenAfter;
  EXPECT_EQ(animation.follow(s, {&kPictureA, &kPictureC, &kPictureB}, seenAfter), 3)
      << "the picture stopped following the host after the flood; the viewer showed " << seenAfter;

  run({QX_CLOSE_WINDOW, std::to_string(s.viewerWindow())}, s.viewerEnv(), s.dir() + "/close.out");
  run({QX_CLOSE_WINDOW, std::to_string(s.mainWindow())}, s.viewerEnv(), s.dir() + "/close.out");
  // Each exit includes its program's leak scan, seconds on its own.
  EXPECT_EQ(s.viewerExitFault(30s), "");
  EXPECT_EQ(s.stopHost(20s), 0);
  close(tunFd);
}

TEST(UdpTrustSession, ForgedDatagramsDoNotStopThePicture) {
  if (!binariesBuilt()) GTEST_SKIP() << "quendix, quendix-service or qx-close-window not built";
  if (const std::string why = live::namespacesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const live::InsideRun inside =
      live::runInNamespace("UdpTrustInside.DISABLED_ForgedFloodDuringSession",
                           {std::string(kInsideFlag) + "=1"}, live::kInsideCeiling);
  const std::string& output = inside.output;
  EXPECT_EQ(inside.code, 0) << output;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("flood: sent=") != std::string::npos ||
        line.find("leak scan did not run") != std::string::npos) {
      std::cout << line << "\n";
    }
  }
  EXPECT_TRUE(inside.passed()) << output;
}

}  // namespace
}  // namespace quendix::e2e
