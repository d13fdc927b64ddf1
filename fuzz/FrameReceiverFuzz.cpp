// Video datagrams into one FrameReceiver on a fake clock.
//
// Input: one byte of settings (bit 0 the keyframe lifecycle, bits 1-3 the RTT, bit 4 "awaiting
// keyframe"), then records of [clock step, u16 length, datagram]. Each datagram is ingested;
// a non-zero step then moves the clock (see clockStepNs) and ticks the receiver.
#include <array>
#include <cstdint>

#include "FuzzSupport.h"
#include "platform/fake/FakeClock.h"
#include "receiver/FrameReceiver.h"

namespace {

using namespace quendix;

// Smoothed RTTs the viewer can be told: none yet, LAN, typical WAN, a slow link, a very slow one.
constexpr std::array<double, 8> kRttMs = {0.0, 1.0, 12.0, 45.0, 120.0, 300.0, 800.0, 2500.0};

struct Observed {
  uint64_t frames = 0;
  uint64_t frameBytes = 0;
  uint64_t nacks = 0;
  int keyframeNeeded = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::initLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RecordReader in(data, size);
  const uint8_t settings = in.byte();
  platform::FakeClock clock;
  viewer::FrameReceiver receiver(clock, (settings & 1) ? viewer::IdrLifecycle::kEnabled
                                                       : viewer::IdrLifecycle::kDisabled);
  receiver.setRttMs(kRttMs[(settings >> 1) & 7]);
  receiver.setExtAwaiting((settings & 0x10) != 0);

  Observed seen;
  receiver.setFrameCallbacks(
      [&](viewer::FinalizedFrame&& frame) {
        ++seen.frames;
        // A delivered frame is whole data shards plus the last one's length.
        QX_FUZZ_CHECK(!frame.bytes.empty());
        QX_FUZZ_CHECK(frame.bytes.size() <= size_t{1024} * net::kVideoShardBytes);
        seen.frameBytes += frame.bytes.size();
      },
      [&](viewer::NackRequest&& nack) {
        ++seen.nacks;
        for (const auto* list : {&nack.dataIndices, &nack.fecIndices}) {
          for (size_t i = 1; i < list->size(); ++i) QX_FUZZ_CHECK((*list)[i - 1] < (*list)[i]);
        }
      },
      [&] { ++seen.keyframeNeeded; });
  receiver.setRefChainBreakCallback([](const viewer::RefChainBreakInfo&, bool) {});
  receiver.setRepairHoldCallback([](viewer::RepairHoldEvent, uint16_t) {});
  receiver.setEchoStampCallback([](uint64_t) {});
  std::array<std::atomic<uint32_t>, 6> counters{};
  receiver.setCounters({&counters[0], &counters[1], &counters[2], &counters[3], &counters[4],
                        &counters[5]});

  while (!in.done()) {
    const uint8_t step = in.byte();
    const std::span<const uint8_t> datagram = in.chunk();
    receiver.ingest(datagram.data(), datagram.size());
    if (step != 0) {
      clock.advanceNs(fuzz::clockStepNs(step));
      receiver.tick();
    }
    QX_FUZZ_CHECK(receiver.pendingCount() <= viewer::FrameReceiver::kMaxPending);
    QX_FUZZ_CHECK(receiver.deferredCount() <= viewer::FrameReceiver::kMaxDeferred);
    // Whatever the datagrams claim, what they make the receiver hold stays within its budget,
    // and the sequence reference is never behind the newest frame started.
    QX_FUZZ_CHECK(receiver.assemblyCount() <= receiver.budget().maxAssemblies);
    QX_FUZZ_CHECK(receiver.heldBytes() <= receiver.budget().maxBytes);
    QX_FUZZ_CHECK(receiver.highestStarted() <= receiver.lastExtSeq());
  }
  // Every hold, NACK and pending frame runs out in time (one hold lasts at most 2.5 s).
  for (int i = 0; i < 300 && (receiver.holdActive() || receiver.pendingCount() > 0 ||
                              receiver.repairCount() > 0);
       ++i) {
    clock.advanceNs(100000000);
    receiver.tick();
  }
  QX_FUZZ_CHECK(!receiver.holdActive());
  return 0;
}
