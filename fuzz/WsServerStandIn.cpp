// The WebSocket listener of quendix-signal without sockets, for the fuzz build: clang 14 cannot
// compile the Beast/Asio coroutine listener, and the server's handler is fed in process anyway
// (its output tap sees every frame this stand-in would have sent).
#include "WsServer.h"

namespace quendix::signal {

class WsServer::Impl {};

WsServer::WsServer(boost::asio::io_context&, Handlers) {}
WsServer::~WsServer() = default;
bool WsServer::enableTls(const std::string&, const std::string&, std::string* error) {
  if (error) *error = "no sockets in the fuzz build";
  return false;
}
bool WsServer::listen(const std::string&, uint16_t, std::string* error) {
  if (error) *error = "no sockets in the fuzz build";
  return false;
}
uint16_t WsServer::port() const { return 0; }
bool WsServer::tls() const { return false; }
void WsServer::send(ConnectionId, std::string) {}
size_t WsServer::queuedBytes(ConnectionId) const { return 0; }
void WsServer::close(ConnectionId) {}
void WsServer::drop(ConnectionId) {}
void WsServer::identified(ConnectionId) {}
void WsServer::stop() {}
std::string WsServer::remoteAddress(ConnectionId) const { return "127.0.0.1"; }
size_t WsServer::connectionCap() const { return 4096; }

}  // namespace quendix::signal
