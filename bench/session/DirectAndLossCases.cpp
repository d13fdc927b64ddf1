// The direct session's cases (a desktop at rest, small changes, moving pictures) and the
// sessions through a lossy relay.
#include <thread>
#include <utility>
#include <vector>

#include "Session.h"
#include "SessionCases.h"

namespace quendix::bench {

using namespace std::chrono_literals;

int runDirect(const std::string& only) {
  Session s;
  std::string error;
  if (!s.start(PathSpec{}, error)) {
    note("direct.error", error);
    return 1;
  }
  note("direct.viewer_window", s.reader().geometry());
  const bool all = only != "video";
  PhaseOptions idle;
  idle.name = "idle";
  idle.ticking = false;
  idle.duration = 20s;
  idle.cost = true;
  // The connection's own start (bandwidth probe, first keyframe and its refinements) is over
  // before the idle window opens: it measures a desktop at rest.
  if (all) {
    std::this_thread::sleep_for(5s);
    measure(s, idle);
  }

  PhaseOptions desktop;
  desktop.name = "desktop_small_change";
  desktop.minGap = 60ms;
  desktop.maxGap = 100ms;
  desktop.changes = 320;
  desktop.latency = desktop.cost = true;
  if (all) measure(s, desktop);

  PhaseOptions video30 = videoPhase("video_30fps", 30, 330);
  video30.loss = true;
  measure(s, video30);
  measure(s, videoPhase("video_60fps", 60, 600));
  PhaseOptions text = videoPhase("text_scroll_30fps", 30, 330);
  text.content = Content::kScroll;
  text.loss = true;
  measure(s, text);
  PhaseOptions natural = videoPhase("natural_video_30fps", 30, 330);
  natural.content = Content::kNatural;
  natural.loss = true;
  measure(s, natural);
  s.stop();
  return 0;
}

// `only`: one case's name, or empty for all. `settle`: how long a session runs before the
// first phase, so that the connection's own start (bandwidth probe, first keyframe) is over.
int runLoss(const std::string& only, std::chrono::seconds settle) {
  struct Case {
    std::string name;
    double loss;
    bool burst;
  };
  const std::vector<Case> cases{{"loss_0pct", 0, false},
                                {"loss_1pct", 0.01, false},
                                {"loss_5pct", 0.05, false},
                                {"loss_10pct", 0.10, false},
                                {"loss_5pct_burst", 0.05, true}};
  for (const Case& c : cases) {
    if (!only.empty() && only != c.name) continue;
    PathSpec path;
    path.relay = true;
    path.impairment.seed = 14;
    // The relay gets every datagram through the forwarder twice: the way back to the
    // clients alone carries the impairment, so each direction is impaired once.
    path.impairment.impairTowardTarget = false;
    path.impairment.delay = 20ms;  // each way: a 40 ms round trip
    if (c.burst) {
      // Gilbert-Elliott: bursts of four datagrams on average, 5 % of datagrams in them.
      path.impairment.burstExitRate = 0.25;
      path.impairment.burstEnterRate = c.loss * 0.25 / (1 - c.loss);
      path.impairment.burstLossRate = 1;
    } else {
      path.impairment.lossRate = c.loss;
    }
    Session s;
    std::string error;
    if (!s.start(path, error)) {
      note(c.name + ".skipped", "(" + error + "; through the relay)");
      if (error == "no video reached the viewer window") return 1;
      continue;
    }
    std::this_thread::sleep_for(settle);
    // Desktop changes first: every change is sent, so what is not presented was lost to the
    // path, not to a full link. Then the full-screen pan, which also fills the link, and the
    // scrolling text and the natural-video stand-in, shorter.
    PhaseOptions desktop;
    desktop.name = c.name + ".desktop";
    desktop.minGap = 60ms;
    desktop.maxGap = 100ms;
    desktop.changes = 300;
    desktop.loss = true;
    measure(s, desktop);
    PhaseOptions o = videoPhase(c.name + ".video_30fps", 30, 600);
    o.latency = false;
    o.loss = true;
    measure(s, o);
    for (const auto& [name, content] : {std::pair{".text_scroll_30fps", Content::kScroll},
                                        std::pair{".natural_video_30fps", Content::kNatural}}) {
      PhaseOptions motion = videoPhase(c.name + name, 30, 300);
      motion.content = content;
      motion.latency = false;
      motion.loss = true;
      measure(s, motion);
    }
    s.stop();
  }
  return 0;
}

}  // namespace quendix::bench
