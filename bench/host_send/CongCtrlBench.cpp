// One congestion-feedback sample through the governor, beside the cost of its lock alone.

#include <benchmark/benchmark.h>

#include <mutex>

#include "foundation/Logger.h"
#include "host_send/CongCtrl.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

// A settled WAN session on the best tier: the pacing state machine runs on every sample.
void BM_CongCtrlOnFeedback(benchmark::State& state) {
  Logger::instance().setLevel(0);
  platform::FakeClock clock;
  CongCtrlCallbacks callbacks;
  int applied = 0;
  callbacks.onApply = [&applied](const ApplyDecision&, const std::string&) { ++applied; };
  CongCtrl ctrl(clock, std::move(callbacks));
  ctrl.setPathFamily(1);
  ctrl.setMedianRtt(20);
  (void)ctrl.onProbeResult(30000000, 30000000, 137, 137, 0);
  ctrl.gateRecoveryIdr("startup-initial-idr");
  CongestionInputs in;
  in.queueAgeMs = 3;
  in.slowEma = 2000;
  uint32_t i = 0;
  for (auto _ : state) {
    in.queueAgeMs = (i++ & 15);  // moves between clean and soft pressure
    clock.advanceMs(1);
    ctrl.onCongestionFeedback(in);
  }
  benchmark::DoNotOptimize(applied);
}
BENCHMARK(BM_CongCtrlOnFeedback);

// Before the session settles every sample also builds a snapshot and compares the decision.
void BM_CongCtrlOnFeedbackUnsettled(benchmark::State& state) {
  Logger::instance().setLevel(0);
  platform::FakeClock clock;
  CongCtrl ctrl(clock, {});
  ctrl.setPathFamily(1);
  ctrl.applyStructuralProfile(1, 0);
  CongestionInputs in;
  uint32_t i = 0;
  for (auto _ : state) {
    in.congestionCeilingBps = 5000000 + (i++ & 7) * 1000;  // within the apply tolerance
    clock.advanceMs(1);
    ctrl.onCongestionFeedback(in);
  }
}
BENCHMARK(BM_CongCtrlOnFeedbackUnsettled);

// Floor: the recursive mutex every governor operation takes.
void BM_CongCtrlLockFloor(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CongCtrlLockFloor);

}  // namespace
}  // namespace quendix::host
