/*
 * Feeds hand-built probe datagrams to a ProbeResponder on a fake clock, so that each rate follows
 * from packet counts and exact time spans. The responder keeps its progress in a ProbeRecord
 * passed to every call. When a probe completes, it sends one JSON response through a hook and arms
 * repeats in the same record. The last test lets a ViewerUdpTransport own the record, because its
 * timer service sends those repeats and its ack handler stops them.
 */
#include "viewer/ProbeResponder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/ByteOrder.h"
#include "net/ViewerUdpTransport.h"
#include "platform/NetworkAdapters.h"
#include "platform/fake/FakeClock.h"
#include "receiver/ReceiverTestSupport.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;
using testing::LogCapture;

// The rate expectations count 1232 bytes per datagram, a 1200-byte payload plus a 32-byte header,
// which is 9856 bits.
constexpr size_t kProbeBytes = 1232;

// Writes the phase at byte 1 and the index, total and burst count as 16-bit values at offsets 2, 4
// and 6; the rest stays filler. The size must be at least 8, or these writes run past the vector.
std::vector<uint8_t> probeDatagram(uint8_t phase, uint16_t index, uint16_t total, uint16_t burst,
                                   size_t size = kProbeBytes) {
  std::vector<uint8_t> d(size, 0xAA);
  d[0] = 0xFE;
  d[1] = phase;
  net::storeU16(d.data() + 2, index);
  net::storeU16(d.data() + 4, total);
  net::storeU16(d.data() + 6, burst);
  return d;
}

// The transport constructor requires a resolver; the repeat test passes without any address being
// resolved.
class NoResolver final : public platform::Resolver {
 public:
  std::vector<platform::SocketAddress> resolveIPv4(const std::string&, uint16_t) const override {
    return {};
  }
};

class ProbeResponderTest : public ::testing::Test {
 protected:
  // make() runs while responder_ is being initialised and reads clock_ and config_, so both must
  // stay declared above it. The hooks touch sent_ and connected_, which are constructed later, so
  // they must not be called during construction.
  ProbeResponderTest() : config_(net::CongCtrlConfig::fromEnv(env_)), responder_(make()) {}

  ProbeResponder make() {
    ProbeResponder::Hooks hooks;
    hooks.sendInput = [this](const std::string& text) {
      sent_.push_back(text);
      return true;
    };
    // Reads the flag at call time, so a test can drop the connection after the responder is built.
    hooks.peerConnected = [this] { return connected_; };
    return ProbeResponder(clock_, config_, std::move(hooks));
  }

  void feed(const std::vector<uint8_t>& d) { responder_.onProbePacket(record_, d.data(), d.size()); }

  platform::FakeClock clock_;
  platform::FakeEnv env_;
  net::CongCtrlConfig config_;
  ProbeResponder responder_;
  net::ProbeRecord record_;
  std::vector<std::string> sent_;
  bool connected_ = true;
};

TEST(ProbeResponderRates, DesignedRate) {
  // 427 - 85 leaves 342 sustained datagrams of 1200 + 32 bytes: 342 * 9856 bits over 200 ms is
  // 16853760 bit/s. A burst larger than the total, or a zero duration, gives 0 instead of a
  // negative or infinite rate.
  EXPECT_EQ(ProbeResponder::designedSustainedBps(427, 85, 1200, 200), 16853760.0);
  EXPECT_EQ(ProbeResponder::designedSustainedBps(85, 427, 1200, 200), 0.0);
  EXPECT_EQ(ProbeResponder::designedSustainedBps(427, 85, 1200, 0), 0.0);
  // A span of 1 ms is still too short for a rate, while 1000 bytes over 2 ms give 8000 / 0.002 =
  // 4000000 bit/s.
  EXPECT_EQ(ProbeResponder::rateBps(1000, 1.0), 0.0);
  EXPECT_EQ(ProbeResponder::rateBps(1000, 2.0), 4000000.0);
}

// The host's probe of 427 datagrams, 85 of them in the burst: burst datagrams 0.1 ms apart,
// sustained ones 0.5 ms apart.
TEST_F(ProbeResponderTest, FullProbeAnswersWithRatesAndArmsRepeats) {
  LogCapture log;
  for (uint16_t i = 0; i < 85; ++i) {
    if (i > 0) clock_.advanceUs(100);
    feed(probeDatagram(1, i, 427, 85));
  }
  // This pause between the phases must count in neither rate: the burst spans 84 gaps of 0.1 ms
  // (8.4 ms), the sustained part 341 gaps of 0.5 ms (170.5 ms).
  clock_.advanceMs(2);
  for (uint16_t i = 85; i < 427; ++i) {
    if (i > 85) clock_.advanceUs(500);
    feed(probeDatagram(2, i, 427, 85));
  }
  ASSERT_EQ(sent_.size(), 1u);
  // Each rate divides all the bits of its phase by the time from its first to its last datagram:
  // 85 * 9856 / 8.4 ms = 99733333 and 342 * 9856 / 170.5 ms = 19769806. The designed rate is a
  // floating-point value, hence its trailing .0.
  EXPECT_EQ(sent_[0],
            R"({"burstBps":99733333,"designedSustainedBps":16853760.0,"packets":427,)"
            R"("sustainedBps":19769806,"type":"probe-response"})");
  EXPECT_FALSE(record_.probeActive);
  // Completion arms four repeats, marks the response as not acknowledged and sets the first repeat
  // 200 ms ahead.
  EXPECT_EQ(record_.probeResendCount.load(), 4);
  EXPECT_FALSE(record_.probeAcked.load());
  EXPECT_EQ(record_.nextResendAtNs, clock_.steadyNs() + 200000000);
  EXPECT_TRUE(log.has("Probe started: expecting 427 packets (burst=85)"));
  EXPECT_TRUE(log.has("Probe complete: 427/427 pkts | burst=85 8.4ms 99.7Mbps | sustained=342 "
                      "170.5ms 19.8Mbps"));
  EXPECT_TRUE(log.has("Probe: sending probe-response via DataChannel (burst=99.7Mbps "
                      "sustained=19.8Mbps designed=16.9Mbps) with retry"));
}

TEST_F(ProbeResponderTest, EdgeCases) {
  struct Step {
    uint8_t phase;
    uint16_t index;
    int64_t advanceUs;  // before this datagram
  };
  struct Case {
    const char* name;
    uint16_t total;
    uint16_t burst;
    std::vector<Step> steps;
    const char* expected;  // the one response, or null for none
  };
  // With 1232-byte datagrams, two of them 2 ms apart give 19712 bits / 0.002 s = 9856000 bit/s.
  // The designed rate uses the announced counts, not the received ones: with losses, (10 - 2) *
  // 9856 / 0.2 s = 394240 although only three datagrams arrived. A phase with a single datagram
  // has no span, so its rate is 0.
  const Case cases[] = {
      {"five burst datagrams within 1 ms: no rates",
       5,
       5,
       {{1, 0, 0}, {1, 1, 200}, {1, 2, 200}, {1, 3, 200}, {1, 4, 200}},
       R"({"burstBps":0,"designedSustainedBps":0.0,"packets":5,"sustainedBps":0,"type":"probe-response"})"},
      {"index 0 mid-probe restarts the count",
       4,
       2,
       {{1, 0, 0}, {1, 1, 1000}, {1, 0, 1000}, {1, 1, 2000}, {2, 2, 1000}, {2, 3, 2000}},
       R"({"burstBps":9856000,"designedSustainedBps":98560.0,"packets":4,"sustainedBps":9856000,"type":"probe-response"})"},
      {"last index completes with losses",
       10,
       2,
       {{1, 0, 0}, {1, 1, 2000}, {2, 9, 2000}},
       R"({"burstBps":9856000,"designedSustainedBps":394240.0,"packets":3,"sustainedBps":0,"type":"probe-response"})"},
      {"fewer datagrams than announced burst: designed 0",
       2,
       5,
       {{1, 0, 0}, {1, 1, 2000}},
       R"({"burstBps":9856000,"designedSustainedBps":0.0,"packets":2,"sustainedBps":0,"type":"probe-response"})"},
      {"unknown phase is only counted",
       2,
       1,
       {{7, 0, 0}, {7, 1, 2000}},
       R"({"burstBps":0,"designedSustainedBps":49280.0,"packets":2,"sustainedBps":0,"type":"probe-response"})"},
      {"incomplete probe: nothing yet", 5, 1, {{1, 0, 0}, {2, 1, 2000}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advanceNs(1000000000 - clock_.steadyNs() % 1000000000);  // whole ms: exact spans
    // All cases share one record, so what the previous case left there is cleared by hand.
    record_.probeActive = false;
    record_.probeResendCount = 0;
    record_.probeAcked = true;
    sent_.clear();
    for (const Step& s : c.steps) {
      clock_.advanceUs(s.advanceUs);
      feed(probeDatagram(s.phase, s.index, c.total, c.burst));
    }
    if (c.expected) {
      ASSERT_EQ(sent_.size(), 1u);
      EXPECT_EQ(sent_[0], c.expected);
      EXPECT_FALSE(record_.probeActive);
    } else {
      EXPECT_TRUE(sent_.empty());
      // Without the last index or the full count the probe stays open and sends nothing.
      EXPECT_TRUE(record_.probeActive);
    }
  }
}

// The length limit is 32 bytes: 31 bytes, or a null pointer with a plausible length, must leave
// the record untouched and not start a probe.
TEST_F(ProbeResponderTest, ShortOrMissingDatagramsAreIgnored) {
  const auto shortOne = probeDatagram(1, 0, 1, 1, 31);
  responder_.onProbePacket(record_, shortOne.data(), shortOne.size());
  responder_.onProbePacket(record_, nullptr, 1232);
  EXPECT_FALSE(record_.probeActive);
  EXPECT_EQ(record_.received, 0);
  EXPECT_TRUE(sent_.empty());
  // Exactly a header's worth is a probe datagram.
  feed(probeDatagram(1, 0, 1, 1, 32));
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(ProbeResponderTest, NotConnectedLogsAndDoesNotArm) {
  LogCapture log;
  connected_ = false;
  record_.responsePackets = 77;  // a previous result stays as it was
  // Index 0 of a total of 1 is both first and last, so this single datagram starts and completes
  // the probe. It still ends as inactive, but no result is stored and no repeat is armed.
  feed(probeDatagram(1, 0, 1, 1));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(record_.probeResendCount.load(), 0);
  EXPECT_TRUE(record_.probeAcked.load());
  EXPECT_EQ(record_.responsePackets, 77);
  EXPECT_FALSE(record_.probeActive);
  EXPECT_TRUE(log.has("Probe: CANNOT send probe-response — dc=(nil) connected=0"));
}

// A new probe while the previous response is still repeating keeps the old result until the
// new probe completes, then re-arms the repeats with the new values.
TEST_F(ProbeResponderTest, NewProbeKeepsPendingResponseUntilComplete) {
  feed(probeDatagram(1, 0, 1, 1));
  ASSERT_EQ(sent_.size(), 1u);
  // Stands for two repeats already sent, so that a premature re-arm to 4 would show.
  record_.probeResendCount = 2;
  clock_.advanceMs(50);
  feed(probeDatagram(1, 0, 3, 1));
  EXPECT_EQ(record_.responsePackets, 1);
  EXPECT_EQ(record_.probeResendCount.load(), 2);
  clock_.advanceMs(1);
  feed(probeDatagram(2, 1, 3, 1));
  clock_.advanceMs(1);
  feed(probeDatagram(2, 2, 3, 1));
  EXPECT_EQ(record_.responsePackets, 3);
  EXPECT_EQ(record_.probeResendCount.load(), 4);
}

// The response armed here is repeated by the UDP transport's receive loop: four repeats 200 ms
// apart, stopped by "probe-ack".
TEST_F(ProbeResponderTest, TransportRepeatsTheArmedResponse) {
  NoResolver resolver;
  platform::FakeNetworkAdapters adapters;
  std::vector<std::string> repeats;
  net::ViewerUdpHooks udpHooks;
  // Repeats go out through the transport's own hook, apart from sent_, which receives the
  // responder's first send.
  udpHooks.sendInput = [&](const std::string& text) {
    repeats.push_back(text);
    return true;
  };
  udpHooks.peerConnected = [] { return true; };
  net::ViewerUdpTransport transport({}, udpHooks, clock_, resolver, adapters);

  for (uint16_t i = 0; i < 4; ++i) {
    clock_.advanceMs(1);
    // The temporary vector lives until the end of this full expression, so the pointer stays valid
    // for the call.
    responder_.onProbePacket(transport.probeRecord(), probeDatagram(1, i, 4, 4).data(), kProbeBytes);
  }
  ASSERT_EQ(sent_.size(), 1u);
  // Repeats fall due at about 200, 400, 600 and 800 ms; the remaining 400 ms show that no fifth
  // follows.
  for (int ms = 10; ms <= 1200; ms += 10) {
    clock_.advanceMs(10);
    transport.serviceProbeTimers();
  }
  ASSERT_EQ(repeats.size(), 4u);
  for (const std::string& r : repeats) EXPECT_EQ(r, sent_[0]);

  // A second probe, acknowledged after the first repeat.
  repeats.clear();
  responder_.onProbePacket(transport.probeRecord(), probeDatagram(1, 0, 1, 1).data(), kProbeBytes);
  clock_.advanceMs(200);
  transport.serviceProbeTimers();
  // The ack comes after one repeat, and the further 1000 ms would be enough for the other three.
  transport.onProbeAck();
  for (int ms = 10; ms <= 1000; ms += 10) {
    clock_.advanceMs(10);
    transport.serviceProbeTimers();
  }
  EXPECT_EQ(repeats.size(), 1u);
}

}  // namespace
}  // namespace quendix::viewer
