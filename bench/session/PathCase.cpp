// One path of the live matrix: the namespace's loopback shaped as the case says (and reshaped at
// the times it names), one session on it and a moving picture for a set time. The case prints
// raw samples and keeps both programs' logs (QX_BENCH_KEEP_LOGS); scripts/path-matrix reads them
// and judges the row.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "ProcessCounters.h"
#include "Session.h"
#include "SessionCases.h"

namespace quendix::bench {

using namespace std::chrono_literals;

namespace {

int64_t epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "rate/burst/latency" as tc takes them (e.g. "4mbit/32kbit/100ms"): only a rate, a size and a
// time get through to its command line.
const std::regex& shapeForm() {
  static const std::regex form("([0-9.]+[kmg]?bit)/([0-9.]+[kmg]?bit)/([0-9.]+m?s)");
  return form;
}

bool validShape(const std::string& shaper) {
  return shaper == "none" || std::regex_match(shaper, shapeForm());
}

// `shaper` as a tbf on the namespace's loopback, or "none" for the bare loopback.
bool shape(const std::string& shaper) {
  if (shaper == "none") {
    e2e::live::releaseLoopback();  // no shaper is no failure
    return true;
  }
  std::smatch m;
  if (!std::regex_match(shaper, m, shapeForm())) return false;
  const std::string command = "PATH=$PATH:/usr/sbin:/sbin tc qdisc replace dev lo root tbf rate " +
                              m[1].str() + " burst " + m[2].str() + " latency " + m[3].str() +
                              " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string droppedPackets() {
  std::smatch m;
  const std::string stats = e2e::live::loopbackQdiscStatistics();
  return std::regex_search(stats, m, std::regex("dropped (\\d+)")) ? m[1].str() : "0";
}

}  // namespace

int runPath(const PathCaseOptions& o) {
  const std::string name = "path";
  if (o.shapes.empty() || o.shapes.front().atSeconds != 0) {
    note(name + ".error", "no path from the start");
    return 1;
  }
  for (const PathShape& s : o.shapes) {
    if (!validShape(s.shaper)) {
      note(name + ".error", "not a path: " + s.shaper);
      return 1;
    }
  }
  note(name + ".load_average_start", loadAverage());
  note(name + ".cpus", allowedCpus());
  if (!shape(o.shapes.front().shaper)) {
    note(name + ".error", "tc could not shape the namespace's loopback");
    return 1;
  }
  note(name + ".shape", std::to_string(epochMs()) + " " + o.shapes.front().shaper);
  PathSpec path;
  path.verboseHost = o.verboseHost;
  path.synchronousLogs = true;
  path.hostWidth = o.width;
  path.hostHeight = o.height;
  PanSession pan;
  if (!startPan(pan, name, o.settle, o.content, path)) {
    e2e::live::releaseLoopback();
    return 1;
  }
  Session& s = pan.session;
  const auto start = pan.panStart;
  note(name + ".picture_start_epoch_ms", std::to_string(epochMs()));
  size_t next = 1;
  std::string current = o.shapes.front().shaper;
  for (int second = 1; second <= o.duration.count(); ++second) {
    // Any reshaping falls on a whole second of the picture.
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    const size_t presented = s.reader().since(pan.first).size();
    std::printf("%s.sample %lld %llu %zu\n", name.c_str(), static_cast<long long>(epochMs()),
                static_cast<unsigned long long>(loopbackBytes()), presented);
    std::fflush(stdout);
    while (next < o.shapes.size() && o.shapes[next].atSeconds <= second) {
      if (current != "none") note(name + ".tbf_dropped", current + " " + droppedPackets());
      current = o.shapes[next++].shaper;
      if (!shape(current)) note(name + ".shape_failed", current);
      note(name + ".shape", std::to_string(epochMs()) + " " + current);
    }
  }
  s.painter().stopTicking();
  if (current != "none") note(name + ".tbf_dropped", current + " " + droppedPackets());
  note(name + ".picture_end_epoch_ms", std::to_string(epochMs()));
  std::this_thread::sleep_for(3500ms);  // the last diagnostics come in
  note(name + ".host_pid_cpu_s", std::to_string(cpuSeconds(s.hostPid())));
  note(name + ".load_average_end", loadAverage());
  s.stop();
  e2e::live::releaseLoopback();
  return 0;
}

}  // namespace quendix::bench
