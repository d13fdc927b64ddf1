#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quendix::net {

// A "ws://" or "wss://" URL taken apart. The host is kept without IPv6 brackets.
struct WebSocketUrl {
  bool secure = false;
  std::string host;
  uint16_t port = 0;
  bool explicitPort = false;  // the Host header carries the port only when the URL gave one
  std::string target = "/";

  // Nothing (and a reason in `error`) for another scheme, an empty host, a bad port or a
  // character that could break the request line (blanks, control characters, user info).
  static std::optional<WebSocketUrl> parse(std::string_view url, std::string* error);
  std::string hostHeader() const;
};

struct WebSocketConfig {
  // HTTP CONNECT proxy for ws and wss; used when the host is set and the port is not 0.
  std::string proxyHost;
  uint16_t proxyPort = 0;
  // PEM trust anchors added to the system's, for a private or test CA. Empty: system only.
  std::string extraCaFile;
};

struct WebSocketMessage {
  std::string data;
  bool text = true;
};

// One client WebSocket on Boost.Beast. Certificate chain and host name are verified (SNI for
// names); a ping goes out after 10 s without incoming data and a missing pong does not close.
// Owns one io thread, started by open() and joined on destruction (detached only when the
// last owner lets go on that very thread; the thread co-owns the internals). Destruction sends
// what is queued and the close frame, but waits at most about 100 ms for the closing handshake:
// past that the socket is dropped (what it already took still goes out), so a server that
// stopped reading never holds the owner's thread. The name lookup runs on a process-wide
// lookup thread that holds none of the connection (the system resolver cannot be interrupted):
// a release during a lookup that hangs returns at once, and the lookup ends by itself later.
// Every callback runs on the io thread, never inside a call of the owner. An error is always
// followed by onClosed; each open() that returned true ends with exactly one onClosed.
class WebSocketConnection {
 public:
  struct Callbacks {
    std::function<void()> onOpen;
    std::function<void(const WebSocketMessage&)> onMessage;
    std::function<void()> onClosed;
    std::function<void(const std::string&)> onError;
  };

  explicit WebSocketConnection(WebSocketConfig config = {});
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Replaces every callback at once, also on a live socket; empty callbacks detach. A callback
  // already running may still finish.
  void setCallbacks(Callbacks callbacks);

  // Starts connecting. False (with the reason in `error`) for an invalid URL or a second call;
  // nothing is started then and no callback follows.
  [[nodiscard]] bool open(const std::string& url, std::string* error = nullptr);

  // Bytes queued for sending beyond which the connection fails: a server that stops reading
  // cannot make the queue grow without limit. Twice the largest message the server may send.
  static constexpr size_t kMaxQueuedBytes = 32u * 1024 * 1024;

  // Queues one text frame; any thread. False when the socket is not open (the text is dropped).
  // Past kMaxQueuedBytes waiting to be written, the connection fails (onError, onClosed).
  [[nodiscard]] bool send(std::string text);
  bool isOpen() const;

  // Sends what is queued, then a close frame; onClosed follows. Any thread; idempotent. A
  // server that does not take them within 2 s has the socket closed under them: a close never
  // waits longer on a stalled write or a missing close answer.
  void close();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
  std::jthread thread_;
};

}  // namespace quendix::net
