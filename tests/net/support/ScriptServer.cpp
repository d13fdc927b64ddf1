/*
 * Runs a WsServer on an io thread and keeps a record of what it reports. The handlers append to
 * the record under the mutex and signal the condition variable, on which the wait functions sleep
 * in the caller's thread. Commands go the other way: they are posted to the io context, so they
 * return without waiting for the server to act.
 */
#include "net/support/ScriptServer.h"

#include <boost/asio.hpp>

namespace quendix::test {

ScriptServer::ScriptServer(const std::string& certFile, const std::string& keyFile) {
  signal::WsServer::Handlers handlers;
  handlers.onOpen = [this](signal::ConnectionId id) {
    std::lock_guard lock(mutex_);
    opened_.push_back(id);
    changed_.notify_all();
  };
  handlers.onText = [this](signal::ConnectionId id, const std::string& text) {
    // Copied under the lock and called after it is released: a responder may call frames() or
    // setResponder(), which take the same mutex.
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      frames_.push_back({id, text});
      responder = responder_;
      changed_.notify_all();
    }
    if (responder) responder(*this, id, text);
  };
  handlers.onClosed = [this](signal::ConnectionId) {
    std::lock_guard lock(mutex_);
    ++closed_;
    changed_.notify_all();
  };
  server_ = std::make_unique<signal::WsServer>(io_, std::move(handlers));
  std::string error;
  // On failure ok_ stays false, port_ stays 0 and no thread is started.
  if (!certFile.empty() && !server_->enableTls(certFile, keyFile, &error)) return;
  if (!server_->listen("127.0.0.1", 0, &error)) return;
  port_ = server_->port();
  ok_ = true;
  // Keeps run() from returning while no connection has work pending.
  auto guard =
      std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor());
  thread_ = std::jthread([this, guard](std::stop_token stop) {
    // run() knows nothing of the stop token; this callback turns request_stop() into io_.stop().
    // Without it the guard would keep run() going and the destructor's join would not return.
    std::stop_callback onStop(stop, [this] { io_.stop(); });
    io_.run();
  });
}

ScriptServer::~ScriptServer() {
  boost::asio::post(io_, [this] { server_->stop(); });
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  // Destroyed only after the join, when no handler can be running on the io thread.
  server_.reset();
}

std::string ScriptServer::url(const std::string& host) const {
  return std::string(server_ && server_->tls() ? "wss://" : "ws://") + host + ":" +
         std::to_string(port_) + "/";
}

void ScriptServer::setResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void ScriptServer::send(signal::ConnectionId id, std::string text) {
  boost::asio::post(
      io_, [this, id, text = std::move(text)]() mutable { server_->send(id, std::move(text)); });
}

void ScriptServer::close(signal::ConnectionId id) {
  boost::asio::post(io_, [this, id] { server_->close(id); });
}

void ScriptServer::drop(signal::ConnectionId id) {
  boost::asio::post(io_, [this, id] { server_->drop(id); });
}

void ScriptServer::stop() {
  boost::asio::post(io_, [this] { server_->stop(); });
}

std::vector<ScriptServer::Frame> ScriptServer::waitFrames(size_t count,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  return frames_;
}

std::vector<ScriptServer::Frame> ScriptServer::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Opened connections are not removed from the list, so n counts closed ones too: n = 2 returns
// opened_[1], the second since the start.
std::optional<signal::ConnectionId> ScriptServer::waitOpen(size_t n,
                                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return opened_.size() >= n; })) return std::nullopt;
  return opened_[n - 1];
}

size_t ScriptServer::openCount() const {
  std::lock_guard lock(mutex_);
  return opened_.size();
}

size_t ScriptServer::closedCount() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool ScriptServer::waitClosed(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= n; });
}

}  // namespace quendix::test
