// One viewer "congestion-feedback" from the data channel's text to the target's pending sender
// policy: JSON parsing, the session lookup, the governor and onApply.

#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "foundation/Logger.h"
#include "host/FeedbackReader.h"
#include "host/HostServer.h"
#include "host_send/UdpSender.h"
#include "platform/Env.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

// One display, one target; the pending policy is only stored.
class BenchCapture : public CaptureApi {
 public:
  std::vector<DisplayInfo> CaptureListDisplays() override {
    return {{0, 1920, 1080, 0, 0, true, ""}};
  }
  int32_t CaptureStart(const CaptureStartRequest&) override { return 1; }
  void CaptureStop(int32_t) override {}
  int32_t CaptureAddUdpTarget(int32_t, const std::string&, int32_t, uint32_t, int32_t,
                              int32_t) override {
    return 50000;
  }
  void CaptureRemoveUdpTarget(int32_t, const std::string&) override {}
  bool CaptureSetUdpTargetAddress(int32_t, const std::string&, const std::string&,
                                  uint16_t) override {
    return true;
  }
  void CaptureRequestKeyframe(int32_t, const std::string&, const std::string&) override {}
  void CaptureSetBootstrapPending(int32_t, uint32_t) override {}
  bool CaptureStartRecording(int32_t, const std::string&) override { return false; }
  std::shared_ptr<platform::UdpSocket> CaptureGetTargetSocket(int32_t,
                                                              const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<UdpSender> CaptureGetSharedSender(int32_t) override { return nullptr; }
  std::shared_ptr<UdpSender> CaptureGetTargetSender(int32_t, const std::string&) override {
    return sender;
  }
  std::shared_ptr<SenderQueue> CaptureGetTargetQueue(int32_t, const std::string&) override {
    return nullptr;
  }
  void CaptureSetPendingPolicy(int32_t, const std::string&, const ApplyDecision& d) override {
    pending = d;
    ++applied;
  }
  std::shared_ptr<UdpSender> sender = std::make_shared<UdpSender>();
  ApplyDecision pending;
  int64_t applied = 0;
};

// The same settled best-tier session as BM_CongCtrlOnFeedback, fed through the host; with
// `parsed` the JSON tree is built once up front and fed through the tree path, which shows
// the routing's share alone.
void hostFeedback(benchmark::State& state, bool parsed) {
  Logger::instance().setLevel(0);
  platform::FakeClock clock;
  platform::FakeEnv env;
  BenchCapture capture;
  HostServerOptions options;
  options.clock = &clock;
  options.env = &env;
  HostServer server(capture, std::move(options));
  server.createSession("s1", nullptr, {});
  server.startStreaming("s1", false);
  server.withSession("s1", [](HostSession& s) {
    s.congCtrl.setPathFamily(1);
    s.congCtrl.setMedianRtt(20);
    (void)s.congCtrl.onProbeResult(30000000, 30000000, 137, 137, 0);
    s.congCtrl.gateRecoveryIdr("startup-initial-idr");
  });
  std::array<std::string, 16> texts;
  for (size_t i = 0; i < texts.size(); ++i) {
    texts[i] = R"({"type":"congestion-feedback","framesOK":15,"frameDrops":0,"fecFails":0,)"
               R"("fecRecovers":1,"jitter":1.5,"latePackets":)" +
               std::to_string(i) + R"(,"totalPackets":600,"decodeQueueDepth":)" +
               std::to_string(i & 3) + R"(,"viewerFrozen":false,"freezeAgeMs":0,"freezeCause":""})";
  }
  std::array<nlohmann::json, 16> messages;
  for (size_t k = 0; k < texts.size(); ++k) messages[k] = nlohmann::json::parse(texts[k]);
  const std::string sid = "s1";  // the host's message path holds the session id
  uint32_t i = 0;
  for (auto _ : state) {
    // The sender's queue age moves between clean and soft pressure, as in the governor's own;
    // the sender thread's store, not part of the path, stays out of the figure.
    capture.sender->controls().lastQueueAgeMs.store(i & 15, std::memory_order_relaxed);
    clock.advanceMs(1);
    if (parsed) {
      server.onCongestionFeedback(sid, messages[i++ & 15]);
    } else {
      (void)server.onCongestionFeedbackText(sid, texts[i++ & 15]);
    }
  }
  benchmark::DoNotOptimize(capture.applied);
  state.counters["applied"] = static_cast<double>(capture.applied);
}
void BM_HostFeedbackToApply(benchmark::State& state) { hostFeedback(state, false); }
BENCHMARK(BM_HostFeedbackToApply);

void BM_HostFeedbackRoutingOnly(benchmark::State& state) { hostFeedback(state, true); }
BENCHMARK(BM_HostFeedbackRoutingOnly);

// The flat reader alone on the same text.
void BM_HostFeedbackReader(benchmark::State& state) {
  const std::string text =
      R"({"type":"congestion-feedback","framesOK":15,"frameDrops":0,"fecFails":0,)"
      R"("fecRecovers":1,"jitter":1.5,"latePackets":3,"totalPackets":600,"decodeQueueDepth":1,)"
      R"("viewerFrozen":false,"freezeAgeMs":0,"freezeCause":""})";
  FeedbackFields fields;
  for (auto _ : state) {
    benchmark::DoNotOptimize(readFeedbackFields(text, fields));
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(BM_HostFeedbackReader);

}  // namespace
}  // namespace quendix::host
