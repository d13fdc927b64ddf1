// The host server's handling of what a viewer sends: "congestion-feedback", "udp-endpoint-ack",
// "udp-route-check", "probe-response" and "rtt-pong", for one streaming session on a stand-in
// capture.
//
// Input: lines. A line of digits only moves the fake clock by that many ms (at most 60 s);
// any other line is one message, parsed as the channel's text would be.
#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "foundation/BoundedJson.h"
#include "host/HostServer.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace {

using namespace quendix;

// Gives fixed answers and captures nothing, so the server's message handling runs without a screen
// or a network target.
class StandInCapture : public host::CaptureApi {
 public:
  std::vector<host::DisplayInfo> CaptureListDisplays() override {
    return {{0, 640, 480, 0, 0, true, ""}};
  }
  int32_t CaptureStart(const host::CaptureStartRequest&) override { return 1; }
  void CaptureStop(int32_t) override {}
  int32_t CaptureAddUdpTarget(int32_t, const std::string&, int32_t, uint32_t, int32_t,
                              int32_t) override {
    // A constant; no socket is opened for the target, which matches the null socket returned
    // below.
    return 50000;
  }
  void CaptureRemoveUdpTarget(int32_t, const std::string&) override {}
  bool CaptureSetUdpTargetAddress(int32_t, const std::string&, const std::string&,
                                  uint16_t) override {
    return true;
  }
  void CaptureRequestKeyframe(int32_t, const std::string&, const std::string&) override {}
  void CaptureSetBootstrapPending(int32_t, uint32_t) override {}
  bool CaptureStartRecording(int32_t, const std::string&) override { return false; }
  std::shared_ptr<platform::UdpSocket> CaptureGetTargetSocket(int32_t,
                                                              const std::string&) override {
    return nullptr;  // no socket: route verification and probes end at once
  }
  std::shared_ptr<host::UdpSender> CaptureGetSharedSender(int32_t) override { return nullptr; }
  std::shared_ptr<host::UdpSender> CaptureGetTargetSender(int32_t, const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<host::SenderQueue> CaptureGetTargetQueue(int32_t, const std::string&) override {
    return nullptr;
  }
  void CaptureSetPendingPolicy(int32_t, const std::string&, const host::ApplyDecision&) override {}
};

// Drops whatever the server sends back, so only its handling of incoming messages is exercised.
class NullPeer : public host::HostPeerLink {
 public:
  void sendInput(const nlohmann::json&) override {}
  void sendControl(const nlohmann::json&) override {}
  void close() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::initLogging();
  return 0;
}

// Each input gets its own clock, environment, capture and server, so no state carries over and a
// failing input reproduces alone. The server is declared last because it uses the other three.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::FakeClock clock;
  platform::FakeEnv env;
  StandInCapture capture;
  host::HostServerOptions options;
  options.clock = &clock;
  options.env = &env;
  // A sleep moves the fake clock and returns at once, so waits cost no real time. The cap of 60 s
  // matches the one on digit lines.
  options.sleeper = [&clock](int64_t ms) {
    clock.advanceMs(std::min<int64_t>(ms, 60000));
    return true;
  };
  options.spinUntil = [](int64_t) {};
  auto server = std::make_unique<host::HostServer>(capture, std::move(options));
  // The session must exist before streaming starts, and every message below is addressed to this
  // same id.
  server->createSession("s1", std::make_shared<NullPeer>(), {});
  server->startStreaming("s1", false);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    // Without a further newline, find returns npos and the minimum takes the rest of the text.
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // Also drops the newline, unless the line is the last: "5\n{}" first loses two characters,
    // then "{}" has end = 2 and the minimum stops at 2 instead of 3.
    text.remove_prefix(std::min(end + 1, text.size()));
    int64_t ms = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), ms);
    // The number must fill the whole line, so "12x" goes on to the JSON parser. A leading minus is
    // accepted and "-5" clamps to 0, so the clock never runs backwards. A value too large for
    // int64 fails here, parses as a JSON number and is dropped as a non-object.
    if (ec == std::errc() && p == line.data() + line.size()) {
      clock.advanceMs(std::clamp<int64_t>(ms, 0, 60000));
      continue;
    }
    // Bounded as the host parses the viewer's messages.
    const nlohmann::json message = quendix::parseJsonBounded(std::string(line), 64);
    // Also covers text that failed to parse, since a discarded value is not an object.
    if (!message.is_object()) continue;
    auto typeIt = message.find("type");
    if (typeIt == message.end() || !typeIt->is_string()) continue;
    const std::string type = typeIt->get<std::string>();
    auto relayIt = message.find("relay");
    // Only a JSON true sets the flag; 1 or "true" reads as false. Taking it from the message lets
    // an input reach the acknowledgement handler with either value.
    const bool relay = relayIt != message.end() && relayIt->is_boolean() && relayIt->get<bool>();
    // Types not listed here are ignored, so an input reaches the server only through these five
    // handlers.
    if (type == "congestion-feedback") {
      server->onCongestionFeedback("s1", message);
    } else if (type == "udp-endpoint-ack") {
      (void)server->onUdpEndpointAck("s1", message, relay);
    } else if (type == "udp-route-check") {
      (void)server->onUdpRouteCheck("s1", message);
    } else if (type == "probe-response") {
      server->onProbeResponse("s1", message);
    } else if (type == "rtt-pong") {
      server->onRttPong("s1", message);
    }
  }
  // Must come while the clock, environment and capture still exist, because those threads may be
  // using them.
  server.reset();  // waits for every thread a message started
  return 0;
}
