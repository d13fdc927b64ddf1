// The narrowing case: the 30 fps pan while the namespace's loopback narrows and widens again.
#include <algorithm>
#include <optional>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessCounters.h"
#include "Session.h"
#include "SessionCases.h"

namespace quendix::bench {

using namespace std::chrono_literals;

// The path narrows and widens again, as a home uplink or a hotspot does: the 30 fps pan on
// the full path, then the namespace's loopback shaped by a token bucket at `rate` for 45 s,
// then released for 60 s. Figures: frames per second (presented from the viewer's pixels,
// decoded from its "[Diag]" lines) in each phase, the longest time without a new picture,
// how long after the narrowing the host first stepped down and after the release the frame
// rate was back, and the WAN tiers reached.
//
// The unfocused case (only when named) moves the keyboard focus off the viewer's session window
// as the pan starts, as a user who watches while typing elsewhere does: the viewer then sends no
// congestion feedback, and the host must adapt on its own evidence.
int runNarrowing(const std::string& only, std::chrono::seconds settle) {
  namespace live = e2e::live;
  struct Case {
    std::string name, rate;
    bool unfocused = false;
  };
  const std::vector<Case> cases{{"narrow_2mbit", "2mbit"},
                                {"narrow_1mbit", "1mbit"},
                                {"narrow_2mbit_unfocused", "2mbit", true}};
  for (const auto& [name, rate, unfocused] : cases) {
    if (unfocused ? only != name : !only.empty() && only != "narrow" && only != name) continue;
    PanSession pan;
    if (!startPan(pan, name, settle)) return 1;
    Session& s = pan.session;
    const live::LogFollower& hostLog = *pan.hostLog;
    const live::LogFollower& viewerLog = *pan.viewerLog;
    if (unfocused && !s.unfocusViewer())
      note(name + ".unfocus", "the viewer did not log the blur: its feedback may still run");
    std::this_thread::sleep_for(15s);
    const uint64_t fullBytes = loopbackBytes();
    const auto narrowStart = Clock::now();
    if (!live::shapeLoopback(rate)) {
      s.painter().stopTicking();
      note(name + ".error", "tc could not shape the namespace's loopback");
      return 1;
    }
    std::this_thread::sleep_for(45s);
    const uint64_t narrowBytes = loopbackBytes();
    const std::string qdisc = live::loopbackQdiscStatistics();
    live::releaseLoopback();
    const auto releaseStart = Clock::now();
    std::this_thread::sleep_for(60s);
    const auto releaseEnd = Clock::now();
    const uint64_t releaseBytes = loopbackBytes();
    s.painter().stopTicking();
    const auto fullStart = narrowStart - 13s;  // the first 2 s of the pan left out
    const auto narrowEnd = releaseStart;
    const auto narrowMid = narrowStart + (narrowEnd - narrowStart) / 2;

    // The viewer's new pictures, as times.
    std::vector<int64_t> shown;
    for (const Presented& p : s.reader().since(pan.first)) shown.push_back(p.at);
    const auto presentedFps = [&](Clock::time_point from, Clock::time_point to) {
      const auto n = std::count_if(shown.begin(), shown.end(),
                                   [&](int64_t t) { return t >= ns(from) && t < ns(to); });
      return static_cast<double>(n) / since(from, to);
    };
    const double fullFps = presentedFps(fullStart, narrowStart);
    // Back: the start of the first 3 s window after the release (in steps of 0.5 s) that shows
    // 70 % of the full path's rate.
    std::optional<double> backAfter;
    for (auto t = releaseStart; t + 3s <= releaseEnd && !backAfter; t += 500ms)
      if (presentedFps(t, t + 3s) >= 0.7 * fullFps) backAfter = since(releaseStart, t);

    const auto diag = live::diagSamples(viewerLog);
    const auto moves = live::tierMoves(hostLog);
    std::optional<double> downgradeAfter, upgradeAfter;
    int stepsDown = 0;
    int tier = live::startupTier(hostLog), lowest = 0;
    const int startTier = tier;
    for (const live::TierMove& m : moves) {
      if (m.at < narrowStart) tier = m.to;
    }
    const int fullTier = tier;
    lowest = tier;
    for (const live::TierMove& m : moves) {
      if (m.at < narrowStart) continue;
      if (m.at < narrowEnd) {
        lowest = lowest == 0 ? m.to : std::min(lowest, m.to);
        if (m.to < m.from) ++stepsDown;
        if (!downgradeAfter && m.downgradeForCongestion())
          downgradeAfter = since(narrowStart, m.at);
      } else if (!upgradeAfter && m.upgradeByReprobe()) {
        upgradeAfter = since(releaseStart, m.at);
      }
      tier = m.to;
    }
    const auto tierName = [](int t) { return t ? "WAN-" + std::to_string(t) : "unknown"; };
    const auto mbps = [](uint64_t bytes, double seconds) { return bytes * 8 / 1e6 / seconds; };

    note(name + ".path", rate + " tbf (burst 32kbit, latency 200ms) for 45 s");
    figure(name + ".full_presented_fps", fullFps);
    figure(name + ".full_decoded_fps", live::fps(live::diagWithin(diag, fullStart, narrowStart)));
    figure(name + ".narrow_second_half_presented_fps", presentedFps(narrowMid, narrowEnd));
    figure(name + ".narrow_second_half_decoded_fps",
           live::fps(live::diagWithin(diag, narrowMid, narrowEnd)));
    figure(name + ".narrow_second_half_kept_pct",
           fullFps > 0 ? 100 * presentedFps(narrowMid, narrowEnd) / fullFps : 0, 0);
    note(name + ".narrow_decoded_per_3s",
         live::counts(live::diagWithin(diag, narrowStart, narrowEnd)));
    figure(name + ".narrow_longest_stall_s", longestWithoutPicture(shown, narrowStart, narrowEnd),
           2);
    figure(name + ".narrow_second_half_longest_stall_s",
           longestWithoutPicture(shown, narrowMid, narrowEnd), 2);
    figure(name + ".narrow_steps_down", stepsDown, 0);
    // The viewer's feedback summaries ("[FB]", one per ten reports) while the path was narrow:
    // none when the unfocused viewer sent no reports.
    const auto summaries = viewerLog.lines("[FB] ");
    figure(name + ".narrow_viewer_feedback_summaries",
           static_cast<double>(std::count_if(
               summaries.begin(), summaries.end(),
               [&](const auto& l) { return l.at >= narrowStart && l.at < narrowEnd; })),
           0);
    note(name + ".first_downgrade_s",
         downgradeAfter ? std::to_string(*downgradeAfter) : "none in 45 s");
    note(name + ".release_fps_back_s", backAfter ? std::to_string(*backAfter) : "not in 60 s");
    note(name + ".release_upgrade_s",
         upgradeAfter ? std::to_string(*upgradeAfter) : "none in 60 s");
    figure(name + ".release_presented_fps_first_10s",
           presentedFps(releaseStart, releaseStart + 10s));
    note(name + ".tier_start", tierName(startTier));
    note(name + ".tier_full_path", tierName(fullTier));
    note(name + ".tier_lowest_narrow", tierName(lowest));
    note(name + ".tier_end", tierName(tier));
    figure(name + ".wire_mbit_per_s_narrow",
           mbps(narrowBytes - fullBytes, since(narrowStart, narrowEnd)), 2);
    note(name + ".narrow_host_wire_and_repairs_mbit_per_s",
         live::hostWireMbps(hostLog, narrowStart, narrowEnd));
    figure(name + ".wire_mbit_per_s_released",
           mbps(releaseBytes - narrowBytes, since(releaseStart, releaseEnd)), 2);
    {
      std::smatch m;
      if (std::regex_search(qdisc, m, std::regex("dropped (\\d+)")))
        note(name + ".narrow_tbf_dropped_packets", m[1]);
    }
    size_t keyframeRequests = 0;
    for (const char* needle : {"AKF enter", "AKF retry"})
      for (const auto& line : viewerLog.lines(needle))
        if (line.at >= narrowStart && line.at < narrowEnd) ++keyframeRequests;
    figure(name + ".narrow_keyframe_requests", static_cast<double>(keyframeRequests), 0);
    s.stop();
  }
  return 0;
}

}  // namespace quendix::bench
