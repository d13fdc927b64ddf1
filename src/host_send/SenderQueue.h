#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host_send/FramePacketiser.h"
#include "host_send/HostTunables.h"
#include "host_send/Pacer.h"
#include "host_send/SenderQueueStats.h"
#include "host_send/UdpSender.h"
#include "platform/Clock.h"

namespace quendix::host {

// The encode step's description of one frame; traced, passed to the header, never interpreted.
struct QueuedFrameInfo {
  bool keyframe = false;
  uint16_t width = 0;
  uint16_t height = 0;
  double ptsMs = 0.0;
  bool recoveryIdr = false;  // pinned in the recovery cache
  uint64_t contentSeq = 0;
  uint64_t sourceTick = 0;
  uint32_t dirtyTenThousandths = 0;
  uint32_t qpHundredths = 0;
  uint8_t rfMode = 0;        // 1 "motion", anything else "stable"
  int64_t encodeDoneMs = 0;  // steady ms; 0 = unknown
};

struct QueuedFrame {
  std::vector<uint8_t> data;
  QueuedFrameInfo info;
  int64_t enqueueMs = 0;
};

// One viewer target's frame queue and its sender thread. The encode step asks pressureGate()
// before encoding and enqueue()s the result; the thread sends one frame at a time through the
// target's UdpSender within a frame deadline, sends repairs ahead of video in bounded passes,
// carries audio datagrams and keeps the link alive. The queue lock is never held across a
// send, a wait or a log line, so producers are never blocked by the network.
//
// The queue's state lives in a shared core that the sender thread holds too, so stop() and
// the destructor may run on the sender thread itself (a callback that ends the session): the
// thread is then let go, finishes its pass on the core it holds and ends.
class SenderQueue {
 public:
  // The largest frame the viewer assembles: 1,024 data shards, and no parity from 255 shards
  // on, so at most 1,024 datagrams.
  static constexpr size_t kMaxFrameDatagrams = kViewerMaxDataShards;
  // Bounds of the ready-datagram deques: the oldest is dropped (and counted) beyond them.
  // Twice the largest frame, so a whole-frame repair of any frame the viewer accepts fits
  // beside the rest of a round; only a viewer that keeps asking faster than the link drains
  // loses any.
  static constexpr size_t kMaxRepairDatagrams = 2 * kMaxFrameDatagrams;
  static constexpr size_t kMaxAuxDatagrams = 5;  // about 100 ms of audio; older sound is stale
  // At most two frames wait behind the one in flight; the gate refuses more before encoding.
  static constexpr size_t kMaxWaitingFrames = 2;
  // A link idle this long gets a 4-byte keep-alive so NAT bindings on the way stay open.
  static constexpr int64_t kKeepAliveIdleMs = 15000;

  enum class RepairLane { kNack, kRecoveryIdr };

  // `clock` must outlive the queue. `pacer` (for the gaps between repair datagrams) defaults
  // to a real one on `clock`.
  explicit SenderQueue(platform::Clock& clock = platform::systemClock(),
                       const SenderTunables& tunables = SenderTunables::process(),
                       std::unique_ptr<Pacer> pacer = nullptr);
  ~SenderQueue();  // stops; joins the thread unless called on it
  SenderQueue(const SenderQueue&) = delete;
  SenderQueue& operator=(const SenderQueue&) = delete;

  // Attaches the sender and starts the sender thread. False when already started or while a
  // thread let go by a stop on itself is still finishing. Owners call stop() before closing
  // the socket.
  [[nodiscard]] bool start(std::shared_ptr<UdpSender> sender);
  // Attaches the sender without a thread; the caller drives runOnce() (tests, benchmarks).
  [[nodiscard]] bool attachWithoutThread(std::shared_ptr<UdpSender> sender);
  // Ends the frame in flight at its next pacing gap and joins the thread. On the sender thread
  // itself it only asks the thread to end after the current pass and lets it go.
  void stop();

  // May the encode step queue another frame now? On refusal `reason` names why. Any thread.
  [[nodiscard]] bool pressureGate(const char** reason = nullptr);
  // Copies the frame (the gate bounds the queue, not this) and wakes the thread.
  void enqueue(const uint8_t* data, uint32_t bytes, const QueuedFrameInfo& info);
  // The probe hands the link back: keeps only the newest waiting frame and asks for a
  // keyframe when that one is a P-frame.
  void flushAfterProbe();

  // Ready datagrams. Any thread; each wakes the sender thread.
  void pushAux(std::vector<uint8_t> datagram);
  void pushRepairs(std::vector<std::vector<uint8_t>> datagrams, RepairLane lane);

  [[nodiscard]] SenderQueueStats snapshotStats() const;
  // As snapshotStats(), then resets the peaks (send time, would-block streak, pre-drain time,
  // queue age) for the next diagnostics window.
  [[nodiscard]] SenderQueueStats takeStatsSnapshot();

  // One pass of the sender thread: waits up to `maxWait` for work, then pre-drains, sends at
  // most one frame, drains, and checks the keep-alive. False once stopped.
  [[nodiscard]] bool runOnce(std::chrono::milliseconds maxWait);

  class Core;  // SenderQueueCore.h

 private:
  const std::shared_ptr<Core> core_;
  std::mutex threadMutex_;  // guards thread_ only; never held while joining
  std::jthread thread_;
};

}  // namespace quendix::host
