#pragma once
// A test-only UDP forwarder that stands between two loopback endpoints and impairs the path:
// random and burst loss, duplicates, reordering and a fixed one-way delay, all drawn from a
// seeded generator so that a run can be repeated datagram for datagram.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "platform/UdpSocket.h"

namespace quendix::testing {

struct ImpairmentConfig {
  uint64_t seed = 1;
  double lossRate = 0;        // independent loss per datagram, 0..1
  double burstEnterRate = 0;  // per datagram: chance that a loss burst starts
  double burstExitRate = 1;   // per datagram inside a burst: chance that it ends
  double burstLossRate = 1;   // loss inside a burst
  double duplicateRate = 0;
  double reorderRate = 0;                       // held back so that later datagrams overtake
  std::chrono::microseconds delay{0};           // one way, every datagram
  std::chrono::microseconds reorderHold{5000};  // added to the delay of a reordered datagram
  // False: datagrams toward the target pass untouched. A relay behind the forwarder gets every
  // datagram through it twice (in from one client, out to the other), so impairing only the
  // way back to the clients impairs each end-to-end direction once.
  bool impairTowardTarget = true;
};

struct ImpairmentDecision {
  bool drop = false;
  bool burst = false;  // the path was inside a loss burst for this datagram
  bool duplicate = false;
  bool reorder = false;
};

// The fate of successive datagrams of one stream (one direction of one flow). Every datagram
// takes the same number of draws, so the plan depends only on the seed, the stream and the
// datagram's index.
class ImpairmentPlan {
 public:
  ImpairmentPlan(const ImpairmentConfig& config, uint32_t stream);
  ImpairmentDecision next();

 private:
  double draw();
  ImpairmentConfig config_;
  std::mt19937_64 rng_;
  bool inBurst_ = false;
};

struct ImpairmentCounts {
  uint64_t received = 0;
  uint64_t dropped = 0;
  uint64_t burstDropped = 0;  // the part of `dropped` lost inside bursts
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t sent = 0;
  ImpairmentCounts& operator+=(const ImpairmentCounts& o);
  bool operator==(const ImpairmentCounts&) const = default;
};

// Counts that a plan yields for its first `datagrams` decisions (sent = forwarded + copies).
ImpairmentCounts plannedCounts(const ImpairmentConfig& config, uint32_t stream, uint64_t datagrams);

// Listens on one address and forwards each client's datagrams to `target` from a socket of
// that client's own (so the target tells the clients apart, as it would behind a NAT); replies
// go back to the client. Client n (in the order of their first datagram) uses stream 2n towards
// the target and 2n+1 back.
class LossyForwarder {
 public:
  static constexpr size_t kMaxClients = 32;

  LossyForwarder(const ImpairmentConfig& config, platform::SocketAddress target);
  ~LossyForwarder();
  LossyForwarder(const LossyForwarder&) = delete;
  LossyForwarder& operator=(const LossyForwarder&) = delete;

  // Binds the listening address (port 0 picks one) and starts the threads.
  [[nodiscard]] bool start(const platform::SocketAddress& listen);
  void stop();
  platform::SocketAddress listenAddress() const { return listenAddress_; }

  // Towards the target, back to the clients, and per stream.
  ImpairmentCounts towardTarget() const;
  ImpairmentCounts towardClients() const;
  ImpairmentCounts stream(uint32_t index) const;
  size_t clientCount() const;

 private:
  struct Flow {
    platform::SocketAddress client;
    std::shared_ptr<platform::UdpSocket> upstream;
    std::unique_ptr<ImpairmentPlan> toTarget;
    std::unique_ptr<ImpairmentPlan> toClient;
    uint32_t index = 0;
    std::thread reader;
  };
  struct Pending {
    std::chrono::steady_clock::time_point due;
    uint64_t order = 0;
    std::shared_ptr<platform::UdpSocket> socket;
    platform::SocketAddress to;
    std::vector<uint8_t> bytes;
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
  };

  void listenLoop();
  void upstreamLoop(Flow* flow);
  void senderLoop();
  Flow* flowFor(const platform::SocketAddress& client);
  void impair(ImpairmentPlan* plan, uint32_t stream, std::shared_ptr<platform::UdpSocket> socket,
              const platform::SocketAddress& to, const uint8_t* data, size_t size);

  ImpairmentConfig config_;
  platform::SocketAddress target_;
  platform::SocketAddress listenAddress_;
  std::shared_ptr<platform::UdpSocket> listen_;
  std::thread listenThread_;
  std::thread senderThread_;
  bool running_ = false;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;  // flows, counts and the queue
  std::condition_variable wake_;
  std::map<uint64_t, std::unique_ptr<Flow>> flows_;
  std::map<uint32_t, ImpairmentCounts> counts_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
  uint64_t order_ = 0;
};

}  // namespace quendix::testing
