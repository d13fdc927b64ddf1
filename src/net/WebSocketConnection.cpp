#include "net/WebSocketConnection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/Logger.h"
#include "net/LookupThreads.h"

namespace quendix::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The whole opening (resolve, TCP, proxy, TLS, WebSocket handshake) must finish within this.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Idle reading time after which a ping is sent; a missing pong never closes the socket.
constexpr auto kPingAfterIdle = std::chrono::seconds(10);
// Incoming limit: avatars travel as base64 inside signaling messages (several hundred KB).
constexpr size_t kMaxIncomingBytes = 16u * 1024 * 1024;
// A closing handshake asked for by close() with an unresponsive peer ends by this deadline.
constexpr auto kCloseTimeout = std::chrono::seconds(2);
// What the owner's destruction grants the closing handshake before the socket is dropped: the
// destructor runs on the GUI thread. Enough for a healthy server on a loaded machine; what is
// already written (the close frame included) still leaves with the socket's orderly end.
constexpr auto kReleaseBudget = std::chrono::milliseconds(100);
// After the socket is closed at that deadline the stream's operations end at once; a close and
// a read that wait for each other do not, and are dropped this much later.
constexpr auto kStuckGrace = std::chrono::seconds(1);
// Neutral product token instead of Beast's default, which names the library and its version.
constexpr const char* kUserAgent = "Quendix";

// One name lookup, shared by the thread that runs it and the opening that waits for it; it holds
// nothing of the connection but the wake-up, which the connection takes back before it goes.
struct NameLookup {
  std::string host;
  std::string service;
  std::mutex mutex;
  bool finished = false;
  tcp::resolver::results_type found;
  boost::system::error_code error;
  std::function<void()> onFinished;  // called under `mutex`, once, when set at the end
};

// Signaling-name lookups run on threads of their own: a connection released meanwhile leaves
// its lookup behind instead of holding its owner's thread for the resolver's time-out.
std::shared_ptr<NameLookup> startNameLookup(std::string host, std::string service) {
  static LookupThreads threads(16);
  auto lookup = std::make_shared<NameLookup>();
  lookup->host = std::move(host);
  lookup->service = std::move(service);
  const bool started = threads.start(
      [lookup] {
        asio::io_context context;  // the blocking resolve of this thread only
        tcp::resolver resolver(context);
        boost::system::error_code error;
        tcp::resolver::results_type found = resolver.resolve(lookup->host, lookup->service, error);
        std::lock_guard done(lookup->mutex);
        lookup->found = std::move(found);
        lookup->error = error;
        lookup->finished = true;
        if (lookup->onFinished) lookup->onFinished();
        lookup->onFinished = nullptr;
      },
      [lookup] {
        std::lock_guard done(lookup->mutex);
        return lookup->finished;
      });
  return started ? lookup : nullptr;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

bool isUnsafeUrlChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<WebSocketUrl> WebSocketUrl::parse(std::string_view url, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<WebSocketUrl> {
    if (error) *error = std::string(why) + ": " + std::string(url);
    return std::nullopt;
  };
  WebSocketUrl out;
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return fail("Invalid WebSocket URL");
  const std::string scheme = lower(url.substr(0, schemeEnd));
  if (scheme == "wss") {
    out.secure = true;
  } else if (scheme != "ws") {
    return fail("Invalid WebSocket URL scheme");
  }
  for (char c : url) {
    if (isUnsafeUrlChar(c)) return fail("Invalid character in WebSocket URL");
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  const size_t pathStart = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathStart);
  if (pathStart != std::string_view::npos) {
    out.target = std::string(rest.substr(pathStart));
    if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  }
  const size_t hashPos = out.target.find('#');
  if (hashPos != std::string::npos) out.target.erase(hashPos);
  if (authority.find('@') != std::string_view::npos) return fail("Invalid WebSocket URL host");
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("Invalid WebSocket URL host");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("Invalid WebSocket URL host");
      portText = after.substr(1);
      out.explicitPort = true;
    }
  } else {
    const size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      out.explicitPort = true;
    }
  }
  if (out.host.empty()) return fail("Invalid WebSocket URL host");
  if (out.explicitPort) {
    unsigned value = 0;
    const auto [ptr, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() ||
        value == 0 || value > 65535) {
      return fail("Invalid WebSocket URL port");
    }
    out.port = static_cast<uint16_t>(value);
  } else {
    out.port = out.secure ? 443 : 80;
  }
  return out;
}

std::string WebSocketUrl::hostHeader() const {
  std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return explicitPort ? name + ":" + std::to_string(port) : name;
}

class WebSocketConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  enum class State { kIdle, kOpening, kOpen, kClosed };

  explicit Impl(WebSocketConfig config)
      : config_(std::move(config)),
        lookupTimer_(io_),
        pingTimer_(io_),
        closeTimer_(io_),
        releaseTimer_(io_) {}

  // Whatever thread lets go last: a lookup still running must not reach the io_context after.
  ~Impl() { forgetLookup(); }

  asio::io_context& io() { return io_; }
  State state() const { return state_.load(); }

  void setCallbacks(Callbacks callbacks) {
    std::lock_guard lock(callbackMutex_);
    callbacks_ = std::move(callbacks);
  }

  // Caller thread; prepares the streams and the work guard before the io thread starts.
  bool start(WebSocketUrl url, std::string* error) {
    State expected = State::kIdle;
    if (!state_.compare_exchange_strong(expected, State::kOpening)) {
      if (error) *error = "WebSocket already opened";
      return false;
    }
    work_.emplace(io_.get_executor());
    url_ = std::move(url);
    asio::co_spawn(io_, run(shared_from_this()), asio::detached);
    return true;
  }

  bool send(std::string text) {
    if (state_.load() != State::kOpen) return false;
    // Posted handlers hold a weak reference: one queued after the io loop ended must not keep
    // the internals (which own that queue) alive.
    asio::post(io_, [weak = weak_from_this(), text = std::move(text)]() mutable {
      auto self = weak.lock();
      if (!self || self->state_.load() != State::kOpen || self->closeWanted_ ||
          !self->overflow_.empty()) {
        return;
      }
      self->queuedBytes_ += text.size();
      self->outQueue_.push_back(std::move(text));
      if (self->queuedBytes_ > kMaxQueuedBytes) {
        self->failOverflow();
        return;
      }
      self->startWriter();
    });
    return true;
  }

  void close() {
    asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->requestClose();
    });
  }

  // Destruction of the owner: nobody is told anything any more, and the close starts.
  void shutdown() {
    setCallbacks({});
    close();
  }

  // The owner's thread. True once the io thread has left its loop and dropped what it held.
  bool waitEnded(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(endMutex_);
    return endChanged_.wait_for(lock, timeout, [this] { return ended_; });
  }

  // Ends the io loop now, whatever the closing handshake is waiting for; any thread.
  void abandon() {
    asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->abandonNow();
    });
  }

  // Released from its own callback, the thread cannot be waited for: it abandons the close
  // by itself after the same budget.
  void abandonAfter(std::chrono::steady_clock::duration budget) {
    asio::post(io_, [weak = weak_from_this(), budget] {
      auto self = weak.lock();
      if (!self) return;
      self->releaseTimer_.expires_after(budget);
      self->releaseTimer_.async_wait([weak](const boost::system::error_code& ec) {
        if (auto again = weak.lock(); again && !ec) again->abandonNow();
      });
    });
  }

  // io thread, after its loop returned.
  void markEnded() {
    {
      std::lock_guard lock(endMutex_);
      ended_ = true;
    }
    endChanged_.notify_all();
  }

 private:
  beast::tcp_stream& lowest() {
    return tls_ ? beast::get_lowest_layer(*tls_) : beast::get_lowest_layer(*plain_);
  }

  // io thread. The close is given up: the socket goes (what the kernel holds is still sent,
  // followed by the orderly end) and the loop stops, leaving operations that wait inside the
  // stream to dropStuckOperations(). A name lookup still running is left to its own thread.
  void abandonNow() {
    closeWanted_ = true;
    if (state_.load() != State::kClosed) {
      QLOG(1, "Signaling", "WebSocket close not finished within %lld ms of the release: dropped",
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(kReleaseBudget).count()));
    }
    stuck_ = true;
    finish({});
    io_.stop();
  }

  void abortSocket() {
    lookupTimer_.cancel();  // an opening that waits for its lookup stops waiting
    if (!plain_ && !tls_) return;
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
  }

  // io thread. The server has stopped taking what is sent: the queue is dropped and the
  // socket ends, reported as an error followed by the one onClosed.
  void failOverflow() {
    QLOG(1, "Signaling", "WebSocket send queue over %zu bytes (%zu messages): closing",
         kMaxQueuedBytes, outQueue_.size());
    overflow_ = "WebSocket send queue full: the server is not reading";
    outQueue_.clear();
    queuedBytes_ = 0;
    abortSocket();
  }

  // io thread. What is queued and the close frame get kCloseTimeout; a server that stopped
  // reading would otherwise hold a pending write, and so the close, for ever. Past the
  // deadline the socket is closed under the write, which then ends with an error.
  void requestClose() {
    if (closeWanted_) return;
    closeWanted_ = true;
    const State s = state_.load();
    if (s == State::kOpening) {
      abortSocket();
      return;
    }
    if (s != State::kOpen) return;
    closeTimer_.expires_after(kCloseTimeout);
    closeTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->state_.load() == State::kClosed) return;
      QLOG(1, "Signaling", "WebSocket close not finished within %lld ms: socket closed",
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(kCloseTimeout).count()));
      self->abortSocket();
      self->closeTimer_.expires_after(kStuckGrace);
      self->closeTimer_.async_wait([weak](const boost::system::error_code& again) {
        auto stuck = weak.lock();
        if (again || !stuck || stuck->state_.load() == State::kClosed) return;
        // The stream's close and read wait for each other with no socket operation left to
        // fail: the connection ends here, and the io thread with it.
        QLOG(1, "Signaling", "WebSocket operations did not end with the socket: dropped");
        stuck->stuck_ = true;
        stuck->finish({});
        stuck->io_.stop();
      });
    });
    if (!writing_) spawnClose();
  }

 public:
  // io thread, after its loop returned. The coroutines stopped while waiting hold this object,
  // and each stream operation they wait for holds its stream's internals, which keep the
  // operations paused inside them: destroying the stream frees none of it. So they are ended
  // while the stream still exists. The socket is closed already: what fails with it runs
  // first and wakes what was paused behind it; what is still paused then (a close and a read
  // waiting for each other) is cancelled. Only then does the stream go.
  void dropStuckOperations() {
    if (!stuck_) return;
    runReady();
    for (asio::cancellation_signal* signal : {&readCancel_, &writeCancel_, &pingCancel_,
                                              &closeCancel_}) {
      signal->emit(asio::cancellation_type::terminal);
    }
    runReady();
    plain_.reset();
    tls_.reset();
    runReady();
  }

 private:
  // io thread. Runs what is ready until nothing is. A handler run here may stop the loop
  // again (a release's abandon that came late), so each round starts with a restart.
  void runReady() {
    do {
      io_.restart();
    } while (io_.poll() > 0);
  }

  // The stream operations a coroutine awaits, cancellable by dropStuckOperations().
  static auto cancellable(asio::cancellation_signal& signal) {
    return asio::bind_cancellation_slot(signal.slot(), use_awaitable);
  }

  void spawnClose() {
    if (closing_ || state_.load() != State::kOpen || (!plain_ && !tls_)) return;
    if (pinging_) {
      closeAfterPing_ = true;
      return;
    }
    closing_ = true;
    if (tls_) {
      asio::co_spawn(io_, closeWs(shared_from_this(), *tls_), asio::detached);
    } else {
      asio::co_spawn(io_, closeWs(shared_from_this(), *plain_), asio::detached);
    }
  }

  template <class Ws>
  static awaitable<void> closeWs(std::shared_ptr<Impl> self, Ws& ws) {
    try {
      co_await ws.async_close(websocket::close_code::normal, cancellable(self->closeCancel_));
    } catch (const std::exception&) {
      // The read loop reports the end of the socket; a failed close frame changes nothing.
      self->abortSocket();
    }
  }

  void startWriter() {
    if (writing_ || outQueue_.empty() || (!plain_ && !tls_)) return;
    writing_ = true;
    if (tls_) {
      asio::co_spawn(io_, writeLoop(shared_from_this(), *tls_), asio::detached);
    } else {
      asio::co_spawn(io_, writeLoop(shared_from_this(), *plain_), asio::detached);
    }
  }

  template <class Ws>
  static awaitable<void> writeLoop(std::shared_ptr<Impl> self, Ws& ws) {
    try {
      while (!self->outQueue_.empty() && self->state_.load() == State::kOpen) {
        std::string text = std::move(self->outQueue_.front());
        self->outQueue_.pop_front();
        self->queuedBytes_ -= text.size();
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), cancellable(self->writeCancel_));
      }
    } catch (const std::exception&) {
      // A failed write ends the socket; the read loop reports it.
      self->abortSocket();
    }
    self->writing_ = false;
    if (self->closeWanted_ && self->state_.load() == State::kOpen) self->spawnClose();
  }

  template <class Ws>
  static awaitable<void> pingLoop(std::shared_ptr<Impl> self, Ws& ws) {
    while (self->state_.load() == State::kOpen && !self->closeWanted_) {
      self->pingTimer_.expires_at(self->lastRead_ + kPingAfterIdle);
      boost::system::error_code ec;
      co_await self->pingTimer_.async_wait(asio::redirect_error(use_awaitable, ec));
      if (ec || self->state_.load() != State::kOpen || self->closeWanted_) break;
      if (std::chrono::steady_clock::now() < self->lastRead_ + kPingAfterIdle) continue;
      self->pinging_ = true;
      co_await ws.async_ping(
          {}, asio::bind_cancellation_slot(self->pingCancel_.slot(),
                                           asio::redirect_error(use_awaitable, ec)));
      self->pinging_ = false;
      self->lastRead_ = std::chrono::steady_clock::now();
      if (self->closeAfterPing_) {
        self->closeAfterPing_ = false;
        self->spawnClose();
        break;
      }
      if (ec) break;
    }
  }

  awaitable<void> proxyConnect(beast::tcp_stream& stream) {
    const std::string name =
        url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    const std::string target = name + ":" + std::to_string(url_.port);
    http::request<http::empty_body> request{http::verb::connect, target, 11};
    request.set(http::field::host, target);
    request.set(http::field::user_agent, kUserAgent);
    co_await http::async_write(stream, request, use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a successful CONNECT answer has no body
    co_await http::async_read_header(stream, buffer, parser, use_awaitable);
    const unsigned status = parser.get().result_int();
    if (status < 200 || status > 299) {
      throw std::runtime_error("Proxy CONNECT refused with HTTP status " + std::to_string(status));
    }
  }

  void configureTls() {
    SSL* ssl = tls_->next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code ec;
    asio::ip::make_address(url_.host, ec);
    if (!ec) {
      // An address literal is matched against the certificate's IP entries; no SNI for it.
      X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, url_.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0);
    }
    tls_->next_layer().set_verify_mode(asio::ssl::verify_peer);
  }

  template <class Ws>
  awaitable<void> runWs(std::shared_ptr<Impl> self, Ws& ws) {
    beast::get_lowest_layer(ws).expires_never();
    const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        deadline_ - std::chrono::steady_clock::now());
    ws.set_option(websocket::stream_base::timeout{left, websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::user_agent, kUserAgent);
    }));
    ws.read_message_max(kMaxIncomingBytes);
    // The stream is this object's own: a shared reference here would keep both alive for ever.
    ws.control_callback([this](websocket::frame_type, beast::string_view) {
      lastRead_ = std::chrono::steady_clock::now();
    });
    co_await ws.async_handshake(url_.hostHeader(), url_.target, use_awaitable);
    ws.set_option(
        websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
    lastRead_ = std::chrono::steady_clock::now();
    state_.store(State::kOpen);
    fire([](Callbacks& c) { return c.onOpen; });
    if (closeWanted_) {
      spawnClose();
    } else {
      asio::co_spawn(io_, pingLoop(self, ws), asio::detached);
    }
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, cancellable(readCancel_));
      lastRead_ = std::chrono::steady_clock::now();
      WebSocketMessage message{beast::buffers_to_string(buffer.data()), ws.got_text()};
      buffer.consume(buffer.size());
      Callbacks copy = callbacksCopy();
      if (copy.onMessage) guarded([&] { copy.onMessage(message); });
    }
  }

  static awaitable<void> run(std::shared_ptr<Impl> self) {
    std::string failure;
    try {
      co_await self->connectAndRun(self);
    } catch (const boost::system::system_error& e) {
      if (e.code() != websocket::error::closed) failure = e.code().message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!self->overflow_.empty()) failure = self->overflow_;
    self->finish(failure);
  }

  awaitable<void> connectAndRun(std::shared_ptr<Impl> self) {
    deadline_ = std::chrono::steady_clock::now() + kHandshakeTimeout;
    if (url_.secure) {
      sslContext_.emplace(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(sslContext_->native_handle(), TLS1_2_VERSION);
      sslContext_->set_default_verify_paths();
      if (!config_.extraCaFile.empty()) sslContext_->load_verify_file(config_.extraCaFile);
      tls_ = std::make_unique<TlsWs>(io_, *sslContext_);
    } else {
      plain_ = std::make_unique<PlainWs>(io_);
    }
    if (closeWanted_) throw std::runtime_error("closed before opening");
    const bool viaProxy = !config_.proxyHost.empty() && config_.proxyPort != 0;
    const tcp::resolver::results_type endpoints =
        co_await lookUp(viaProxy ? config_.proxyHost : url_.host,
                        std::to_string(viaProxy ? config_.proxyPort : url_.port));
    if (closeWanted_) throw std::runtime_error("closed before opening");
    beast::tcp_stream& stream = lowest();
    stream.expires_at(deadline_);
    co_await stream.async_connect(endpoints, use_awaitable);
    if (viaProxy) co_await proxyConnect(stream);
    if (tls_) {
      configureTls();
      co_await tls_->next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
      co_await runWs(self, *tls_);
    } else {
      co_await runWs(self, *plain_);
    }
  }

  // io thread. The lookup runs on a lookup thread of its own; its end reaches this
  // loop through a post that wakes the wait below. A close (or the opening's deadline) ends the
  // wait at once and leaves the lookup to finish on its own.
  awaitable<tcp::resolver::results_type> lookUp(std::string host, std::string service) {
    lookup_ = startNameLookup(std::move(host), std::move(service));
    if (!lookup_) throw std::runtime_error("Too many name lookups in progress");
    {
      std::lock_guard lock(lookup_->mutex);
      if (!lookup_->finished) {
        lookup_->onFinished = [executor = io_.get_executor(), weak = weak_from_this()] {
          asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->lookupTimer_.cancel();
          });
        };
      }
    }
    for (;;) {
      if (closeWanted_) {
        forgetLookup();
        throw std::runtime_error("closed before opening");
      }
      {
        std::unique_lock lock(lookup_->mutex);
        if (lookup_->finished) {
          tcp::resolver::results_type found = std::move(lookup_->found);
          const boost::system::error_code error = lookup_->error;
          lock.unlock();
          lookup_.reset();
          if (error) throw boost::system::system_error(error);
          co_return found;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline_) {
        forgetLookup();
        throw std::runtime_error("Name lookup timed out");
      }
      lookupTimer_.expires_at(deadline_);
      boost::system::error_code ignored;
      co_await lookupTimer_.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
  }

  // Any thread, once nobody waits for the lookup: it keeps running but reaches nothing here.
  void forgetLookup() {
    if (!lookup_) return;
    {
      std::lock_guard lock(lookup_->mutex);
      lookup_->onFinished = nullptr;
    }
    lookup_.reset();
  }

  // Runs once: a stream dropped with its operations may still complete the read loop.
  void finish(const std::string& failure) {
    if (finished_) return;
    finished_ = true;
    const bool wanted = closeWanted_;
    state_.store(State::kClosed);
    pingTimer_.cancel();
    closeTimer_.cancel();
    outQueue_.clear();
    queuedBytes_ = 0;
    abortSocket();
    if (!failure.empty() && !wanted) {
      Callbacks copy = callbacksCopy();
      if (copy.onError) guarded([&] { copy.onError(failure); });
    }
    fire([](Callbacks& c) { return c.onClosed; });
    work_.reset();
  }

  Callbacks callbacksCopy() {
    std::lock_guard lock(callbackMutex_);
    return callbacks_;
  }

  template <class Pick>
  void fire(Pick pick) {
    Callbacks copy = callbacksCopy();
    auto callback = pick(copy);
    if (callback) guarded(callback);
  }

  // A throwing callback must not end the io thread or the socket.
  template <class F>
  static void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      QLOG(1, "Signaling", "WebSocket callback threw: %s", e.what());
    } catch (...) {
      QLOG(1, "Signaling", "WebSocket callback threw");
    }
  }

  WebSocketConfig config_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<State> state_{State::kIdle};
  std::mutex callbackMutex_;
  Callbacks callbacks_;
  // Everything below is touched only on the io thread (after start()).
  WebSocketUrl url_;
  std::optional<asio::ssl::context> sslContext_;
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<TlsWs> tls_;
  std::deque<std::string> outQueue_;
  size_t queuedBytes_ = 0;  // text bytes in outQueue_, not counting the frame being written
  std::string overflow_;    // set once the queue overflowed: the error the socket ends with
  bool writing_ = false;
  bool closeWanted_ = false;
  bool closing_ = false;
  bool pinging_ = false;
  bool closeAfterPing_ = false;
  bool stuck_ = false;
  bool finished_ = false;
  std::shared_ptr<NameLookup> lookup_;  // while the opening waits for it
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point lastRead_;
  asio::steady_timer lookupTimer_;  // the opening's wait for its lookup
  asio::steady_timer pingTimer_;
  asio::steady_timer closeTimer_;
  asio::steady_timer releaseTimer_;
  // One per coroutine that awaits the stream. Used only while the streams exist: a slot may
  // still point into the socket of the operation last bound to it.
  asio::cancellation_signal readCancel_;
  asio::cancellation_signal writeCancel_;
  asio::cancellation_signal pingCancel_;
  asio::cancellation_signal closeCancel_;
  std::mutex endMutex_;
  std::condition_variable endChanged_;
  bool ended_ = false;

  friend class WebSocketConnection;
};

WebSocketConnection::WebSocketConnection(WebSocketConfig config)
    : impl_(std::make_shared<Impl>(std::move(config))) {}

WebSocketConnection::~WebSocketConnection() {
  impl_->shutdown();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Released from one of its own callbacks: the thread holds its own share of the internals
    // and ends by itself, at the latest the budget after that callback returns.
    impl_->abandonAfter(kReleaseBudget);
    thread_.detach();
    return;
  }
  // A healthy server answers the close within the budget; one that stopped reading does not
  // hold the owner's thread longer.
  if (!impl_->waitEnded(kReleaseBudget)) impl_->abandon();
  thread_.join();
}

void WebSocketConnection::setCallbacks(Callbacks callbacks) {
  impl_->setCallbacks(std::move(callbacks));
}

bool WebSocketConnection::open(const std::string& url, std::string* error) {
  auto parsed = WebSocketUrl::parse(url, error);
  if (!parsed) return false;
  if (!impl_->start(std::move(*parsed), error)) return false;
  thread_ = std::jthread([impl = impl_] {
    impl->io().run();
    impl->dropStuckOperations();
    impl->markEnded();
  });
  return true;
}

bool WebSocketConnection::send(std::string text) { return impl_->send(std::move(text)); }

bool WebSocketConnection::isOpen() const { return impl_->state() == Impl::State::kOpen; }

void WebSocketConnection::close() { impl_->close(); }

}  // namespace quendix::net
