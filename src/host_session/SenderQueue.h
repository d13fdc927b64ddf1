#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host_session/HostTunables.h"
#include "host_session/Pacer.h"
#include "host_session/SenderQueueStats.h"
#include "host_session/UdpSender.h"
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
// send or a wait, so producers are never blocked by the network.
class SenderQueue {
 public:
  // Bounds of the ready-datagram deques: the oldest is dropped (and counted) beyond them.
  // 512 repairs is over twice the largest frame (255 datagrams), so only a viewer that keeps
  // asking faster than the link drains loses any.
  static constexpr size_t kMaxRepairDatagrams = 512;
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
  ~SenderQueue();  // stops and joins the thread
  SenderQueue(const SenderQueue&) = delete;
  SenderQueue& operator=(const SenderQueue&) = delete;

  // Attaches the sender and starts the sender thread. False when already started. Owners call
  // stop() before closing the socket.
  [[nodiscard]] bool start(std::shared_ptr<UdpSender> sender);
  // Attaches the sender without a thread; the caller drives runOnce() (tests, benchmarks).
  [[nodiscard]] bool attachWithoutThread(std::shared_ptr<UdpSender> sender);
  // Wakes and joins the thread. Not from the sender thread itself.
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

 private:
  using DatagramQueue = std::deque<std::vector<uint8_t>>;

  void sendFrame(QueuedFrame& frame);
  // Each takes mutex_ for the one step only, so producers are never held up by a send.
  std::optional<std::vector<uint8_t>> takeFront(DatagramQueue& queue);
  size_t queuedCount(const DatagramQueue& queue) const;
  void preDrain(bool frontKey, bool repairDue, bool nackDue, size_t nackWaiting);
  void drainAuxPackets();
  void sendAux(const std::vector<uint8_t>& datagram);
  bool sendRepair(const std::vector<uint8_t>& datagram);
  void waitUs(int64_t us);
  void recordSendStats(const QueuedFrame& frame, const FecSendParams& params, int64_t sendUs,
                       uint32_t frameBudgetUs);
  uint32_t frameBudgetUs() const;
  bool traceWanted(const QueuedFrame& frame) const;
  SenderQueueStats buildStats() const;

  platform::Clock& clock_;
  const SenderTunables tunables_;
  std::unique_ptr<Pacer> pacer_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<UdpSender> sender_;  // guarded by mutex_; the thread keeps its own copy
  std::deque<QueuedFrame> frames_;
  DatagramQueue nackQueue_;
  DatagramQueue repairQueue_;
  DatagramQueue auxQueue_;
  bool inFlight_ = false;
  int64_t inFlightStartMs_ = 0;
  uint32_t inFlightBytes_ = 0;
  bool inFlightKey_ = false;
  int64_t lastDropLogMs_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};  // ends pacing waits at once
  std::jthread thread_;

  // Sender thread only.
  std::shared_ptr<UdpSender> threadSender_;
  int64_t lastActivityMs_ = 0;
  bool wasPaused_ = false;
  int64_t lastRepairDrainLogMs_ = 0;
  int64_t lastNackDrainLogMs_ = 0;
  int64_t lastSlowLogNs_ = 0;

  // Written by the sender thread, read by snapshots.
  std::atomic<uint32_t> lastFrameBytes_{0};
  std::atomic<bool> lastFrameKey_{false};
  std::atomic<uint32_t> lastFrameSendUs_{0};
  std::atomic<uint32_t> lastFrameQueueAgeMs_{0};
  std::atomic<int64_t> lastFrameSendMs_{0};
  std::atomic<uint32_t> sendUsAverage_{0};
  std::atomic<uint32_t> sendUsPeak_{0};

  std::atomic<uint32_t> framesFlushedByProbe_{0};
  std::atomic<uint32_t> probeBlockedFrames_{0};
  std::atomic<uint32_t> slowSends_{0};
  std::atomic<uint32_t> slowSendsInWindow_{0};
  std::atomic<uint32_t> gateInflightYoung_{0};
  std::atomic<uint32_t> gateStaleInflight_{0};
  std::atomic<uint32_t> gateNoInflight_{0};
  std::atomic<uint32_t> gateProbeActive_{0};
  std::atomic<uint32_t> sendTimeHistogram_[4] = {};
  std::atomic<uint32_t> queueFramesSent_{0};
  std::atomic<uint32_t> keyframesSent_{0};
  std::atomic<uint32_t> pFramesSent_{0};
  std::atomic<uint32_t> queueAgeMaxMs_{0};
  std::atomic<uint64_t> queueAgeTotalMs_{0};
  std::atomic<uint32_t> queueAgeSamples_{0};
  std::atomic<uint32_t> nackDropped_{0};
  std::atomic<uint32_t> repairDropped_{0};
};

}  // namespace quendix::host
