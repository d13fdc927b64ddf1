/*
 * Exercises the viewer's UDP transport in two ways. Some tests call its routing, timers and
 * message builders directly under a fake clock, so rate limits and windows can be hit to the
 * microsecond. The later ones run the receive thread on real loopback sockets and wait in real
 * time with deadlines. In both, hooks write what the transport hands on to a shared recorder, and
 * the log capture shows what it counted or refused. A transport must be gone, or its receiver
 * stopped, before the recorder and the locals its hooks refer to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>

#include "net/ByteOrder.h"
#include "net/UdpMessages.h"
#include "net/UdpTestSupport.h"
#include "net/VideoPacketHeader.h"
#include "net/ViewerUdpTransport.h"
#include "platform/fake/FakeClock.h"

namespace quendix::net {
namespace {

using platform::SocketAddress;
using platform::UdpSocket;
using Bytes = std::vector<uint8_t>;

const SocketAddress kHost{0xC0000201, 50000};  // 192.0.2.1, as announced
const SocketAddress kStranger{0xCB007105, 50000};

// What the receive loop handed on, in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> inputs;
  std::condition_variable_any changed;
  void add(std::string call) {
    // In the socket tests this runs on the receive thread while the test thread reads the list.
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // Hands over the calls and leaves the list empty, so a table-driven test sees just the calls of
  // its current case.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// The hooks keep a reference to the recorder, while `connected` is copied into its hook. The
// fixture owns the recorder and each test's transport is a local, so the transport is destroyed
// first.
ViewerUdpHooks recordingHooks(Recorder& r, bool connected = true) {
  ViewerUdpHooks hooks;
  hooks.primaryVideo = [&r](const uint8_t*, size_t n) { r.add("video " + std::to_string(n)); };
  hooks.subDisplayVideo = [&r](uint8_t slot, const uint8_t*, size_t n) {
    r.add("sub" + std::to_string(slot) + " " + std::to_string(n));
  };
  hooks.probe = [&r](const uint8_t*, size_t n) { r.add("probe " + std::to_string(n)); };
  hooks.audio = [&r](const uint8_t* payload, size_t n, uint16_t seq) {
    // The first payload byte shows where the payload pointer landed: it must point past the
    // 32-byte header, at the byte `datagram` sets to 0x77, which prints as 119.
    r.add("audio " + std::to_string(n) + " seq=" + std::to_string(seq) +
          " first=" + std::to_string(payload[0]));
  };
  hooks.sendInput = [&r](const std::string& json) {
    std::lock_guard lock(r.mutex);
    r.inputs.push_back(json);
    r.changed.notify_all();
    return true;
  };
  hooks.peerConnected = [connected] { return connected; };
  return hooks;
}

// Builds a zeroed datagram with the first byte, the audio length at offset 22 and the sequence
// number at offset 2. Each write is guarded by size, so the same helper makes truncated datagrams:
// at 8 bytes the sequence number fits, the length does not.
Bytes datagram(uint8_t first, size_t size, uint16_t lengthAt22 = 0, uint16_t seqAt2 = 0) {
  Bytes d(size, 0);
  if (size > 0) d[0] = first;
  if (size >= 24) storeU16(d.data() + 22, lengthAt22);
  if (size >= 4) storeU16(d.data() + 2, seqAt2);
  if (size >= 33) d[32] = 0x77;
  return d;
}

class TransportFixture : public ::testing::Test {
 protected:
  testing::LogCapture log;
  platform::FakeClock clock;
  testing::FakeResolver resolver;
  platform::FakeNetworkAdapters adapters;
  Recorder recorder;
};

TEST_F(TransportFixture, RoutingByFirstByteAndSize) {
  ViewerUdpTransport transport({}, recordingHooks(recorder), clock, resolver, adapters);
  // Makes kHost a known media source, which the cases that expect a call depend on.
  transport.applyAnnouncement(HostUdpEndpoint{"192.0.2.1", 50000, "", 0}, 1, 40000);
  struct Case {
    const char* name;
    Bytes data;
    std::string call;  // "" when nothing is handed on
    bool diag;
  };
  const Bytes punch{'Q', 'X', 'H', 'P'};
  // The order of the checks decides several of these. 0xFE has the audio bit 0x20 set but is a
  // probe, and 0xE0 has slot bits but is audio. Without the audio bit, the top two bits give the
  // sub-display slot: 0x45 >> 6 is 1, 0xC1 >> 6 is 3. Audio must fit behind the 32-byte header, so
  // of 120 bytes at most 88 are payload and a length of 100 is refused. Sequence 513 is 0x0201,
  // whose two bytes differ, so a swap would show.
  const std::vector<Case> cases = {
      {"hole punch tag", punch, "", false},
      {"other 4 bytes are small", Bytes{1, 2, 3, 4}, "", false},
      {"31 bytes small", datagram(0x00, 31), "", false},
      {"32 bytes video", datagram(0x00, 32), "video 32", false},
      {"full video", datagram(0x01, 1432), "video 1432", false},
      {"probe although bit 0x20", datagram(0xFE, 1232), "probe 1232", false},
      {"audio length too long", datagram(0x20, 120, 100), "", false},
      {"audio length fits", datagram(0x20, 120, 88, 513), "audio 88 seq=513 first=119", false},
      {"audio length 0", datagram(0x20, 120, 0), "", false},
      {"audio with top bits", datagram(0xE0, 64, 32, 1), "audio 32 seq=1 first=119", false},
      {"0x25 unusual, then audio", datagram(0x25, 64, 10, 2), "audio 10 seq=2 first=119", true},
      {"0x15 unusual, then primary", datagram(0x15, 64), "video 64", true},
      {"0x45 slot 1", datagram(0x45, 64), "sub1 64", false},
      {"0xC1 slot 3", datagram(0xC1, 64), "sub3 64", false},
      {"0x10 small but unusual", datagram(0x10, 8), "", true},
      {"empty", Bytes{}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    clock.advanceMs(1000);  // past the DIAG line's rate limit
    transport.onProbeAnnounced();  // probe datagrams count only in an announced probe
    transport.routeDatagram(c.data.data(), c.data.size(), kHost);
    const auto calls = recorder.take();
    // Either nothing or exactly one call; a datagram handed to two hooks fails here as well.
    EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector{c.call});
    EXPECT_EQ(log.count("DIAG: unusual pkt"), c.diag ? 1 : 0);
  }
  log.clear();
  clock.advanceMs(1000);
  // The line prints eight bytes even for a five-byte datagram; the three that do not exist appear
  // as 00.
  const Bytes d = datagram(0x15, 5);
  transport.routeDatagram(d.data(), d.size(), kHost);
  EXPECT_TRUE(
      log.has("DIAG: unusual pkt flag=0x15 size=5 from=192.0.2.1:50000 "
              "bytes=[15 00 00 00 00 00 00 00]"));
}

// Junk from anyone writes the DIAG line at most once a second, with the number held back, so a
// flood cannot rotate the real log away; the datagrams are still routed.
TEST_F(TransportFixture, UnusualDatagramLineIsRateLimited) {
  ViewerUdpTransport transport({}, recordingHooks(recorder), clock, resolver, adapters);
  const Bytes junk = datagram(0x15, 8);
  // A round sends 1000 datagrams 999 us apart, which takes 999,000 us, and the extra 1000 us
  // brings it to exactly one second. The first datagram of the next round therefore meets the
  // limit as it expires.
  for (int second = 0; second < 3; ++second) {
    for (int n = 0; n < 1000; ++n) {
      transport.routeDatagram(junk.data(), junk.size(), kHost);
      clock.advanceUs(999);  // just under a second for the thousand
    }
    clock.advanceUs(1000);
  }
  EXPECT_EQ(log.count("DIAG: unusual pkt"), 3);
  // `count` matches substrings, so this also finds the lines that go on with a suppressed count.
  EXPECT_EQ(log.count("DIAG: unusual pkt flag=0x15 size=8 from=192.0.2.1:50000 "
                      "bytes=[15 00 00 00 00 00 00 00]"),
            3);
  // The first line has nothing held back to report. The second and third each report the 999 of
  // the round before, and the last 999 stay unreported because no further line follows.
  EXPECT_EQ(log.count("bytes=[15 00 00 00 00 00 00 00] suppressed=999"), 2);
}

TEST_F(TransportFixture, StatisticsLineCountsAndGaps) {
  ViewerUdpTransport transport({}, recordingHooks(recorder), clock, resolver, adapters);
  transport.applyAnnouncement(HostUdpEndpoint{"192.0.2.1", 50000, "", 0}, 1, 40000);
  const Bytes video = datagram(0x00, 1432);
  const Bytes probe = datagram(0xFE, 1232);
  const Bytes punch{'Q', 'X', 'H', 'P'};
  // Gaps 50, 50 (a run), 1000 (ends it: burst 1), 50, 2000 (burst 2), 3000 (no run).
  const int gapsUs[] = {50, 50, 1000, 50, 2000, 3000};
  // The first datagram has no predecessor, so seven datagrams yield six gaps.
  transport.routeDatagram(video.data(), video.size(), kHost);
  for (int gap : gapsUs) {
    clock.advanceUs(gap);
    transport.routeDatagram(video.data(), video.size(), kHost);
  }
  transport.onProbeAnnounced();
  transport.routeDatagram(probe.data(), probe.size(), kHost);
  transport.routeDatagram(punch.data(), punch.size(), kHost);
  // Three bytes of the tag are not a hole punch, so this one counts as small.
  transport.routeDatagram(punch.data(), 3, kHost);
  clock.advanceMs(4000);
  transport.serviceStatistics();
  EXPECT_EQ(log.count("UDP stats:"), 0);  // under 5 s
  // The gaps already used 6150 us, so 6150 + 4,000,000 + 993,850 makes the window exactly
  // 5,000,000 us, the first moment at which a line is due.
  clock.advanceUs(1000000 - 6150);
  transport.serviceStatistics();
  // 7 data in 5.0 s: 1.4 pkt/s and 7 × 1100 / 1024 / 5 = 1.5 KB/s; gaps sum 6150 over 6.
  EXPECT_TRUE(
      log.has("UDP stats: 7 pkts in 5.0s (1 pkt/s, 2 KB/s) probe=1 holePunch=1 small=1 | "
              "gap avg=1025us max=3000us bursts=2"))
      << ::testing::PrintToString(log.lines());
  // A new window starts: nothing until 5 s later, then zeros.
  log.clear();
  clock.advanceMs(5000);
  transport.serviceStatistics();
  EXPECT_TRUE(
      log.has("UDP stats: 0 pkts in 5.0s (0 pkt/s, 0 KB/s) probe=0 holePunch=0 small=0 | "
              "gap avg=0us max=0us bursts=0"));
}

TEST_F(TransportFixture, ProbePartialResultAndResends) {
  ViewerUdpTransport transport({}, recordingHooks(recorder), clock, resolver, adapters);
  // A reference into the transport's own state. The test writes the record of a half-finished
  // probe directly instead of sending its packets.
  ProbeRecord& p = transport.probeRecord();
  // The record keeps its times in milliseconds of the steady clock, so the test has to convert
  // from the same clock that the timers read.
  const double now = static_cast<double>(clock.steadyNs()) / 1e6;
  p.probeActive = true;
  p.expectedPackets = 427;
  p.announcedBurst = 85;
  p.received = 100;
  p.burstReceived = 80;
  // The rate is bits over the time from probe start to the last burst packet: 80 × 1232 × 8 =
  // 788,480 bits in 10 ms is 78,848,000 bit/s. The sustained part is timed from its own first
  // packet: 197,120 bits in 20 ms is 9,856,000 bit/s.
  p.burstBytes = 80 * 1232;
  p.probeStartMs = now;
  p.burstLastMs = now + 10;  // 98560 bytes in 10 ms: 78.8 Mbps
  p.sustainedReceived = 20;
  p.sustainedBytes = 20 * 1232;
  p.sustainedFirstMs = now + 20;
  p.sustainedLastMs = now + 40;  // 24640 bytes in 20 ms: 9.9 Mbps
  // The last packet came at +40 ms, in the sustained phase, so at +540 the gap is 500 ms. Measured
  // from the burst's last packet at +10 it would already be 530.
  clock.advanceMs(540);
  transport.serviceProbeTimers();
  EXPECT_TRUE(recorder.inputs.empty());  // a gap of exactly 500 ms is not a stall
  clock.advanceMs(1);
  transport.serviceProbeTimers();
  EXPECT_TRUE(log.has("Probe timeout: sending partial result (100/427 pkts after 501ms gap)"));
  EXPECT_TRUE(log.has("Probe partial: burst=78.8Mbps sustained=9.9Mbps"));
  ASSERT_EQ(recorder.inputs.size(), 1u);
  // The designed rate comes from the plan and not from what arrived: 427 - 85 = 342 packets after
  // the burst, 342 × 1232 × 8 = 3,370,752 bits, which over 200 ms is 16,853,760 bit/s.
  EXPECT_EQ(recorder.inputs[0],
            R"({"burstBps":78848000,"designedSustainedBps":16853760.0,"packets":100,)"
            R"("sustainedBps":9856000,"type":"probe-response"})");
  EXPECT_FALSE(p.probeActive);

  // Four repeats, each on a later pass at least 200 ms after the previous.
  for (int left = 4; left >= 1; --left) {
    clock.advanceMs(199);
    transport.serviceProbeTimers();
    clock.advanceMs(1);
    transport.serviceProbeTimers();
    EXPECT_TRUE(log.has("Probe: retry probe-response (" + std::to_string(left) + " left)"));
  }
  clock.advanceMs(1000);
  transport.serviceProbeTimers();
  // One original response and four repeats; the extra pass a second later adds none.
  EXPECT_EQ(recorder.inputs.size(), 5u);
  EXPECT_EQ(p.probeResendCount.load(), 0);

  // "probe-ack" stops the repeats.
  p.probeResendCount = 4;
  p.probeAcked = false;
  transport.onProbeAck();
  clock.advanceMs(1000);
  transport.serviceProbeTimers();
  EXPECT_EQ(recorder.inputs.size(), 5u);
}

TEST_F(TransportFixture, ProbeTimeoutWithoutPeerSendsNothingButEnds) {
  ViewerUdpTransport transport({}, recordingHooks(recorder, /*connected=*/false), clock, resolver,
                               adapters);
  ProbeRecord& p = transport.probeRecord();
  p.probeActive = true;
  p.received = 1;
  // No sustained packet arrived in this record, so the stall is measured from the burst's last
  // packet, and 600 ms is past the 500 ms limit.
  p.burstLastMs = static_cast<double>(clock.steadyNs()) / 1e6;
  p.probeStartMs = p.burstLastMs;
  clock.advanceMs(600);
  transport.serviceProbeTimers();
  EXPECT_FALSE(p.probeActive);
  EXPECT_TRUE(recorder.inputs.empty());
  // No repeats may be armed either, or later passes would go on retrying a response that was never
  // sent.
  EXPECT_EQ(p.probeResendCount.load(), 0);
}

TEST(UdpMessagesTest, RttEchoReplyBytes) {
  // The reply is 24 bytes: the type 0x52, seven zero bytes, the sender's stamp and the wall time
  // in milliseconds, both little-endian. The stamp's eight bytes all differ, so a wrong byte order
  // cannot pass.
  const auto reply = buildRttEchoReply(0x1122334455667788ull, 1767225600123LL);
  const Bytes expected = {0x52, 0,    0,    0,    0,    0,    0,    0,    0x88, 0x77, 0x66, 0x55,
                          0x44, 0x33, 0x22, 0x11, 0x7B, 0xA8, 0xDA, 0x76, 0x9B, 0x01, 0x00, 0x00};
  EXPECT_EQ(Bytes(reply.begin(), reply.end()), expected);
}

TEST(UdpMessagesTest, EndpointAckVariantsAndReady) {
  // The comparison is on exact text, which works because the JSON keys come out in alphabetical
  // order.
  EXPECT_EQ(buildUdpEndpointAck("192.168.1.5", 40000, "203.0.113.9", 61000, 7),
            R"({"address":"203.0.113.9","localAddress":"192.168.1.5","localPort":40000,)"
            R"("port":61000,"transportEpoch":7,"type":"udp-endpoint-ack"})");
  // Unknown addresses stay in the message as empty strings and an unknown port as 0, but epoch 0
  // drops the transportEpoch key altogether.
  EXPECT_EQ(buildUdpEndpointAck("", 40000, "", 0, 0),
            R"({"address":"","localAddress":"","localPort":40000,"port":0,)"
            R"("type":"udp-endpoint-ack"})");
  EXPECT_EQ(buildUdpViewerReady(), R"({"type":"udp-viewer-ready"})");
}

TEST_F(TransportFixture, EchoJitterFirstSampleWholeThenSmoothed) {
  ViewerUdpTransport transport({}, recordingHooks(recorder), clock, resolver, adapters);
  // The receiver is not started here; the calls matter just for the arrival times they record.
  transport.replyRttEcho(1);
  clock.advanceMs(10);
  transport.replyRttEcho(2);
  EXPECT_EQ(transport.arrivalJitterMs(), 0.0);  // two stamps: arrival and interval only
  clock.advanceMs(16);
  transport.replyRttEcho(3);
  // The intervals so far are 10 and 16 ms, and their difference of 6 is taken whole as the first
  // sample.
  EXPECT_DOUBLE_EQ(transport.arrivalJitterMs(), 6.0);
  clock.advanceMs(6);
  transport.replyRttEcho(4);
  // The next interval is 6 ms, which differs from 16 by 10, so the smoothed value becomes 5.4 +
  // 1.0 = 6.4.
  EXPECT_DOUBLE_EQ(transport.arrivalJitterMs(), 0.9 * 6.0 + 0.1 * 10.0);
  transport.resetEchoTiming();
  EXPECT_EQ(transport.arrivalJitterMs(), 0.0);
}

}  // namespace
}  // namespace quendix::net

namespace quendix::net {
namespace {

// A STUN server that maps every request to the sender's own address.
class MirrorStun {
 public:
  MirrorStun() : socket_(UdpSocket::open()) {
    EXPECT_TRUE(socket_->bind(SocketAddress{testing::kLoopback, 0}));
    thread_ = std::jthread([this](std::stop_token token) {
      std::array<uint8_t, 600> b{};
      while (!token.stop_requested()) {
        // The short wait lets the loop look at the stop token again, so destruction is held up by
        // about 10 ms at most.
        if (!socket_->waitReadable(std::chrono::milliseconds(10))) continue;
        auto got = socket_->recvFrom(b);
        // A binding request without attributes is just the 20-byte STUN header; anything else gets
        // no answer.
        if (got.status != UdpSocket::RecvStatus::kOk || got.size != 20) continue;
        // A binding success response (0x0101) with 12 bytes of attributes, then the magic cookie.
        // The request's transaction ID is copied behind it, since a client matches answers by that
        // ID.
        Bytes r{0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
        r.insert(r.end(), b.begin() + 8, b.begin() + 20);
        const uint16_t port = got.from.port ^ 0x2112;
        const uint32_t ip = got.from.ip ^ 0x2112A442;
        // Attribute type 0x0020 with length 8: a zero byte, family 1 for IPv4, then port and
        // address, high byte first. With its 4-byte head that makes the 12 bytes announced in the
        // header.
        Bytes a{0x00,
                0x20,
                0x00,
                0x08,
                0x00,
                0x01,
                uint8_t(port >> 8),
                uint8_t(port),
                uint8_t(ip >> 24),
                uint8_t(ip >> 16),
                uint8_t(ip >> 8),
                uint8_t(ip)};
        r.insert(r.end(), a.begin(), a.end());
        (void)socket_->sendTo(got.from, r);
      }
    });
  }
  uint16_t port() const { return socket_->localAddress()->port; }

 private:
  std::unique_ptr<UdpSocket> socket_;
  // Declared after the socket so that it is destroyed first: the jthread requests stop and joins
  // while the socket it reads is still there.
  std::jthread thread_;
};

// Port 0 lets the system pick a free port, so tests do not collide; callers read the port back
// from the socket.
std::unique_ptr<UdpSocket> loopbackSocket(uint32_t ip = testing::kLoopback) {
  auto socket = UdpSocket::open();
  EXPECT_TRUE(socket->bind(SocketAddress{ip, 0}));
  return socket;
}

// Reads datagrams until `done` says so or 5 s pass; returns them in arrival order.
std::vector<Bytes> receiveUntil(UdpSocket& socket,
                                const std::function<bool(const std::vector<Bytes>&)>& done) {
  std::vector<Bytes> out;
  std::array<uint8_t, 1500> b{};
  // Uses the real clock, because sockets deliver in real time while the fixture's fake clock
  // stands still.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done(out) && std::chrono::steady_clock::now() < end) {
    if (!socket.waitReadable(std::chrono::milliseconds(20))) continue;
    auto got = socket.recvFrom(b);
    if (got.status == UdpSocket::RecvStatus::kOk) out.emplace_back(b.begin(), b.begin() + got.size);
  }
  return out;
}

TEST_F(TransportFixture, StartOnLoopbackReportsPunchesAndEchoesOnlyToTheAnnouncedHost) {
  MirrorStun stun;
  auto host = loopbackSocket();
  auto stranger = loopbackSocket(testing::kLoopback + 1);  // 127.0.0.2, not announced
  const uint16_t hostPort = host->localAddress()->port;
  adapters = platform::FakeNetworkAdapters(
      {platform::NetworkAdapter{"eth0", "e1000e Ethernet adapter", true, 6, {0xC0A80105}}});

  ViewerUdpHooks hooks = recordingHooks(recorder);
  // The hook has to call the transport, which can be built only after the hooks exist. The pointer
  // is set before the receiver starts, so the receive thread never finds it null.
  ViewerUdpTransport* self = nullptr;
  hooks.primaryVideo = [&](const uint8_t* data, size_t size) {
    recorder.add("video " + std::to_string(size));
    // As the primary receiver does for a datagram with a sender stamp.
    self->replyRttEcho(loadU64(data + 24));
  };
  std::atomic<int> sleeps{0};
  ViewerUdpConfig config;
  config.stunHost = "127.0.0.1";
  config.stunPort = stun.port();
  // Stands in for the pause between hole punches: it returns at once, counts the pauses, and
  // reports false once a stop is requested.
  config.sleeper = [&](std::stop_token token, std::chrono::milliseconds) {
    ++sleeps;
    return !token.stop_requested();
  };
  ViewerUdpTransport transport(config, hooks, clock, resolver, adapters);
  self = &transport;
  ASSERT_TRUE(transport.startUdpReceiver(HostUdpEndpoint{"127.0.0.1", hostPort, "", 0}, 9));
  const uint16_t viewerPort = transport.udpLocalPort();
  ASSERT_NE(viewerPort, 0);
  // Both messages are out by the time the start returns, with the endpoint acknowledgement ahead
  // of the ready message.
  ASSERT_EQ(recorder.inputs.size(), 2u);
  // The STUN server mirrors the sender's address and there is no NAT on loopback, so the public
  // port equals the local one.
  const std::string port = std::to_string(viewerPort);
  EXPECT_EQ(recorder.inputs[0],
            R"({"address":"127.0.0.1","localAddress":"192.168.1.5","localPort":)" + port +
                R"(,"port":)" + port + R"(,"transportEpoch":9,"type":"udp-endpoint-ack"})");
  EXPECT_EQ(recorder.inputs[1], R"({"type":"udp-viewer-ready"})");
  EXPECT_TRUE(log.has("STUN discovered: 127.0.0.1:" + port));
  EXPECT_TRUE(log.has("UDP socket bound to port " + port));
  EXPECT_EQ(log.count("UDP viewer socket: requested SO_RCVBUF=4194304 actual="), 1);
  EXPECT_TRUE(log.has("Sent udp-endpoint-ack: local=192.168.1.5:" + port +
                      " pub=127.0.0.1:" + port + " transportEpoch=9"));

  // Waiting for all 25 punches also empties the host's socket, so the next datagram read from it
  // must be an echo.
  const auto punches = receiveUntil(*host, [](const auto& got) { return got.size() >= 25; });
  EXPECT_EQ(punches, std::vector<Bytes>(25, Bytes{'Q', 'X', 'H', 'P'}));

  // The stranger's media is dropped and does not become the echo target; the host's is taken.
  Bytes video = datagram(kVideoFlagWallStamp, 1432);
  storeU64(video.data() + 24, 0xAABBCCDD00112233ull);
  const SocketAddress viewerAddress{testing::kLoopback, viewerPort};
  // The stranger goes first on purpose: if the first sender became the echo target, the echo would
  // miss the host.
  ASSERT_EQ(stranger->sendTo(viewerAddress, video), UdpSocket::SendStatus::kOk);
  ASSERT_EQ(host->sendTo(viewerAddress, video), UdpSocket::SendStatus::kOk);
  const auto replies = receiveUntil(*host, [](const auto& got) { return !got.empty(); });
  ASSERT_EQ(replies.size(), 1u);
  // The fake clock has not moved since the start, so the wall time inside the reply can be
  // predicted exactly.
  const auto expected = buildRttEchoReply(0xAABBCCDD00112233ull, clock.wallMs());
  EXPECT_EQ(replies[0], Bytes(expected.begin(), expected.end()));
  EXPECT_TRUE(log.has("Learned host UDP address: 127.0.0.1:" + std::to_string(hostPort) +
                      " (RTT echo target)"));
  EXPECT_EQ(log.count("UDP datagram from unannounced sender 127.0.0.2"), 0);
  EXPECT_EQ(transport.droppedDatagrams(), 1u);

  transport.stopUdpReceiver();
  EXPECT_FALSE(transport.udpActive());
  // Read after the stop has joined the receive thread, so no late call can be missed.
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"video 1432"}));
  // 25 punches have 24 pauses between them.
  EXPECT_EQ(sleeps.load(), 24);
}

TEST_F(TransportFixture, RelayAckThroughTheLoopSendsOneRelayBound) {
  auto relay = loopbackSocket();
  const uint16_t relayPort = relay->localAddress()->port;
  ViewerUdpHooks hooks = recordingHooks(recorder);
  std::vector<std::string> bound;
  hooks.sendRelayControl = [&](const nlohmann::json& j) {
    // The hook runs on the receive thread, so the list borrows the recorder's mutex.
    std::lock_guard lock(recorder.mutex);
    bound.push_back(j.dump());
    recorder.changed.notify_all();
  };
  ViewerUdpConfig config;
  config.stunHost = "stun.unknown";  // fails at once: LAN-only fallback
  ViewerUdpTransport transport(config, hooks, clock, resolver, adapters);
  // The offer comes before there is a socket; the hello to the relay is expected once the receiver
  // has started.
  ASSERT_TRUE(transport.onUdpRelayOffer(nlohmann::json{{"allocationId", 77},
                                                       {"transportEpoch", 3},
                                                       {"relayAddress", "127.0.0.1"},
                                                       {"relayPort", relayPort},
                                                       {"viewerTokenHex", std::string(32, 'a')}}));
  // No host endpoint is announced, which leaves the relay as the source that media can come from.
  ASSERT_TRUE(transport.startUdpReceiver(HostUdpEndpoint{}, 0));
  EXPECT_TRUE(
      log.has("STUN failed: Failed to resolve STUN server: stun.unknown \xE2\x80\x94 "
              "LAN-only fallback"));
  EXPECT_EQ(recorder.inputs.front(), R"({"address":"","localAddress":"","localPort":)" +
                                         std::to_string(transport.udpLocalPort()) +
                                         R"(,"port":0,"type":"udp-endpoint-ack"})");

  const auto hello = receiveUntil(*relay, [](const auto& got) { return !got.empty(); });
  ASSERT_FALSE(hello.empty());
  // Turning the received hello into the acknowledgement keeps its other fields as the viewer sent
  // them, so the reply matches the standing offer.
  RelayControlPacket ack = *RelayControlPacket::decode(hello[0]);
  ack.kind = RelayControlPacket::Kind::kAck;
  ack.status = 200;
  const SocketAddress viewerAddress{testing::kLoopback, transport.udpLocalPort()};
  ASSERT_EQ(relay->sendTo(viewerAddress, ack.encode()), UdpSocket::SendStatus::kOk);
  // A repeated acknowledgement is logged again but must not send a second bound message.
  ASSERT_EQ(relay->sendTo(viewerAddress, ack.encode()), UdpSocket::SendStatus::kOk);
  // Media through the relay marks the route and may be the echo target.
  const Bytes video = datagram(0x00, 1432);
  ASSERT_EQ(relay->sendTo(viewerAddress, video), UdpSocket::SendStatus::kOk);
  {
    // Loopback delivers in the order sent, so once the video has been handed on, both
    // acknowledgements have been handled too.
    std::unique_lock lock(recorder.mutex);
    recorder.changed.wait_for(lock, std::chrono::seconds(5),
                              [&] { return !recorder.calls.empty(); });
  }
  transport.stopUdpReceiver();
  ASSERT_EQ(bound.size(), 1u);
  // The allocation ID was offered as the number 77 and goes back as a string.
  EXPECT_EQ(bound[0],
            R"({"ackStatus":200,"allocationId":"77","transportEpoch":3,"type":"udp-relay-bound"})");
  EXPECT_EQ(log.count("UDP-RELAY viewer ack alloc=77 epoch=3 status=200"), 2);
  EXPECT_TRUE(transport.lastFromRelay());
  EXPECT_EQ(log.count("(RTT echo target)"), 1);
}

// The host moves its media to the relay when the direct route's consent lapses, and takes RTT
// echoes only from its peer: the echoes follow the media there, or the host goes without an RTT.
TEST_F(TransportFixture, EchoesFollowTheHostsMediaToTheRelay) {
  auto host = loopbackSocket();
  auto relay = loopbackSocket();
  const uint16_t hostPort = host->localAddress()->port;
  ViewerUdpHooks hooks = recordingHooks(recorder);
  ViewerUdpTransport* self = nullptr;
  hooks.primaryVideo = [&](const uint8_t* data, size_t size) {
    recorder.add("video " + std::to_string(size));
    self->replyRttEcho(loadU64(data + 24));
  };
  hooks.sendRelayControl = [](const nlohmann::json&) {};
  ViewerUdpConfig config;
  config.stunHost = "stun.unknown";  // fails at once: LAN-only fallback
  ViewerUdpTransport transport(config, hooks, clock, resolver, adapters);
  self = &transport;
  ASSERT_TRUE(transport.startUdpReceiver(HostUdpEndpoint{"127.0.0.1", hostPort, "", 0}, 1));
  const SocketAddress viewerAddress{testing::kLoopback, transport.udpLocalPort()};
  const auto stamped = [](uint64_t stamp) {
    Bytes video = datagram(kVideoFlagWallStamp, 1432);
    storeU64(video.data() + 24, stamp);
    return video;
  };
  // Nothing advances the fake clock in this test, so the echo for a stamp can be computed before
  // or after it is sent.
  const auto echoOf = [&](uint64_t stamp) {
    const auto reply = buildRttEchoReply(stamp, clock.wallMs());
    return Bytes(reply.begin(), reply.end());
  };
  // Searches for the wanted echo instead of taking the first datagram, because hole punches arrive
  // at the host's socket and hellos at the relay's.
  const auto echoes = [](UdpSocket& socket, const Bytes& want) {
    return receiveUntil(socket, [&](const auto& got) {
      return std::find(got.begin(), got.end(), want) != got.end();
    });
  };

  ASSERT_EQ(host->sendTo(viewerAddress, stamped(1)), UdpSocket::SendStatus::kOk);
  const auto atHost = echoes(*host, echoOf(1));
  EXPECT_NE(std::find(atHost.begin(), atHost.end(), echoOf(1)), atHost.end());

  // Here the offer arrives while the receiver is already running, with the direct host as the
  // current echo target.
  ASSERT_TRUE(transport.onUdpRelayOffer(
      nlohmann::json{{"allocationId", 5},
                     {"transportEpoch", 2},
                     {"relayAddress", "127.0.0.1"},
                     {"relayPort", relay->localAddress()->port},
                     {"viewerTokenHex", std::string(32, 'a')}}));
  const auto hello = receiveUntil(*relay, [](const auto& got) { return !got.empty(); });
  ASSERT_FALSE(hello.empty());
  RelayControlPacket ack = *RelayControlPacket::decode(hello[0]);
  ack.kind = RelayControlPacket::Kind::kAck;
  ack.status = 200;
  ASSERT_EQ(relay->sendTo(viewerAddress, ack.encode()), UdpSocket::SendStatus::kOk);
  ASSERT_EQ(relay->sendTo(viewerAddress, stamped(2)), UdpSocket::SendStatus::kOk);
  const auto atRelay = echoes(*relay, echoOf(2));
  EXPECT_NE(std::find(atRelay.begin(), atRelay.end(), echoOf(2)), atRelay.end());
  transport.stopUdpReceiver();
  // The line is written when the target changes: once for the host, once for the relay.
  EXPECT_EQ(log.count("(RTT echo target)"), 2);
}

// Datagrams that keep arriving faster than they are handled (each handled one finds the next
// already waiting, as with a host or a stranger sending flat out) must not keep the receive
// thread, and so the stop that joins it on the GUI thread, from ending.
TEST_F(TransportFixture, StopEndsTheReceiveThreadWhileDatagramsKeepArriving) {
  auto host = loopbackSocket();
  const uint16_t hostPort = host->localAddress()->port;
  const Bytes video = datagram(0x00, 1432);
  // Atomic because the hook reads it on the receive thread, while its value is known only after
  // the start.
  std::atomic<uint16_t> viewerPort{0};
  std::atomic<bool> feeding{true};
  std::atomic<int> handled{0};
  ViewerUdpHooks hooks = recordingHooks(recorder);
  // Sends the next datagram before returning from the current one, so the receive loop finds
  // another waiting each time it looks. One datagram from outside is enough to start the chain.
  hooks.primaryVideo = [&](const uint8_t*, size_t) {
    ++handled;
    if (feeding.load()) {
      (void)host->sendTo(SocketAddress{testing::kLoopback, viewerPort.load()}, video);
    }
  };
  ViewerUdpConfig config;
  config.stunHost = "stun.unknown";  // fails at once: LAN-only fallback
  ViewerUdpTransport transport(config, hooks, clock, resolver, adapters);
  ASSERT_TRUE(transport.startUdpReceiver(HostUdpEndpoint{"127.0.0.1", hostPort, "", 0}, 9));
  viewerPort = transport.udpLocalPort();
  ASSERT_EQ(host->sendTo(SocketAddress{testing::kLoopback, viewerPort.load()}, video),
            UdpSocket::SendStatus::kOk);
  // The stop is tested only after 100 datagrams were handled, which shows that the chain is
  // running; against an idle socket the test would prove nothing.
  const auto fed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handled.load() < 100 && std::chrono::steady_clock::now() < fed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(handled.load(), 100);

  // The stop runs on another thread so that this one can time it. The feed must be switched off
  // before the wait below, which would otherwise hang together with a stuck stop.
  auto stopped = std::async(std::launch::async, [&] { transport.stopUdpReceiver(); });
  const bool prompt = stopped.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready;
  feeding = false;  // lets a stop that is stuck end, whatever the verdict
  stopped.wait();
  EXPECT_TRUE(prompt) << "the stop waited for the datagrams to stop";
  EXPECT_FALSE(transport.udpActive());
}

}  // namespace
}  // namespace quendix::net
