#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quendix::signal {

using ConnectionId = uint64_t;

// A WebSocket server (ws, or wss with a certificate) on Boost.Beast. Every call and every
// handler runs on the thread that runs the io_context; the server must be destroyed after that
// thread has stopped running it.
class WsServer {
 public:
  struct Handlers {
    std::function<void(ConnectionId)> onOpen;
    std::function<void(ConnectionId, const std::string&)> onText;
    std::function<void(ConnectionId)> onClosed;  // only for connections that opened
    // Every place is taken: close a connection that has not logged in, when there is one;
    // true when one went.
    std::function<bool()> makeRoom = {};
  };

  WsServer(boost::asio::io_context& io, Handlers handlers);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Serve wss with this PEM certificate chain and key; call before listen().
  [[nodiscard]] bool enableTls(const std::string& certFile, const std::string& keyFile,
                               std::string* error);
  [[nodiscard]] bool listen(const std::string& host, uint16_t port, std::string* error);
  uint16_t port() const;
  bool tls() const;

  // Queues a text frame. A connection whose queue would pass its byte cap (a client that does
  // not read) is dropped instead, as is one whose write makes no progress within a deadline.
  void send(ConnectionId id, std::string text);
  // Bytes queued for the connection and not yet written to its socket (0 when unknown).
  size_t queuedBytes(ConnectionId id) const;
  void close(ConnectionId id);  // a close frame after what is queued
  void drop(ConnectionId id);   // the TCP connection goes without a close frame
  // The connection has logged in (said who it is): no longer counted as silent per network.
  void identified(ConnectionId id);
  void stop();  // stops accepting and drops every connection
  // The peer's IP address as text; empty for an unknown connection.
  std::string remoteAddress(ConnectionId id) const;
  // Connections served at most, all together: the descriptor limit less a reserve for the
  // server's own files and sockets. Past it new connections are closed as soon as accepted.
  size_t connectionCap() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quendix::signal
