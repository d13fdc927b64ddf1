#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "net/WebRtcPeer.h"
#include "net/WebRtcTestSupport.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::LogCapture;
using test::PeerRecorder;

// Verbose logging into a private folder, so that the log lines can be checked.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qx-webrtc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    Logger::instance().setLogDirectory(dir_);
    Logger::instance().setLevel(2);
  }
  void TearDown() override {
    EXPECT_TRUE(WebRtcPeer::waitForClosedPeers(20s));
    Logger::instance().setLevel(0);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};
const auto* const kLoggingEnvironment = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// The first connection of a process waits for the stack to generate its DTLS certificate, an
// RSA key found by a random prime search: a fraction of a second alone, but 6 to over 20 s
// beside 24 busy loops, where the process gets a few percent of a core. The bound ends only a
// wait for channels that never open.
constexpr auto kFirstOpenBound = 120s;

WebRtcPeerConfig loopbackConfig() {
  WebRtcPeerConfig config;
  config.stunServers = {};
  config.localAddresses = {"127.0.0.1"};
  return config;
}

// A host-role and a viewer-role peer whose descriptions and candidates are handed across in
// process, as the signaling server would.
class LoopbackPair {
 public:
  explicit LoopbackPair(WebRtcPeerConfig config = loopbackConfig())
      : host(std::make_unique<WebRtcPeer>(true, config)),
        viewer(std::make_unique<WebRtcPeer>(false, config)) {
    hostLog.attach(*host);
    viewerLog.attach(*viewer);
    host->onLocalSdp = [this](const std::string& sdp) {
      std::lock_guard lock(relay_);
      if (viewerLink_ != nullptr) (void)viewerLink_->handleOffer(sdp);
    };
    viewer->onLocalSdp = [this](const std::string& sdp) {
      std::lock_guard lock(relay_);
      if (hostLink_ != nullptr) hostLink_->handleAnswer(sdp);
    };
    host->onIceCandidate = [this](const std::string& text) { forward(text, true); };
    viewer->onIceCandidate = [this](const std::string& text) { forward(text, false); };
    hostLink_ = host.get();
    viewerLink_ = viewer.get();
  }
  ~LoopbackPair() {
    unlink();
    viewer.reset();
    host.reset();
  }

  bool connect() {
    if (!viewer->createPeerConnection() || !host->createPeerConnection()) return false;
    return hostLog.waitOpenAll(kFirstOpenBound) && viewerLog.waitOpenAll();
  }
  void unlink() {
    std::lock_guard lock(relay_);
    hostLink_ = nullptr;
    viewerLink_ = nullptr;
  }

  std::unique_ptr<WebRtcPeer> host;
  std::unique_ptr<WebRtcPeer> viewer;
  PeerRecorder hostLog;
  PeerRecorder viewerLog;

 private:
  void forward(const std::string& text, bool fromHost) {
    json candidate = json::parse(text);
    std::lock_guard lock(relay_);
    WebRtcPeer* target = fromHost ? viewerLink_ : hostLink_;
    if (target != nullptr) {
      target->addRemoteCandidate(candidate["candidate"].get<std::string>(),
                                 candidate["sdpMid"].get<std::string>());
    }
  }

  std::mutex relay_;
  WebRtcPeer* hostLink_ = nullptr;
  WebRtcPeer* viewerLink_ = nullptr;
};

// For conditions that no recorder signals.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// ---- pure helpers ----

TEST(StripSdpBandwidth, DropsBandwidthLinesAndEndsEveryLineWithCrLf) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"empty stays empty", "", ""},
      {"no line feed is one line", "v=0", "v=0\r\n"},
      {"trailing LF adds no empty line", "v=0\nb=AS:30\n", "v=0\r\n"},
      {"CR LF kept once", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"},
      {"AS, CT and TIAS dropped", "v=0\r\nb=AS:500\r\nb=CT:9\r\nb=TIAS:64000\r\nm=application\r\n",
       "v=0\r\nm=application\r\n"},
      {"prefix tests are case-sensitive and exact", "b=as:1\nb=X:2\nb=TIA:3\n",
       "b=as:1\r\nb=X:2\r\nb=TIA:3\r\n"},
      {"only one CR is removed", "a=x\r\r\n", "a=x\r\r\n"},
      {"an inner empty line is kept", "v=0\n\nm=x", "v=0\r\n\r\nm=x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripSdpBandwidth(c.in), c.out);
  }
}

TEST(CandidateJson, IsCompactSortedAndCarriesTheAttributeForm) {
  EXPECT_EQ(candidateJson("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "data"),
            R"({"candidate":"a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host",)"
            R"("sdpMid":"data"})");
  EXPECT_EQ(candidateJson("a=candidate:2 1 UDP 1 10.0.0.1 1 typ host", "0"),
            R"({"candidate":"a=candidate:2 1 UDP 1 10.0.0.1 1 typ host","sdpMid":"0"})");
}

// ---- two real peers on loopback ----

TEST(WebRtcPeerLoopback, SixChannelsOpenAndCarryTextAndBinaryBothWays) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.hostLog.waitState({"connected"}, 10s));
  ASSERT_TRUE(pair.viewerLog.waitState({"connected"}, 10s));
  const std::vector<std::string> order = {
      "input", "encoded-video", "file-transfer", "control-recovery", "cursor-shape", "clipboard"};
  for (PeerRecorder* log : {&pair.hostLog, &pair.viewerLog}) {
    std::vector<std::string> opened = log->opened;
    std::sort(opened.begin(), opened.end());
    std::vector<std::string> expected = order;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
  }

  for (bool fromHost : {true, false}) {
    SCOPED_TRACE(fromHost ? "host to viewer" : "viewer to host");
    WebRtcPeer& from = fromHost ? *pair.host : *pair.viewer;
    PeerRecorder& to = fromHost ? pair.viewerLog : pair.hostLog;
    const size_t before = to.messageCount();
    from.sendInput({{"type", "input"}, {"n", 1}});
    from.sendControl({{"type", "control"}});
    from.sendFile({{"type", "file"}});
    EXPECT_TRUE(from.sendClipboard({{"type", "clipboard-sync"}, {"text", "héllo"}}));
    EXPECT_TRUE(from.sendCursorShape({{"type", "cursor"}}));
    const std::vector<uint8_t> cursor = pattern(16384, 3);
    const std::vector<uint8_t> file = pattern(16384, 9);
    EXPECT_TRUE(from.sendCursorShapeBinary(cursor.data(), cursor.size()));
    from.sendFileBinary(file.data(), file.size());
    ASSERT_TRUE(
        to.waitUntil([&] { return to.messages.size() >= before + 5 && to.binaryBytes >= 32768u; }));
    std::lock_guard lock(to.mutex);
    std::map<std::string, json> texts;
    for (size_t i = before; i < to.messages.size(); ++i) {
      if (!to.messages[i].binary) texts[to.messages[i].channel] = to.messages[i].json;
    }
    EXPECT_EQ(texts["input"], json({{"type", "input"}, {"n", 1}}));
    EXPECT_EQ(texts["control-recovery"], json({{"type", "control"}}));
    EXPECT_EQ(texts["file-transfer"], json({{"type", "file"}}));
    EXPECT_EQ(texts["clipboard"]["text"], "héllo");
    EXPECT_EQ(texts["cursor-shape"], json({{"type", "cursor"}}));
  }
}

TEST(WebRtcPeerLoopback, TextOf200KiBArrivesWholeBothWays) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.connect());
  const std::string big(200 * 1024, 'q');
  pair.host->sendControl({{"type", "big"}, {"text", big}});
  pair.viewer->sendFile({{"type", "big"}, {"text", big + "v"}});
  ASSERT_TRUE(pair.viewerLog.waitMessages(1));
  ASSERT_TRUE(pair.hostLog.waitMessages(1));
  std::lock_guard a(pair.viewerLog.mutex);
  std::lock_guard b(pair.hostLog.mutex);
  EXPECT_EQ(pair.viewerLog.messages[0].channel, "control-recovery");
  EXPECT_EQ(pair.viewerLog.messages[0].json["text"], big);
  EXPECT_EQ(pair.hostLog.messages[0].channel, "file-transfer");
  EXPECT_EQ(pair.hostLog.messages[0].json["text"], big + "v");
}

TEST(WebRtcPeerLoopback, BufferedAmountRisesAndDrainsUnderBackPressure) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.connect());
  constexpr size_t kChunk = 16384;
  constexpr uint64_t kHighWater = 1 << 20;  // the file sender's back-pressure
  constexpr size_t kChunks = 1024;          // 16 MiB
  const std::vector<uint8_t> chunk = pattern(kChunk, 1);
  uint64_t peak = 0;
  for (size_t i = 0; i < kChunks; ++i) {
    while (pair.host->fileBufferedAmount() > kHighWater) std::this_thread::sleep_for(1ms);
    pair.host->sendFileBinary(chunk.data(), chunk.size());
    peak = std::max(peak, pair.host->fileBufferedAmount());
  }
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, kHighWater + 2 * kChunk);
  ASSERT_TRUE(pair.viewerLog.waitUntil(
      [&] { return pair.viewerLog.binaryBytes >= kChunks * kChunk; }, 60s));
  EXPECT_TRUE(pair.hostLog.waitUntil([&] { return pair.host->fileBufferedAmount() == 0; }, 10s));
}

// A closing peer resets its streams before the stack stops, so the other side learns at once
// that "input" is gone (the viewer ends its session on that). Without the resets it learns
// nothing for minutes, so the waits' bounds end only a wait for what never comes.
TEST(WebRtcPeerLoopback, CleanRemoteCloseClosesTheChannelsAtOnce) {
  LogCapture log;
  LoopbackPair pair;
  ASSERT_TRUE(pair.connect());
  pair.unlink();
  pair.host.reset();
  EXPECT_TRUE(pair.viewerLog.waitUntil([&] { return pair.viewerLog.inputClosed == 1; }));
  EXPECT_TRUE(eventually([&] { return log.contains("Clipboard DataChannel closed"); }, 20s));
}

TEST(WebRtcPeerLoopback, DestructionWhileMessagesAreInFlightIsClean) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    LoopbackPair pair;
    // A slow owner, so that events are queued when the viewer goes.
    pair.viewerLog.onMessage = [](const PeerRecorder::Message&) {
      std::this_thread::sleep_for(1ms);
    };
    ASSERT_TRUE(pair.connect());
    // The jthread asks the flood to stop before joining it, also when an assertion below
    // leaves the test early.
    std::jthread flood([&](std::stop_token stop) {
      const std::vector<uint8_t> chunk = pattern(16384, 5);
      while (!stop.stop_requested()) {
        // Kept in flight but within the file channel's back-pressure bound, as a real sender
        // does: a slow build (ThreadSanitizer) would otherwise queue gigabytes in the stack.
        if (pair.host->fileBufferedAmount() > (uint64_t{1} << 20)) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        pair.host->sendFileBinary(chunk.data(), chunk.size());
        pair.host->sendInput({{"type", "tick"}});
      }
    });
    ASSERT_TRUE(pair.viewerLog.waitMessages(5));
    pair.unlink();
    pair.viewer.reset();
    std::this_thread::sleep_for(50ms);
    flood.request_stop();
    flood.join();
  }
  EXPECT_TRUE(WebRtcPeer::waitForClosedPeers(20s));
}

TEST(WebRtcPeerLoopback, APeerDestroyedFromItsOwnSlotClosesCleanly) {
  LoopbackPair pair;
  std::mutex mutex;
  std::atomic<bool> destroyed{false};
  pair.viewer->onControlMessage = [&](const json&) {
    std::lock_guard lock(mutex);
    pair.unlink();
    pair.viewer.reset();  // destroys the peer whose event thread runs this slot
    destroyed = true;
  };
  ASSERT_TRUE(pair.viewer->createPeerConnection());
  ASSERT_TRUE(pair.host->createPeerConnection());
  ASSERT_TRUE(pair.hostLog.waitOpenAll(kFirstOpenBound));
  pair.host->sendControl({{"type", "bye"}});
  ASSERT_TRUE(eventually([&] { return destroyed.load(); }, 20s));
  EXPECT_TRUE(WebRtcPeer::waitForClosedPeers(20s));
  // The host hears of it through SCTP, which takes a while on a loaded machine.
  EXPECT_TRUE(pair.hostLog.waitUntil([&] { return pair.hostLog.inputClosed == 1; }, 20s));
}

TEST(WebRtcPeerLoopback, UnreachableStunServerDoesNotHoldGatheringBack) {
  WebRtcPeerConfig config = loopbackConfig();
  config.stunServers = {"stun.invalid:19302", "stun2.invalid:19302"};
  LoopbackPair pair(config);
  EXPECT_TRUE(pair.connect());
}

}  // namespace
}  // namespace quendix::net
