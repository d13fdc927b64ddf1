/*
 * Captures one display on its own thread and hands the images to the encoder for the session's
 * viewers. CaptureThread opens the display, answers the start handshake and runs CaptureLoop,
 * which alternates between encoding a waiting image and acquiring the next change. An image is
 * copied into the session's frame and marked pending, so a newer one replaces it until an encode
 * pass takes it. Pointer shapes travel separately, as callback reports, and some need a snapshot
 * of the desktop to be drawn. Losing the display leads to a reopening in place, unless a managed
 * transition is under way.
 */
#include "host_capture/CaptureSession.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "foundation/Logger.h"
#include "host_capture/CaptureStatistics.h"
#include "host_capture/EncodePacing.h"
#include "host_capture/EncodePass.h"
#include "host_send/HostTunables.h"

namespace quendix::host {
namespace {

constexpr const char* kTag = "Capture";
// recover() waits kRecoveryWaitMs before each of these attempts, and the openDisplay inside an
// attempt can add its own kEmptyDisplayRetries waits of a second each.
constexpr int kRecoveryAttempts = 10;
constexpr int kRecoveryWaitMs = 1000;
// The retry messages in openDisplay spell out 5 as text, so a change here has to be made there
// too.
constexpr int kEmptyDisplayRetries = 5;

}  // namespace

// The frame-too-large callback keeps the address of this object's keyframeRequested, so a target
// has to stay at one address for as long as its sender can call back.
UdpTarget::UdpTarget(std::string targetSid, platform::Clock& clock)
    : sid(std::move(targetSid)),
      sender(std::make_shared<UdpSender>(clock)),
      recoveryCache(std::make_shared<RecoveryIdrCache>(
          clock, SenderTunables::process().recoveryIdrTransportV2)),
      queue(std::make_unique<SenderQueue>(clock)) {
  // A frame the sender still finds too large for the viewer was dropped there: the next
  // encode is a keyframe. The sender thread ends before the target is destroyed.
  sender->setFrameTooLargeCallback(
      [requested = &keyframeRequested](uint32_t, uint32_t) { requested->store(true); });
  // Every frame's datagrams go to the recovery cache, which answers the viewer's NACKs.
  std::weak_ptr<RecoveryIdrCache> cache = recoveryCache;
  // The sink holds the cache weakly: it doesn't extend the cache's life, and packets that arrive
  // after the cache is gone are simply not stored.
  sender->setFramePacketsSink([cache](FramePackets& packets, bool preCache) {
    if (auto c = cache.lock()) {
      if (preCache) {
        // The const cast selects the overload that leaves the packets with the caller, who still
        // needs them after a pre-cache. In the other case they are given away and must not be used
        // again.
        c->storeFramePackets(static_cast<const FramePackets&>(packets));
      } else {
        c->storeFramePackets(std::move(packets));
      }
    }
  });
}

// The order matters: the queue stops first, so that its sending is over before the encoder and the
// socket it relies on go away.
UdpTarget::~UdpTarget() {
  if (queue) queue->stop();
  encoder.reset();
  if (socket) socket->close();
}

// The backend must not be null, because the clock is chosen through it. The clock reads the member
// and not the moved-from parameter, so backend has to stay declared before clock in the class, and
// clock before the sender and queue built on it.
CaptureSession::CaptureSession(int32_t captureId, std::shared_ptr<const CaptureBackend> b)
    : id(captureId),
      backend(std::move(b)),
      clock(backend->clock != nullptr ? *backend->clock : platform::systemClock()),
      sharedSender(std::make_shared<UdpSender>(clock)),
      sharedQueue(std::make_unique<SenderQueue>(clock)) {}

// Targets are destroyed while the shared sender and queue still exist; each one stops its own
// queue in its destructor.
CaptureSession::~CaptureSession() {
  targets.clear();
  if (sharedQueue) sharedQueue->stop();
}

// Linear search by sid, null when there is none. The pointer still belongs to the targets list, so
// it is good only until that entry is removed. No lock is taken here, while other code walks the
// list under targetsMutex, so the caller has to see to that.
UdpTarget* CaptureSession::findTarget(const std::string& sid) {
  for (auto& t : targets) {
    if (t->sid == sid) return t.get();
  }
  return nullptr;
}

// Limits the height and keeps the aspect ratio, and does not scale up. A limit of 0, or one at or
// above the native height, means native size: 1920x1080 with limit 720 gives 1280x720, and
// 1367x769 without a limit gives 1366x768.
void computeEncodeSize(uint32_t nativeWidth, uint32_t nativeHeight, uint32_t maxEncodeHeight,
                       uint32_t& encodeWidth, uint32_t& encodeHeight) {
  if (maxEncodeHeight == 0 || maxEncodeHeight >= nativeHeight || nativeHeight == 0) {
    encodeWidth = nativeWidth;
    encodeHeight = nativeHeight;
  } else {
    // The height is made even first, so the width follows from the height really used. For
    // 1366x768 limited to 720 that is 720 * 1366 / 768 = 1280. The product is formed in 64 bits so
    // that it can't wrap.
    encodeHeight = maxEncodeHeight & ~1U;
    encodeWidth = static_cast<uint32_t>((static_cast<uint64_t>(encodeHeight) * nativeWidth) /
                                        nativeHeight);
  }
  // The encoder refuses odd sizes: crop the last column or row instead.
  encodeWidth &= ~1U;
  encodeHeight &= ~1U;
}

// Unset or empty text gives the default of 32 pixels. Text that isn't a number becomes 0 through
// atol, as do negative values, and 0 lets an image of any dirty area count as content. Larger
// values are capped at 1048576.
uint32_t parseMinContentPixels(const char* value) {
  if (value == nullptr || *value == '\0') return 32;
  const long v = std::atol(value);
  if (v < 0) return 0;
  if (v > 1048576) return 1048576;
  return static_cast<uint32_t>(v);
}

// The environment is read at the first call and the result kept for the life of the process, so
// later changes to the variable have no effect.
uint32_t minContentPixels() {
  static const uint32_t value = parseMinContentPixels(std::getenv("QUENDIX_DDA_MIN_CONTENT_PX"));
  return value;
}

// Packs each rectangle into one 64-bit key with 16 bits per edge: left 1, top 2, right 3, bottom 4
// becomes 0x0004000300020001. The edges stay separate only within 0 to 65535. The hash depends on
// the order of the rectangles, and an empty list gives 0.
uint64_t hashDirtyRects(const std::vector<CaptureRect>& rects) {
  uint64_t h = 0;
  for (const auto& r : rects) {
    const uint64_t key = (((static_cast<uint64_t>(static_cast<uint32_t>(r.bottom)) << 16 |
                            static_cast<uint32_t>(r.right))
                           << 16) |
                          static_cast<uint32_t>(r.top))
                             << 16 |
                         static_cast<uint32_t>(r.left);
    h = (h ^ key) * 0x9E3779B97F4A7C15ULL + 0x517CC1B727220A95ULL;
  }
  return h;
}

// Hashes the pixels inside the rectangles, taken as 4 bytes each, after clipping every rectangle
// to the image. The caller compares the result with that of the previous image to tell a real
// change from a repaint of the same content.
uint64_t hashRectPixels(const CaptureImage& image, const std::vector<CaptureRect>& rects) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t h = 0x517CC1B727220A95ULL;
  auto mix = [&h](uint64_t v) {
    h = (h ^ v) * kMul;
    // The multiplication carries differences only towards higher bits; this shift brings them back
    // down so that the next round spreads them again.
    h ^= h >> 29;
  };
  for (const auto& r : rects) {
    const int64_t left = std::max<int64_t>(r.left, 0);
    const int64_t top = std::max<int64_t>(r.top, 0);
    const int64_t right = std::min<int64_t>(r.right, image.width);
    const int64_t bottom = std::min<int64_t>(r.bottom, image.height);
    if (right <= left || bottom <= top) continue;
    const size_t rowBytes = static_cast<size_t>(right - left) * 4;
    for (int64_t y = top; y < bottom; ++y) {
      const size_t offset = static_cast<size_t>(y) * image.stride + static_cast<size_t>(left) * 4;
      // A row that would run past the buffer makes the whole result 0, so the image is then
      // compared by its rectangles alone.
      if (offset + rowBytes > image.pixels.size()) return 0;
      const uint8_t* p = image.pixels.data() + offset;
      size_t i = 0;
      for (; i + 8 <= rowBytes; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        mix(v);
      }
      if (i < rowBytes) {
        uint32_t v;  // rows are whole pixels: at most one 4-byte pixel is left
        std::memcpy(&v, p + i, 4);
        mix(v);
      }
    }
  }
  return h | 1;  // never 0, which stands for "no pixels"
}

// Turns a raw pointer shape into tightly packed 4-byte pixels with alpha in the last byte. It
// returns false for an unknown type, a buffer that is too short, or a shape that needs the desktop
// beneath it while no snapshot is usable. Type and hotspot are written to out even then, so the
// caller must discard or reset out on failure.
bool ConvertPointerShape(CaptureSession& session, const std::vector<uint8_t>& shape,
                         const PointerShapeInfo& info, int32_t x, int32_t y, FrameData& out) {
  out.shapeType = info.type;
  out.hotspotX = info.hotspotX;
  out.hotspotY = info.hotspotY;
  // The size must match the recorded dimensions exactly, because the lookup below indexes the
  // snapshot by them.
  const bool snapshotUsable =
      !session.backgroundSnapshot.empty() && session.snapshotWidth != 0 &&
      session.snapshotHeight != 0 &&
      session.backgroundSnapshot.size() ==
          static_cast<size_t>(session.snapshotWidth) * session.snapshotHeight * 4;
  // Finds the desktop pixel under a shape pixel, taking x and y as the position of the hotspot:
  // with x 100 and hotspotX 4, column 0 lies over desktop column 96. False means there is no such
  // pixel, as when the pointer hangs over a screen edge.
  auto background = [&](uint32_t c, uint32_t r, const uint8_t*& px) {
    const int64_t bx = static_cast<int64_t>(c) - info.hotspotX + x;
    const int64_t by = static_cast<int64_t>(r) - info.hotspotY + y;
    if (!snapshotUsable || bx < 0 || by < 0 || bx >= session.snapshotWidth ||
        by >= session.snapshotHeight) {
      return false;
    }
    px = &session.backgroundSnapshot[(static_cast<size_t>(by) * session.snapshotWidth +
                                      static_cast<size_t>(bx)) *
                                     4];
    return true;
  };
  // The shape comes from outside this code: refuse a buffer shorter than the rows it claims.
  auto fits = [&](uint32_t rowBytes, uint32_t rows) {
    return info.pitch >= rowBytes &&
           shape.size() >= static_cast<size_t>(info.pitch) * rows;
  };
  switch (info.type) {
    // Ready-made 4-byte pixels that don't depend on the desktop. They are copied row by row
    // because the source rows may be padded to pitch, while the output has no padding.
    case 2: {
      const uint32_t w = info.width;
      const uint32_t h = info.height;
      if (!fits(w * 4, h)) return false;
      out.shapeWidth = w;
      out.shapeHeight = h;
      out.pixels.assign(static_cast<size_t>(w) * h * 4, 0);
      for (uint32_t r = 0; r < h; ++r) {
        std::memcpy(&out.pixels[static_cast<size_t>(r) * w * 4],
                    &shape[static_cast<size_t>(r) * info.pitch], static_cast<size_t>(w) * 4);
      }
      return true;
    }
    // Two one-bit masks stacked in one buffer, AND above XOR, so the real height is half of
    // info.height: 64 rows describe a pointer 32 high. A row needs the width rounded up to bytes,
    // which makes 5 bytes for 33 pixels.
    case 1: {
      const uint32_t w = info.width;
      const uint32_t h = info.height / 2;
      if (w == 0 || h == 0) return false;
      if (!fits((w + 7) / 8, h * 2)) return false;
      const size_t maskBytes = static_cast<size_t>(info.pitch) * h;
      // A pixel with both bits set inverts the desktop and can't be drawn without it, so such a
      // shape is refused for now. handleImage tries the kept raw shape again once a snapshot
      // exists.
      if (!snapshotUsable) {
        for (size_t i = 0; i < maskBytes; ++i) {
          if ((shape[i] & shape[maskBytes + i]) != 0) return false;
        }
      }
      out.shapeWidth = w;
      out.shapeHeight = h;
      out.pixels.assign(static_cast<size_t>(w) * h * 4, 0);
      for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t c = 0; c < w; ++c) {
          // The leftmost pixel is the highest bit of its byte: column 10 is bit 0x20 of byte 1.
          const uint8_t bit = static_cast<uint8_t>(0x80U >> (c % 8));
          const bool andBit = (shape[static_cast<size_t>(r) * info.pitch + c / 8] & bit) != 0;
          const bool xorBit =
              (shape[maskBytes + static_cast<size_t>(r) * info.pitch + c / 8] & bit) != 0;
          uint8_t* o = &out.pixels[(static_cast<size_t>(r) * w + c) * 4];
          // AND 0 with XOR 0 is opaque black, and AND 0 with XOR 1 is opaque white. AND 1 with XOR
          // 0 matches no branch and stays transparent from the zero fill.
          if (!andBit && !xorBit) {
            o[3] = 255;
          } else if (!andBit && xorBit) {
            o[0] = o[1] = o[2] = o[3] = 255;
          } else if (andBit && xorBit) {
            // Both bits set shows the inverted desktop colour. Where the pointer hangs outside the
            // snapshot, the pixel stays transparent.
            const uint8_t* bg = nullptr;
            if (background(c, r, bg)) {
              o[0] = static_cast<uint8_t>(255 - bg[0]);
              o[1] = static_cast<uint8_t>(255 - bg[1]);
              o[2] = static_cast<uint8_t>(255 - bg[2]);
              o[3] = 255;
            }
          }
        }
      }
      return true;
    }
    // Here the fourth byte is a mask and not an alpha value: 0 means that the colour replaces the
    // desktop, anything else that it is XORed with the desktop.
    case 4: {
      const uint32_t w = info.width;
      const uint32_t h = info.height;
      if (w == 0 || h == 0) return false;
      if (!fits(w * 4, h)) return false;
      // Only XOR pixels need the desktop, so a shape without them is converted even when there is
      // no snapshot.
      if (!snapshotUsable) {
        for (uint32_t r = 0; r < h; ++r) {
          for (uint32_t c = 0; c < w; ++c) {
            if (shape[static_cast<size_t>(r) * info.pitch + c * 4 + 3] != 0) return false;
          }
        }
      }
      out.shapeWidth = w;
      out.shapeHeight = h;
      out.pixels.assign(static_cast<size_t>(w) * h * 4, 0);
      for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t c = 0; c < w; ++c) {
          const uint8_t* s = &shape[static_cast<size_t>(r) * info.pitch + c * 4];
          uint8_t* o = &out.pixels[(static_cast<size_t>(r) * w + c) * 4];
          const uint8_t* bg = nullptr;
          const bool hasBg = background(c, r, bg);
          if (s[3] == 0) {
            o[0] = s[0];
            o[1] = s[1];
            o[2] = s[2];
            // A pixel that equals what lies beneath it is made transparent, which looks the same
            // at this position.
            const bool same = hasBg && bg[0] == s[0] && bg[1] == s[1] && bg[2] == s[2];
            o[3] = same ? 0 : 255;
          } else if (hasBg) {
            // White over a desktop pixel of 10, 20, 30 gives 245, 235, 225. A black XOR pixel
            // changes nothing, so it comes out equal to the desktop and turns transparent below.
            o[0] = static_cast<uint8_t>(s[0] ^ bg[0]);
            o[1] = static_cast<uint8_t>(s[1] ^ bg[1]);
            o[2] = static_cast<uint8_t>(s[2] ^ bg[2]);
            const bool same = o[0] == bg[0] && o[1] == bg[1] && o[2] == bg[2];
            o[3] = same ? 0 : 255;
          } else {
            // An XOR pixel outside the snapshot has nothing to combine with and is shown opaque in
            // its own colour.
            o[0] = s[0];
            o[1] = s[1];
            o[2] = s[2];
            o[3] = 255;
          }
        }
      }
      return true;
    }
    default:
      return false;
  }
}

namespace {

// Drops the source and all that was derived from it. The snapshot and the kept shape go together,
// since their generation numbers are compared with each other and both restart at 0. The source is
// null afterwards, so nothing may acquire until openDisplay has succeeded again.
void releaseSource(CaptureSession& s) {
  s.converter.reset();
  s.source.reset();
  s.backgroundSnapshot.clear();
  s.backgroundSnapshot.shrink_to_fit();
  s.snapshotWidth = 0;
  s.snapshotHeight = 0;
  s.snapshotGeneration = 0;
  s.shapeNeedsBackground = false;
  s.rawShape.clear();
  s.rawShapeGeneration = 0;
  s.rawShapeKept = false;
}

// Also runs when the shared queue was never started, and the session's destructor stops the queue
// once more, so stop() has to accept both.
void cleanupCapture(CaptureSession& s) {
  s.sharedQueue->stop();
  releaseSource(s);
  QLOG(1, kTag, "[%d] Cleanup complete", s.id);
}

// Finds and opens the display: the unique one at (left, top) when given, else the index;
// the others follow as fall-backs.
bool openDisplay(CaptureSession& s, int32_t displayIndex, int32_t left, int32_t top) {
  const CaptureBackend& b = *s.backend;
  // A backend without a list function counts as one with no displays.
  std::vector<DisplayInfo> displays = b.listDisplays ? b.listDisplays() : std::vector<DisplayInfo>{};
  if (displays.empty()) {
    QLOG(1, kTag, "[%d] power-not-ready: 0 DXGI outputs — display stack not yet resynced", s.id);
    // An empty list is treated as passing, so the list is read again up to five times with a
    // second between. Without a sleep function the retries follow each other at once.
    for (int attempt = 1; attempt <= kEmptyDisplayRetries && displays.empty(); ++attempt) {
      QLOG(1, kTag, "[%d] DXGI outputs empty, retry %d/5 in 1000ms...", s.id, attempt);
      if (b.sleepMs) b.sleepMs(1000);
      displays = b.listDisplays ? b.listDisplays() : std::vector<DisplayInfo>{};
    }
    if (displays.empty()) {
      QLOG(1, kTag, "[%d] power-not-ready: giving up after 5 retries — no active display outputs",
           s.id);
      return false;
    }
  }
  bool chosen = false;
  // INT_MIN in either coordinate means that no position was given and the index decides.
  if (left != INT_MIN && top != INT_MIN) {
    int matches = 0;
    size_t match = 0;
    for (size_t i = 0; i < displays.size(); ++i) {
      if (displays[i].left == left && displays[i].top == top) {
        ++matches;
        match = i;
      }
    }
    // The chosen display is swapped to the front, which makes it the first one tried below. A
    // position shared by several displays identifies none of them, so that case goes on to the
    // index.
    if (matches == 1) {
      QLOG(1, kTag, "[%d] Matched display by bounds: left=%d top=%d -> DXGI[%d]", s.id, left, top,
           static_cast<int>(match));
      std::swap(displays[0], displays[match]);
      chosen = true;
    } else if (matches > 1) {
      QLOG(1, kTag,
           "[%d] Ambiguous bounds: left=%d top=%d matches %d outputs (transition-in-progress?) — "
           "falling back to displayIndex=%d",
           s.id, left, top, matches, displayIndex);
    }
  }
  // An index out of range changes nothing, and the list is tried in the order the backend gave.
  if (!chosen && displayIndex >= 0 && static_cast<size_t>(displayIndex) < displays.size()) {
    std::swap(displays[0], displays[static_cast<size_t>(displayIndex)]);
  }
  // The first display that opens wins, so success can mean another display than the one asked for.
  // The native size is taken from the opened source and not from the list.
  for (const DisplayInfo& d : displays) {
    std::string error;
    std::unique_ptr<FrameSource> src = b.openSource ? b.openSource(d, error) : nullptr;
    if (src) {
      s.nativeWidth = src->width();
      s.nativeHeight = src->height();
      s.source = std::move(src);
      QLOG(1, kTag, "[%d] DDA OK: adapter=0 output=%d %ux%u", s.id, d.index, s.nativeWidth,
           s.nativeHeight);
      return true;
    }
    QLOG(1, kTag, "[%d] DuplicateOutput failed: output=%d %s", s.id, d.index, error.c_str());
  }
  QLOG(1, kTag, "[%d] DDA: all adapter/output/flag combinations failed", s.id);
  return false;
}

// The result is worked out first and then stored under targetsMutex, so code holding that lock
// sees a width and height that belong together.
void setEncodeSize(CaptureSession& s, uint32_t maxEncodeHeight) {
  uint32_t w = 0;
  uint32_t h = 0;
  computeEncodeSize(s.nativeWidth, s.nativeHeight, maxEncodeHeight, w, h);
  std::lock_guard lock(s.targetsMutex);
  s.encodeWidth = w;
  s.encodeHeight = h;
}

// The status is written under the mutex, so a thread waiting on the condition can't check the old
// value and then miss the notification. 1 means started, -1 failed.
void reportInit(CaptureSession& s, int32_t status) {
  {
    std::lock_guard lock(s.initMutex);
    s.initStatus = status;
  }
  s.initCondition.notify_all();
}

double msBetween(int64_t fromNs, int64_t toNs) {
  return static_cast<double>(toNs - fromNs) / 1e6;
}

// The capture loop; returns when it ends for any reason.
class CaptureLoop {
 public:
  // The display choice and height limit are kept because recover() needs them to open the display
  // again.
  CaptureLoop(CaptureSession& s, int32_t displayIndex, int32_t left, int32_t top,
              uint32_t maxEncodeHeight)
      : s_(s), displayIndex_(displayIndex), left_(left), top_(top),
        maxEncodeHeight_(maxEncodeHeight), minContent_(minContentPixels()) {}

  // Statistics and pacing start from the same moment. A stop request is seen between iterations,
  // so the wait inside acquire decides how quickly the loop reacts.
  void run() {
    const int64_t now = s_.clock.steadyNs();
    window_.resetWindow(now / 1000000, now);
    pacing_.restart(now);
    while (s_.running.load()) {
      if (!iterate()) break;
    }
  }

 private:
  // One round: encode what is pending if it is due, then wait for the next change. Returning false
  // ends the capture.
  bool iterate() {
    const int64_t iterNs = s_.clock.steadyNs();
    // The first iteration has no predecessor to measure from.
    if (window_.iterations > 0) {
      const double d = msBetween(window_.lastIterationNs, iterNs);
      window_.iterationSumMs += d;
      window_.iterationMaxMs = std::max(window_.iterationMaxMs, d);
    }
    window_.lastIterationNs = iterNs;
    window_.iterations += 1;

    if (pending_) pacedEncode();

    SourceFrameInfo info;
    const int64_t acqStart = s_.clock.steadyNs();
    const SourceStatus status = s_.source->acquire(acquireTimeoutMs(), info);
    const double waited = msBetween(acqStart, s_.clock.steadyNs());
    window_.acquireSumMs += waited;
    window_.acquireMaxMs = std::max(window_.acquireMaxMs, waited);
    window_.acquireCount += 1;

    switch (status) {
      case SourceStatus::kTimeout:
        window_.timeouts += 1;
        s_.dirtyRatioNow = 0;
        // While an image is still waiting, its dirty ratio must survive the timeout, because the
        // encode pass to come belongs to that image.
        if (!pending_) s_.pendingDirtyRatio = 0;
        idleKeepAlive();
        return true;
      case SourceStatus::kAccessLost:
        return recover();
      case SourceStatus::kFailed:
        return false;
      case SourceStatus::kOk:
        break;
    }
    // handleImage releases the acquired frame on both of its paths, which pairs with the acquire
    // above.
    handleImage(info);
    return true;
  }

  // A pending frame is paced from here, so the wait stays short. With nothing pending a timeout
  // only matters for the idle keep-alive, so the source (which wakes on any change) may wait
  // until that is due; the cap bounds how late a stop request is seen.
  int acquireTimeoutMs() const {
    if (pending_) return 1;
    int64_t waitNs = kIdleWaitMaxNs;
    const AdmissionTunables& t = AdmissionTunables::process();
    if (t.dynamicFpsPolicy && s_.contentSeen && t.idleFps > 0) {
      // Before the first keep-alive the due time is 0, long past, so the result falls to the lower
      // bound of 2 ms.
      const int64_t due =
          s_.lastIdleKeepAliveNs == 0 ? 0 : s_.lastIdleKeepAliveNs + 1000000000LL / t.idleFps;
      waitNs = std::min(waitNs, due - s_.clock.steadyNs());
    }
    // Rounds up so that the wait doesn't end just short of the due time. Right after a keep-alive
    // at 30 per second, 33333333 ns become 34 ms; at 10 per second the 100 ms are capped to 50.
    return static_cast<int>(
        std::clamp<int64_t>((waitNs + 999999) / 1000000, 2, kIdleWaitMaxNs / 1000000));
  }

  // Tries to encode the pending image. If it isn't due yet, the image stays pending and iterate()
  // comes back after an acquire of about 1 ms.
  void pacedEncode() {
    const int64_t now = s_.clock.steadyNs();
    if (!pacing_.due(now, s_.fps.load())) return;
    const bool recovered = EncodeRecoveryKeyframe(s_);
    const int64_t t0 = s_.clock.steadyNs();
    EncodePassResult r;
    // A recovery keyframe takes the place of the normal pass, so the two don't both run in one
    // round; r then keeps its initial values.
    if (!recovered) r = EncodeFrameForTargets(s_, false);
    const double ms = msBetween(t0, s_.clock.steadyNs());
    window_.encodeSumMs += ms;
    window_.encodeMaxMs = std::max(window_.encodeMaxMs, ms);
    window_.encodeCount += 1;
    if (s_.lastFrameCrf > 0) {
      window_.crfSum += s_.lastFrameCrf;
      window_.crfCount += 1;
    }
    window_.encodePasses += 1;
    s_.encodePassCount += 1;
    if (s_.backend->onEncodePass) s_.backend->onEncodePass(s_.id, now);
    const bool trace = SenderTunables::process().frameLifecycleTrace;
    // The image is done when a live target really encoded it, when a recovery keyframe went out,
    // or when there is no live target to wait for. Otherwise it stays pending and is offered again
    // at the next due time, so a skipped pass doesn't lose the last change on the screen.
    if ((r.encodedLive && !r.stableCoalesce) || recovered || !r.hasLive) {
      if (trace) {
        QLOG(1, kTag,
             "[%d] FLT-LATCH display=%d action=clear contentSeq=%llu encodedLive=%d recovered=%d "
             "hasLive=%d stableCoalesce=%d dirty=%.4f encMs=%.2f",
             s_.id, s_.displayIndex, static_cast<unsigned long long>(s_.contentSeq.load()),
             r.encodedLive, recovered, r.hasLive, r.stableCoalesce, s_.pendingDirtyRatio, ms);
      }
      pending_ = false;
      s_.pendingDirtyRatio = 0;
    } else if (trace) {
      QLOG(1, kTag,
           "[%d] FLT-LATCH display=%d action=keep contentSeq=%llu encodedLive=%d recovered=%d "
           "hasLive=%d dynSkip=%d cadenceSkip=%d senderSkip=%d routeSkip=%d stableCoalesce=%d "
           "dirty=%.4f encMs=%.2f",
           s_.id, s_.displayIndex, static_cast<unsigned long long>(s_.contentSeq.load()),
           r.encodedLive, 0, r.hasLive, r.dynSkip, r.cadenceSkip, r.senderSkip, r.routeSkip,
           r.stableCoalesce, s_.pendingDirtyRatio, ms);
    }
  }

  // Runs after a timeout with nothing pending. Offers the last copied image again at most idleFps
  // times a second, once some content has been seen.
  void idleKeepAlive() {
    const AdmissionTunables& t = AdmissionTunables::process();
    if (!t.dynamicFpsPolicy || !s_.contentSeen || pending_) return;
    const uint32_t idleFps = t.idleFps;
    if (idleFps == 0) return;
    const int64_t now = s_.clock.steadyNs();
    if (s_.lastIdleKeepAliveNs != 0 &&
        now - s_.lastIdleKeepAliveNs < 1000000000LL / static_cast<int64_t>(idleFps)) {
      return;
    }
    // Stamped before the checks below, so a round that encodes nothing also uses up its interval.
    // Otherwise acquireTimeoutMs would see an overdue keep-alive and keep the loop waking every 2
    // ms.
    s_.lastIdleKeepAliveNs = now;
    s_.idleAttempts += 1;
    if (EncodeRecoveryKeyframe(s_)) return;
    // Re-offering an unchanged image lets the encoder refine what the last frames left
    // coarse; after a few passes it only makes empty frames at the cost of a whole-screen
    // encode each. Then only a keyframe request of a viewer, or a rate decision waiting for
    // the pass that hands it to the encoder and sender, makes an idle pass encode.
    const uint64_t seq = s_.contentSeq.load();
    // A new content sequence means a new image, which gets its own allowance of passes.
    if (seq != keepAliveSeq_) {
      keepAliveSeq_ = seq;
      keepAlivesOfImage_ = 0;
    }
    // With a limit of 3, the first three idle passes for an image go ahead, and from the fourth on
    // a target has to want one.
    if (keepAlivesOfImage_ >= kKeepAlivesPerImage && !targetPassWanted()) return;
    ++keepAlivesOfImage_;
    (void)EncodeFrameForTargets(s_, false);
  }

  // Tells whether a ready target asked for a keyframe, has had no frame submitted yet, or has a
  // rate decision waiting. It only reads the flags, leaving them for the encode pass. Nothing
  // waiting is 0 for the bitrate and policy slot 0, but -1 for slots 1 and 3.
  bool targetPassWanted() {
    std::lock_guard lock(s_.targetsMutex);
    for (const auto& t : s_.targets) {
      if (t->encoderReady && (t->keyframeRequested.load() || t->framesSubmitted == 0)) return true;
      const bool policyPending = t->pendingBitrateBps.load() != 0 ||
                                 t->pendingSenderPolicy[0].load() != 0 ||
                                 t->pendingSenderPolicy[1].load() != -1 ||
                                 t->pendingSenderPolicy[3].load() != -1;
      if (t->encoderReady && policyPending) return true;
    }
    return false;
  }

  // Called when access to the display is lost. True means that source and pipeline work again and
  // the loop may go on; false ends the capture.
  bool recover() {
    if (s_.managedTransition.load()) {
      QLOG(1, kTag,
           "[%d] Access lost during managed transition (epoch=%u) — exiting for coordinator "
           "restart",
           s_.id, s_.bootstrapEpoch.load());
      // The source is released before leaving, so this thread no longer holds the display when the
      // restart comes.
      releaseSource(s_);
      return false;
    }
    QLOG(1, kTag, "[%d] Display change detected, reinitializing...", s_.id);
    releaseSource(s_);
    auto interrupted = [this] {
      if (!s_.running.load() || s_.managedTransition.load()) {
        QLOG(1, kTag, "[%d] Self-reinit wait interrupted (running=%d managed=%d)", s_.id,
             s_.running.load(), s_.managedTransition.load());
        return true;
      }
      return false;
    };
    for (int attempt = 1; attempt <= kRecoveryAttempts; ++attempt) {
      if (!s_.running.load()) return false;
      if (s_.managedTransition.load()) {
        QLOG(1, kTag, "[%d] Managed transition started during self-reinit — aborting self-recovery",
             s_.id);
        return false;
      }
      // The wait comes before the attempt and is cut into 50 slices of 20 ms, so a stop or a
      // managed transition is noticed within about one slice instead of a full second.
      int remaining = kRecoveryWaitMs;
      while (remaining > 0) {
        if (interrupted()) return false;
        const int slice = std::min(20, remaining);
        if (s_.backend->sleepMs) s_.backend->sleepMs(slice);
        remaining -= slice;
      }
      if (interrupted()) return false;
      if (openDisplay(s_, displayIndex_, left_, top_)) {
        // The display may come back with another resolution, so the encode size is worked out
        // again before the pipeline is built.
        setEncodeSize(s_, maxEncodeHeight_);
        if (InitCapturePipeline(s_)) {
          const int64_t now = s_.clock.steadyNs();
          pacing_.restart(now);
          // Starts the count of passes and the window afresh, so the time without a display
          // doesn't lower the measured rate.
          window_.encodePasses = 0;
          window_.windowStartMs = now / 1000000;
          return true;
        }
      }
      // Reached with a source that opened but whose pipeline failed, too; it has to go before the
      // next attempt opens a new one.
      releaseSource(s_);
    }
    // Without this line a capture that gave up would look alive but send nothing.
    QLOG(1, kTag, "[%d] Self-recovery gave up after %d attempts — capture thread ending", s_.id,
         kRecoveryAttempts);
    return false;
  }

  void report(FrameData&& data) {
    if (s_.callbacks.frameData) s_.callbacks.frameData(std::move(data));
  }

  // Fills in the parts common to all pointer reports. The size is the native one and not the
  // encode size, since the pointer position is in display pixels.
  FrameData baseReport(int32_t x, int32_t y, bool visible) const {
    FrameData d;
    d.captureId = s_.id;
    d.displayWidth = s_.nativeWidth;
    d.displayHeight = s_.nativeHeight;
    d.pointerX = x;
    d.pointerY = y;
    d.visible = visible;
    return d;
  }

  // Fetches a new shape and converts it into out. False means that there is nothing to send now:
  // no new shape, a failed read, or a shape that can't be converted yet.
  bool updatePointerShape(const SourceFrameInfo& info, FrameData& out, int32_t x, int32_t y) {
    if (info.pointerShapeBufferSize == 0) return false;
    std::vector<uint8_t> buffer;
    PointerShapeInfo shapeInfo;
    if (!s_.source->pointerShape(buffer, shapeInfo)) return false;
    // The look of these two types depends on the desktop beneath, so the raw form is kept and
    // converted again as the pointer or the background changes.
    if (shapeInfo.type == 1 || shapeInfo.type == 4) {
      s_.shapeNeedsBackground = true;
      s_.rawShape = buffer;
      s_.rawShapeInfo = shapeInfo;
      // This is 0 when no snapshot has been taken yet, which later tells handleImage to send the
      // shape as soon as the first one exists.
      s_.rawShapeGeneration = s_.snapshotGeneration;
      s_.rawShapeKept = true;
    } else {
      s_.rawShape.clear();
      s_.rawShapeKept = false;
    }
    out.shapePresent = true;
    // The raw shape stays kept after a failure, so only this report loses its shape; out is reset
    // to hold no half-filled one.
    if (!ConvertPointerShape(s_, buffer, shapeInfo, x, y, out)) {
      out.shapePresent = false;
      out.pixels.clear();
      out.shapeWidth = 0;
      out.shapeHeight = 0;
      return false;
    }
    return true;
  }

  // Leaves the pointer position and display size of the receiving report as they are. The pixels
  // are moved out, so the source report is spent afterwards.
  static void moveShape(FrameData& from, FrameData& to) {
    to.shapePresent = true;
    to.pixels = std::move(from.pixels);
    to.shapeWidth = from.shapeWidth;
    to.shapeHeight = from.shapeHeight;
    to.hotspotX = from.hotspotX;
    to.hotspotY = from.hotspotY;
    to.shapeType = from.shapeType;
  }

  // Handles one acquired change, either a pointer update alone or a new desktop image. Rectangles
  // and pixels must be read before releaseFrame; what follows it works on the session's own
  // copies.
  void handleImage(const SourceFrameInfo& info) {
    const int32_t x = info.pointerX;
    const int32_t y = info.pointerY;
    const bool visible = info.pointerVisible;
    FrameData shapeData;
    bool shapeUpdated = false;
    if (info.lastMouseUpdateTime != 0 && info.lastMouseUpdateTime != s_.lastShapeUpdateTime) {
      if (updatePointerShape(info, shapeData, x, y)) {
        // Recorded only on success, so a shape that failed to convert isn't taken for one already
        // delivered.
        s_.lastShapeUpdateTime = info.lastMouseUpdateTime;
        shapeUpdated = true;
      }
    }

    // A present time of 0 means that the desktop image didn't change, so just the pointer is
    // looked at, and a report goes out only if something about it differs.
    if (info.lastPresentTime == 0) {
      window_.pointerFrames += 1;
      const bool same = x == s_.pointerX && y == s_.pointerY && visible == s_.pointerVisible;
      if (!same || shapeUpdated) {
        s_.pointerX = x;
        s_.pointerY = y;
        s_.pointerVisible = visible;
        FrameData rep = baseReport(x, y, visible);
        if (shapeUpdated) {
          // The pointer moved over an unchanged desktop: a shape that mixes with the background
          // looks different at the new place and is converted again there.
          moveShape(shapeData, rep);
        } else if (!same && visible && s_.rawShapeKept && !s_.rawShape.empty() &&
                   !s_.backgroundSnapshot.empty()) {
          FrameData scratch;
          if (ConvertPointerShape(s_, s_.rawShape, s_.rawShapeInfo, x, y, scratch)) {
            moveShape(scratch, rep);
          }
        }
        report(std::move(rep));
      }
      s_.source->releaseFrame();
      return;
    }

    // A new desktop image.
    const int64_t nowNs = s_.clock.steadyNs();
    window_.contentFrames += 1;
    if (window_.lastImageNs != 0) {
      const double interval = msBetween(window_.lastImageNs, nowNs);
      window_.intervalSumMs += interval;
      window_.intervalMinMs = std::min(window_.intervalMinMs, interval);
      window_.intervalMaxMs = std::max(window_.intervalMaxMs, interval);
      if (interval > 100.0) window_.slowIntervals += 1;
    }
    window_.lastImageNs = nowNs;
    window_.accumulatedSum += info.accumulatedFrames;
    window_.accumulatedMax = std::max(window_.accumulatedMax, info.accumulatedFrames);

    // Has to be compared before the stored position is overwritten below.
    const bool moved = x != s_.pointerX || y != s_.pointerY;
    s_.pointerX = x;
    s_.pointerY = y;
    s_.pointerVisible = visible;
    if (shapeUpdated) {
      FrameData rep = baseReport(x, y, visible);
      moveShape(shapeData, rep);
      report(std::move(rep));
    }

    // The kept shape's rectangle, clipped to the display.
    bool cursorRectExists = false;
    int64_t cl = 0, ct = 0, cr = 0, cb = 0;
    if (s_.rawShapeKept && s_.rawShapeInfo.width != 0 && s_.rawShapeInfo.height != 0) {
      // The masks of type 1 are stacked, so half the stored height is what shows on the screen.
      const int64_t h = s_.rawShapeInfo.type == 1 ? s_.rawShapeInfo.height / 2
                                                  : s_.rawShapeInfo.height;
      cl = static_cast<int64_t>(x) - s_.rawShapeInfo.hotspotX;
      ct = static_cast<int64_t>(y) - s_.rawShapeInfo.hotspotY;
      cr = cl + s_.rawShapeInfo.width;
      cb = ct + h;
      // With x 5, hotspotX 10 and width 32, the columns run from -5 to 27 and are clipped to 0 to
      // 27. A pointer entirely off the display leaves no rectangle.
      cl = std::max<int64_t>(cl, 0);
      ct = std::max<int64_t>(ct, 0);
      cr = std::min<int64_t>(cr, s_.nativeWidth);
      cb = std::min<int64_t>(cb, s_.nativeHeight);
      cursorRectExists = cr > cl && cb > ct;
    }
    bool overlap = false;
    auto intersects = [&](const CaptureRect& r) {
      // The right and bottom edges are exclusive, so rectangles that merely touch don't overlap.
      return r.right > cl && r.left < cr && r.bottom > ct && r.top < cb;
    };

    const bool dirtyOk = s_.source->dirtyRects(rects_);
    uint32_t dirtyArea = 0;
    if (dirtyOk) {
      for (const auto& r : rects_) {
        dirtyArea += static_cast<uint32_t>(r.right - r.left) * static_cast<uint32_t>(r.bottom - r.top);
        if (cursorRectExists && !overlap && intersects(r)) overlap = true;
      }
    } else {
      rects_.clear();
      // Without a rectangle list the change could be anywhere, so it is assumed to reach the
      // pointer. An unreadable move list is treated the same way.
      overlap = cursorRectExists;
    }
    uint32_t moveArea = 0;
    if (s_.source->moveRects(moves_)) {
      for (const auto& m : moves_) {
        const auto& d = m.destination;
        if (d.right > d.left && d.bottom > d.top) {
          moveArea += static_cast<uint32_t>(d.right - d.left) * static_cast<uint32_t>(d.bottom - d.top);
          if (cursorRectExists && !overlap && intersects(d)) overlap = true;
        }
      }
    } else if (cursorRectExists) {
      overlap = true;
    }

    const uint64_t total = static_cast<uint64_t>(dirtyArea) + moveArea;
    // Tiny changes aren't worth an encode: with the default of 32, a 5x6 repaint (30 pixels) is
    // ignored and a 6x6 one (36) counts. When the rectangles can't be read, the image counts as
    // content.
    const bool meaningful = !dirtyOk || total >= minContent_;
    const uint32_t totalCapped = static_cast<uint32_t>(std::min<uint64_t>(total, 0xFFFFFFFFULL));
    if (dirtyOk && total > 0 && total < minContent_) {
      window_.microCount += 1;
      window_.microAreaSum = std::min<uint64_t>(window_.microAreaSum + total, 0xFFFFFFFFULL);
      window_.microAreaMax = std::max(window_.microAreaMax, totalCapped);
    }
    if (meaningful && dirtyOk) window_.meaningfulAreaMax = std::max(window_.meaningfulAreaMax, totalCapped);

    const uint32_t pixels = s_.nativeWidth * s_.nativeHeight;
    if (pixels != 0) {
      // The share of the screen that changed, at most 1: 207360 pixels of 1920x1080 give 0.1. With
      // unreadable rectangles a fixed 0.12 is used.
      s_.dirtyRatioNow =
          dirtyOk ? static_cast<float>(std::min(1.0, static_cast<double>(std::min<uint64_t>(total, pixels)) / pixels))
                  : 0.12F;
    }

    bool copied = false;
    if (meaningful) {
      // The copy overwrites s_.frame, so an image still pending is replaced and the newest one is
      // encoded. If the copy fails, the pending state stays as it was.
      if (s_.source->copyImage(s_.frame)) {
        copied = true;
        s_.grabCount += 1;
        const bool pendingWas = pending_;
        if (pending_) overwrites_ += 1;
        pending_ = true;
        s_.pendingDirtyRatio = s_.dirtyRatioNow;
        // The new number marks this as a different image, which also renews the allowance of idle
        // passes in idleKeepAlive.
        s_.contentSeq += 1;
        s_.lastContentTime = s_.clock.steadyNs();
        s_.sourceContentCount += 1;
        if (SenderTunables::process().frameLifecycleTrace) {
          QLOG(1, kTag,
               "[%d] FLT-CAPTURE display=%d contentSeq=%llu dirty=%.4f meaningful=%d pendingWas=%d "
               "overwrites=%llu",
               s_.id, s_.displayIndex, static_cast<unsigned long long>(s_.contentSeq.load()),
               s_.dirtyRatioNow, 1, pendingWas, static_cast<unsigned long long>(overwrites_));
        }
        s_.contentSeen = true;
      }
    }

    // Repeat filter: the same rectangle set repainted five times in a row with the same pixels
    // is an artifact of whoever repaints, not a change. X11 damage reports every drawing
    // request, so a video that repaints one rectangle every frame repeats the rectangle set
    // too: only the pixels tell the two apart. An image too small to be copied has no pixels
    // to compare and is judged by its rectangles alone.
    const uint64_t h = (dirtyOk && dirtyArea > 0) ? hashDirtyRects(rects_) : 0;
    const uint64_t content = (h != 0 && copied) ? hashRectPixels(s_.frame, rects_) : 0;
    if (h != 0 && h == lastHash_ && content == lastContentHash_) {
      repeats_ += 1;
    } else {
      repeats_ = h != 0 ? 1 : 0;
    }
    // The first sighting counts as 1, so the fifth identical one in a row is the first suppressed.
    // This affects only the artifact count and the average below; the image itself stays pending
    // and is still encoded.
    const bool suppressed = repeats_ >= 5;
    if (suppressed) window_.artifacts += 1;
    lastHash_ = h;
    lastContentHash_ = content;

    // Moving average of the dirty area in pixels, where a new image weighs 5 percent. Starting
    // from 0, one full-screen change gives 0.05 of the screen and a second one 0.0975. It moves
    // only with new images, not on timeouts, and leaves out moved areas.
    ema_ = (suppressed ? 0.0 : static_cast<double>(dirtyArea)) * 0.05 + ema_ * 0.95;
    if (pixels != 0) {
      const float e = static_cast<float>(std::min(1.0, ema_ / pixels));
      s_.dirtyRatioEma = e;
      s_.dirtyRatioEmaLocal = e;
    }
    // Given back as soon as the last read from the source is done, so the work below doesn't hold
    // the frame.
    s_.source->releaseFrame();

    // Comes before the pointer conversion, which must mix with the image just copied and not with
    // the one before.
    if (copied) backgroundSnapshot();
    // Sends the kept shape again when the desktop beneath it changed, when the pointer moved, or
    // when the shape arrived before there was a snapshot and one now exists.
    if (s_.cursorSnapshotArmed.load() && s_.rawShapeKept && !s_.rawShape.empty() &&
        !s_.backgroundSnapshot.empty() &&
        (overlap || moved || (s_.rawShapeGeneration == 0 && s_.snapshotGeneration > 0))) {
      FrameData rep = baseReport(x, y, visible);
      rep.shapePresent = true;
      if (ConvertPointerShape(s_, s_.rawShape, s_.rawShapeInfo, x, y, rep)) {
        s_.rawShapeGeneration = s_.snapshotGeneration;
        report(std::move(rep));
      }
    }
    CaptureStatisticsCheck(s_, window_);
  }

  // Keeps a packed copy of the desktop for pointer shapes that mix with it. When snapshots are
  // disarmed the memory is given up, which for 1920x1080 is about 8 MB.
  void backgroundSnapshot() {
    if (!s_.cursorSnapshotArmed.load()) {
      if (!s_.backgroundSnapshot.empty()) {
        s_.backgroundSnapshot.clear();
        s_.backgroundSnapshot.shrink_to_fit();
        s_.snapshotWidth = 0;
        s_.snapshotHeight = 0;
      }
      return;
    }
    // Copying a whole screen per image is costly, so it waits until a shape has needed it.
    if (!s_.shapeNeedsBackground.load() || s_.frame.pixels.empty()) return;
    const size_t bytes = static_cast<size_t>(s_.nativeWidth) * s_.nativeHeight * 4;
    if (s_.backgroundSnapshot.size() != bytes) {
      s_.backgroundSnapshot.assign(bytes, 0);
      QLOG(1, kTag,
           "cursor-bg-snapshot-alloc session=- display=%d instance=%d bytes=%zu width=%u height=%u",
           s_.displayIndex, s_.id, bytes, s_.nativeWidth, s_.nativeHeight);
    }
    s_.snapshotWidth = s_.nativeWidth;
    s_.snapshotHeight = s_.nativeHeight;
    // The frame may differ in size from the display, so only the part common to both is copied.
    // The rows are repacked from the frame's stride to exactly nativeWidth pixels, the layout
    // ConvertPointerShape expects.
    const uint32_t rows = std::min(s_.nativeHeight, s_.frame.height);
    const size_t rowBytes = std::min<size_t>(static_cast<size_t>(s_.nativeWidth) * 4,
                                             static_cast<size_t>(s_.frame.width) * 4);
    for (uint32_t r = 0; r < rows; ++r) {
      std::memcpy(&s_.backgroundSnapshot[static_cast<size_t>(r) * s_.nativeWidth * 4],
                  &s_.frame.pixels[static_cast<size_t>(r) * s_.frame.stride], rowBytes);
    }
    // Skips 0 on wrap-around, because 0 means that no snapshot has been taken.
    s_.snapshotGeneration = s_.snapshotGeneration == UINT64_MAX ? 1 : s_.snapshotGeneration + 1;
  }

  CaptureSession& s_;
  const int32_t displayIndex_;
  const int32_t left_;
  const int32_t top_;
  const uint32_t maxEncodeHeight_;
  const uint32_t minContent_;
  CaptureWindowStats window_;
  EncodePacing pacing_;
  // An image was copied and no encode pass has finished with it yet. It selects between the short
  // acquire wait with pacing and the idle keep-alive.
  bool pending_ = false;
  // Idle keep-alive passes that re-offered the image of content sequence keepAliveSeq_.
  static constexpr uint32_t kKeepAlivesPerImage = 3;
  static constexpr int64_t kIdleWaitMaxNs = 50000000;
  uint64_t keepAliveSeq_ = 0;
  uint32_t keepAlivesOfImage_ = 0;
  // Counts images replaced before they were encoded; it appears only in the trace log.
  uint64_t overwrites_ = 0;
  double ema_ = 0;
  uint64_t lastHash_ = 0;
  uint64_t lastContentHash_ = 0;  // 0: the last image had no pixels to compare
  uint32_t repeats_ = 0;
  // Members rather than locals, so their storage can be reused from image to image.
  std::vector<CaptureRect> rects_;
  std::vector<CaptureMoveRect> moves_;
};

}  // namespace

// Body of the capture thread. The starter waits for reportInit, so a failure before the start has
// to report too. When the display or pipeline can't be set up, cleanup and clearing running come
// first, so the waiting thread finds the capture already torn down when it reads -1.
void CaptureThread(CaptureSession& s, int32_t displayIndex, int32_t displayLeft,
                   int32_t displayTop, uint32_t maxEncodeHeight) {
  bool started = false;
  try {
    const int64_t startMs = s.clock.steadyMs();
    (void)startMs;
    if (!openDisplay(s, displayIndex, displayLeft, displayTop)) {
      cleanupCapture(s);
      s.running = false;
      reportInit(s, -1);
      return;
    }
    setEncodeSize(s, maxEncodeHeight);
    if (!InitCapturePipeline(s)) {
      cleanupCapture(s);
      s.running = false;
      reportInit(s, -1);
      return;
    }
    QLOG(1, kTag, "[%d] Capture thread started: %ux%u", s.id, s.nativeWidth, s.nativeHeight);
    reportInit(s, 1);
    // From here on the handshake has been answered, so a later exception must not report again and
    // goes to the common cleanup at the end.
    started = true;
    (void)s.sharedQueue->start(s.sharedSender);
    CaptureLoop loop(s, displayIndex, displayLeft, displayTop, maxEncodeHeight);
    loop.run();
  } catch (const std::exception& e) {
    // CaptureStart waits for the handshake: an exception must still answer it.
    QLOG(1, kTag, "[%d] Capture thread exception: %s", s.id, e.what());
    if (!started) {
      // A second exception during cleanup is swallowed, because it would otherwise skip the report
      // and leave the starter waiting.
      try {
        cleanupCapture(s);
      } catch (...) {
      }
      s.running = false;
      reportInit(s, -1);
      return;
    }
  } catch (...) {
    QLOG(1, kTag, "[%d] Capture thread exception", s.id);
    if (!started) {
      s.running = false;
      reportInit(s, -1);
      return;
    }
  }
  cleanupCapture(s);
  QLOG(1, kTag, "[%d] Capture thread stopped", s.id);
}

}  // namespace quendix::host
