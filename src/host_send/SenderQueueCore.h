#pragma once

// The sender queue's state and its sender thread's work; shared by the SenderQueue handle and
// the thread. Included by SenderQueue.cpp only.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "host_send/SenderQueue.h"
#include "host_send/SenderQueueStatsRecorder.h"

namespace quendix::host {

class SenderQueue::Core {
 public:
  Core(platform::Clock& clock, const SenderTunables& tunables, std::unique_ptr<Pacer> pacer);

  // False while running or while a thread still works on this core.
  bool attach(std::shared_ptr<UdpSender> sender);
  // Sets the stop flags (ending pacing waits at once) and wakes the thread.
  void requestStop();
  // The body of the sender thread; `threadActive` is cleared on return.
  void threadMain();
  void markThreadActive() { threadActive_ = true; }

  bool pressureGate(const char** reason);
  void enqueue(const uint8_t* data, uint32_t bytes, const QueuedFrameInfo& info);
  void flushAfterProbe();
  void pushAux(std::vector<uint8_t> datagram);
  void pushRepairs(std::vector<std::vector<uint8_t>> datagrams, RepairLane lane);
  SenderQueueStats buildStats() const;
  SenderQueueStats takeStatsSnapshot();
  bool runOnce(std::chrono::milliseconds maxWait);

 private:
  using DatagramQueue = std::deque<std::vector<uint8_t>>;

  void sendFrame(QueuedFrame& frame);
  // Each takes mutex_ for the one step only, so producers are never held up by a send.
  std::optional<std::vector<uint8_t>> takeFront(DatagramQueue& queue);
  size_t queuedCount(const DatagramQueue& queue) const;
  void preDrain(bool frontKey, bool repairDue, bool nackDue, size_t nackWaiting);
  void drainAuxPackets();
  void sendAux(const std::vector<uint8_t>& datagram);
  bool sendRepair(std::vector<uint8_t>& datagram);  // restamps it
  void waitUs(int64_t us);
  uint32_t frameBudgetUs() const;

  platform::Clock& clock_;
  const SenderTunables tunables_;
  std::unique_ptr<Pacer> pacer_;
  SenderQueueStatsRecorder stats_;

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
  uint32_t nackBatches_ = 0;
  uint32_t nackDatagrams_ = 0;
  int64_t lastNackMs_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};  // ends pacing waits at once
  std::atomic<bool> threadActive_{false};

  // Sender thread only.
  std::shared_ptr<UdpSender> threadSender_;
  int64_t lastActivityMs_ = 0;
  bool wasPaused_ = false;
  int64_t lastRepairDrainLogMs_ = 0;
  int64_t lastNackDrainLogMs_ = 0;
};

}  // namespace quendix::host
