/*
 * Serves canned HTTP replies on a loopback port and records the requests it gets. One background
 * thread runs the io_context: accept() turns each socket into a Connection, which reads a request,
 * stores it, asks the handler for a CannedReply and then answers, waits silently or streams
 * without end. The test's threads see this only through the handler, the request list and the
 * counters, which are shared under one mutex.
 */
#include "tools/HttpTestServer.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <thread>

namespace quendix::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpTestServer::Impl {
  // Declared before the acceptor, which is built from it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable arrived;
  Handler handler;
  std::vector<RecordedRequest> requests;
  uint64_t endlessBytes = 0;
  size_t closed = 0;

  // No list of connections exists: each pending operation holds a shared_ptr to its Connection,
  // and when a handler starts no further operation the object is freed and its socket closes. It
  // must therefore be created by make_shared before read() is called.
  struct Connection : std::enable_shared_from_this<Connection> {
    Impl* impl;
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::shared_ptr<void> response;
    asio::steady_timer timer;
    std::string chunk;

    Connection(Impl* owner, tcp::socket s)
        : impl(owner), socket(std::move(s)), timer(socket.get_executor()) {}

    void read() {
      // A kept-alive connection reuses this object, so the last request is cleared. The buffer is
      // left alone, as it may already hold the start of the next request.
      request = {};
      http::async_read(socket, buffer, request,
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         // End of stream arrives as an error too, so a client that leaves between
                         // requests is counted as closed.
                         if (ec) {
                           self->finish();
                           return;
                         }
                         self->onRequest();
                       });
    }

    void finish() {
      std::lock_guard lock(impl->mutex);
      ++impl->closed;
    }

    void onRequest() {
      RecordedRequest recorded;
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      // headerLines keeps the spelling and repeated fields; headers uses lower-case names, and a
      // repeated field keeps its last value.
      for (const auto& field : request) {
        std::string name(field.name_string());
        recorded.headerLines.emplace_back(name, std::string(field.value()));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        recorded.headers[name] = std::string(field.value());
      }
      recorded.body = request.body();
      // The handler is copied under the lock but called outside it, so it may itself call
      // requests() or setHandler() without deadlock. The request is already recorded by then, so
      // waitForRequests can return before the reply is sent.
      Handler handler;
      {
        std::lock_guard lock(impl->mutex);
        impl->requests.push_back(recorded);
        handler = impl->handler;
      }
      impl->arrived.notify_all();
      CannedReply reply = handler ? handler(recorded) : CannedReply{};
      // Checked first, so a delay in the same reply has no effect.
      if (reply.noAnswer) {
        // Keep reading so that the client's going away is seen.
        auto sink = std::make_shared<std::array<char, 512>>();
        waitForClose(sink);
        return;
      }
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        // Captures a copy of the reply, because the local one is gone when the timer fires.
        timer.async_wait([self = shared_from_this(), reply](beast::error_code ec) {
          if (!ec) self->answer(reply);
        });
        return;
      }
      answer(reply);
    }

    // Discards whatever arrives and reads again until an error, end of stream included, shows that
    // the connection is over.
    void waitForClose(std::shared_ptr<std::array<char, 512>> sink) {
      socket.async_read_some(asio::buffer(*sink),
                             [self = shared_from_this(), sink](beast::error_code ec, size_t) {
                               if (ec) {
                                 self->finish();
                                 return;
                               }
                               self->waitForClose(sink);
                             });
    }

    void answer(const CannedReply& reply) {
      if (reply.endlessBody) {
        // The chunk is a member because every writeEndless() call sends it again, and asio::buffer
        // does not own its bytes.
        chunk = reply.body.empty() ? std::string(64 * 1024, '\0') : reply.body;
        // Written by hand with no Content-Length, so the body has no announced end. The lambda
        // holds `head` to keep it alive until the write completes.
        auto head = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(reply.status) +
                                                  " OK\r\nContent-Type: " + reply.contentType +
                                                  "\r\nConnection: close\r\n\r\n");
        asio::async_write(socket, asio::buffer(*head),
                          [self = shared_from_this(), head](beast::error_code ec, size_t) {
                            if (ec) {
                              self->finish();
                              return;
                            }
                            self->writeEndless();
                          });
        return;
      }
      auto res = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(reply.status), request.version());
      res->set(http::field::content_type, reply.contentType);
      res->body() = reply.body;
      res->keep_alive(request.keep_alive());
      // Without a length the client can find the end of the body only by the connection closing,
      // so keep-alive is turned off and the write handler below shuts down sending.
      if (reply.omitContentLength) {
        res->keep_alive(false);
      } else {
        res->prepare_payload();
      }
      response = res;
      http::async_write(socket, *res,
                        [self = shared_from_this(), res](beast::error_code ec, size_t) {
                          if (ec || !res->keep_alive()) {
                            beast::error_code ignored;
                            self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                            self->finish();
                            return;
                          }
                          self->read();
                        });
    }

    void writeEndless() {
      asio::async_write(socket, asio::buffer(chunk),
                        [self = shared_from_this()](beast::error_code ec, size_t n) {
                          {
                            // Counted before the error check, so the bytes of a partly failed
                            // write are included; the head is not.
                            std::lock_guard lock(self->impl->mutex);
                            self->impl->endlessBytes += n;
                          }
                          if (ec) {
                            self->finish();
                            return;
                          }
                          self->writeEndless();
                        });
    }
  };

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      // The temporary shared_ptr ends here; the handler queued by read() keeps the connection
      // alive.
      std::make_shared<Connection>(this, std::move(socket))->read();
      accept();
    });
  }
};

HttpTestServer::HttpTestServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system choose a free port, which is read back after binding.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when no work is queued.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // run() returns after the handler in progress, if any; joining then ensures that no handler
  // still uses Impl when it is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

void HttpTestServer::setHandler(Handler handler) {
  // Affects later requests; one that has already copied the old handler still uses it.
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

size_t HttpTestServer::requestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool HttpTestServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // The condition is tested before waiting, so requests that came earlier count. Returns false if
  // the timeout passes with fewer than `count`.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

uint64_t HttpTestServer::endlessBytesSent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->endlessBytes;
}

size_t HttpTestServer::closedConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

}  // namespace quendix::testing
