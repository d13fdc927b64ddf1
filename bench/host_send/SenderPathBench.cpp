#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "host_send/DynamicDirtyFps.h"
#include "host_send/FrameAdmission.h"
#include "host_send/Pacer.h"
#include "host_send/RefFrameCap.h"
#include "host_send/SenderQueue.h"

namespace quendix::host {
namespace {

// One captured frame of one target through the per-frame decisions of the encode step:
// dirty controller, admission, RF-cap regime and both gates, and the sender queue's gate.
void BM_AdmitFrame(benchmark::State& state) {
  const AdmissionTunables admission;
  platform::FakeEnv env;
  const RfCapTunables rfCap = RfCapTunables::read(env, 26);
  DynamicDirtyController controller(admission);
  FrameAdmissionScheduler scheduler(admission);
  CapRegimeState capRegime;
  RfCapRegime regime;
  SenderQueue queue;
  const SenderPressureView pressure{};
  int64_t nowNs = 1'000'000'000;
  uint64_t contentSeq = 0;
  uint64_t i = 0;
  for (auto _ : state) {
    nowNs += 16'666'666;
    const double dirty = (i++ % 7) * 0.05;
    if (dirty > 0) ++contentSeq;
    DirtySample sample{dirty, true, false, dirty > 0, 60, 60, nowNs, 1920 * 1080};
    const uint32_t demand = controller.update(sample);
    const uint32_t cap = std::min<uint32_t>(demand, 60);
    const RfCapSample rf{dirty, controller.dirtyEma(), controller.dirtyDeltaEma(), nowNs, false};
    const RfCapDecision decision = RfCapRegime::decide(regime, rf, rfCap);
    regime.commit(decision, nowNs);
    benchmark::DoNotOptimize(updateCapRegime(capRegime, cap, 60, nowNs));
    const AdmissionDecision d = scheduler.admit({contentSeq, nowNs, false, 60}, cap, false);
    if (d.admitted) {
      benchmark::DoNotOptimize(rfCapUiCoalesceGate(regime, rf, rfCap));
      benchmark::DoNotOptimize(rfCapStablePressureGate(regime, rf, pressure, rfCap));
      benchmark::DoNotOptimize(queue.pressureGate());
      scheduler.onEncoded(d.kind, contentSeq, nowNs);
    }
  }
}
BENCHMARK(BM_AdmitFrame);

// The achieved gap between paced datagrams against the plan, on the real clock: p50 and p99
// of |achieved - planned| in microseconds.
void BM_PacedSpan(benchmark::State& state) {
  const int64_t intervalUs = state.range(0);
  platform::Clock& clock = platform::systemClock();
  Pacer pacer(clock);
  const std::atomic<bool> cancel{false};
  std::vector<double> errors;
  constexpr int kDatagrams = 20;
  for (auto _ : state) {
    const int64_t t0 = clock.steadyUs();
    int64_t previous = t0;
    for (int n = 1; n <= kDatagrams; ++n) {
      pacer.waitUntilUs(t0 + n * intervalUs, cancel);
      const int64_t now = clock.steadyUs();
      errors.push_back(static_cast<double>(std::llabs(now - previous - intervalUs)));
      previous = now;
    }
  }
  std::sort(errors.begin(), errors.end());
  if (!errors.empty()) {
    state.counters["p50ErrUs"] = errors[errors.size() / 2];
    state.counters["p99ErrUs"] = errors[std::min(errors.size() - 1, errors.size() * 99 / 100)];
  }
}
// 11,456 us is the gap at 1 Mbit/s: a wait cut into several sleep slices.
BENCHMARK(BM_PacedSpan)
    ->Arg(15)
    ->Arg(100)
    ->Arg(560)
    ->Arg(2000)
    ->Arg(11456)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quendix::host
