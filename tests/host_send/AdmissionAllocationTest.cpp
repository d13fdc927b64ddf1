/*
 * Proves that the per-frame admission path makes no heap allocation. The global `operator new` is
 * replaced by one that counts, and the test compares the counter before and after a long run of
 * varied frames through the dirty controller, both cap regimes, the scheduler and the pressure
 * gates. The objects are built before the first reading, so their set-up is not counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "host_send/DynamicDirtyFps.h"
#include "host_send/FrameAdmission.h"
#include "host_send/RefFrameCap.h"
#include "host_send/SenderQueue.h"

// Counts every allocation of this test binary.
namespace {
std::atomic<uint64_t> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // `malloc(0)` may return null, which would look like running out of memory, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quendix::host {
namespace {

// The per-frame, per-target decisions run on the capture thread under the target-list lock:
// they must not allocate.
TEST(AdmissionAllocationTest, PerFrameDecisionsDoNotAllocate) {
  const AdmissionTunables admission;
  platform::FakeEnv env;
  const RfCapTunables rfCap = RfCapTunables::read(env, 26);
  DynamicDirtyController controller(admission);
  FrameAdmissionScheduler scheduler(admission);
  CapRegimeState capRegime;
  RfCapRegime regime;
  SenderQueue queue;
  const SenderPressureView pressure{1, 40, 20000, true, 100, 50000, 50000};

  const uint64_t sanity = allocations.load();
  delete new int(1);
  ASSERT_EQ(allocations.load() - sanity, 1u);  // the counter sees allocations

  // From here to the final check nothing else may allocate, which is why the loop holds no test
  // assertions.
  const uint64_t before = allocations.load();
  int64_t nowNs = 1'000'000'000;
  uint64_t contentSeq = 0;
  // 2000 frames at about 16.7 ms cover 33 s of fake time. The dirty share cycles from 0 to 0.48,
  // so unchanged, small and large frames all occur.
  for (int i = 0; i < 2000; ++i) {
    nowNs += 16'666'666;
    const double dirty = (i % 9) * 0.06;
    if (dirty > 0) ++contentSeq;
    const uint32_t demand =
        controller.update({dirty, true, false, dirty > 0, 60, 30, nowNs, 1920 * 1080});
    const RfCapSample rf{dirty, controller.dirtyEma(), controller.dirtyDeltaEma(), nowNs,
                         i % 50 < 25};
    regime.commit(RfCapRegime::decide(regime, rf, rfCap), nowNs);
    (void)updateCapRegime(capRegime, demand, 60, nowNs);
    const AdmissionDecision d =
        scheduler.admit({contentSeq, nowNs, false, 60}, demand, i % 97 == 0);
    (void)rfCapUiCoalesceGate(regime, rf, rfCap);
    (void)rfCapStablePressureGate(regime, rf, pressure, rfCap);
    const char* reason = nullptr;
    (void)queue.pressureGate(&reason);
    // Feeding admitted frames back keeps the scheduler's state moving as it would in use.
    if (d.admitted) scheduler.onEncoded(d.kind, contentSeq, nowNs);
  }
  EXPECT_EQ(allocations.load() - before, 0u);
}

}  // namespace
}  // namespace quendix::host
