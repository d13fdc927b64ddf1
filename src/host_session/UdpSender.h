#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "host_session/FecSendParams.h"
#include "host_session/FramePacketiser.h"
#include "host_session/Pacer.h"
#include "platform/Clock.h"
#include "platform/Env.h"
#include "platform/UdpSocket.h"

namespace quendix::host {

// Process-wide switches of the packetiser, read once from the environment.
struct SenderSwitches {
  bool recoveryIdrTransportV2 = true;     // QUENDIX_RECOVERY_IDR_TRANSPORT_V2
  bool legacyLargePFrameFullFec = false;  // QUENDIX_LEGACY_LARGE_PFRAME_FULL_FEC
  bool nackPrecacheLargePFrame = true;    // QUENDIX_NACK_PRECACHE_LARGE_PFRAME

  static SenderSwitches read(const platform::Env& env);
  // The process's values (systemEnv, read on first use).
  static const SenderSwitches& process();
};

// Rate and policy values that the encode step, the sender queue and the probe write while the
// sender thread runs. Single words, read without a lock.
struct SenderControls {
  std::atomic<uint32_t> pacingRateBps{1'000'000'000};  // 0 = no pacing
  std::atomic<uint32_t> fecPercent{33};
  std::atomic<uint32_t> fps{30};
  std::atomic<bool> frameCapEnabled{true};
  std::atomic<int32_t> pacingMode{0};
  std::atomic<uint32_t> containmentBudget{0};
  std::atomic<int32_t> containmentPolicy{0};
  std::atomic<int32_t> deadlineMode{-1};
  std::atomic<uint32_t> deadlineRatioPercent{0};
  std::atomic<bool> probePaused{false};           // pacing waits end at once while set
  std::atomic<bool> idrRecoveryRequested{false};  // taken by the recovery keyframe pass
  std::atomic<uint32_t> gateSkipCount{0};
  std::atomic<int64_t> lastRecoveryKeyframeMs{0};
  std::atomic<int64_t> lastQueueAgeMs{0};
  std::atomic<bool> regimeResetRequested{false};
  std::atomic<const char*> regimeResetReason{""};  // a string literal
};

// Send statistics, read by the sender queue's snapshot and the diagnostics; the queue's drains
// add to bytesSent, the repair and pre-drain counters and framesEnqueued.
struct SenderCounters {
  std::atomic<uint32_t> packetsSent{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint32_t> framesSent{0};
  std::atomic<uint32_t> sendErrors{0};
  std::atomic<uint32_t> sendRetriesOk{0};
  std::atomic<uint64_t> dataBytesSent{0};
  std::atomic<uint64_t> parityBytesSent{0};
  std::atomic<uint64_t> repairBytesSent{0};
  std::atomic<uint32_t> repairPacketsSent{0};
  std::atomic<uint32_t> framesEnqueued{0};
  std::atomic<uint32_t> preDrainPasses{0};
  std::atomic<uint32_t> preDrainPackets{0};
  std::atomic<uint64_t> preDrainUsTotal{0};
  std::atomic<uint32_t> preDrainUsMax{0};
  std::atomic<uint64_t> sendUsTotal{0};
  std::atomic<uint32_t> sendUsMax{0};
  std::atomic<uint32_t> sendUsSamples{0};
  std::atomic<uint64_t> windowBytes{0};
  std::atomic<uint64_t> windowPeakBytes{0};
  std::atomic<int64_t> windowStartMs{0};
  std::atomic<uint32_t> wouldBlockStreak{0};
  std::atomic<uint32_t> wouldBlockStreakMax{0};
  std::atomic<uint32_t> largePFrameCount{0};
  std::atomic<uint32_t> framesOverViewerLimit{0};  // sent, but above the viewer's 1,024 shards
};

// Cuts each encoded frame of one viewer target into 1,432-byte datagrams with Reed-Solomon
// parity and sends them to the viewer, paced over the frame's wire time. Driven by exactly one
// thread (the sender queue's); endpoint, controls and counters may be touched from any thread.
class UdpSender {
 public:
  enum class DatagramResult { kSent, kSentOnRetry, kFailed };
  // Receives every frame's datagrams for the recovery cache: before sending (preCache true; the
  // callee copies) or after (preCache false; the callee may move them out). Sender thread.
  using FramePacketsSink = std::function<void(FramePackets& packets, bool preCache)>;

  // `clock` and `env` must outlive the sender; `pacer` defaults to a real one on `clock`.
  explicit UdpSender(platform::Clock& clock = platform::systemClock(),
                     const platform::Env& env = platform::systemEnv(),
                     std::unique_ptr<Pacer> pacer = nullptr);
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // The endpoint; any thread. The socket is shared so that a send never reaches a descriptor
  // number that the owner closed and the system handed out again.
  void setSocket(std::shared_ptr<platform::UdpSocket> socket);
  std::shared_ptr<platform::UdpSocket> socket() const;
  void setPeer(const platform::SocketAddress& peer);  // and marks it known
  void clearPeer();
  bool peerKnown() const;
  std::optional<platform::SocketAddress> peer() const;
  void setDisplaySlot(uint8_t slot);  // 0..3, header bits 6-7
  uint8_t displaySlot() const { return displaySlot_.load(std::memory_order_relaxed); }
  // Set before the sender thread starts.
  void setFramePacketsSink(FramePacketsSink sink) { sink_ = std::move(sink); }

  // Sender thread only. Packetises one frame and sends every datagram (none is skipped on
  // errors); returns when the last one has been handed to the socket. `frame` is only read.
  void sendFrameWithFec(const uint8_t* frame, uint32_t bytes, bool keyframe, uint16_t width,
                        uint16_t height, double ptsMs, FecSendParams& params);

  // Sender thread only: one ready-made datagram (audio, repairs) to the peer. A full send buffer
  // is retried once after a yield; counts the would-block streak, errors and retries.
  DatagramResult sendDatagram(std::span<const uint8_t> datagram);

  SenderControls& controls() { return controls_; }
  const SenderControls& controls() const { return controls_; }
  SenderCounters& counters() { return counters_; }
  const SenderCounters& counters() const { return counters_; }
  uint64_t frameOrdinal() const { return frameOrdinal_.load(std::memory_order_relaxed); }

 private:
  struct Endpoint {
    std::shared_ptr<platform::UdpSocket> socket;
    platform::SocketAddress peer;
    bool peerKnown = false;
  };
  struct SendResult {
    DatagramResult result = DatagramResult::kFailed;
    int error = 0;
  };

  Endpoint endpoint() const;
  SendResult sendOne(const Endpoint& to, std::span<const uint8_t> datagram);
  uint16_t takeFrameSeq();
  void accountFrame(const FecSendParams& params, uint32_t bytes, uint32_t datagrams,
                    uint32_t errors, uint32_t retriesOk, int lastError, int64_t startUs,
                    const Endpoint& to);

  platform::Clock& clock_;
  const platform::Env& env_;
  SenderSwitches switches_;
  std::unique_ptr<Pacer> pacer_;

  mutable std::mutex endpointMutex_;
  Endpoint endpoint_;
  std::atomic<uint8_t> displaySlot_{0};
  FramePacketsSink sink_;

  SenderControls controls_;
  SenderCounters counters_;
  std::atomic<uint64_t> frameOrdinal_{0};

  // Sender thread only.
  FramePacketiser packetiser_;
  uint16_t frameSeq_ = 0;
  std::optional<int64_t> lastOversizeLogMs_;
  std::optional<int64_t> lastViewerLimitLogMs_;
  std::optional<int64_t> lastNackPrecacheLogMs_;
  uint32_t errorFrameStreak_ = 0;
  int64_t errorStreakStartMs_ = 0;
  std::vector<uint8_t> datagram_;  // the one build buffer when nothing is kept
};

}  // namespace quendix::host
