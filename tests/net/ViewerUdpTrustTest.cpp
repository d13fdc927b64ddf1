// The viewer's UDP socket takes media only from the host: the relay of a standing offer, the
// endpoints the host announced, and an address the host did not announce only once the host's
// hello proved it (a MAC under the secret of its "udp-endpoint"). Who sends first decides
// nothing. Probe datagrams only count while the host has announced a probe; a flood of forged
// frames draws a bounded number of NACKs.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <random>

#include "net/ByteOrder.h"
#include "net/HostHello.h"
#include "net/UdpMessages.h"
#include "net/UdpTestSupport.h"
#include "net/VideoPacketHeader.h"
#include "net/ViewerUdpTransport.h"
#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"
#include "viewer/ProbeResponder.h"

namespace quendix::net {
namespace {

using platform::SocketAddress;
using platform::UdpSocket;
using Bytes = std::vector<uint8_t>;

const SocketAddress kHost{0xC0000201, 50000};      // 192.0.2.1
const SocketAddress kStranger{0xCB007105, 50001};  // 203.0.113.5
// The host's announcement as the tests without sockets apply it.
const HostUdpEndpoint kHostAnnounced{"192.0.2.1", 50000, "", 0, std::string(32, '\x42')};

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<std::string> inputs;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  bool waitCalls(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= n; });
  }
};

ViewerUdpHooks recordingHooks(Recorder& r) {
  ViewerUdpHooks hooks;
  hooks.primaryVideo = [&r](const uint8_t*, size_t n) { r.add("video " + std::to_string(n)); };
  hooks.subDisplayVideo = [&r](uint8_t slot, const uint8_t*, size_t n) {
    r.add("sub" + std::to_string(slot) + " " + std::to_string(n));
  };
  hooks.probe = [&r](const uint8_t*, size_t n) { r.add("probe " + std::to_string(n)); };
  hooks.audio = [&r](const uint8_t*, size_t n, uint16_t seq) {
    r.add("audio " + std::to_string(n) + " seq=" + std::to_string(seq));
  };
  hooks.sendInput = [&r](const std::string& json) {
    std::lock_guard lock(r.mutex);
    r.inputs.push_back(json);
    return true;
  };
  hooks.peerConnected = [] { return true; };
  return hooks;
}

// A keyframe shard as the probe forged them: k = 1024, any shard index and sequence number.
Bytes videoShard(uint8_t flags, uint16_t shardIndex = 3, uint16_t frameSeq = 7) {
  Bytes d(1432, 0x5A);
  VideoPacketHeader h;
  h.flags = flags;
  h.shardIndex = shardIndex;
  h.dataShards = 1024;
  h.width = 1280;
  h.height = 720;
  h.frameSeq = frameSeq;
  h.write(d.data());
  return d;
}

Bytes audioDatagram(uint16_t seq) {
  Bytes d(32 + 60, 0x11);
  d[0] = kVideoFlagAudio;
  storeU16(d.data() + 2, seq);
  storeU16(d.data() + 22, 60);
  return d;
}

Bytes probeDatagram(uint16_t index, uint16_t total, uint16_t burst, uint8_t phase = 1) {
  Bytes d(1232, 0xAA);
  d[0] = kProbeMarker;
  d[1] = phase;
  storeU16(d.data() + 2, index);
  storeU16(d.data() + 4, total);
  storeU16(d.data() + 6, burst);
  return d;
}

class TrustFixture : public ::testing::Test {
 protected:
  testing::LogCapture log;
  platform::FakeClock clock;
  testing::FakeResolver resolver;
  platform::FakeNetworkAdapters adapters;
  Recorder recorder;
};

// Every kind of media datagram: from the host it is routed, from anyone else it is dropped and
// counted, whatever it claims to be.
TEST_F(TrustFixture, EveryMediaKindFromAStrangerIsDropped) {
  ViewerUdpTransport transport({}, recordingHooks(recorder), clock, resolver, adapters);
  const SocketAddress relay{0x7F000009, 3478};
  ASSERT_TRUE(transport.onUdpRelayOffer(nlohmann::json{{"allocationId", 77},
                                                       {"transportEpoch", 3},
                                                       {"relayAddress", "127.0.0.9"},
                                                       {"relayPort", relay.port},
                                                       {"viewerTokenHex", std::string(32, 'a')}}));
  transport.applyAnnouncement(kHostAnnounced, 1, 40000);
  const Bytes first = videoShard(0x00);
  transport.routeDatagram(first.data(), first.size(), kHost);
  EXPECT_EQ(recorder.take(), std::vector<std::string>{"video 1432"});
  EXPECT_EQ(log.count("Host media source: 192.0.2.1:50000 (announced endpoint)"), 1);

  struct Case {
    const char* name;
    Bytes data;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"keyframe shard", videoShard(kVideoFlagKeyframe, 900, 4711), "video 1432"},
      {"P-frame shard", videoShard(0x00), "video 1432"},
      {"parity shard", videoShard(kVideoFlagKeyframe | kVideoFlagParity), "video 1432"},
      {"wall stamp", videoShard(kVideoFlagWallStamp), "video 1432"},
      {"sub-display slot 1", videoShard(0x41), "sub1 1432"},
      {"sub-display slot 2", videoShard(0x81), "sub2 1432"},
      {"sub-display slot 3", videoShard(0xC1), "sub3 1432"},
      {"unusual first byte", videoShard(0x15), "video 1432"},
      {"audio", audioDatagram(9), "audio 60 seq=9"},
      {"audio with slot bits",
       [] {
         Bytes d = audioDatagram(10);
         d[0] = 0xE0;
         return d;
       }(),
       "audio 60 seq=10"},
      {"probe", probeDatagram(0, 50, 10), "probe 1232"},
      {"header only", Bytes(32, 0x01), "video 32"},
  };
  uint64_t dropped = transport.droppedDatagrams();
  const auto route = [&](const Bytes& d, const SocketAddress& from) {
    transport.onProbeAnnounced();  // probes too are taken only from the host
    transport.routeDatagram(d.data(), d.size(), from);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    route(c.data, kStranger);
    EXPECT_TRUE(recorder.take().empty());
    EXPECT_EQ(transport.droppedDatagrams(), ++dropped);
    // Another port of the host's own address is no better.
    route(c.data, SocketAddress{kHost.ip, 50002});
    EXPECT_TRUE(recorder.take().empty());
    EXPECT_EQ(transport.droppedDatagrams(), ++dropped);
    // The relay of the standing offer and the host itself still come through.
    route(c.data, relay);
    route(c.data, kHost);
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{c.call, c.call}));
  }
  // A stranger does not make the route look direct.
  transport.routeDatagram(first.data(), first.size(), relay);
  EXPECT_TRUE(transport.lastFromRelay());
  transport.routeDatagram(first.data(), first.size(), kStranger);
  EXPECT_TRUE(transport.lastFromRelay());

  clock.advanceMs(5000);
  transport.serviceStatistics();
  EXPECT_EQ(log.count("UDP stats: dropped stranger=25 (video=19 audio=4 probe=2, last from "
                      "203.0.113.5:50001) probeUnannounced=0"),
            1)
      << ::testing::PrintToString(log.lines());
}

// A flood writes one line a second with the count held back, and the statistics window sums it.
TEST_F(TrustFixture, StrangerFloodIsCountedAndItsLineRateLimited) {
  ViewerUdpTransport transport({}, recordingHooks(recorder), clock, resolver, adapters);
  transport.applyAnnouncement(kHostAnnounced, 1, 40000);
  const Bytes host = videoShard(0x00);
  transport.routeDatagram(host.data(), host.size(), kHost);
  recorder.take();
  std::mt19937 random(5);
  for (int second = 0; second < 3; ++second) {
    for (int n = 0; n < 1000; ++n) {
      const Bytes forged = videoShard(kVideoFlagKeyframe, static_cast<uint16_t>(random() % 1024),
                                      static_cast<uint16_t>(n));
      transport.routeDatagram(forged.data(), forged.size(), kStranger);
      clock.advanceUs(999);
    }
    clock.advanceUs(1000);
  }
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_EQ(transport.droppedDatagrams(), 3000u);
  EXPECT_EQ(log.count("UDP datagram from 203.0.113.5:50001 dropped: not the host's source "
                      "(flag=0x01 size=1432)"),
            3);
  EXPECT_EQ(log.count("(flag=0x01 size=1432) suppressed=999"), 2);
  clock.advanceMs(2000);
  transport.serviceStatistics();
  EXPECT_EQ(log.count("UDP stats: dropped stranger=3000 (video=3000 audio=0 probe=0"), 1);
}

// The probe of the finding: forged probe datagrams, each one a complete "probe" of one packet,
// drew one "probe-response" apiece. Only the host's probe datagrams count, and only while a
// probe the host announced is open.
class ProbeTrust : public TrustFixture {
 protected:
  ProbeTrust()
      : config(CongCtrlConfig::fromEnv(env)),
        responder(clock, config, responderHooks()),
        transport({}, transportHooks(), clock, resolver, adapters) {
    transport.applyAnnouncement(kHostAnnounced, 1, 40000);
  }

  viewer::ProbeResponder::Hooks responderHooks() {
    viewer::ProbeResponder::Hooks hooks;
    hooks.sendInput = [this](const std::string& text) {
      responses.push_back(text);
      return true;
    };
    hooks.peerConnected = [] { return true; };
    return hooks;
  }
  ViewerUdpHooks transportHooks() {
    ViewerUdpHooks hooks;
    hooks.probe = [this](const uint8_t* data, size_t size) {
      responder.onProbePacket(transport.probeRecord(), data, size);
    };
    hooks.primaryVideo = [](const uint8_t*, size_t) {};
    hooks.sendInput = [this](const std::string& text) {
      responses.push_back(text);
      return true;
    };
    hooks.peerConnected = [] { return true; };
    return hooks;
  }
  void send(const Bytes& d, const SocketAddress& from) {
    transport.routeDatagram(d.data(), d.size(), from);
  }
  void hostProbe(uint16_t total, uint16_t burst) {
    for (uint16_t i = 0; i < total; ++i) {
      clock.advanceMs(1);
      send(probeDatagram(i, total, burst, i < burst ? 1 : 2), kHost);
    }
  }

  platform::FakeEnv env;
  CongCtrlConfig config;
  std::vector<std::string> responses;
  viewer::ProbeResponder responder;
  ViewerUdpTransport transport;
};

TEST_F(ProbeTrust, ForgedProbesDrawNoResponse) {
  const Bytes video = videoShard(0x00);
  send(video, kHost);  // the host's source is known
  std::mt19937 random(7);

  // A thousand forged one-packet probes while no probe is announced: from a stranger and from
  // the host's own source.
  for (int n = 0; n < 1000; ++n) {
    send(probeDatagram(static_cast<uint16_t>(random()), 1, 1), n % 2 ? kStranger : kHost);
  }
  EXPECT_TRUE(responses.empty());
  EXPECT_EQ(transport.droppedDatagrams(), 1000u);
  EXPECT_EQ(log.count("UDP probe datagram from 192.0.2.1:50000 dropped: no probe announced"), 1);

  // An announced probe from the host is answered once; a stranger's forgeries meanwhile are not
  // counted in it.
  transport.onProbeAnnounced();
  clock.advanceMs(1300);
  for (int n = 0; n < 100; ++n) send(probeDatagram(0, 1, 1), kStranger);
  hostProbe(20, 5);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_NE(responses[0].find(R"("packets":20)"), std::string::npos) << responses[0];

  // Once answered the probe is closed: more probe datagrams, even from the host's source, start
  // nothing until the host announces again.
  for (int n = 0; n < 100; ++n) send(probeDatagram(0, 1, 1), kHost);
  EXPECT_EQ(responses.size(), 1u);
  transport.onProbeAnnounced();
  hostProbe(4, 4);
  EXPECT_EQ(responses.size(), 2u);

  // An announcement left unused runs out.
  transport.onProbeAnnounced();
  clock.advanceMs(5001);
  hostProbe(4, 4);
  EXPECT_EQ(responses.size(), 2u);
}

// A probe that stalls ends with its partial result and closes the probe as well.
TEST_F(ProbeTrust, StalledProbeClosesTheWindow) {
  transport.onProbeAnnounced();
  clock.advanceMs(1);
  send(probeDatagram(0, 10, 2), kHost);
  clock.advanceMs(1);
  send(probeDatagram(1, 10, 2), kHost);
  clock.advanceMs(501);
  transport.serviceProbeTimers();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_FALSE(transport.probeRecord().probeActive);
  send(probeDatagram(0, 1, 1), kHost);
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_FALSE(transport.probeRecord().probeActive);
  // The probe's lines are written once a second at most, whatever the host's source sends.
  for (int n = 0; n < 50; ++n) {
    transport.onProbeAnnounced();
    send(probeDatagram(0, 1, 1), kHost);
  }
  EXPECT_EQ(log.count("Probe complete:"), 1);
  EXPECT_EQ(log.count("Probe: sending probe-response"), 1);
}

// The host's check of the viewer's route: the nonce goes back over the data channel, whoever
// sent it (only the host hears the answer), at most 5 answers a second to one source.
TEST_F(TrustFixture, ARouteCheckIsAnsweredOverTheDataChannelAndBounded) {
  ViewerUdpTransport transport({}, recordingHooks(recorder), clock, resolver, adapters);
  transport.applyAnnouncement(kHostAnnounced, 1, 40000);
  net::RouteCheckNonce nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xA0 + i);
  const auto check = buildRouteCheck(nonce);
  transport.routeDatagram(check.data(), check.size(), kHost);
  {
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.inputs.size(), 1u);
    const auto m = nlohmann::json::parse(recorder.inputs[0]);
    EXPECT_EQ(m["type"], "udp-route-check");
    EXPECT_EQ(m["nonce"], "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(routeCheckNonceFromHex(m["nonce"].get<std::string>()), nonce);
  }
  for (int i = 0; i < 100; ++i) transport.routeDatagram(check.data(), check.size(), kStranger);
  {
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.inputs.size(), 6u);
  }
  clock.advanceMs(1000);
  transport.routeDatagram(check.data(), check.size(), kHost);
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.inputs.size(), 7u);
  EXPECT_TRUE(recorder.calls.empty());  // never media

  // Neither the answer's parser nor the datagram's takes anything but the exact form.
  EXPECT_FALSE(routeCheckNonceFromHex("a0a1"));
  EXPECT_FALSE(routeCheckNonceFromHex(std::string(32, 'g')));
  EXPECT_FALSE(parseRouteCheck(check.data(), check.size() - 1));
}

// Strangers sending route checks use up no answer of the host's: one stranger at 25 a second
// (and then 64 of them at once) for 30 s leave every one of the host's checks answered, while
// the strangers together get at most 20 answers a second.
TEST_F(TrustFixture, StrangersRouteChecksLeaveTheHostsAnswered) {
  ViewerUdpTransport transport({}, recordingHooks(recorder), clock, resolver, adapters);
  transport.applyAnnouncement(kHostAnnounced, 1, 40000);
  net::RouteCheckNonce hostNonce{};
  hostNonce.fill(0x11);
  net::RouteCheckNonce strangerNonce{};
  strangerNonce.fill(0x22);
  const auto hostCheck = buildRouteCheck(hostNonce);
  const auto strangerCheck = buildRouteCheck(strangerNonce);
  const std::string hostAnswer = buildUdpRouteCheckReply(hostNonce);
  auto answers = [&](const std::string& which) {
    std::lock_guard lock(recorder.mutex);
    return static_cast<int>(std::count(recorder.inputs.begin(), recorder.inputs.end(), which));
  };
  int hostChecks = 0;
  for (int second = 0; second < 30; ++second) {
    const int strangers = second < 15 ? 1 : 64;
    const int before = answers(buildUdpRouteCheckReply(strangerNonce));
    for (int i = 0; i < 25; ++i) {
      for (int s = 0; s < strangers; ++s) {
        const SocketAddress from{kStranger.ip + static_cast<uint32_t>(s), kStranger.port};
        transport.routeDatagram(strangerCheck.data(), strangerCheck.size(), from);
      }
      clock.advanceMs(40);
      if (second % 6 == 0 && i == 20) {
        transport.routeDatagram(hostCheck.data(), hostCheck.size(), kHost);
        ++hostChecks;
      }
    }
    EXPECT_LE(answers(buildUdpRouteCheckReply(strangerNonce)) - before, 20) << "second " << second;
  }
  EXPECT_EQ(hostChecks, 5);
  EXPECT_EQ(answers(hostAnswer), 5) << "a stranger's checks used up the host's answers";
}

// A host that announced its public address sends from it: a copy of its hello from another
// address is refused before its MAC is even checked, and moves nothing.
TEST_F(TrustFixture, AHelloFromAnAddressTheHostDidNotAnnounceIsRefused) {
  ViewerUdpTransport transport({}, recordingHooks(recorder), clock, resolver, adapters);
  const std::string secret(32, '\x42');
  transport.applyAnnouncement(HostUdpEndpoint{"10.0.0.2", 50000, "192.0.2.1", 50000, secret}, 1,
                              40000);
  const auto copy = HostHello::encode(secret, 1, 1, 50000, 40000);
  transport.routeDatagram(copy.data(), copy.size(), kStranger);
  const Bytes media = audioDatagram(5);
  transport.routeDatagram(media.data(), media.size(), kStranger);
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_EQ(log.count("UDP host hello from 203.0.113.5:50001 refused: unannounced address"), 1);

  // The host's own hello from its public address on a port its NAT chose is taken.
  const SocketAddress natted{kHost.ip, 61000};
  const auto own = HostHello::encode(secret, 1, 2, 50000, 40000);
  transport.routeDatagram(own.data(), own.size(), natted);
  transport.routeDatagram(media.data(), media.size(), natted);
  EXPECT_EQ(recorder.take(), std::vector<std::string>{"audio 60 seq=5"});
}

// On a real socket: the announced endpoint, a NAT's new port and the first sender.
std::unique_ptr<UdpSocket> loopbackSocket(uint32_t ip) {
  auto socket = UdpSocket::open();
  EXPECT_TRUE(socket->bind(SocketAddress{ip, 0}));
  return socket;
}

class LoopbackTrust : public TrustFixture {
 protected:
  ViewerUdpConfig config() {
    ViewerUdpConfig c;
    c.stunHost = "stun.unknown";
    c.sleeper = [](std::stop_token, std::chrono::milliseconds) { return false; };
    return c;
  }
  SocketAddress viewer;
};

// Audio datagrams tagged by their sequence number: the host's below kStrangerTag, everyone
// else's from it on, so the hooks' calls tell whose datagrams were routed.
constexpr uint16_t kStrangerTag = 40000;

struct Routed {
  int host = 0, stranger = 0;
};
Routed routedBy(const std::vector<std::string>& calls) {
  Routed r;
  for (const auto& call : calls) {
    const auto at = call.find("seq=");
    if (at == std::string::npos) continue;
    (std::stoi(call.substr(at + 4)) >= kStrangerTag ? r.stranger : r.host)++;
  }
  return r;
}

class RaceTrust : public LoopbackTrust {
 protected:
  const std::string secret = std::string(32, '\x42');
  uint16_t announcedPort = 0;

  void announce(ViewerUdpTransport& transport, uint16_t port, uint32_t epoch) {
    announcedPort = port;
    ASSERT_TRUE(
        transport.startUdpReceiver(HostUdpEndpoint{"127.0.0.1", port, "", 0, secret}, epoch));
    viewer = SocketAddress{testing::kLoopback, transport.udpLocalPort()};
  }
  Bytes hello(uint32_t counter, uint32_t epoch = 1, std::string_view key = {}) {
    const auto d = HostHello::encode(key.empty() ? std::string_view(secret) : key, epoch, counter,
                                     announcedPort, viewer.port);
    return Bytes(d.begin(), d.end());
  }
  void put(UdpSocket& from, const Bytes& d) {
    ASSERT_EQ(from.sendTo(viewer, d), UdpSocket::SendStatus::kOk);
  }
  // Loopback delivers in the order sent: waits until `media` media datagrams were taken.
  void waitTaken(ViewerUdpTransport& transport, size_t media) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(recorder.mutex);
        if (recorder.calls.size() + transport.droppedDatagrams() >= media) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "only some of " << media << " datagrams taken";
  }
};

// With a relay offer standing, a stranger that sends before the relay speaks is not taken, then
// or later; not even a hello that proves the secret makes an unannounced sender a source while
// the offer stands.
TEST_F(RaceTrust, AStrangerThatSpeaksFirstIsNeverTakenBesideTheRelay) {
  auto relay = loopbackSocket(testing::kLoopback + 8);     // 127.0.0.9
  auto stranger = loopbackSocket(testing::kLoopback + 1);  // 127.0.0.2
  auto nattedHost = loopbackSocket(testing::kLoopback + 2);
  auto host = loopbackSocket(testing::kLoopback);
  ViewerUdpTransport transport(config(), recordingHooks(recorder), clock, resolver, adapters);
  ASSERT_TRUE(transport.onUdpRelayOffer(nlohmann::json{{"allocationId", 77},
                                                       {"transportEpoch", 1},
                                                       {"relayAddress", "127.0.0.9"},
                                                       {"relayPort", relay->localAddress()->port},
                                                       {"viewerTokenHex", std::string(32, 'a')}}));
  announce(transport, host->localAddress()->port, 1);

  put(*stranger, audioDatagram(kStrangerTag));  // before the relay speaks
  put(*relay, audioDatagram(1));
  put(*stranger, hello(1));    // a proof it cannot have made, or a replay
  put(*nattedHost, hello(2));  // a real proof, but the relay is the path now
  put(*nattedHost, audioDatagram(kStrangerTag + 1));
  for (uint16_t i = 0; i < 100; ++i) {
    put(*stranger, audioDatagram(static_cast<uint16_t>(kStrangerTag + 2 + i)));
    if (i % 10 == 0) put(*relay, audioDatagram(static_cast<uint16_t>(2 + i / 10)));
  }
  waitTaken(transport, 1 + 1 + 1 + 100 + 10);
  transport.stopUdpReceiver();
  const Routed routed = routedBy(recorder.take());
  EXPECT_EQ(routed.stranger, 0);
  EXPECT_EQ(routed.host, 11);
  EXPECT_EQ(transport.droppedDatagrams(), 102u);
  EXPECT_EQ(log.count("UDP host hello from 127.0.0.2:"), 1)
      << ::testing::PrintToString(log.lines());
}

// A host whose datagrams come from an address it did not announce (its NAT rewrote them) is
// learned from its hello, whoever spoke first; a replay of that hello from elsewhere, a hello
// under another secret or of another epoch moves nothing.
TEST_F(RaceTrust, AnUnannouncedHostIsLearnedFromItsHelloNotFromWhoComesFirst) {
  auto host = loopbackSocket(testing::kLoopback + 2);  // 127.0.0.3, not announced
  auto hostRebound = loopbackSocket(testing::kLoopback + 2);
  auto stranger = loopbackSocket(testing::kLoopback + 1);  // 127.0.0.2
  ViewerUdpTransport transport(config(), recordingHooks(recorder), clock, resolver, adapters);
  announce(transport, 9, 1);

  put(*stranger, audioDatagram(kStrangerTag));  // first after the announcement
  put(*host, audioDatagram(1));                 // before its hello: not yet known
  const Bytes proof = hello(1);
  put(*host, proof);
  for (uint16_t i = 0; i < 50; ++i) {
    put(*stranger, audioDatagram(static_cast<uint16_t>(kStrangerTag + 1 + i)));
    put(*host, audioDatagram(static_cast<uint16_t>(2 + i)));
  }
  put(*stranger, proof);                                 // replayed from elsewhere
  put(*stranger, hello(7, 1, std::string(32, '\x43')));  // under another secret
  put(*stranger, hello(8, 2));                           // for another epoch
  put(*stranger, audioDatagram(kStrangerTag + 60));
  put(*host, audioDatagram(60));
  waitTaken(transport, 1 + 1 + 100 + 2);
  const auto calls = [&] {
    std::lock_guard lock(recorder.mutex);
    return recorder.calls;
  };
  Routed routed = routedBy(calls());
  EXPECT_EQ(routed.host, 51);
  EXPECT_EQ(routed.stranger, 0);
  EXPECT_EQ(transport.droppedDatagrams(), 53u);
  EXPECT_EQ(log.count("UDP host hello from 127.0.0.2:"), 1);  // three refused, one line a second
  const std::string hostPort = std::to_string(host->localAddress()->port);
  EXPECT_EQ(log.count("Host hello from 127.0.0.3:" + hostPort + ": host media source learned"), 1);

  // The NAT gives the host a new port: its next hello moves the source there.
  put(*hostRebound, hello(2));
  put(*hostRebound, audioDatagram(70));
  put(*host, audioDatagram(71));
  waitTaken(transport, 104 + 2);
  routed = routedBy(calls());
  EXPECT_EQ(routed.host, 52);
  EXPECT_EQ(calls().back(), "audio 60 seq=70");

  // A new announcement forgets the learned source: the old epoch's hello proves nothing now.
  transport.stopUdpReceiver();
  announce(transport, 9, 2);
  put(*hostRebound, hello(3, 1));
  put(*hostRebound, audioDatagram(80));
  put(*hostRebound, hello(1, 2));
  put(*hostRebound, audioDatagram(81));
  waitTaken(transport, 106 + 2);
  transport.stopUdpReceiver();
  EXPECT_EQ(calls().size(), 53u);
  EXPECT_EQ(calls().back(), "audio 60 seq=81");
}

// A sender on the host's own address but another port, flooding forged keyframes before the
// host's first datagram, is not "the host behind a NAT": all of it is dropped.
TEST_F(RaceTrust, AFloodFromTheHostsAddressOnAnotherPortIsDropped) {
  auto host = loopbackSocket(testing::kLoopback);
  auto sameAddress = loopbackSocket(testing::kLoopback);
  ViewerUdpTransport transport(config(), recordingHooks(recorder), clock, resolver, adapters);
  announce(transport, host->localAddress()->port, 1);
  for (uint16_t i = 0; i < 300; ++i) put(*sameAddress, videoShard(kVideoFlagKeyframe, i % 1024, i));
  for (uint16_t i = 0; i < 20; ++i) {
    put(*host, audioDatagram(i));
    put(*sameAddress, videoShard(kVideoFlagKeyframe, i, static_cast<uint16_t>(300 + i)));
  }
  waitTaken(transport, 340);
  transport.stopUdpReceiver();
  const std::vector<std::string> calls = recorder.take();
  EXPECT_EQ(routedBy(calls).host, 20);
  EXPECT_EQ(calls.size(), 20u);
  EXPECT_EQ(transport.droppedDatagrams(), 320u);
}

// Forged route checks from the host's own address: another source port is no new budget. 64
// senders on the host's address share the answers of one address, while the host's own checks
// from its announced endpoint are all answered; once that address' budget is back, a host whose
// NAT sends from a port it did not announce is answered again.
TEST_F(RaceTrust, RouteChecksFromTheHostsAddressShareOneBudgetWhateverThePort) {
  auto host = loopbackSocket(testing::kLoopback);
  auto nattedHost = loopbackSocket(testing::kLoopback);
  std::vector<std::unique_ptr<UdpSocket>> forgers;
  for (int i = 0; i < 64; ++i) forgers.push_back(loopbackSocket(testing::kLoopback));
  ViewerUdpTransport transport(config(), recordingHooks(recorder), clock, resolver, adapters);
  announce(transport, host->localAddress()->port, 1);
  const auto check = [](uint8_t fill) {
    RouteCheckNonce nonce{};
    nonce.fill(fill);
    const auto d = buildRouteCheck(nonce);
    return Bytes(d.begin(), d.end());
  };
  const auto answers = [&](uint8_t fill) {
    RouteCheckNonce nonce{};
    nonce.fill(fill);
    std::lock_guard lock(recorder.mutex);
    return static_cast<int>(
        std::count(recorder.inputs.begin(), recorder.inputs.end(), buildUdpRouteCheckReply(nonce)));
  };
  constexpr uint8_t kForged = 0x22, kHostsOwn = 0x11, kNatted = 0x33;
  constexpr int kRounds = 3;
  uint16_t marker = 0;
  // The clock stands still: no budget refills meanwhile.
  for (int round = 0; round < kRounds; ++round) {
    for (auto& forger : forgers) put(*forger, check(kForged));
    put(*host, check(kHostsOwn));
    put(*host, audioDatagram(++marker));  // loopback delivers in the order sent
    waitTaken(transport, marker);
  }
  EXPECT_LE(answers(kForged), ViewerUdpTransport::kRouteChecksPerSource);
  EXPECT_EQ(answers(kHostsOwn), kRounds) << "the forgers used up the host's answers";

  clock.advanceMs(1000);
  put(*nattedHost, check(kNatted));
  put(*host, audioDatagram(++marker));
  waitTaken(transport, marker);
  transport.stopUdpReceiver();
  EXPECT_EQ(answers(kNatted), 1);
  EXPECT_LE(answers(kForged), ViewerUdpTransport::kRouteChecksPerSource);
}

// Spoofing the host's exact address still feeds forged frames to the receiver: what that can
// cost is bounded. Twelve seconds of forged keyframe shards (k = 1,024, a new frame each) at
// 2,000 a second draw at most the receiver's NACK budget, and its memory stays in its budget.
TEST_F(TrustFixture, AForgedKeyframeFloodDrawsBoundedNacks) {
  viewer::FrameReceiver receiver(clock);
  uint64_t nacks = 0, indices = 0;
  receiver.setFrameCallbacks([](viewer::FinalizedFrame&&) {},
                             [&](viewer::NackRequest&& n) {
                               ++nacks;
                               indices += n.dataIndices.size() + n.fecIndices.size();
                             },
                             [] {});
  ViewerUdpHooks hooks;
  hooks.primaryVideo = [&](const uint8_t* d, size_t n) { receiver.ingest(d, n); };
  hooks.tick = [&] { receiver.tick(); };
  ViewerUdpTransport transport({}, std::move(hooks), clock, resolver, adapters);
  transport.applyAnnouncement(kHostAnnounced, 1, 40000);
  std::mt19937 random(11);
  size_t peakBytes = 0;
  constexpr int kSeconds = 12, kPerSecond = 2000;
  for (int n = 0; n < kSeconds * kPerSecond; ++n) {
    const Bytes forged = videoShard(kVideoFlagKeyframe, static_cast<uint16_t>(random() % 1024),
                                    static_cast<uint16_t>(n));
    transport.routeDatagram(forged.data(), forged.size(), kHost);
    clock.advanceUs(1000000 / kPerSecond);
    if (n % 20 == 0) receiver.tick();
    peakBytes = std::max(peakBytes, receiver.heldBytes());
  }
  EXPECT_LE(nacks, static_cast<uint64_t>(kSeconds + 1) * viewer::FrameReceiver::kMaxNacksPerSecond);
  EXPECT_LE(indices,
            static_cast<uint64_t>(kSeconds + 1) * viewer::FrameReceiver::kMaxNackIndicesPerSecond);
  EXPECT_GT(receiver.nacksRefused(), 0u);
  EXPECT_LE(peakBytes, receiver.budget().maxBytes);
  std::cout << "forged datagrams=" << kSeconds * kPerSecond << " nacks=" << nacks
            << " indices=" << indices << " refused=" << receiver.nacksRefused()
            << " peakBytes=" << peakBytes << "\n";
}

}  // namespace
}  // namespace quendix::net
