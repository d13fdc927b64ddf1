// Resume of a lost signaling session: back-off, resume sockets and their callbacks.
#include <algorithm>

#include "foundation/Logger.h"
#include "net/SignalingMessages.h"
#include "net/SignalingState.h"

namespace quendix::net {

using nlohmann::json;

// Counts one more attempt and hands doReconnect to the timer, or ends the session when the
// attempts are used up or the timer cannot take the task. Handlers are copied under the lock and
// called after it, so a handler may call back into the state. It locks the mutex itself and must
// be called without it.
void SignalingState::scheduleReconnect() {
  if (!alive.load() || reconnecting.load()) return;
  SignalingHandler failedHandler;
  SignalingHandler reconnectingHandler;
  json reconnectingPayload;
  std::string failReason;
  {
    std::lock_guard lock(mutex);
    if (reconnectAttempt < kMaxReconnectAttempts) {
      bool expected = false;
      // The test at the top ran without the lock. The exchange makes sure that of two callers
      // reporting the same loss just one counts an attempt and schedules a task.
      if (!reconnecting.compare_exchange_strong(expected, true)) return;
      const int attempt = ++reconnectAttempt;
      // The wait doubles from one second: attempt 1 gives 1000, attempt 5 gives 16000, and attempt
      // 6 would give 32000 but is cut to 30000. At attempt 10 the shift gives 512000, which still
      // fits an int.
      const int delayMs = std::min(1000 << (attempt - 1), kMaxReconnectDelayMs);
      QLOG(1, kSignalingTag, "Reconnecting in %dms (attempt %d/%d)", delayMs, attempt,
           kMaxReconnectAttempts);
      // A new number makes tasks scheduled earlier stale; doReconnect compares its own number with
      // this one before it acts.
      const uint64_t id = ++scheduledAttempt;
      bool started = false;
      try {
        if (timer) {
          // The task co-owns the state, so a resume that is running keeps it alive.
          timer->schedule(std::chrono::milliseconds(delayMs), [self = shared_from_this(), id] {
            if (self->alive.load()) self->doReconnect(id);
          });
          started = true;
        }
      } catch (const std::exception& e) {
        QLOG(1, kSignalingTag, "Reconnect timer could not start: %s", e.what());
      }
      if (started) {
        // Fired after the unlock like every other event; the attempt is at least a second away.
        reconnectingHandler = handlerLocked("reconnecting");
        reconnectingPayload = json{{"attempt", attempt}, {"max", kMaxReconnectAttempts}};
      } else if (!alive.load()) {
        // The timer was missing or failed while the client was being torn down, so the flag is
        // released and no event is fired.
        reconnecting = false;
        return;
      } else {
        reconnecting = false;
        clearSessionLocked();
        failReason = "reconnect-error";
        failedHandler = handlerLocked("reconnect-failed");
      }
    } else {
      QLOG(1, kSignalingTag, "Max reconnect attempts reached — terminal failure");
      clearSessionLocked();
      failReason = "max-attempts-exhausted";
      failedHandler = handlerLocked("reconnect-failed");
    }
  }
  if (reconnectingHandler) callHandler("reconnecting", reconnectingHandler, reconnectingPayload);
  if (failedHandler) callHandler("reconnect-failed", failedHandler, json{{"reason", failReason}});
}

// Runs one scheduled attempt: it builds a socket, makes it the current resume socket and opens it.
// The outcome arrives later through the callbacks, except when open() fails at once, which is
// handled here.
void SignalingState::doReconnect(uint64_t attempt) {
  Socket previous;  // released after the lock: its destructor may wait for its thread
  std::unique_lock lock(mutex);
  const std::string sessionCopy = sessionId;
  const std::string secretCopy = resumeSecret;
  // The session can be cleared during the back-off, and then there is nothing to resume. The lock
  // is dropped before the event is fired.
  if (sessionCopy.empty()) {
    lock.unlock();
    QLOG(1, kSignalingTag, "Reconnect aborted — session expired during backoff");
    reconnecting = false;
    if (alive.load())
      fireEvent("reconnect-failed", json{{"reason", "session-expired-during-reconnect"}});
    return;
  }
  // A task of an earlier loss, outlived by disconnect and a new session, must not act.
  if (attempt != scheduledAttempt || closeRequested || !alive.load()) return;

  auto socket = std::make_shared<WebSocketConnection>(socketConfigLocked());
  // Shared by this attempt's closed, error and message callbacks. Whichever exchanges it to false
  // first settles the attempt, so an error followed by a close counts as one failure.
  auto pending = std::make_shared<std::atomic<bool>>(true);
  // The callbacks hold the state weakly, because the state owns the socket and the socket holds
  // the callbacks; a strong pointer would form a cycle.
  std::weak_ptr<SignalingState> weak = weak_from_this();
  WebSocketConnection* raw = socket.get();
  WebSocketConnection::Callbacks callbacks;
  callbacks.onOpen = [weak, raw, sessionCopy, secretCopy] {
    if (auto self = weak.lock()) self->onReconnectOpen(raw, sessionCopy, secretCopy);
  };
  callbacks.onClosed = [weak, raw, pending] {
    if (auto self = weak.lock()) self->onReconnectClosed(raw, pending);
  };
  callbacks.onError = [weak, raw, pending](const std::string& text) {
    if (auto self = weak.lock()) self->onReconnectError(raw, pending, text);
  };
  callbacks.onMessage = [weak, raw, pending](const WebSocketMessage& message) {
    if (auto self = weak.lock()) self->onReconnectMessage(raw, pending, message);
  };
  socket->setCallbacks(std::move(callbacks));
  // The earlier resume socket is silenced and replaced before the new one opens, since callbacks
  // are accepted only from the socket stored in resumeSocket.
  previous = std::move(resumeSocket);
  if (previous) previous->setCallbacks({});
  resumeSocket = socket;
  attemptPending = pending;
  std::string error;
  if (!socket->open(url, &error)) {
    resumeSocket.reset();
    attemptPending.reset();
    // Settles the attempt, so that a late callback of this socket cannot count the same failure
    // again.
    pending->store(false);
    // scheduleReconnect locks the same non-recursive mutex, and it returns without doing anything
    // while reconnecting is still true, so both must be released first.
    lock.unlock();
    QLOG(1, kSignalingTag, "Reconnect error: %s", error.c_str());
    reconnecting = false;
    scheduleReconnect();
  }
}

// Takes the mutex, so the caller must not hold it. The answer can be out of date on return; the
// callbacks pair it with the exchange of the pending flag.
bool SignalingState::resumeIsCurrent(WebSocketConnection* socket) const {
  std::lock_guard lock(mutex);
  return alive.load() && !closeRequested && resumeSocket.get() == socket;
}

// Makes the same test as resumeIsCurrent, but inline, so that the socket can be copied under the
// same lock. The copy keeps it alive while the message is sent without the lock.
void SignalingState::onReconnectOpen(WebSocketConnection* socket, const std::string& sessionCopy,
                                     const std::string& secretCopy) {
  Socket resume;
  {
    std::lock_guard lock(mutex);
    if (!alive.load() || closeRequested || resumeSocket.get() != socket) return;
    resume = resumeSocket;
  }
  sendOn(resume, signaling::reconnect(sessionCopy, secretCopy));
}

void SignalingState::onReconnectClosed(WebSocketConnection* socket,
                                       const std::shared_ptr<std::atomic<bool>>& pending) {
  // The socket is tested first, so a callback from a replaced socket leaves the flag alone.
  if (!resumeIsCurrent(socket) || !pending->exchange(false)) return;
  reconnecting = false;
  scheduleReconnect();
}

void SignalingState::onReconnectError(WebSocketConnection* socket,
                                      const std::shared_ptr<std::atomic<bool>>& pending,
                                      const std::string& text) {
  if (!resumeIsCurrent(socket) || !pending->exchange(false)) return;
  QLOG(1, kSignalingTag, "Reconnect error: %s", text.c_str());
  reconnecting = false;
  scheduleReconnect();
}

void SignalingState::onReconnectMessage(WebSocketConnection* socket,
                                        const std::shared_ptr<std::atomic<bool>>& pending,
                                        const WebSocketMessage& frame) {
  if (!frame.text) return;
  json message = signaling::parseMessage(frame.data);
  if (message.is_discarded()) return;
  const std::string type = signaling::textMember(message, "type");
  // Other message types are passed over before the flag is taken, so the attempt keeps waiting for
  // its real answer.
  if (type != "reconnected" && type != "error" && type != "session-expired") return;
  if (!resumeIsCurrent(socket) || !pending->exchange(false)) return;

  Socket taken;  // released after the lock
  if (type == "reconnected") {
    {
      std::lock_guard lock(mutex);
      // The resumed socket becomes the main one in a single locked step. The attempt counter
      // returns to 0, giving the next loss the full set of attempts.
      taken = std::move(webSocket);
      webSocket = std::move(resumeSocket);
      attemptPending.reset();
      reconnecting = false;
      reconnectAttempt = 0;
      // The current role and room code serve as fallbacks, so a reply without them keeps what is
      // known.
      role = signaling::textMember(message, "role", role);
      roomCode = signaling::textMember(message, "code", roomCode);
      // The open callback has done its work; the rest become the main socket's.
      webSocket->setCallbacks(mainCallbacks(socket));
    }
    if (taken) taken->setCallbacks({});
    connected = true;
    QLOG(1, kSignalingTag, "Reconnected successfully");
    handleMessage(message);
    return;
  }

  const std::string fallback = type == "session-expired" ? "session-expired" : "reconnect-error";
  // A textual "reason" wins even when empty, then "message", then the fallback: an error with only
  // {"message":"full"} reports "full".
  const std::string reason = signaling::hasText(message, "reason")
                                 ? signaling::textMember(message, "reason")
                                 : signaling::textMember(message, "message", fallback);
  SignalingHandler handler;
  {
    std::lock_guard lock(mutex);
    // A refusal is final: the session is forgotten and no further attempt is scheduled.
    clearSessionLocked();
    reconnecting = false;
    handler = handlerLocked("reconnect-failed");
    taken = std::move(resumeSocket);
    attemptPending.reset();
  }
  QLOG(1, kSignalingTag, "Reconnect rejected by server: %s — firing reconnect-failed",
       reason.c_str());
  if (handler) callHandler("reconnect-failed", handler, json{{"reason", reason}});
  if (taken) {
    // The callbacks are removed before close(), so closing the rejected socket reports nothing
    // back here.
    taken->setCallbacks({});
    taken->close();
  }
}

}  // namespace quendix::net
