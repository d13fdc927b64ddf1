// The viewer's side of session set-up: the signaling handlers, the callbacks of each new peer
// and the password step.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "foundation/Logger.h"
#include "foundation/ProtectedSettings.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;

// A member read the way the handlers read it: missing is the default; another type throws
// (the signaling client catches per message).
std::string textMember(const json& message, const char* key) {
  // A non-object counts as a missing member. An empty object therefore gives an empty string,
  // while {"sdp": 5} or a null value throws from get().
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it == message.end() ? std::string() : it->get<std::string>();
}

// A member that counts only when present and a string.
std::string stringOrEmpty(const json& message, const char* key) {
  // The tolerant counterpart of textMember(): {"reason": 5} gives an empty string here instead of
  // an exception, so an odd optional field does not cost the whole message.
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void ViewerController::setStatus(const std::string& text) {
  if (slots.onStatus) slots.onStatus(text);
}

void ViewerController::setError(const std::string& text) {
  if (slots.onError) slots.onError(text);
}

// Silent once the session has stopped running. Several events of one loss can each end up here,
// such as the host's message, the closed input channel and a failed peer state, so the UI slot has
// to cope with repeated calls.
void ViewerController::notifyDisconnected() {
  if (running_.load() && slots.onDisconnected) slots.onDisconnected();
}

bool ViewerController::noteEndReason(const std::string& reason) {
  // Only the reasons this viewer can explain are kept; the text itself is never shown.
  if (reason != "ip-not-allowed") return false;
  QLOG(1, "Viewer", "Host disconnected: this address is not in its IP whitelist");
  std::lock_guard lock(endReasonMutex_);
  // Reasons not recognised return earlier and leave this untouched, so a later close without a
  // known reason does not erase the one already kept.
  endReason_ = reason;
  return true;
}

// Has to run before the link connects, since the link takes its handlers beforehand. The messages
// drive the set-up: open joins the room, an approval re-joins it, an offer builds the peer, and
// candidates are then fed to that peer.
void ViewerController::registerSignalingHandlers(ViewerSignalingLink& link) {
  link.on("open", gated([this](const json&) { joinRoomOnOpen(); }));
  link.on("room-joined", gated([this](const json&) {
            QLOG(1, "Viewer", "Room joined — waiting for host offer");
            setStatus("Waiting for host...");
          }));
  link.on("waiting-approval", gated([this](const json& m) { onWaitingApproval(m); }));
  link.on("password-required", gated([this](const json&) { onPasswordRequiredMessage(); }));
  link.on("password-rejected", gated([this](const json&) { onPasswordRejectedMessage(); }));
  link.on("connection-approved", gated([this](const json& m) { onConnectionApproved(m); }));
  link.on("offer", gated([this](const json& m) { onOffer(m); }));
  link.on("ice-candidate", gated([this](const json& m) { onRemoteIceCandidate(m); }));
  link.on("udp-relay-offer", gated([this](const json& m) { (void)udp_->onUdpRelayOffer(m); }));
  link.on("peer-disconnected", gated([this](const json& m) {
            // The reason is stored before the UI is told, so whoever reacts to the disconnect can
            // already find it. The generic log line is written only when the reason was not one of
            // those kept.
            if (!noteEndReason(stringOrEmpty(m, "reason"))) QLOG(1, "Viewer", "Host disconnected");
            notifyDisconnected();
          }));
  link.on("session-expired", gated([this](const json&) {
            QLOG(1, "Viewer", "Session expired");
            notifyDisconnected();
          }));
  link.on("error", gated([this](const json& m) { onSignalingError(m); }));
  link.on("connection-rejected", gated([this](const json&) {
            QLOG(1, "Viewer", "Connection rejected by host");
            setError("Connection rejected");
          }));
  link.on("reconnecting", gated([this](const json& m) { onReconnecting(m); }));
  link.on("reconnect-failed", gated([this](const json&) {
            QLOG(1, "Viewer", "Reconnect failed");
            setError("Reconnect failed");
          }));
  // The signaling server was never reached, or its certificate was refused: nothing more can
  // come of this connect, so the reason is told at once.
  link.on("disconnected", gated([this](const json& m) {
            const std::string reason = stringOrEmpty(m, "reason");
            // A disconnect without a text reason is ignored here and shows the user no error.
            if (reason.empty()) return;
            QLOG(1, "Viewer", "Signaling server not reached (%s): %s", reason.c_str(),
                 stringOrEmpty(m, "error").c_str());
            setError(reason);
          }));
}

// The first join asks for approval: skipApproval is false and there is no request id yet. An empty
// viewer name is replaced by the computer name in a local copy, leaving the stored name as it was.
void ViewerController::joinRoomOnOpen() {
  QLOG(1, "Viewer", "Signaling connected — joining room %s", roomCode_.c_str());
  setStatus("Joining room...");
  std::string name = viewerName_;
  if (name.empty() && deps_.computerName) name = deps_.computerName();
  if (auto link = signalingLink()) {
    link->joinRoom(roomCode_, name, false, "", viewerAvatar_, viewerCode_);
  }
}

void ViewerController::onWaitingApproval(const json& message) {
  QLOG(1, "Viewer", "Waiting for host approval...");
  setStatus("Waiting for approval...");
  const std::string name = stringOrEmpty(message, "hostName");
  const std::string avatar = stringOrEmpty(message, "hostAvatar");
  // One of the two fields is enough to report the host's identity; the other is then passed as an
  // empty string.
  if (name.empty() && avatar.empty()) return;
  QLOG(1, "Viewer", "Host identity from signaling: name=%s avatar=%zuB", name.c_str(),
       avatar.size());
  if (slots.onHostIdentity) slots.onHostIdentity(name, avatar);
}

void ViewerController::onPasswordRequiredMessage() {
  QLOG(1, "Viewer", "Host requires password for unattended access");
  // The saved value is already a hash and goes out unchanged, whereas submitPassword() hashes what
  // the user typed first. The user is asked only when nothing is saved, and without a UI slot the
  // request is merely shown as status.
  if (!savedPasswordHash_.empty()) {
    QLOG(1, "Viewer", "Auto-sending saved password hash");
    if (auto link = signalingLink()) link->sendPasswordAttempt(savedPasswordHash_);
    setStatus("Authenticating...");
    return;
  }
  QLOG(1, "Viewer", "No saved password — prompting user");
  if (slots.onPasswordRequired) {
    slots.onPasswordRequired();
  } else {
    setStatus("Password required");
  }
}

void ViewerController::onPasswordRejectedMessage() {
  QLOG(1, "Viewer", "Password rejected by host");
  if (slots.onPasswordRejected) {
    slots.onPasswordRejected();
  } else {
    setError("Access denied — wrong password");
  }
}

// Replaces the re-join thread in three steps: take the old one out under the lock, join it without
// the lock, then lock again and start the new one. Joining under the lock would stall everyone
// else who needs it for as long as that thread runs.
void ViewerController::onConnectionApproved(const json& message) {
  const std::string requestId = textMember(message, "requestId");
  QLOG(1, "Viewer", "Connection approved (requestId=%s) — re-joining with skipApproval",
       requestId.c_str());
  setStatus("Approved — joining...");
  std::thread previous;
  {
    std::lock_guard lock(lifecycleMutex_);
    if (!running_.load()) return;
    // Moving leaves the member without a thread. Assigning over a std::thread that is still
    // joinable would terminate the process.
    previous = std::move(rejoinThread_);
  }
  joinThread(previous);
  std::lock_guard lock(lifecycleMutex_);
  // Checked a second time because the session may have ended while the lock was released for the
  // join.
  if (!running_.load()) return;
  // The re-join runs off the signaling thread; disconnect joins it, and it checks the session
  // is still running before it reaches the link it holds a share of.
  (void)startThread(rejoinThread_, nullptr, "re-join", [this, requestId, alive = alive_] {
    // The flag is a captured copy of its own and is tested first, so the short circuit keeps
    // running_, a member of the controller, from being read once the flag is false.
    if (!alive->load() || !running_.load()) return;
    if (auto link = signalingLink()) {
      // The request id from the approval travels with skipApproval set to true, which ties this
      // join to the request the host approved.
      link->joinRoom(roomCode_, viewerName_, true, requestId, viewerAvatar_, viewerCode_);
    }
  });
}

// Each usable offer gets a new peer in place of the current one. An empty SDP or a failed
// makePeer() returns before the swap, so the existing peer stays in use.
void ViewerController::onOffer(const json& message) {
  const std::string sdp = textMember(message, "sdp");
  if (sdp.empty()) {
    QLOG(1, "Viewer", "Empty SDP in offer!");
    return;
  }
  QLOG(1, "Viewer", "Received offer (%zu bytes) — setting up WebRTC", sdp.size());
  std::shared_ptr<ViewerPeerLink> peer = deps_.makePeer();
  if (!peer) return;
  std::shared_ptr<ViewerPeerLink> previous;
  {
    std::lock_guard lock(linkMutex_);
    // The lock covers only the pointer swap. The old peer is closed after it is released, so
    // closing does not hold up other users of the link.
    previous = std::exchange(peer_, peer);
  }
  // Closed explicitly because other threads may still hold a share, in which case dropping this
  // pointer alone would not end the old peer.
  if (previous) previous->close();
  previous.reset();

  ViewerPeerEvents events;
  events.onInputOpen = gated([this] { onInputChannelOpen(); });
  events.onInputClosed = gated([this] {
    QLOG(1, "Viewer", "DataChannel closed");
    notifyDisconnected();
  });
  events.onInputMessage = gated([this](const json& m) {
    // The host's word on why it ends the session comes just before the channel closes: it is
    // kept here, at once, so the close that follows finds it.
    if (stringOrEmpty(m, "type") == "session-end") {
      (void)noteEndReason(stringOrEmpty(m, "reason"));
      return;
    }
    // Messages of the input, control and clipboard channels go into the same queue, so this peer
    // thread only hands them over and does not process them.
    enqueueControlMessage(m);
  });
  events.onFileOpen = gated([this] {
    QLOG(1, "Viewer", "File DataChannel open");
    fileChannelOpen_ = true;
  });
  events.onControlOpen = gated([this] { onControlChannelOpen(); });
  events.onControlMessage = gated([this](const json& m) { enqueueControlMessage(m); });
  events.onClipboardMessage = gated([this](const json& m) { enqueueControlMessage(m); });
  events.onClipboardOpen = gated([this] { onClipboardChannelOpen(); });
  events.onCursorShapeMessage = gated([this](const json& m) { onCursorShapeJson(m); });
  events.onCursorShapeData =
      gated([this](std::span<const uint8_t> bytes) { onCursorShapeChunk(bytes); });
  events.onIceCandidate = gated([this](const std::string& c) { sendLocalCandidate(c); });
  events.onConnectionState = gated([this](const std::string& s) { onPeerStateChange(s); });
  events.onLocalSdp = gated([this](const std::string& answer) {
    QLOG(1, "Viewer", "Sending SDP answer (%zu bytes)", answer.size());
    if (auto link = signalingLink()) link->sendAnswer(answer);
  });
  // The order of these steps matters. The file channel is made before the events are set, the
  // events are set before the connection takes its copy of them, and the offer comes last because
  // its answer is delivered through onLocalSdp. If the connection cannot be created, no answer is
  // sent.
  attachFileChannel(events, peer->makeFileChannel());
  peer->setEvents(std::move(events));
  if (!peer->createPeerConnection()) return;
  peer->handleOffer(sdp);
}

void ViewerController::onRemoteIceCandidate(const json& message) {
  auto peer = peerLink();
  // Candidates that arrive before an offer has produced a peer are dropped here, not queued.
  if (!peer || !message.is_object() || !message.contains("candidate")) return;
  const json& candidate = message.at("candidate");
  // The field is nested: the outer "candidate" holds an object whose own "candidate" is the text,
  // beside "sdpMid". Empty text is not passed to the peer.
  const std::string text = textMember(candidate, "candidate");
  const std::string mid = textMember(candidate, "sdpMid");
  if (!text.empty()) peer->addRemoteCandidate(text, mid);
}

// "reason" wins over "message" when both are present, and a value that is not a string throws.
void ViewerController::onSignalingError(const json& message) {
  std::string text = "Unknown error";
  if (message.is_object() && message.contains("reason")) {
    text = message.at("reason").get<std::string>();
  } else if (message.is_object() && message.contains("message")) {
    text = message.at("message").get<std::string>();
  }
  QLOG(1, "Viewer", "Signaling error: %s", text.c_str());
  if (message.is_object() && slots.onRefused) {
    auto wait = message.find("retryAfterMs");
    // Only an integer wait reaches onRefused: 5000 stays 5000, -5 becomes 0 and 100000000 is cut
    // to 86400000. A missing or textual wait, or an empty slot, falls through to setError().
    if (wait != message.end() && wait->is_number_integer()) {
      // Bounded: a server's number is no reason to tell the user to wait for days.
      constexpr int64_t kLongestWaitMs = 24LL * 3600 * 1000;
      slots.onRefused(text, std::clamp<int64_t>(wait->get<int64_t>(), 0, kLongestWaitMs));
      return;
    }
  }
  setError(text);
}

void ViewerController::onReconnecting(const json& message) {
  int attempt = 0;
  if (message.is_object() && message.contains("attempt"))
    attempt = message.at("attempt").get<int>();
  QLOG(1, "Viewer", "Reconnecting %d...", attempt);
  setStatus("Reconnecting...");
}

void ViewerController::onControlChannelOpen() {
  auto peer = peerLink();
  if (!peer) return;
  // Sent from the open event because the link drops messages while their channel is closed. Every
  // new peer opens its own channel, so the host gets the capabilities and the current cursor
  // setting again after each new offer.
  peer->sendControl(
      json{{"type", "viewer-capabilities"}, {"webcodecs", true}, {"cursorShapeV1", true}});
  peer->sendControl(json{{"type", "toggle-cursor"}, {"show", sessionSettings().showRemoteCursor}});
}

void ViewerController::sendLocalCandidate(const std::string& candidateJson) {
  // The peer delivers the candidate as text, but signaling sends it as a JSON value. Exceptions
  // are off, so bad text is logged and dropped rather than thrown through the peer's callback.
  const json candidate = json::parse(candidateJson, nullptr, false);
  if (candidate.is_discarded()) {
    QLOG(1, "Viewer", "Local ICE candidate is not JSON; not sent");
    return;
  }
  if (auto link = signalingLink()) link->sendIceCandidate(candidate, "");
}

void ViewerController::onPeerStateChange(const std::string& state) {
  QLOG(1, "Viewer", "WebRTC state: %s", state.c_str());
  // Only three states have an effect; the others are just logged. The flag set here is not cleared
  // by the branch below, which reports the loss to the UI.
  if (state == "connected") {
    connected_ = true;
  } else if (state == "disconnected" || state == "failed") {
    QLOG(1, "Viewer", "WebRTC %s — notifying UI", state.c_str());
    notifyDisconnected();
  }
}

void ViewerController::submitPassword(const std::string& password) {
  auto link = signalingLink();
  // Without a link or with an empty password nothing is sent, and the status text stays as it was.
  if (!link || password.empty()) return;
  // The digest is the credential itself on the wire, so not even part of it is logged.
  const std::string digest = hashUnattendedPassword(password);
  QLOG(1, "Viewer", "Submitting password");
  link->sendPasswordAttempt(digest);
  setStatus("Authenticating...");
}

}  // namespace quendix::viewer
