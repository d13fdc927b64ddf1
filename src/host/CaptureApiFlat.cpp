#include <algorithm>
#include <memory>

#include "host_capture/CaptureInterface.h"
#include "host/HostSeams.h"
#include "host_send/UdpSender.h"

namespace quendix::host {

namespace {

template <typename T>
std::shared_ptr<T> borrowed(T* p) {
  return p ? std::shared_ptr<T>(p, [](T*) {}) : nullptr;
}

class FlatCaptureApi final : public CaptureApi {
 public:
  std::vector<DisplayInfo> CaptureListDisplays() override { return host::CaptureListDisplays(); }
  int32_t CaptureStart(const CaptureStartRequest& r) override {
    CaptureStartParams p;
    p.displayIndex = r.display;
    p.displayLeft = r.left;
    p.displayTop = r.top;
    p.managed = r.managedBootstrap;
    p.bootstrapEpoch = r.managedEpoch;
    p.bitrateBps = r.bitrateBps;
    p.fps = static_cast<uint32_t>(r.fps);
    p.crf = r.crf;
    p.rcMode = r.rateControl;
    p.preset = r.preset;
    p.tune = r.tune;
    p.callbacks.bootstrapReady = r.onBootstrapReady;
    p.callbacks.keyframeSent = r.onKeyframeSent;
    p.callbacks.frameData = r.onFrameData;
    return host::CaptureStart(p);
  }
  // The capture's thread ends first, so the recording has every frame when its file closes.
  void CaptureStop(int32_t id) override {
    host::CaptureStop(id);
    host::CaptureStopRecording(id);
  }
  int32_t CaptureAddUdpTarget(int32_t id, const std::string& sid, int32_t vbv, uint32_t bitrate,
                              int32_t fps, int32_t crf) override {
    return host::CaptureAddUdpTarget(id, sid, vbv, bitrate, static_cast<uint32_t>(fps), crf);
  }
  void CaptureRemoveUdpTarget(int32_t id, const std::string& sid) override {
    host::CaptureRemoveUdpTarget(id, sid);
  }
  bool CaptureSetUdpTargetAddress(int32_t id, const std::string& sid, const std::string& address,
                                  uint16_t port) override {
    return host::CaptureSetUdpTargetAddress(id, sid, address, port);
  }
  void CaptureRequestKeyframe(int32_t id, const std::string& sid,
                              const std::string& reason) override {
    host::CaptureRequestKeyframe(id, sid, reason);
  }
  void CaptureSetBootstrapPending(int32_t id, uint32_t epoch) override {
    host::CaptureSetBootstrapPending(id, epoch);
  }
  // A name already taken gets a numbered one; a recording that never sees a keyframe leaves
  // no file.
  bool CaptureStartRecording(int32_t id, const std::string& path) override {
    return host::CaptureStartRecording(id, path);
  }
  std::shared_ptr<platform::UdpSocket> CaptureGetTargetSocket(int32_t id,
                                                              const std::string& sid) override {
    return borrowed(host::CaptureGetTargetSocket(id, sid));
  }
  std::shared_ptr<UdpSender> CaptureGetSharedSender(int32_t id) override {
    return borrowed(host::CaptureGetSharedSender(id));
  }
  std::shared_ptr<UdpSender> CaptureGetTargetSender(int32_t id, const std::string& sid) override {
    return borrowed(host::CaptureGetTargetSender(id, sid));
  }
  std::shared_ptr<SenderQueue> CaptureGetTargetQueue(int32_t id, const std::string& sid) override {
    return borrowed(host::CaptureGetTargetQueue(id, sid));
  }
  // The rate fields and the sender policy of the target's next encode pass.
  void CaptureSetPendingPolicy(int32_t id, const std::string& sid,
                               const ApplyDecision& d) override {
    // A bitrate below the tier's own is a ceiling's (the path's or the sender's): the encoder
    // is held to it. Set first, so that the pass that takes the new rate also sees it.
    const bool ceiling = d.targetBps != 0 && d.bitrateBps != 0 && d.bitrateBps < d.targetBps;
    host::CaptureSetTargetRateCeiling(id, sid, ceiling ? d.bitrateBps : 0);
    host::CaptureSetTargetPendingRate(id, sid, d.bitrateBps, d.vbvKbits, -1);
    const auto clampBps = [](uint32_t bps) {
      return static_cast<int32_t>(std::min<uint32_t>(bps, 0x7fffffff));
    };
    host::CaptureSetTargetPendingSenderPolicy(id, sid, clampBps(d.linkBitrateBps), d.fecPercent,
                                              d.cap ? 1 : 0, d.pacingMode, clampBps(d.linkBps),
                                              d.pacingPolicy);
    if (UdpSender* sender = host::CaptureGetTargetSender(id, sid)) {
      applyDeadlinePacing(sender->controls(), d);
    }
  }
};

}  // namespace

std::unique_ptr<CaptureApi> createFlatCaptureApi() { return std::make_unique<FlatCaptureApi>(); }

}  // namespace quendix::host
