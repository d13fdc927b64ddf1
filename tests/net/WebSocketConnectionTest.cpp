#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "net/WebSocketConnection.h"
#include "net/support/ConnectProxy.h"
#include "net/support/ScriptServer.h"
#include "net/support/TestCerts.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;

// What one connection reported, in order, with the thread each callback ran on.
class Recorder {
 public:
  WebSocketConnection::Callbacks callbacks() {
    WebSocketConnection::Callbacks c;
    c.onOpen = [this] { add("open"); };
    c.onMessage = [this](const WebSocketMessage& m) { add("message:" + m.data); };
    c.onClosed = [this] { add("closed"); };
    c.onError = [this](const std::string& e) { add("error:" + e); };
    return c;
  }
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  size_t count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

TEST(WebSocketUrlTest, ParsesAndRejects) {
  struct Case {
    const char* url;
    bool valid;
    bool secure = false;
    const char* host = "";
    uint16_t port = 0;
    const char* target = "";
    const char* hostHeader = "";
  };
  const Case cases[] = {
      {"ws://example.org", true, false, "example.org", 80, "/", "example.org"},
      {"wss://example.org/signal?x=1", true, true, "example.org", 443, "/signal?x=1",
       "example.org"},
      {"WSS://h:8443", true, true, "h", 8443, "/", "h:8443"},
      {"ws://[::1]:9000/a", true, false, "::1", 9000, "/a", "[::1]:9000"},
      {"ws://h?q", true, false, "h", 80, "/?q", "h"},
      {"http://h/", false},
      {"ws://", false},
      {"ws://h:0/", false},
      {"ws://h:65536/", false},
      {"ws://h:12x/", false},
      {"ws://user@h/", false},
      {"ws://h/a b", false},
      {"ws://h/\r\nX-Injected: 1", false},
      {"example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    auto url = WebSocketUrl::parse(c.url, &error);
    ASSERT_EQ(url.has_value(), c.valid) << error;
    if (!c.valid) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(url->secure, c.secure);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->hostHeader(), c.hostHeader);
  }
}

TEST(WebSocketConnectionTest, InvalidUrlStartsNothing) {
  Recorder recorder;
  WebSocketConnection socket;
  socket.setCallbacks(recorder.callbacks());
  std::string error;
  EXPECT_FALSE(socket.open("ftp://127.0.0.1/", &error));
  EXPECT_NE(error.find("ftp://127.0.0.1/"), std::string::npos);
  EXPECT_FALSE(socket.send("x"));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(recorder.events().empty());
}

TEST(WebSocketConnectionTest, TextBothWaysOnItsOwnThreadThenOneClose) {
  test::ScriptServer server;
  ASSERT_TRUE(server.ok());
  server.setResponder([](test::ScriptServer& s, signal::ConnectionId id, const std::string& t) {
    s.send(id, "echo:" + t);
  });
  Recorder recorder;
  {
    WebSocketConnection socket;
    socket.setCallbacks(recorder.callbacks());
    EXPECT_FALSE(socket.send("before-open"));
    ASSERT_TRUE(socket.open(server.url()));
    EXPECT_FALSE(socket.open(server.url())) << "a second open is refused";
    ASSERT_TRUE(recorder.waitFor("open"));
    EXPECT_TRUE(socket.isOpen());
    EXPECT_TRUE(socket.send("hello \xC3\xA9"));
    ASSERT_TRUE(recorder.waitFor("message:"));
    socket.close();
    ASSERT_TRUE(recorder.waitFor("closed"));
    EXPECT_FALSE(socket.isOpen());
  }
  const auto frames = server.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text, "hello \xC3\xA9");
  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{"open", "message:echo:hello \xC3\xA9", "closed"}));
  for (auto id : recorder.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(WebSocketConnectionTest, LargeIncomingMessageArrivesWhole) {
  test::ScriptServer server;
  ASSERT_TRUE(server.ok());
  const std::string big(5u * 1024 * 1024, 'a');  // above the 4 MiB floor
  Recorder recorder;
  WebSocketConnection socket;
  socket.setCallbacks(recorder.callbacks());
  ASSERT_TRUE(socket.open(server.url()));
  auto id = server.waitOpen(1);
  ASSERT_TRUE(id);
  server.send(*id, big);
  ASSERT_TRUE(recorder.waitFor("message:"));
  EXPECT_EQ(recorder.events().at(1).size(), big.size() + 8);
}

TEST(WebSocketConnectionTest, UnexpectedDropIsAnErrorFollowedByClose) {
  test::ScriptServer server;
  ASSERT_TRUE(server.ok());
  Recorder recorder;
  WebSocketConnection socket;
  socket.setCallbacks(recorder.callbacks());
  ASSERT_TRUE(socket.open(server.url()));
  auto id = server.waitOpen(1);
  ASSERT_TRUE(id);
  ASSERT_TRUE(recorder.waitFor("open"));
  server.drop(*id);
  ASSERT_TRUE(recorder.waitFor("closed"));
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].rfind("error:", 0), 0u);
  EXPECT_EQ(events[2], "closed");
}

TEST(WebSocketConnectionTest, RefusedConnectionReportsErrorAndClose) {
  uint16_t port = 0;
  {
    test::ScriptServer server;  // a port that was free a moment ago and is closed now
    port = server.port();
  }
  Recorder recorder;
  WebSocketConnection socket;
  socket.setCallbacks(recorder.callbacks());
  ASSERT_TRUE(socket.open("ws://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(recorder.waitFor("closed"));
  EXPECT_EQ(recorder.count("open"), 0u);
  EXPECT_EQ(recorder.count("error:"), 1u);
  EXPECT_EQ(recorder.count("closed"), 1u);
}

TEST(WebSocketConnectionTest, ReleasedFromItsOwnCallback) {
  test::ScriptServer server;
  ASSERT_TRUE(server.ok());
  std::mutex mutex;
  std::condition_variable done;
  bool released = false;
  auto socket = std::make_shared<WebSocketConnection>();
  std::shared_ptr<WebSocketConnection> holder = socket;
  WebSocketConnection::Callbacks callbacks;
  callbacks.onOpen = [&] {
    std::lock_guard lock(mutex);
    holder.reset();  // not the last owner yet: the test still holds `socket`
  };
  callbacks.onClosed = [&] {
    std::lock_guard lock(mutex);
    released = true;
    done.notify_all();
  };
  socket->setCallbacks(callbacks);
  ASSERT_TRUE(socket->open(server.url()));
  auto id = server.waitOpen(1);
  ASSERT_TRUE(id);
  // The last owner lets go inside a callback on the io thread: no self-join, no leak.
  WebSocketConnection::Callbacks last;
  last.onMessage = [&socket, &mutex, &released, &done](const WebSocketMessage&) {
    std::lock_guard lock(mutex);
    socket.reset();
    released = true;
    done.notify_all();
  };
  socket->setCallbacks(last);
  server.send(*id, "bye");
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, 10s, [&] { return released; }));
}

// A WebSocket server on loopback that completes the handshake and then never reads again, as a
// stalled or hostile signaling server would.
class NeverReadingServer {
 public:
  NeverReadingServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::jthread([this] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      ws_.emplace(std::move(socket));
      ws_->accept(ec);
      std::unique_lock lock(mutex_);
      accepted_ = !ec;
      changed_.wait(lock, [&] { return stop_; });
    });
  }
  ~NeverReadingServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    // Wakes an accept that never got its client (a failed test), so the thread can end.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    acceptor_.close(ignored);
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool accepted_ = false;
  bool stop_ = false;
  std::jthread thread_;
};

// What the application sends while the server does not read piles up in the outgoing queue; past
// its bound the connection fails (one error, one close) instead of growing without limit.
TEST(WebSocketConnectionTest, ServerThatNeverReadsFailsTheConnectionPastTheQueueBound) {
  NeverReadingServer server;
  Recorder recorder;
  WebSocketConnection socket;
  socket.setCallbacks(recorder.callbacks());
  ASSERT_TRUE(socket.open(server.url()));
  ASSERT_TRUE(recorder.waitFor("open"));
  const std::string chunk(1024 * 1024, 'q');
  // The bound plus what the loopback socket buffers can take; a queue without a bound would
  // accept all of it.
  const size_t maxSends = WebSocketConnection::kMaxQueuedBytes / chunk.size() + 96;
  size_t sent = 0;
  while (sent < maxSends && socket.send(chunk)) {
    ++sent;
    if (recorder.count("error:") > 0) break;
  }
  ASSERT_TRUE(recorder.waitFor("closed", 20s)) << "sent " << sent << " MiB";
  EXPECT_GT(sent, WebSocketConnection::kMaxQueuedBytes / chunk.size());
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "open");
  EXPECT_EQ(events[1], "error:WebSocket send queue full: the server is not reading");
  EXPECT_EQ(events[2], "closed");
  EXPECT_FALSE(socket.isOpen());
  EXPECT_FALSE(socket.send("after"));
}

// close() while a write is stalled on a server that never reads: the queued frames cannot go
// out, so the socket is closed under the write after the close deadline (2 s) instead of
// waiting for ever. A wanted close reports no error.
TEST(WebSocketConnectionTest, CloseDuringAStalledWriteIsBounded) {
  NeverReadingServer server;
  Recorder recorder;
  WebSocketConnection socket;
  socket.setCallbacks(recorder.callbacks());
  ASSERT_TRUE(socket.open(server.url()));
  ASSERT_TRUE(recorder.waitFor("open"));
  // Far more than the loopback buffers take, well below the queue bound.
  const std::string chunk(1024 * 1024, 'q');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(socket.send(chunk));
  const auto start = std::chrono::steady_clock::now();
  socket.close();
  ASSERT_TRUE(recorder.waitFor("closed", 10s)) << "close waited for the stalled write";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"open", "closed"}));
  EXPECT_FALSE(socket.isOpen());
}

// Threads of this process: a connection's threads are counted to show none outlives it.
size_t processThreads() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++count;
  }
  return count;
}

// Releasing a connection to a server that stopped reading, on a thread that stands for the
// GUI thread: the release returns long before the close deadline (2 s) and no thread of the
// connection is left. A release still running at the watchdog's deadline fails the test.
TEST(WebSocketConnectionTest, ReleaseReturnsPromptlyWhenTheServerStoppedReading) {
  struct Case {
    const char* name;
    int queuedMiB;  // 0: only the close frame waits for an answer that never comes
  };
  const Case cases[] = {{"close frame unanswered", 0}, {"write stalled", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NeverReadingServer server;
    const size_t threadsBefore = processThreads();
    Recorder recorder;
    auto socket = std::make_unique<WebSocketConnection>();
    socket->setCallbacks(recorder.callbacks());
    ASSERT_TRUE(socket->open(server.url()));
    ASSERT_TRUE(recorder.waitFor("open"));
    const std::string chunk(1024 * 1024, 'q');
    for (int i = 0; i < c.queuedMiB; ++i) ASSERT_TRUE(socket->send(chunk));
    std::promise<void> released;
    std::future<void> ended = released.get_future();
    std::thread release([&socket, &released] {
      socket.reset();
      released.set_value();
    });
    // Far below the close deadline, far above the release budget on a loaded machine.
    const bool prompt = ended.wait_for(1500ms) == std::future_status::ready;
    if (!prompt) ended.wait();  // the release still owns what it uses
    release.join();
    EXPECT_TRUE(prompt) << "the release waited for the server";
    EXPECT_EQ(processThreads(), threadsBefore);
  }
}

// A WebSocket server on loopback that takes one connection at a time, reads every frame and
// records, per connection, the texts and the close code it received (0: no close frame).
class CloseRecordingServer {
 public:
  struct Session {
    std::vector<std::string> texts;
    int closeCode = 0;
  };

  CloseRecordingServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::jthread([this] {
      for (;;) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping()) return;
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
        ws.accept(ec);
        if (ec) continue;
        Session session;
        boost::beast::flat_buffer buffer;
        for (;;) {
          ws.read(buffer, ec);
          if (ec) break;
          session.texts.push_back(boost::beast::buffers_to_string(buffer.data()));
          buffer.consume(buffer.size());
        }
        // Kept from the close frame even when the answer to it no longer gets through.
        session.closeCode = ws.reason().code;
        std::lock_guard lock(mutex_);
        sessions_.push_back(std::move(session));
        changed_.notify_all();
      }
    });
  }
  ~CloseRecordingServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  // The n-th finished connection (1-based); nothing on time-out.
  std::optional<Session> waitSession(size_t n, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return sessions_.size() >= n; })) {
      return std::nullopt;
    }
    return sessions_[n - 1];
  }

 private:
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Session> sessions_;
  bool stop_ = false;
  std::jthread thread_;
};

// The end of a viewer's session: a last message, then the release without waiting. A server
// that reads gets the message and a normal close frame every time the release ends within its
// budget. A machine that keeps the connection's thread from running for the whole budget makes
// the release give up: the socket then goes with what it already took, so the server may see
// less, never anything else. Enough releases must end within the budget to show the first.
TEST(WebSocketConnectionTest, ReleaseRightAfterASendStillDeliversItAndANormalClose) {
  // WebSocketConnection's release budget: a release that took less never gave up.
  constexpr auto kReleaseBudget = 100ms;
  constexpr int kWithinBudget = 20;
  constexpr size_t kMaxReleases = 100;
  const int normal = static_cast<int>(boost::beast::websocket::close_code::normal);
  CloseRecordingServer server;
  int withinBudget = 0;
  size_t releases = 0;
  while (withinBudget < kWithinBudget && releases < kMaxReleases) {
    SCOPED_TRACE(++releases);
    Recorder recorder;
    auto socket = std::make_unique<WebSocketConnection>();
    socket->setCallbacks(recorder.callbacks());
    ASSERT_TRUE(socket->open(server.url()));
    ASSERT_TRUE(recorder.waitFor("open"));
    ASSERT_TRUE(socket->send("leave-room"));
    const auto start = std::chrono::steady_clock::now();
    socket.reset();
    const bool gaveUp = std::chrono::steady_clock::now() - start >= kReleaseBudget;
    const auto session = server.waitSession(releases, 60s);
    ASSERT_TRUE(session);
    if (gaveUp) {
      EXPECT_LE(session->texts.size(), 1u);
      if (!session->texts.empty()) {
        EXPECT_EQ(session->texts[0], "leave-room");
      }
      EXPECT_TRUE(session->closeCode == 0 || session->closeCode == normal) << session->closeCode;
    } else {
      ++withinBudget;
      EXPECT_EQ(session->texts, std::vector<std::string>{"leave-room"});
      EXPECT_EQ(session->closeCode, normal);
    }
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"open"});
  }
  std::printf("%d of %zu releases ended within the budget\n", withinBudget, releases);
  EXPECT_EQ(withinBudget, kWithinBudget) << "releases gave up against a server that reads";
}

// Released from its own callback, the io thread cannot be joined; with a server that stopped
// reading it still ends by itself soon after, not at the close deadline (2 s).
TEST(WebSocketConnectionTest, ReleasedFromItsOwnCallbackTheThreadEndsSoon) {
  NeverReadingServer server;
  const size_t threadsBefore = processThreads();
  std::mutex mutex;
  std::condition_variable done;
  bool released = false;
  auto socket = std::make_shared<WebSocketConnection>();
  WebSocketConnection::Callbacks callbacks;
  callbacks.onOpen = [&] {
    std::lock_guard lock(mutex);
    socket.reset();
    released = true;
    done.notify_all();
  };
  socket->setCallbacks(callbacks);
  {
    std::unique_lock lock(mutex);  // the callback lets go only once open() has returned
    ASSERT_TRUE(socket->open(server.url()));
    ASSERT_TRUE(done.wait_for(lock, 15s, [&] { return released; }));
  }
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  while (processThreads() != threadsBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(processThreads(), threadsBefore) << "the released connection's thread still runs";
  // Whatever the verdict, the thread must be gone before the server and this frame are.
  const auto last = std::chrono::steady_clock::now() + 30s;
  while (processThreads() != threadsBefore && std::chrono::steady_clock::now() < last) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(processThreads(), threadsBefore) << "the released connection's thread never ended";
}

class WebSocketTlsTest : public ::testing::Test {
 protected:
  test::TestCerts certs;
};

TEST_F(WebSocketTlsTest, VerifiesChainAndHostName) {
  ASSERT_TRUE(certs.ok());
  test::ScriptServer good(certs.serverCert(), certs.serverKey());
  test::ScriptServer wrong(certs.wrongHostCert(), certs.wrongHostKey());
  ASSERT_TRUE(good.ok() && wrong.ok());
  struct Case {
    const char* name;
    std::string url;
    std::string ca;
    bool opens;
  };
  const Case cases[] = {
      {"name, test CA", good.url("localhost"), certs.caFile(), true},
      {"IP address, test CA", good.url("127.0.0.1"), certs.caFile(), true},
      {"unknown CA", good.url("localhost"), "", false},
      {"wrong host name", wrong.url("localhost"), certs.caFile(), false},
      {"wrong host for IP", wrong.url("127.0.0.1"), certs.caFile(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    WebSocketConnection socket(WebSocketConfig{"", 0, c.ca});
    socket.setCallbacks(recorder.callbacks());
    ASSERT_TRUE(socket.open(c.url));
    if (c.opens) {
      EXPECT_TRUE(recorder.waitFor("open"));
      EXPECT_TRUE(socket.send("over tls"));
      socket.close();
    }
    ASSERT_TRUE(recorder.waitFor("closed"));
    EXPECT_EQ(recorder.count("open"), c.opens ? 1u : 0u);
    EXPECT_EQ(recorder.count("error:"), c.opens ? 0u : 1u);
  }
}

TEST_F(WebSocketTlsTest, ThroughConnectProxyForWsAndWss) {
  ASSERT_TRUE(certs.ok());
  test::ScriptServer plain;
  test::ScriptServer secure(certs.serverCert(), certs.serverKey());
  test::ConnectProxy proxy;
  ASSERT_TRUE(plain.ok() && secure.ok());
  const std::string urls[] = {plain.url("127.0.0.1"), secure.url("localhost")};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Recorder recorder;
    WebSocketConnection socket(WebSocketConfig{"127.0.0.1", proxy.port(), certs.caFile()});
    socket.setCallbacks(recorder.callbacks());
    ASSERT_TRUE(socket.open(url));
    ASSERT_TRUE(recorder.waitFor("open"));
    EXPECT_TRUE(socket.send("via proxy"));
    socket.close();
    ASSERT_TRUE(recorder.waitFor("closed"));
  }
  EXPECT_EQ(plain.waitFrames(1).at(0).text, "via proxy");
  EXPECT_EQ(secure.waitFrames(1).at(0).text, "via proxy");
  EXPECT_EQ(proxy.targets(),
            (std::vector<std::string>{"127.0.0.1:" + std::to_string(plain.port()),
                                      "localhost:" + std::to_string(secure.port())}));
}

}  // namespace
}  // namespace quendix::net
namespace quendix::net {
namespace {

// The viewer's end of a session: "leave-room", then close and release, while the server answers
// that message. The close handshake and the read of the answer could wait for each other inside
// the stream for good, and the release (on the GUI thread) with them. Each release ends.
TEST(WebSocketConnectionTest, ReleaseRightAfterAMessageTheServerAnswersAlwaysEnds) {
  test::ScriptServer server;
  ASSERT_TRUE(server.ok());
  server.setResponder([](test::ScriptServer& s, signal::ConnectionId id, const std::string& t) {
    s.send(id, "error:" + t);
  });
  for (int i = 0; i < 40; ++i) {
    auto socket = std::make_shared<WebSocketConnection>();
    Recorder recorder;
    socket->setCallbacks(recorder.callbacks());
    ASSERT_TRUE(socket->open(server.url()));
    ASSERT_TRUE(recorder.waitFor("open"));
    ASSERT_TRUE(socket->send("leave-room"));
    socket->close();
    // The release on a thread of its own that owns what it uses: one that never ends fails
    // the test instead of holding it.
    std::promise<void> released;
    std::future<void> ended = released.get_future();
    std::thread release([socket = std::move(socket), released = std::move(released)]() mutable {
      socket.reset();
      released.set_value();
    });
    // Well past the close deadline (2 s) and what follows it.
    if (ended.wait_for(60s) != std::future_status::ready) {
      release.detach();
      FAIL() << "release " << i << " did not end";
    }
    release.join();
  }
}

}  // namespace
}  // namespace quendix::net
