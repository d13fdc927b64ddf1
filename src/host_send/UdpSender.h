#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "host_send/EchoStamps.h"
#include "host_send/FecSendParams.h"
#include "host_send/FramePacketiser.h"
#include "host_send/Pacer.h"
#include "host_send/SenderCounters.h"
#include "platform/Clock.h"
#include "platform/Env.h"
#include "platform/UdpSocket.h"

namespace quendix::host {

// Process-wide switches of the packetiser, read once from the environment.
struct SenderSwitches {
  bool recoveryIdrTransportV2 = true;     // as SenderTunables reads it
  bool legacyLargePFrameFullFec = false;  // QUENDIX_LEGACY_LARGE_PFRAME_FULL_FEC
  bool nackPrecacheLargePFrame = true;    // QUENDIX_NACK_PRECACHE_LARGE_PFRAME

  static SenderSwitches read(const platform::Env& env);
  // The process's values (systemEnv, read on first use).
  static const SenderSwitches& process();
};

// Cuts each encoded frame of one viewer target into 1,432-byte datagrams with Reed-Solomon
// parity and sends them to the viewer, paced over the frame's wire time. Driven by exactly one
// thread (the sender queue's); endpoint, controls and counters may be touched from any thread.
// How much faster than the pace a long frame may drain: up to twice, and never above what the
// path is known to carry (`pathBps`, 0 = not known: not at all).
[[nodiscard]] double drainPaceFactor(double paceBps, double pathBps);

class UdpSender {
 public:
  enum class DatagramResult { kSent, kSentOnRetry, kFailed };
  // Receives every frame's datagrams for the recovery cache: before sending (preCache true; the
  // callee copies) or after (preCache false; the callee may move them out). Sender thread.
  using FramePacketsSink = std::function<void(FramePackets& packets, bool preCache)>;
  // Told when a frame above the viewer's 1,024 data shards was dropped, so the encode step
  // sends a keyframe at a lower quality. Sender thread.
  using FrameTooLargeCallback = std::function<void(uint32_t bytes, uint32_t dataShards)>;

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
  // Any thread, any time.
  void setFrameTooLargeCallback(FrameTooLargeCallback callback);

  // Sender thread only. Packetises one frame and sends every datagram (none is skipped on
  // errors); returns when the last one has been handed to the socket, or at the next pacing
  // gap once `params.cancel` is set. A frame above the viewer's 1,024 data shards is dropped
  // (counted, logged) and asks for a smaller keyframe. `frame` is only read.
  void sendFrameWithFec(const uint8_t* frame, uint32_t bytes, bool keyframe, uint16_t width,
                        uint16_t height, double ptsMs, FecSendParams& params);

  // Sender thread only: one ready-made datagram (audio, repairs) to the peer. A full send buffer
  // is retried once after a yield; counts the would-block streak, errors and retries.
  DatagramResult sendDatagram(std::span<const uint8_t> datagram);
  // Sender thread only: a repair from the recovery cache, as sendDatagram. A stamped one leaves
  // with a fresh stamp: the cached stamp is the first send's, and its echo would add the whole
  // wait for the NACK to the path's RTT.
  DatagramResult sendRepairDatagram(std::span<uint8_t> datagram);

  // Sender thread only: forgets a send-error burst in progress, for the queue's regime reset.
  void resetErrorStreak();

  // Any thread: true once for a stamp this sender put on the wire lately (the last
  // kStampsKept), which it then forgets. A stamp is a random token (EchoStamps), so an echo of
  // one never sent, or echoed before, is made up and measures nothing of the path. `repair`,
  // when given, tells whether the stamp went out on a repair; `sentWallMs` when it left (the
  // wall clock in ms).
  bool takeEchoedStamp(uint64_t stamp, bool* repair = nullptr, int64_t* sentWallMs = nullptr);
  static constexpr size_t kStampsKept = EchoStamps::kKept;

  SenderControls& controls() { return controls_; }
  const SenderControls& controls() const { return controls_; }
  SenderCounters& counters() { return counters_; }
  const SenderCounters& counters() const { return counters_; }
  uint64_t frameOrdinal() const { return frameOrdinal_.load(std::memory_order_relaxed); }
  // Unique to this sender within the process: tells a restarted target's new sender from the
  // old one whatever handle (owning or borrowed) it is reached through.
  uint64_t serial() const { return serial_; }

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
  // One frame as the steps of its send share it; counts and frameSeq are filled in as they
  // are decided.
  struct FrameJob {
    uint32_t bytes = 0;
    bool keyframe = false;
    uint8_t slot = 0;
    int64_t nowMs = 0;  // the frame's start, for the rate limits of its log lines
    ShardCounts counts;
    uint16_t frameSeq = 0;
  };
  // The cache's copy of a frame: kept when there is a sink, built before sending when pre-cached.
  struct FrameCache {
    FramePackets packets;
    bool keep = false;
    bool built = false;
  };
  struct SendTally {
    uint32_t sent = 0;  // datagrams tried; fewer than the frame's when cancelled
    uint32_t errors = 0;
    uint32_t retriesOk = 0;
    int lastError = 0;
  };

  Endpoint endpoint() const;
  SendResult sendOne(const Endpoint& to, std::span<const uint8_t> datagram);
  // Gives a stamped datagram its token as it leaves, or takes the stamp off when none can be
  // had.
  void stampForSend(uint8_t* datagram, bool repair);
  uint16_t takeFrameSeq();
  // The steps of sendFrameWithFec. Shard counts and the size checks: false when the frame is
  // dropped above the viewer's limit.
  bool planShards(FrameJob& job, FecSendParams& params);
  // Fills the pacing outputs of `params`; returns the gap between datagrams (0: unpaced).
  double planPacing(uint32_t total, FecSendParams& params);
  // Readies the cache's copy, and builds it and hands it over before sending when pre-cached.
  void prepareCache(const FrameJob& job, const FecSendParams& params, FrameCache& cache);
  // Builds (unless pre-built) and sends datagram after datagram, paced, until done or cancelled.
  SendTally sendPaced(uint32_t total, double intervalUs, const Endpoint& to, FrameCache& cache,
                      const FecSendParams& params);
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
  mutable std::mutex tooLargeMutex_;
  FrameTooLargeCallback tooLarge_;

  SenderControls controls_;
  SenderCounters counters_;
  EchoStamps stamps_;
  std::atomic<uint64_t> frameOrdinal_{0};
  const uint64_t serial_;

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
