/*
 * Sends encoded video frames to one peer as equal-sized UDP datagrams with parity, spread over
 * time. A frame passes through shard planning, sequence numbering, packetising, a pacing plan,
 * optional building ahead for the cache, the paced send loop and the accounting, in that order,
 * because later steps use what earlier ones decided. Frame datagrams, audio and repairs all leave
 * through sendOne, which does the single retry. The endpoint sits behind a mutex and is copied
 * before use, and the controls and counters are atomics. The sequence number, log times and error
 * streak have no guard, so one thread must do all the sending.
 */
#include "host_send/UdpSender.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>

#include "foundation/Logger.h"
#include "host_send/HostTunables.h"
#include "net/VideoPacketHeader.h"

namespace quendix::host {
namespace {

using net::kVideoDatagramBytes;

// A P-frame above this is "large": logged, and given full parity under the legacy switch.
constexpr uint32_t kLargePFrameBytes = 50'000;
// One LARGE-P-FEC line per this many large P-frames.
constexpr uint32_t kLargePFrameLogEvery = 64;
// P-frames from this size on are built and cached before sending, so that NACKs for their
// first datagrams can be answered while the rest is still being paced out.
constexpr uint32_t kPrecacheFrameBytes = 32'768;
constexpr int64_t kOversizeLogIntervalMs = 2'000;
constexpr int64_t kNackPrecacheLogIntervalMs = 1'000;
// The byte window behind windowPeakBytes.
constexpr int64_t kWindowMs = 1'000;
// A frame's burst ends within this share of its frame interval, sent at up to this many times
// the pace: the next frame finds the sender free, and a large frame is not a line-rate burst.
constexpr double kDrainIntervalShare = 0.85;
constexpr double kMaxDrainPaceFactor = 2.0;
// A FRAME line for every frame whose sequence number is a multiple of this.
constexpr uint16_t kFrameLogEvery = 30;

}  // namespace

// With a pace of 10 Mbps, a path of 15 Mbps gives 1.5 and a path of 50 Mbps gives the cap of 2. An
// unknown path (0), or one no faster than the pace, gives 1, which planPacing takes as no
// speed-up.
double drainPaceFactor(double paceBps, double pathBps) {
  if (paceBps <= 0 || pathBps <= paceBps) return 1.0;
  return std::min(kMaxDrainPaceFactor, pathBps / paceBps);
}

namespace {

// The first call passes because `last` is empty. A refused call leaves `last` alone, so steady
// calls cannot push the next pass back: with 2,000 ms, a pass at 0 is followed by a refusal at
// 1,999 and a pass at 2,000.
bool rateLimitPassed(std::optional<int64_t>& last, int64_t nowMs, int64_t intervalMs) {
  if (last && nowMs - *last < intervalMs) return false;
  last = nowMs;
  return true;
}

// Lock-free maximum: a failed exchange reloads `seen`, so the loop ends once the value is stored
// or another thread has stored one at least as large.
template <typename T>
void storeMax(std::atomic<T>& target, T value) {
  T seen = target.load(std::memory_order_relaxed);
  while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

uint32_t clampToU32(double value) {
  // Written as a negated comparison so that NaN also yields 0. Converting NaN, a negative or a too
  // large double to uint32_t directly would be undefined.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

// Where a datagram of the frame sits in the cache's copy.
std::vector<uint8_t>& listed(FramePackets& packets, const FramePacketiser::Datagram& d) {
  // The index counts within data or within parity, not in send order. Both vectors must already
  // have their full size, which prepareCache sees to when a copy is kept.
  return d.parity ? packets.parity[d.index] : packets.data[d.index];
}

}  // namespace

SenderSwitches SenderSwitches::read(const platform::Env& env) {
  SenderSwitches s;
  s.recoveryIdrTransportV2 = SenderTunables::readRecoveryIdrTransportV2(env);
  const auto legacy = env.get("QUENDIX_LEGACY_LARGE_PFRAME_FULL_FEC");
  // Off when unset or empty; otherwise only the first character counts, so "1" and "yes" turn it
  // on and "0" leaves it off.
  s.legacyLargePFrameFullFec = legacy && !legacy->empty() && (*legacy)[0] != '0';
  const auto precache = env.get("QUENDIX_NACK_PRECACHE_LARGE_PFRAME");
  // The opposite default: on when unset or empty, and turned off only by a value that starts with
  // '0'.
  s.nackPrecacheLargePFrame = !(precache && !precache->empty() && (*precache)[0] == '0');
  return s;
}

const SenderSwitches& SenderSwitches::process() {
  // Initialised once, on first use and thread-safely, so later changes to the environment have no
  // effect on these values.
  static const SenderSwitches switches = read(platform::systemEnv());
  return switches;
}

// The address of `env` decides where the switches come from: the system environment shares the
// process-wide values, while another Env is read afresh for this sender.
UdpSender::UdpSender(platform::Clock& clock, const platform::Env& env, std::unique_ptr<Pacer> pacer)
    : clock_(clock),
      env_(env),
      switches_(&env == &platform::systemEnv() ? SenderSwitches::process()
                                               : SenderSwitches::read(env)),
      pacer_(pacer ? std::move(pacer) : std::make_unique<Pacer>(clock)),
      serial_([] {
        // Starts at 1, so no sender gets serial 0. Relaxed order is enough because only the
        // uniqueness of the fetched number matters.
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
      }()),
      datagram_(kVideoDatagramBytes) {}

UdpSender::~UdpSender() = default;

void UdpSender::setSocket(std::shared_ptr<platform::UdpSocket> socket) {
  // A frame being sent holds its own copy of the endpoint, so a new socket takes effect from the
  // next frame or single datagram.
  std::lock_guard lock(endpointMutex_);
  endpoint_.socket = std::move(socket);
}

std::shared_ptr<platform::UdpSocket> UdpSender::socket() const {
  std::lock_guard lock(endpointMutex_);
  return endpoint_.socket;
}

void UdpSender::setPeer(const platform::SocketAddress& peer) {
  std::lock_guard lock(endpointMutex_);
  endpoint_.peer = peer;
  endpoint_.peerKnown = true;
}

void UdpSender::clearPeer() {
  std::lock_guard lock(endpointMutex_);
  // The socket stays set. Sends after this fail in sendOne without reaching it, until setPeer is
  // called again.
  endpoint_.peer = {};
  endpoint_.peerKnown = false;
}

bool UdpSender::peerKnown() const {
  std::lock_guard lock(endpointMutex_);
  return endpoint_.peerKnown;
}

std::optional<platform::SocketAddress> UdpSender::peer() const {
  std::lock_guard lock(endpointMutex_);
  if (!endpoint_.peerKnown) return std::nullopt;
  return endpoint_.peer;
}

void UdpSender::setDisplaySlot(uint8_t slot) {
  // Masked to two bits so that the later shift into the header byte cannot spill; a slot of 5
  // becomes 1.
  displaySlot_.store(slot & 0x3, std::memory_order_relaxed);
}

void UdpSender::setFrameTooLargeCallback(FrameTooLargeCallback callback) {
  std::lock_guard lock(tooLargeMutex_);
  tooLarge_ = std::move(callback);
}

UdpSender::Endpoint UdpSender::endpoint() const {
  std::lock_guard lock(endpointMutex_);
  return endpoint_;
}

UdpSender::SendResult UdpSender::sendOne(const Endpoint& to, std::span<const uint8_t> datagram) {
  SendResult out;
  if (!to.socket || !to.peerKnown) {
    out.error = -1;  // nothing to send through: counted as a failed datagram
    return out;
  }
  using Status = platform::UdpSocket::SendStatus;
  // Only a would-block is retried; other failures fall through to the error return at once.
  Status status = to.socket->sendTo(to.peer, datagram);
  if (status == Status::kOk) {
    // Only a successful send ends the streak. Failures of another kind neither raise nor reset it.
    counters_.wouldBlockStreak.store(0, std::memory_order_relaxed);
    out.result = DatagramResult::kSent;
    return out;
  }
  if (status == Status::kWouldBlock) {
    // Raised before the retry, so the recorded maximum is at least 1 after a would-block even if
    // the retry gets through and resets the streak.
    const uint32_t streak = counters_.wouldBlockStreak.fetch_add(1) + 1;
    storeMax(counters_.wouldBlockStreakMax, streak);
    std::this_thread::yield();
    status = to.socket->sendTo(to.peer, datagram);
    if (status == Status::kOk) {
      counters_.wouldBlockStreak.store(0, std::memory_order_relaxed);
      out.result = DatagramResult::kSentOnRetry;
      return out;
    }
  }
  out.error = to.socket->lastError();
  return out;
}

UdpSender::DatagramResult UdpSender::sendDatagram(std::span<const uint8_t> datagram) {
  const SendResult r = sendOne(endpoint(), datagram);
  // Counted here because a single datagram has no tally. Frame sends call sendOne directly and add
  // their totals in accountFrame, so nothing is counted twice.
  if (r.result == DatagramResult::kFailed) counters_.sendErrors.fetch_add(1);
  if (r.result == DatagramResult::kSentOnRetry) counters_.sendRetriesOk.fetch_add(1);
  return r.result;
}

UdpSender::DatagramResult UdpSender::sendRepairDatagram(std::span<uint8_t> datagram) {
  // The size is tested first, which also keeps an empty span from being read at byte 0. Audio and
  // datagrams of other sizes go out unchanged; a full-size video one may have its stamp rewritten
  // in the caller's buffer.
  if (datagram.size() == kVideoDatagramBytes && (datagram[0] & net::kVideoFlagAudio) == 0) {
    stampForSend(datagram.data(), true);
  }
  return sendDatagram(datagram);
}

void UdpSender::stampForSend(uint8_t* datagram, bool repair) {
  if ((datagram[0] & net::kVideoFlagWallStamp) == 0) return;
  // The token is issued with the current wall time, so this has to run right before the send for
  // the echo to measure the path and not time spent waiting here.
  const std::optional<uint64_t> token = stamps_.issue(clock_.wallMs(), repair);
  if (token) {
    FramePacketiser::writeStamp(datagram, *token);
  } else {
    FramePacketiser::clearStamp(datagram);
  }
}

uint16_t UdpSender::takeFrameSeq() {
  const uint8_t slot = displaySlot();
  // The seed is looked up only until the first sequence number has been taken. Values outside 1 to
  // 65535 are ignored and numbering starts at 0.
  if (frameOrdinal_.load(std::memory_order_relaxed) == 0) {
    if (const auto seed = env_.get("QUENDIX_DEBUG_START_FRAMESEQ")) {
      // Read like atol: leading digits, anything after them ignored; strtoll saturates.
      const long long value = std::strtoll(seed->c_str(), nullptr, 10);
      if (value >= 1 && value <= 0xFFFF) {
        frameSeq_ = static_cast<uint16_t>(value);
        QLOG(1, "FEC", "DEBUG-SEED frameSeq=%u display=%u", unsigned{frameSeq_}, unsigned{slot});
      }
    }
  }
  // The 16-bit number wraps while the 64-bit ordinal keeps counting. With a seed of 65535 the
  // second frame gets 0 at ordinal 2 and logs the wrap; an unseeded first frame also has 0, but
  // its ordinal of 1 keeps it quiet.
  const uint16_t seq = frameSeq_++;
  const uint64_t ordinal = frameOrdinal_.fetch_add(1) + 1;
  if (seq == 0 && ordinal > 1) {
    QLOG(1, "FEC", "FRAME-SEQ-WRAP raw=65535->0 ordinal=%llu display=%u",
         static_cast<unsigned long long>(ordinal), unsigned{slot});
  }
  return seq;
}

void UdpSender::sendFrameWithFec(const uint8_t* frame, uint32_t bytes, bool keyframe,
                                 uint16_t width, uint16_t height, double ptsMs,
                                 FecSendParams& params) {
  // Outputs are cleared first, so a frame dropped early does not hand back the figures of the one
  // before.
  params.totalPackets = params.wireUs = params.interPacketUs = 0;
  params.frameSeq = params.dataShards = params.parityShards = 0;
  params.capped = false;
  FrameJob job;
  job.bytes = bytes;
  job.keyframe = keyframe;
  job.slot = displaySlot();
  job.nowMs = clock_.steadyMs();
  // Checked before a sequence number is taken, so the drop leaves no gap in the numbering. A null
  // frame of zero bytes is not stopped here.
  if (frame == nullptr && bytes > 0) {
    QLOG(1, "FEC", "FRAME-NO-DATA display=%u bytes=%u dropped", unsigned{job.slot}, bytes);
    return;
  }

  // Parity divisor and shard counts.
  if (!planShards(job, params)) return;

  // Header, sequence number, parity and hash.
  FrameShape shape;
  shape.flagsBase = static_cast<uint8_t>((job.slot << net::kVideoSlotShift) |
                                         (keyframe ? net::kVideoFlagKeyframe : 0));
  shape.width = width;
  shape.height = height;
  shape.ptsMs = ptsMs;
  // Taken only once planShards has accepted the frame, and before prepareCache, which records both
  // this number and the ordinal it advances.
  shape.frameSeq = takeFrameSeq();
  job.frameSeq = shape.frameSeq;
  params.frameSeq = shape.frameSeq;
  packetiser_.prepare(frame, bytes, job.counts, shape);

  // Pacing plan: spread the frame over its wire time, cut to the frame budget.
  const uint32_t total = job.counts.dataShards + job.counts.parityShards;
  const double intervalUs = planPacing(total, params);
  // Read after packetising but before any building ahead, so the send time in the counters
  // includes building the cache's copy and handing it over, but not prepare.
  const int64_t startUs = clock_.steadyUs();

  // Pre-caching: build everything first so the cache can answer NACKs mid-burst.
  FrameCache cache;
  prepareCache(job, params, cache);

  // Send in the interleaved order, paced.
  const Endpoint to = endpoint();
  const SendTally tally = sendPaced(total, intervalUs, to, cache, params);

  // Statistics, error accounting, the cache (a frame cut short has nothing to cache).
  accountFrame(params, bytes, tally.sent, tally.errors, tally.retriesOk, tally.lastError, startUs,
               to);
  // A pre-built frame was handed over already. `sent` counts datagrams tried, so a frame with
  // failed sends is still cached, and its lost datagrams can be repaired from there.
  if (cache.keep && !cache.built && tally.sent == total) sink_(cache.packets, false);
}

bool UdpSender::planShards(FrameJob& job, FecSendParams& params) {
  const uint32_t bytes = job.bytes;
  const uint8_t slot = job.slot;
  const bool largePFrame = !job.keyframe && bytes > kLargePFrameBytes;
  const uint32_t fecPercent = controls_.fecPercent.load(std::memory_order_relaxed);
  // The first argument is true for keyframes and, under the legacy switch, for large P-frames; the
  // rest rely on the current fecPercent.
  const uint32_t divisor = parityDivisor(
      job.keyframe || (largePFrame && switches_.legacyLargePFrameFullFec), fecPercent);
  if (largePFrame && !switches_.legacyLargePFrameFullFec) {
    const uint32_t count = counters_.largePFrameCount.fetch_add(1) + 1;
    // Logs the 1st, 65th, 129th and so on, so the first large P-frame shows at once.
    if (count % kLargePFrameLogEvery == 1) {
      QLOG(1, "FEC",
           "LARGE-P-FEC adaptive display=%u bytes=%u fecPct=%u parityRatio=%d legacy=0 count=%u",
           unsigned{slot}, bytes, fecPercent, static_cast<int>(divisor), count);
    }
  }
  job.counts = shardCounts(bytes, divisor);
  const uint32_t k = job.counts.dataShards;
  const uint32_t m = job.counts.parityShards;
  if (k > kViewerMaxDataShards) {
    // The viewer would drop it after the whole burst: drop it here and ask for a keyframe that
    // fits. The frame takes no sequence number, so the viewer sees no gap.
    const uint32_t dropped = counters_.framesOverViewerLimit.fetch_add(1) + 1;
    if (rateLimitPassed(lastViewerLimitLogMs_, job.nowMs, kOversizeLogIntervalMs)) {
      QLOG(1, "FEC", "OVERSIZE-VIEWER-LIMIT display=%u bytes=%u dataPkts=%u limit=%u dropped=%u",
           unsigned{slot}, bytes, k, kViewerMaxDataShards, dropped);
    }
    // Set whether or not a callback is installed, so the keyframe request does not depend on one.
    controls_.idrRecoveryRequested.store(true);
    FrameTooLargeCallback callback;
    {
      // Copied under the lock and called outside it, so a callback may replace itself without
      // deadlock.
      std::lock_guard lock(tooLargeMutex_);
      callback = tooLarge_;
    }
    if (callback) callback(bytes, k);
    return false;
  }
  // The oversize test comes first, so ordinary frames do not use up the rate limit. The frame
  // itself still goes out.
  if (job.counts.oversize &&
      rateLimitPassed(lastOversizeLogMs_, job.nowMs, kOversizeLogIntervalMs)) {
    QLOG(1, "FEC", "OVERSIZE-NO-FEC display=%u bytes=%u dataPkts=%u reason=fec-packet-limit",
         unsigned{slot}, bytes, k);
  }
  params.dataShards = static_cast<uint16_t>(k);
  params.parityShards = static_cast<uint16_t>(m);
  return true;
}

double UdpSender::planPacing(uint32_t total, FecSendParams& params) {
  double intervalUs = 0.0;
  // A lone datagram has no gap to pace, and the division by `total - 1` below needs at least two.
  // For such a frame the pacing outputs stay 0.
  if (total >= 2) {
    params.totalPackets = total;
    uint32_t rateBps = controls_.pacingRateBps.load(std::memory_order_relaxed);
    // Zero means unpaced and must stay zero; only a positive rate is raised to the minimum.
    if (rateBps > 0) rateBps = std::max(rateBps, kMinPacingRateBps);
    if (rateBps > 0) {
      // Bits per second times 0.125 gives bytes per second. At 10 Mbps, 20 datagrams of 1,432
      // bytes (28,640 bytes) take 22,912 us.
      const double wireUs = total * double{kVideoDatagramBytes} / (rateBps * 0.125) * 1e6;
      double spanUs = wireUs;
      // A frame larger than the pace carries in most of a frame interval would hold the
      // frames after it (and the gate would refuse them): it is sent faster, to end within
      // that share of its interval, but never faster than the path is known to carry (up to
      // twice the pace): a keyframe burst into a short buffer is a keyframe lost.
      const uint32_t fps = controls_.fps.load(std::memory_order_relaxed);
      const double factor =
          drainPaceFactor(rateBps, controls_.pathRateBps.load(std::memory_order_relaxed));
      if (fps > 0 && factor > 1) {
        // At 60 fps the drain time is about 14,167 us, so the 22,912 us frame above is shortened.
        // Factor 2 would allow 11,456 us, but the span stops at 14,167; factor 1.5 allows only
        // 15,275, which is then used although it overruns the share.
        const double drainUs = kDrainIntervalShare * 1e6 / fps;
        if (wireUs > drainUs) spanUs = std::max(drainUs, wireUs / factor);
      }
      // Applied last, so the caller's budget wins even where it means sending faster than the
      // drain factor allows. A budget of 0 sets no limit.
      if (params.frameBudgetUs != 0 && spanUs > params.frameBudgetUs) {
        spanUs = params.frameBudgetUs;
        params.capped = true;
      }
      // There is one gap fewer than datagrams: 14,167 us over 20 datagrams is 19 gaps of about 746
      // us. The returned gap keeps its fraction, while the reported one is truncated. The reported
      // wireUs is the time at the plain pace, before any shortening.
      intervalUs = spanUs / (total - 1);
      params.wireUs = clampToU32(wireUs);
      params.interPacketUs = clampToU32(intervalUs);
    }
  }
  return intervalUs;
}

void UdpSender::prepareCache(const FrameJob& job, const FecSendParams& params, FrameCache& cache) {
  const uint32_t k = job.counts.dataShards;
  const uint32_t m = job.counts.parityShards;
  // The transport switch turns off all building ahead, recovery keyframes included. The large
  // P-frame switch also governs ordinary keyframes, whatever their size.
  const bool preCache =
      switches_.recoveryIdrTransportV2 &&
      (params.recoveryIdr ||
       (switches_.nackPrecacheLargePFrame && (job.keyframe || job.bytes >= kPrecacheFrameBytes)));
  FramePackets& packets = cache.packets;
  // Without a sink the packets stay empty, and sendPaced reuses the single datagram_ buffer.
  cache.keep = static_cast<bool>(sink_);
  if (cache.keep) {
    packets.data.resize(k);
    packets.parity.resize(m);
    packets.keyframe = job.keyframe;
    packets.recoveryIdr = params.recoveryIdr;
    packets.bytes = job.bytes;
    packets.dataShards = static_cast<uint16_t>(k);
    packets.parityShards = static_cast<uint16_t>(m);
    packets.frameSeq = job.frameSeq;
    // takeFrameSeq has already counted this frame, so the first one carries ordinal 1.
    packets.frameOrdinal = frameOrdinal();
  }
  cache.built = preCache && cache.keep;
  if (cache.built) {
    // Runs in send order, while listed puts each datagram at its own index, so the cache's copy
    // ends up in shard order.
    for (uint32_t n = 0; n < k + m; ++n) {
      std::vector<uint8_t>& out = listed(packets, packetiser_.slot(n));
      out.resize(kVideoDatagramBytes);
      packetiser_.build(n, out.data());
    }
    // The sink must copy here: sendPaced goes on to send from these same buffers and writes stamps
    // into them.
    sink_(packets, true);
  }
  if (preCache && !job.keyframe && !params.recoveryIdr && job.bytes >= kPrecacheFrameBytes &&
      rateLimitPassed(lastNackPrecacheLogMs_, job.nowMs, kNackPrecacheLogIntervalMs)) {
    QLOG(1, "FEC",
         "NACK-PRECACHE display=%u seq=%u type=P bytes=%u dataPkts=%u fecPkts=%u "
         "reason=large-pframe",
         unsigned{job.slot}, unsigned{job.frameSeq}, job.bytes, k, m);
  }
}

UdpSender::SendTally UdpSender::sendPaced(uint32_t total, double intervalUs, const Endpoint& to,
                                          FrameCache& cache, const FecSendParams& params) {
  SendTally tally;
  // Deadlines are measured from this one start time, not from the previous send, so a late
  // datagram does not delay all those behind it.
  const int64_t t0Us = clock_.steadyUs();
  auto cancelled = [&params] {
    return params.cancel != nullptr && params.cancel->load(std::memory_order_relaxed);
  };
  // Cancellation is checked before each datagram, so one set during a wait stops the next send.
  // `sent` goes up for failed datagrams too.
  for (uint32_t n = 0; n < total && !cancelled(); ++n, ++tally.sent) {
    uint8_t* datagram;
    // Three sources: already built, built now into the cache's copy, or built into the shared
    // buffer that the next datagram overwrites.
    if (cache.built) {
      datagram = listed(cache.packets, packetiser_.slot(n)).data();
    } else if (cache.keep) {
      std::vector<uint8_t>& out = listed(cache.packets, packetiser_.slot(n));
      out.resize(kVideoDatagramBytes);
      packetiser_.build(n, out.data());
      datagram = out.data();
    } else {
      packetiser_.build(n, datagram_.data());
      datagram = datagram_.data();
    }
    // Done after building and right before sending, so that time spent in the pacing queue is not
    // counted as path delay.
    if (packetiser_.slot(n).stamped) stampForSend(datagram, false);
    const SendResult r = sendOne(to, {datagram, kVideoDatagramBytes});
    if (r.result == DatagramResult::kFailed) {
      ++tally.errors;
      tally.lastError = r.error;
    } else {
      if (r.result == DatagramResult::kSentOnRetry) ++tally.retriesOk;
      // Counts only data datagrams the socket accepted; parity and failed sends are left out.
      if (!packetiser_.slot(n).parity) {
        counters_.dataDatagramsOut.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // No wait follows the last datagram. While probePaused is set the gaps are skipped and the
    // datagrams go out back to back. Datagram n + 1 is due at the start plus (n + 1) gaps: with
    // 746 us, the third is due at 1,492 us.
    if (n + 1 < total && intervalUs > 0 && !controls_.probePaused.load()) {
      pacer_->waitUntilUs(t0Us + static_cast<int64_t>((n + 1) * intervalUs), controls_.probePaused,
                          params.cancel);
    }
  }
  return tally;
}

void UdpSender::accountFrame(const FecSendParams& params, uint32_t bytes, uint32_t datagrams,
                             uint32_t errors, uint32_t retriesOk, int lastError, int64_t startUs,
                             const Endpoint& to) {
  // Kept at 0 or above because the cast to unsigned would turn a negative time into a huge one.
  const int64_t elapsedUs = std::max<int64_t>(0, clock_.steadyUs() - startUs);
  counters_.sendUsTotal.fetch_add(static_cast<uint64_t>(elapsedUs));
  counters_.sendUsSamples.fetch_add(1);
  storeMax(counters_.sendUsMax, clampToU32(static_cast<double>(elapsedUs)));
  const uint64_t frameBytes = uint64_t{datagrams} * kVideoDatagramBytes;
  counters_.packetsSent.fetch_add(datagrams);
  counters_.bytesSent.fetch_add(frameBytes);
  counters_.framesSent.fetch_add(1);
  // Data and parity bytes come from the planned shard counts, whereas bytesSent counts datagrams
  // tried, so the two differ for a cancelled frame.
  counters_.dataBytesSent.fetch_add(uint64_t{params.dataShards} * kVideoDatagramBytes);
  counters_.parityBytesSent.fetch_add(uint64_t{params.parityShards} * kVideoDatagramBytes);

  const int64_t nowMs = clock_.steadyMs();
  // The windows follow each other and do not slide. The first frame at least 1,000 ms after the
  // start closes the old window and opens the next with its own bytes. The peak is updated only at
  // that point, so the running window is not in it yet.
  if (nowMs - counters_.windowStartMs.load() >= kWindowMs) {
    const uint64_t previous = counters_.windowBytes.exchange(frameBytes);
    counters_.windowStartMs.store(nowMs);
    storeMax(counters_.windowPeakBytes, previous);
  } else {
    counters_.windowBytes.fetch_add(frameBytes);
  }

  Logger& log = Logger::instance();
  if (params.frameSeq % kFrameLogEvery == 0 && log.logHotPath() && log.logFecFrame()) {
    QLOG(2, "FEC", "FRAME seq=%u sent=%u k=%u m=%u bytes=%u err=%u target=%s:%d",
         unsigned{params.frameSeq}, datagrams - errors, unsigned{params.dataShards},
         unsigned{params.parityShards}, bytes, errors, to.peer.ipText().c_str(), int{to.peer.port});
  }

  // The half used below is an integer division: of 10 datagrams 5 errors ask for a keyframe, of 3
  // a single one does.
  if (errors > 0) {
    counters_.sendErrors.fetch_add(errors);
    QLOG(2, "FEC", "SEND seq=%u ERRORS=%u/%u (retry_ok=%u) k=%u m=%u bytes=%u WSA=%d",
         unsigned{params.frameSeq}, errors, datagrams, retriesOk, unsigned{params.dataShards},
         unsigned{params.parityShards}, bytes, lastError);
    // Half the frame lost in sending: the viewer cannot rebuild it, so ask for a keyframe.
    if (errors >= datagrams / 2) controls_.idrRecoveryRequested.store(true);
    // The start time is taken only at the first frame of a burst; later ones just lengthen the
    // streak.
    if (errorFrameStreak_++ == 0) errorStreakStartMs_ = nowMs;
  } else if (errorFrameStreak_ > 0) {
    // The first frame without errors ends the burst. The line must be logged before the reset,
    // which clears the values it prints.
    QLOG(1, "FEC",
         "SEND-ERROR BURST ended: %u consecutive error frames over %lldms (total errors=%u)",
         errorFrameStreak_, static_cast<long long>(nowMs - errorStreakStartMs_),
         counters_.sendErrors.load());
    resetErrorStreak();
  }
  counters_.sendRetriesOk.fetch_add(retriesOk);
}

// When called from outside, the burst is dropped without its closing log line.
void UdpSender::resetErrorStreak() {
  errorFrameStreak_ = 0;
  errorStreakStartMs_ = 0;
}

bool UdpSender::takeEchoedStamp(uint64_t stamp, bool* repair, int64_t* sentWallMs) {
  const std::optional<EchoStamps::Sent> sent = stamps_.take(stamp);
  // On false neither output is written, so callers must not read them then.
  if (!sent) return false;
  if (repair != nullptr) *repair = sent->repair;
  if (sentWallMs != nullptr) *sentWallMs = sent->wallMs;
  return true;
}

}  // namespace quendix::host
