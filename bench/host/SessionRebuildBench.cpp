// A pipeline rebuild of one streaming session (pause 0) against the capture work it cannot
// avoid: stopping and starting the display's capture and adding the viewer's target. Both run
// real captures of a private Xvfb display with the x264 encoder, so the difference is what the
// host objects add (the staged stop, the workers, the restart, the endpoint announcement).
//
// Also one diagnostics pass (sessions lock held, one session, three further targets) against
// writing the same lines through the logger.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PrivateXvfb.h"
#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "host_send/SenderQueue.h"
#include "host_send/UdpSender.h"
#include "platform/Env.h"
#include "platform/UdpSocket.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

// One private X server for the whole run; DISPLAY names it for the captures.
bool benchDisplay() {
  // The lambda runs on the first call only, and its answer is kept for the whole process. A failed
  // start is remembered too, so a later benchmark is skipped at once instead of trying again.
  static const bool ready = [] {
    // Static inside the lambda, so the object lives until the process exits. An ordinary local
    // would be destroyed when the lambda returns, while DISPLAY still names its server.
    static testing::PrivateXvfb xvfb;
    if (xvfb.name().empty()) return false;
    // The last argument replaces a DISPLAY inherited from the shell. Both capture benchmarks call
    // benchDisplay() before they build a capture, so nothing opens the user's own screen.
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    return true;
  }();
  return ready;
}

// The real capture, remembering what the host asked of it last so that the floor can ask the
// same.
class RecordingCaptureApi : public CaptureApi {
 public:
  RecordingCaptureApi() : real_(createFlatCaptureApi()) {}

  // The fields stand in the order in which CaptureAddUdpTarget takes its arguments, because that
  // method fills the struct by position. Exchanging two int32_t fields would mix up their values
  // without a compile error.
  struct TargetArgs {
    int32_t vbvKbits = 0;
    uint32_t bitrateBps = 0;
    int32_t fps = 0;
    int32_t crf = 0;
  };
  // Written under mutex_ but read by the floor without it, so it may be read only after the server
  // that makes the calls is gone.
  CaptureStartRequest lastStart;
  TargetArgs lastTarget;

  std::vector<DisplayInfo> CaptureListDisplays() override { return real_->CaptureListDisplays(); }
  // The lock covers only the recording of the request. The real start runs after it is released,
  // so a slow start does not hold up another call that records its arguments.
  int32_t CaptureStart(const CaptureStartRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      // Only the stored copy loses its callbacks below. The caller's request is passed on
      // untouched, so a host that runs on this capture still receives them.
      lastStart = request;
      // The floor runs without the server the callbacks point into.
      lastStart.onBootstrapReady = nullptr;
      lastStart.onKeyframeSent = nullptr;
      lastStart.onFrameData = nullptr;
    }
    return real_->CaptureStart(request);
  }
  // This and the other plain forwards take no lock: they touch only real_, which is not reassigned
  // after construction.
  void CaptureStop(int32_t id) override { real_->CaptureStop(id); }
  int32_t CaptureAddUdpTarget(int32_t id, const std::string& sid, int32_t vbv, uint32_t bitrate,
                              int32_t fps, int32_t crf) override {
    {
      std::lock_guard lock(mutex_);
      // Recorded before the outcome is known and overwritten by each call, which is enough for the
      // single target of these benchmarks. The id and sid are left out because the floor supplies
      // its own.
      lastTarget = {vbv, bitrate, fps, crf};
    }
    return real_->CaptureAddUdpTarget(id, sid, vbv, bitrate, fps, crf);
  }
  void CaptureRemoveUdpTarget(int32_t id, const std::string& sid) override {
    real_->CaptureRemoveUdpTarget(id, sid);
  }
  bool CaptureSetUdpTargetAddress(int32_t id, const std::string& sid, const std::string& address,
                                  uint16_t port) override {
    return real_->CaptureSetUdpTargetAddress(id, sid, address, port);
  }
  void CaptureRequestKeyframe(int32_t id, const std::string& sid,
                              const std::string& reason) override {
    real_->CaptureRequestKeyframe(id, sid, reason);
  }
  void CaptureSetBootstrapPending(int32_t id, uint32_t epoch) override {
    real_->CaptureSetBootstrapPending(id, epoch);
  }
  bool CaptureStartRecording(int32_t id, const std::string& path) override {
    return real_->CaptureStartRecording(id, path);
  }
  std::shared_ptr<platform::UdpSocket> CaptureGetTargetSocket(int32_t id,
                                                              const std::string& sid) override {
    return real_->CaptureGetTargetSocket(id, sid);
  }
  std::shared_ptr<UdpSender> CaptureGetSharedSender(int32_t id) override {
    return real_->CaptureGetSharedSender(id);
  }
  std::shared_ptr<UdpSender> CaptureGetTargetSender(int32_t id, const std::string& sid) override {
    return real_->CaptureGetTargetSender(id, sid);
  }
  std::shared_ptr<SenderQueue> CaptureGetTargetQueue(int32_t id, const std::string& sid) override {
    return real_->CaptureGetTargetQueue(id, sid);
  }
  void CaptureSetPendingPolicy(int32_t id, const std::string& sid,
                               const ApplyDecision& decision) override {
    real_->CaptureSetPendingPolicy(id, sid, decision);
  }

 private:
  std::unique_ptr<CaptureApi> real_;
  std::mutex mutex_;
};

// A viewer whose channels take every message and drop it.
class NullPeer : public HostPeerLink {
 public:
  void sendInput(const nlohmann::json& message) override { benchmark::DoNotOptimize(&message); }
  void sendControl(const nlohmann::json& message) override { benchmark::DoNotOptimize(&message); }
  void close() override {}
};

// A loopback address to announce and a STUN that answers at once with a failure.
class LocalDiscovery : public EndpointDiscovery {
 public:
  // The socket is not used and nothing waits, so no network round trip enters the rebuild time.
  net::StunResult stun(platform::UdpSocket&, int) override {
    net::StunResult r;
    r.error = "no STUN server in the benchmark";
    return r;
  }
  std::string preferredLocalIPv4() override { return "127.0.0.1"; }
};

// The options carry plain pointers to env and discovery. Callers must keep both alive for as long
// as the server built from these options.
HostServerOptions rebuildOptions(platform::Env& env, EndpointDiscovery& discovery) {
  HostServerOptions options;
  options.env = &env;
  options.discovery = &discovery;
  options.timings.endpointResends = 0;
  return options;
}

// One streaming session with a viewer, no further displays; its workers sleep between the
// restarts.
void BM_SessionRebuild(benchmark::State& state) {
  if (!benchDisplay()) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  // Both capture benchmarks run at level 0, so that writing log lines weighs on neither figure.
  Logger::instance().setLevel(0);
  // The order of these declarations matters. The server comes last and is therefore destroyed
  // first, while the capture, discovery and environment it was given still exist.
  platform::FakeEnv env;
  LocalDiscovery discovery;
  RecordingCaptureApi capture;
  HostServer server(capture, rebuildOptions(env, discovery));
  server.lifecycleOptions.rebuildPauseMs = 0;
  // Ten minutes for this and the next interval, against a measuring time of about three seconds,
  // keeps periodic heartbeat and diagnostics work out of the loop.
  server.lifecycleOptions.heartbeatIntervalMs = 600000;
  server.lifecycleOptions.diagIntervalMs = 600000;
  server.createSession("s1", std::make_shared<NullPeer>(), {});
  server.startStreaming("s1", false);
  // Starts as false, so the check below also fails if the session is not found and the lambda
  // never runs.
  bool streaming = false;
  server.withSession("s1", [&](HostSession& s) { streaming = s.streaming; });
  if (!streaming) {
    state.SkipWithError("the session did not start streaming");
    return;
  }
  // The pipeline is left running after each rebuild, so every iteration begins from a streaming
  // session, as the first one does.
  for (auto _ : state) {
    server.rebuildPipelines({"s1"}, {});
  }
}
// Wall time is what counts here: much of a rebuild is spent waiting or on other threads, and the
// CPU time of the benchmark thread would not show it.
BENCHMARK(BM_SessionRebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same capture and target parameters the session's start asks for.
void BM_CaptureRestartFloor(benchmark::State& state) {
  if (!benchDisplay()) {
    state.SkipWithError("Xvfb could not be started");
    return;
  }
  Logger::instance().setLevel(0);
  RecordingCaptureApi capture;
  {
    // This server exists only to make the host issue its usual requests once. It is destroyed at
    // the end of the block, so no host object is active during the timed loop. The capture is
    // declared outside because the recorded arguments must outlive the server.
    platform::FakeEnv env;
    LocalDiscovery discovery;
    HostServer server(capture, rebuildOptions(env, discovery));
    // The start alone yields the parameters, so the session needs no workers here.
    server.lifecycleOptions.startWorkers = false;
    server.createSession("s1", std::make_shared<NullPeer>(), {});
    server.startStreaming("s1", false);
  }
  // Copies, because every CaptureStart below writes lastStart again. Passing lastStart itself
  // would hand the method a reference to the very object it is changing.
  const CaptureStartRequest request = capture.lastStart;
  const RecordingCaptureApi::TargetArgs t = capture.lastTarget;
  int32_t id = capture.CaptureStart(request);
  // A negative id means that the start failed, and the short circuit then adds no target. Adding a
  // target yields a port number, so zero or less counts as failure.
  if (id < 0 ||
      capture.CaptureAddUdpTarget(id, "s1", t.vbvKbits, t.bitrateBps, t.fps, t.crf) <= 0) {
    state.SkipWithError("the capture did not start");
    return;
  }
  for (auto _ : state) {
    // The first pass stops the capture started above and later passes stop the one before them, so
    // each iteration holds exactly one stop, one start and one added target. The new id has to be
    // kept, since both the target and the next stop refer to it.
    capture.CaptureStop(id);
    id = capture.CaptureStart(request);
    benchmark::DoNotOptimize(
        capture.CaptureAddUdpTarget(id, "s1", t.vbvKbits, t.bitrateBps, t.fps, t.crf));
  }
  // The last iteration leaves a capture running, and id still names it.
  capture.CaptureStop(id);
}
BENCHMARK(BM_CaptureRestartFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Targets with a real loopback socket, sender and queue (no thread), no capture behind them.
class TargetsCapture : public CaptureApi {
 public:
  // Shared ownership lets the getters hand out a share that stays valid after the target has been
  // erased from the map.
  struct Target {
    std::shared_ptr<platform::UdpSocket> socket;
    std::shared_ptr<UdpSender> sender;
    std::shared_ptr<SenderQueue> queue;
  };

  std::vector<DisplayInfo> CaptureListDisplays() override {
    return {{0, 1920, 1080, 0, 0, true, ""}};
  }
  // Ids count up from 1 and are not reused, so a stopped capture can't be confused with a later
  // one. The map gets no entry until a target is added.
  int32_t CaptureStart(const CaptureStartRequest&) override {
    std::lock_guard lock(mutex_);
    return nextId_++;
  }
  void CaptureStop(int32_t id) override {
    std::lock_guard lock(mutex_);
    for (auto it = targets_.begin(); it != targets_.end();) {
      // One capture can have several targets, so all keys whose first half matches are removed:
      // with {1, "s1"} and {2, "s1_d1"}, stopping 1 leaves the second. erase() already returns the
      // next position, so only the other branch advances; stepping on from an erased iterator
      // would be undefined.
      it = it->first.first == id ? targets_.erase(it) : std::next(it);
    }
  }
  // The four encoder parameters are ignored because nothing encodes here. Socket, sender and queue
  // are built before the lock is taken, which then covers just the insertion.
  int32_t CaptureAddUdpTarget(int32_t id, const std::string& sid, int32_t, uint32_t, int32_t,
                              int32_t) override {
    Target t;
    t.socket = platform::UdpSocket::open();
    // Port 0 lets the system pick a free port, so several targets can coexist on loopback. The
    // number is known only after the bind, which is why it is read back below and returned; 0
    // reports failure.
    if (!t.socket || !t.socket->bind(*platform::SocketAddress::parse("127.0.0.1", 0))) return 0;
    const int32_t port = t.socket->localAddress()->port;
    t.sender = std::make_shared<UdpSender>();
    t.sender->setSocket(t.socket);
    t.queue = std::make_shared<SenderQueue>();
    (void)t.queue->attachWithoutThread(t.sender);
    std::lock_guard lock(mutex_);
    // Adding the same id and sid again replaces the earlier target, and the map gives up its
    // shares in the old socket, sender and queue.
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
    const Target* t = find(id, sid);
    return t ? t->socket : nullptr;
  }
  // There is no sender common to a capture here; each target owns its own.
  std::shared_ptr<UdpSender> CaptureGetSharedSender(int32_t) override { return nullptr; }
  std::shared_ptr<UdpSender> CaptureGetTargetSender(int32_t id, const std::string& sid) override {
    const Target* t = find(id, sid);
    return t ? t->sender : nullptr;
  }
  std::shared_ptr<SenderQueue> CaptureGetTargetQueue(int32_t id, const std::string& sid) override {
    const Target* t = find(id, sid);
    return t ? t->queue : nullptr;
  }
  void CaptureSetPendingPolicy(int32_t, const std::string&, const ApplyDecision&) override {}

 private:
  const Target* find(int32_t id, const std::string& sid) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find({id, sid});
    return it == targets_.end() ? nullptr : &it->second;
  }

  std::mutex mutex_;
  int32_t nextId_ = 1;
  std::map<std::pair<int32_t, std::string>, Target> targets_;
};

// The process-wide logger writing into a folder of its own for the diagnostics benches.
class LoggerOn {
 public:
  LoggerOn() {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string of our
    // own. If it fails, dir_ stays empty and the destructor has no folder to remove.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quendix-diagbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    Logger::instance().setLevel(0);  // a change from 0 opens the file in the folder below
    Logger::instance().setLogDirectory(dir_);
    Logger::instance().setLevel(1);
  }
  ~LoggerOn() {
    // Logging is turned down before the folder is deleted, so that no later line is aimed at a
    // folder that has gone.
    Logger::instance().setLevel(0);
    Logger::instance().setLogDirectory("");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A copy would give two destructors the same folder to remove and the same global logger to
  // reset.
  LoggerOn(const LoggerOn&) = delete;
  LoggerOn& operator=(const LoggerOn&) = delete;

 private:
  std::string dir_;
};

// One streaming session with three further displays, its diagnostics passed by hand.
struct DiagSession {
  DiagSession() {
    HostServerOptions options;
    options.clock = &clock;
    options.env = &env;
    server = std::make_unique<HostServer>(capture, std::move(options));
    // No worker thread makes passes of its own, so diagPass runs only where a benchmark calls it,
    // on the calling thread.
    server->lifecycleOptions.startWorkers = false;
    server->lifecycleOptions.diagIntervalMs = 5000;
    server->setTargetCadence = [](int32_t, const std::string&, uint32_t) {};
    server->createSession("s1", nullptr, {});
    server->startStreaming("s1", false);
    // Each further display gets a capture id of its own and a target id derived from the session:
    // display 2 becomes "s1_d2", while the session itself is "s1".
    for (uint8_t display = 1; display <= 3; ++display) {
      SecondaryDisplayTarget t;
      t.captureId = capture.CaptureStart(CaptureStartRequest{});
      t.displayIndex = display;
      t.logicalId = display;
      t.targetId = "s1_d" + std::to_string(display);
      // Must come before the push_back, which moves t and with it the targetId string that is used
      // here.
      capture.CaptureAddUdpTarget(t.captureId, t.targetId, 0, 0, 30, 0);
      server->withSession("s1",
                          [&](HostSession& s) { s.secondaryTargets.push_back(std::move(t)); });
    }
    // With the workers off, nothing else marks the diagnostics as running. The generation is the
    // same 1 that both benchmarks pass to diagPass as its second argument, so the two must change
    // together.
    server->withSession("s1", [](HostSession& s) {
      s.workers.diagRunning = true;
      s.workers.diagGeneration = 1;
    });
  }
  // This body runs before the members are destroyed, so the server is torn down without further
  // targets and without a diagnostics worker marked as running.
  ~DiagSession() {
    server->withSession("s1", [](HostSession& s) {
      s.workers.diagRunning = false;
      s.secondaryTargets.clear();
    });
  }

  // The server is declared last and so destroyed first: it was given pointers to clock and env and
  // a reference to capture.
  platform::FakeClock clock;
  platform::FakeEnv env;
  TargetsCapture capture;
  std::unique_ptr<HostServer> server;
};

void BM_DiagPass(benchmark::State& state) {
  // Declared before the session and so destroyed after it: lines written during the session's
  // teardown still find the log folder in place.
  LoggerOn logger;
  DiagSession session;
  for (auto _ : state) {
    // Nothing advances the fake clock in this loop, so every pass sees the same time.
    benchmark::DoNotOptimize(session.server->diagPass("s1", 1));
  }
}
BENCHMARK(BM_DiagPass)->Unit(benchmark::kMicrosecond);

// The lines of one pass written straight through the logger: the same formats, the same
// number of arguments of the same types, no session, lock or statistics behind them.
int logDiagLines(const char* sid) {
  Logger& log = Logger::instance();
  const char* tag = "Capture";
  // One value per argument type is enough: the cost to compare lies in formatting and writing, not
  // in what the numbers say.
  const double v = 12.5;
  const uint32_t u = 7;
  const int32_t n = 30;
  log.logMessage(
      1, tag,
      "[Diag scope=target sid=%s] %s prof=%s targetVidBr=%.1fMbps targetLinkBr=%.1fMbps | "
      "actualVid=%.1fMbps actualFec=%.1fMbps actualRetx=%.0fKbps actualWire=%.1fMbps",
      sid, "HEALTHY", "LAN-1", v, v, v, v, v, v);
  log.logMessage(
      1, tag,
      "[Diag scope=session sid=%s] FPS[target=%d congCap=%d encCap=%d actualEnc=%.0f(cap)] "
      "fec=%d%% rtt=%dms ceil=%.1fMbps probedBW=%.1fMbps",
      sid, n, n, n, v, n, n, v, v);
  log.logMessage(1, tag, "[Diag scope=capture] DDA[fps=%.1f enc=%.1fms dirty=%.2f]", v, v, v);
  log.logMessage(
      1, tag,
      "[Diag scope=target sid=%s] WIRE[video=%.1fMbps fec=%.1fMbps(%.0f%%) retx=%uKbps(n=%u) "
      "err=%u wbStreak=%u pacCancel=%u skipOversz=%u]",
      sid, v, v, v, u, u, u, u, u, u);
  log.logMessage(1, tag,
                 "[Diag scope=target sid=%s] SEND[frameSend=%.1f/%.1fms cancelBurst=%u/%u(n=%u) "
                 "peak1s=%.1fMbps]",
                 sid, v, v, u, u, u, v);
  // The literal 7ULL is deliberate, because %llu needs a 64-bit argument and u has only 32 bits.
  log.logMessage(
      1, tag,
      "[SENDER-SUMMARY scope=target sid=%s disp=primary] vPend=%u aPend=%u nPend=%u "
      "dDrops=%u dProbeBlk=%u dEncSkip=%u dSlowSend=%u ema=%uus peakUs=%u peakWbStreak=%u "
      "wire=%.1fMbps dErrors=%u strictCancelsIgnored=%u nackDrainEvents=%u "
      "nackDrainPkts=%u nackDrainUsTotal=%llu peakDrainUs=%u peakQueueAgeMs=%u "
      "avgQueueAgeMs=%u",
      sid, u, u, u, u, u, u, u, u, u, u, v, u, u, u, u, 7ULL, u, u, u);
  log.logMessage(
      1, tag,
      "[PIPELINE-5S sid=%s disp=%d state=%s schedCap=%d effCap=%d encFps=%.1f preEncSkip=%u "
      "sendQAgePeakMs=%u sendUsPeak=%u sendUsEma=%u pendDepth=%u inFlight=%d "
      "wirePeak=%.1fMbps dErrors=%u]",
      sid, n, "HEALTHY", n, n, v, u, u, u, u, u, n, v, u);
  log.logMessage(
      1, tag,
      "[SENDER-BUSY-5S sid=%s disp=primary admRej=%u r1=%u r2=%u r3=%u r4=%u sendFrames=%u "
      "idrFrames=%u pFrames=%u sendBuckets=[%u/%u/%u/%u] emaUs=%u peakUs=%u wbStreak=%u "
      "peakDrainUs=%u inFlight=%d]",
      sid, u, u, u, u, u, u, u, u, u, u, u, u, u, u, u, u, n);
  // The index is unsigned to match the %u of these formats, whereas the primary display's lines
  // use the word "primary" or a signed %d.
  for (unsigned display = 1; display <= 3; ++display) {
    log.logMessage(1, tag,
                   "[SENDER-SUMMARY scope=target sid=%s disp=%u] vPend=%u nPend=%u dDrops=%u "
                   "dProbeBlk=%u dEncSkip=%u dSlowSend=%u ema=%uus peakUs=%u peakWbStreak=%u "
                   "wire=%.1fMbps dErrors=%u strictCancelsIgnored=%u nackDrainEvents=%u "
                   "nackDrainPkts=%u nackDrainUsTotal=%llu peakDrainUs=%u peakQueueAgeMs=%u "
                   "avgQueueAgeMs=%u",
                   sid, display, u, u, u, u, u, u, u, u, u, v, u, u, u, u, 7ULL, u, u, u);
    log.logMessage(1, tag,
                   "[PIPELINE-5S sid=%s disp=%u state=%s schedCap=%d effCap=%d preEncSkip=%u "
                   "sendQAgePeakMs=%u sendUsPeak=%u sendUsEma=%u pendDepth=%u inFlight=%d "
                   "wirePeakSecMbps=%.1f dErrors=%u]",
                   sid, display, "HEALTHY", n, n, u, u, u, u, u, n, v, u);
    log.logMessage(
        1, tag,
        "[SENDER-BUSY-5S sid=%s disp=%u admRej=%u r1=%u r2=%u r3=%u r4=%u sendFrames=%u "
        "idrFrames=%u pFrames=%u sendBuckets=[%u/%u/%u/%u] emaUs=%u peakUs=%u wbStreak=%u "
        "peakDrainUs=%u inFlight=%d]",
        sid, display, u, u, u, u, u, u, u, u, u, u, u, u, u, u, u, u, n);
  }
  log.logMessage(
      1, tag,
      "[GOVERNOR-SUMMARY scope=session sid=%s] req[vidBr=%.1f linkBr=%.1f fps=%d] "
      "grant[vidBr=%.1f linkBr=%.1f fps=%d] ceil[prof=%.1f probe=%.1f sender=%.1f cong=%.1f] "
      "clamp=%s senderOK=%d nackQ=%u",
      sid, v, v, n, v, v, n, v, v, v, v, "profile", n, u);
  log.logMessage(1, tag, "[SYNC-SUMMARY scope=session sid=%s] dEncSkip=%u audioQ=%u", sid, u, u);
  // Eight lines before the loop, three for each of three displays and two after it: 8 + 9 + 2 =
  // 19. The number is kept by hand, so adding or removing a line above means changing it too.
  return 19;
}

void BM_DiagPassLoggerFloor(benchmark::State& state) {
  LoggerOn logger;
  // The pass writes as many lines as the floor.
  int passLines = 0;
  {
    DiagSession session;
    // Installed after the session is built and removed before it is destroyed, so only the lines
    // of the one pass are counted. The removal also matters because the sink holds a reference to
    // the local passLines.
    Logger::instance().setTestSink([&](int, std::string_view, std::string_view) { ++passLines; });
    session.server->diagPass("s1", 1);
    Logger::instance().setTestSink({});
  }
  int lines = 0;
  for (auto _ : state) lines = logDiagLines("s1");
  // The two counts are only reported side by side. A difference does not fail the run, but it
  // means that the floor no longer matches the pass and logDiagLines needs updating.
  state.counters["lines"] = lines;
  state.counters["passLines"] = passLines;
}
BENCHMARK(BM_DiagPassLoggerFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quendix::host
