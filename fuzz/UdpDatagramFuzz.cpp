// Any datagram on the viewer's UDP socket, and every reader of a datagram from the network:
// the receive loop's routing (with a relay offer in force, so that control packets are matched
// and acknowledged), the relay control packet (with or without its nonce), the host's route
// check, the STUN answer and the host's RTT echo reader feeding its rate governor.
//
// Input: records of [source, u16 length, datagram]. Source bits 0-1 pick the sender (the relay,
// the relay's address on another port, the host's announced endpoint, an address the host did
// not announce); bits 2-7 move the clock by that many ms before the loop's probe and statistics
// timers run, and all of them set (63 ms) stand for the host's "rtt-ping" that announces a
// probe. An input of odd length is a session with a relay offer standing. Media reaches the
// hooks only from the relay of a standing offer, the announced endpoint, and a sender that sent
// a hello proving the announcement's secret (HostHello) while no relay offer stands.
#include <array>
#include <cstdint>
#include <span>

#include "FuzzSupport.h"
#include "host_send/CongCtrl.h"
#include "host_send/RttEchoListener.h"
#include "net/HostHello.h"
#include "net/RelayControlPacket.h"
#include "net/StunClient.h"
#include "net/UdpMessages.h"
#include "net/ViewerUdpTransport.h"
#include "platform/NetworkAdapters.h"
#include "platform/fake/FakeClock.h"

namespace {

using namespace quendix;
using platform::SocketAddress;

// The relay of the standing offer, and the transaction id the STUN seeds answer.
constexpr uint32_t kRelayIp = 0x7F000009;  // 127.0.0.9
constexpr uint16_t kRelayPort = 3478;
// The offer's viewer token, "00112233445566778899aabbccddeeff".
constexpr net::RelayControlPacket::Token kRelayToken = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                                        0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                                                        0xCC, 0xDD, 0xEE, 0xFF};
// The host's announcement: its endpoint, the epoch, the hello secret (32 bytes of 0x5A) and the
// viewer's socket port the hellos' MAC covers.
constexpr uint32_t kHostIp = 0xC000020A;  // 192.0.2.10
constexpr uint16_t kHostPort = 40000;
constexpr uint32_t kEpoch = 5;
constexpr uint16_t kViewerPort = 41000;
const std::string kSecret(net::HostHello::kSecretBytes, '\x5A');
constexpr net::StunTransactionId kStunId = {0x51, 0x58, 0x46, 0x55, 0x5A, 0x5A,
                                            0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

class NoResolver final : public platform::Resolver {
 public:
  std::vector<SocketAddress> resolveIPv4(const std::string&, uint16_t) const override {
    return {};
  }
};

// Reads every byte a hook is given, so that an out-of-range span shows up under ASan.
uint32_t touch(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += data[i];
  return sum;
}

struct Harness {
  platform::FakeClock clock;
  NoResolver resolver;
  platform::FakeNetworkAdapters adapters;
  uint32_t sink = 0;
  int relayBound = 0;
  int routeChecks = 0;
  uint8_t sender = 0;           // of the datagram being routed
  bool relayOffer = false;
  std::array<bool, 4> proved{};  // a hello under the secret came from that sender
  net::ViewerUdpTransport transport{
      net::ViewerUdpConfig{.stunHost = "",
                           .sleeper = [](std::stop_token, std::chrono::milliseconds) {
                             return false;
                           }},
      hooks(), clock, resolver, adapters};
  host::CongCtrl governor{clock, {}};

  void taken() {
    if (sender == 2) return;  // the announced endpoint
    if (sender == 0 && relayOffer) return;
    QX_FUZZ_CHECK(proved[sender] && !relayOffer);
  }

  net::ViewerUdpHooks hooks() {
    net::ViewerUdpHooks h;
    h.primaryVideo = [this](const uint8_t* d, size_t n) {
      QX_FUZZ_CHECK(n >= net::kVideoHeaderBytes);
      taken();
      sink += touch(d, n);
    };
    h.subDisplayVideo = [this](uint8_t slot, const uint8_t* d, size_t n) {
      QX_FUZZ_CHECK(slot >= 1 && slot <= 3);
      taken();
      sink += touch(d, n);
    };
    h.probe = [this](const uint8_t* d, size_t n) {
      taken();
      sink += touch(d, n);
    };
    h.audio = [this](const uint8_t* d, size_t n, uint16_t) {
      taken();
      sink += touch(d, n);
    };
    h.peerConnected = [] { return false; };
    // Only the answer to a route check goes out here: its nonce in the exact form the host reads.
    h.sendInput = [this](const std::string& text) {
      const auto message = nlohmann::json::parse(text, nullptr, false);
      QX_FUZZ_CHECK(message.is_object() && message.value("type", "") == "udp-route-check");
      QX_FUZZ_CHECK(net::routeCheckNonceFromHex(message.value("nonce", "")).has_value());
      ++routeChecks;
      return true;
    };
    h.sendRelayControl = [this](const nlohmann::json& message) {
      ++relayBound;
      auto type = message.find("type");
      QX_FUZZ_CHECK(type != message.end() && *type == "udp-relay-bound");
    };
    return h;
  }

  explicit Harness(bool relay) : relayOffer(relay) {
    net::HostUdpEndpoint host{"192.0.2.10", kHostPort, "", 0, kSecret};
    transport.applyAnnouncement(host, kEpoch, kViewerPort);
    if (!relay) return;
    const nlohmann::json offer = {{"type", "udp-relay-offer"},
                                  {"allocationId", "77"},
                                  {"transportEpoch", 3},
                                  {"relayAddress", "127.0.0.9"},
                                  {"relayPort", kRelayPort},
                                  {"viewerTokenHex", "00112233445566778899aabbccddeeff"},
                                  {"keepaliveIntervalMs", 5000}};
    QX_FUZZ_CHECK(transport.onUdpRelayOffer(offer));
  }
};

SocketAddress sourceOf(uint8_t source) {
  switch (source & 3) {
    case 0:
      return {kRelayIp, kRelayPort};
    case 1:
      return {kRelayIp, kRelayPort + 1};
    case 2:
      return {kHostIp, kHostPort};
    default:
      return {0xC6336407, 5555};  // 198.51.100.7
  }
}

void readersOf(Harness& h, std::span<const uint8_t> datagram) {
  if (const auto packet = net::RelayControlPacket::decode(datagram)) {
    // Everything but the reserved byte survives a decode and encode.
    auto again = packet->bytes();
    again[7] = datagram[7];
    QX_FUZZ_CHECK(again.size() == datagram.size());
    QX_FUZZ_CHECK(std::equal(again.begin(), again.end(), datagram.begin()));
    // A signed packet re-signed under the offer's token verifies, and its MAC is all it changed.
    if (packet->version == net::RelayControlPacket::kVersionAuthenticated) {
      net::RelayControlPacket resigned = *packet;
      resigned.sign(kRelayToken);
      QX_FUZZ_CHECK(resigned.verify(kRelayToken));
      QX_FUZZ_CHECK(packet->verify(kRelayToken) == (resigned.mac == packet->mac));
    }
  }
  if (const auto nonce = net::parseRouteCheck(datagram.data(), datagram.size())) {
    const auto again = net::buildRouteCheck(*nonce);
    QX_FUZZ_CHECK(std::equal(again.begin(), again.end(), datagram.begin(), datagram.end()));
  }
  const net::StunResult stun = net::parseStunResponse(datagram, kStunId);
  QX_FUZZ_CHECK(stun.ok == stun.error.empty());
  QX_FUZZ_CHECK(!stun.ok || !stun.ip.empty());
  if (const auto echo = host::RttEchoReply::parse(datagram)) {
    // The host's listener hands both values on as the governor's stamps.
    h.governor.onRttSample(static_cast<int64_t>(echo->stamp),
                           static_cast<int64_t>(echo->viewerWallMs));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::initLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h(size % 2 == 1);
  fuzz::RecordReader in(data, size);
  while (!in.done()) {
    const uint8_t source = in.byte();
    const std::span<const uint8_t> datagram = in.chunk();
    // The receive buffer holds at most this much; a longer datagram never reaches routing.
    if (datagram.size() > net::ViewerUdpTransport::kDatagramBufferBytes) continue;
    if ((source >> 2) == 63) h.transport.onProbeAnnounced();
    h.sender = source & 3;
    const auto hello = net::HostHello::verify(kSecret, datagram.data(), datagram.size(),
                                              kHostPort, kViewerPort);
    if (hello && hello->epoch == kEpoch) h.proved[h.sender] = true;
    h.transport.routeDatagram(datagram.data(), datagram.size(), sourceOf(source));
    readersOf(h, datagram);
    if (source >> 2) {
      h.clock.advanceMs(source >> 2);
      h.transport.serviceProbeTimers();
      h.transport.serviceStatistics();
    }
  }
  QX_FUZZ_CHECK(h.relayBound <= 1);
  return 0;
}
