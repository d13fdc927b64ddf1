// The path model the PathSim tests run: a token-bucket bottleneck with a drop-tail buffer,
// cross traffic and random or burst loss, a sender that sends what the governor grants of a
// picture's need (or more, as an encoder that overshoots), a viewer that counts (or forges)
// what arrives, echoes stamped datagrams and asks for the shards of frames it cannot rebuild,
// the host's repair service answering from its recovery cache through the sender queue and
// sender, and probes that travel the same bottleneck, millisecond by millisecond on the fake
// clock.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "LongRuns.h"
#include "host_send/CongCtrlTestFixture.h"
#include "host_send/FramePacketiser.h"
#include "host_send/PathAdaptation.h"
#include "host_send/ProbePlan.h"
#include "host_send/RecoveryIdrCache.h"
#include "host_send/RepairService.h"
#include "host_send/SenderLoopback.h"
#include "host_send/SenderPressure.h"
#include "host_send/SenderQueue.h"
#include "host_send/SenderQueueStats.h"
#include "host_send/UdpSender.h"
#include "net/VideoPacketHeader.h"

namespace quendix::host::testing {

constexpr double kVideoBits = static_cast<double>(net::kVideoDatagramBytes) * 8;
constexpr double kShardBits = static_cast<double>(net::kVideoShardBytes) * 8;
constexpr double kProbeBits = 1232.0 * 8;
// The sender's drain of a long frame, as the host's: within this share of the frame interval,
// at up to this many times the pace.
constexpr double kDrainShare = 0.85;

// A spell in which the bottleneck is another.
struct Narrowing {
  double rateBps = 0;  // 0 = none
  double burstBits = 0;
  double bufferBytes = 0;
  int64_t atMs = 0;
  int64_t forMs = 0;
};

struct PathSpec {
  const char* name;
  double rateBps;
  double burstBits;    // the token bucket's depth; 0 = one datagram
  double bufferBytes;  // drop-tail queue in front of it
  double baseRttMs;
  double demandBps;     // what the picture needs
  double crossBps = 0;  // other traffic into the same queue
  double randomLoss = 0;
  double burstLossEnter = 0;  // Gilbert: good -> bad per datagram
  double burstLossStay = 0;   // bad -> bad (every datagram in the bad state is lost)
  int64_t lossFromMs = 0;     // the random and burst loss start then
  // The random loss only in spells this long this often from lossFromMs (0 = throughout).
  int64_t lossSpellEveryMs = 0;
  int64_t lossSpellForMs = 0;
  bool forged = false;  // the viewer reports everything received and a wide probe
  int forceTier = 0;    // 1..10 pins the tier at every probe
  int64_t durationMs = 240000;
  // A narrowing: from narrowAtMs for narrowForMs the bottleneck is another (0 = none).
  double narrowRateBps = 0;
  double narrowBurstBits = 0;
  double narrowBufferBytes = 0;
  int64_t narrowAtMs = 0;
  int64_t narrowForMs = 0;
  // Keyframes this many times an average frame: the first, and one whenever the viewer lost a
  // frame beyond repair (at most one a second, as it asks for them); 0 = none.
  double keyframeFactor = 0;
  // An encoder that does not follow the rate it is asked for: below `overshootBelowBps` it
  // sends `overshoot` times the granted rate (the sender keeps up with it).
  double overshoot = 1;
  double overshootBelowBps = 0;
  // The viewer asks for the shards of a frame it cannot rebuild; the host's repair service
  // answers from its recovery cache.
  bool repairs = false;
  // The viewer's own uplink drops this share of its echoes.
  double echoUplinkLoss = 0;
  // A busy viewer drops this share of the frames that reached it whole, from
  // viewerDropsFromMs: frames lost with every datagram delivered.
  double viewerDropShare = 0;
  int64_t viewerDropsFromMs = 0;
  // The viewer echoes stamps of datagrams that never reached it, as they would have come.
  bool forgedEchoes = false;
  // Reports held up on the way and handed over together, this many ms apart (0 = on time).
  int64_t reportBunchMs = 0;
  // The viewer sends no reports in this spell (its window unfocused); the host ticks.
  int64_t reportsStopAtMs = 0;
  int64_t reportsStopForMs = 0;
  // A narrowing before the main one, with a burst allowance a probe reads as room.
  Narrowing early{};
};

struct Figures {
  double medianRttMs = 0;  // of the host's RTT at each report after the first 30 s
  double lossShare = 0;    // video datagrams the path dropped after the first 30 s
  // Frames the viewer could not rebuild (parity and repairs too few) after the first 30 s, of
  // all it settled then.
  double framesLostShare = 0;
  int senderLimitedReports = 0;  // reports after 30 s with the sender marked limited
  int64_t framesLostAfter30s = 0;
  int tierChangesAfter30s = 0;
  int tierChanges = 0;
  int32_t finalTier = -1;
  uint32_t finalBitrate = 0;
  int64_t firstReductionMs = -1;  // first bitrate below the first applied one
  double deliveredVideoBps = 0;   // after the first 30 s
  double medianBitrateBps = 0;    // the encoder's granted rate after the first 30 s
  bool settled = false;
  // A narrowing: the tier before it, the first step down within it, the tier at its end and
  // the first move up after it (ms from the release; -1 = none).
  int32_t tierBeforeNarrowing = -1;
  bool downgradeWhileNarrow = false;
  int32_t tierAtRelease = -1;
  int64_t upgradeAfterReleaseMs = -1;
  int64_t backBeforeNarrowingMs = -1;  // the tier before the narrowing again, from the release
  // The narrowing's second half: the encoder's median granted rate, the video the viewer
  // received (datagrams, parity included) and the host's median RTT.
  double narrowLateBitrateBps = 0;
  double narrowLateDeliveredBps = 0;
  double narrowLateMedianRttMs = 0;
  double narrowLateFps = 0;  // the encoder's median granted frame rate
  double maxLongBaseMs = 0;  // the adaptation's base RTT after the first 30 s
  // How far the host's RTT from an echo exceeded the round trip of the copy that was echoed.
  double maxEchoOverstatementMs = 0;
  uint64_t repairsSent = 0;
  int64_t framesRepaired = 0;
  // Reprobes after the first 30 s: all, those that paused the video, those skipped.
  int reprobesAfter30s = 0;
  int pausesAfter30s = 0;
  int skippedAfter30s = 0;
  // The tier most of the time after the first minute (the mode of the samples).
  int32_t usualTier = -1;
  // While the viewer sent no reports: the first step down (ms from their stop, -1 = none)
  // and the frames the viewer completed against those the encoder made.
  int64_t stepDownWithoutReportsMs = -1;
  double framesShareWithoutReports = 0;
};

class PathSimTest : public CongCtrlFixture {
 protected:
  struct Packet {
    int64_t atMs;  // entered the bottleneck
    double bits;
    int kind;  // 0 video, 1 probe burst, 2 probe sustained, 3 cross
    bool stamped = false;
    int64_t sentWallMs = 0;
    int64_t frame = -1;
    uint16_t index = 0;  // within the frame's data or parity shards
    bool parity = false;
    bool repair = false;
  };
  struct Arrival {
    int64_t atMs;  // reaches the viewer
    Packet p;
  };
  struct Frame {
    int total = 0;
    int parity = 0;
    int lost = 0;
    int settled = 0;  // delivered or lost
    int64_t doneMs = -1;
    int leftHost = 0;                             // datagrams the host's pacer has sent
    std::vector<std::pair<int, int64_t>> stamps;  // shard key, wall stamp
    std::vector<int> lostData, lostParity;
    bool nacked = false;
    int64_t nackDeadlineMs = 0;
    std::vector<int> repaired;  // shard keys, (parity ? 4096 : 0) + index, a repair brought
  };
  struct Probe {
    bool active = false;
    int64_t startMs = 0;
    int total = 0, burst = 0, sent = 0;
    int recvBurst = 0, recvSustained = 0;
    int64_t firstBurstMs = -1, lastBurstMs = -1, firstSustMs = -1, lastSustMs = -1;
    int64_t lastArrivalMs = -1;
    int32_t phase = 0;
    bool paused = false;      // the video waits until the train is out, as the host does
    int64_t trainFromMs = 0;  // after the pause's drain
    double designedBps = 0;
    double videoBits = 0;  // video put on the path beside the train
    int64_t trainEndMs = -1;
  };

  bool verbose_ = std::getenv("PATHSIM_VERBOSE") != nullptr;
  // How much faster than the pace a long frame drains: 0 = as the host's sender does.
  double drainSpeedUp = 0;

  Figures simulate(const PathSpec& p) {
    clearLog();
    if (p.forceTier > 0) env_.set("QUENDIX_FORCE_TIER", std::to_string(p.forceTier));
    CongCtrl& c = make();
    applies.clear();
    PathAdaptation adaptation(*config_);
    // The governor asks the session's planner what each reading moves, as the host's does.
    struct Attached {
      CongCtrl& c;
      ~Attached() { c.attachPlanner(nullptr); }
    } attached{c};
    c.attachPlanner(&adaptation.planner());
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> uni(0, 1);
    c.reset();
    c.setPathFamily(1);
    c.advanceStartupState(StartupState::RouteReady);
    c.markProbeRunning();
    c.setMedianRtt(static_cast<int32_t>(p.baseRttMs));

    const double oneWay = p.baseRttMs / 2;
    // The host's repair path, for real: its recovery cache, repair service, sender queue and
    // sender on loopback sockets. The sender stamps on the model's clock; the queue's gaps
    // between repairs take no model time (repairs go out ahead of the video at once).
    platform::FakeClock queueClock;
    std::shared_ptr<platform::UdpSocket> hostSocket;
    std::shared_ptr<platform::UdpSocket> viewerSocket;
    std::shared_ptr<UdpSender> sender;
    std::shared_ptr<RecoveryIdrCache> cache;
    std::shared_ptr<SenderQueue> repairQueue;
    std::unique_ptr<RepairService> repairService;
    if (p.repairs) {
      hostSocket = boundLoopback();
      viewerSocket = boundLoopback();
      EXPECT_TRUE(hostSocket && viewerSocket);
      if (!hostSocket || !viewerSocket) return Figures{};
      viewerSocket->setReceiveBuffer(8 << 20);
      sender = std::make_shared<UdpSender>(clock_, env_, std::make_unique<FakePacer>(clock_));
      sender->setSocket(hostSocket);
      sender->setPeer(*viewerSocket->localAddress());
      cache = std::make_shared<RecoveryIdrCache>(clock_, true, 0);
      repairQueue = std::make_shared<SenderQueue>(queueClock, SenderTunables{},
                                                  std::make_unique<FakePacer>(queueClock));
      EXPECT_TRUE(repairQueue->attachWithoutThread(sender));
      repairService = std::make_unique<RepairService>(clock_);
      repairService->setMainTarget({cache, repairQueue});
    }
    std::unordered_map<uint16_t, int64_t> frameBySeq;
    std::deque<std::pair<int64_t, nlohmann::json>> nacksToHost;  // arrival at the host
    std::deque<int64_t> nackedFrames;                            // in deadline order
    std::deque<int64_t> stampRing;  // the first sends' stamps the host still knows
    // Never less than a millisecond's worth: the model steps a millisecond at a time.
    const auto bucketFor = [](double burstBits, double rateBps) {
      return std::max({burstBits, kVideoBits, 2 * rateBps / 1000});
    };
    const int64_t releaseAtMs = p.narrowAtMs + p.narrowForMs;
    const auto narrowNow = [&](int64_t t) {
      return p.narrowRateBps > 0 && t >= p.narrowAtMs && t < releaseAtMs;
    };
    double rateBps = p.rateBps;
    double bufferBytes = p.bufferBytes;
    double bucketMax = bucketFor(p.burstBits, p.rateBps);
    if (p.early.rateBps > 0 && p.early.atMs == 0) {
      rateBps = p.early.rateBps;
      bufferBytes = p.early.bufferBytes;
      bucketMax = bucketFor(p.early.burstBits, p.early.rateBps);
    }
    double tokens = bucketMax;
    std::deque<Packet> queue;
    double queueBytes = 0;
    std::deque<Arrival> toViewer;  // in arrival order (one FIFO path)
    struct Echo {
      int64_t atMs;    // reaches the host
      int64_t stamp;   // the stamp the echoed copy carried
      int64_t leftMs;  // when that copy left the host
    };
    std::deque<Echo> echoes;
    std::vector<Frame> frames;
    std::deque<Packet> senderQueue;     // paced out of the host
    std::deque<int64_t> waitingFrames;  // frames queued for the sender, not yet begun
    int64_t inFlight = -1;              // the frame the sender is pacing out
    int64_t inFlightStartMs = 0;
    double frameStartUs = 0, datagramGapUs = 0;
    uint32_t preEncodeSkips = 0;  // frames the gate refused
    SenderPressureTracker pressure;
    double frameCredit = 0;
    uint64_t dataSent = 0;
    uint64_t echoCount = 0;
    uint32_t stampCounter = 0;
    bool badState = false;
    Probe probe;
    bool idrPending = false;
    bool keyframeDue = p.keyframeFactor > 0;
    int64_t lastKeyframeAskMs = -1000000;
    int64_t idrAtMs = 0;
    std::optional<ApplyDecision> decision;
    size_t appliesSeen = 0;
    uint32_t firstBitrate = 0;
    Figures f;
    std::vector<double> rtts;
    std::vector<double> bitrates;  // the encoder's granted rate at each report after 30 s
    uint64_t videoSentAfter30 = 0, videoDroppedAfter30 = 0;
    double videoDeliveredBitsAfter30 = 0;
    int32_t lastTier = -1;
    const int64_t narrowLateFromMs = p.narrowAtMs + p.narrowForMs / 2;
    double narrowLateBits = 0;
    std::vector<double> narrowLateRtts;
    std::vector<double> narrowLateBitrates;
    std::vector<double> narrowLateFps;
    // The viewer's interval counters.
    double intervalPackets = 0;
    uint64_t intervalSentMark = 0;
    std::vector<int64_t> doneFrames;  // frame ids settled in the interval
    double crossCredit = 0;
    uint64_t framesMade = 0;
    double framesSettledAfter30 = 0;
    uint64_t framesMadeWhileStopped = 0;
    // Reports held on the way: handed to the host together at the next bunch.
    std::vector<std::pair<CongestionInputs, PathSample>> heldReports;
    std::array<int, net::kWanTierCount> tierSamples{};
    const int64_t stopFrom = p.reportsStopAtMs;
    const int64_t stopUntil = p.reportsStopAtMs + p.reportsStopForMs;
    double framesDoneWhileStopped = 0;
    int32_t tierAtStop = -1;
    const int64_t start = clock_.steadyMs();

    auto now = [&] { return clock_.steadyMs() - start; };
    auto unrecovered = [](const Frame& fr) {
      return fr.lost - static_cast<int>(fr.repaired.size()) > fr.parity;
    };
    // Every datagram of the frame arrived or was lost: the viewer rebuilds it, or asks for the
    // missing shards and waits a while for them.
    auto frameSettled = [&](int64_t id) {
      Frame& fr = frames[static_cast<size_t>(id)];
      if (!p.repairs || !unrecovered(fr)) {
        doneFrames.push_back(id);
        return;
      }
      fr.nacked = true;
      fr.nackDeadlineMs = now() + 1000;
      nackedFrames.push_back(id);
      nacksToHost.emplace_back(now() + static_cast<int64_t>(oneWay),
                               nlohmann::json{{"type", "nack"},
                                              {"frameSeq", static_cast<uint16_t>(id)},
                                              {"dataIndices", fr.lostData},
                                              {"fecIndices", fr.lostParity}});
    };
    // The frame as the host's sender hands it to the recovery cache once it has left.
    auto cacheFrame = [&](int64_t id) {
      const Frame& fr = frames[static_cast<size_t>(id)];
      const int k = fr.total - fr.parity;
      FramePackets fp;
      fp.dataShards = static_cast<uint16_t>(k);
      fp.parityShards = static_cast<uint16_t>(fr.parity);
      fp.frameSeq = static_cast<uint16_t>(id);
      fp.frameOrdinal = static_cast<uint64_t>(id) + 1;
      fp.bytes = static_cast<uint32_t>(k * net::kVideoShardBytes);
      auto datagram = [&](bool parity, int index) {
        net::VideoPacketHeader h;
        h.flags = parity ? net::kVideoFlagParity : 0;
        h.shardIndex = static_cast<uint16_t>(index);
        h.dataShards = fp.dataShards;
        h.parityShards = fp.parityShards;
        h.width = 1280;
        h.height = 720;
        h.frameSeq = fp.frameSeq;
        for (const auto& [i, stamp] : fr.stamps) {
          if ((parity ? 4096 : 0) + index == i) {
            h.flags |= net::kVideoFlagWallStamp;
            h.hashOrStamp = static_cast<uint64_t>(stamp);
          }
        }
        std::vector<uint8_t> d(net::kVideoDatagramBytes, 0);
        h.write(d.data());
        return d;
      };
      for (int i = 0; i < k; ++i) fp.data.push_back(datagram(false, i));
      for (int j = 0; j < fr.parity; ++j) fp.parity.push_back(datagram(true, j));
      cache->storeFramePackets(std::move(fp));
      frameBySeq[static_cast<uint16_t>(id)] = id;
    };
    auto enqueue = [&](Packet pk) {
      const bool lost = [&] {
        if (now() < p.lossFromMs) return queueBytes + pk.bits / 8 > bufferBytes;
        const bool spell = p.lossSpellEveryMs <= 0 ||
                           (now() - p.lossFromMs) % p.lossSpellEveryMs < p.lossSpellForMs;
        if (p.randomLoss > 0 && spell && uni(rng) < p.randomLoss) return true;
        if (p.burstLossEnter > 0) {
          badState = badState ? uni(rng) < p.burstLossStay : uni(rng) < p.burstLossEnter;
          if (badState) return true;
        }
        return queueBytes + pk.bits / 8 > bufferBytes;
      }();
      if (pk.kind == 0 && now() >= 30000) ++videoSentAfter30;
      if (lost) {
        if (pk.kind == 0 && pk.stamped && p.forgedEchoes) {
          // Echoed all the same, as if it had come at once.
          const Echo forged{now() + static_cast<int64_t>(p.baseRttMs), pk.sentWallMs, pk.atMs};
          echoes.insert(
              std::upper_bound(echoes.begin(), echoes.end(), forged,
                               [](const Echo& x, const Echo& y) { return x.atMs < y.atMs; }),
              forged);
        }
        if (pk.kind == 0) {
          if (now() >= 30000) ++videoDroppedAfter30;
          Frame& fr = frames[static_cast<size_t>(pk.frame)];
          if (!pk.repair) {
            ++fr.lost;
            (pk.parity ? fr.lostParity : fr.lostData).push_back(pk.index);
            if (++fr.settled == fr.total) frameSettled(pk.frame);
          }
        }
        return;
      }
      queueBytes += pk.bits / 8;
      queue.push_back(pk);
    };
    int64_t pausedUntilMs = -1;
    auto startProbe = [&](int32_t phase, double plannedBps, uint32_t queueAgeMs) {
      const ProbePlan plan = plannedBps > 0
                                 ? planProbeAtRate(plannedBps)
                                 : planProbe(phase, std::max(1.0, c.getRttTrend()), true);
      SenderQueueStats stats;
      stats.lastFrameQueueAgeMs = queueAgeMs;
      const ProbeModeChoice mode = chooseProbeMode(phase, c, stats, plan);
      if (now() >= 30000 && phase != 0) ++f.reprobesAfter30s;
      if (mode.mode == ProbeMode::kSkip) {
        if (now() >= 30000) ++f.skippedAfter30s;
        c.cancelReprobe(mode.reason);
        adaptation.noteReprobeSkipped(now());
        return;
      }
      probe = Probe{};
      probe.active = true;
      probe.phase = phase;
      probe.startMs = now();
      probe.paused = mode.mode == ProbeMode::kPause;
      probe.trainFromMs = probe.startMs + (probe.paused ? 200 : 0);
      probe.designedBps = plan.designedSustainedBps;
      probe.total = plan.total;
      probe.burst = plan.burst;
      if (probe.paused) {
        pausedUntilMs = std::numeric_limits<int64_t>::max();
        if (now() >= 30000) ++f.pausesAfter30s;
      }
      c.setProbeActive(true);
    };
    double trainArrivedShare = -1;  // as the host keeps it for the planner
    auto answerProbe = [&] {
      const double designed = probe.designedBps;
      double burstBps = 0, sustBps = 0;
      int received = probe.recvBurst + probe.recvSustained;
      if (p.forged) {
        burstBps = sustBps = 60e6;
        received = probe.total;
      } else {
        if (probe.recvBurst > 1 && probe.lastBurstMs > probe.firstBurstMs) {
          burstBps = probe.recvBurst * kProbeBits * 1000 /
                     static_cast<double>(probe.lastBurstMs - probe.firstBurstMs);
        } else if (probe.recvBurst > 0) {
          burstBps = 50e6;
        }
        if (probe.recvSustained > 1) {
          const double span =
              std::max<double>(1, static_cast<double>(probe.lastSustMs - probe.firstSustMs));
          sustBps = probe.recvSustained * kProbeBits * 1000 / span;
        }
        trainArrivedShare = designed > 0 ? sustBps / designed : -1;
        // Beside the video the path carried both, as the host counts it.
        if (!probe.paused && sustBps > 0 && probe.trainEndMs > probe.trainFromMs) {
          sustBps = carriedBeside(
              sustBps, designed,
              probe.videoBits * 1000 / static_cast<double>(probe.trainEndMs - probe.trainFromMs));
        }
      }
      c.setProbeActive(false);
      c.endProbeWindow(clock_.steadyMs());
      ProbeResultActions a =
          received > 0 ? c.onProbeResult(burstBps, sustBps, received, probe.total, designed)
                       : c.onProbeTimeout();
      c.applyProbeActions(a);
      c.onProbeExit(0);
      if (a.startupIdrArmed) {
        idrPending = true;
        idrAtMs = now() + a.startupIdrDelayMs + static_cast<int64_t>(p.baseRttMs);
      }
      probe.active = false;
    };

    for (int i = 0; i < 8; ++i) {
      rtt(static_cast<int64_t>(p.baseRttMs));
      clock_.advanceMs(20);
    }
    startProbe(0, 0, 0);
    const int64_t end = p.durationMs;
    while (now() < end) {
      const int64_t t = now();
      // --- what the governor granted
      if (applies.size() > appliesSeen) {
        appliesSeen = applies.size();
        decision = applies.back().first;
        if (firstBitrate == 0) firstBitrate = decision->bitrateBps;
        if (f.firstReductionMs < 0 && decision->bitrateBps < firstBitrate) f.firstReductionMs = t;
      }
      // --- the path's schedule
      const bool narrow = narrowNow(t);
      const bool early =
          p.early.rateBps > 0 && t >= p.early.atMs && t < p.early.atMs + p.early.forMs;
      const double wantRate = narrow ? p.narrowRateBps : early ? p.early.rateBps : p.rateBps;
      const double wantBuffer = narrow  ? p.narrowBufferBytes
                                : early ? p.early.bufferBytes
                                        : p.bufferBytes;
      if (wantRate != rateBps || wantBuffer != bufferBytes) {
        if (narrow && rateBps == p.rateBps) f.tierBeforeNarrowing = c.getTierIndex();
        if (!narrow && rateBps == p.narrowRateBps && p.narrowRateBps > 0)
          f.tierAtRelease = c.getTierIndex();
        rateBps = wantRate;
        bufferBytes = wantBuffer;
        bucketMax = narrow  ? bucketFor(p.narrowBurstBits, p.narrowRateBps)
                    : early ? bucketFor(p.early.burstBits, p.early.rateBps)
                            : bucketFor(p.burstBits, p.rateBps);
        tokens = std::min(tokens, bucketMax);
      }
      const int32_t tier = c.getTierIndex();
      if (tier != lastTier) {
        if (lastTier >= 0) {
          ++f.tierChanges;
          if (t >= 30000) ++f.tierChangesAfter30s;
          if (narrow && tier > lastTier) f.downgradeWhileNarrow = true;
          if (p.narrowRateBps > 0 && t >= releaseAtMs && tier < lastTier &&
              f.upgradeAfterReleaseMs < 0) {
            f.upgradeAfterReleaseMs = t - releaseAtMs;
          }
          if (p.narrowRateBps > 0 && t >= releaseAtMs && tier <= f.tierBeforeNarrowing &&
              f.backBeforeNarrowingMs < 0) {
            f.backBeforeNarrowingMs = t - releaseAtMs;
          }
        }
        lastTier = tier;
      }
      if (idrPending && t >= idrAtMs) {
        idrPending = false;
        c.gateRecoveryIdr("startup-initial-idr");
      }
      // --- the probe: the burst 200 us apart, then the sustained train over 200 ms
      if (probe.active && probe.sent < probe.total && t >= probe.trainFromMs) {
        const int64_t age = t - probe.trainFromMs;
        const int sustained = probe.total - probe.burst;
        int due = std::min(probe.burst, static_cast<int>(age * 5 + 5));
        if (age >= 50 + probe.burst / 5) {
          due = probe.burst +
                std::min(sustained,
                         static_cast<int>((age - 50 - probe.burst / 5) * sustained / 200.0) + 1);
        }
        while (probe.sent < std::min(due, probe.total)) {
          Packet pk{t, kProbeBits, probe.sent < probe.burst ? 1 : 2};
          ++probe.sent;
          enqueue(pk);
        }
        if (probe.sent >= probe.total) {
          probe.trainEndMs = t;
          if (probe.paused) {
            // The link is handed back: what waited is flushed, and a keyframe follows.
            pausedUntilMs = -1;
            for (const Packet& pk : senderQueue) {
              Frame& fr = frames[static_cast<size_t>(pk.frame)];
              ++fr.lost;
              (pk.parity ? fr.lostParity : fr.lostData).push_back(pk.index);
              if (++fr.settled == fr.total) frameSettled(pk.frame);
            }
            senderQueue.clear();
            waitingFrames.clear();
            inFlight = -1;
            keyframeDue = true;
          }
        }
      }
      if (probe.active && probe.sent >= probe.total) {
        const int64_t waitFrom = std::max(probe.lastArrivalMs, probe.startMs + 450);
        if (t >= waitFrom + static_cast<int64_t>(oneWay) + 5 || t - probe.startMs > 2900)
          answerProbe();
      }
      // --- the encoder and the paced sender
      if (decision) {
        const double fps = std::max(1, decision->fps);
        const double granted = decision->bitrateBps;
        const double factor = granted < p.overshootBelowBps ? p.overshoot : 1.0;
        const double videoBps = std::min<double>(granted * factor, p.demandBps);
        frameCredit += fps / 1000.0;
        // The host's gate refuses frames while a probe owns the link, and while the sender is
        // behind: a frame in flight younger than its interval with one waiting, or two waiting.
        if (frameCredit >= 1 && pausedUntilMs >= 0) frameCredit -= 1;
        if (frameCredit >= 1) {
          const size_t waiting = waitingFrames.size();
          const bool young =
              inFlight >= 0 && t - inFlightStartMs <= static_cast<int64_t>(1000 / fps);
          if ((inFlight >= 0 && waiting >= 1 && (young || waiting >= 2)) ||
              (inFlight < 0 && waiting >= 2)) {
            frameCredit -= 1;
            ++preEncodeSkips;
          }
        }
        if (frameCredit >= 1) {
          ++framesMade;
          if (p.reportsStopForMs > 0 && t >= stopFrom && t < stopUntil) ++framesMadeWhileStopped;
          frameCredit -= 1;
          double bits = videoBps / fps;
          if (keyframeDue) {
            keyframeDue = false;
            bits *= p.keyframeFactor > 0 ? p.keyframeFactor : 6.0;
          }
          const int data = std::max(1, static_cast<int>(std::ceil(bits / kShardBits)));
          // The parity the sender adds: two shards at least for a frame of two or more.
          const int parity = static_cast<int>(
              shardCounts(static_cast<uint32_t>(data * net::kVideoShardBytes),
                          parityDivisor(false, static_cast<uint32_t>(decision->fecPercent)))
                  .parityShards);
          Frame fr;
          fr.total = data + parity;
          fr.parity = parity;
          frames.push_back(std::move(fr));
          const int64_t id = static_cast<int64_t>(frames.size()) - 1;
          for (int k = 0; k < data + parity; ++k) {
            Packet pk{t, kVideoBits, 0};
            pk.frame = id;
            pk.parity = k >= data;
            pk.index = static_cast<uint16_t>(pk.parity ? k - data : k);
            senderQueue.push_back(pk);
          }
          waitingFrames.push_back(id);
        }
        // The sender takes one frame at a time and spreads it over its wire time at the pace
        // it was given, as the host's does; a frame longer than most of its interval at that
        // pace goes faster, up to twice the pace.
        const double pace = factor * decision->linkBitrateBps;
        while (pausedUntilMs < 0 && !senderQueue.empty()) {
          if (inFlight < 0) {
            if (waitingFrames.empty()) break;
            inFlight = waitingFrames.front();
            waitingFrames.pop_front();
            inFlightStartMs = t;
            const Frame& next = frames[static_cast<size_t>(inFlight)];
            const double wireUs = next.total * kVideoBits / std::max(pace, 1.0) * 1e6;
            const double drainUs = kDrainShare * 1e6 / fps;
            const double factor = drainSpeedUp > 0
                                      ? drainSpeedUp
                                      : drainPaceFactor(pace, adaptation.knownPathBps(c.getCapacity()));
            const double spanUs =
                wireUs > drainUs && factor > 1 ? std::max(drainUs, wireUs / factor) : wireUs;
            frameStartUs = static_cast<double>(t) * 1000;
            datagramGapUs = next.total > 1 ? spanUs / (next.total - 1) : 0;
          }
          const Frame& current = frames[static_cast<size_t>(inFlight)];
          if (frameStartUs + current.leftHost * datagramGapUs >= static_cast<double>(t + 1) * 1000)
            break;
          Packet pk = senderQueue.front();
          senderQueue.pop_front();
          ++dataSent;
          Frame& fr = frames[static_cast<size_t>(pk.frame)];
          if (++stampCounter >= kStampEveryDataPackets) {
            stampCounter = 0;
            pk.stamped = true;
            pk.sentWallMs = clock_.wallMs();
            fr.stamps.emplace_back((pk.parity ? 4096 : 0) + pk.index, pk.sentWallMs);
            stampRing.push_back(pk.sentWallMs);
            if (stampRing.size() > UdpSender::kStampsKept) stampRing.pop_front();
          }
          if (++fr.leftHost == fr.total) {
            if (cache) cacheFrame(pk.frame);
            inFlight = -1;
          }
          pk.atMs = t;
          if (probe.active && !probe.paused && t >= probe.trainFromMs && probe.trainEndMs < 0) {
            probe.videoBits += pk.bits;
          }
          enqueue(pk);
        }
      }
      if (p.crossBps > 0) {
        crossCredit += p.crossBps / 1000.0;
        while (crossCredit >= kVideoBits) {
          crossCredit -= kVideoBits;
          enqueue(Packet{t, kVideoBits, 3});
        }
      }
      // --- the bottleneck
      tokens = std::min(bucketMax, tokens + rateBps / 1000.0);
      while (!queue.empty() && tokens >= queue.front().bits) {
        Packet pk = queue.front();
        queue.pop_front();
        tokens -= pk.bits;
        queueBytes -= pk.bits / 8;
        toViewer.push_back({t + static_cast<int64_t>(oneWay), pk});
      }
      // --- the viewer
      while (!toViewer.empty() && toViewer.front().atMs <= t) {
        const Packet pk = toViewer.front().p;
        toViewer.pop_front();
        if (pk.kind == 0) {
          intervalPackets += 1;
          if (t >= 30000) videoDeliveredBitsAfter30 += pk.bits;
          if (p.narrowRateBps > 0 && t >= narrowLateFromMs && t < releaseAtMs) {
            narrowLateBits += pk.bits;
          }
          Frame& fr = frames[static_cast<size_t>(pk.frame)];
          if (!pk.repair) {
            if (++fr.settled == fr.total) frameSettled(pk.frame);
          } else if (fr.nacked && fr.doneMs < 0) {
            const int key = (pk.parity ? 4096 : 0) + pk.index;
            if (std::find(fr.repaired.begin(), fr.repaired.end(), key) == fr.repaired.end()) {
              fr.repaired.push_back(key);
            }
            if (!unrecovered(fr)) {
              fr.doneMs = t;
              ++f.framesRepaired;
              doneFrames.push_back(pk.frame);
            }
          }
          if (pk.stamped && !(p.echoUplinkLoss > 0 && uni(rng) < p.echoUplinkLoss)) {
            echoes.push_back({t + static_cast<int64_t>(oneWay), pk.sentWallMs, pk.atMs});
          }
        } else if (pk.kind == 1 || pk.kind == 2) {
          probe.lastArrivalMs = t;
          if (pk.kind == 1) {
            ++probe.recvBurst;
            if (probe.firstBurstMs < 0) probe.firstBurstMs = t;
            probe.lastBurstMs = t;
          } else {
            ++probe.recvSustained;
            if (probe.firstSustMs < 0) probe.firstSustMs = t;
            probe.lastSustMs = t;
          }
        }
      }
      // --- the viewer gives up on a frame its repairs did not rebuild in time
      while (!nackedFrames.empty() &&
             frames[static_cast<size_t>(nackedFrames.front())].nackDeadlineMs <= t) {
        Frame& fr = frames[static_cast<size_t>(nackedFrames.front())];
        if (fr.doneMs < 0) {
          fr.doneMs = t;
          doneFrames.push_back(nackedFrames.front());
        }
        nackedFrames.pop_front();
      }
      // --- the host: echoes, as its listener takes them: a stamp it sent lately, once. A
      // repair's echo is an RTT sample, not a count of what crossed the path.
      while (!echoes.empty() && echoes.front().atMs <= t) {
        const Echo e = echoes.front();
        echoes.pop_front();
        bool onRepair = false;
        int64_t sentMs = e.stamp;  // a repair's token maps to its send time on the host
        bool known =
            sender && sender->takeEchoedStamp(static_cast<uint64_t>(e.stamp), &onRepair, &sentMs);
        if (!known) {
          const auto it = std::find(stampRing.begin(), stampRing.end(), e.stamp);
          known = it != stampRing.end();
          if (known) stampRing.erase(it);
        }
        if (!known) continue;
        if (!onRepair) ++echoCount;
        c.onRttSample(sentMs, 0);
        const double measured = static_cast<double>(clock_.wallMs() - sentMs);
        f.maxEchoOverstatementMs =
            std::max(f.maxEchoOverstatementMs, measured - static_cast<double>(t - e.leftMs));
      }
      // --- the host: NACKs, answered by the repair service through the sender queue; the
      // repairs leave ahead of the video
      while (!nacksToHost.empty() && nacksToHost.front().first <= t) {
        (void)repairService->handleNack(nacksToHost.front().second);
        nacksToHost.pop_front();
        const uint64_t before = sender->counters().repairPacketsSent.load();
        EXPECT_TRUE(repairQueue->runOnce(std::chrono::milliseconds(0)));
        const uint64_t sentNow = sender->counters().repairPacketsSent.load() - before;
        f.repairsSent += sentNow;
        std::vector<uint8_t> buffer(2048);
        uint64_t got = 0;
        for (int waits = 0; got < sentNow && waits < 100;) {
          const platform::UdpSocket::RecvResult r = viewerSocket->recvFrom(buffer);
          if (r.status != platform::UdpSocket::RecvStatus::kOk) {
            ++waits;
            (void)viewerSocket->waitReadable(std::chrono::milliseconds(50));
            continue;
          }
          if (r.size != net::kVideoDatagramBytes) continue;
          ++got;
          const auto h = net::VideoPacketHeader::read(buffer.data(), r.size);
          const auto it = frameBySeq.find(h->frameSeq);
          if (it == frameBySeq.end()) continue;
          Packet pk{t, kVideoBits, 0};
          pk.frame = it->second;
          pk.index = h->shardIndex;
          pk.parity = h->isParity();
          pk.repair = true;
          pk.stamped = h->hasWallStamp();
          pk.sentWallMs = static_cast<int64_t>(h->hashOrStamp);
          enqueue(pk);
        }
        EXPECT_EQ(got, sentNow);
      }
      // --- the host takes a sample: a report, or its own tick while reports stop
      auto takeSample = [&](const CongestionInputs& in, PathSample s) {
        if (s.fromViewer) c.onCongestionFeedback(in);
        const uint32_t queueAge = s.senderQueueAgeMs;
        s.nowMs = clock_.steadyMs();
        s.dataPacketsSent = dataSent + 1;
        const RttEstimate e = c.rttEstimate();
        s.rttTrendMs = e.trendMs;
        s.rttMinBaseMs = e.minBaseMs;
        s.rttFloorMs = e.floorMs;
        s.echoesReceived = echoCount + 1;
        PathView v;
        v.tierIndex = c.getTierIndex();
        v.isWan = c.isWanProfileLocked();
        v.startup = c.startupState();
        v.probeBusy = c.probeBusy() || probe.active;
        v.confidence = c.getConfidence();
        v.capacityBps = c.getCapacity();
        v.trainArrivedShare = trainArrivedShare;
        v.quietUntilMs = c.recoveryWindows().postProbeQuietUntilMs;
        const PathAction a = adaptation.onSample(s, v);
        if (verbose_ && (a.kind != PathAction::Kind::kNone || a.ceilingBps >= 0)) {
          std::printf(
              "  t=%6.1fs tier=%d kind=%d step=%d %s %s ceiling=%.2f trigger=%s rtt=%.0f "
              "base=%.0f delivered=%.2f echoMiss=%.2f growth=%.1f q=%.0fKB sq=%u "
              "probe=%.2f\n",
              t / 1000.0, v.tierIndex, static_cast<int>(a.kind), a.step, a.reason, a.trigger,
              a.ceilingBps / 1e6, a.ceilingTrigger, e.trendMs, adaptation.longBaseMs(),
              adaptation.agreedDeliveredBps() / 1e6, adaptation.echoMissing(),
              adaptation.delayTrend().growthMsPerS(), queueBytes / 1000, queueAge,
              a.probeSustainedBps / 1e6);
        }
        if (repairService) {
          repairService->setRttMs(c.getNetworkRttMs());
          if (decision) repairService->setPathBudgetBps(decision->linkBitrateBps);
        }
        if (t >= 30000) f.maxLongBaseMs = std::max(f.maxLongBaseMs, adaptation.longBaseMs());
        if (p.narrowRateBps > 0 && t >= narrowLateFromMs && t < releaseAtMs) {
          if (e.trendMs > 0) narrowLateRtts.push_back(e.trendMs);
          if (decision) narrowLateBitrates.push_back(decision->bitrateBps);
          if (decision) narrowLateFps.push_back(decision->fps);
        }
        if (a.ceilingBps >= 0) {
          c.setCongestionCeiling(a.ceilingBps, "CONGESTION_CEILING", a.ceilingWireBps);
        }
        if (a.kind == PathAction::Kind::kDowngrade) {
          const CongCtrl::TierChange change = c.changeTier(a.step, s.nowMs, a.reason);
          if (change == CongCtrl::TierChange::kDeferred) {
            adaptation.noteDeferred(s.nowMs, c.recoveryWindows().cooldownUntilMs);
          } else if (c.getTierIndex() != v.tierIndex) {
            adaptation.noteDowngrade(s.nowMs);
          }
        } else if (a.kind == PathAction::Kind::kReprobe && !probe.active) {
          c.beginReprobe();
          adaptation.noteReprobeStarted(s.nowMs, v.tierIndex, a.phase);
          startProbe(a.phase, a.probeSustainedBps, queueAge);
        }
        if (t >= 30000 && e.trendMs > 0) rtts.push_back(e.trendMs);
        if (t >= 30000 && decision) bitrates.push_back(decision->bitrateBps);
      };
      const bool stopped = p.reportsStopForMs > 0 && t >= stopFrom && t < stopUntil;
      if (stopped && tierAtStop < 0) {
        tierAtStop = c.getTierIndex();
      }
      if (stopped && f.stepDownWithoutReportsMs < 0 && c.getTierIndex() > tierAtStop) {
        f.stepDownWithoutReportsMs = t - stopFrom;
      }
      // --- the viewer's report every 500 ms, at the host half an RTT later
      if (t > 0 && t % 500 == static_cast<int64_t>(oneWay) % 500) {
        double ok = 0, lost = 0;
        for (int64_t id : doneFrames) {
          const Frame& fr = frames[static_cast<size_t>(id)];
          (unrecovered(fr) ? lost : ok) += 1;
        }
        if (lost > 0 && p.keyframeFactor > 0 && t - lastKeyframeAskMs >= 1000) {
          lastKeyframeAskMs = t;
          keyframeDue = true;
        }
        doneFrames.clear();
        if (t >= 30000) {
          framesSettledAfter30 += ok + lost;
          f.framesLostAfter30s += static_cast<int64_t>(lost);
        }
        const uint64_t sentInInterval = dataSent - intervalSentMark;
        intervalSentMark = dataSent;
        if (p.forged) {
          ok += lost;
          lost = 0;
          intervalPackets = static_cast<double>(sentInInterval);
        }
        if (p.viewerDropShare > 0 && t >= p.viewerDropsFromMs) {
          const double dropped = std::round(ok * p.viewerDropShare);
          ok -= dropped;
          lost += dropped;
        }
        CongestionInputs in;
        in.lossRate = ok + lost > 0 ? lost / (ok + lost) : 0;
        // As the host reads a report: frames lost make the viewer's health.
        in.healthState = in.lossRate > 0.1 ? 2 : in.lossRate > 0.02 ? 1 : 0;
        const uint32_t queueAge =
            senderQueue.empty() ? 0 : static_cast<uint32_t>(t - senderQueue.front().atMs);
        // The sender's own figures, as the host reads them at every sample.
        SenderPressureReading reading;
        reading.nowMs = clock_.steadyMs();
        reading.preEncodeSkips = preEncodeSkips;
        reading.lastQueueAgeMs = queueAge;
        reading.queue.lastFrameQueueAgeMs = queueAge;
        reading.fps = decision ? static_cast<uint32_t>(decision->fps) : 0;
        const SenderPressure sp = pressure.next(reading);
        applySenderPressure(sp, in);
        if (sp.senderLimited && t >= 30000) ++f.senderLimitedReports;
        in.queueAgeMs = queueAge;
        PathSample s;
        s.framesOk = ok;
        s.framesLost = lost;
        s.packetsReceived = intervalPackets;
        s.senderQueueAgeMs = queueAge;
        intervalPackets = 0;
        if (stopped) {
          // Unfocused: the viewer's counters are zeroed and nothing is sent; the host ticks.
          framesDoneWhileStopped += ok;
          PathSample tick;
          tick.fromViewer = false;
          tick.senderQueueAgeMs = queueAge;
          takeSample(in, tick);
        } else if (p.reportBunchMs > 0) {
          heldReports.emplace_back(in, s);
        } else {
          takeSample(in, s);
        }
      }
      if (p.reportBunchMs > 0 && !heldReports.empty() && t % p.reportBunchMs == 0) {
        for (const auto& [in, s] : heldReports) takeSample(in, s);
        heldReports.clear();
      }
      if (t >= 60000 && c.getTierIndex() >= 0 && c.getTierIndex() < net::kWanTierCount) {
        ++tierSamples[static_cast<size_t>(c.getTierIndex())];
      }
      clock_.advanceMs(1);
    }
    if (!rtts.empty()) {
      std::sort(rtts.begin(), rtts.end());
      f.medianRttMs = rtts[rtts.size() / 2];
    }
    if (!bitrates.empty()) {
      std::sort(bitrates.begin(), bitrates.end());
      f.medianBitrateBps = bitrates[bitrates.size() / 2];
    }
    f.lossShare = videoSentAfter30 > 0 ? static_cast<double>(videoDroppedAfter30) /
                                             static_cast<double>(videoSentAfter30)
                                       : 0;
    if (!narrowLateRtts.empty()) {
      std::sort(narrowLateRtts.begin(), narrowLateRtts.end());
      f.narrowLateMedianRttMs = narrowLateRtts[narrowLateRtts.size() / 2];
    }
    if (!narrowLateBitrates.empty()) {
      std::sort(narrowLateBitrates.begin(), narrowLateBitrates.end());
      f.narrowLateBitrateBps = narrowLateBitrates[narrowLateBitrates.size() / 2];
    }
    if (!narrowLateFps.empty()) {
      std::sort(narrowLateFps.begin(), narrowLateFps.end());
      f.narrowLateFps = narrowLateFps[narrowLateFps.size() / 2];
    }
    if (p.narrowRateBps > 0 && releaseAtMs > narrowLateFromMs) {
      f.narrowLateDeliveredBps =
          narrowLateBits * 1000.0 / static_cast<double>(releaseAtMs - narrowLateFromMs);
    }
    f.finalTier = c.getTierIndex();
    if (framesSettledAfter30 > 0) {
      f.framesLostShare = static_cast<double>(f.framesLostAfter30s) / framesSettledAfter30;
    }
    if (framesMadeWhileStopped > 0) {
      f.framesShareWithoutReports =
          framesDoneWhileStopped / static_cast<double>(framesMadeWhileStopped);
    }
    f.usualTier = static_cast<int32_t>(std::max_element(tierSamples.begin(), tierSamples.end()) -
                                       tierSamples.begin());
    if (tierSamples[static_cast<size_t>(f.usualTier)] == 0) f.usualTier = -1;
    f.finalBitrate = decision ? decision->bitrateBps : 0;
    f.deliveredVideoBps = videoDeliveredBitsAfter30 * 1000.0 / static_cast<double>(end - 30000);
    f.settled = c.startupState() == StartupState::Settled;
    if (verbose_) dumpLog();
    if (p.forceTier > 0) env_.unset("QUENDIX_FORCE_TIER");
    return f;
  }
};

}  // namespace quendix::host::testing
