// A host that stops answering mid-session (killed, or its network gone) while the picture is
// still: the viewer says so within seconds and takes it back when the host answers again; a
// host that answers never sees it said. Its asking stays bounded: one unanswered ping at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "viewer/ViewerControllerTestSupport.h"

namespace quendix::viewer::test {
namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

class HostSilenceTrustTest : public ControllerFixture {
 protected:
  HostSilenceTrustTest() {
    controller->slots.onStatus = [this](const std::string& text) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(text);
      }
      changed_.notify_all();
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t countOf(const std::string& text) {
    size_t n = 0;
    for (const std::string& s : seen()) n += s == text ? 1 : 0;
    return n;
  }
  bool waitStatus(const std::string& text, size_t n = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] {
      size_t k = 0;
      for (const std::string& s : seen_) k += s == text ? 1 : 0;
      return k >= n;
    });
  }
  std::vector<json> pings() {
    std::vector<json> out;
    for (const std::string& text : peer().sentOn("input")) {
      json m = json::parse(text);
      if (m["type"] == "rtt-ping") out.push_back(std::move(m));
    }
    return out;
  }
  // The feedback thread ticks on its own: wait until it sent `n` pings.
  bool waitPings(size_t n) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (pings().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void answer(const json& ping) {
    peer().events.onInputMessage(json{{"type", "rtt-pong"}, {"seq", ping["seq"]}});
  }

  const std::string silent = ViewerController::kHostNotAnsweringStatus;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

TEST_F(HostSilenceTrustTest, SilentHostIsReportedWithinSecondsAndClearedWhenItAnswers) {
  openSession();
  ASSERT_TRUE(controller->feedbackRunning());
  const size_t connectedBefore = countOf("Connected");

  // A second of quiet: the viewer asks once.
  clock.advanceMs(1000);
  ASSERT_TRUE(waitPings(1));
  // No answer for four seconds: said, with no second ping before the first is given up on.
  clock.advanceMs(3500);
  ASSERT_TRUE(waitStatus(silent)) << ::testing::PrintToString(seen());
  EXPECT_EQ(pings().size(), 1u);
  EXPECT_EQ(disconnectedFired, 0);  // the session itself is not ended here

  // Still silent: asked again only after the retry time, and said only once.
  clock.advanceMs(1000);
  ASSERT_TRUE(waitPings(2));
  EXPECT_EQ(countOf(silent), 1u);

  // The host answers: taken back at once.
  answer(pings().back());
  ASSERT_TRUE(waitStatus("Connected", connectedBefore + 1)) << ::testing::PrintToString(seen());
  EXPECT_EQ(countOf(silent), 1u);
  controller->disconnect();
}

TEST_F(HostSilenceTrustTest, AnsweringHostOnAStillScreenIsNeverReported) {
  openSession();
  ASSERT_TRUE(controller->feedbackRunning());
  // Ten quiet seconds with nothing but the answers to the viewer's pings.
  for (size_t i = 1; i <= 10; ++i) {
    clock.advanceMs(1000);
    ASSERT_TRUE(waitPings(i));
    answer(pings().back());
  }
  EXPECT_EQ(pings().size(), 10u);
  EXPECT_EQ(countOf(silent), 0u) << ::testing::PrintToString(seen());
  controller->disconnect();
}

}  // namespace
}  // namespace quendix::viewer::test
