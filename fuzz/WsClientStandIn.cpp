// WebSocketConnection without a socket for the fuzz build; see WsClientStandIn.h.
#include "WsClientStandIn.h"

#include <atomic>
#include <mutex>

namespace quendix::fuzz::ws {

// Shared by the owner's WebSocketConnection and gOpened, so it outlives its owner. open() moves
// the state from 0 to 1, deliverOpen from 1 to 2, and deliverClose sets 3.
struct Connection {
  using Callbacks = net::WebSocketConnection::Callbacks;
  std::mutex mutex;
  Callbacks callbacks;
  std::atomic<int> state{0};  // 0 idle, 1 opening, 2 open, 3 closed
  std::atomic<bool> closeRequested{false};
  std::vector<std::string> sent;

  // Copies under the lock so that the callbacks run with it released. A callback that calls send()
  // or setCallbacks() takes the same non-recursive mutex and would otherwise deadlock.
  Callbacks copy() {
    std::lock_guard lock(mutex);
    return callbacks;
  }
};

namespace {

std::mutex gMutex;
std::vector<std::shared_ptr<Connection>> gOpened;

// A throwing callback must not end the "io thread", as in the real connection.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

std::vector<std::shared_ptr<Connection>> opened() {
  std::lock_guard lock(gMutex);
  return gOpened;
}

void reset() {
  std::lock_guard lock(gMutex);
  gOpened.clear();
}

bool isOpen(const Connection& connection) { return connection.state.load() == 2; }
bool closeRequested(const Connection& connection) { return connection.closeRequested; }
const std::vector<std::string>& sent(const Connection& connection) {
  return connection.sent;
}

void deliverOpen(Connection& connection) {
  int expected = 1;
  // Passes from state 1 alone: a second deliverOpen, or one after the close, returns without
  // calling onOpen.
  if (!connection.state.compare_exchange_strong(expected, 2)) return;
  auto callbacks = connection.copy();
  if (callbacks.onOpen) guarded(callbacks.onOpen);
}

void deliverText(Connection& connection, const std::string& text) {
  if (connection.state.load() != 2) return;
  auto callbacks = connection.copy();
  if (callbacks.onMessage) guarded([&] { callbacks.onMessage(net::WebSocketMessage{text, true}); });
}

void deliverClose(Connection& connection, const std::string& error) {
  // The exchange hands back the earlier state, so a repeated close finds 3 and reports nothing. A
  // close in state 1 is reported too, as onClosed without an earlier onOpen.
  const int before = connection.state.exchange(3);
  if (before == 0 || before == 3) return;
  auto callbacks = connection.copy();
  // Once the owner has called close(), the error is withheld and the end arrives as onClosed
  // alone.
  if (!error.empty() && !connection.closeRequested && callbacks.onError) {
    guarded([&] { callbacks.onError(error); });
  }
  if (callbacks.onClosed) guarded(callbacks.onClosed);
}

}  // namespace quendix::fuzz::ws

namespace quendix::net {

class WebSocketConnection::Impl {
 public:
  std::shared_ptr<fuzz::ws::Connection> c = std::make_shared<fuzz::ws::Connection>();
};

std::optional<WebSocketUrl> WebSocketUrl::parse(std::string_view url, std::string* error) {
  if (url.rfind("ws://", 0) != 0 && url.rfind("wss://", 0) != 0) {
    if (error) *error = "Invalid WebSocket URL: " + std::string(url);
    return std::nullopt;
  }
  WebSocketUrl out;
  out.secure = url[2] == 's';
  out.host = "127.0.0.1";
  out.port = 1;
  return out;
}

std::string WebSocketUrl::hostHeader() const { return host; }

WebSocketConnection::WebSocketConnection(WebSocketConfig)
    : impl_(std::make_shared<Impl>()) {}

// gOpened may still hold the connection, so its callbacks are emptied here; a later delivery finds
// none to call.
WebSocketConnection::~WebSocketConnection() { setCallbacks({}); }

void WebSocketConnection::setCallbacks(Callbacks callbacks) {
  std::lock_guard lock(impl_->c->mutex);
  impl_->c->callbacks = std::move(callbacks);
}

bool WebSocketConnection::open(const std::string& url, std::string* error) {
  if (!WebSocketUrl::parse(url, error)) return false;
  int expected = 0;
  // Works once per connection, since no path leads back to 0. A URL refused above leaves the state
  // at 0, so open() can be tried again.
  if (!impl_->c->state.compare_exchange_strong(expected, 1)) {
    if (error) *error = "WebSocket already opened";
    return false;
  }
  std::lock_guard lock(fuzz::ws::gMutex);
  fuzz::ws::gOpened.push_back(impl_->c);
  return true;
}

bool WebSocketConnection::send(std::string text) {
  if (impl_->c->state.load() != 2) return false;
  std::lock_guard lock(impl_->c->mutex);
  impl_->c->sent.push_back(std::move(text));
  return true;
}

bool WebSocketConnection::isOpen() const { return impl_->c->state.load() == 2; }

// Leaves the state alone: isOpen() stays true and send() still records text until deliverClose
// runs.
void WebSocketConnection::close() { impl_->c->closeRequested = true; }

}  // namespace quendix::net
