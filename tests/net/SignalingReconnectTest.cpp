/*
 * Tests how the client wins back a lost session: it waits, opens a second socket, sends a
 * reconnect frame with its session id, and takes that socket over once the server answers
 * "reconnected". The fixture starts each test with a joined viewer, and the backoff timer fires
 * only when a test calls runNext, so delays are checked as numbers and not waited for. From there
 * the tests take the ways the cycle can end: success, refusal, too many attempts, or a disconnect
 * or destruction at each stage. Connections are counted over the server's whole life, so the first
 * is the original socket and the second the first resume. The last test covers the real timer
 * thread.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/SignalingClient.h"
#include "net/support/EventRecorder.h"
#include "net/support/ManualTimer.h"
#include "net/support/ScriptServer.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The frame when the server gave no resumeSecret; with one, the text differs and this constant
// does not match.
constexpr const char* kReconnectFrame = R"({"sessionId":"s-1","type":"reconnect"})";

// Waits (bounded) until `predicate` holds; the resume runs on socket threads.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
  // A steady clock keeps the limit right if the system time is changed. The predicate is tried
  // before the deadline is looked at, so it runs at least once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A viewer session on a scripted server whose resume timer is driven by the test.
class SignalingReconnectTest : public ::testing::Test {
 protected:
  // Also called by hand from a test that needs a second client on the same server, so it waits for
  // counts relative to what was there before. Assigning the new client destroys any old one.
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    client = std::make_unique<SignalingClient>(server.url(),
                                               std::make_unique<test::ManualTimer>(timers));
    events.attach(*client, {"open", "disconnected", "reconnecting", "reconnect-failed",
                            "reconnected", "room-joined", "marker"});
    const size_t opened = server.openCount();
    const size_t joined = events.count("room-joined");
    client->connect();
    auto id = server.waitOpen(opened + 1);
    ASSERT_TRUE(id);
    mainConnection = *id;
    // The session id is what makes a later loss resumable; without one the client would just
    // report "disconnected".
    server.send(mainConnection, R"({"type":"room-joined","sessionId":"s-1"})");
    ASSERT_NE(events.waitFor("room-joined", joined + 1).type, "absent");
  }

  // The main socket goes away without a close from the client: the first resume is scheduled.
  void loseMainSocket() {
    // Counts are taken before the drop, so the helper also works for a second loss in the same
    // test.
    const size_t reconnecting = events.count("reconnecting");
    const size_t scheduled = timers->scheduledCount();
    server.drop(mainConnection);
    ASSERT_NE(events.waitFor("reconnecting", reconnecting + 1).type, "absent");
    // The handler runs just after the timer is armed, without the client's lock.
    ASSERT_TRUE(eventually([&] { return timers->scheduledCount() == scheduled + 1; }));
  }

  // Looks through all frames the server has received, so n is the total for the test, not the
  // number since the last call.
  bool reconnectFrameArrived(size_t n) {
    return eventually([&] {
      size_t seen = 0;
      for (const auto& frame : server.frames()) seen += frame.text == kReconnectFrame ? 1 : 0;
      return seen >= n;
    });
  }

  test::LogCapture log{"Signaling"};
  test::ScriptServer server;
  std::shared_ptr<test::ManualTimer::Queue> timers = std::make_shared<test::ManualTimer::Queue>();
  test::EventRecorder events;
  // Declared after the log, server, timers and recorder, so it is destroyed before them and they
  // outlast its shutdown.
  std::unique_ptr<SignalingClient> client;
  // The socket loseMainSocket drops. A test that moves the session to another socket must update
  // it first.
  signal::ConnectionId mainConnection = 0;
};

// Runs the whole cycle against a stopped server: ten attempts, each announced by "reconnecting",
// then one final failure that clears the session.
TEST_F(SignalingReconnectTest, BackoffTenAttemptsThenExhausted) {
  server.stop();  // drops the main socket and refuses every resume socket
  ASSERT_NE(events.waitFor("reconnecting").type, "absent");
  for (size_t attempt = 1; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    // The next delay is armed from another thread once the refused attempt has ended, so the test
    // must see it before running it.
    ASSERT_TRUE(eventually([&] { return timers->scheduledCount() == attempt; }));
    ASSERT_TRUE(timers->runNext());
    // The tenth attempt has no successor; its failure leads to "reconnect-failed" instead.
    if (attempt < 10) {
      ASSERT_NE(events.waitFor("reconnecting", attempt + 1).type, "absent");
    }
  }
  const auto failed = events.waitFor("reconnect-failed");
  EXPECT_EQ(failed.payload, (json{{"reason", "max-attempts-exhausted"}}));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(timers->scheduledCount(), 10u) << "no eleventh delay";
  // The delay doubles from one second and is capped at thirty: the fifth is 16000 ms, and the
  // sixth would be 32000 but becomes 30000.
  const std::vector<std::chrono::milliseconds> expected = {
      1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms, 30000ms, 30000ms, 30000ms};
  EXPECT_EQ(timers->delays, expected);
  for (size_t n = 1; n <= 10; ++n) {
    EXPECT_EQ(events.waitFor("reconnecting", n, 0ms).payload, (json{{"attempt", n}, {"max", 10}}));
  }
  EXPECT_EQ(events.count("reconnect-failed"), 1u);
  EXPECT_EQ(client->sessionId(), "");
  EXPECT_EQ(client->roomCode(), "");
  EXPECT_FALSE(client->isReconnecting());
  EXPECT_TRUE(log.contains("Reconnecting in 1000ms (attempt 1/10)"));
  EXPECT_TRUE(log.contains("Reconnecting in 30000ms (attempt 10/10)"));
  EXPECT_TRUE(log.contains("Max reconnect attempts reached — terminal failure"));
}

TEST_F(SignalingReconnectTest, ResumeSwapsTheSocketWithoutAnOpenEvent) {
  // Answers with broken JSON and an unknown type before the real reply. The resume must pass over
  // both and go on waiting, not take them for a refusal.
  server.setResponder([](test::ScriptServer& s, signal::ConnectionId id, const std::string& t) {
    if (t != kReconnectFrame) return;
    s.send(id, "garbage");
    s.send(id, R"({"type":"unrelated"})");
    s.send(id, R"({"type":"reconnected","role":"viewer","code":"123456789"})");
  });
  loseMainSocket();
  EXPECT_FALSE(client->isConnected());
  // Runs the held resume at once instead of after its 1000 ms.
  ASSERT_TRUE(timers->runNext());
  ASSERT_NE(events.waitFor("reconnected").type, "absent");
  EXPECT_TRUE(client->isConnected());
  EXPECT_FALSE(client->isReconnecting());
  EXPECT_EQ(client->roomCode(), "123456789");
  EXPECT_EQ(client->role(), "viewer");
  EXPECT_EQ(client->sessionId(), "s-1");
  // The one "open" is from SetUp; a resumed session announces itself as "reconnected" only.
  EXPECT_EQ(events.count("open"), 1u);
  EXPECT_TRUE(log.contains("Reconnected successfully"));

  // The resume socket is now the main socket, for sending and for receiving.
  const auto resumed = server.waitOpen(2);
  ASSERT_TRUE(resumed);
  client->send(json{{"type", "after-resume"}});
  server.send(*resumed, R"({"type":"marker"})");
  ASSERT_NE(events.waitFor("marker").type, "absent");
  // back() is valid here: the server answered a reconnect frame, so its list already holds at
  // least that one.
  ASSERT_TRUE(
      eventually([&] { return server.frames().back().text == R"({"type":"after-resume"})"; }));
  EXPECT_EQ(server.frames().back().connection, *resumed);

  // A later loss starts counting from attempt 1 again.
  mainConnection = *resumed;
  loseMainSocket();
  EXPECT_EQ(events.waitFor("reconnecting", 2, 0ms).payload, (json{{"attempt", 1}, {"max", 10}}));
  EXPECT_EQ(timers->delays.back(), 1000ms);
}

// A refusal ends the cycle at once. The reported reason is the answer's "reason", else its
// "message", else a default by type: "reconnect-error" for an error, "session-expired" for that
// type.
TEST_F(SignalingReconnectTest, RejectedResumeFallbackReasons) {
  struct Case {
    const char* answer;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"type":"error"})", "reconnect-error"},
      {R"({"type":"session-expired"})", "session-expired"},
      {R"({"type":"error","reason":"rate-limited"})", "rate-limited"},
      {R"({"type":"error","message":"m"})", "m"},
      {R"({"type":"session-expired","reason":"r"})", "r"},
  };
  size_t resumes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Copied into the responder, which stays set on the server after this pass of the loop has
    // ended.
    const std::string answer = c.answer;
    server.setResponder(
        [answer](test::ScriptServer& s, signal::ConnectionId id, const std::string& t) {
          if (t == kReconnectFrame) s.send(id, answer);
        });
    if (resumes > 0) {
      // A fresh session on a fresh main socket for each case.
      events.clear();
      client->connect();
      // Each finished case used two connections, its main socket and its resume socket. After one
      // case the new main socket is therefore the third, 2 * 1 + 1.
      auto id = server.waitOpen(2 * resumes + 1);
      ASSERT_TRUE(id);
      mainConnection = *id;
      server.send(mainConnection, R"({"type":"room-joined","sessionId":"s-1"})");
      ASSERT_NE(events.waitFor("room-joined").type, "absent");
    }
    const size_t closedBefore = server.closedCount();
    const size_t scheduledBefore = timers->scheduledCount();
    loseMainSocket();
    ASSERT_TRUE(timers->runNext());
    ++resumes;
    EXPECT_EQ(events.waitFor("reconnect-failed").payload, (json{{"reason", c.reason}}));
    EXPECT_TRUE(log.waitFor(std::string("Reconnect rejected by server: ") + c.reason +
                            " — firing reconnect-failed"));
    EXPECT_EQ(client->sessionId(), "");
    EXPECT_FALSE(client->isReconnecting());
    // Two closes: the main socket dropped by the server and the resume socket closed by the
    // client.
    EXPECT_TRUE(server.waitClosed(closedBefore + 2)) << "the client closed the resume socket";
    // Just the one delay from the loss itself; a refused resume is not tried again.
    EXPECT_EQ(timers->scheduledCount(), scheduledBefore + 1);
  }
}

// The resumeSecret from room-joined is kept for the reconnect frame, but is taken out of the
// message before the handlers get it and stays out of the log.
TEST_F(SignalingReconnectTest, ResumeSendsTheSecretTheHandlersNeverSee) {
  // The handler may call the client: it runs after the unlock.
  client->on("reconnecting", [this](const json&) { events.add("role", json(client->role())); });
  server.send(mainConnection, R"({"type":"room-joined","sessionId":"s-2","resumeSecret":"k9"})");
  EXPECT_EQ(events.waitFor("room-joined", 2).payload,
            (json{{"type", "room-joined"}, {"sessionId", "s-2"}}));
  const size_t scheduled = timers->scheduledCount();
  server.drop(mainConnection);
  ASSERT_TRUE(eventually([&] { return timers->scheduledCount() == scheduled + 1; }));
  EXPECT_EQ(events.waitFor("role").payload, "viewer");
  ASSERT_TRUE(timers->runNext());
  ASSERT_TRUE(eventually([&] {
    for (const auto& frame : server.frames()) {
      // The new session id replaces the one from SetUp, and the secret comes first because keys
      // are sorted.
      if (frame.text == R"({"resumeSecret":"k9","sessionId":"s-2","type":"reconnect"})") return true;
    }
    return false;
  }));
  EXPECT_FALSE(log.contains("k9")) << "the secret is never logged";
}

// Disconnecting clears the session but leaves the armed task in the queue. When the task runs, it
// finds no session, reports the failure and opens no socket.
TEST_F(SignalingReconnectTest, DisconnectDuringTheWait) {
  loseMainSocket();
  client->disconnect();
  ASSERT_TRUE(timers->runNext());
  EXPECT_EQ(events.waitFor("reconnect-failed").payload,
            (json{{"reason", "session-expired-during-reconnect"}}));
  EXPECT_TRUE(log.contains("Reconnect aborted — session expired during backoff"));
  std::this_thread::sleep_for(100ms);
  // The one connection is the main socket from SetUp.
  EXPECT_EQ(server.openCount(), 1u) << "no resume socket";
}

TEST_F(SignalingReconnectTest, DestructionDuringTheWait) {
  loseMainSocket();
  const size_t before = events.events().size();
  client.reset();
  ASSERT_TRUE(timers->runNext());  // a late timer: it still holds the state, which is dead
  std::this_thread::sleep_for(100ms);
  // No handler may run once the client is gone, not even to report the abandoned resume.
  EXPECT_EQ(events.events().size(), before);
  EXPECT_EQ(server.openCount(), 1u);
}

// Here the resume socket is open and its frame sent, but no answer comes. Ending the client at
// that point must close this socket too, raise no event and arm no new delay.
TEST_F(SignalingReconnectTest, DisconnectOrDestructionDuringTheAttempt) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destruction" : "disconnect");
    if (destroy) {
      SetUp();  // a new client and session on the same server
      // A fatal failure inside SetUp returns from SetUp alone, so the test has to look for it and
      // stop itself.
      if (HasFatalFailure()) return;
    }
    const size_t opened = server.openCount();
    const size_t closed = server.closedCount();
    loseMainSocket();
    ASSERT_TRUE(timers->runNext());  // the server never answers this attempt
    ASSERT_TRUE(server.waitOpen(opened + 1));
    // The second pass expects two, since the frame from the first pass is still in the server's
    // list.
    ASSERT_TRUE(reconnectFrameArrived(destroy ? 2 : 1));
    // Taken while the attempt hangs, so anything counted beyond this was caused by the disconnect
    // or destruction.
    const size_t scheduled = timers->scheduledCount();
    const size_t before = events.events().size();
    if (destroy) {
      client.reset();
    } else {
      client->disconnect();
    }
    EXPECT_TRUE(server.waitClosed(closed + 2)) << "the resume socket is closed";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(timers->scheduledCount(), scheduled) << "no further attempt";
    EXPECT_EQ(events.events().size(), before);
  }
}

// The real timer, with short delays: order by due time, and release from inside its own task.
TEST(ThreadSignalingTimerTest, RunsByDueTimeAndSurvivesReleaseFromItsTask) {
  // The timer is declared after the state its tasks refer to, so at scope exit it would be
  // destroyed first.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  auto timer = std::make_unique<ThreadSignalingTimer>();
  auto record = [&](int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
    changed.notify_all();
  };
  // Scheduled out of order on purpose: 60, 1, 30 and 80 ms must run as 1, 2, 3, 4.
  timer->schedule(60ms, [&] { record(3); });
  timer->schedule(1ms, [&] { record(1); });
  timer->schedule(30ms, [&] { record(2); });
  timer->schedule(80ms, [&] {
    // The timer's destructor runs on the thread it would normally wait for, so it must not join
    // itself. The running task must also stay alive after the reset, because record(4) still uses
    // its captures.
    timer.reset();  // the owner lets go on the timer's own thread
    record(4);
  });
  timer->schedule(10000ms, [&] { record(99); });  // dropped with the timer
  std::unique_lock lock(mutex);
  // The wait releases the mutex so that record can take it, and holds it again on return, so the
  // order is read under the lock.
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace quendix::net
