// The cases of a picture that needs more than the path: a steady, shallow path filled for a
// long while, and a clean path where nothing but the host itself may hold the rate down.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessCounters.h"
#include "Session.h"
#include "SessionCases.h"

namespace quendix::bench {

using namespace std::chrono_literals;

namespace {

// A steady 4 Mbit/s uplink with a shallow buffer (100 ms of queue).
constexpr const char* kFillShaper =
    "PATH=$PATH:/usr/sbin:/sbin tc qdisc replace dev lo root tbf rate 4mbit burst 32kbit "
    "latency 100ms >/dev/null 2>&1";
constexpr auto kWarmUp = 30s;
constexpr auto kRateWindow = 10s;

// The host's periodic path lines in [from, to): its RTT, base RTT and the rate it agreed with
// the viewer was delivered.
struct PathStates {
  std::vector<double> rtt, base, delivered;
};
PathStates pathStates(const e2e::live::LogFollower& hostLog, Clock::time_point from,
                      Clock::time_point to) {
  static const std::regex fields(
      "PATH-STATE .* rtt=([0-9.]+)ms base=([0-9.]+)ms .*delivered=([0-9.]+)Mbps");
  PathStates out;
  for (const auto& line : hostLog.lines("PATH-STATE ")) {
    std::smatch m;
    if (line.at < from || line.at >= to || !std::regex_search(line.text, m, fields)) continue;
    out.rtt.push_back(std::stod(m[1]));
    out.base.push_back(std::stod(m[2]));
    out.delivered.push_back(std::stod(m[3]));
  }
  return out;
}

size_t linesWithin(const e2e::live::LogFollower& log, const std::string& needle,
                   Clock::time_point from, Clock::time_point to) {
  const auto lines = log.lines(needle);
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& l) { return l.at >= from && l.at < to; }));
}

std::string tierName(int tier) { return tier ? "WAN-" + std::to_string(tier) : "unknown"; }

}  // namespace

// A picture that fills the path (the natural-video stand-in: fresh grain in every frame, at
// 30 fps on the 1920x1080 display) over a steady 4 Mbit/s token bucket with 100 ms of buffer,
// shaped from the start as a user on such a line connects, for `duration`. Figures after the
// first 30 s: the median rate on the wire per 10 s (the namespace's loopback, which every
// datagram of the session crosses once) and the host's own delivered rate, the "PROBE-PAUSE"
// lines, the host's median RTT against its base, the viewer's 3 s windows without a decoded
// frame and the longest time without a new picture, the tier moves.
int runFill(std::chrono::seconds settle, std::chrono::seconds duration) {
  namespace live = e2e::live;
  const std::string name = "fill_4mbit";
  note(name + ".load_average_start", loadAverage());
  if (std::system(kFillShaper) != 0) {
    note(name + ".error", "tc could not shape the namespace's loopback");
    return 1;
  }
  PanSession pan;
  if (!startPan(pan, name, settle, Content::kNatural)) return 1;
  Session& s = pan.session;
  const live::LogFollower& hostLog = *pan.hostLog;
  const live::LogFollower& viewerLog = *pan.viewerLog;
  const auto panStart = pan.panStart;
  const auto panEnd = panStart + duration;
  const auto from = panStart + std::min<Clock::duration>(kWarmUp, duration);
  std::vector<double> wireMbps;
  std::this_thread::sleep_until(from);
  for (auto t = from; t + kRateWindow <= panEnd; t += kRateWindow) {
    const uint64_t bytes0 = loopbackBytes();
    std::this_thread::sleep_until(t + kRateWindow);
    wireMbps.push_back(static_cast<double>(loopbackBytes() - bytes0) * 8 / 1e6 /
                       std::chrono::duration<double>(kRateWindow).count());
  }
  std::this_thread::sleep_until(panEnd);
  s.painter().stopTicking();
  const std::string qdisc = live::loopbackQdiscStatistics();
  std::this_thread::sleep_for(3500ms);  // the last diagnostics come in

  std::vector<int64_t> shown;
  for (const Presented& p : s.reader().since(pan.first)) shown.push_back(p.at);
  const auto windows = live::diagWithin(live::diagSamples(viewerLog), from, panEnd);
  const auto empty = std::count_if(windows.begin(), windows.end(),
                                   [](const live::DiagSample& d) { return d.decoded == 0; });
  const PathStates path = pathStates(hostLog, from, panEnd);
  const double rttMedian = median(path.rtt), baseMedian = median(path.base);
  int tier = live::startupTier(hostLog), movesAfter = 0;
  for (const live::TierMove& m : live::tierMoves(hostLog)) {
    if (m.at >= from && m.at < panEnd) ++movesAfter;
    if (m.at < panEnd) tier = m.to;
  }

  note(name + ".path",
       "tbf rate 4mbit burst 32kbit latency 100ms from the start; the natural "
       "picture (1920x1080, 30 fps) for " +
           std::to_string(duration.count()) + " s, figures after its first 30 s");
  figure(name + ".wire_mbit_per_s_median", median(wireMbps), 2);
  figure(name + ".wire_mbit_per_s_min", wireMbps.empty() ? NAN : percentile(wireMbps, 0), 2);
  figure(name + ".host_delivered_mbit_per_s_median", median(path.delivered), 2);
  figure(name + ".probe_pauses",
         static_cast<double>(linesWithin(hostLog, "PROBE-PAUSE sid=", from, panEnd)), 0);
  figure(name + ".probe_pauses_first_30s",
         static_cast<double>(linesWithin(hostLog, "PROBE-PAUSE sid=", panStart, from)), 0);
  figure(name + ".host_rtt_median_ms", rttMedian, 0);
  figure(name + ".host_base_rtt_median_ms", baseMedian, 0);
  figure(name + ".host_rtt_over_base_ms", rttMedian - baseMedian, 0);
  figure(name + ".host_rtt_samples", static_cast<double>(path.rtt.size()), 0);
  figure(name + ".decoded_fps", live::fps(windows));
  figure(name + ".decoded_3s_windows", static_cast<double>(windows.size()), 0);
  figure(name + ".decoded_3s_windows_without_a_frame", static_cast<double>(empty), 0);
  figure(name + ".longest_without_new_picture_s", longestWithoutPicture(shown, from, panEnd), 2);
  figure(name + ".tier_changes", movesAfter, 0);
  note(name + ".tier_end", tierName(tier));
  {
    std::smatch m;
    if (std::regex_search(qdisc, m, std::regex("dropped (\\d+)")))
      note(name + ".tbf_dropped_packets", m[1]);
  }
  note(name + ".load_average_end", loadAverage());
  s.stop();
  live::releaseLoopback();
  return 0;
}

// A clean path (the namespace's loopback, unshaped) and the 30 fps pan for `duration`: after
// the start-up (the first 30 s of the pan) nothing but the path may cap the rate, so the
// host's governor summaries must not name the sender as the clamp ("clamp=sender"). Figures:
// the summaries after the start-up, how many name the sender, when the first and last did, and
// the sender ceilings they carried.
int runCleanCeiling(std::chrono::seconds settle, std::chrono::seconds duration) {
  namespace live = e2e::live;
  const std::string name = "clean_ceiling";
  PanSession pan;
  if (!startPan(pan, name, settle)) return 1;
  Session& s = pan.session;
  const live::LogFollower& hostLog = *pan.hostLog;
  const auto panStart = pan.panStart;
  std::this_thread::sleep_for(duration);
  const auto panEnd = Clock::now();
  s.painter().stopTicking();
  const auto from = panStart + std::min<Clock::duration>(kWarmUp, duration);

  static const std::regex summary("sender=([0-9.a-z-]+) .*clamp=(\\S*) senderOK=(\\d)");
  int summaries = 0, clamped = 0, clampedBefore = 0;
  double firstAt = NAN, lastAt = NAN;
  std::string ceilings;
  for (const auto& line : hostLog.lines("GOVERNOR-SUMMARY scope=session")) {
    std::smatch m;
    if (line.at >= panEnd || !std::regex_search(line.text, m, summary)) continue;
    const bool sender = m[2] == "sender";
    if (line.at < from) {
      clampedBefore += sender;
      continue;
    }
    ++summaries;
    if (!sender) continue;
    ++clamped;
    const double at = since(panStart, line.at);
    if (std::isnan(firstAt)) firstAt = at;
    lastAt = at;
    if (ceilings.find(m[1].str()) == std::string::npos)
      ceilings += (ceilings.empty() ? "" : ",") + m[1].str();
  }
  note(name + ".path", "namespace loopback, unshaped; the 30 fps pan for " +
                           std::to_string(duration.count()) + " s, figures after its first 30 s");
  figure(name + ".governor_summaries", summaries, 0);
  figure(name + ".clamp_sender_summaries", clamped, 0);
  figure(name + ".clamp_sender_summaries_first_30s", clampedBefore, 0);
  figure(name + ".clamp_sender_pct", summaries ? 100.0 * clamped / summaries : NAN, 0);
  note(name + ".clamp_sender_first_s", std::isnan(firstAt) ? "none" : std::to_string(firstAt));
  note(name + ".clamp_sender_last_s", std::isnan(lastAt) ? "none" : std::to_string(lastAt));
  note(name + ".sender_ceilings_mbit_per_s", ceilings.empty() ? "none" : ceilings);
  int tier = live::startupTier(hostLog);
  for (const live::TierMove& m : live::tierMoves(hostLog))
    if (m.at < panEnd) tier = m.to;
  note(name + ".tier_end", tierName(tier));
  s.stop();
  return 0;
}

}  // namespace quendix::bench
