#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_capture/CaptureBackend.h"
#include "host_capture/CaptureTypes.h"
#include "host_capture/FrameSource.h"
#include "host_capture/TargetEncoder.h"
#include "host_send/DynamicDirtyFps.h"
#include "host_send/FrameAdmission.h"
#include "host_send/RecoveryIdrCache.h"
#include "host_send/RefFrameCap.h"
#include "host_send/SenderQueue.h"
#include "host_send/UdpSender.h"
#include "platform/UdpSocket.h"

namespace quendix::host {

struct ProtectionWindow {
  int64_t untilNs = 0;  // 0 = closed
  int64_t idrNs = 0;
  uint32_t seq = 0;
  int64_t startNs = 0;
  std::atomic<uint32_t> suppressed{0};
  uint32_t idrBytes = 0;
  int64_t lastLogNs = 0;
};

// Admission counters as the statistics last saw them.
struct AdmissionSnapshot {
  uint64_t contentEncodes = 0;
  uint64_t idleKeepaliveEncodes = 0;
  uint64_t duplicateSkips = 0;
  uint64_t capSkips = 0;
  uint64_t keyframeEncodes = 0;
  uint64_t fullRatePasses = 0;
  uint64_t capSkipsBelowNominal = 0;
  uint64_t capSkipsAtFullRate = 0;
  uint32_t preEncodeSkips = 0;
};

// One viewer's encode target on one capture: own socket, sender, queue and encoder.
struct UdpTarget {
  explicit UdpTarget(std::string targetSid, platform::Clock& clock);
  ~UdpTarget();

  std::string sid;
  std::shared_ptr<platform::UdpSocket> socket;
  std::shared_ptr<UdpSender> sender;
  std::shared_ptr<RecoveryIdrCache> recoveryCache;
  std::unique_ptr<SenderQueue> queue;
  std::atomic<bool> paused{false};
  std::unique_ptr<TargetEncoder> encoder;
  uint64_t framesSubmitted = 0;
  bool encoderReady = false;
  std::atomic<uint32_t> bitrateBps{0};
  uint32_t effectiveBitrateBps = 0;
  std::atomic<uint32_t> fps{0};
  std::atomic<int32_t> vbvKbits{0};
  std::atomic<int32_t> effectiveVbvKbits{0};
  std::atomic<int32_t> crf{0};
  std::atomic<uint32_t> pendingBitrateBps{0};
  std::atomic<int32_t> pendingVbvKbits{0};
  std::atomic<int32_t> pendingCrfCap{-1};
  // The governed rate while a ceiling (the path's or the sender's) holds it below the tier's;
  // 0 = none. Host threads write it; the encode pass holds the encoder's budget to it.
  std::atomic<uint32_t> rateCeilingBps{0};
  uint32_t appliedCeilingBps = 0;  // the ceiling the encoder was last set for (capture thread)
  RfCapRegime rfCap;
  std::atomic<bool> keyframeRequested{false};
  std::string keyframeReason;  // targets lock
  int64_t recoveryPframeSuppressUntilNs = 0;
  ProtectionWindow recoveryProtect;
  ProtectionWindow startupIntegrity;
  std::atomic<bool> encodeOnly{false};
  uint32_t lastEncodeUs = 0;
  std::atomic<uint32_t> preEncodeSkips{0};
  // Link budget (0 unset), FEC %, frame-cap flag, pacing mode, containment budget and policy
  // (-1 unset).
  std::atomic<int32_t> pendingSenderPolicy[6] = {0, -1, -1, -1, -1, -1};
  uint32_t cadenceFps = 0;
  CadenceThrottle cadence;
  FrameAdmissionScheduler admission;
  int32_t lastAdmissionKind = 0;
  DynamicDirtyController dirtyController;
  uint32_t demandFps = 0;
  uint32_t effectiveCapFps = 0;
  CapRegimeState capRegime;
  std::atomic<uint64_t> sourceTick{0};
  std::atomic<uint64_t> framesQueued{0};
  // Frames over the viewer's limit, dropped before packetising.
  std::atomic<uint32_t> oversizeDrops{0};
  float oversizeCrfBoost = 0;    // added to the CRF cap until a keyframe fits
  int32_t oversizeVbvKbits = 0;  // the reduced VBV buffer in force, 0 = none
  AdmissionSnapshot oneSecondSnapshot;
  AdmissionSnapshot windowSnapshot;
};

// One running capture of one display, with its capture thread.
class CaptureSession {
 public:
  CaptureSession(int32_t id, std::shared_ptr<const CaptureBackend> backend);
  ~CaptureSession();

  const int32_t id;
  const std::shared_ptr<const CaptureBackend> backend;
  platform::Clock& clock;

  int32_t displayIndex = -1;
  std::atomic<bool> running{false};
  std::thread captureThread;
  std::atomic<bool> managedTransition{false};
  std::atomic<uint32_t> bootstrapEpoch{0};
  std::atomic<bool> bootstrapPending{false};
  std::atomic<bool> bootstrapReady{false};
  CaptureCallbacks callbacks;

  std::unique_ptr<FrameSource> source;
  std::unique_ptr<FrameConverter> converter;
  uint32_t nativeWidth = 0;
  uint32_t nativeHeight = 0;
  // Written by the capture thread during recovery while host threads read them.
  std::atomic<uint32_t> encodeWidth{0};
  std::atomic<uint32_t> encodeHeight{0};
  CaptureImage frame;  // the pending image, native size
  Nv12Image nv12;      // the converted image of the current pass
  uint64_t convertedContentSeq = 0;  // contentSeq of the image in nv12, 0 = none

  std::atomic<uint32_t> bitrateBps{8000000};
  std::atomic<bool> keyframeRequested{false};
  int64_t lastRecoveryKeyframeNs = 0;
  std::atomic<uint32_t> fps{60};
  std::string preset = "veryfast";
  std::string tune = "zerolatency";
  uint32_t encoderThreads = 4;
  uint32_t encoderSlices = 4;

  std::atomic<uint64_t> windowEncodedBytes{0};
  std::atomic<uint32_t> windowMaxFrameBytes{0};
  std::atomic<uint32_t> windowEncodedFrames{0};

  int32_t pointerX = -1;
  int32_t pointerY = -1;
  bool pointerVisible = false;
  int64_t lastShapeUpdateTime = 0;
  std::atomic<bool> cursorSnapshotArmed{false};
  std::atomic<bool> shapeNeedsBackground{false};
  std::vector<uint8_t> backgroundSnapshot;
  uint32_t snapshotWidth = 0;
  uint32_t snapshotHeight = 0;
  uint64_t snapshotGeneration = 0;
  std::vector<uint8_t> rawShape;
  PointerShapeInfo rawShapeInfo;
  bool rawShapeKept = false;
  uint64_t rawShapeGeneration = 0;

  std::mutex initMutex;
  std::condition_variable initCondition;
  int32_t initStatus = 0;

  std::atomic<float> statFps{0};
  std::atomic<uint32_t> statContentFrames{0};
  std::atomic<uint32_t> statPointerFrames{0};
  std::atomic<uint32_t> statTimeouts{0};
  std::atomic<float> statEncodeAvgMs{0};
  std::atomic<float> statEncodeMaxMs{0};
  std::atomic<uint32_t> statEncodeCount{0};
  float lastFrameCrf = 0;
  std::atomic<float> statAvgFrameCrf{0};
  std::atomic<float> statIntervalAvgMs{0};
  std::atomic<float> statIntervalMinMs{0};
  std::atomic<float> statIntervalMaxMs{0};
  std::atomic<uint32_t> statAccumulatedSum{0};
  std::atomic<uint32_t> statAccumulatedMax{0};
  std::atomic<uint32_t> statSlowIntervals{0};
  uint32_t frameSizeMin = 0xFFFFFFFF;
  uint32_t frameSizeMax = 0;
  uint64_t frameSizeTotal = 0;
  uint32_t frameSizeCount = 0;

  std::shared_ptr<UdpSender> sharedSender;
  std::unique_ptr<SenderQueue> sharedQueue;
  std::vector<std::unique_ptr<UdpTarget>> targets;
  std::mutex targetsMutex;

  std::atomic<float> dirtyRatioEma{0};
  uint32_t legacyBitrateBps = 0;
  uint32_t legacyFps = 60;
  std::atomic<uint64_t> contentSeq{0};
  int64_t lastContentTime = 0;
  float dirtyRatioEmaLocal = 0;
  float dirtyRatioNow = 0;
  float pendingDirtyRatio = 0.12F;
  bool contentSeen = false;
  int64_t lastIdleKeepAliveNs = 0;
  std::atomic<uint64_t> sourceContentCount{0};
  std::atomic<uint64_t> idleAttempts{0};

  // Work counters for diagnostics and tests: images copied, conversions, encoder calls.
  std::atomic<uint64_t> grabCount{0};
  std::atomic<uint64_t> convertCount{0};
  std::atomic<uint64_t> encodeCallCount{0};
  std::atomic<uint64_t> encodePassCount{0};  // paced passes (not keep-alive ones)

  // Caller holds targetsMutex.
  UdpTarget* findTarget(const std::string& sid);
};

// The thread procedure; CaptureStart waits on initCondition until initStatus is not 0.
void CaptureThread(CaptureSession& session, int32_t displayIndex, int32_t displayLeft,
                   int32_t displayTop, uint32_t maxEncodeHeight);

// Encode size: native unless maxEncodeHeight bounds it; always even (an odd size cannot be
// encoded, so the last column or row is cropped).
void computeEncodeSize(uint32_t nativeWidth, uint32_t nativeHeight, uint32_t maxEncodeHeight,
                       uint32_t& encodeWidth, uint32_t& encodeHeight);

// The smallest changed area that makes an image new content (QUENDIX_DDA_MIN_CONTENT_PX).
uint32_t minContentPixels();
uint32_t parseMinContentPixels(const char* value);  // nullptr = unset

// Pointer shape to straight-alpha BGRA (see CaptureSession.cpp); false when the shape cannot
// be converted, including a buffer shorter than pitch × rows or a pitch below one row.
bool ConvertPointerShape(CaptureSession& session, const std::vector<uint8_t>& shape,
                         const PointerShapeInfo& info, int32_t x, int32_t y, FrameData& out);

// The rectangle hash of the repeat filter.
uint64_t hashDirtyRects(const std::vector<CaptureRect>& rects);
// The repeat filter's hash of the image's pixels inside `rects` (clipped to the image); 0 only
// for a buffer shorter than its size claims.
uint64_t hashRectPixels(const CaptureImage& image, const std::vector<CaptureRect>& rects);

}  // namespace quendix::host
