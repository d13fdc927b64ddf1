#include "WsServer.h"

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "Crowding.h"
#include "NetPrefix.h"
#include "ServerLog.h"

namespace quendix::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Avatars (at most 256 KiB of base64) travel inside "join-room"; SDPs are a few KiB.
constexpr size_t kMaxIncomingBytes = 1024 * 1024;
// Bytes queued for one client; a client that lets more pile up is not reading and is dropped.
constexpr size_t kMaxQueuedBytes = 4u * 1024 * 1024;
// A frame that has not gone out in this time means a stalled client: it is dropped.
constexpr auto kWriteTimeout = std::chrono::seconds(20);
// Open connections from one IP address; more are closed as soon as they are accepted.
constexpr int kMaxConnectionsPerAddress = 64;
// Open connections from one network (/24, /64): many addresses of one party are counted
// together, so that they cannot take every descriptor the server has.
constexpr int kMaxConnectionsPerPrefix = 256;
// And from the wider network (/16, /48).
constexpr int kMaxConnectionsPerWidePrefix = 1024;
// Descriptors kept back from the connection cap for the server's own files and sockets.
constexpr size_t kReservedDescriptors = 64;
constexpr size_t kMinConnectionCap = 16;
// Connections still in the TLS or WebSocket handshake take at most this share of the cap; past
// it a newcomer takes the place of the oldest handshake of the /16 (/32) holding most, when
// that holds more than the newcomer's, and is refused otherwise: a network holding few
// handshakes always gets in, however fast others open them.
constexpr size_t kHandshakeShareDivisor = 4;
// The last part of the cap (a quarter) takes only connections of wider networks (/16, /48)
// holding fewer than kFewConnections: a few networks whose sessions are all admitted (their
// own rooms and viewers) cannot take every place.
constexpr size_t kFewNetworksShareDivisor = 4;
constexpr int kFewConnections = 16;
// Connections that have not logged in (in the handshake, or upgraded and silent) from one /24
// (/48 for IPv6) and from one /16 (/32): a few networks cannot hold the places others need.
constexpr int kMaxSilentPerSite = 32;
constexpr int kMaxSilentPerBlock = 128;
// Accept errors (descriptors used up) are retried after a pause that doubles up to the cap.
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);
// A client that does not finish TLS and the WebSocket upgrade in this time is dropped.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kUpgradeTimeout = std::chrono::seconds(5);

class Session {
 public:
  virtual ~Session() = default;
  virtual void send(std::string text) = 0;
  virtual void close() = 0;
  virtual void drop() = 0;
  virtual size_t queued() const = 0;
  std::string address;
  bool silent = true;  // has not logged in (counted per network until it does)
};

}  // namespace

class WsServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& io, Handlers handlers)
      : io_(io), handlers_(std::move(handlers)), acceptor_(io) {}

  template <class Ws>
  class SessionT : public Session, public std::enable_shared_from_this<SessionT<Ws>> {
   public:
    template <class... Args>
    explicit SessionT(std::weak_ptr<Impl> server, ConnectionId id, Args&&... args)
        : server_(std::move(server)),
          id_(id),
          ws_(std::forward<Args>(args)...),
          writeTimer_(ws_.get_executor()) {}

    void send(std::string text) override {
      if (closing_) return;
      // A lone message always goes: the bound is on what piles up behind one being written.
      if (!queue_.empty() && queuedBytes_ + text.size() > kMaxQueuedBytes) {
        const LogSourceScope source(networkPrefix(address));
        SLOG(1, "connection %llu: %zu bytes waiting for a client that does not read; dropped",
             static_cast<unsigned long long>(id_), queuedBytes_);
        queue_.clear();
        queuedBytes_ = 0;
        closing_ = true;
        drop();
        return;
      }
      queuedBytes_ += text.size();
      queue_.push_back(std::move(text));
      if (!writing_) {
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), writeLoop(this->shared_from_this()), asio::detached);
      }
    }
    size_t queued() const override { return queuedBytes_; }
    void close() override {
      if (closing_) return;
      closing_ = true;
      if (!writing_)
        asio::co_spawn(ws_.get_executor(), doClose(this->shared_from_this()), asio::detached);
    }
    void drop() override {
      boost::system::error_code ignored;
      writeTimer_.cancel();
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    static awaitable<void> run(std::shared_ptr<SessionT> self) {
      bool opened = false;
      try {
        auto& stream = beast::get_lowest_layer(self->ws_);
        stream.expires_after(kHandshakeTimeout);
        if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
          co_await self->ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                          use_awaitable);
        }
        // The upgrade request has a deadline of its own: a peer that connects and says
        // nothing must not hold its descriptor.
        stream.expires_after(kUpgradeTimeout);
        self->ws_.read_message_max(kMaxIncomingBytes);
        co_await self->ws_.async_accept(use_awaitable);
        stream.expires_never();
        self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        opened = true;
        if (auto server = self->server_.lock()) {
          server->handshakeDone(self->id_);
          if (server->handlers_.onOpen) server->handlers_.onOpen(self->id_);
        }
        beast::flat_buffer buffer;
        for (;;) {
          co_await self->ws_.async_read(buffer, use_awaitable);
          std::string text = beast::buffers_to_string(buffer.data());
          buffer.consume(buffer.size());
          if (!self->ws_.got_text()) continue;
          auto server = self->server_.lock();
          if (server && server->handlers_.onText) server->handlers_.onText(self->id_, text);
        }
      } catch (const std::exception&) {
        // The peer left, failed the handshake or was dropped: all end the same way here.
      }
      self->closing_ = true;
      if (auto server = self->server_.lock()) server->finished(self->id_, opened);
    }

   private:
    static awaitable<void> writeLoop(std::shared_ptr<SessionT> self) {
      try {
        while (!self->queue_.empty()) {
          std::string text = std::move(self->queue_.front());
          self->queue_.pop_front();
          self->ws_.text(true);
          self->armWriteDeadline();
          co_await self->ws_.async_write(asio::buffer(text), use_awaitable);
          self->writeTimer_.cancel();
          self->queuedBytes_ -= std::min(self->queuedBytes_, text.size());
        }
      } catch (const std::exception&) {
        self->queue_.clear();
        self->queuedBytes_ = 0;
        self->drop();
      }
      self->writing_ = false;
      if (self->closing_) co_await doClose(self);
    }

    void armWriteDeadline() {
      writeTimer_.expires_after(kWriteTimeout);
      std::weak_ptr<SessionT> weak = this->shared_from_this();
      writeTimer_.async_wait([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        const LogSourceScope source(networkPrefix(self->address));
        SLOG(1, "connection %llu: write made no progress in %lld s; dropped",
             static_cast<unsigned long long>(self->id_),
             static_cast<long long>(kWriteTimeout.count()));
        self->drop();
      });
    }

    static awaitable<void> doClose(std::shared_ptr<SessionT> self) {
      boost::system::error_code ec;
      co_await self->ws_.async_close(websocket::close_code::normal,
                                     asio::redirect_error(use_awaitable, ec));
      if (ec) self->drop();
    }

    std::weak_ptr<Impl> server_;
    ConnectionId id_;
    Ws ws_;
    asio::steady_timer writeTimer_;
    std::deque<std::string> queue_;
    size_t queuedBytes_ = 0;  // queued and in-flight frames
    bool writing_ = false;
    bool closing_ = false;
  };

  bool enableTls(const std::string& certFile, const std::string& keyFile, std::string* error) {
    try {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(certFile);
      tls_->use_private_key_file(keyFile, asio::ssl::context::pem);
      return true;
    } catch (const std::exception& e) {
      tls_.reset();
      if (error) *error = std::string("TLS setup failed: ") + e.what();
      return false;
    }
  }

  bool listen(const std::string& host, uint16_t port, std::string* error) {
    try {
      tcp::endpoint endpoint(asio::ip::make_address(host), port);
      acceptor_.open(endpoint.protocol());
      acceptor_.set_option(asio::socket_base::reuse_address(true));
      acceptor_.bind(endpoint);
      acceptor_.listen();
      port_ = acceptor_.local_endpoint().port();
      asio::co_spawn(io_, acceptLoop(shared_from_this()), asio::detached);
      return true;
    } catch (const std::exception& e) {
      if (error) *error = std::string("listen failed: ") + e.what();
      return false;
    }
  }

  static awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    asio::steady_timer pause(self->io_);
    std::chrono::steady_clock::duration retry = kAcceptRetryFirst;
    LogLimit errorLog;
    LogLimit refusedLog;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await self->acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (!self->acceptor_.is_open()) co_return;
        const LogSourceScope source("accept");
        // Out of descriptors the listener stays readable: without a pause this would spin.
        SLOG_LIMITED(errorLog, 1, "accept failed: %s; retrying in %lld ms", ec.message().c_str(),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(retry).count()));
        pause.expires_after(retry);
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        if (!self->acceptor_.is_open()) co_return;
        retry = std::min<std::chrono::steady_clock::duration>(retry * 2, kAcceptRetryMax);
        continue;
      }
      retry = kAcceptRetryFirst;
      boost::system::error_code endpointError;
      const std::string address = socket.remote_endpoint(endpointError).address().to_string();
      const std::string prefix = networkPrefix(address);
      const std::string wide = widePrefix(address);
      const std::string site = siteOf(address);
      const std::string block = blockOf(address);
      const LogSourceScope source(prefix);
      int& open = self->perAddress_[address];
      int& inPrefix = self->perPrefix_[prefix];
      int& inWide = self->perWidePrefix_[wide];
      int& silentInSite = self->silentPerSite_[site];
      int& silentInBlock = self->silentPerBlock_[block];
      const size_t cap = self->connectionCap();
      const bool overNetworkCap =
          open >= kMaxConnectionsPerAddress || inPrefix >= kMaxConnectionsPerPrefix ||
          inWide >= kMaxConnectionsPerWidePrefix || silentInSite >= kMaxSilentPerSite ||
          silentInBlock >= kMaxSilentPerBlock ||
          (inWide >= kFewConnections && self->live() >= cap - cap / kFewNetworksShareDivisor);
      if (overNetworkCap || !self->makeRoom(site, block)) {
        SLOG_LIMITED(refusedLog, 1,
                     "connection from %s refused: %d already open (%d from %s, %d from %s; "
                     "%d not logged in from %s, %d from %s; %zu of %zu in all, %zu in "
                     "handshake)",
                     address.c_str(), open, inPrefix, prefix.c_str(), inWide, wide.c_str(),
                     silentInSite, site.c_str(), silentInBlock, block.c_str(), self->live(),
                     self->connectionCap(), self->handshaking_.size());
        if (open == 0) self->perAddress_.erase(address);
        if (inPrefix == 0) self->perPrefix_.erase(prefix);
        if (inWide == 0) self->perWidePrefix_.erase(wide);
        if (silentInSite == 0) self->silentPerSite_.erase(site);
        if (silentInBlock == 0) self->silentPerBlock_.erase(block);
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++open;
      ++inPrefix;
      ++inWide;
      ++silentInSite;
      ++silentInBlock;
      const ConnectionId id = self->nextId_++;
      self->handshaking_.insert(id);
      self->handshakes_.add(std::to_string(id), site, block);
      if (self->tls_) {
        using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
        auto session = std::make_shared<SessionT<Ws>>(self, id, std::move(socket), *self->tls_);
        self->start(id, session, address);
      } else {
        using Ws = websocket::stream<beast::tcp_stream>;
        auto session = std::make_shared<SessionT<Ws>>(self, id, std::move(socket));
        self->start(id, session, address);
      }
    }
  }

  template <class S>
  void start(ConnectionId id, const std::shared_ptr<S>& session, const std::string& address) {
    session->address = address;
    sessions_[id] = session;
    asio::co_spawn(io_, S::run(session), asio::detached);
  }

  // Connections served and not yet dropped here.
  size_t live() const { return sessions_.size() - dropped_.size(); }

  // Before a connection from `site` in `block` is accepted: when handshakes hold their share,
  // the oldest handshake of the block holding most gives way, if that holds more than the
  // newcomer's; when every place is taken a connection that has not logged in gives way (one
  // without a session, or an unproven session of the most crowded network, as the signaling
  // side chooses; else a handshake as before). False when no place can be freed.
  bool makeRoom(const std::string& site, const std::string& block) {
    const size_t cap = connectionCap();
    static LogLimit evictLog;
    if (handshaking_.size() >= std::max<size_t>(1, cap / kHandshakeShareDivisor)) {
      const auto victim = handshakes_.giveWay(handshakes_.inWide(block));
      if (!victim) return false;
      SLOG_LIMITED(evictLog, 1,
                   "handshakes hold their share (%zu): the oldest of the most crowded network "
                   "is dropped for one from %s",
                   handshaking_.size(), site.c_str());
      dropConnection(std::stoull(*victim));
    }
    if (live() < cap) return true;
    if (handlers_.makeRoom && handlers_.makeRoom() && live() < cap) return true;
    const auto victim = handshakes_.giveWay(handshakes_.inWide(block));
    if (!victim) return false;
    dropConnection(std::stoull(*victim));
    return live() < cap;
  }

  void dropConnection(ConnectionId id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    handshakeDone(id);
    dropped_.insert(id);
    it->second->drop();
  }

  void identified(ConnectionId id) {
    auto it = sessions_.find(id);
    if (it != sessions_.end()) stopCountingSilent(*it->second);
  }

  void stopCountingSilent(Session& session) {
    if (!session.silent) return;
    session.silent = false;
    auto drop = [](std::map<std::string, int>& counts, const std::string& key) {
      auto count = counts.find(key);
      if (count != counts.end() && --count->second <= 0) counts.erase(count);
    };
    drop(silentPerSite_, siteOf(session.address));
    drop(silentPerBlock_, blockOf(session.address));
  }

  void handshakeDone(ConnectionId id) {
    if (handshaking_.erase(id) > 0) handshakes_.remove(std::to_string(id));
  }

  size_t connectionCap() const {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
      return 1u << 20;
    }
    const auto limit = static_cast<size_t>(files.rlim_cur);
    return std::max(kMinConnectionCap,
                    limit > kReservedDescriptors ? limit - kReservedDescriptors : size_t{0});
  }

  void finished(ConnectionId id, bool opened) {
    handshakeDone(id);
    dropped_.erase(id);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      stopCountingSilent(*it->second);
      auto count = perAddress_.find(it->second->address);
      if (count != perAddress_.end() && --count->second <= 0) perAddress_.erase(count);
      auto inPrefix = perPrefix_.find(networkPrefix(it->second->address));
      if (inPrefix != perPrefix_.end() && --inPrefix->second <= 0) perPrefix_.erase(inPrefix);
      auto inWide = perWidePrefix_.find(widePrefix(it->second->address));
      if (inWide != perWidePrefix_.end() && --inWide->second <= 0) perWidePrefix_.erase(inWide);
    }
    sessions_.erase(id);
    if (opened && handlers_.onClosed) handlers_.onClosed(id);
  }

  Session* find(ConnectionId id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.get();
  }

  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    auto sessions = sessions_;
    for (auto& [id, session] : sessions) session->drop();
  }

  asio::io_context& io_;
  Handlers handlers_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::map<ConnectionId, std::shared_ptr<Session>> sessions_;
  std::map<std::string, int> perAddress_;      // open connections by peer address
  std::map<std::string, int> perPrefix_;       // and by the network of that address
  std::map<std::string, int> perWidePrefix_;   // and by the wider network
  std::map<std::string, int> silentPerSite_;   // connections not logged in, by /24 (/48)
  std::map<std::string, int> silentPerBlock_;  // and by /16 (/32)
  std::set<ConnectionId> handshaking_;         // accepted, not yet upgraded; oldest first
  Crowding handshakes_;                        // the same, by /24 and /16 (/48, /32)
  std::set<ConnectionId> dropped_;             // dropped here, their end not yet seen
  ConnectionId nextId_ = 1;
  uint16_t port_ = 0;
};

WsServer::WsServer(asio::io_context& io, Handlers handlers)
    : impl_(std::make_shared<Impl>(io, std::move(handlers))) {}

WsServer::~WsServer() { impl_->handlers_ = {}; }

bool WsServer::enableTls(const std::string& certFile, const std::string& keyFile,
                         std::string* error) {
  return impl_->enableTls(certFile, keyFile, error);
}

bool WsServer::listen(const std::string& host, uint16_t port, std::string* error) {
  return impl_->listen(host, port, error);
}

uint16_t WsServer::port() const { return impl_->port_; }
bool WsServer::tls() const { return impl_->tls_.has_value(); }

void WsServer::send(ConnectionId id, std::string text) {
  if (Session* session = impl_->find(id)) session->send(std::move(text));
}

size_t WsServer::queuedBytes(ConnectionId id) const {
  Session* session = impl_->find(id);
  return session ? session->queued() : 0;
}

void WsServer::close(ConnectionId id) {
  if (Session* session = impl_->find(id)) session->close();
}

void WsServer::drop(ConnectionId id) { impl_->dropConnection(id); }

void WsServer::identified(ConnectionId id) { impl_->identified(id); }

void WsServer::stop() { impl_->stop(); }

size_t WsServer::connectionCap() const { return impl_->connectionCap(); }

std::string WsServer::remoteAddress(ConnectionId id) const {
  Session* session = impl_->find(id);
  return session ? session->address : std::string();
}

}  // namespace quendix::signal
