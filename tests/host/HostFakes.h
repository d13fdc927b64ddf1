/*
 * Supplies the host tests with recording fakes for the peer link, the capture registry and
 * endpoint discovery, plus helpers for polling, log capture and the viewer's side of a route
 * check. FakeCapture keys its targets by capture id and session id and backs each with a real
 * loopback socket, sender and queue, so host code works on real objects while tests read the
 * recorded calls. The fakes' hooks run with no fake's lock held, so a hook may call back into the
 * fake that invoked it.
 */
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "host/HostSeams.h"
#include "host_send/SenderQueue.h"
#include "host_send/UdpSender.h"
#include "net/UdpMessages.h"
#include "platform/UdpSocket.h"

namespace quendix::host::testing {

// Waits (in real time) for a condition that another thread makes true.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition runs on the calling thread and is tested before the clock, so it is tried at
  // least once even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Keeps every log line of the test.
class LogCapture {
 public:
  // The logger is a single shared instance, so a second capture would replace this one's sink, and
  // either destructor would remove whichever is set.
  LogCapture() {
    Logger::instance().setLevel(2);
    Logger::instance().setTestSink([this](int, std::string_view, std::string_view text) {
      std::lock_guard lock(mutex_);
      // Stored as a string of its own, because the view need not outlive the sink call.
      lines_.emplace_back(text);
    });
  }
  ~LogCapture() {
    // The sink holds a pointer to this object and must go before the members do. The level returns
    // to 0, not to whatever it was before.
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  int count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool has(const std::string& part) const { return count(part) > 0; }
  std::string matching(const std::string& part) const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out += l + "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records what the host sends to the viewer.
class FakePeer : public HostPeerLink {
 public:
  void sendInput(const nlohmann::json& message) override {
    std::function<void(const nlohmann::json&)> hook;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(message);
      // The hook is copied under the lock and called after its release, so it can use sent(),
      // clear() or sendInput() without deadlock on the non-recursive mutex.
      hook = onSend;
    }
    if (hook) hook(message);
  }
  // Control messages share the list with input messages, which keeps their relative order but not
  // which of the two calls sent them.
  void sendControl(const nlohmann::json& message) override { sendInput(message); }
  // Only sets the flag; messages sent after the close are still recorded.
  void close() override { closed = true; }

  std::vector<nlohmann::json> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<nlohmann::json> ofType(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const auto& m : sent()) {
      // The default makes a message without a type count as an empty type instead of throwing.
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

  std::function<void(const nlohmann::json&)> onSend;  // set before use
  std::atomic<bool> closed{false};

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> sent_;
};

// A capture registry with targets that own a real loopback socket and a real sender and queue.
// The pending policy is moved into the sender at once, as the encode pass would at its next
// frame.
class FakeCapture : public CaptureApi {
 public:
  // Copies of a target share its socket, sender and queue through the pointers, while the plain
  // fields are copied.
  struct Target {
    int32_t port = 0;
    std::string address;
    uint16_t peerPort = 0;
    int keyframes = 0;
    std::vector<ApplyDecision> policies;
    std::shared_ptr<platform::UdpSocket> socket;
    std::shared_ptr<UdpSender> sender;
    std::shared_ptr<SenderQueue> queue;
  };

  std::vector<DisplayInfo> displays;
  bool failStart = false;
  bool failAddTarget = false;
  std::function<void()> onAddTarget;        // runs inside CaptureAddUdpTarget
  std::function<void()> onGetTargetSender;  // runs inside CaptureGetTargetSender, unlocked

  std::vector<DisplayInfo> CaptureListDisplays() override {
    std::lock_guard lock(mutex);
    return displays;
  }
  // Ids count up from 1, so the first successful start is capture 1. A failed start returns -1,
  // uses up no id and is not recorded.
  int32_t CaptureStart(const CaptureStartRequest& request) override {
    std::lock_guard lock(mutex);
    if (failStart) return -1;
    starts.push_back(request);
    return nextId++;
  }
  // Only notes the id; the capture's targets stay until each one is removed.
  void CaptureStop(int32_t id) override {
    std::lock_guard lock(mutex);
    stopped.push_back(id);
  }
  int32_t CaptureAddUdpTarget(int32_t id, const std::string& sid, int32_t vbv, uint32_t bitrate,
                              int32_t fps, int32_t crf) override {
    // Called before the lock is taken, and also when the add is about to fail.
    if (onAddTarget) onAddTarget();
    std::lock_guard lock(mutex);
    if (failAddTarget) return 0;
    Target t;
    std::shared_ptr<platform::UdpSocket> socket = platform::UdpSocket::open();
    // Port 0 lets the system pick a free port, read back below, so tests running in parallel do
    // not collide. A return of 0 means failure.
    if (!socket || !socket->bind(*platform::SocketAddress::parse("127.0.0.1", 0))) return 0;
    t.socket = socket;
    t.port = socket->localAddress()->port;
    t.sender = std::make_shared<UdpSender>();
    t.sender->setSocket(socket);
    // No thread drains this queue, so frames a test enqueues stay waiting and show up as queue
    // depth: two enqueued frames read as 2.
    t.queue = std::make_shared<SenderQueue>();
    (void)t.queue->attachWithoutThread(t.sender);
    addCalls.push_back({vbv, static_cast<int32_t>(bitrate), fps, crf});
    // Adding the same pair again replaces the entry, with a new socket and its counters and
    // policies back at their defaults.
    targets[{id, sid}] = t;
    return t.port;
  }
  void CaptureRemoveUdpTarget(int32_t id, const std::string& sid) override {
    std::lock_guard lock(mutex);
    targets.erase({id, sid});
    // Recorded even if no such target existed, so the list shows calls rather than successful
    // removals.
    removed.push_back(sid);
  }
  bool CaptureSetUdpTargetAddress(int32_t id, const std::string& sid, const std::string& address,
                                  uint16_t port) override {
    std::lock_guard lock(mutex);
    auto it = targets.find({id, sid});
    if (it == targets.end()) return false;
    // Parsed before anything is stored, so a bad address returns false and leaves the previous
    // peer in place.
    auto peer = platform::SocketAddress::parse(address, port);
    if (!peer) return false;
    it->second.address = address;
    it->second.peerPort = port;
    it->second.sender->setPeer(*peer);
    return true;
  }
  void CaptureRequestKeyframe(int32_t id, const std::string& sid, const std::string&) override {
    std::lock_guard lock(mutex);
    if (auto it = targets.find({id, sid}); it != targets.end()) ++it->second.keyframes;
  }
  void CaptureSetBootstrapPending(int32_t, uint32_t) override {}
  bool CaptureStartRecording(int32_t id, const std::string& path) override {
    std::lock_guard lock(mutex);
    recordings.emplace_back(id, path);
    return true;
  }
  std::shared_ptr<platform::UdpSocket> CaptureGetTargetSocket(int32_t id,
                                                              const std::string& sid) override {
    std::lock_guard lock(mutex);
    auto it = targets.find({id, sid});
    return it == targets.end() ? nullptr : it->second.socket;
  }
  std::shared_ptr<UdpSender> CaptureGetSharedSender(int32_t) override { return nullptr; }
  std::shared_ptr<UdpSender> CaptureGetTargetSender(int32_t id, const std::string& sid) override {
    if (onGetTargetSender) onGetTargetSender();
    std::lock_guard lock(mutex);
    auto it = targets.find({id, sid});
    return it == targets.end() ? nullptr : it->second.sender;
  }
  std::shared_ptr<SenderQueue> CaptureGetTargetQueue(int32_t id, const std::string& sid) override {
    std::lock_guard lock(mutex);
    auto it = targets.find({id, sid});
    return it == targets.end() ? nullptr : it->second.queue;
  }
  void CaptureSetPendingPolicy(int32_t id, const std::string& sid,
                               const ApplyDecision& d) override {
    std::lock_guard lock(mutex);
    auto it = targets.find({id, sid});
    if (it == targets.end()) return;
    // Keeps the whole history, and the newest entry is what the encoder would be told. The lines
    // after it write the link rate and FEC share straight into the sender's controls.
    it->second.policies.push_back(d);
    it->second.sender->controls().pacingRateBps = d.linkBitrateBps;
    it->second.sender->controls().fecPercent = static_cast<uint32_t>(d.fecPercent);
    applyDeadlinePacing(it->second.sender->controls(), d);
  }

  // Takes no lock. The pointer stays valid until that target is removed, since map entries do not
  // move when others come or go; hold the mutex to read fields that another thread may change.
  Target* target(int32_t id, const std::string& sid) {
    auto it = targets.find({id, sid});
    return it == targets.end() ? nullptr : &it->second;
  }

  // Public so that tests can lock it around their reads. It is not recursive, so calling an
  // override that locks it while holding it would deadlock.
  std::mutex mutex;
  int32_t nextId = 1;
  std::vector<CaptureStartRequest> starts;
  std::vector<int32_t> stopped;
  std::vector<std::string> removed;
  std::vector<std::array<int32_t, 4>> addCalls;
  std::vector<std::pair<int32_t, std::string>> recordings;
  std::map<std::pair<int32_t, std::string>, Target> targets;
};

// A STUN answer chosen by the test; `during` runs in the middle of the query.
class FakeDiscovery : public EndpointDiscovery {
 public:
  net::StunResult result;
  std::string local = "192.168.1.20";
  std::function<void()> during;
  net::StunResult stun(platform::UdpSocket&, int) override {
    // Runs before the result is copied, so the hook can still change the answer this query
    // returns.
    if (during) during();
    return result;
  }
  std::string preferredLocalIPv4() override { return local; }
};

// The viewer's part of the host's route check: the nonce of the next check that reaches
// `socket` (other datagrams are read and dropped), and the data-channel answer that carries it.
inline std::optional<net::RouteCheckNonce> awaitRouteCheck(
    platform::UdpSocket& socket, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::array<uint8_t, 2048> buffer{};
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Waits in slices of 10 ms so that the deadline is looked at again even when nothing arrives.
    if (!socket.waitReadable(std::chrono::milliseconds(10))) continue;
    const auto got = socket.recvFrom(buffer);
    if (got.status != platform::UdpSocket::RecvStatus::kOk) continue;
    // Returns at the first datagram that parses as a check, leaving later ones in the socket for
    // the next call.
    if (auto nonce = net::parseRouteCheck(buffer.data(), got.size)) return nonce;
  }
  return std::nullopt;
}
// Goes through the real reply builder, so the answer has the form the production code writes;
// parse throws if that text is not JSON.
inline nlohmann::json routeCheckAnswer(const net::RouteCheckNonce& nonce) {
  return nlohmann::json::parse(net::buildUdpRouteCheckReply(nonce));
}

}  // namespace quendix::host::testing
