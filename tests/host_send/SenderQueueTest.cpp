#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "host_send/SenderLoopback.h"
#include "host_send/SenderQueue.h"
#include "net/VideoPacketHeader.h"
#include "platform/UdpSocket.h"

namespace quendix::host {
namespace {

using namespace std::chrono_literals;
using testing::BlockingPacer;
using testing::FakePacer;
using testing::frameBytes;
using testing::LoopbackLink;
using testing::receiveAll;

// Collects log lines for one test.
class LogCapture {
 public:
  LogCapture() {
    Logger::instance().setLevel(2);
    Logger::instance().setTestSink([this](int, std::string_view, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~LogCapture() {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  bool contains(const std::string& needle) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string find(const std::string& needle) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return l;
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

QueuedFrameInfo info(bool keyframe, uint16_t id = 0) {
  QueuedFrameInfo i;
  i.keyframe = keyframe;
  i.width = id;  // identifies the frame on the wire
  i.height = 1;
  return i;
}

void enqueueFrame(SenderQueue& q, size_t bytes, bool keyframe, uint16_t id = 0) {
  const auto frame = frameBytes(bytes, static_cast<uint8_t>(id));
  q.enqueue(frame.data(), static_cast<uint32_t>(frame.size()), info(keyframe, id));
}

size_t videoDatagrams(const std::vector<std::vector<uint8_t>>& received) {
  size_t n = 0;
  for (const auto& d : received) n += d.size() == net::kVideoDatagramBytes;
  return n;
}

TEST(SenderQueueTest, PressureGate) {
  struct Case {
    const char* name;
    bool inFlight;
    int64_t ageMs;
    int waiting;
    uint32_t fps;
    bool probe;
    bool admit;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"idle queue", false, 0, 0, 30, false, true, ""},
      {"one waiting, none in flight", false, 0, 1, 30, false, true, ""},
      {"two waiting, none in flight", false, 0, 2, 30, false, false, "queue-full-no-inflight"},
      {"in flight, none waiting", true, 0, 0, 30, false, true, ""},
      {"young in flight + one waiting", true, 10, 1, 30, false, false,
       "inflight-young-pending-full"},
      {"exactly one interval old is still young", true, 33, 1, 30, false, false,
       "inflight-young-pending-full"},
      {"stale in flight + one waiting", true, 34, 1, 30, false, true, ""},
      {"stale in flight + two waiting", true, 34, 2, 30, false, false, "queue-full-stale-inflight"},
      {"fps 0 reads as 30: young", true, 33, 1, 0, false, false, "inflight-young-pending-full"},
      {"fps 0 reads as 30: stale", true, 34, 1, 0, false, true, ""},
      {"60 fps: 17 ms is stale", true, 17, 1, 60, false, true, ""},
      {"probe holds the link", false, 0, 0, 30, true, false, "probe-active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackLink link;
    auto blocking = std::make_unique<BlockingPacer>(link.clock);
    BlockingPacer* pacer = blocking.get();
    auto sender = std::make_shared<UdpSender>(link.clock, link.env, std::move(blocking));
    sender->setSocket(link.host);
    sender->setPeer(*link.viewer->localAddress());
    sender->controls().pacingRateBps = 1'000'000;  // slow enough that the pacer sleeps
    SenderQueue q(link.clock, SenderTunables{}, std::make_unique<FakePacer>(link.clock));
    ASSERT_TRUE(q.attachWithoutThread(sender));
    std::thread sending;
    if (c.inFlight) {
      enqueueFrame(q, 3000, false);
      sending = std::thread([&] { (void)q.runOnce(0ms); });
      pacer->waitUntilBlocked();
    }
    for (int i = 0; i < c.waiting; ++i) enqueueFrame(q, 1000, false);
    link.clock.advanceMs(c.ageMs);
    sender->controls().fps = c.fps;
    sender->controls().probePaused = c.probe;
    const char* reason = "";
    EXPECT_EQ(q.pressureGate(&reason), c.admit);
    EXPECT_STREQ(reason, c.reason);
    const SenderQueueStats s = q.snapshotStats();
    EXPECT_EQ(s.gateInflightYoung + s.gateStaleInflight + s.gateNoInflight + s.gateProbeActive,
              c.admit ? 0u : 1u);
    sender->controls().probePaused = false;
    pacer->release();
    if (sending.joinable()) sending.join();
  }
}

// A frame taken just as the probe pauses the link is dropped and asks for a keyframe.
TEST(SenderQueueTest, ProbeDiscardInTheRaceWindow) {
  LogCapture log;
  LoopbackLink link;
  auto sender = link.makeSender();
  auto blocking = std::make_unique<BlockingPacer>(link.clock);
  BlockingPacer* pacer = blocking.get();
  SenderQueue q(link.clock, SenderTunables{}, std::move(blocking));
  ASSERT_TRUE(q.attachWithoutThread(sender));
  enqueueFrame(q, 3000, false);
  q.pushRepairs({std::vector<uint8_t>(40, 0xAB)}, SenderQueue::RepairLane::kNack);
  std::thread sending([&] { (void)q.runOnce(0ms); });
  pacer->waitUntilBlocked();  // between the two copies of the repair, before the frame
  sender->controls().probePaused = true;
  pacer->release();
  sending.join();

  EXPECT_TRUE(sender->controls().idrRecoveryRequested.load());
  EXPECT_TRUE(log.contains("PROBE-DISCARD P 3000B (race window, idrRecovery=1)"));
  const auto received = receiveAll(*link.viewer);
  EXPECT_EQ(received.size(), 2u);  // the repair and its copy, no video
  EXPECT_EQ(videoDatagrams(received), 0u);
}

TEST(SenderQueueTest, FlushAfterProbeKeepsTheNewestFrame) {
  struct Case {
    const char* name;
    std::vector<bool> keyframes;  // oldest first
    uint32_t flushed;
    bool idrRecovery;
  };
  for (const Case& c : std::vector<Case>{{"P P P", {false, false, false}, 2, true},
                                         {"P P IDR", {false, false, true}, 2, false},
                                         {"one frame", {false}, 0, false}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LoopbackLink link;
    auto sender = link.makeSender();
    SenderQueue q(link.clock, SenderTunables{}, std::make_unique<FakePacer>(link.clock));
    ASSERT_TRUE(q.attachWithoutThread(sender));
    sender->controls().probePaused = true;
    for (size_t i = 0; i < c.keyframes.size(); ++i) {
      enqueueFrame(q, 1000, c.keyframes[i], static_cast<uint16_t>(i + 1));
    }
    ASSERT_TRUE(q.runOnce(0ms));
    EXPECT_EQ(q.snapshotStats().probeBlockedFrames, 1u);
    EXPECT_EQ(q.snapshotStats().framesWaiting, c.keyframes.size());

    q.flushAfterProbe();
    sender->controls().probePaused = false;
    const SenderQueueStats s = q.snapshotStats();
    EXPECT_EQ(s.framesFlushedByProbe, c.flushed);
    EXPECT_EQ(s.framesWaiting, 1u);
    EXPECT_EQ(sender->controls().idrRecoveryRequested.load(), c.idrRecovery);
    EXPECT_EQ(log.contains("PROBE-EXIT keep-latest flushed=" + std::to_string(c.flushed) +
                           " idrRecovery=" + (c.idrRecovery ? "1" : "0")),
              c.flushed > 0);

    ASSERT_TRUE(q.runOnce(0ms));
    EXPECT_TRUE(log.contains("PROBE-EXIT queueDepth="));
    const auto received = receiveAll(*link.viewer);
    ASSERT_FALSE(received.empty());
    const auto header = net::VideoPacketHeader::read(received[0].data(), received[0].size());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, c.keyframes.size());  // the newest frame went out
  }
}

TEST(SenderQueueTest, KeepAliveAfter15sIdle) {
  LoopbackLink link;
  auto sender = link.makeSender();
  SenderQueue q(link.clock, SenderTunables{}, std::make_unique<FakePacer>(link.clock));
  ASSERT_TRUE(q.attachWithoutThread(sender));
  link.clock.advanceMs(14999);
  ASSERT_TRUE(q.runOnce(0ms));
  EXPECT_TRUE(receiveAll(*link.viewer, 30ms).empty());
  link.clock.advanceMs(1);
  ASSERT_TRUE(q.runOnce(0ms));
  ASSERT_TRUE(q.runOnce(0ms));
  auto received = receiveAll(*link.viewer, 30ms);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(std::string(received[0].begin(), received[0].end()), "QXHP");

  // A frame is activity: the next keep-alive is 15 s after it.
  link.clock.advanceMs(10000);
  enqueueFrame(q, 500, false);
  ASSERT_TRUE(q.runOnce(0ms));
  link.clock.advanceMs(14990);
  ASSERT_TRUE(q.runOnce(0ms));
  received = receiveAll(*link.viewer, 30ms);
  EXPECT_EQ(videoDatagrams(received), received.size());
  link.clock.advanceMs(15000);
  ASSERT_TRUE(q.runOnce(0ms));
  received = receiveAll(*link.viewer, 30ms);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size(), 4u);
}

TEST(SenderQueueTest, DatagramQueuesAreBounded) {
  LoopbackLink link;
  auto sender = link.makeSender();
  SenderQueue q(link.clock, SenderTunables{}, std::make_unique<FakePacer>(link.clock));
  std::vector<std::vector<uint8_t>> repairs;
  constexpr uint32_t kPushed = SenderQueue::kMaxRepairDatagrams + 88;
  for (uint32_t i = 0; i < kPushed; ++i) {
    repairs.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0xEE});
  }
  q.pushRepairs(std::move(repairs), SenderQueue::RepairLane::kNack);
  for (uint8_t i = 0; i < 7; ++i) q.pushAux({0x20, i});
  SenderQueueStats s = q.snapshotStats();
  EXPECT_EQ(s.nackQueueLength, SenderQueue::kMaxRepairDatagrams);
  EXPECT_EQ(s.nackDatagramsDropped, 88u);
  EXPECT_EQ(s.auxQueueLength, SenderQueue::kMaxAuxDatagrams);

  ASSERT_TRUE(q.attachWithoutThread(sender));
  ASSERT_TRUE(q.runOnce(0ms));
  const auto received = receiveAll(*link.viewer);
  ASSERT_GE(received.size(), 6u);
  EXPECT_EQ(received[0], (std::vector<uint8_t>{0x20, 2}));      // the oldest two aux were dropped
  EXPECT_EQ(received[5], (std::vector<uint8_t>{88, 0, 0xEE}));  // so were the oldest 88 repairs
  s = q.snapshotStats();
  EXPECT_EQ(s.nackQueueLength, 0u);
  EXPECT_EQ(s.preDrainPackets, 20u);  // a burst of 20 ahead of video, the rest after
}

TEST(SenderQueueTest, FrameDeadlineBudget) {
  struct Case {
    const char* name;
    const char* strict;  // nullptr = unset
    const char* ratio;
    int32_t deadlineMode;
    int32_t pacingMode;
    uint32_t ratioPercent;
    uint32_t fps;
    uint32_t budgetUs;
  };
  const std::vector<Case> cases = {
      {"default: no deadline", nullptr, nullptr, -1, 0, 0, 60, 0},
      {"strict switch on", "1", nullptr, -1, 0, 0, 60, 14166},
      {"strict, fps 0 reads as 60", "", nullptr, -1, 0, 0, 0, 14166},
      {"strict, ratio 50", "1", "50", -1, 0, 0, 30, 16666},
      {"strict, but not pacing mode 0", "1", nullptr, -1, 1, 0, 60, 0},
      {"mode 1 on whatever the switch, ratio 40 -> 50", nullptr, nullptr, 1, 1, 40, 60, 8333},
      {"mode 1, ratio 95 -> 85", nullptr, nullptr, 1, 0, 95, 60, 14166},
      {"mode 1, ratio 0 takes the variable", nullptr, "70", 1, 0, 0, 60, 11666},
      {"mode 0 off", "1", nullptr, 0, 0, 0, 60, 0},
      {"mode 2 off", "1", nullptr, 2, 0, 0, 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LoopbackLink link;
    if (c.strict) link.env.set("QUENDIX_STRICT_WAN_FRAME_DEADLINE_PACING", c.strict);
    if (c.ratio) link.env.set("QUENDIX_STRICT_WAN_FRAME_DEADLINE_RATIO_PERCENT", c.ratio);
    link.env.set("QUENDIX_LOG_SENDER_PACING", "1");
    auto sender = link.makeSender();
    sender->controls().deadlineMode = c.deadlineMode;
    sender->controls().pacingMode = c.pacingMode;
    sender->controls().deadlineRatioPercent = c.ratioPercent;
    sender->controls().fps = c.fps;
    SenderQueue q(link.clock, SenderTunables::read(link.env),
                  std::make_unique<FakePacer>(link.clock));
    ASSERT_TRUE(q.attachWithoutThread(sender));
    enqueueFrame(q, 3000, false);
    ASSERT_TRUE(q.runOnce(0ms));
    EXPECT_TRUE(log.contains("frameBudgetUs=" + std::to_string(c.budgetUs) + " "))
        << log.find("PACING");
  }
}

TEST(SenderQueueTest, SlowSendsAndHistogram) {
  LogCapture log;
  LoopbackLink link;
  auto sender = link.makeSender();
  sender->controls().pacingRateBps = 1'000'000;
  SenderQueue q(link.clock, SenderTunables{}, std::make_unique<FakePacer>(link.clock));
  ASSERT_TRUE(q.attachWithoutThread(sender));
  enqueueFrame(q, 1000, false);  // two datagrams spread over their wire time, 22.9 ms
  ASSERT_TRUE(q.runOnce(0ms));
  enqueueFrame(q, 300, true);
  ASSERT_TRUE(q.runOnce(0ms));
  const SenderQueueStats s = q.takeStatsSnapshot();
  EXPECT_EQ(s.slowSends, 2u);
  EXPECT_EQ(s.sendTimeHistogram[2], 2u);  // 20..50 ms
  EXPECT_EQ(s.keyframesSent, 1u);
  EXPECT_EQ(s.pFramesSent, 1u);
  EXPECT_EQ(s.queueFramesSent, 2u);
  EXPECT_TRUE(s.lastFrameKey);
  EXPECT_GT(s.sendUsPeak, 20000u);
  EXPECT_EQ(q.snapshotStats().sendUsPeak, 0u);  // taken by the diagnostics window
  EXPECT_TRUE(log.contains("SLOW-SEND P 1000B"));
  EXPECT_TRUE(log.contains("[1 in last 1s]"));
  EXPECT_TRUE(log.contains("SLOW-SEND IDR 300B"));
}

TEST(SenderQueueTest, ThreadSendsQueuedFramesAndStops) {
  LoopbackLink link;
  auto sender = link.makeSender();
  auto q = std::make_unique<SenderQueue>(link.clock, SenderTunables{},
                                         std::make_unique<FakePacer>(link.clock));
  ASSERT_TRUE(q->start(sender));
  EXPECT_FALSE(q->start(sender));
  enqueueFrame(*q, 2000, true);
  const auto received = receiveAll(*link.viewer, 500ms);
  EXPECT_EQ(videoDatagrams(received), received.size());
  EXPECT_GE(received.size(), 2u);
  q->stop();
  q.reset();  // joins nothing twice
}

// stop() and the destructor on the sender thread itself (a callback that ends the session):
// the thread is let go and finishes its pass on the state it holds; nothing joins itself.
TEST(SenderQueueLifetimeTest, SelfStopOnTheSenderThread) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed from the sender thread" : "stopped from the sender thread");
    LogCapture log;
    LoopbackLink link;
    auto sender = link.makeSender();
    auto q = std::make_unique<SenderQueue>(link.clock, SenderTunables{},
                                           std::make_unique<FakePacer>(link.clock));
    std::promise<void> called;
    sender->setFramePacketsSink([&](FramePackets&, bool) {
      if (destroy) {
        q.reset();
      } else {
        q->stop();
      }
      called.set_value();
    });
    ASSERT_TRUE(q->start(sender));
    enqueueFrame(*q, 2000, false);
    ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(log.contains("SENDER-QUEUE stop on the sender thread"));
    if (!destroy) {
      EXPECT_FALSE(q->runOnce(0ms));  // stopped
      q.reset();                      // from another thread now: joins nothing
    }
    // The thread ends and lets go of the sender it held.
    for (int i = 0; i < 500 && sender.use_count() > 1; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(sender.use_count(), 1);
  }
}

// On the real clock: a 1 MB frame paced at 1 Mbit/s takes over 8 s on the wire; stop() ends it
// at its next pacing gap instead of waiting for the whole frame. What is counted is what the
// sender did, not how long a loaded machine took to run the stopping thread.
TEST(SenderQueueLifetimeTest, StopDuringAPacedFrameCutsItShort) {
  auto host = testing::boundLoopback();
  auto viewer = testing::boundLoopback();
  ASSERT_TRUE(host && viewer);
  auto sender = std::make_shared<UdpSender>();
  sender->setSocket(host);
  sender->setPeer(*viewer->localAddress());
  sender->controls().pacingRateBps = 1'000'000;
  sender->controls().deadlineMode = 0;  // no frame deadline: the whole wire time is paced
  SenderQueue q;
  ASSERT_TRUE(q.start(sender));
  const std::vector<uint8_t> frame = frameBytes(1'000'000, 3);
  q.enqueue(frame.data(), static_cast<uint32_t>(frame.size()), info(true));
  // Mid-frame: two datagrams out, a pacing gap after each.
  std::vector<uint8_t> buffer(2048);
  for (int received = 0; received < 2;) {
    ASSERT_TRUE(viewer->waitReadable(5000ms));
    while (viewer->recvFrom(buffer).status == platform::UdpSocket::RecvStatus::kOk) ++received;
  }
  ASSERT_TRUE(q.snapshotStats().inFlight);
  q.stop();
  // The frame was cut short: far fewer than its 715 datagrams left.
  EXPECT_LT(sender->counters().packetsSent.load(), 100u);
}

// A pacer whose clock stands still, so a pacing gap never ends by itself. Like the real one it
// sleeps between its checks of the cancel flags; it says when the sender first waits in a gap.
class StillClockPacer : public Pacer {
 public:
  using Pacer::Pacer;
  bool waitUntilInAGap(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [this] { return inGap_; });
  }

 protected:
  void sleepUs(int64_t us) override {
    markInGap();
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
  void relax() override {
    markInGap();
    std::this_thread::yield();
  }

 private:
  void markInGap() {
    std::lock_guard lock(mutex_);
    inGap_ = true;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool inGap_ = false;
};

// The frame's next datagram is due only when the clock moves, and it never does: stop()
// returns only by ending the pacing wait itself, neither waiting out the gap nor sending the
// rest of the frame. The bounds below end only a wait for a stop that never comes.
TEST(SenderQueueLifetimeTest, StopEndsThePacingGapTheFrameWaitsIn) {
  LoopbackLink link;
  auto pacer = std::make_unique<StillClockPacer>(link.clock);
  StillClockPacer* still = pacer.get();
  auto sender = std::make_shared<UdpSender>(link.clock, link.env, std::move(pacer));
  sender->setSocket(link.host);
  sender->setPeer(*link.viewer->localAddress());
  sender->controls().pacingRateBps = 1'000'000;
  sender->controls().deadlineMode = 0;
  SenderQueue q(link.clock, SenderTunables{}, std::make_unique<FakePacer>(link.clock));
  ASSERT_TRUE(q.start(sender));
  enqueueFrame(q, 1'000'000, true);
  ASSERT_TRUE(still->waitUntilInAGap(60s));  // the first datagram is out
  auto stopping = std::async(std::launch::async, [&q] { q.stop(); });
  const bool returned = stopping.wait_for(60s) == std::future_status::ready;
  // A stop that waits for the gap is let go by moving the clock past the whole frame.
  if (!returned) link.clock.advanceMs(3'600'000);
  stopping.get();
  EXPECT_TRUE(returned) << "the stop waited for the pacing gap to end";
  EXPECT_EQ(sender->counters().packetsSent.load(), 1u);
  ASSERT_TRUE(link.viewer->waitReadable(5000ms));
  EXPECT_EQ(receiveAll(*link.viewer, 0ms).size(), 1u);
}

// No log line is written while the queue lock is held: each line's sink takes the lock from
// another thread, which a line written under it would hold up.
TEST(SenderQueueLifetimeTest, NoLogLineUnderTheQueueLock) {
  struct Case {
    const char* name;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"repair lane full", "REPAIR-QUEUE-FULL"},
      {"probe flush", "PROBE-EXIT keep-latest"},
      {"probe exit seen by the thread", "PROBE-EXIT queueDepth="},
      {"lifecycle trace of a queued frame", "FLT-QUEUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackLink link;
    link.env.set("QUENDIX_FRAME_LIFECYCLE_TRACE", "1");
    auto sender = link.makeSender();
    SenderQueue q(link.clock, SenderTunables::read(link.env),
                  std::make_unique<FakePacer>(link.clock));
    ASSERT_TRUE(q.attachWithoutThread(sender));
    std::mutex mutex;
    std::vector<std::string> blocked;
    std::vector<std::string> seen;
    std::vector<std::thread> probes;
    Logger::instance().setLevel(2);
    Logger::instance().setTestSink([&](int, std::string_view, std::string_view text) {
      auto done = std::make_shared<std::promise<void>>();
      auto finished = done->get_future();
      probes.emplace_back([&q, done] {
        (void)q.snapshotStats();
        done->set_value();
      });
      const bool free = finished.wait_for(500ms) == std::future_status::ready;
      std::lock_guard lock(mutex);
      seen.emplace_back(text);
      if (!free) blocked.emplace_back(text);
    });
    if (std::string(c.line) == "REPAIR-QUEUE-FULL") {
      q.pushRepairs(std::vector<std::vector<uint8_t>>(SenderQueue::kMaxRepairDatagrams + 1,
                                                      std::vector<uint8_t>(8, 1)),
                    SenderQueue::RepairLane::kNack);
    } else if (std::string(c.line) == "FLT-QUEUE") {
      enqueueFrame(q, 1000, true);
    } else {
      sender->controls().probePaused = true;
      enqueueFrame(q, 1000, true);
      enqueueFrame(q, 1000, true);
      ASSERT_TRUE(q.runOnce(0ms));
      q.flushAfterProbe();
      sender->controls().probePaused = false;
      ASSERT_TRUE(q.runOnce(0ms));
    }
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
    for (auto& t : probes) t.join();
    bool found = false;
    for (const auto& line : seen) found |= line.find(c.line) != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_TRUE(blocked.empty()) << blocked.front();
  }
}

}  // namespace
}  // namespace quendix::host
