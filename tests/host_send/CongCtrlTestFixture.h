/*
 * Test harness that builds a governor from a settable environment and a manual clock, then keeps
 * what it emits for assertions. Tests set variables in env_, obtain the governor through make() or
 * ctrl(), feed it samples and advance clock_. Callbacks append to the public vectors while the
 * logger sink appends to lines_, which the search helpers read. Environment changes reach the
 * governor only through the next make().
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "host_send/CongCtrl.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host::testing {

// One governor on a fake clock and a fake environment, recording every callout and log line.
class CongCtrlFixture : public ::testing::Test {
 protected:
  // The sink captures this and the logger is a process-wide singleton, so TearDown must detach it
  // before the fixture is destroyed.
  void SetUp() override {
    Logger::instance().setLevel(2);
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(tag) + ": " + std::string(text));
    });
  }
  void TearDown() override {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }

  // Builds (or rebuilds) the governor from the current environment.
  CongCtrl& make() {
    config_ = std::make_unique<net::CongCtrlConfig>(net::CongCtrlConfig::fromEnv(env_));
    CongCtrlCallbacks callbacks;
    // The recordings belong to the fixture, not the governor: a second make() keeps earlier
    // entries, so tests that count them afterwards must clear them first.
    callbacks.onApply = [this](const ApplyDecision& d, const std::string& reason) {
      applies.emplace_back(d, reason);
    };
    callbacks.onProfileName = [this](const std::string& name) { profileNames.push_back(name); };
    callbacks.onRateControlMode = [this](const std::string& mode, int32_t crf) {
      rateModes.emplace_back(mode, crf);
    };
    callbacks.onStartupEvent = [this](StartupState s, const std::string& reason) {
      events.emplace_back(s, reason);
    };
    // Replacing the governor destroys the previous one, so references returned by earlier make()
    // or ctrl() calls become invalid.
    ctrl_ = std::make_unique<CongCtrl>(clock_, std::move(callbacks), *config_);
    ctrl_->setSessionId("s1");
    return *ctrl_;
  }
  CongCtrl& ctrl() { return ctrl_ ? *ctrl_ : make(); }

  // A feedback sample that is clean in every respect.
  static CongestionInputs quiet() { return CongestionInputs{}; }

  // Sends one RTT echo of rawMs (viewer stamp omitted).
  void rtt(int64_t rawMs, int64_t viewerOffsetMs = 0) {
    // Back-dates the send stamp from the wall clock: at wall time 1000, a rawMs of 20 gives 980. A
    // negative rawMs yields a stamp in the future.
    const int64_t sent = clock_.wallMs() - rawMs;
    ctrl().onRttSample(sent, viewerOffsetMs != 0 ? sent + viewerOffsetMs : 0);
  }

  [[nodiscard]] bool logged(std::string_view needle) const { return count(needle) > 0; }
  [[nodiscard]] int count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // Adds one per matching line, however often the needle occurs within it.
    for (const std::string& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }
  // Index of the first line containing needle, or -1.
  [[nodiscard]] int lineOf(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  [[nodiscard]] std::string firstLine(std::string_view needle) const {
    // lineOf() takes the same non-recursive mutex, so it must return before the lock below is
    // acquired.
    int i = lineOf(needle);
    std::lock_guard lock(mutex_);
    return i < 0 ? std::string() : lines_[i];
  }
  void dumpLog() const {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find("TIER") != std::string::npos || line.find("reprobe") != std::string::npos ||
          line.find("PROBE-SUMMARY") != std::string::npos ||
          line.find("SHARPNESS-FIRST: directional") != std::string::npos) {
        std::printf("    | %s\n", line.c_str());
      }
    }
  }
  void clearLog() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  platform::FakeClock clock_;
  platform::FakeEnv env_;
  std::unique_ptr<net::CongCtrlConfig> config_;
  std::unique_ptr<CongCtrl> ctrl_;
  std::vector<std::pair<ApplyDecision, std::string>> applies;
  std::vector<std::string> profileNames;
  std::vector<std::pair<std::string, int32_t>> rateModes;
  std::vector<std::pair<StartupState, std::string>> events;

 private:
  // Guards lines_ alone; mutable so that the const search helpers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quendix::host::testing
