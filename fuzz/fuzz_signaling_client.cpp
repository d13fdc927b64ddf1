// Any text as server messages into SignalingClient's dispatch, through a WebSocket stand-in.
// The input is split at newlines into messages. A host session is set up first; the messages
// then arrive on the main socket, the socket drops, and the resume attempt's socket gets the
// same messages (one of them may be "reconnected", which makes it the main socket and hears
// them once more). Handlers for every type check what they are given and call the client back
// as the program's own handlers do; "udp-relay-offer" goes on into UdpRelayClient.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "WsClientStandIn.h"
#include "net/SignalingClient.h"
#include "net/SignalingMessages.h"
#include "net/UdpRelayClient.h"
#include "platform/Resolver.h"

namespace {

using nlohmann::json;
using quendix::net::SignalingClient;
using quendix::net::SignalingTimer;
namespace ws = quendix::fuzz::ws;

constexpr size_t kMaxMessages = 64;
constexpr const char* kSecret = "resume-secret-0123456789abcdef";

// Runs the resume attempts when the target says so, on the target's thread.
class ManualTimer final : public SignalingTimer {
 public:
  void schedule(std::chrono::milliseconds, std::function<void()> task) override {
    tasks_.push_back(std::move(task));
  }
  bool runAll() {
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& task : tasks) task();
    return !tasks.empty();
  }

 private:
  std::vector<std::function<void()>> tasks_;
};

class LoopbackResolver final : public quendix::platform::Resolver {
 public:
  std::vector<quendix::platform::SocketAddress> resolveIPv4(const std::string& host,
                                                            uint16_t port) const override {
    if (host.empty() || host.size() > 253) return {};
    return {quendix::platform::SocketAddress{0x7F000001u, port}};
  }
};

int depthOf(const json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, depthOf(item));
  return deepest + 1;
}

// What every handler checks: the resume secret never reaches one, nesting stays bounded.
void checkPayload(const json& payload) {
  QX_FUZZ_CHECK(!payload.is_discarded());
  QX_FUZZ_CHECK(depthOf(payload) <= quendix::net::signaling::kMaxMessageDepth + 1);
  if (payload.is_object()) QX_FUZZ_CHECK(!payload.contains("resumeSecret"));
}

// Everything the client wrote is a JSON object with a text "type"; only "reconnect" carries
// the resume secret.
void checkSent(const ws::Connection& connection) {
  for (const std::string& text : ws::sent(connection)) {
    const json message = json::parse(text, nullptr, false);
    QX_FUZZ_CHECK(message.is_object());
    QX_FUZZ_CHECK(message.contains("type") && message["type"].is_string());
    if (message.contains("resumeSecret")) QX_FUZZ_CHECK(message["type"] == "reconnect");
  }
}

std::vector<std::string> splitLines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < size && lines.size() < kMaxMessages; ++i) {
    if (data[i] == '\n') {
      lines.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty() && lines.size() < kMaxMessages) lines.push_back(std::move(current));
  return lines;
}

std::shared_ptr<ws::Connection> newest() {
  auto all = ws::opened();
  return all.empty() ? nullptr : all.back();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quendix::fuzz::initLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> lines = splitLines(data, size);
  ws::reset();
  LoopbackResolver resolver;
  quendix::net::UdpRelayClient relay(resolver);  // no socket attached: no hello thread
  auto timer = std::make_unique<ManualTimer>();
  ManualTimer* timerRef = timer.get();
  {
    SignalingClient client("ws://127.0.0.1:9/", std::move(timer));
    const char* types[] = {"open", "disconnected", "reconnecting", "reconnect-failed",
                           "room-created", "room-joined", "reconnected", "session-expired",
                           "error", "offer", "answer", "ice-candidate", "connection-request",
                           "connection-approved", "connection-rejected", "waiting-approval",
                           "password-required", "password-rejected", "password-failures",
                           "peer-disconnected", "presence-result", "udp-relay-offer",
                           "relay-allocated", "viewer-transport-route", "host-disconnected"};
    for (const char* type : types) {
      const std::string name = type;
      client.on(name, [&client, &relay, name](const json& payload) {
        checkPayload(payload);
        (void)client.isConnected();
        (void)client.sessionId();
        if (name == "offer") {
          client.sendAnswer(quendix::net::signaling::textMember(payload, "sdp"));
        } else if (name == "ice-candidate" && payload.is_object() &&
                   payload.contains("candidate")) {
          client.sendIceCandidate(payload["candidate"], client.sessionId());
        } else if (name == "connection-request") {
          client.approveConnection(quendix::net::signaling::textMember(payload, "requestId"));
        } else if (name == "udp-relay-offer") {
          (void)relay.onUdpRelayOffer(payload);
        } else if (name == "password-required") {
          client.sendPasswordAttempt(std::string(64, 'a'));
        }
      });
    }

    client.connect();
    auto main = newest();
    QX_FUZZ_CHECK(main != nullptr);
    ws::deliverOpen(*main);
    ws::deliverText(*main, json{{"type", "room-created"},
                                {"sessionId", "s-1"},
                                {"code", "123456789"},
                                {"resumeSecret", kSecret}}
                               .dump());
    for (const std::string& line : lines) ws::deliverText(*main, line);

    // The main socket drops; a resume attempt follows while a session is held.
    ws::deliverClose(*main, "connection reset");
    for (int round = 0; round < 3 && timerRef->runAll(); ++round) {
      auto resume = newest();
      if (!resume || resume == main) break;
      ws::deliverOpen(*resume);
      for (const std::string& line : lines) ws::deliverText(*resume, line);
      if (client.isConnected()) {
        for (const std::string& line : lines) ws::deliverText(*resume, line);
        break;
      }
      ws::deliverClose(*resume, "refused");
    }
    client.disconnect();
    for (const auto& connection : ws::opened()) {
      checkSent(*connection);
      ws::deliverClose(*connection);
    }
  }
  ws::reset();
  relay.stopUdpReceiver();
  return 0;
}
