// qx-session-bench: whole sessions on this machine, measured from outside the programs.
//
// quendix-signal on loopback, quendix-service hosting a private 1920x1080 Xvfb display and the
// quendix GUI on a second Xvfb display, logged in with xdotool as a user would. This process
// draws on the host display (a static desktop, or a panning full-screen picture) and stamps a
// frame counter into it as a row of black and white blocks; a second thread reads that row
// back from the viewer display every millisecond. Both stamps come from this process's steady
// clock, so a latency is the time from the host display changing to the viewer's pixels
// showing the change. CPU time comes from /proc/<pid>/stat, bytes on the wire from the
// counters of the loopback interface of the session's own network namespace.
//
// Loss cases run the session through the relay of quendix-signal with LossyForwarder posing
// as the relay (40 ms round trip); they are skipped when no video arrives that way.
//
// Prints one line per figure: "<case>.<figure> <value>".
//
// The files: HostPainter (the host display's picture), ViewerReader (the viewer display's
// pixels), ProcessCounters (/proc), Session (one session, its measured phases and the pan the
// narrowing, steady, fill and path cases share), one file per group of cases, and this one, which
// parses the arguments and runs the cases inside a namespace of their own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Session.h"
#include "SessionCases.h"
#include "e2e/LiveSessionSupport.h"

namespace quendix::bench {
namespace {

constexpr const char* kInsideFlag = "QX_BENCH_INSIDE";

}  // namespace
}  // namespace quendix::bench

int main(int argc, char** argv) {
  using namespace quendix::bench;
  std::string only;
  int settle = -1;          // -1: each case's own
  int durationSeconds = 0;  // 0: each case's own
  PathCaseOptions path;
  bool pathArgs = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--shape" && i + 1 < argc) {
      // "<seconds>:<rate/burst/latency|none>", or the shaper alone for the path from the start.
      const std::string v = argv[++i];
      const size_t colon = v.find(':');
      PathShape shape;
      shape.atSeconds = colon == std::string::npos ? 0 : std::atoi(v.substr(0, colon).c_str());
      shape.shaper = colon == std::string::npos ? v : v.substr(colon + 1);
      if (shape.atSeconds < 0 ||
          (!path.shapes.empty() && shape.atSeconds <= path.shapes.back().atSeconds)) {
        std::fprintf(stderr, "qx-session-bench: --shape times must rise from 0\n");
        return 2;
      }
      path.shapes.push_back(shape);
      pathArgs = true;
    } else if (a == "--picture" && i + 1 < argc) {
      const std::string v = argv[++i];
      if (v == "filled") {
        path.content = Content::kFilled;
      } else if (v == "light") {
        path.content = Content::kPan;
      } else if (v == "natural") {
        path.content = Content::kNatural;
      } else {
        std::fprintf(stderr, "qx-session-bench: --picture filled|light|natural\n");
        return 2;
      }
      pathArgs = true;
    } else if (a == "--host-size" && i + 1 < argc &&
               std::sscanf(argv[i + 1], "%dx%d", &path.width, &path.height) == 2 &&
               path.width >= 640 && path.height >= 360 && path.width <= 3840 &&
               path.height <= 2160) {
      ++i;
      pathArgs = true;
    } else if (a == "--verbose-host") {
      path.verboseHost = true;
      pathArgs = true;
    } else if (a == "--settle" && i + 1 < argc && std::atoi(argv[i + 1]) >= 0) {
      settle = std::atoi(argv[++i]);
    } else if (a == "--duration" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      durationSeconds = std::atoi(argv[++i]);
    } else if (a == "--displays" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      gDisplayBase = std::atoi(argv[++i]);
    } else {
      std::fprintf(
          stderr,
          "usage: qx-session-bench [--only direct|video|loss|loss_<case>|narrow|narrow_<case>|"
          "narrow_2mbit_unfocused|steady|fill|clean_ceiling|path] [--settle <s>] [--duration <s>] "
          "[--displays <n>]\n"
          "       qx-session-bench --only path --shape <rate/burst/latency|none> "
          "[--shape <s>:<rate/burst/latency|none>]... [--picture filled|light|natural] "
          "[--host-size <w>x<h>] [--verbose-host] [--duration <s>] [--settle <s>]\n"
          "Runs whole sessions on this machine and prints one line per figure.\n"
          "--settle: seconds a loss, narrowing or steady case's session runs before it is "
          "measured (default 5).\n"
          "--duration: seconds of the steady, fill or clean_ceiling case's picture (default 360, "
          "600 and 90); these cases and narrow_2mbit_unfocused run only when named.\n"
          "--displays: the sessions' X displays are :n (host) and :n+1 (viewer) instead of any "
          "free ones.\n"
          "path: one row of scripts/path-matrix: the loopback shaped by tbf from the start (and "
          "reshaped <s> seconds into the picture), the picture (default filled, 1280x720) for "
          "--duration seconds (default 90); prints raw samples, and QX_BENCH_KEEP_LOGS=<folder> "
          "keeps both logs.\n"
          "QX_BENCH_PROGRAMS=<build folder>: the sessions run that build's quendix, "
          "quendix-service and quendix-signal.\n");
      return 2;
    }
  }
  if (pathArgs && only != "path") {
    std::fprintf(stderr,
                 "qx-session-bench: --shape, --picture, --host-size and --verbose-host "
                 "are for --only path\n");
    return 2;
  }
  if (std::getenv(kInsideFlag) == nullptr) {
    // A user and network namespace of its own: libnice offers no loopback candidates, so the
    // two sides meet on a private tun interface there, and its loopback counts only them.
    setenv(kInsideFlag, "1", 1);
    std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-rnm"),
                            const_cast<char*>("/proc/self/exe")};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args[2] = const_cast<char*>(self.c_str());
    execvp("unshare", args.data());
    std::perror("qx-session-bench: unshare");
    return 1;
  }
  // Another build's programs: its quendix-signal too.
  if (const char* other = std::getenv("QX_BENCH_PROGRAMS"); other != nullptr && *other != '\0')
    setenv("QUENDIX_BINARY_DIR", other, 1);
  int tunFd = -1;
  if (!quendix::e2e::live::setUpNamespaceNetwork(tunFd)) {
    std::fprintf(stderr, "qx-session-bench: network namespace set-up failed\n");
    return 1;
  }
  if (only == "path") {
    path.settle = std::chrono::seconds(settle >= 0 ? settle : 2);
    if (durationSeconds > 0) path.duration = std::chrono::seconds(durationSeconds);
    const int rc = runPath(path);
    close(tunFd);
    return rc;
  }
  if (settle < 0) settle = 5;
  int rc = 0;
  if (only.empty() || only == "direct" || only == "video") rc |= runDirect(only);
  if (only.empty() || only == "loss") rc |= runLoss("", std::chrono::seconds(settle));
  if (only.rfind("loss_", 0) == 0) rc |= runLoss(only, std::chrono::seconds(settle));
  if (only.empty() || only.rfind("narrow", 0) == 0)
    rc |= runNarrowing(only, std::chrono::seconds(settle));
  const auto duration = [&](int fallback) {
    return std::chrono::seconds(durationSeconds > 0 ? durationSeconds : fallback);
  };
  if (only == "steady") rc |= runSteady(std::chrono::seconds(settle), duration(360));
  if (only == "fill") rc |= runFill(std::chrono::seconds(settle), duration(600));
  if (only == "clean_ceiling") rc |= runCleanCeiling(std::chrono::seconds(settle), duration(90));
  close(tunFd);
  return rc;
}
