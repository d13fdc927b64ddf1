// The steady case: the 30 fps pan on a clean path for a long while, and what the host's own
// schedule (its reprobes above all) does to it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "ProcessCounters.h"
#include "Session.h"
#include "SessionCases.h"

namespace quendix::bench {

using namespace std::chrono_literals;

// A clean, steady path for a long while: the 30 fps pan for `duration` on the namespace's
// loopback, unshaped, so that the path always has room for the picture. Nothing the host does
// on its own schedule (its reprobes above all) may dent the picture there. Figures over the
// pan after its first 30 s: frames decoded (the viewer's "[Diag]" lines, one per 3 s) and
// presented (the counter read from the viewer's pixels) per second, every 3 s window's decoded
// count and the smallest, the longest time without a new picture, the RTT the host measured
// (its PATH-STATE lines), reprobes and tier changes; and for every reprobe during the pan, how
// it ran (beside the video or pausing it, and whether it flushed the sender's queue) and the
// frames around the end of its train against the median 3 s window.
int runSteady(std::chrono::seconds settle, std::chrono::seconds duration) {
  namespace live = e2e::live;
  const std::string name = "steady";
  note(name + ".cpus", allowedCpus());
  note(name + ".load_average_start", loadAverage());
  PanSession pan;  // the governor logs its own reprobe lines there
  if (!startPan(pan, name, settle)) return 1;
  Session& s = pan.session;
  const live::LogFollower& hostLog = *pan.hostLog;
  const live::LogFollower& viewerLog = *pan.viewerLog;
  const auto panStart = pan.panStart;
  std::this_thread::sleep_for(duration);
  const auto panEnd = Clock::now();
  s.painter().stopTicking();
  std::this_thread::sleep_for(3500ms);  // the last diagnostics and probe answers come in
  const auto from = std::min(panStart + 30s, panEnd);
  const double seconds = since(from, panEnd);

  std::vector<int64_t> shown;
  for (const Presented& p : s.reader().since(pan.first)) shown.push_back(p.at);
  const auto presentedIn = [&](Clock::time_point a, Clock::time_point b) {
    return static_cast<double>(std::count_if(shown.begin(), shown.end(),
                                             [&](int64_t t) { return t >= ns(a) && t < ns(b); }));
  };

  const auto diag = live::diagSamples(viewerLog);
  const auto windows = live::diagWithin(diag, from, panEnd);
  std::vector<double> decoded;
  for (const live::DiagSample& d : windows) decoded.push_back(d.decoded);
  const double medianWindow = median(decoded);

  // The host's RTT, from the PATH-STATE lines (one per 10 s).
  static const std::regex pathState("PATH-STATE .* rtt=([0-9.]+)ms base=([0-9.]+)ms");
  std::vector<double> rtts, bases;
  for (const auto& line : hostLog.lines("PATH-STATE ")) {
    std::smatch m;
    if (line.at < from || line.at >= panEnd || !std::regex_search(line.text, m, pathState))
      continue;
    rtts.push_back(std::stod(m[1]));
    bases.push_back(std::stod(m[2]));
  }

  // The reprobes: each train's PROBE-SEND line, then until the next one how it ran, when it
  // handed the link back and what the governor made of its answer.
  struct Reprobe {
    Clock::time_point at, exit;
    bool exited = false;
    std::string phase, mode = "unknown", queueAtExit, result, answer;
    int flushed = 0;
    bool keyframeAsked = false;
  };
  std::vector<Reprobe> reprobes;
  static const std::regex send("PROBE-SEND sid=\\S+ phase=(\\S+)");
  static const std::regex pause("PROBE-PAUSE sid=\\S+ phase=\\S+ reason=(\\S+)");
  static const std::regex queueExit("PROBE-EXIT queueDepth=(\\d+) oldestQueuedAgeMs=(-?\\d+)");
  static const std::regex flush("PROBE-EXIT keep-latest flushed=(\\d+) idrRecovery=(\\d)");
  int pausesAnyPhase = 0;
  for (const auto& line : hostLog.lines()) {
    if (line.at < panStart) continue;
    const std::string& text = line.text;
    std::smatch m;
    if (std::regex_search(text, m, send)) {
      if (m[1] != "startup") {
        Reprobe r;
        r.at = r.exit = line.at;
        r.phase = m[1];
        reprobes.push_back(std::move(r));
      }
      continue;
    }
    if (text.find("PROBE-PAUSE sid=") != std::string::npos) ++pausesAnyPhase;
    if (reprobes.empty()) continue;
    Reprobe& r = reprobes.back();
    const auto exitAt = [&] {
      if (!r.exited) r.exit = line.at;
      r.exited = true;
    };
    if (text.find("PROBE-ALONGSIDE-EXIT") != std::string::npos) {
      exitAt();
    } else if (text.find("PROBE-ALONGSIDE sid=") != std::string::npos) {
      r.mode = "alongside";
    } else if (std::regex_search(text, m, pause)) {
      r.mode = "paused(" + m[1].str() + ")";
    } else if (std::regex_search(text, m, queueExit)) {
      exitAt();
      r.queueAtExit = "depth=" + m[1].str() + ",oldestMs=" + m[2].str();
    } else if (std::regex_search(text, m, flush)) {
      r.flushed += std::stoi(m[1]);
      r.keyframeAsked = r.keyframeAsked || m[2] == "1";
    } else if (r.result.empty()) {
      // What the governor made of the answer; the answer itself when it moved nothing.
      for (const char* marker : {"WAN reprobe:", "REPROBE-RUNTIME-TIER", "REPROBE-TIER-PRESERVE",
                                 "REPROBE-SKIP-RUNTIME-TIER", "TIMEOUT reprobe=1"}) {
        const size_t at = text.find(marker);
        if (at != std::string::npos) {
          r.result = text.substr(at, 160);
          break;
        }
      }
      const size_t summary = text.find("burstBps=");
      if (r.result.empty() && r.answer.empty() &&
          text.find("[PROBE-SUMMARY") != std::string::npos && summary != std::string::npos)
        r.answer = "answer " + text.substr(summary, 140);
    }
  }

  const auto moves = live::tierMoves(hostLog);
  int tier = live::startupTier(hostLog);
  std::string changes;
  int changeCount = 0;
  for (const live::TierMove& m : moves) {
    if (m.at >= from && m.at < panEnd) {
      ++changeCount;
      char move[96];
      std::snprintf(move, sizeof move, "%.1fs:WAN-%d->WAN-%d(%s)", since(panStart, m.at), m.from,
                    m.to, m.reason.c_str());
      changes += (changes.empty() ? "" : " ") + std::string(move);
    }
    if (m.at < panEnd) tier = m.to;
  }
  // The viewer's keyframe requests, as seconds into the pan.
  std::vector<double> keyframeAt;
  for (const char* needle : {"AKF enter", "AKF retry"})
    for (const auto& line : viewerLog.lines(needle))
      if (line.at >= from && line.at < panEnd) keyframeAt.push_back(since(panStart, line.at));
  std::sort(keyframeAt.begin(), keyframeAt.end());
  std::string keyframeTimes;
  for (double t : keyframeAt) {
    char at[32];
    std::snprintf(at, sizeof at, "%.1fs", t);
    keyframeTimes += (keyframeTimes.empty() ? "" : " ") + std::string(at);
  }
  // Presented pictures per 3 s, back to back over the measured span, for the reprobes' windows.
  std::vector<double> presentedWindows;
  for (auto t = from; t + 3s <= panEnd; t += 3s) presentedWindows.push_back(presentedIn(t, t + 3s));
  const double medianPresented = median(presentedWindows);

  note(name + ".path", "namespace loopback, unshaped; the 30 fps pan (1920x1080) for " +
                           std::to_string(duration.count()) + " s, figures after its first 30 s");
  figure(name + ".decoded_fps", live::fps(windows));
  figure(name + ".presented_fps", presentedIn(from, panEnd) / seconds);
  note(name + ".decoded_per_3s", live::counts(windows));
  figure(name + ".decoded_3s_windows", static_cast<double>(windows.size()), 0);
  figure(name + ".decoded_3s_min", decoded.empty() ? NAN : percentile(decoded, 0), 0);
  figure(name + ".decoded_3s_median", medianWindow, 0);
  figure(name + ".decoded_3s_windows_without_a_frame",
         static_cast<double>(std::count(decoded.begin(), decoded.end(), 0.0)), 0);
  figure(name + ".longest_without_new_picture_s", longestWithoutPicture(shown, from, panEnd), 2);
  figure(name + ".host_rtt_median_ms", median(rtts), 0);
  figure(name + ".host_rtt_max_ms", rtts.empty() ? NAN : percentile(rtts, 100), 0);
  figure(name + ".host_rtt_samples", static_cast<double>(rtts.size()), 0);
  figure(name + ".host_base_rtt_max_ms", bases.empty() ? NAN : percentile(bases, 100), 0);
  figure(name + ".tier_changes", changeCount, 0);
  note(name + ".tier_moves", changes.empty() ? "none" : changes);
  note(name + ".tier_end", tier ? "WAN-" + std::to_string(tier) : "unknown");
  figure(name + ".presented_3s_min",
         presentedWindows.empty() ? NAN : percentile(presentedWindows, 0), 0);
  figure(name + ".presented_3s_median", medianPresented, 0);
  figure(name + ".keyframe_requests", static_cast<double>(keyframeAt.size()), 0);
  note(name + ".keyframe_requests_at", keyframeTimes.empty() ? "none" : keyframeTimes);

  int counted = 0, paused = 0, flushed = 0;
  double worstDecoded = NAN, worstPresented = NAN;
  for (size_t i = 0; i < reprobes.size(); ++i) {
    const Reprobe& r = reprobes[i];
    const auto end = r.exited ? r.exit : r.at + 500ms;
    // The viewer's window that covers the train's end, and the one after it (a keyframe asked
    // for after a flush shows there).
    std::vector<int> around;
    for (const live::DiagSample& d : diag)
      if (d.at >= end && around.size() < 2) around.push_back(d.decoded);
    const double presented3s = presentedIn(end - 1500ms, end + 1500ms);
    const bool afterWarmUp = r.at >= from && r.at < panEnd;
    if (afterWarmUp) {
      ++counted;
      if (r.mode != "alongside") ++paused;
      if (r.flushed > 0) ++flushed;
      if (!around.empty()) {
        const double low = *std::min_element(around.begin(), around.end());
        worstDecoded = std::isnan(worstDecoded) ? low : std::min(worstDecoded, low);
      }
      worstPresented =
          std::isnan(worstPresented) ? presented3s : std::min(worstPresented, presented3s);
    }
    std::string aroundText;
    for (int d : around) aroundText += (aroundText.empty() ? "" : "/") + std::to_string(d);
    char line[512];
    std::snprintf(line, sizeof line,
                  "t=%.1fs phase=%s mode=%s flushed=%d keyframe_asked=%d%s%s "
                  "decoded_3s=%s median_window=%.0f presented_3s=%.0f median_presented_3s=%.0f "
                  "longest_without_new_picture_s=%.2f",
                  since(panStart, r.at), r.phase.c_str(), r.mode.c_str(), r.flushed,
                  r.keyframeAsked ? 1 : 0,
                  r.queueAtExit.empty() ? "" : " queue_at_exit=", r.queueAtExit.c_str(),
                  aroundText.empty() ? "none" : aroundText.c_str(), medianWindow, presented3s,
                  medianPresented, longestWithoutPicture(shown, r.at - 1s, end + 3s));
    note(name + ".reprobe_" + std::to_string(i + 1), line);
    note(name + ".reprobe_" + std::to_string(i + 1) + "_result", !r.result.empty() ? r.result
                                                                 : !r.answer.empty()
                                                                     ? r.answer
                                                                     : "no answer logged");
  }
  figure(name + ".reprobes", counted, 0);
  figure(name + ".reprobes_pausing_the_video", paused, 0);
  figure(name + ".reprobes_flushing_the_queue", flushed, 0);
  figure(name + ".probe_pauses_any_phase", pausesAnyPhase, 0);
  figure(name + ".reprobe_worst_decoded_3s", worstDecoded, 0);
  figure(name + ".reprobe_worst_presented_3s", worstPresented, 0);
  note(name + ".load_average_end", loadAverage());
  s.stop();
  return 0;
}

}  // namespace quendix::bench
