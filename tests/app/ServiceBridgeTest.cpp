// The GUI's end of the service bridge against a scripted service on a real socket in a private
// runtime folder, and the host controls and service messages against the real renderer. The
// test thread plays the GUI thread: the bridge's posts queue here and run when pumped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "app/HostControls.h"
#include "app/ServiceBridge.h"
#include "foundation/Logger.h"
#include "net/ServiceMessages.h"
#include "platform/ServiceSocket.h"
#include "platform/fake/FakeClock.h"
#include "ui/FakeWindowHost.h"
#include "ui/UIRenderer.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ServiceSocket;
using Bytes = std::vector<uint8_t>;

// The GUI thread's queue, run by the test thread.
class GuiQueue {
 public:
  // The bridge posts from its link thread while the test thread drains, so the queue is locked.
  // Every task is accepted, hence the constant true; a task runs only once the test pumps.
  bool post(platform::gui::Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    return true;
  }
  // Each task is taken under the lock but run outside it: the mutex is not recursive, so a task
  // that posts another would deadlock if the lock were still held. Tasks posted by a running task
  // are run in the same call, which returns only when the queue is empty.
  void runAll() {
    for (;;) {
      platform::gui::Task task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  // Drains the queue, then asks `done`, both on the test thread, so a predicate may read the
  // renderer and the test's own fields without a lock. Returns false on timeout, which is why
  // callers wrap it in an assertion.
  template <class Pred>
  bool pumpUntil(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      runAll();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A task may have been posted during the last sleep; one more drain and check lets it count
    // before the wait is given up.
    runAll();
    return done();
  }

 private:
  std::mutex mutex_;
  std::deque<platform::gui::Task> tasks_;
};

// Collects the log while it lives. Lines arrive from the link thread as well as the test thread,
// so they are locked, and each is kept as "tag|text", which lets a needle such as "Quendix|Service
// status" check the tag too. The logger has one test sink and the destructor clears it, so only
// one of these may live at a time.
class LogLines {
 public:
  LogLines() {
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(tag) + "|" + std::string(text));
    });
  }
  // The sink holds `this`, so it must be taken off before the lines and the mutex are destroyed.
  ~LogLines() { Logger::instance().setTestSink(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // Counts the lines that contain the needle, not its occurrences: a line holding it twice adds
  // one.
  int count(const std::string& needle) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Gives the same answer however often it is asked, so the number of attempts in a test follows
// from the state alone and never from a service that changes meanwhile.
class FixedProbe final : public ServiceStateProbe {
 public:
  explicit FixedProbe(ServiceState state) : state(state) {}
  ServiceState probe() override { return state; }
  ServiceState state;
};

// Reads exactly `n` bytes (or fewer when the peer goes).
Bytes readBytes(ServiceSocket& socket, size_t n) {
  Bytes got;
  while (got.size() < n) {
    // The read is limited to what is still missing, so bytes of a following frame stay in the
    // socket for the next call. Any result other than data ends the loop and the caller sees a
    // short buffer.
    if (socket.waitAndRead(got, n - got.size()) != ServiceSocket::ReadResult::kData) break;
  }
  return got;
}

// Builds a frame by hand: four length bytes, lowest first, then the body. A body of 300 bytes
// (0x012C) starts with 2C 01 00 00. The body is not checked, so tests can make frames that the
// real encoder has no reason to produce.
Bytes frameOf(const std::string& body) {
  Bytes out;
  const auto length = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Holds one GUI side: renderer, bridge, host controls and the queue that joins them. A test opens
// a listener if it wants one, calls makeBridge(), then connects; values the bridge copies from the
// fixture, such as the retry period, must be set before makeBridge().
class ServiceBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine", "run"}) {
      fs::create_directories(root_ / sub);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (root_ / "machine").c_str(), 1);
    // Asked for only after the variables above are set, so that whatever the path takes from the
    // environment lies in the temporary folder and not in the user's own session.
    path_ = platform::serviceSocketPath();
    ASSERT_FALSE(path_.empty());
    ui_ = std::make_unique<ui::UIRenderer>(host_, clock_);
    ui_->init(1000, 800);
    ui_->setEnglish(1);
  }
  // Taken down against the order of use: the controls hold a reference to the bridge, and the
  // bridge's callbacks reach for the renderer.
  void TearDown() override {
    controls_.reset();
    bridge_.reset();
    ui_.reset();
  }

  // Without a probe the bridge looks at the socket itself; with one, the test dictates the service
  // state. May be called again in the same test: the new pair replaces the old.
  void makeBridge(std::shared_ptr<ServiceStateProbe> probe = nullptr) {
    ServiceBridge::Options options;
    options.post = [this](platform::gui::Task task) { return queue_.post(std::move(task)); };
    options.ui = [this] { return ui_.get(); };
    options.probe = std::move(probe);
    // Some states are tried up to 30 times; a pause of a millisecond keeps those tests short.
    options.attemptPause = std::chrono::milliseconds(1);
    // The tests here drive each connection themselves; the retry has tests of its own.
    options.retryPeriod = retryPeriod_;
    // The message is recorded before it is handled, so `received_` shows what the bridge delivered
    // even when the controls ignore it. The controls may be absent, because they are made after
    // the bridge and destroyed before it.
    options.onMessage = [this](json&& m) {
      received_.push_back(m);
      if (controls_) controls_->handleServiceMessage(m);
    };
    options.onLost = [this] {
      ++losses_;
      if (controls_) controls_->onBridgeLost();
    };
    bridge_ = std::make_unique<ServiceBridge>(std::move(options));
    controls_ = std::make_unique<HostControls>(
        *bridge_, [this] { return ui_.get(); }, host_);
    // Wired last, when any earlier controls are already gone, so the renderer's slots lead to the
    // controls just made.
    controls_->connectSlots(*ui_);
  }

  // The service's end of the next GUI connection, its registration checked; the probe's
  // connections, which close without a word, are passed over as the service does.
  static std::unique_ptr<ServiceSocket> acceptRegistered(ServiceSocket& listener) {
    // The GUI must open with two frames in this order: its registration with the process id, then
    // the request to update the shared configuration. They are compared as one run of bytes, so a
    // swapped, missing or altered frame fails.
    const Bytes reg = net::encodeServiceFrame(net::makeGuiRegister(::getpid()));
    const Bytes config =
        net::encodeServiceFrame(net::makeServiceMessage(net::service_type::kUpdateSharedConfig));
    Bytes expected = reg;
    expected.insert(expected.end(), config.begin(), config.end());
    for (;;) {
      std::unique_ptr<ServiceSocket> server = listener.accept();
      if (!server) return nullptr;
      const Bytes got = readBytes(*server, expected.size());
      // Nothing read means that the peer closed without a word, as a probe does, so the next
      // connection is taken. A connection that sent too little is not skipped: it fails the
      // comparison below.
      if (got.empty()) continue;
      EXPECT_EQ(got, expected);
      return server;
    }
  }
  // Accepts on a second thread, so the service's end is already being served while connect() is
  // called. `server` is written by that thread and read only after the join, which is why it needs
  // no lock.
  std::unique_ptr<ServiceSocket> connectAndRegister(ServiceSocket& listener) {
    std::unique_ptr<ServiceSocket> server;
    std::thread accepter([&] { server = acceptRegistered(listener); });
    bridge_->connect();
    accepter.join();
    EXPECT_TRUE(server);
    return server;
  }

  quendix::test::TempDir temp_{"qx-bridge"};
  fs::path root_;
  std::string path_;
  platform::FakeClock clock_;
  testing::FakeWindowHost host_;
  std::unique_ptr<ui::UIRenderer> ui_;
  // Declared before the bridge and so destroyed after it: the bridge's thread may still post while
  // the bridge is being destroyed.
  GuiQueue queue_;
  std::unique_ptr<ServiceBridge> bridge_;
  std::unique_ptr<HostControls> controls_;
  std::vector<json> received_;
  // Counts the reports of a loss, so that a test can tell one report from two.
  int losses_ = 0;
  // An hour means no retry within a test. A test about the retry shortens it before makeBridge(),
  // which copies it.
  std::chrono::milliseconds retryPeriod_ = std::chrono::hours(1);
};

// Walks the path through its four conditions: no file, a listener that answers, a file left
// without a listener, and something that is no socket.
TEST_F(ServiceBridgeTest, SocketProbeMapsTheSocketsAnswer) {
  SocketServiceStateProbe probe(path_);
  EXPECT_EQ(probe.probe(), ServiceState::kNotInstalled);
  {
    auto listener = ServiceSocket::listen(path_);
    ASSERT_TRUE(listener);
    EXPECT_EQ(probe.probe(), ServiceState::kRunning);
  }
  // The file stays after the listener went: nobody answers.
  EXPECT_EQ(probe.probe(), ServiceState::kStopped);
  // A directory exists at the path but can never be a service, so neither "not installed" nor
  // "stopped" would be true and the probe has to answer "unknown".
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(probe.probe(), ServiceState::kUnknown);
}

// No listener exists here, so each attempt the bridge makes must fail, and the number of failures
// in the log shows how long it holds out for each state.
TEST_F(ServiceBridgeTest, EachStateGivesItsTextsAndAttempts) {
  // `attempts` is the full number of tries for a state. Zero means the bridge gives up without
  // trying: waiting does not help when the service is missing, stopped or in an unknown state,
  // while a starting one gets the most patience (30).
  struct Row {
    ServiceState state;
    const char* statusEnglish;
    const char* statusTurkish;
    int attempts;
    const char* line;
  };
  const Row rows[] = {
      {ServiceState::kNotInstalled, "Host mode requires the Quendix service",
       "Host modu için servis gerekli", 0, "Service not installed — host mode unavailable"},
      {ServiceState::kStopped, "Quendix service stopped", "Servis durdurulmuş", 0,
       "Service stopped — host mode unavailable"},
      {ServiceState::kStartPending, "Service bridge unavailable", "Servis bağlantısı kurulamadı",
       30, "Service bridge unavailable (svc=START_PENDING) — host mode disabled"},
      {ServiceState::kStopPending, "Service bridge unavailable", "Servis bağlantısı kurulamadı", 10,
       "Service bridge unavailable (svc=STOP_PENDING) — host mode disabled"},
      {ServiceState::kRunning, "Service bridge unavailable", "Servis bağlantısı kurulamadı", 6,
       "Service bridge unavailable (svc=RUNNING) — host mode disabled"},
      {ServiceState::kUnknown, "Service bridge unavailable", "Servis bağlantısı kurulamadı", 0,
       "Service bridge unavailable (svc=UNKNOWN) — host mode disabled"},
  };
  for (const Row& row : rows) {
    for (int english : {1, 0}) {
      ui_->setEnglish(english);
      // A new collector for each pass starts the counts at zero, and it is in place before the
      // bridge so that no early line is missed.
      LogLines log;
      makeBridge(std::make_shared<FixedProbe>(row.state));
      bridge_->connect();
      const std::string name = serviceStateName(row.state);
      // The attempts run on the link thread; their outcome reaches the GUI thread posted.
      ASSERT_TRUE(queue_.pumpUntil([&] {
        return ui_->statusText == (english ? row.statusEnglish : row.statusTurkish);
      })) << name;
      EXPECT_EQ(ui_->statusText, english ? row.statusEnglish : row.statusTurkish) << name;
      EXPECT_EQ(log.count("Service status: " + name), 1) << name;
      EXPECT_EQ(log.count("failed (error=2, svc=" + name + ")"), row.attempts) << name;
      // The total is part of each failure line, such as "/30 failed", so this checks the announced
      // total as well as the count. In the rows with 0 attempts both this and the count above
      // demand that no such line exists.
      EXPECT_EQ(log.count("/" + std::to_string(row.attempts) + " failed"), row.attempts) << name;
      EXPECT_EQ(log.count(row.line), 1) << name;
      EXPECT_FALSE(bridge_->bridgeMode());
    }
  }
}

// Follows one bridge through its whole life: registration, a stream with bad frames, loss,
// reconnection on a server change, an edit while connected, and destruction.
TEST_F(ServiceBridgeTest, RegistersReadsEveryValidFrameOnceAndReportsTheLossOnce) {
  auto listener = ServiceSocket::listen(path_);
  ASSERT_TRUE(listener);
  LogLines log;
  makeBridge();
  auto server = connectAndRegister(*listener);
  ASSERT_TRUE(server);
  EXPECT_TRUE(bridge_->bridgeMode());
  EXPECT_EQ(log.count("Quendix|Service status: RUNNING"), 1);
  EXPECT_EQ(log.count("Quendix|Service pipe connected (attempt 1/6)"), 1);
  EXPECT_EQ(log.count("Connected to QuendixService — GUI bridge mode"), 1);
  EXPECT_TRUE(queue_.pumpUntil([&] { return ui_->statusText == "Connecting..."; }));

  // One stream with split frames, bad bodies and an oversized one between good frames.
  Bytes stream;
  auto add = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  add(frameOf(R"({"type":"config-updated","n":1})"));
  add(frameOf(""));
  add(frameOf("[1]"));
  add(frameOf("{bad"));
  // One byte over the limit. The reader must pass over the entire body, or it would take body
  // bytes for the next length and lose its place before the good frames that follow.
  Bytes big = frameOf(std::string(net::kMaxServiceBody + 1, '{'));
  add(big);
  add(frameOf(R"({"type":"nothing-known","n":2})"));
  add(frameOf(R"({"type":"state","n":3,"roomCode":"123456789","deviceId":"123 456 789",)"
              R"("hostStatus":"ready"})"));
  // Writes in pieces that ignore the frame borders. At 0 the remainder is 0, so 70001 bytes go
  // out; at 70001 and 70006 the remainders are 2 and 1, so 5 bytes each; at 70011 it is 0 again.
  // The big frame therefore reaches the reader in many pieces.
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(at % 3 == 0 ? 70001 : 5, stream.size() - at);
    ASSERT_TRUE(server->writeFrame(std::span<const uint8_t>(stream.data() + at, n)));
    at += n;
  }
  // The third good message is the last in the stream, so anything wrongly delivered from a bad
  // frame would already have been counted, and the exact size check after the wait would fail. The
  // unknown type is delivered too: the bridge does not filter by type.
  ASSERT_TRUE(queue_.pumpUntil([&] { return received_.size() >= 3; }));
  ASSERT_EQ(received_.size(), 3u);
  EXPECT_EQ(received_[0]["n"], 1);
  EXPECT_EQ(received_[1]["n"], 2);
  EXPECT_EQ(received_[2]["n"], 3);
  // 1048577 is the limit of 1048576 plus the one byte added above.
  EXPECT_EQ(log.count("Capture|Service frame too large (1048577 bytes) — skipped"), 1);
  // Only the array "[1]" is valid JSON that is not an object; the empty and the broken bodies must
  // not be logged under this text, or the count would be higher.
  EXPECT_EQ(log.count("Capture|Service message dropped: not an object"), 1);
  EXPECT_EQ(ui_->ownId, "123456789");
  EXPECT_EQ(ui_->ownIdDisplay, "123 456 789");
  EXPECT_EQ(ui_->statusText, "Ready for connection");

  // A pending request, then the service goes away.
  const Bytes request =
      net::encodeServiceFrame(net::makeApprovalRequest({"R9", "Viewer", "555", "", false, {}}));
  ASSERT_TRUE(server->writeFrame(request));
  ASSERT_TRUE(queue_.pumpUntil([&] { return ui_->approvalShown; }));
  // Closing the service's end is all the bridge gets to see of a service that dies.
  server.reset();
  ASSERT_TRUE(queue_.pumpUntil([&] { return losses_ == 1; }));
  EXPECT_FALSE(bridge_->bridgeMode());
  EXPECT_EQ(
      log.count("Capture|Service pipe disconnected — bridge mode lost, waiting for reconnect"), 1);
  EXPECT_EQ(log.count("Bridge lost — clearing stale approval request R9"), 1);
  EXPECT_EQ(controls_->pendingApprovalRequestId(), "");
  EXPECT_FALSE(ui_->approvalShown);
  EXPECT_EQ(ui_->statusText, "Service bridge unavailable");
  // While the bridge is down a message is refused and not kept for later.
  EXPECT_FALSE(bridge_->send(net::makeServiceMessage("x")));
  // Leaves time for a second report to be posted, which would push the count to 2. The retry is an
  // hour away, so nothing else can disturb the result.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  queue_.runAll();
  EXPECT_EQ(losses_, 1);

  // A server change reconnects at once, without waiting for the retry.
  ui_->onServerChanged("ws://127.0.0.1:1");
  // Checked without pumping: the line has to be written within the call itself.
  EXPECT_EQ(log.count("Server URL changed — reconnecting to service"), 1);
  // The listener queued the connection; its registration is read now.
  auto again = acceptRegistered(*listener);
  ASSERT_TRUE(again);
  EXPECT_TRUE(bridge_->bridgeMode());
  // One from the first connection and one from this: a reconnection starts counting its attempts
  // again at 1.
  EXPECT_EQ(log.count("Service pipe connected (attempt 1/6)"), 2);

  // With the bridge up, the same edit only notifies the service and says what is true: the
  // service keeps the server it was started with.
  ui_->onServerChanged("ws://127.0.0.1:2");
  EXPECT_EQ(ui_->statusMessage,
            "Server saved — your new connections use it; the background service keeps the "
            "server it was started with");
  EXPECT_EQ(ui_->statusMessageKind, 3);
  const Bytes config =
      net::encodeServiceFrame(net::makeServiceMessage(net::service_type::kUpdateSharedConfig));
  // The registration was already read from this connection, so the next bytes must be the notice
  // about the edit.
  EXPECT_EQ(readBytes(*again, config.size()), config);

  // Destroying the bridge while connected joins the reader at once.
  const auto before = std::chrono::steady_clock::now();
  controls_.reset();
  bridge_.reset();
  // The reader is waiting on an open socket and the other end stays silent, so destruction has to
  // wake it; without that, the join would hang.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

TEST_F(ServiceBridgeTest, ALossEndsTheServicesSessionsAndTheBridgeComesBackByItself) {
  // Set before makeBridge(), which copies it. Short, so that the link thread comes back by itself
  // within the test.
  retryPeriod_ = std::chrono::milliseconds(20);
  auto listener = ServiceSocket::listen(path_);
  ASSERT_TRUE(listener);
  LogLines log;
  makeBridge();
  auto server = connectAndRegister(*listener);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->writeFrame(net::encodeServiceFrame(
      json{{"type", "state"}, {"hostStatus", "ready"}, {"roomCode", "123456789"}})));
  for (const char* id : {"S1", "S2"}) {
    net::ViewerConnectedMessage viewer;
    viewer.sessionId = id;
    viewer.viewerName = id;
    // The second character of the id makes the viewers differ: S1 gets the code 555000001 and
    // starts at 00:00:01, S2 gets 555000002 and starts at 00:00:02.
    viewer.viewerCode = std::string("55500000") + id[1];
    viewer.connectionTimestamp = std::string("2026-01-01T00:00:0") + id[1] + "Z";
    ASSERT_TRUE(server->writeFrame(net::encodeServiceFrame(net::makeViewerConnected(viewer))));
  }
  ASSERT_TRUE(queue_.pumpUntil([&] { return ui_->activeSessions.size() == 2; }));
  EXPECT_TRUE(ui_->connected);
  EXPECT_EQ(host_.timers.count(ui::UIRenderer::kSessionClockTimer), 1u);
  // Ninety seconds on a clock that starts at 2026-01-01T00:00:00Z: S1, begun at second 1, has
  // lasted 89 s when the service goes, and S2, begun at second 2, 88 s.
  clock_.setWallMs(clock_.wallMs() + 90'000);

  // The service goes: its sessions end with it, each record with its duration, and the loss is
  // a warning; nothing says "Online". Retries find nobody meanwhile.
  listener.reset();
  // The listener went first: with a retry every 20 ms, the link thread could otherwise connect to
  // it again right after this close.
  server.reset();
  ASSERT_TRUE(queue_.pumpUntil([&] { return losses_ == 1; }));
  EXPECT_TRUE(ui_->activeSessions.empty());
  EXPECT_FALSE(ui_->connected);
  EXPECT_EQ(host_.timers.count(ui::UIRenderer::kSessionClockTimer), 0u);
  for (const ConnectionRecord& record : ui_->connectionHistory.snapshot()) {
    EXPECT_EQ(record.direction, "incoming");
    EXPECT_EQ(record.durationSec, record.partnerId == "555000001" ? 89 : 88) << record.partnerId;
  }
  EXPECT_EQ(log.count("Bridge lost — session S1 ended with it"), 1);
  EXPECT_EQ(ui_->statusText, "Service bridge unavailable");
  EXPECT_TRUE(ui_->statusTextWarning);
  EXPECT_EQ(ui_->ownId, "");
  // A language switch must rebuild the current status in the other language and keep it marked as
  // a warning.
  ui_->setEnglish(0);
  EXPECT_EQ(ui_->statusText, "Servis bağlantısı kurulamadı");
  EXPECT_TRUE(ui_->statusTextWarning);
  ui_->setEnglish(1);

  // The service is back: the link thread finds it by itself and registers.
  listener = ServiceSocket::listen(path_);
  ASSERT_TRUE(listener);
  // Nobody called connect() again; the registration read here comes from the retry alone, which
  // the "retry" wording in the log confirms further down.
  auto again = acceptRegistered(*listener);
  ASSERT_TRUE(again);
  ASSERT_TRUE(queue_.pumpUntil([&] { return ui_->statusText == "Connecting..."; }));
  EXPECT_TRUE(bridge_->bridgeMode());
  EXPECT_FALSE(ui_->statusTextWarning);
  EXPECT_EQ(log.count("Service pipe connected (retry "), 1);
  ASSERT_TRUE(again->writeFrame(net::encodeServiceFrame(
      json{{"type", "state"}, {"hostStatus", "ready"}, {"roomCode", "123456789"}})));
  ASSERT_TRUE(queue_.pumpUntil([&] { return ui_->statusText == "Ready for connection"; }));
  EXPECT_EQ(ui_->ownId, "123456789");
  EXPECT_TRUE(bridge_->send(net::makeServiceMessage("x")));

  // Destroying the bridge while it waits to retry ends at once.
  listener.reset();
  again.reset();
  ASSERT_TRUE(queue_.pumpUntil([&] { return losses_ == 2; }));
  const auto before = std::chrono::steady_clock::now();
  controls_.reset();
  bridge_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

// A socket at the right path is not enough: the bridge must refuse a listener run by another user.
// A forked child plays that user, and the test waits until it listens.
TEST_F(ServiceBridgeTest, AnotherUsersListenerIsRefusedOnEveryAttempt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as uid 65534";
  const fs::path shared = root_ / "shared";
  fs::create_directory(shared);
  fs::permissions(root_, fs::perms::all);
  // The child gives up root before it creates the socket, so it needs to pass through the outer
  // folder and write in this one.
  fs::permissions(shared, fs::perms::all);
  const std::string path = (shared / "sock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The group is changed first, because after setuid the process no longer has the right to do
    // it. The child leaves through _exit, so that the test's own cleanup does not run a second
    // time in the copy.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto listener = ServiceSocket::listen(path);
    (void)!::write(ready[1], listener ? "r" : "f", 1);
    ::sleep(30);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child reports 'r' for listening or 'f' for failed. If the child ends early,
  // both write ends are closed and the read returns 0, so the test fails here and does not hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');
  LogLines log;
  ServiceBridge::Options options;
  options.post = [this](platform::gui::Task task) { return queue_.post(std::move(task)); };
  options.ui = [this] { return ui_.get(); };
  // The child's socket is not at the default path, so the bridge is told where to look.
  options.socketPath = path;
  options.attemptPause = std::chrono::milliseconds(1);
  ServiceBridge bridge(std::move(options));
  bridge.connect();
  ASSERT_TRUE(queue_.pumpUntil([&] { return ui_->statusText == "Service bridge unavailable"; }));
  ::kill(child, SIGKILL);
  // The child is killed and reaped before the checks, so their outcome cannot leave it running.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(bridge.bridgeMode());
  // Six tries, as for any service that is running, since this one does answer. The error is 1
  // here, against 2 in the test where nobody listens.
  EXPECT_EQ(log.count("failed (error=1, svc=RUNNING)"), 6);
  EXPECT_EQ(ui_->statusText, "Service bridge unavailable");
}

TEST_F(ServiceBridgeTest, HostControlsSendWhatTheUserDecides) {
  auto listener = ServiceSocket::listen(path_);
  ASSERT_TRUE(listener);
  LogLines log;
  makeBridge();
  auto server = connectAndRegister(*listener);
  ASSERT_TRUE(server);
  // Requests are handed straight to the controls, while the answers are read from the real socket.
  // Frames are read in the order sent, so a message too many shows up as a mismatch at the next
  // read.
  auto deliver = [&](const json& m) { controls_->handleServiceMessage(m); };
  auto nextSent = [&]() -> json {
    const Bytes head = readBytes(*server, 4);
    if (head.size() != 4) return nullptr;
    // Puts the length together from four bytes, lowest first. The top byte is widened to unsigned
    // before the shift, since 128 or more shifted by 24 does not fit a signed int.
    const uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (uint32_t(head[3]) << 24);
    const Bytes body = readBytes(*server, n);
    return json::parse(std::string(body.begin(), body.end()));
  };

  // Accept with audio off: the exact message, once, however often Accept is pressed.
  deliver(net::makeApprovalRequest({"R1", "Ayşe", "111", "", false, {}}));
  EXPECT_EQ(controls_->pendingApprovalRequestId(), "R1");
  EXPECT_TRUE(ui_->approvalShown);
  ui_->approveAudio = false;
  ui_->onApprove();
  // The second press must send nothing: the next frame read after this answer has to be the
  // rejection of R2.
  ui_->onApprove();
  EXPECT_EQ(net::serviceMessageText(nextSent()),
            R"({"decision":"approve","permissions":{"audioAllowed":false,)"
            R"("fileTransferAllowed":true,"inputAllowed":true,"videoAllowed":true},)"
            R"("requestId":"R1","type":"approval-response","version":1})");
  EXPECT_FALSE(ui_->approvalShown);
  EXPECT_EQ(log.count("Capture|User approved connection: reqId=R1"), 1);

  deliver(net::makeApprovalRequest({"R2", "B", "222", "", false, {}}));
  ui_->onReject();
  EXPECT_EQ(net::serviceMessageText(nextSent()),
            R"({"decision":"reject","requestId":"R2","type":"approval-response","version":1})");
  deliver(net::makeApprovalRequest({"R3", "C", "333", "", false, {}}));
  // Called directly in place of waiting for the time to run out; it must send an answer for R3 as
  // a click would.
  controls_->approvalTimedOut();
  EXPECT_EQ(nextSent()["requestId"], "R3");
  EXPECT_EQ(log.count("Approval timeout — auto-rejecting request R3"), 1);
  EXPECT_FALSE(ui_->approvalShown);

  // Per-viewer controls, each one message; disconnect-all sends nothing.
  ui_->onDisconnectAll();
  EXPECT_EQ(log.count("Quendix|Disconnect requested — bridge mode, no-op"), 1);
  // Pairs each slot of the renderer with the action it must send. Disconnect-all sent nothing if
  // the first frame read here is the one for video.
  const std::pair<std::function<void(const std::string&)>*, const char*> controls[] = {
      {&ui_->onToggleVideo, "toggle-video"},
      {&ui_->onToggleAudio, "toggle-audio"},
      {&ui_->onToggleInput, "toggle-input"},
      {&ui_->onToggleFileTransfer, "toggle-file-transfer"},
      {&ui_->onDisconnectSession, "disconnect"}};
  for (const auto& [slot, action] : controls) {
    (*slot)("S1");
    const json sent = nextSent();
    EXPECT_EQ(sent, net::makeSessionControl("S1", action)) << action;
  }

  // Presence: newest first, each once, never a name; page 0 and 1 arm the timer, others kill it.
  constexpr const char* A = "100000001";
  constexpr const char* B = "100000002";
  constexpr const char* C = "100000003";
  // Read newest first, the records are A, B, "", A, C, Alice, B. Dropping the empty entry, the
  // name and the repeats leaves A, B, C, the order expected below.
  for (const char* id : {B, "Alice", C, A, "", B, A}) {  // added oldest first
    ConnectionRecord r;
    r.partnerId = id;
    r.direction = "outgoing";
    // The day is the number of records so far plus one, so each record is dated later than those
    // before it.
    r.timestamp = std::string("2026-01-0") +
                  std::to_string(ui_->connectionHistory.snapshot().size() + 1) + "T00:00:00Z";
    if (r.partnerId.empty()) {
      // addRecord refuses a record without an ID: put it first directly.
      std::vector<ConnectionRecord> all = ui_->connectionHistory.snapshot();
      all.insert(all.begin(), r);
      ui_->connectionHistory.replaceRecords(std::move(all));
    } else {
      ui_->connectionHistory.addRecord(r);
    }
  }
  ui_->onPageChanged(1);
  EXPECT_EQ(nextSent()["codes"], json::array({A, B, C}));
  EXPECT_EQ(host_.timers.count(HostControls::kPresenceTimer), 1u);
  EXPECT_EQ(host_.timers[HostControls::kPresenceTimer], 10000);
  ui_->onPageChanged(3);
  EXPECT_EQ(host_.timers.count(HostControls::kPresenceTimer), 0u);
  ui_->onSettingsSaved();
  // This being the next frame also shows that the change to page 3 sent no query.
  EXPECT_EQ(nextSent(), net::makeServiceMessage(net::service_type::kUpdateSharedConfig));
  // Keeps the place of the first appearance. "vm" is dropped as a name, and "12345" shows that
  // digits alone do not make a code.
  EXPECT_EQ(HostControls::presenceCodes({A, B, A, "vm", C, B, "12345"}),
            (std::vector<std::string>{A, B, C}));
}

// The bridge is never connected here: messages go straight to the controls, so what is tested is
// their effect on the renderer alone.
TEST_F(ServiceBridgeTest, ServiceMessagesDriveTheRenderer) {
  makeBridge(std::make_shared<FixedProbe>(ServiceState::kNotInstalled));
  LogLines log;
  auto deliver = [&](const std::string& text) {
    controls_->handleServiceMessage(json::parse(text));
  };
  // The state table.
  struct StateRow {
    const char* message;
    const char* ownId;
    const char* english;
    const char* turkish;
  };
  // A known hostStatus decides by itself; an unknown or absent one leaves it to the flags. The ID
  // is shown only for ready and connecting states and is blank otherwise, even when a roomCode
  // came. In the last row each value has the wrong type: "yes" does not count as connected, nor 9
  // as a code.
  const StateRow rows[] = {
      {R"({"hostStatus":"ready","roomCode":"123456789"})", "123456789", "Ready for connection",
       "Bağlantı için hazır"},
      {R"({"hostStatus":"recovering-bootstrap","roomCode":"1"})", "", "Recovering connection...",
       "Bağlantı kurtarılıyor..."},
      {R"({"hostStatus":"reconnecting-session","roomCode":"1"})", "", "Reconnecting...",
       "Yeniden bağlanıyor..."},
      {R"({"hostStatus":"offline","roomCode":"1"})", "", "Device is offline", "Cihaz çevrimdışı"},
      {R"({"hostStatus":"connecting","roomCode":"7"})", "7", "Connecting...", "Bağlanıyor..."},
      {R"({"hostStatus":"other","roomValid":true,"roomCode":"8"})", "8", "Ready for connection",
       "Bağlantı için hazır"},
      {R"({"recovering":true,"roomCode":"8"})", "", "Recovering connection...",
       "Bağlantı kurtarılıyor..."},
      {R"({"signalingConnected":false,"roomCode":"8"})", "", "Reconnecting...",
       "Yeniden bağlanıyor..."},
      {R"({"signalingConnected":true,"roomCode":"9"})", "9", "Connecting...", "Bağlanıyor..."},
      {R"({"signalingConnected":"yes","roomValid":1,"roomCode":9})", "", "Reconnecting...",
       "Yeniden bağlanıyor..."},
  };
  for (const StateRow& row : rows) {
    for (int english : {1, 0}) {
      ui_->setEnglish(english);
      json m = json::parse(row.message);
      m["type"] = "state";
      controls_->handleServiceMessage(m);
      EXPECT_EQ(ui_->ownId, row.ownId) << row.message;
      EXPECT_EQ(ui_->statusText, english ? row.english : row.turkish) << row.message;
      // No row carries a deviceId, so there is no display form.
      EXPECT_EQ(ui_->ownIdDisplay, "") << row.message;
    }
  }
  EXPECT_GE(log.count("status=(legacy)"), 2);
  ui_->setEnglish(1);

  // Requests: the second replaces the first; "ad" only from an object; dismissals.
  deliver(R"({"type":"approval-request","requestId":"R1","viewerName":"One","ad":"x"})");
  EXPECT_TRUE(ui_->approvalShown);
  // An "ad" that is not an object is ignored, and the request is still shown.
  EXPECT_TRUE(ui_->ad.id.empty());
  deliver(R"({"type":"approval-request","requestId":"R2","viewerName":"Two",
              "ad":{"id":"ad7","title":"T","durationSec":5}})");
  EXPECT_EQ(controls_->pendingApprovalRequestId(), "R2");
  EXPECT_EQ(ui_->approvalViewerName, "Two");
  EXPECT_EQ(ui_->ad.id, "ad7");
  EXPECT_EQ(ui_->ad.durationSec, 5);
  deliver(R"({"type":"approval-dismissed","requestId":"R1","reason":"viewer-left"})");
  // A late dismissal of R1 must not close R2, which has replaced it; below, a dismissal without an
  // id closes whatever is pending.
  EXPECT_TRUE(ui_->approvalShown);
  EXPECT_EQ(controls_->pendingApprovalRequestId(), "R2");
  deliver(R"({"type":"approval-dismissed"})");
  EXPECT_FALSE(ui_->approvalShown);
  EXPECT_EQ(controls_->pendingApprovalRequestId(), "");
  // Without the bridge, answers send nothing and still close.
  deliver(R"({"type":"approval-request","requestId":"R5"})");
  ui_->onApprove();
  EXPECT_EQ(controls_->pendingApprovalRequestId(), "");

  // Viewers: a connection under the pending id resolves it after the entry was added.
  deliver(R"({"type":"approval-request","requestId":"S1","viewerName":"V"})");
  deliver(R"({"type":"viewer-connected","sessionId":"S1","viewerName":"V","viewerCode":"111",
              "connectionTimestamp":"2026-02-01T10:00:00Z","connectedAtUnix":1769940000})");
  EXPECT_FALSE(ui_->approvalShown);
  EXPECT_EQ(controls_->pendingApprovalRequestId(), "");
  ASSERT_EQ(ui_->activeSessions.size(), 1u);
  EXPECT_EQ(log.count("Approval resolved by connection: reqId=S1 session=S1"), 1);
  auto incoming = [&](const std::string& code) {
    int n = 0;
    for (const auto& r : ui_->connectionHistory.snapshot()) {
      n += r.direction == "incoming" && r.partnerId == code ? 1 : 0;
    }
    return n;
  };
  // The viewer counts as one incoming record. Both times in the message mean the same moment:
  // 1769940000 is 2026-02-01T10:00:00Z.
  EXPECT_EQ(incoming("111"), 1);
  // A replay of a listed viewer: nothing new.
  deliver(R"({"type":"viewer-connected","sessionId":"S1","viewerName":"V","viewerCode":"111",
              "connectionTimestamp":"2026-02-01T10:00:00Z","replay":true})");
  EXPECT_EQ(ui_->activeSessions.size(), 1u);
  EXPECT_EQ(incoming("111"), 1);
  // A replay after the GUI restarted: the entry, no second record.
  ui_->activeSessions.clear();
  deliver(R"({"type":"viewer-connected","sessionId":"S1","viewerName":"V","viewerCode":"111",
              "connectionTimestamp":"2026-02-01T10:00:00Z","replay":true})");
  // The list was emptied but the history kept, which is how things stand after a restart; the
  // replay must restore only the list.
  EXPECT_EQ(ui_->activeSessions.size(), 1u);
  EXPECT_EQ(incoming("111"), 1);
  // A new session of the same viewer: entry and record; no time stamp: now.
  deliver(R"({"type":"viewer-connected","sessionId":"S2","viewerName":"V","viewerCode":"111"})");
  EXPECT_EQ(ui_->activeSessions.size(), 2u);
  EXPECT_EQ(incoming("111"), 2);
  // The newest record is in front, and a time such as 2026-02-01T10:00:00Z has 20 characters, so a
  // stamp was filled in.
  EXPECT_EQ(ui_->connectionHistory.snapshot().front().timestamp.size(), 20u);

  deliver(R"({"type":"viewer-state","sessionId":"S2","hasInputControl":false,"videoPaused":true})");
  // A reference into the list, good only while the list does not change; after later messages the
  // entry is fetched again.
  const ui::ActiveSession& s2 = ui_->activeSessions.back();
  EXPECT_EQ(s2.sessionId, "S2");
  EXPECT_FALSE(s2.inputControl);
  EXPECT_TRUE(s2.videoPaused);
  // Fields missing from the message keep their values: sound on and file transfer allowed.
  EXPECT_FALSE(s2.audioMuted);
  EXPECT_TRUE(s2.fileTransferAllowed);
  deliver(R"({"type":"viewer-profile","sessionId":"S2","connectionRoute":"Relay"})");
  EXPECT_EQ(ui_->activeSessions.back().route, "Relay");
  EXPECT_EQ(log.count("[ROUTE-IPC] handler fired sid=S2 route='Relay'"), 1);

  // Presence marks every record of a partner; non-booleans are skipped.
  deliver(R"({"type":"presence-result","presence":{"111":true,"999":"x"}})");
  for (const auto& r : ui_->connectionHistory.snapshot()) {
    if (r.partnerId == "111") {
      EXPECT_TRUE(r.online);
    }
  }
  deliver(R"({"type":"viewer-disconnected","sessionId":"S2"})");
  EXPECT_EQ(ui_->activeSessions.size(), 1u);

  deliver(R"({"type":"config-updated"})");
  EXPECT_EQ(log.count("Capture|Service config updated"), 1);
  // Unknown types, a missing type and non-objects change nothing and throw nothing.
  EXPECT_NO_THROW(deliver(R"({"type":"unknown"})"));
  EXPECT_NO_THROW(deliver(R"({"type":7})"));
  EXPECT_NO_THROW(controls_->handleServiceMessage(json::array()));
  // A known type with fields of the wrong kind must be survived too, not only messages that are
  // foreign as a whole.
  EXPECT_NO_THROW(deliver(R"({"type":"viewer-connected","sessionId":5,"replay":"no"})"));
}

}  // namespace
}  // namespace quendix::app
