/*
 * Runs an HTTP CONNECT proxy as coroutines on one io thread. The accept loop starts a tunnel for
 * each client; the tunnel reads the request head, notes the target, connects upstream and hands
 * both sockets to two pipes, one per direction. The socket set belongs to the io thread, so other
 * threads reach it by posting, while the target list is shared under a mutex. Closing the sockets
 * makes the coroutines end, and the io thread with them.
 */
#include "net/support/ConnectProxy.h"

#include <boost/asio.hpp>
#include <mutex>
#include <set>
#include <thread>

namespace quendix::test {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

class ConnectProxy::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // Separate from the constructor because shared_from_this() needs a shared_ptr that already owns
  // the object. The accept loop is spawned before the thread starts, so that run() finds work and
  // does not return at once.
  void start() {
    asio::co_spawn(io_, acceptLoop(shared_from_this()), asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }

  void stop() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      closeAll();
    });
    // No work guard holds run(): it returns once the closed acceptor and sockets have failed their
    // pending operations and the coroutines have ended.
    if (thread_.joinable()) thread_.join();
  }

  void closeAll() {
    for (auto& socket : sockets_) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    sockets_.clear();
  }

  static awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await self->acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(self->io_, tunnel(self, std::make_shared<tcp::socket>(std::move(socket))),
                     asio::detached);
    }
  }

  // End of stream arrives as an exception; closing both sockets then makes the pipe of the other
  // direction fail and end too.
  static awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer;
    try {
      for (;;) {
        const size_t n = co_await from->async_read_some(asio::buffer(buffer), use_awaitable);
        co_await asio::async_write(*to, asio::buffer(buffer.data(), n), use_awaitable);
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  static awaitable<void> tunnel(std::shared_ptr<Impl> self, std::shared_ptr<tcp::socket> client) {
    try {
      self->sockets_.insert(client);
      asio::streambuf request;
      co_await asio::async_read_until(*client, request, "\r\n\r\n", use_awaitable);
      std::istream in(&request);
      std::string method, target;
      in >> method >> target;
      {
        std::lock_guard lock(self->mutex_);
        self->targets_.push_back(target);
      }
      const size_t colon = target.rfind(':');
      if (method != "CONNECT" || colon == std::string::npos) {
        co_await asio::async_write(
            *client, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")), use_awaitable);
        co_return;
      }
      // The last colon splits host and port, since an IPv6 host has colons itself: "[::1]:443"
      // gives "[::1]" (5 characters), and dropping the brackets leaves the 3 of "::1".
      std::string host = target.substr(0, colon);
      if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
      tcp::resolver resolver(self->io_);
      auto endpoints =
          co_await resolver.async_resolve(host, target.substr(colon + 1), use_awaitable);
      auto upstream = std::make_shared<tcp::socket>(self->io_);
      self->sockets_.insert(upstream);
      co_await asio::async_connect(*upstream, endpoints, use_awaitable);
      co_await asio::async_write(
          *client, asio::buffer(std::string("HTTP/1.1 200 Connection Established\r\n\r\n")),
          use_awaitable);
      asio::co_spawn(self->io_, pipe(client, upstream), asio::detached);
      asio::co_spawn(self->io_, pipe(upstream, client), asio::detached);
    } catch (const std::exception&) {
      boost::system::error_code ignored;
      client->close(ignored);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::set<std::shared_ptr<tcp::socket>> sockets_;  // io thread only
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::jthread thread_;
};

ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>()) { impl_->start(); }

ConnectProxy::~ConnectProxy() { impl_->stop(); }

uint16_t ConnectProxy::port() const { return impl_->acceptor_.local_endpoint().port(); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->targets_;
}

// Returns before the sockets are closed. The acceptor stays open, so a client can connect again
// afterwards.
void ConnectProxy::dropAll() {
  asio::post(impl_->io_, [impl = impl_] { impl->closeAll(); });
}

}  // namespace quendix::test
