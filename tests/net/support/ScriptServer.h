#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WsServer.h"

namespace quendix::test {

// A scripted WebSocket server on 127.0.0.1 (port 0) with its own io thread: it records every
// text frame exactly as received and lets the test answer, close or drop connections. An
// optional responder runs on the io thread for each frame (for answers that must be immediate).
class ScriptServer {
 public:
  struct Frame {
    signal::ConnectionId connection = 0;
    std::string text;
  };
  using Responder = std::function<void(ScriptServer&, signal::ConnectionId, const std::string&)>;

  // With certificate and key files the server speaks wss.
  explicit ScriptServer(const std::string& certFile = {}, const std::string& keyFile = {});
  ~ScriptServer();

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1") const;
  void setResponder(Responder responder);

  // Any thread.
  void send(signal::ConnectionId id, std::string text);
  void close(signal::ConnectionId id);
  void drop(signal::ConnectionId id);
  void stop();  // refuses new connections and drops the open ones

  // Waits until `count` frames have arrived (or the time-out passed); returns all so far.
  std::vector<Frame> waitFrames(size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Frame> frames() const;
  // Waits for the n-th opened connection (1-based); nothing on time-out.
  std::optional<signal::ConnectionId> waitOpen(
      size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t openCount() const;
  size_t closedCount() const;
  bool waitClosed(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  boost::asio::io_context io_;
  std::unique_ptr<signal::WsServer> server_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::vector<signal::ConnectionId> opened_;
  size_t closed_ = 0;
  Responder responder_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::jthread thread_;
};

}  // namespace quendix::test
