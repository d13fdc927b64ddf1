// One session of the bench (quendix-signal, quendix-service on the host display, the quendix
// GUI on the viewer display, logged in as a user would), its measured phases and the figures
// they print, shared by the cases.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostPainter.h"
#include "PrivateXvfb.h"
#include "ViewerReader.h"
#include "e2e/EndToEndSupport.h"
#include "e2e/LiveSessionSupport.h"
#include "e2e/ServiceSupport.h"
#include "net/support/SignalProcess.h"
#include "tools/LossyForwarder.h"

namespace quendix::bench {

// One line per figure: "<name> <value>", or "<name> <text>" for a note.
void figure(const std::string& name, double value, int decimals = 1);
void note(const std::string& name, const std::string& text);

double percentile(std::vector<double> v, double p);
double median(std::vector<double> v);

// The first of two display numbers the sessions' Xvfb servers take (the host's, then the
// viewer's), for a machine where display numbers are handed out; -1: any free ones.
extern int gDisplayBase;

// The programs a session runs: this bench's build's, or those at the same places in the build
// folder QX_BENCH_PROGRAMS names (another checkout's, for instance).
std::string quendixProgram();
std::string serviceProgram();

// The viewer's log: beside the quendix program, in a folder each session mounts over that
// folder's place in the bench's namespace, so that it holds this session's lines alone.
std::string viewerLogPath();

// ---------------------------------------------------------------------------------------------
// One session.

struct PathSpec {
  bool relay = false;
  testing::ImpairmentConfig impairment;
  // The host logs its governor's verbose lines (tier moves, reprobes) too.
  bool verboseHost = false;
  // The host display's size.
  int hostWidth = kWidth, hostHeight = kHeight;
  // Both programs write each log line before going on: the asynchronous writer drops lines
  // when its queue is full, and a case that rebuilds a timeline from the logs needs them all.
  bool synchronousLogs = false;
};

class Session {
 public:
  // Sets up and logs in; `error` says what failed.
  bool start(const PathSpec& path, std::string& error);

  pid_t hostPid() const { return hostPid_; }
  // The host's log (beside the host's own link of quendix-service), and where it stood when
  // this session's host started.
  const std::string& hostLogPath() const { return hostLogPath_; }
  size_t hostLogStart() const { return hostLogStart_; }
  pid_t viewerPid() const { return viewer_ ? viewer_->pid() : 0; }
  HostPainter& painter() { return *painter_; }
  ViewerReader& reader() { return *reader_; }
  testing::LossyForwarder* forwarder() { return forwarder_.get(); }
  // Gives the keyboard focus to the viewer's session window and then to its main window, as a
  // user who types elsewhere while watching does; true once the viewer logged the blur (it
  // stops its congestion feedback then).
  bool unfocusViewer();

  void stop();
  ~Session() { stop(); }

 private:
  bool fail(std::string& error, const std::string& what);
  // The room typed into the main window and the password into its prompt, until the session
  // window opens.
  bool logIn(const std::string& room, std::string& error);
  std::vector<std::string> viewerEnv() const;
  e2e::RunResult xdotool(const std::vector<std::string>& args) const;
  std::vector<uint32_t> windows() const;

  std::unique_ptr<service::test::TempDir> dir_;
  std::unique_ptr<testing::PrivateXvfb> hostX_, viewerX_;
  std::unique_ptr<HostPainter> painter_;
  std::unique_ptr<test::SignalProcess> signal_;
  std::unique_ptr<testing::LossyForwarder> forwarder_;
  std::unique_ptr<service::test::ServiceProcess> host_;
  std::unique_ptr<e2e::Child> viewer_;
  std::unique_ptr<ViewerReader> reader_;
  uint32_t mainWindow_ = 0, viewerWindow_ = 0;
  pid_t hostPid_ = 0;
  std::string hostLogPath_;
  size_t hostLogStart_ = 0;
  size_t viewerLogStart_ = 0;
  bool viewerLogMounted_ = false;
  bool synchronousLogs_ = false;
};

// ---------------------------------------------------------------------------------------------
// One measured phase of a session.

struct PhaseOptions {
  std::string name;
  bool ticking = true;
  Content content = Content::kStatic;
  std::chrono::microseconds minGap{0}, maxGap{0};
  // Ends after this many changes, or this long for a phase without changes.
  uint32_t changes = 0;
  std::chrono::milliseconds duration{0};
  bool latency = false, loss = false, cost = false;
};

// Runs the phase `o` on `s` and prints its figures.
void measure(Session& s, const PhaseOptions& o);
// The panning picture at `fps` for `changes` changes, its latency and cost measured.
PhaseOptions videoPhase(const std::string& name, int fps, uint32_t changes);

// ---------------------------------------------------------------------------------------------
// The 30 fps pan on the namespace's loopback, for the cases that follow one long pan.

// A session with the host's governor logging its own lines (tier moves, reprobes), both logs
// followed from its start, run for the settling time and then panning at 30 fps.
struct PanSession {
  Session session;
  std::unique_ptr<e2e::live::LogFollower> hostLog, viewerLog;
  uint32_t first = 0;            // the pan's first counter value
  Clock::time_point panStart{};  // when the pan started
};
// The path of the cases that follow one long pan: the host logs its governor's own lines.
inline PathSpec verbosePath() {
  PathSpec path;
  path.verboseHost = true;
  return path;
}
// Starts `p` on `path`; on a failure, prints "<name>.error" and returns false.
// `content`: the picture that moves (the pan, or a picture that fills any path).
bool startPan(PanSession& p, const std::string& name, std::chrono::seconds settle,
              Content content = Content::kPan, const PathSpec& path = verbosePath());

// A time as nanoseconds of the steady clock (the unit of Presented::at), and the seconds
// from `from` to `t`.
int64_t ns(Clock::time_point t);
double since(Clock::time_point from, Clock::time_point t);
// The longest time in [from, to) without a new picture among the presentation times `shown`
// (ascending), in seconds; the stretch before the first and after the last one counts too.
double longestWithoutPicture(const std::vector<int64_t>& shown, Clock::time_point from,
                             Clock::time_point to);

}  // namespace quendix::bench
