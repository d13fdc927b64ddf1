// The governor and the path adaptation on the path model of PathSimFixture.h: each path of a
// table must settle as stated, on the fake clock.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LongRuns.h"
#include "host_send/PathSimFixture.h"
#include "net/VideoPacketHeader.h"

namespace quendix::host::testing {
namespace {

TEST_F(PathSimTest, EachPathSettlesAsItMust) {
  constexpr double kMbit = 1e6;
  const struct {
    PathSpec path;
    double maxMedianRttMs;
    double maxLoss;
    int maxChangesAfter30s;
    double minDeliveredBps;          // the picture still gets through
    int64_t reactWithinMs;           // the bitrate goes down this soon; -1 = not asked
    double minMedianBitrateBps = 0;  // the encoder is granted what the path carries
  } cases[] = {
      {{.name = "clean 20 Mbit/s",
        .rateBps = 20 * kMbit,
        .burstBits = 0,
        .bufferBytes = 250000,
        .baseRttMs = 20,
        .demandBps = 8 * kMbit},
       40,
       0.01,
       0,
       4 * kMbit,
       -1},
      // A cable-like shaper: the probe reads the burst allowance, the picture needs more.
      {{.name = "burst shaper 4 Mbit/s, 2 Mbit burst",
        .rateBps = 4 * kMbit,
        .burstBits = 2 * kMbit,
        .bufferBytes = 100000,
        .baseRttMs = 20,
        .demandBps = 20 * kMbit},
       250,
       0.05,
       2,
       2.5 * kMbit,
       -1},
      // The tier's own rate overfills the path by a few per cent into a 500 ms buffer.
      {{.name = "standing queue",
        .rateBps = 4.4 * kMbit,
        .burstBits = 0,
        .bufferBytes = 4.4 * kMbit * 0.5 / 8,
        .baseRttMs = 20,
        .demandBps = 20 * kMbit,
        .forceTier = 7},
       150,
       0.02,
       4,
       2 * kMbit,
       15000},
      // The viewer claims everything arrived and probes wide: the host's own echoes decide, and
      // its probes earn no climb above the rate the path congested at for a long while.
      {{.name = "forged reports",
        .rateBps = 4 * kMbit,
        .burstBits = 0,
        .bufferBytes = 125000,
        .baseRttMs = 20,
        .demandBps = 20 * kMbit,
        .forged = true},
       300,
       0.10,
       2,
       2.5 * kMbit,
       10000},
      // A home uplink with a deep buffer: 1.5 Mbit/s, a 2 Mbit burst, 200 ms of latency.
      {{.name = "deep buffer 1.5 Mbit/s",
        .rateBps = 1.5 * kMbit,
        .burstBits = 2 * kMbit,
        .bufferBytes = 1.5 * kMbit * 0.2 / 8 + 250000,
        .baseRttMs = 4,
        .demandBps = 4 * kMbit,
        .keyframeFactor = 6},
       400,
       0.05,
       2,
       0.9 * kMbit,
       -1,
       0.9 * kMbit},
      {{.name = "cross traffic 4 of 10 Mbit/s",
        .rateBps = 10 * kMbit,
        .burstBits = 0,
        .bufferBytes = 250000,
        .baseRttMs = 30,
        .demandBps = 20 * kMbit,
        .crossBps = 4 * kMbit},
       200,
       0.05,
       2,
       3 * kMbit,
       -1},
      // Losses that are not the rate's: no step down for them.
      {{.name = "random loss 1 %",
        .rateBps = 50 * kMbit,
        .burstBits = 0,
        .bufferBytes = 300000,
        .baseRttMs = 40,
        .demandBps = 8 * kMbit,
        .randomLoss = 0.01},
       60,
       0.02,
       0,
       7 * kMbit,
       -1},
      {{.name = "burst loss",
        .rateBps = 30 * kMbit,
        .burstBits = 0,
        .bufferBytes = 300000,
        .baseRttMs = 40,
        .demandBps = 8 * kMbit,
        .burstLossEnter = 0.002,
        .burstLossStay = 0.7},
       60,
       0.02,
       0,
       7 * kMbit,
       -1},
      // Bursts that beat the parity: the viewer asks for the shards, the host resends them.
      {{.name = "burst loss, repairs",
        .rateBps = 30 * kMbit,
        .burstBits = 0,
        .bufferBytes = 300000,
        .baseRttMs = 40,
        .demandBps = 8 * kMbit,
        .burstLossEnter = 0.004,
        .burstLossStay = 0.8,
        .repairs = true},
       60,
       0.04,
       0,
       7 * kMbit,
       -1},
  };
  for (const auto& k : cases) {
    if (const char* only = std::getenv("PATHSIM_ONLY");
        only && std::string(k.path.name).find(only) == std::string::npos)
      continue;
    SCOPED_TRACE(k.path.name);
    const Figures f = simulate(k.path);
    std::printf(
        "%-36s medianRtt=%6.0fms loss=%5.3f changes=%d (after 30 s %d) tier=%d "
        "br=%.2fMbit/s median br=%.2fMbit/s delivered=%.2fMbit/s react=%lldms "
        "base<=%.0fms repairs=%llu repaired frames=%lld echo over=%.0fms\n",
        k.path.name, f.medianRttMs, f.lossShare, f.tierChanges, f.tierChangesAfter30s, f.finalTier,
        f.finalBitrate / 1e6, f.medianBitrateBps / 1e6, f.deliveredVideoBps / 1e6,
        static_cast<long long>(f.firstReductionMs), f.maxLongBaseMs,
        static_cast<unsigned long long>(f.repairsSent), static_cast<long long>(f.framesRepaired),
        f.maxEchoOverstatementMs);
    EXPECT_TRUE(f.settled);
    EXPECT_LT(f.medianRttMs, k.maxMedianRttMs);
    EXPECT_LE(f.lossShare, k.maxLoss);
    EXPECT_LE(f.tierChangesAfter30s, k.maxChangesAfter30s);
    EXPECT_GE(f.deliveredVideoBps, k.minDeliveredBps);
    EXPECT_GE(f.medianBitrateBps, k.minMedianBitrateBps);
    // An echo measures the round trip of the copy it answers, repairs included.
    EXPECT_LE(f.maxEchoOverstatementMs, 1);
    if (k.path.repairs) {
      EXPECT_GT(f.framesRepaired, 0);
    }
    if (k.reactWithinMs >= 0) {
      EXPECT_GE(f.firstReductionMs, 0);
      EXPECT_LE(f.firstReductionMs, k.reactWithinMs);
    }
  }
}

// A path that narrows for 45 s and then is wide again, as a home uplink shared for a while: the
// host steps down while it is narrow and, once it is wide, climbs back soon. The rate it
// congested at while narrow says nothing of the path after the release. The model has no busy
// host, so it is held to half the live test's minute.
TEST_F(PathSimTest, ANarrowedPathIsClimbedBackAfterItsRelease) {
  constexpr double kMbit = 1e6;
  const struct {
    PathSpec path;
    double minLateShare;  // of the narrow rate, in the narrowing's second half
  } cases[] = {
      // The live loopback's narrowing: 2 Mbit/s, 32 kbit of burst, 200 ms of queue.
      {{.name = "loopback narrowed to 2 Mbit/s",
        .rateBps = 200 * kMbit,
        .burstBits = 0,
        .bufferBytes = 500000,
        .baseRttMs = 2,
        .demandBps = 10 * kMbit,
        .durationMs = 200000,
        .narrowRateBps = 2 * kMbit,
        .narrowBurstBits = 32000,
        .narrowBufferBytes = 2 * kMbit * 0.2 / 8 + 4000,
        .narrowAtMs = 60000,
        .narrowForMs = 45000,
        .keyframeFactor = 6},
       0.6},
      // Narrower than the quality floor's rate: the path's ceiling acts until the release.
      {{.name = "loopback narrowed to 0.9 Mbit/s",
        .rateBps = 200 * kMbit,
        .burstBits = 0,
        .bufferBytes = 500000,
        .baseRttMs = 2,
        .demandBps = 10 * kMbit,
        .durationMs = 200000,
        .narrowRateBps = 0.9 * kMbit,
        .narrowBurstBits = 32000,
        .narrowBufferBytes = 0.9 * kMbit * 0.2 / 8 + 4000,
        .narrowAtMs = 60000,
        .narrowForMs = 45000,
        .keyframeFactor = 6},
       0.5},
      {{.name = "20 Mbit/s narrowed to 2 Mbit/s",
        .rateBps = 20 * kMbit,
        .burstBits = 0,
        .bufferBytes = 250000,
        .baseRttMs = 30,
        .demandBps = 10 * kMbit,
        .durationMs = 200000,
        .narrowRateBps = 2 * kMbit,
        .narrowBurstBits = 32000,
        .narrowBufferBytes = 2 * kMbit * 0.2 / 8 + 4000,
        .narrowAtMs = 60000,
        .narrowForMs = 45000,
        .keyframeFactor = 6},
       0.6},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path.name);
    const Figures f = simulate(k.path);
    std::printf(
        "%-36s tier before=%d at release=%d downgrade=%d upgrade after release=%lldms "
        "back at %lldms final tier=%d changes=%d late narrow: br=%.2fMbit/s "
        "delivered=%.2fMbit/s rtt=%.0fms fps=%.0f\n",
        k.path.name, f.tierBeforeNarrowing, f.tierAtRelease, f.downgradeWhileNarrow,
        static_cast<long long>(f.upgradeAfterReleaseMs),
        static_cast<long long>(f.backBeforeNarrowingMs), f.finalTier, f.tierChanges,
        f.narrowLateBitrateBps / 1e6, f.narrowLateDeliveredBps / 1e6, f.narrowLateMedianRttMs,
        f.narrowLateFps);
    EXPECT_TRUE(f.settled);
    EXPECT_TRUE(f.downgradeWhileNarrow);
    // Once it has settled on the narrow path the picture gets most of what the path carries,
    // over a short queue.
    EXPECT_GE(f.narrowLateDeliveredBps, k.minLateShare * k.path.narrowRateBps);
    EXPECT_LT(f.narrowLateMedianRttMs, k.path.baseRttMs + 100);
    EXPECT_GE(f.upgradeAfterReleaseMs, 0) << "no upgrade after the release";
    EXPECT_LE(f.upgradeAfterReleaseMs, 30000);
  }
}

// The released path loses datagrams in short spells (a busy viewer's socket overflowing), about
// 1.5 % in all, with the delay at its base throughout. A spell that costs frames right after a
// climb says nothing of the rate: the climb must not be read as failed and held for minutes.
TEST_F(PathSimTest, LossSpellsAfterTheReleaseDoNotHoldTheClimb) {
  constexpr double kMbit = 1e6;
  PathSpec spells{.name = "released loopback, loss spells",
                  .rateBps = 200 * kMbit,
                  .burstBits = 0,
                  .bufferBytes = 500000,
                  .baseRttMs = 2,
                  .demandBps = 10 * kMbit,
                  .randomLoss = 0.2,
                  .lossFromMs = 125000,
                  .lossSpellEveryMs = 20000,
                  .lossSpellForMs = 1500,
                  .durationMs = 240000,
                  .narrowRateBps = 2 * kMbit,
                  .narrowBurstBits = 32000,
                  .narrowBufferBytes = 2 * kMbit * 0.2 / 8 + 4000,
                  .narrowAtMs = 60000,
                  .narrowForMs = 45000,
                  .keyframeFactor = 6};
  // A viewer too busy to show every frame from the release on: frames lost, no datagram.
  PathSpec busy = spells;
  busy.name = "released loopback, busy viewer";
  busy.randomLoss = 0;
  busy.viewerDropShare = 0.15;
  busy.viewerDropsFromMs = 105000;
  for (const PathSpec& path : {spells, busy}) {
    SCOPED_TRACE(path.name);
    const Figures f = simulate(path);
    std::printf(
        "%-36s tier before=%d at release=%d upgrade after release=%lldms back at %lldms "
        "final tier=%d changes=%d loss=%.3f\n",
        path.name, f.tierBeforeNarrowing, f.tierAtRelease,
        static_cast<long long>(f.upgradeAfterReleaseMs),
        static_cast<long long>(f.backBeforeNarrowingMs), f.finalTier, f.tierChanges, f.lossShare);
    EXPECT_TRUE(f.downgradeWhileNarrow);
    EXPECT_GE(f.upgradeAfterReleaseMs, 0) << "no upgrade after the release";
    EXPECT_LE(f.upgradeAfterReleaseMs, 30000);
    // Back at the tier it had before the narrowing, not held at the first spell's tier.
    EXPECT_GE(f.backBeforeNarrowingMs, 0) << "never back at the tier before the narrowing";
    EXPECT_LE(f.backBeforeNarrowingMs, 120000);
    EXPECT_LE(f.finalTier, 2);
  }
}

// An encoder that sends well over what it is asked at low rates (1.8 times below 2 Mbit/s) into
// a deep buffer: cutting the rate does not drain the queue, but that is the sender not following,
// not the path's offset. The base stays the path's own RTT, never a full queue's, and the host
// steps the tier down as far as it goes to keep the queue as short as it can.
TEST_F(PathSimTest, AnOvershootingEncoderDoesNotTeachAFullQueueAsTheBase) {
  constexpr double kMbit = 1e6;
  const PathSpec path{.name = "overshooting encoder, deep buffer",
                      .rateBps = 1.5 * kMbit,
                      .burstBits = 0,
                      .bufferBytes = 1.5 * kMbit * 0.5 / 8,
                      .baseRttMs = 20,
                      .demandBps = 4 * kMbit,
                      .overshoot = 1.8,
                      .overshootBelowBps = 2 * kMbit};
  const Figures f = simulate(path);
  std::printf(
      "%-36s medianRtt=%6.0fms loss=%5.3f changes=%d tier=%d base<=%.0fms "
      "delivered=%.2fMbit/s\n",
      path.name, f.medianRttMs, f.lossShare, f.tierChanges, f.finalTier, f.maxLongBaseMs,
      f.deliveredVideoBps / 1e6);
  EXPECT_TRUE(f.settled);
  EXPECT_GT(f.maxLongBaseMs, 0);
  EXPECT_LT(f.maxLongBaseMs, path.baseRttMs + 50) << "a full queue learnt as the base";
  EXPECT_EQ(f.finalTier, net::kWanFloorIndex);
}

// The highest tier whose wire rate (video and parity) fits the share of a path's rate.
int32_t bestTierFor(const net::CongCtrlConfig& config, double pathBps, double share = 0.85) {
  for (int32_t i = 0; i < net::kWanFloorIndex; ++i) {
    const net::WanTier& t = config.wanTierTable[static_cast<size_t>(i)];
    if (t.videoBps * (1.0 + t.fecPercent / 100.0) <= share * pathBps) return i;
  }
  return net::kWanFloorIndex;
}

// Steady paths of 4 to 10 Mbit/s with 20 to 200 ms of buffer, carrying a picture that fills
// them: after the first 30 s no reprobe pauses the picture, and the tier settles on the highest
// one whose wire rate fits 85 % of the path, or the one below it.
TEST_F(PathSimTest, SteadyMidRatePathsSettleWithoutPausingThePicture) {
  constexpr double kMbit = 1e6;
  const int64_t duration = quendix::testing::longRuns() ? 600000 : 240000;
  for (double rate : {4 * kMbit, 6 * kMbit, 10 * kMbit}) {
    if (const char* only = std::getenv("PATHSIM_RATE"); only && std::atof(only) * kMbit != rate)
      continue;
    for (double bufferMs : {20.0, 100.0, 200.0}) {
      if (const char* only = std::getenv("PATHSIM_BUFFER"); only && std::atof(only) != bufferMs)
        continue;
      const std::string name = std::to_string(static_cast<int>(rate / kMbit)) + " Mbit/s, " +
                               std::to_string(static_cast<int>(bufferMs)) + " ms buffer";
      SCOPED_TRACE(name);
      PathSpec path{.name = name.c_str(),
                    .rateBps = rate,
                    .burstBits = 32000,
                    .bufferBytes = rate * bufferMs / 1000 / 8,
                    .baseRttMs = 20,
                    .demandBps = 20 * kMbit,
                    .durationMs = duration,
                    .keyframeFactor = 6};
      const Figures f = simulate(path);
      const int32_t best = bestTierFor(*config_, rate);
      std::printf(
          "%-36s best=%d usual=%d final=%d reprobes=%d pauses=%d skipped=%d "
          "medianRtt=%.0fms delivered=%.2fMbit/s median br=%.2fMbit/s changes=%d\n",
          name.c_str(), best, f.usualTier, f.finalTier, f.reprobesAfter30s, f.pausesAfter30s,
          f.skippedAfter30s, f.medianRttMs, f.deliveredVideoBps / 1e6, f.medianBitrateBps / 1e6,
          f.tierChangesAfter30s);
      EXPECT_TRUE(f.settled);
      EXPECT_EQ(f.pausesAfter30s, 0);
      EXPECT_GE(f.usualTier, best);
      EXPECT_LE(f.usualTier, best + 1);
      EXPECT_GE(f.finalTier, best);
      EXPECT_LE(f.finalTier, best + 1);
    }
  }
}

// The live matrix's paths, as rows of the model: tbf-shaped paths with 32 kbit of burst (the
// first with 2 Mbit) in front of a buffer of the stated depth, a picture that needs more than
// the path, keyframes six frames long, and the loopback's base RTT, under a millisecond (an
// echo of the drained path comes back in 0 ms). Each row bounds the tier it holds most of the
// time, the reprobes that pause the picture, the frames the viewer cannot rebuild, the
// datagrams the path drops and the median RTT after the first 30 s.
TEST_F(PathSimTest, TheMatrixRowsHoldTheirBounds) {
  constexpr double kMbit = 1e6;
  const struct Row {
    const char* name;
    double rateBps, burstBits, bufferMs;
    int32_t bestUsual, worstUsual;  // tier indices: 0 = "WAN-10"
    double maxFramesLost, maxDatagramsLost;
    double maxMedianRttMs;  // the live matrix's bound; the 1 Mbit/s path runs under the floor
    double narrowRateBps = 0;
  } rows[] = {
      {"1.5 Mbit/s, 2 Mbit burst, 200 ms", 1.5 * kMbit, 2 * kMbit, 200, 8, 8, 0.02, 0.02, 150},
      {"2.5 Mbit/s, 1 s", 2.5 * kMbit, 32000, 1000, 6, 8, 0.02, 0.02, 50},
      {"1 Mbit/s, 100 ms", 1 * kMbit, 32000, 100, 8, 8, 0.05, 0.05, 150},
      {"4 Mbit/s, 20 ms", 4 * kMbit, 32000, 20, 5, 6, 0.02, 0.02, 50},
      {"4 Mbit/s, 100 ms", 4 * kMbit, 32000, 100, 5, 6, 0.02, 0.02, 50},
      {"4 Mbit/s, 200 ms", 4 * kMbit, 32000, 200, 5, 6, 0.02, 0.02, 50},
      {"6 Mbit/s, 50 ms", 6 * kMbit, 32000, 50, 3, 4, 0.02, 0.02, 50},
      {"10 Mbit/s, 20 ms", 10 * kMbit, 32000, 20, 1, 2, 0.02, 0.02, 50},
      {"20 Mbit/s narrowed to 2 and back", 20 * kMbit, 32000, 100, 0, 1, 0.05, 0.05, 50, 2 * kMbit},
      {"clean", 200 * kMbit, 0, 20, 0, 0, 0.001, 0.001, 50},
  };
  for (const Row& r : rows) {
    if (const char* only = std::getenv("PATHSIM_ONLY"); only && !std::strstr(r.name, only)) {
      continue;
    }
    SCOPED_TRACE(r.name);
    PathSpec path{.name = r.name,
                  .rateBps = r.rateBps,
                  .burstBits = r.burstBits,
                  .bufferBytes = std::max(r.rateBps * r.bufferMs / 1000 / 8, 3.0 * 1432),
                  .baseRttMs = 0,
                  .demandBps = 20 * kMbit,
                  .keyframeFactor = 6};
    if (r.narrowRateBps > 0) {
      path.narrowRateBps = r.narrowRateBps;
      path.narrowBurstBits = 32000;
      path.narrowBufferBytes = r.narrowRateBps * 0.1 / 8;
      path.narrowAtMs = 60000;
      path.narrowForMs = 45000;
    }
    const Figures f = simulate(path);
    std::printf(
        "%-36s usual=%d final=%d pauses=%d frames lost=%.4f (%lld) datagrams lost=%.4f "
        "medianRtt=%.0fms delivered=%.2fMbit/s changes=%d sender-limited reports=%d\n",
        r.name, f.usualTier, f.finalTier, f.pausesAfter30s, f.framesLostShare,
        static_cast<long long>(f.framesLostAfter30s), f.lossShare, f.medianRttMs,
        f.deliveredVideoBps / 1e6, f.tierChangesAfter30s, f.senderLimitedReports);
    EXPECT_TRUE(f.settled);
    EXPECT_EQ(f.pausesAfter30s, 0);
    EXPECT_GE(f.usualTier, r.bestUsual);
    EXPECT_LE(f.usualTier, r.worstUsual);
    EXPECT_LE(f.framesLostShare, r.maxFramesLost);
    EXPECT_LE(f.lossShare, r.maxDatagramsLost);
    EXPECT_LT(f.medianRttMs, r.maxMedianRttMs);
  }
}

// What the host's own evidence must not be fooled by: echoes lost on the viewer's uplink are
// no forward loss, and echoes forged for datagrams that never arrived hold no rate above the
// path. Reports that arrive in bunches read as the path they describe.
TEST_F(PathSimTest, TheHostsOwnEvidenceIsReadForWhatItIs) {
  constexpr double kMbit = 1e6;
  const PathSpec clean{.name = "clean 20 Mbit/s",
                       .rateBps = 20 * kMbit,
                       .burstBits = 0,
                       .bufferBytes = 250000,
                       .baseRttMs = 20,
                       .demandBps = 8 * kMbit};
  const Figures reference = simulate(clean);
  PathSpec uplink = clean;
  uplink.name = "clean, a third of the echoes lost on the uplink";
  uplink.echoUplinkLoss = 1.0 / 3;
  PathSpec bunched = clean;
  bunched.name = "clean, reports in bunches of three";
  bunched.reportBunchMs = 1500;
  for (const PathSpec& p : {uplink, bunched}) {
    SCOPED_TRACE(p.name);
    const Figures f = simulate(p);
    std::printf("%-36s tier=%d (alone %d) changes=%d (alone %d) delivered=%.2fMbit/s\n", p.name,
                f.finalTier, reference.finalTier, f.tierChanges, reference.tierChanges,
                f.deliveredVideoBps / 1e6);
    EXPECT_EQ(f.finalTier, reference.finalTier);
    EXPECT_EQ(f.tierChanges, reference.tierChanges);
    EXPECT_EQ(f.tierChangesAfter30s, 0);
  }
  const PathSpec forged{.name = "forged reports and echoes, 4 Mbit/s",
                        .rateBps = 4 * kMbit,
                        .burstBits = 0,
                        .bufferBytes = 125000,
                        .baseRttMs = 20,
                        .demandBps = 20 * kMbit,
                        .forged = true,
                        .forgedEchoes = true};
  const Figures f = simulate(forged);
  std::printf("%-36s median br=%.2fMbit/s loss=%.3f medianRtt=%.0fms tier=%d\n", forged.name,
              f.medianBitrateBps / 1e6, f.lossShare, f.medianRttMs, f.finalTier);
  EXPECT_LE(f.medianBitrateBps, forged.rateBps);
  EXPECT_LE(f.lossShare, 0.10);
}

// The viewer's window loses focus for 50 s across a narrowing: it sends no reports, and the
// host adapts on its own evidence, its echoes and its queue.
TEST_F(PathSimTest, ANarrowingWhileTheViewerSendsNoReportsStillStepsDown) {
  constexpr double kMbit = 1e6;
  const PathSpec path{.name = "narrowed to 2 Mbit/s, no reports",
                      .rateBps = 200 * kMbit,
                      .burstBits = 0,
                      .bufferBytes = 500000,
                      .baseRttMs = 2,
                      .demandBps = 10 * kMbit,
                      .durationMs = 160000,
                      .narrowRateBps = 2 * kMbit,
                      .narrowBurstBits = 32000,
                      .narrowBufferBytes = 2 * kMbit * 0.2 / 8 + 4000,
                      .narrowAtMs = 60000,
                      .narrowForMs = 45000,
                      .keyframeFactor = 6,
                      .reportsStopAtMs = 55000,
                      .reportsStopForMs = 50000};
  const Figures f = simulate(path);
  std::printf("%-36s step down after %lldms, frames %.2f of those made, late rtt=%.0fms\n",
              path.name, static_cast<long long>(f.stepDownWithoutReportsMs),
              f.framesShareWithoutReports, f.narrowLateMedianRttMs);
  EXPECT_GE(f.stepDownWithoutReportsMs, 0) << "no step down without reports";
  EXPECT_GE(f.framesShareWithoutReports, 0.3);
  EXPECT_GE(f.upgradeAfterReleaseMs, 0) << "no upgrade after the release";
}

// Half an hour: a path that at first reads wider than it is (a burst allowance) earns climbs
// that fail, and a late narrowing. The recovery from that narrowing takes as long as on the same
// path without the early failures: a failed climb is no sentence for the whole session.
TEST_F(PathSimTest, EarlyFailedClimbsDoNotSlowALateRecovery) {
  constexpr double kMbit = 1e6;
  const int64_t duration = quendix::testing::longRuns() ? 1800000 : 900000;
  const int64_t lateAt = duration - 200000;
  PathSpec plain{.name = "late narrowing",
                 .rateBps = 20 * kMbit,
                 .burstBits = 0,
                 .bufferBytes = 250000,
                 .baseRttMs = 20,
                 .demandBps = 10 * kMbit,
                 .durationMs = duration,
                 .narrowRateBps = 2 * kMbit,
                 .narrowBurstBits = 32000,
                 .narrowBufferBytes = 2 * kMbit * 0.2 / 8 + 4000,
                 .narrowAtMs = lateAt,
                 .narrowForMs = 45000,
                 .keyframeFactor = 6};
  PathSpec failing = plain;
  failing.name = "late narrowing after failed climbs";
  failing.early = {.rateBps = 2.5 * kMbit,
                   .burstBits = 3 * kMbit,
                   .bufferBytes = 60000,
                   .atMs = 0,
                   .forMs = 300000};
  const Figures a = simulate(plain);
  const Figures b = simulate(failing);
  std::printf("%-36s back after %lldms; after failed climbs %lldms (changes %d, %d)\n", plain.name,
              static_cast<long long>(a.backBeforeNarrowingMs),
              static_cast<long long>(b.backBeforeNarrowingMs), a.tierChanges, b.tierChanges);
  EXPECT_GE(a.backBeforeNarrowingMs, 0);
  EXPECT_GE(b.backBeforeNarrowingMs, 0);
  // The climb guard's memory of the early failures may cost one widened-path check (a reprobe
  // pair, 6 s), no more.
  EXPECT_LE(b.backBeforeNarrowingMs, a.backBeforeNarrowingMs + 7000);
  EXPECT_GT(b.tierChanges, a.tierChanges) << "the early path earned no climbs";
}

}  // namespace
}  // namespace quendix::host::testing
