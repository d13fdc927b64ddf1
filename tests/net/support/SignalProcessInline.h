#pragma once
// quendix-signal's handler in the test's own process, fed through its inject entry points: for
// floods from thousands of addresses that loopback sockets would make slow.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "SignalServer.h"

namespace quendix::test {

class InlineSignalServer {
 public:
  using json = nlohmann::json;
  using ConnectionId = signal::ConnectionId;

  explicit InlineSignalServer(signal::SignalServerOptions options = defaults())
      : server_(io_, std::move(options)) {
    server_.setOutputTap([this](ConnectionId id, const std::string& text) {
      out_[id].push_back(json::parse(text, nullptr, false));
    });
  }
  static signal::SignalServerOptions defaults() {
    signal::SignalServerOptions options;
    options.resumeGrace = std::chrono::milliseconds(0);
    return options;
  }
  signal::SignalServer& server() { return server_; }
  ConnectionId open(const std::string& address) {
    const ConnectionId id = next_++;
    server_.injectOpen(id, address);
    return id;
  }
  // The messages the server sent `id` in answer (and anything else it sent it meanwhile).
  std::vector<json> send(ConnectionId id, const json& message) {
    out_[id].clear();
    server_.injectText(id, message.dump());
    run();
    return std::move(out_[id]);
  }
  // The first reply of one of `types` to `message`; its "reason" when it is an error.
  std::string answer(ConnectionId id, const json& message, const std::vector<std::string>& types,
                     json* reply = nullptr) {
    for (const json& m : send(id, message)) {
      for (const std::string& type : types) {
        if (m.value("type", "") != type) continue;
        if (reply) *reply = m;
        return type == "error" ? m.value("reason", "") : type;
      }
    }
    return "no answer";
  }
  // What the server sent `id` since the last take (or send).
  std::vector<json> take(ConnectionId id) { return std::exchange(out_[id], {}); }
  void close(ConnectionId id) {
    server_.injectClose(id);
    run();
  }
  // What a claim of `code` from `address` is answered; the connection closes after it.
  std::string claim(const std::string& code, const std::string& address, const std::string& token) {
    const auto id = open(address);
    json message = {{"type", "create-room"}, {"code", code}, {"ownerToken", token}};
    const std::string reply = answer(id, message, {"room-created", "error"});
    close(id);
    return reply;
  }
  void run() {
    io_.restart();
    io_.poll();
  }
  // Runs the server's timers until `id` was sent a message of `type` (true) or `ceiling` passed.
  bool runUntil(ConnectionId id, const std::string& type, std::chrono::milliseconds ceiling) {
    const auto end = std::chrono::steady_clock::now() + ceiling;
    for (;;) {
      for (const json& m : out_[id]) {
        if (m.value("type", "") == type) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
  }
  const std::vector<json>& sent(ConnectionId id) { return out_[id]; }

 private:
  boost::asio::io_context io_;
  signal::SignalServer server_;
  std::map<ConnectionId, std::vector<json>> out_;
  ConnectionId next_ = 1;
};

}  // namespace quendix::test
