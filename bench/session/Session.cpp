/*
 * Runs a whole remote session on one machine, drives the viewer by synthetic mouse and keyboard
 * input, and works out how well the painted changes reach its window. The painter numbers each
 * change and stamps when it was drawn, the reader reports when a number appeared, and measure()
 * joins the two by number into latencies, missing changes and freezes. start() must succeed before
 * anything is measured, since the painter, reader and process ids come from it. Progress inside
 * the viewer is seen only through its windows and its log, which is searched from an offset noted
 * beforehand so that older lines do not count.
 */
#include "Session.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>

#include "ProcessCounters.h"

namespace quendix::bench {
namespace {

// start() writes it to the host's password file and logIn() types it into the viewer's prompt, so
// both ends use the same value.
constexpr const char* kPassword = "bench-Pass-4711";

}  // namespace

using e2e::Child;
using e2e::environmentWith;
using e2e::eventually;
using e2e::fileSize;
using e2e::readFile;
using e2e::run;
using e2e::RunResult;
using namespace std::chrono_literals;

void figure(const std::string& name, double value, int decimals) {
  std::printf("%s %.*f\n", name.c_str(), decimals, value);
  // Output to a pipe or file is buffered in blocks; without the flush, figures already printed
  // would be lost if the process were killed.
  std::fflush(stdout);
}
void note(const std::string& name, const std::string& text) {
  std::printf("%s %s\n", name.c_str(), text.c_str());
  std::fflush(stdout);
}

// Sorts its own copy and interpolates between the two nearest ranks: for 10, 20, 30, 40 and p = 50
// the rank is 1.5 and the result 25. `p` must lie in 0 to 100; an empty input gives NaN.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(rank);
  // At p = 100 the rank is the last index already, so the upper neighbour is held inside the
  // vector.
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

double median(std::vector<double> v) { return v.empty() ? NAN : percentile(std::move(v), 50); }

// Read by each Session::start(), so it has to be set before the first session is started.
int gDisplayBase = -1;

namespace {

// `built` (a program of this bench's build) at the same place in the build named by
// QX_BENCH_PROGRAMS, when that is set.
std::string program(const char* built) {
  const char* other = std::getenv("QX_BENCH_PROGRAMS");
  if (other == nullptr || *other == '\0') return built;
  // Works on the path text alone: with a build folder /b, the program /b/x/y and the variable set
  // to /c, the result is /c/x/y.
  return (std::filesystem::path(other) /
          std::filesystem::path(built).lexically_relative(QX_BUILD_DIR))
      .string();
}

}  // namespace

std::string quendixProgram() { return program(QX_QUENDIX); }
std::string serviceProgram() { return program(QX_SERVICE); }

std::string viewerLogPath() {
  return std::filesystem::path(quendixProgram()).parent_path().string() + "/logs/quendix.log";
}

// Builds the parts in order of need, each using names, ports or folders of those before it. On a
// failure the parts made so far stay in their members, and stop(), which the destructor also
// calls, takes them down.
bool Session::start(const PathSpec& path, std::string& error) {
  dir_ = std::make_unique<service::test::TempDir>();
  synchronousLogs_ = path.synchronousLogs;
  // Whoever ends this process outright can remove what it leaves.
  note("session.dir", dir_->path());
  if (!e2e::live::privateLogFolder(quendixProgram(), dir_->path() + "/viewer-logs"))
    return fail(error, "private viewer log folder (mount) failed");
  // Set only once the mount has succeeded, so that stop() does not detach a folder that this
  // session never mounted.
  viewerLogMounted_ = true;
  hostX_ = std::make_unique<testing::PrivateXvfb>(path.hostWidth, path.hostHeight, gDisplayBase);
  // A base of 40 gives the host 40 and the viewer 41; -1 is passed on unchanged, as adding 1 would
  // turn "any" into display 0.
  viewerX_ =
      std::make_unique<testing::PrivateXvfb>(2560, 1440, gDisplayBase < 0 ? -1 : gDisplayBase + 1);
  if (hostX_->name().empty() || viewerX_->name().empty()) return fail(error, "Xvfb");
  painter_ = std::make_unique<HostPainter>(hostX_->name(), path.hostWidth, path.hostHeight);
  if (!painter_->ok()) return fail(error, "host picture");

  signal_ = std::make_unique<test::SignalProcess>(
      path.relay ? std::vector<std::string>{"--relay-address", "127.0.0.2"}
                 : std::vector<std::string>{});
  if (!signal_->ok()) return fail(error, "quendix-signal");
  if (path.relay) {
    forwarder_ = std::make_unique<testing::LossyForwarder>(
        path.impairment, *platform::SocketAddress::parse("127.0.0.1", signal_->relayPort()));
    if (!forwarder_->start(*platform::SocketAddress::parse("127.0.0.2", signal_->relayPort())))
      return fail(error, "forwarder");
  }
  const std::string dir = dir_->path();
  const std::string passwordFile = dir + "/password";
  std::ofstream(passwordFile) << kPassword << "\n";
  chmod(passwordFile.c_str(), 0600);
  std::vector<std::string> hostArgs{"--signal",        signal_->url(), "--display", hostX_->name(),
                                    "--password-file", passwordFile,   "--stun",    "none"};
  if (!path.relay) hostArgs.insert(hostArgs.end(), {"--local-address", e2e::live::kSessionAddress});
  if (path.verboseHost) {
    std::filesystem::create_directories(dir + "/host/config/QuendixViewer");
    std::ofstream(dir + "/host/config/QuendixViewer/settings.json") << "{\"loggingLevel\": 2}\n";
  }
  std::vector<std::string> hostEnv;
  if (synchronousLogs_) hostEnv.push_back(e2e::live::kSynchronousLog);
  // Where the log stood before the service could write to it.
  hostLogPath_ = service::test::ServiceProcess::logPathIn(serviceProgram(), dir + "/host");
  // Handed on through hostLogStart(), so that a follower can begin at this session's lines.
  hostLogStart_ = fileSize(hostLogPath_);
  host_ = std::make_unique<service::test::ServiceProcess>(serviceProgram(), hostArgs, dir + "/host",
                                                          hostX_->name(), hostEnv);
  if (!host_->started()) return fail(error, "quendix-service did not start");
  const std::string room = host_->waitRoom(service::test::kEventCeiling);
  if (room.size() != 9) return fail(error, "no ROOM line from quendix-service");
  // The service runs as its own link of the program in its home (see ServiceProcess).
  const std::filesystem::path program =
      std::filesystem::weakly_canonical(std::filesystem::path(dir) / "host" / "bin" /
                                        std::filesystem::path(serviceProgram()).filename());
  // childRunning() compares with the resolved exe link, hence the canonical path above; a symbolic
  // link anywhere in the folder's path would otherwise prevent a match. The pid is needed later
  // for the host's CPU time.
  hostPid_ = childRunning(program.string());
  if (hostPid_ == 0) return fail(error, "no quendix-service process at " + program.string());

  std::filesystem::create_directories(dir + "/viewer/config/QuendixViewer");
  // Takes all that follows the last colon, so the URL must end in its port.
  const std::string port = signal_->url().substr(signal_->url().rfind(':') + 1);
  std::ofstream(dir + "/viewer/config/QuendixViewer/settings.json")
      << R"({"serverHost": "127.0.0.1", "serverPort": ")" << port
      << R"(", "minimizeToTray": false})"
      << "\n";
  std::filesystem::create_directories(dir + "/viewer/run");
  // The runtime folder is expected to be accessible to its owner alone, and programs may refuse
  // one with wider permissions.
  std::filesystem::permissions(dir + "/viewer/run", std::filesystem::perms::owner_all);
  // Noted before the viewer is launched, so that logIn() searches only what this launch writes.
  viewerLogStart_ = fileSize(viewerLogPath());
  viewer_ = std::make_unique<Child>(std::vector<std::string>{quendixProgram()}, viewerEnv(),
                                    dir + "/viewer.out");
  // Fills in both `error` and viewerWindow_; the reader below can be made only once that window is
  // known.
  if (!logIn(room, error)) return false;
  reader_ = std::make_unique<ViewerReader>(viewerX_->name(), viewerWindow_, *painter_);
  // The first picture, and a few changes, must come through before anything is measured.
  painter_->startTicking(Content::kStatic, 100ms, 100ms);
  // One change is drawn every 100 ms, and the session counts as live when the reader has seen the
  // counter reach 5.
  const bool live =
      eventually([&] { return reader_->latest() >= 5; }, service::test::kEventCeiling);
  // Stopped on success too, so that the first measured phase starts from a picture at rest.
  painter_->stopTicking();
  if (!live) {
    if (std::getenv("QX_BENCH_DEBUG"))
      std::system(("ffmpeg -loglevel error -y -f x11grab -video_size 2560x1440 -i " +
                   viewerX_->name() + " -frames:v 1 /tmp/qx-bench-viewer.png")
                      .c_str());
    return fail(error, "no video reached the viewer window");
  }
  return true;
}

// Moves through the login one observed step at a time: main window, connect line in the log,
// password prompt line, session window. Each wait has a ceiling, and the first one to run out ends
// the login with its own error text.
bool Session::logIn(const std::string& room, std::string& error) {
  const auto ceiling = service::test::kEventCeiling;
  // Reads the log again on each call, since the viewer keeps adding to it while eventually()
  // polls.
  const auto viewerLog = [&] { return readFile(viewerLogPath(), viewerLogStart_); };
  if (!eventually([&] { return !windows().empty(); }, ceiling))
    return fail(error, "no main window");
  // Kept so that the session window can be told apart from it below, and for the focus change and
  // closing later.
  mainWindow_ = windows().front();
  // The "Remote ID" field. A window mapped but not yet taking input drops what is typed, so the
  // entry is repeated until the viewer's log shows the connect it asked for.
  const std::string connecting = "Connecting to room " + room;
  bool asked = false;
  for (int attempt = 0; attempt < 4 && !asked; ++attempt) {
    // The coordinates are relative to the main window and tied to its layout: if the field moves,
    // they must move too.
    xdotool({"mousemove", "--window", std::to_string(mainWindow_), "762", "276", "click", "1"});
    // Clears what an earlier attempt may have left: start() accepts only rooms of nine characters,
    // so twelve strokes cover one with three to spare. Without this a second attempt would append
    // to the first.
    xdotool({"key", "--repeat", "12", "--delay", "10", "BackSpace"});
    xdotool({"type", "--delay", "30", room});
    xdotool({"key", "Return"});
    // Four attempts of up to 15 s each bound the wait for the connect line to about a minute.
    asked = eventually([&] { return viewerLog().find(connecting) != std::string::npos; }, 15s);
  }
  if (!asked) return fail(error, "the typed room was never taken");
  // The prompt follows the room lookup, late on a loaded machine: keys typed after the viewer
  // logged it reach the field.
  if (!eventually([&] { return viewerLog().find("Password prompt shown") != std::string::npos; },
                  ceiling))
    return fail(error, "no password prompt");
  xdotool({"type", "--delay", "30", kPassword});
  xdotool({"key", "Return"});
  // Looks for a window of the viewer's process other than the main one, which is how the session
  // window is recognised.
  viewerWindow_ = e2e::live::waitForOtherWindow(viewer_->pid(), mainWindow_, viewerEnv(),
                                                dir_->path() + "/xdotool.out", ceiling);
  if (viewerWindow_ == 0) return fail(error, "no viewer window");
  return true;
}

// Checks each part before using it, so a session whose start() failed halfway can be taken down as
// well. dir_ is not released here: its files remain until the session is destroyed or started
// again.
void Session::stop() {
  // QX_BENCH_KEEP_LOGS=<folder>: both programs' logs are copied there, to read a run's moves.
  if (const char* keep = std::getenv("QX_BENCH_KEEP_LOGS"); keep != nullptr && *keep != '\0') {
    std::error_code ignored;
    // Copied before anything is torn down, while the private log folder is still mounted. Errors
    // go into `ignored`, so a log that cannot be copied does not interrupt the teardown.
    std::filesystem::create_directories(keep, ignored);
    for (const auto& [from, to] :
         {std::pair{hostLogPath_, "/host.log"}, std::pair{viewerLogPath(), "/viewer.log"}}) {
      // The host's log path is still empty if start() failed before reaching the host.
      if (from.empty()) continue;
      std::filesystem::copy_file(from, std::string(keep) + to,
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
  }
  // Closes the session window first and the main window second, then gives the viewer up to 10 s
  // to exit by itself before its Child object is dropped.
  if (viewerWindow_ && viewer_) {
    run({QX_CLOSE_WINDOW, std::to_string(viewerWindow_)}, viewerEnv(), dir_->path() + "/c.out");
    run({QX_CLOSE_WINDOW, std::to_string(mainWindow_)}, viewerEnv(), dir_->path() + "/c.out");
    viewer_->waitExit(10s);
  }
  // The reader was built on the painter and the viewer's display, so it goes before both. In the
  // same way the host goes before the signal process it connects to, and the displays go last.
  reader_.reset();
  viewer_.reset();
  if (host_) {
    std::chrono::milliseconds elapsed{};
    host_->terminate(10s, elapsed);
  }
  host_.reset();
  forwarder_.reset();
  signal_.reset();
  painter_.reset();
  viewerX_.reset();
  hostX_.reset();
  if (viewerLogMounted_) {
    // MNT_DETACH takes the folder out of view at once, even if a file in it is still open; a plain
    // unmount would fail as busy.
    umount2(std::filesystem::path(viewerLogPath()).parent_path().c_str(), MNT_DETACH);
    viewerLogMounted_ = false;
  }
}

bool Session::unfocusViewer() {
  if (!viewer_ || viewerWindow_ == 0) return false;
  // Taken before the focus moves, so that a pause logged by an earlier call cannot satisfy the
  // wait below.
  const size_t from = fileSize(viewerLogPath());
  // No window manager runs: the session window may never have had the focus, and only a window
  // that had it hears that it lost it.
  xdotool({"windowfocus", std::to_string(viewerWindow_)});
  // Gives the viewer time to handle gaining the focus before it is taken away again.
  std::this_thread::sleep_for(500ms);
  xdotool({"windowfocus", std::to_string(mainWindow_)});
  return eventually(
      [&] {
        return readFile(viewerLogPath(), from).find("pausing congestion feedback") !=
               std::string::npos;
      },
      10s);
}

bool Session::fail(std::string& error, const std::string& what) {
  error = what;
  return false;
}

// Serves the viewer and the xdotool calls alike, so both address the same display. XDG_CONFIG_HOME
// is the folder under which start() writes settings.json. dir_ and viewerX_ must exist by now.
std::vector<std::string> Session::viewerEnv() const {
  const std::string dir = dir_->path();
  std::vector<std::string> env{"DISPLAY=" + viewerX_->name(), "HOME=" + dir + "/viewer",
                               "XDG_CONFIG_HOME=" + dir + "/viewer/config",
                               "XDG_DATA_HOME=" + dir + "/viewer/data",
                               "XDG_STATE_HOME=" + dir + "/viewer/state",
                               "QUENDIX_MACHINE_DATA_DIR=" + dir + "/viewer/machine",
                               // No bridge to a host service of this machine.
                               "XDG_RUNTIME_DIR=" + dir + "/viewer/run", "SDL_AUDIODRIVER=dummy"};
  if (synchronousLogs_) env.push_back(e2e::live::kSynchronousLog);
  return environmentWith(env);
}

RunResult Session::xdotool(const std::vector<std::string>& args) const {
  return e2e::live::xdotool(args, viewerEnv(), dir_->path() + "/xdotool.out");
}

std::vector<uint32_t> Session::windows() const {
  return e2e::live::visibleWindows(viewer_->pid(), viewerEnv(), dir_->path() + "/xdotool.out");
}

// Notes all running totals, lets the phase run, and takes the differences before the wait for late
// pictures, so that this wait does not dilute the rates. Figures about single changes are worked
// out after it, from the values `first` to `last`.
void measure(Session& s, const PhaseOptions& o) {
  // Done before the totals are noted, so that making the picture does not fall into the phase.
  if (o.ticking) s.painter().prepare(o.content);
  const size_t logStart = fileSize(viewerLogPath());
  // The counter runs on from phase to phase. If it stands at 40, this phase owns the values from
  // 41, and 300 changes end at 340.
  const uint32_t first = s.painter().counter() + 1;
  const double hostCpu0 = cpuSeconds(s.hostPid()), viewerCpu0 = cpuSeconds(s.viewerPid());
  const uint64_t bytes0 = loopbackBytes();
  const uint64_t reads0 = s.reader().reads(), unclear0 = s.reader().unclear(),
                 stale0 = s.reader().stale(), misread0 = s.reader().misread();
  const auto t0 = Clock::now();
  if (o.ticking) {
    s.painter().startTicking(o.content, o.minGap, o.maxGap);
    // The ceiling is the slowest possible run plus 30 s: 300 changes at up to 33.333 ms give about
    // 40 s. Running into it is not an error, as the figures below rest on what was drawn.
    eventually([&] { return s.painter().counter() >= first + o.changes - 1; },
               std::chrono::duration_cast<std::chrono::milliseconds>(o.maxGap * o.changes) + 30s);
  } else {
    std::this_thread::sleep_for(o.duration);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double hostCpu = cpuSeconds(s.hostPid()) - hostCpu0;
  const double viewerCpu = cpuSeconds(s.viewerPid()) - viewerCpu0;
  const uint64_t bytes = loopbackBytes() - bytes0;
  const uint64_t reads = s.reader().reads() - reads0, unclear = s.reader().unclear() - unclear0,
                 stale = s.reader().stale() - stale0, misread = s.reader().misread() - misread0;
  s.painter().stopTicking();
  // Read after the ticking has stopped, so it includes changes drawn since the wait above ended.
  const uint32_t last = s.painter().counter();
  std::this_thread::sleep_for(1500ms);  // the last changes on their way

  if (o.cost) {
    figure(o.name + ".host_cpu_pct_of_one_core", 100.0 * hostCpu / seconds, 2);
    figure(o.name + ".viewer_cpu_pct_of_one_core", 100.0 * viewerCpu / seconds, 2);
    // With a forwarder the same traffic crosses the loopback interface more than once, so its byte
    // count would not be the rate of the path.
    if (!s.forwarder())
      figure(o.name + ".wire_kbyte_per_s", static_cast<double>(bytes) / seconds / 1000.0, 1);
  }
  // A phase without ticking has no changes to follow. If none was drawn, drawnCount would be 0 and
  // the percentages would have no base.
  if (!o.ticking || last < first) return;

  std::vector<Presented> seen = s.reader().since(first);
  std::vector<double> latencies;
  for (const Presented& p : seen) {
    if (p.value > last) continue;
    const int64_t drawn = s.painter().stamp(p.value);
    // Both times are in nanoseconds: 45,000,000 between drawing and showing is entered as 45 ms. A
    // value without a positive stamp gives no latency.
    if (drawn > 0) latencies.push_back(static_cast<double>(p.at - drawn) / 1e6);
  }
  const uint32_t drawnCount = last - first + 1;
  // How finely the viewer's pixels were sampled, and how often the row did not read cleanly.
  figure(o.name + ".viewer_reads_per_s", static_cast<double>(reads) / seconds, 0);
  figure(o.name + ".viewer_unclear_reads_pct",
         reads ? 100.0 * static_cast<double>(unclear) / static_cast<double>(reads) : 0, 1);
  figure(o.name + ".viewer_stale_reads_pct",
         reads ? 100.0 * static_cast<double>(stale) / static_cast<double>(reads) : 0, 1);
  figure(o.name + ".viewer_misreads", static_cast<double>(misread), 0);
  // Which changes never showed, as "<change>@<ms after the phase's first change was drawn>",
  // so that a shortfall can be told apart: bunched at one moment (a stall, the changes drawn
  // meanwhile replaced by the next capture) or spread out (lost on the way).
  {
    // Indexed by distance from `first`: with first = 41, value 43 sets entry 2. The subtraction is
    // unsigned, so it relies on since(first) giving nothing below `first`.
    std::vector<bool> shown(drawnCount, false);
    for (const Presented& p : seen)
      if (p.value <= last) shown[p.value - first] = true;
    std::string missing;
    int listed = 0;
    for (uint32_t i = 0; i < drawnCount; ++i) {
      if (shown[i]) continue;
      // Lists at most 40 changes, then ends with " ..." to keep the line short.
      if (++listed > 40) {
        missing += " ...";
        break;
      }
      const double at =
          static_cast<double>(s.painter().stamp(first + i) - s.painter().stamp(first)) / 1e6;
      // Changes are numbered from 1 within the phase: if the third of a 33.333 ms series is
      // missing, the entry reads "3@66", the fraction of a millisecond being cut off.
      missing += (missing.empty() ? "" : " ") + std::to_string(i + 1) + "@" +
                 std::to_string(static_cast<int64_t>(at));
    }
    note(o.name + ".not_presented", missing.empty() ? "none" : missing);
  }
  if (o.latency) {
    figure(o.name + ".changes", drawnCount, 0);
    figure(o.name + ".presented", static_cast<double>(latencies.size()), 0);
    // If nothing was presented these print as nan, which cannot be mistaken for a latency of 0.
    figure(o.name + ".latency_p50_ms", percentile(latencies, 50));
    figure(o.name + ".latency_p95_ms", percentile(latencies, 95));
    figure(o.name + ".latency_p99_ms", percentile(latencies, 99));
    figure(o.name + ".latency_max_ms", percentile(latencies, 100));
  }
  if (o.loss) {
    // Freezes: no new picture for more than three change intervals (and 100 ms), from the
    // first drawn change on.
    const double interval = std::chrono::duration<double, std::milli>(o.maxGap).count();
    // At 33.333 ms per change three intervals come to just under 100 ms, so the floor of 100
    // applies; at 100 ms per change the threshold is 300.
    const double threshold = std::max(100.0, 3 * interval);
    std::vector<double> freezes;
    // Starting from the first change's drawing time makes a long wait for the first picture count
    // as a freeze.
    int64_t previous = s.painter().stamp(first);
    for (const Presented& p : seen) {
      if (p.value > last) break;
      const double gap = static_cast<double>(p.at - previous) / 1e6;
      if (gap > threshold) freezes.push_back(gap);
      previous = p.at;
    }
    // A picture still frozen when the phase's last change was drawn is a freeze too.
    const double tail = static_cast<double>(s.painter().stamp(last) - previous) / 1e6;
    // Usually the last picture appears after the last change was drawn; the tail is then negative
    // and adds nothing.
    if (tail > threshold) freezes.push_back(tail);
    const std::string log = readFile(viewerLogPath(), logStart);
    // Counts the matches by walking from the first one to the end iterator.
    const auto count = [&](const std::regex& re) {
      return static_cast<double>(
          std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
    };
    // Skipped when the latency block has already printed the same figure.
    if (!o.latency) figure(o.name + ".changes", drawnCount, 0);
    figure(o.name + ".presented_pct", 100.0 * static_cast<double>(latencies.size()) / drawnCount,
           2);
    // An empty log is reported as a note, because a count of 0 would look like a phase without
    // requests.
    if (log.empty())
      note(o.name + ".keyframe_requests", "n/a (no viewer log at " + viewerLogPath() + ")");
    else
      figure(o.name + ".keyframe_requests", count(std::regex("AKF enter|AKF retry")), 0);
    figure(o.name + ".freezes", static_cast<double>(freezes.size()), 0);
    figure(o.name + ".freeze_total_ms", std::accumulate(freezes.begin(), freezes.end(), 0.0), 0);
    figure(o.name + ".freeze_max_ms", freezes.empty() ? 0 : percentile(freezes, 100), 0);
    figure(o.name + ".latency_p50_ms", percentile(latencies, 50));
    figure(o.name + ".latency_p99_ms", percentile(latencies, 99));
    if (testing::LossyForwarder* f = s.forwarder()) {
      const testing::ImpairmentCounts toViewer = f->towardClients();
      figure(o.name + ".forwarder_dropped_pct_toward_clients",
             toViewer.received ? 100.0 * toViewer.dropped / toViewer.received : 0, 2);
    }
  }
}

PhaseOptions videoPhase(const std::string& name, int fps, uint32_t changes) {
  PhaseOptions o;
  o.name = name;
  o.content = Content::kPan;
  // Equal gaps give a steady rate. The division is whole: 30 fps becomes 33333 microseconds and 60
  // becomes 16666. `fps` must not be 0.
  o.minGap = o.maxGap = std::chrono::microseconds(1000000 / fps);
  o.changes = changes;
  o.latency = o.cost = true;
  return o;
}

// Leaves a failed session in `p`, whose destructor takes it down; the followers may be null then,
// so a caller must check the result first.
bool startPan(PanSession& p, const std::string& name, std::chrono::seconds settle, Content content,
              const PathSpec& path) {
  std::string error;
  if (!p.session.start(path, error)) {
    note(name + ".error", error);
    return false;
  }
  p.hostLog =
      std::make_unique<e2e::live::LogFollower>(p.session.hostLogPath(), p.session.hostLogStart());
  // Starts at the log's present end, so lines from the login are left out, while the host's
  // follower begins where that log stood before the host started.
  p.viewerLog =
      std::make_unique<e2e::live::LogFollower>(viewerLogPath(), fileSize(viewerLogPath()));
  if (!p.session.painter().prepare(content)) {
    note(name + ".error", "the picture could not be made");
    return false;
  }
  std::this_thread::sleep_for(settle);
  // Both marks are set before the ticking starts; read afterwards, the counter could already have
  // moved and `first` would skip a change.
  p.first = p.session.painter().counter() + 1;
  p.panStart = Clock::now();
  p.session.painter().startTicking(content, 33333us, 33333us);
  return true;
}

int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double since(Clock::time_point from, Clock::time_point t) {
  return std::chrono::duration<double>(t - from).count();
}

// Walks the times in order, measuring each gap from the previous picture or from `from`. For the
// span 0 to 10 s with pictures at 2, 3 and 7 the gaps are 2, 1, 4 and 3, so the result is 4.
double longestWithoutPicture(const std::vector<int64_t>& shown, Clock::time_point from,
                             Clock::time_point to) {
  int64_t previous = ns(from), longest = 0;
  for (int64_t t : shown) {
    if (t < ns(from)) continue;
    // Ending the walk here is right only for ascending times.
    if (t >= ns(to)) break;
    longest = std::max(longest, t - previous);
    previous = t;
  }
  // Adds the stretch from the last picture to `to`; with no picture in the span this is its whole
  // length.
  return static_cast<double>(std::max(longest, ns(to) - previous)) / 1e9;
}

}  // namespace quendix::bench
