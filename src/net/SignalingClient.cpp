/*
 * Runs the client side of a signaling connection: socket callbacks enter a shared SignalingState,
 * which updates the session fields under its mutex and then calls the registered handler with the
 * mutex released. SignalingClient is the owner's side of that state: it opens, replaces and closes
 * the main socket and sends the messages built by the signaling helpers. When the main socket
 * closes, the session id decides what follows: with one held a resume is scheduled, without one
 * the "disconnected" event is raised. Methods whose names end in Locked rely on the caller holding
 * the mutex.
 */
#include "net/SignalingClient.h"

#include "foundation/Logger.h"
#include "net/SignalingMessages.h"
#include "net/SignalingState.h"

namespace quendix::net {

using nlohmann::json;

namespace {

// The five reasons that end a resume for good when an "error" arrives while resuming.
bool isTerminalReason(const std::string& reason) {
  // Whole strings are compared, so "room-closed" matches but a sentence containing it does not.
  return reason == "session-not-found" || reason == "session-expired" ||
         reason == "room-not-found" || reason == "room-closed" || reason == "auth-rejected";
}

// Why a socket that never opened failed, as the "disconnected" event names it: the server's
// certificate did not pass the check, or the server was not reached at all.
const char* connectFailureReason(const std::string& error) {
  // Rests on the wording of the TLS library's error text. Any failure without that phrase, such as
  // a refused proxy, counts as "server-unreachable".
  return error.find("certificate verify failed") != std::string::npos ? "certificate-refused"
                                                                      : "server-unreachable";
}

}  // namespace

WebSocketConfig SignalingState::socketConfigLocked() const {
  WebSocketConfig config;
  // Host and port are both needed; a host with port 0 leaves the proxy fields at their defaults.
  if (!proxyHost.empty() && proxyPort != 0) {
    config.proxyHost = proxyHost;
    config.proxyPort = proxyPort;
  }
  config.extraCaFile = caFile;
  return config;
}

WebSocketConnection::Callbacks SignalingState::mainCallbacks(WebSocketConnection* socket) {
  // The state owns the socket and the socket owns these callbacks, so a strong reference here
  // would form a cycle. The raw socket pointer is captured only to be compared with the current
  // main socket and is not dereferenced.
  std::weak_ptr<SignalingState> weak = weak_from_this();
  // The socket's error before it ever opened; its callbacks run one at a time on its io thread.
  struct Attempt {
    bool opened = false;
    std::string failure;
  };
  // Shared by three callbacks: onError stores the text, onOpen marks the attempt as opened, and
  // onClosed passes the text on only if the socket never opened. An error after opening is
  // therefore logged but not reported as a connect failure.
  auto attempt = std::make_shared<Attempt>();
  WebSocketConnection::Callbacks callbacks;
  callbacks.onOpen = [weak, socket, attempt] {
    attempt->opened = true;
    if (auto self = weak.lock()) self->onOpen(socket);
  };
  callbacks.onClosed = [weak, socket, attempt] {
    if (auto self = weak.lock()) self->onClosed(socket, attempt->opened ? "" : attempt->failure);
  };
  callbacks.onError = [weak, attempt](const std::string& text) {
    if (!attempt->opened) attempt->failure = text;
    if (auto self = weak.lock()) self->onError(text);
  };
  callbacks.onMessage = [weak, socket](const WebSocketMessage& message) {
    if (!message.text) return;  // the protocol is text only
    auto self = weak.lock();
    if (!self) return;
    {
      // Drops frames of a socket that has been replaced. The scope ends before onMessage, which
      // takes the same mutex further down.
      std::lock_guard lock(self->mutex);
      if (self->webSocket.get() != socket) return;
    }
    self->onMessage(message.data);
  };
  return callbacks;
}

// The emptied session id is what makes a later close end in "disconnected" instead of a resume.
// The role is left as it was.
void SignalingState::clearSessionLocked() {
  sessionId.clear();
  resumeSecret.clear();
  roomCode.clear();
}

// Returns a copy, so the caller can release the mutex before the call and a concurrent on() cannot
// replace the function while it runs. An unknown type gives an empty function, which callers test
// for.
SignalingHandler SignalingState::handlerLocked(const std::string& type) const {
  auto it = handlers.find(type);
  return it == handlers.end() ? SignalingHandler{} : it->second;
}

void SignalingState::callHandler(const std::string& type, const SignalingHandler& handler,
                                 const json& payload) {
  // Keeps a handler's exception out of the thread that delivered the message. JSON errors, such as
  // at() on a missing key, derive from std::exception and end here too.
  try {
    handler(payload);
  } catch (const std::exception& e) {
    QLOG(1, kSignalingTag, "Handler for %s failed: %s", type.c_str(), e.what());
  }
}

void SignalingState::fireEvent(const std::string& type, const json& payload) {
  SignalingHandler handler;
  {
    std::lock_guard lock(mutex);
    handler = handlerLocked(type);
  }
  if (handler) callHandler(type, handler, payload);
}

// A null or unopened socket drops the message without queueing it, and the result of the send is
// ignored.
void SignalingState::sendOn(const Socket& socket, const json& message) {
  if (socket && socket->isOpen()) (void)socket->send(signaling::serialize(message));
}

void SignalingState::onOpen(WebSocketConnection* socket) {
  std::string urlCopy;
  SignalingHandler handler;
  {
    std::lock_guard lock(mutex);
    if (webSocket.get() != socket) return;
    urlCopy = url;
    handler = handlerLocked("open");
  }
  connected = true;
  QLOG(1, kSignalingTag, "Connected to %s", urlCopy.c_str());
  if (handler) callHandler("open", handler, json(nullptr));
}

void SignalingState::onClosed(WebSocketConnection* socket, const std::string& connectFailure) {
  bool wanted = false;
  bool hasSession = false;
  SignalingHandler handler;
  {
    std::lock_guard lock(mutex);
    if (webSocket.get() != socket) return;  // a replaced socket no longer speaks for the client
    wanted = closeRequested;
    hasSession = !sessionId.empty();
    // Fetched only for the one case that reports the close; a held session goes to
    // scheduleReconnect without a "disconnected" event.
    if (!wanted && !hasSession) handler = handlerLocked("disconnected");
  }
  connected = false;
  QLOG(1, kSignalingTag, "Disconnected");
  if (wanted) return;
  if (hasSession) {
    scheduleReconnect();
  } else if (handler) {
    callHandler("disconnected", handler,
                connectFailure.empty() ? json(nullptr)
                                       : json{{"reason", connectFailureReason(connectFailure)},
                                              {"error", connectFailure}});
  }
}

void SignalingState::onError(const std::string& text) {
  QLOG(1, kSignalingTag, "Error: %s", text.c_str());
}

void SignalingState::onMessage(const std::string& text) {
  bool tooDeep = false;
  json message = signaling::parseMessage(text, &tooDeep);
  if (tooDeep) {
    QLOG(1, kSignalingTag, "Message nested deeper than %d levels dropped (%zu bytes)",
         signaling::kMaxMessageDepth, text.size());
    return;
  }
  if (message.is_discarded()) {
    QLOG(1, kSignalingTag, "Invalid JSON: %s", text.c_str());
    return;
  }
  handleMessage(message);
}

// Session fields are updated before the handler is called, so a handler that asks the client for
// its session id or role sees the new values. The message is taken by non-const reference because
// the secret is erased in place.
void SignalingState::handleMessage(json& message) {
  using signaling::hasText;
  using signaling::textMember;
  const std::string type = textMember(message, "type");
  QLOG(2, kSignalingTag, "<< %s", type.c_str());

  // The secret that proves the session ours stays in the client; handlers never see it.
  std::string secret;
  // The object check is needed because erase by key throws on other JSON kinds.
  if (message.is_object()) {
    secret = textMember(message, "resumeSecret");
    message.erase("resumeSecret");
  }
  if (type == "room-created") {
    std::lock_guard lock(mutex);
    sessionId = textMember(message, "sessionId");
    resumeSecret = secret;
    roomCode = textMember(message, "code");
    role = "host";
  } else if (type == "room-joined") {
    std::lock_guard lock(mutex);
    const std::string joined = textMember(message, "sessionId");
    // A re-join of the same session may come without the secret already held.
    if (joined != sessionId || !secret.empty()) resumeSecret = secret;
    // Assigned after the comparison above, which needs the old id. Holding session A, a join to B
    // takes whatever secret the message brought, even an empty one, while a re-join of A without a
    // secret keeps the held one.
    sessionId = joined;
    role = "viewer";
  } else if (type == "reconnected") {
    std::lock_guard lock(mutex);
    if (!secret.empty()) resumeSecret = secret;
    reconnecting = false;
    reconnectAttempt = 0;
    // The held role and code are passed as defaults, so a reply that omits them leaves them
    // unchanged.
    role = textMember(message, "role", role);
    roomCode = textMember(message, "code", roomCode);
  } else if (type == "session-expired") {
    QLOG(1, kSignalingTag, "Session expired by server — terminal failure");
    std::lock_guard lock(mutex);
    // With the id gone, a close that follows is not resumed. The message itself still goes on to
    // its handler below.
    clearSessionLocked();
    reconnecting = false;
  } else if (type == "error") {
    const std::string reason =
        hasText(message, "reason") ? textMember(message, "reason") : textMember(message, "message");
    const bool sessionExpired = signaling::boolMember(message, "sessionExpired");
    const bool inReconnect = reconnecting.load();
    // "room-closed" during a resume is terminal, but outside one it goes to the "error" handler
    // like any other error. A true "sessionExpired" is terminal in both cases.
    if (sessionExpired || (inReconnect && isTerminalReason(reason))) {
      QLOG(1, kSignalingTag,
           "Terminal reconnect failure: %s — scheduling fresh bootstrap (inReconnect=%d)",
           reason.empty() ? "unknown" : reason.c_str(), inReconnect ? 1 : 0);
      SignalingHandler handler;
      {
        std::lock_guard lock(mutex);
        clearSessionLocked();
        reconnecting = false;
        handler = handlerLocked("reconnect-failed");
      }
      if (handler) {
        callHandler("reconnect-failed", handler,
                    json{{"reason", reason.empty() ? "terminal-error" : reason}});
      }
      // The "error" handler is skipped, so one failure is reported once, as "reconnect-failed".
      return;
    }
  }

  SignalingHandler handler;
  {
    std::lock_guard lock(mutex);
    handler = handlerLocked(type);
  }
  if (!handler) {
    QLOG(2, kSignalingTag, "no handler for: %s", type.c_str());
    return;
  }
  QLOG(2, kSignalingTag, "dispatching handler for: %s", type.c_str());
  callHandler(type, handler, message);
  QLOG(2, kSignalingTag, "handler done for: %s", type.c_str());
}

SignalingClient::SignalingClient(std::string url, std::unique_ptr<SignalingTimer> timer)
    : state_(std::make_shared<SignalingState>()),
      timer_(timer ? std::move(timer) : std::make_unique<ThreadSignalingTimer>()) {
  state_->url = std::move(url);
  // The state borrows the timer that the client owns; the destructor clears this pointer before
  // the timer is destroyed.
  state_->timer = timer_.get();
}

SignalingClient::~SignalingClient() {
  state_->alive = false;
  disconnect();
  {
    std::lock_guard lock(state_->mutex);
    state_->timer = nullptr;
  }
  // Done outside the mutex: waiting for an attempt that itself needs the mutex would otherwise
  // never end.
  timer_.reset();  // waits for a resume attempt that is running right now
}

void SignalingClient::setProxy(const std::string& host, uint16_t port) {
  std::lock_guard lock(state_->mutex);
  state_->proxyHost = host;
  state_->proxyPort = port;
}

void SignalingClient::setTrustedCaFile(const std::string& pemPath) {
  std::lock_guard lock(state_->mutex);
  state_->caFile = pemPath;
}

void SignalingClient::connect() {
  SignalingState::Socket previous;  // released after the lock: its destructor may wait
  std::lock_guard lock(state_->mutex);
  // Undoes an earlier disconnect(), so that a lost session may be resumed again.
  state_->closeRequested = false;
  const WebSocketConfig config = state_->socketConfigLocked();
  if (!config.proxyHost.empty()) {
    QLOG(1, kSignalingTag, "Using proxy: %s:%u", config.proxyHost.c_str(),
         static_cast<unsigned>(config.proxyPort));
  }
  auto socket = std::make_shared<WebSocketConnection>(config);
  socket->setCallbacks(state_->mainCallbacks(socket.get()));
  previous = std::move(state_->webSocket);
  // The old socket is detached before the new one opens, so its close raises no event. If the open
  // then fails, the client is left without a main socket.
  if (previous) previous->setCallbacks({});
  std::string error;
  // The mutex stays held across open(). A callback that arrives early waits for it in onOpen or
  // onClosed and then finds this socket already stored; without that, the pointer comparison would
  // discard the event.
  if (!socket->open(state_->url, &error)) {
    QLOG(1, kSignalingTag, "Error: %s", error.c_str());
    return;
  }
  state_->webSocket = std::move(socket);
}

void SignalingClient::disconnect() {
  SignalingState::Socket socket;
  SignalingState::Socket resume;
  std::string role;
  std::string sessionId;
  {
    std::lock_guard lock(state_->mutex);
    state_->closeRequested = true;
    // Role and id are copied before the session is cleared, since "leave-room" needs them after
    // the lock is released.
    role = state_->role;
    sessionId = state_->sessionId;
    state_->clearSessionLocked();
    state_->reconnecting = false;
    state_->reconnectAttempt = 0;
    socket = std::move(state_->webSocket);
    resume = std::move(state_->resumeSocket);
    // Set to false before the reference is dropped, as the flag cannot be reached from here
    // afterwards.
    if (state_->attemptPending) state_->attemptPending->store(false);
    state_->attemptPending.reset();
    state_->connected = false;
  }
  if (resume) {
    resume->setCallbacks({});
    resume->close();
  }
  if (!socket) return;
  // Detached first, so a wanted close calls no handlers.
  socket->setCallbacks({});
  if (role == "viewer" && !sessionId.empty() && socket->isOpen()) {
    if (socket->send(signaling::serialize(signaling::leaveRoom(sessionId)))) {
      QLOG(1, kSignalingTag, "Sent leave-room for session=%s", sessionId.c_str());
    } else {
      QLOG(1, kSignalingTag, "leave-room send failed for session=%s", sessionId.c_str());
    }
  }
  socket->close();  // queued frames, "leave-room" included, go out before the close frame
}

bool SignalingClient::isConnected() const { return state_->connected.load(); }

bool SignalingClient::isReconnecting() const { return state_->reconnecting.load(); }

std::string SignalingClient::roomCode() const {
  std::lock_guard lock(state_->mutex);
  return state_->roomCode;
}

std::string SignalingClient::sessionId() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessionId;
}

std::string SignalingClient::role() const {
  std::lock_guard lock(state_->mutex);
  return state_->role;
}

void SignalingClient::on(const std::string& type, SignalingHandler handler) {
  std::lock_guard lock(state_->mutex);
  // An empty handler switches the type off, because dispatch treats it like a missing one.
  state_->handlers[type] = std::move(handler);
}

void SignalingClient::send(const json& message) {
  SignalingState::Socket socket;
  {
    std::lock_guard lock(state_->mutex);
    // The copied pointer keeps the socket alive during the send, even if connect() or disconnect()
    // replaces it meanwhile.
    socket = state_->webSocket;
  }
  SignalingState::sendOn(socket, message);
}

void SignalingClient::joinRoom(const std::string& code, const std::string& viewerName,
                               bool skipApproval, const std::string& requestId,
                               const std::string& viewerAvatar, const std::string& viewerCode) {
  // Nothing is queued for later, so a join made before the "open" event is lost; the same holds
  // for createRoom and the other senders below.
  send(signaling::joinRoom(code, viewerName, skipApproval, requestId, viewerAvatar, viewerCode));
}

void SignalingClient::createRoom(const std::string& code, const std::string& hostName,
                                 const std::string& passwordHash, const std::string& ownerToken) {
  send(signaling::createRoom(code, hostName, passwordHash, ownerToken));
}

void SignalingClient::sendAnswer(const std::string& sdp) { send(signaling::answer(sdp)); }

void SignalingClient::sendIceCandidate(const json& candidate, const std::string& targetViewerId) {
  send(signaling::iceCandidate(candidate, targetViewerId));
}

void SignalingClient::sendPasswordAttempt(const std::string& passwordHash) {
  send(signaling::passwordAttempt(passwordHash));
}

void SignalingClient::approveConnection(const std::string& requestId) {
  send(signaling::approveConnection(requestId));
}

void SignalingClient::rejectConnection(const std::string& requestId) {
  send(signaling::rejectConnection(requestId));
}

void SignalingClient::queryPresence(const std::vector<std::string>& codes) {
  send(signaling::queryPresence(codes));
}

void SignalingClient::updateLanguage(const std::string& language) {
  send(signaling::updateLanguage(language));
}

void SignalingClient::updatePassword(const std::string& passwordHash) {
  send(signaling::updatePassword(passwordHash));
}

void SignalingClient::sendRelayControl(const json& message) {
  const std::string type = signaling::textMember(message, "type");
  // Checked here because this object comes from the caller and not from one of the signaling
  // builders.
  if (!signaling::isRelayControlType(type)) {
    QLOG(1, kSignalingTag, "Relay control send rejected: invalid type=%s", type.c_str());
    return;
  }
  send(message);
}

}  // namespace quendix::net
