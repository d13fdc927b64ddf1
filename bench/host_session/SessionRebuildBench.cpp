// A pipeline rebuild of one streaming session (pause 0) against the capture work it cannot
// avoid: stopping and starting the display's capture and adding the viewer's target. Both run
// on the same fake capture, whose targets own a real loopback socket, sender and queue, so the
// difference is what the host objects add (the staged stop, the workers, the restart, the
// endpoint announcement thread).

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/Logger.h"
#include "host_session/HostServer.h"
#include "host_session/SenderQueue.h"
#include "host_session/UdpSender.h"
#include "platform/Env.h"
#include "platform/UdpSocket.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

// Stands in for the capture without grabbing a screen: it hands out ids and keeps a map of
// targets. One mutex guards both, so calls may come from several threads. The members that answer
// without touching that state take no lock.
class RebuildCapture : public CaptureApi {
 public:
  // Shared ownership lets a caller that fetched a part keep using it after a stop or removal has
  // erased the map entry.
  struct Target {
    std::shared_ptr<platform::UdpSocket> socket;
    std::shared_ptr<UdpSender> sender;
    std::shared_ptr<SenderQueue> queue;
  };

  std::vector<DisplayInfo> CaptureListDisplays() override {
    return {{0, 1920, 1080, 0, 0, true, ""}};
  }
  int32_t CaptureStart(const CaptureStartRequest&) override {
    std::lock_guard lock(mutex_);
    return nextId_++;
  }
  // Drops every target whose key carries this id, whatever its session, and with each one the
  // map's hold on its socket, sender and queue. An id with no targets changes nothing.
  void CaptureStop(int32_t id) override {
    std::lock_guard lock(mutex_);
    for (auto it = targets_.begin(); it != targets_.end();) {
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = it->first.first == id ? targets_.erase(it) : std::next(it);
    }
  }
  // Returns the local port the new target is bound to, or 0 when the socket can't be opened or
  // bound, in which case nothing is stored.
  int32_t CaptureAddUdpTarget(int32_t id, const std::string& sid, int32_t, uint32_t, int32_t,
                              int32_t) override {
    Target t;
    t.socket = platform::UdpSocket::open();
    // Port 0 asks the system for a free port, so a new target doesn't collide with one whose
    // socket is still held elsewhere. The real number has to be read back from the socket
    // afterwards.
    if (!t.socket || !t.socket->bind(*platform::SocketAddress::parse("127.0.0.1", 0))) return 0;
    const int32_t port = t.socket->localAddress()->port;
    t.sender = std::make_shared<UdpSender>();
    t.sender->setSocket(t.socket);
    t.queue = std::make_shared<SenderQueue>();
    (void)t.queue->attachWithoutThread(t.sender);
    // The target is built before the lock is taken, so other callers don't wait for the socket
    // calls.
    std::lock_guard lock(mutex_);
    // Adding the same id and session again replaces the earlier target.
    targets_[{id, sid}] = std::move(t);
    return port;
  }
  void CaptureRemoveUdpTarget(int32_t id, const std::string& sid) override {
    std::lock_guard lock(mutex_);
    targets_.erase({id, sid});
  }
  bool CaptureSetUdpTargetAddress(int32_t, const std::string&, const std::string&,
                                  uint16_t) override {
    return true;
  }
  void CaptureRequestKeyframe(int32_t, const std::string&, const std::string&) override {}
  void CaptureSetBootstrapPending(int32_t, uint32_t) override {}
  bool CaptureStartRecording(int32_t, const std::string&) override { return false; }
  std::shared_ptr<platform::UdpSocket> CaptureGetTargetSocket(int32_t id,
                                                              const std::string& sid) override {
    std::lock_guard lock(mutex_);
    auto it = targets_.find({id, sid});
    return it == targets_.end() ? nullptr : it->second.socket;
  }
  // There is no sender per capture here: each target owns its own, found by id and session.
  std::shared_ptr<UdpSender> CaptureGetSharedSender(int32_t) override { return nullptr; }
  std::shared_ptr<UdpSender> CaptureGetTargetSender(int32_t id, const std::string& sid) override {
    std::lock_guard lock(mutex_);
    auto it = targets_.find({id, sid});
    return it == targets_.end() ? nullptr : it->second.sender;
  }
  std::shared_ptr<SenderQueue> CaptureGetTargetQueue(int32_t id, const std::string& sid) override {
    std::lock_guard lock(mutex_);
    auto it = targets_.find({id, sid});
    return it == targets_.end() ? nullptr : it->second.queue;
  }
  void CaptureSetPendingPolicy(int32_t, const std::string&, const ApplyDecision&) override {}

 private:
  std::mutex mutex_;
  int32_t nextId_ = 1;
  std::map<std::pair<int32_t, std::string>, Target> targets_;
};

// One streaming session, no further displays; its workers sleep between the restarts.
void BM_SessionRebuild(benchmark::State& state) {
  Logger::instance().setLevel(0);
  platform::FakeClock clock;
  platform::FakeEnv env;
  RebuildCapture capture;
  HostServerOptions options;
  options.clock = &clock;
  options.env = &env;
  // The capture, clock and environment are declared before the server, so they are destroyed after
  // it and the references and pointers given here stay valid throughout its life.
  HostServer server(capture, std::move(options));
  server.lifecycleOptions.rebuildPauseMs = 0;
  // Ten minutes, as for the interval below; nothing in this function advances the fake clock.
  server.lifecycleOptions.heartbeatIntervalMs = 600000;
  server.lifecycleOptions.diagIntervalMs = 600000;
  server.setTargetCadence = [](int32_t, const std::string&, uint32_t) {};
  server.createSession("s1", nullptr, {});
  server.startStreaming("s1", false);
  for (auto _ : state) {
    server.rebuildPipelines({"s1"}, {});
  }
}
BENCHMARK(BM_SessionRebuild)->Unit(benchmark::kMicrosecond);

// The floor runs the same stop, start and add directly on the fake, with no server around it.
void BM_CaptureRestartFloor(benchmark::State& state) {
  RebuildCapture capture;
  int32_t id = capture.CaptureStart(CaptureStartRequest{});
  capture.CaptureAddUdpTarget(id, "s1", 0, 0, 30, 0);
  for (auto _ : state) {
    // The stop must name the id of the latest start. With a stale id it would erase nothing, and
    // each pass would leave one more socket open.
    capture.CaptureStop(id);
    id = capture.CaptureStart(CaptureStartRequest{});
    benchmark::DoNotOptimize(capture.CaptureAddUdpTarget(id, "s1", 0, 0, 30, 0));
  }
}
BENCHMARK(BM_CaptureRestartFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quendix::host
