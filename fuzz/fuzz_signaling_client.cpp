// Any text as a server message into SignalingClient's dispatch: the parse with its depth
// bound, the session pre-handling (also while a resume runs) and the handlers, which read the
// whole payload as a viewer's handler may.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/Logger.h"
#include "net/SignalingState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto state = std::make_shared<quendix::net::SignalingState>();
  size_t seen = 0;
  auto read = [&seen](const nlohmann::json& payload) {
    seen += payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
  };
  for (const char* type :
       {"", "room-created", "room-joined", "reconnected", "session-expired", "error", "offer",
        "ice-candidate", "udp-relay-offer", "waiting-approval", "connection-approved",
        "reconnect-failed", "peer-disconnected", "password-rejected"}) {
    state->handlers[type] = read;
  }
  // The first byte picks the client's situation; the rest is the message.
  state->reconnecting = (data[0] & 1) != 0;
  if (data[0] & 2) {
    state->sessionId = "s-1";
    state->resumeSecret = "k";
  }
  state->onMessage(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
