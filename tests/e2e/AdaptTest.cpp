// The stream under a path that narrows and widens again, as a home uplink or a hotspot does: a
// live session (quendix-signal, quendix-service hosting a panning 1280x720 picture at 30 fps,
// the quendix GUI on a second display) in a namespace of the test's own, whose loopback is
// shaped to 2 Mbit/s by a token bucket for 45 s and then released. The picture must keep
// moving on the narrow path, the host must step down, and once the path is wide again the rate
// must come back with a logged upgrade.
//
// Frames per second come from the viewer's "[Diag] decoded=" lines (one per 3 s), stalls from
// the viewer window's pixels read every 10 ms, the host's moves from its verbose log. Every
// figure is printed as "adapt.<figure> <value>".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include "LongRuns.h"
#include "e2e/LiveSessionSupport.h"

namespace quendix::e2e {
namespace {

using live::Clock;

constexpr const char* kInsideFlag = "QX_ADAPT_INSIDE";
constexpr const char* kDeepInsideFlag = "QX_ADAPT_DEEP_INSIDE";
// A home uplink with a deep buffer: 1.5 Mbit/s, a 2 Mbit burst allowance, 200 ms of queue.
constexpr const char* kDeepBufferShaper =
    "PATH=$PATH:/usr/sbin:/sbin tc qdisc replace dev lo root tbf rate 1500kbit burst 2mbit "
    "latency 200ms >/dev/null 2>&1";
constexpr auto kDeepPhase = std::chrono::seconds(240);
constexpr auto kDeepWarmUp = std::chrono::seconds(30);
constexpr int kHostWidth = 1280, kHostHeight = 720;
constexpr auto kNarrowPhase = std::chrono::seconds(45);
constexpr auto kReleaseLimit = std::chrono::seconds(60);

bool binariesBuilt() {
  return std::filesystem::exists(QX_QUENDIX) && std::filesystem::exists(QX_SERVICE);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------------------------
// The host display's picture: a textured picture panning seven pixels across and three down
// per frame for 30 frames, then jumping back, 30 times a second. Every pixel changes in every
// frame, as in a video; on a full path it takes several times the narrow path's 2 Mbit/s.

class PanningPicture {
 public:
  static constexpr int kFrames = 30, kStepX = 7, kStepY = 3;

  PanningPicture(const std::string& display, int width, int height) : w_(width), h_(height) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_) != 0) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                      static_cast<uint16_t>(w_), static_cast<uint16_t>(h_), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    const int tw = w_ + kFrames * kStepX, th = h_ + kFrames * kStepY;
    texture_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen->root_depth, texture_, window_, static_cast<uint16_t>(tw),
                      static_cast<uint16_t>(th));
    std::mt19937 rng(7);
    constexpr int kRows = 40;
    std::vector<uint32_t> strip(static_cast<size_t>(tw) * kRows);
    for (int y0 = 0; y0 < th; y0 += kRows) {
      const int rows = std::min(kRows, th - y0);
      for (int y = y0; y < y0 + rows; ++y) {
        for (int x = 0; x < tw; ++x) {
          const double a = std::sin(x / 53.0) * std::cos(y / 41.0);
          const double b = std::sin((x + y) / 19.0);
          const int noise = static_cast<int>(rng() % 24);
          const auto ch = [&](double v, int off) {
            return static_cast<uint32_t>(
                std::clamp(static_cast<int>(128 + 90 * v) + noise + off, 0, 255));
          };
          strip[static_cast<size_t>(y - y0) * tw + x] =
              (ch(a, 0) << 16) | (ch(b, -20) << 8) | ch(0.5 * a + 0.5 * b, 10);
        }
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, texture_, gc_, static_cast<uint16_t>(tw),
                    static_cast<uint16_t>(rows), 0, static_cast<int16_t>(y0), 0, screen->root_depth,
                    static_cast<uint32_t>(tw * rows * 4),
                    reinterpret_cast<const uint8_t*>(strip.data()));
    }
    xcb_map_window(c_, window_);
    sync();
    ok_ = true;
    thread_ = std::thread([this] {
      auto next = Clock::now();
      for (uint32_t n = 0; !stop_; ++n) {
        const int f = static_cast<int>(n % kFrames);
        xcb_copy_area(c_, texture_, window_, gc_, static_cast<int16_t>(f * kStepX),
                      static_cast<int16_t>(f * kStepY), 0, 0, static_cast<uint16_t>(w_),
                      static_cast<uint16_t>(h_));
        sync();
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
        if (Clock::now() > next + 200ms) next = Clock::now();  // fell behind: no burst
      }
    });
  }
  ~PanningPicture() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  bool ok() const { return ok_; }

 private:
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  int w_, h_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_pixmap_t texture_ = 0;
  xcb_gcontext_t gc_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// What else the logs say.

using live::counts;
using live::DiagSample;
using live::diagSamples;
using live::diagWithin;
using live::fps;
using live::startupTier;
using live::TierMove;
using live::tierMoves;

// The requested video bitrates of the host's governor summaries in [from, to), in order.
std::string governorBitrates(const live::LogFollower& hostLog, Clock::time_point from,
                             Clock::time_point to) {
  static const std::regex summary("req\\[vidBr=([0-9.]+)");
  std::string out;
  for (const auto& line : hostLog.lines("GOVERNOR-SUMMARY")) {
    std::smatch m;
    if (line.at >= from && line.at < to && std::regex_search(line.text, m, summary))
      out += (out.empty() ? "" : ",") + m[1].str();
  }
  return "[" + out + "]";
}

size_t countLines(const live::LogFollower& log, const std::string& needle, Clock::time_point from,
                  Clock::time_point to) {
  size_t n = 0;
  for (const auto& line : log.lines(needle))
    if (line.at >= from && line.at < to) ++n;
  return n;
}

// Received bytes of the namespace's loopback (every datagram of the session crosses it once).
uint64_t loopbackBytes() {
  std::istringstream lines(readFile("/proc/net/dev"));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t rx = 0;
    fields >> rx;
    return rx;
  }
  return 0;
}

void figure(const std::string& name, double value, int decimals = 1) {
  std::printf("adapt.%s %.*f\n", name.c_str(), decimals, value);
  std::fflush(stdout);
}
void note(const std::string& name, const std::string& text) {
  std::printf("adapt.%s %s\n", name.c_str(), text.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------

TEST(AdaptInside, DISABLED_NarrowingPath) {
  if (std::getenv(kInsideFlag) == nullptr) GTEST_SKIP() << "runs inside its own namespace only";
  const auto testStart = Clock::now();
  int tunFd = -1;
  ASSERT_TRUE(live::setUpNamespaceNetwork(tunFd)) << "network namespace set-up failed";

  live::SessionOptions options;
  options.hostLogLevel = 2;  // the governor's tier moves are verbose lines
  live::LiveSession s(QX_QUENDIX, QX_SERVICE, options);
  // QX_ADAPT_KEEP_LOGS=<folder>: both programs' logs and the viewer's output are copied there
  // at the end, whatever the outcome.
  const std::unique_ptr<void, std::function<void(void*)>> keepLogs(&s, [&](void*) {
    const char* keep = std::getenv("QX_ADAPT_KEEP_LOGS");
    if (keep == nullptr || *keep == '\0') return;
    std::error_code ignored;
    std::filesystem::create_directories(keep, ignored);
    for (const auto& [from, to] :
         {std::pair{s.hostLogPath(), "/host.log"}, std::pair{s.viewerLogPath(), "/viewer.log"},
          std::pair{s.dir() + "/viewer.out", "/viewer.out"}}) {
      std::filesystem::copy_file(from, std::string(keep) + to,
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
  });
  std::string error;
  ASSERT_TRUE(s.startDisplays(error)) << error;
  PanningPicture picture(s.hostDisplay(), kHostWidth, kHostHeight);
  ASSERT_TRUE(picture.ok());
  ASSERT_TRUE(s.connect(error)) << error;
  live::LogFollower viewerLog(s.viewerLogPath(), s.viewerLogStart());
  live::LogFollower hostLog(s.hostLogPath(), s.hostLogStart());
  live::PictureWatcher shown(s.viewerDisplay(), s.viewerWindow(), 0.3, 0.4);

  // The moving picture on the viewer's screen, the connection's own start over (bandwidth
  // probe, profile, first keyframe: the host says "state=Settled"), then one diagnostics window
  // for the picture to settle.
  ASSERT_TRUE(eventually([&] { return shown.changes().size() >= 10; }, 60s))
      << "the moving picture did not reach the viewer window; viewer log:\n"
      << viewerLog.text();
  const bool settled = eventually([&] { return !hostLog.lines("state=Settled").empty(); }, 40s);
  if (!settled) note("settled", "no \"state=Settled\" line from the host within 40 s");
  const auto settledAt = Clock::now();
  ASSERT_TRUE(eventually(
      [&] { return !diagWithin(diagSamples(viewerLog), settledAt, Clock::now()).empty(); }, 40s))
      << "no [Diag] lines from the viewer:\n"
      << viewerLog.text();
  figure("setup_s", seconds(Clock::now() - testStart));

  // The full path: three diagnostics windows (9 to 12 s).
  const auto fullStart = Clock::now();
  const uint64_t fullBytes0 = loopbackBytes();
  ASSERT_TRUE(eventually(
      [&] { return diagWithin(diagSamples(viewerLog), fullStart, Clock::now()).size() >= 3; },
      60s));
  const auto fullEnd = Clock::now();
  const uint64_t fullBytes = loopbackBytes() - fullBytes0;
  const auto fullDiag = diagWithin(diagSamples(viewerLog), fullStart, fullEnd);
  const double fullFps = fps(fullDiag);
  ASSERT_GT(fullFps, 0) << "no frames decoded on the full path: " << counts(fullDiag);

  // The narrow path, for a fixed time.
  // QX_ADAPT_RATE=<tc rate>: another narrow rate, to read the figures of (the test's limits
  // are the 2 Mbit/s path's).
  const char* rateOverride = std::getenv("QX_ADAPT_RATE");
  std::string rate = rateOverride != nullptr ? rateOverride : "";
  if (rate.empty() || !std::all_of(rate.begin(), rate.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.';
      })) {
    rate = "2mbit";
  }
  ASSERT_TRUE(live::shapeLoopback(rate)) << "tc could not shape the namespace's loopback";
  const auto narrowStart = Clock::now();
  const uint64_t narrowBytes0 = loopbackBytes();
  std::this_thread::sleep_for(kNarrowPhase);
  const auto narrowEnd = Clock::now();
  const uint64_t narrowBytes = loopbackBytes() - narrowBytes0;
  const std::string qdisc = live::loopbackQdiscStatistics();
  ASSERT_TRUE(live::releaseLoopback()) << "tc could not release the namespace's loopback";
  const auto releaseStart = Clock::now();
  const auto narrowMid = narrowStart + (narrowEnd - narrowStart) / 2;

  // The path released: until the rate is back (two diagnostics windows in a row at 70 % of the
  // full path's; the start of the first is when it came back) and an upgrade was logged, or the
  // limit.
  const auto recoveredAt = [&]() -> std::optional<Clock::time_point> {
    const auto after = diagWithin(diagSamples(viewerLog), releaseStart, Clock::now());
    for (size_t i = 0; i + 1 < after.size(); ++i) {
      if (fps({after[i]}) >= 0.7 * fullFps && fps({after[i + 1]}) >= 0.7 * fullFps)
        return after[i].at - std::chrono::milliseconds(static_cast<int>(live::kDiagSeconds * 1000));
    }
    return std::nullopt;
  };
  const auto upgradeAt = [&]() -> std::optional<TierMove> {
    for (const TierMove& m : tierMoves(hostLog))
      if (m.at >= releaseStart && m.upgradeByReprobe()) return m;
    return std::nullopt;
  };
  eventually([&] { return recoveredAt() && upgradeAt(); }, kReleaseLimit);
  const auto releaseEnd = Clock::now();

  // The figures.
  const auto all = diagSamples(viewerLog);
  const auto narrowFirst = diagWithin(all, narrowStart, narrowMid);
  const auto narrowSecond = diagWithin(all, narrowMid, narrowEnd);
  const double secondHalfFps = fps(narrowSecond);
  const double longestStall = shown.longestGap(narrowMid, narrowEnd);
  const bool emptyDiagWindow = std::any_of(narrowSecond.begin(), narrowSecond.end(),
                                           [](const DiagSample& d) { return d.decoded == 0; });
  const std::vector<TierMove> moves = tierMoves(hostLog);
  std::optional<TierMove> downgrade;
  int narrowTier = 0, tier = startupTier(hostLog);
  const int firstTier = tier;
  for (const TierMove& m : moves) {
    if (m.at < narrowEnd) tier = m.to;
    if (m.at >= narrowStart && m.at < narrowEnd && !downgrade && m.downgradeForCongestion())
      downgrade = m;
  }
  narrowTier = tier;
  const auto recovered = recoveredAt();
  const auto upgrade = upgradeAt();

  note("path", rate + " tbf (burst 32kbit, latency 200ms) for 45 s");
  figure("full_fps", fullFps);
  note("full_decoded_per_3s", counts(fullDiag));
  figure("full_wire_mbit_per_s", fullBytes * 8 / 1e6 / seconds(fullEnd - fullStart), 2);
  figure(
      "full_presented_changes_per_s",
      static_cast<double>(shown.changesBetween(fullStart, fullEnd)) / seconds(fullEnd - fullStart));
  figure("narrow_first_half_fps", fps(narrowFirst));
  figure("narrow_second_half_fps", secondHalfFps);
  figure("narrow_second_half_pct_of_full", 100 * secondHalfFps / fullFps, 0);
  note("narrow_decoded_per_3s", counts(diagWithin(all, narrowStart, narrowEnd)));
  figure("narrow_second_half_presented_changes_per_s",
         static_cast<double>(shown.changesBetween(narrowMid, narrowEnd)) /
             seconds(narrowEnd - narrowMid));
  figure("narrow_longest_stall_s", shown.longestGap(narrowStart, narrowEnd), 2);
  figure("narrow_second_half_longest_stall_s", longestStall, 2);
  figure("narrow_wire_mbit_per_s", narrowBytes * 8 / 1e6 / seconds(narrowEnd - narrowStart), 2);
  {
    std::smatch m;
    if (std::regex_search(qdisc, m, std::regex("dropped (\\d+)")))
      note("narrow_tbf_dropped_packets", m[1]);
  }
  note("narrow_governor_vidBr", governorBitrates(hostLog, narrowStart, narrowEnd));
  note("narrow_host_wire_and_repairs_mbit_per_s",
       live::hostWireMbps(hostLog, narrowStart, narrowEnd));
  figure("narrow_viewer_keyframe_requests",
         static_cast<double>(countLines(viewerLog, "AKF enter", narrowStart, narrowEnd) +
                             countLines(viewerLog, "AKF retry", narrowStart, narrowEnd)),
         0);
  note("tier_at_start", firstTier ? "WAN-" + std::to_string(firstTier) : "unknown");
  note("tier_at_narrow_end", narrowTier ? "WAN-" + std::to_string(narrowTier) : "unknown");
  note("first_downgrade_s",
       downgrade ? std::to_string(seconds(downgrade->at - narrowStart)) : "none");
  note("release_rate_back_s",
       recovered ? std::to_string(seconds(*recovered - releaseStart)) : "not within 60 s");
  note("release_upgrade_s",
       upgrade ? std::to_string(seconds(upgrade->at - releaseStart)) : "none within 60 s");
  note("release_decoded_per_3s", counts(diagWithin(all, releaseStart, releaseEnd)));
  for (const TierMove& m : moves) {
    const size_t at = m.text.find("WAN TIER") != std::string::npos ? m.text.find("WAN TIER")
                                                                   : m.text.find("P-TIER");
    note("tier_move", std::to_string(seconds(m.at - narrowStart)) +
                          " s after narrowing: " + m.text.substr(at == std::string::npos ? 0 : at));
  }

  // What the path must still give.
  EXPECT_GE(secondHalfFps, 0.3 * fullFps)
      << "the picture nearly stopped on the narrow path: full " << fullFps << " fps, second half "
      << secondHalfFps << " fps " << counts(narrowSecond);
  EXPECT_LT(longestStall, 3.0) << "the viewer showed no new picture for " << longestStall
                               << " s in the narrow phase's second half";
  EXPECT_FALSE(emptyDiagWindow) << "a 3-second diagnostics window decoded nothing: "
                                << counts(narrowSecond);
  EXPECT_TRUE(downgrade.has_value())
      << "no \"WAN TIER CHANGE\" for WAN_DOWNGRADE_RTT or EMERGENCY_RTT while the path was narrow";
  EXPECT_TRUE(recovered.has_value())
      << "the rate did not come back to 70 % of the full path's within 60 s: "
      << counts(diagWithin(all, releaseStart, releaseEnd));
  EXPECT_TRUE(upgrade.has_value())
      << "no upgrade (WAN_REPROBE_UPGRADE or reprobe-runtime) within 60 s of the release";

  s.stop();
  close(tunFd);
}


// The whole session on a deep-buffered path: the host must keep its queue short (the RTT it
// measures itself, from its "PATH-STATE" lines), the picture must keep moving.
TEST(AdaptInside, DISABLED_DeepBufferPath) {
  if (std::getenv(kDeepInsideFlag) == nullptr) GTEST_SKIP() << "runs inside its own namespace only";
  int tunFd = -1;
  ASSERT_TRUE(live::setUpNamespaceNetwork(tunFd)) << "network namespace set-up failed";
  // Shaped from the start, as a user on such a line connects.
  ASSERT_EQ(std::system(kDeepBufferShaper), 0) << "tc could not shape the namespace's loopback";

  live::SessionOptions options;
  options.hostLogLevel = 2;
  live::LiveSession s(QX_QUENDIX, QX_SERVICE, options);
  const std::unique_ptr<void, std::function<void(void*)>> keepLogs(&s, [&](void*) {
    const char* keep = std::getenv("QX_ADAPT_KEEP_LOGS");
    if (keep == nullptr || *keep == '\0') return;
    std::error_code ignored;
    std::filesystem::create_directories(keep, ignored);
    for (const auto& [from, to] :
         {std::pair{s.hostLogPath(), "/host.log"}, std::pair{s.viewerLogPath(), "/viewer.log"}}) {
      std::filesystem::copy_file(from, std::string(keep) + to,
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
  });
  std::string error;
  ASSERT_TRUE(s.startDisplays(error)) << error;
  PanningPicture picture(s.hostDisplay(), kHostWidth, kHostHeight);
  ASSERT_TRUE(picture.ok());
  ASSERT_TRUE(s.connect(error)) << error;
  live::LogFollower viewerLog(s.viewerLogPath(), s.viewerLogStart());
  live::LogFollower hostLog(s.hostLogPath(), s.hostLogStart());
  live::PictureWatcher shown(s.viewerDisplay(), s.viewerWindow(), 0.3, 0.4);
  ASSERT_TRUE(eventually([&] { return shown.changes().size() >= 10; }, 90s))
      << "the moving picture did not reach the viewer window; viewer log:\n"
      << viewerLog.text();
  const auto start = Clock::now();
  const auto measureFrom = start + kDeepWarmUp;
  const auto end = start + kDeepPhase;
  std::this_thread::sleep_until(end);

  // The RTT the host measured, from its periodic path lines after the warm-up.
  static const std::regex rttField(" rtt=([0-9.]+)ms");
  std::vector<double> rtts;
  for (const auto& line : hostLog.lines("PATH-STATE")) {
    std::smatch m;
    if (line.at >= measureFrom && line.at < end && std::regex_search(line.text, m, rttField))
      rtts.push_back(std::stod(m[1].str()));
  }
  std::sort(rtts.begin(), rtts.end());
  const double medianRtt = rtts.empty() ? -1 : rtts[rtts.size() / 2];
  const auto diag = diagWithin(diagSamples(viewerLog), measureFrom, end);
  const double measuredFps = fps(diag);
  const int emptyWindows = static_cast<int>(std::count_if(
      diag.begin(), diag.end(), [](const DiagSample& d) { return d.decoded == 0; }));
  const double longestStall = shown.longestGap(measureFrom, end);
  int tierMovesAfterWarmUp = 0;
  for (const TierMove& m : tierMoves(hostLog)) tierMovesAfterWarmUp += m.at >= measureFrom;

  note("deep_path", "tbf rate 1500kbit burst 2mbit latency 200ms for 240 s, figures after 30 s");
  figure("deep_median_rtt_ms", medianRtt, 0);
  figure("deep_max_rtt_ms", rtts.empty() ? -1 : rtts.back(), 0);
  figure("deep_rtt_samples", static_cast<double>(rtts.size()), 0);
  figure("deep_fps", measuredFps);
  note("deep_decoded_per_3s", counts(diag));
  figure("deep_empty_3s_windows", emptyWindows, 0);
  figure("deep_longest_stall_s", longestStall, 2);
  figure("deep_tier_moves", tierMovesAfterWarmUp, 0);
  figure("deep_ceiling_lines",
         static_cast<double>(countLines(hostLog, "PATH-CEILING", measureFrom, end)), 0);
  {
    std::smatch m;
    const std::string qdisc = live::loopbackQdiscStatistics();
    if (std::regex_search(qdisc, m, std::regex("dropped (\\d+)")))
      note("deep_tbf_dropped_packets", m[1]);
  }

  // Release-build bounds; the sanitised build runs slower and gets looser ones.
#if defined(__SANITIZE_ADDRESS__)
  constexpr double kMaxMedianRttMs = 700, kMinFps = 4;
#else
  constexpr double kMaxMedianRttMs = 400, kMinFps = 8;
#endif
  ASSERT_FALSE(rtts.empty()) << "no PATH-STATE lines after the warm-up";
  EXPECT_LT(medianRtt, kMaxMedianRttMs) << "the host kept the path's buffer full";
  EXPECT_EQ(emptyWindows, 0) << "a 3-second window decoded nothing: " << counts(diag);
  EXPECT_GE(measuredFps, kMinFps) << counts(diag);

  s.stop();
  close(tunFd);
}

TEST(Adapt, StreamFollowsANarrowingPath) {
  // About two minutes of a live session; it runs alone (RUN_SERIAL), as its frame rates are
  // compared with each other.
  if (!binariesBuilt()) GTEST_SKIP() << "quendix or quendix-service not built";
  if (const std::string why = live::shapingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  service::test::TempDir dir;
  const std::string out = dir.path() + "/inside.out";
  Child inside(
      {"unshare", "-rnm", std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_also_run_disabled_tests", "--gtest_filter=AdaptInside.DISABLED_NarrowingPath"},
      environmentWith({std::string(kInsideFlag) + "=1"}), out);
  const int code = inside.waitExit(330s);
  const std::string output = readFile(out);
  // The whole run first, then the figures and the reasons of a failure: a log cut to its end
  // still shows why.
  if (code != 0) std::printf("%s\n", output.c_str());
  std::istringstream lines(output);
  std::string reasons;
  bool inReason = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("adapt.", 0) == 0) std::printf("%s\n", line.c_str());
    if (line.find(": Failure") != std::string::npos) inReason = true;
    if (inReason && line.rfind("[", 0) == 0) inReason = false;
    if (inReason) reasons += line + "\n";
  }
  EXPECT_EQ(code, 0) << reasons;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << reasons;
}

// About five minutes: behind QUENDIX_LONG_RUNS.
TEST(Adapt, DeepBufferKeepsTheQueueShort) {
  if (!quendix::testing::longRuns()) GTEST_SKIP() << "a long run: set QUENDIX_LONG_RUNS=1";
  if (!binariesBuilt()) GTEST_SKIP() << "quendix or quendix-service not built";
  if (const std::string why = live::shapingUnavailable(); !why.empty()) GTEST_SKIP() << why;
  service::test::TempDir dir;
  const std::string out = dir.path() + "/inside.out";
  Child inside(
      {"unshare", "-rnm", std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_also_run_disabled_tests", "--gtest_filter=AdaptInside.DISABLED_DeepBufferPath"},
      environmentWith({std::string(kDeepInsideFlag) + "=1"}), out);
  const int code = inside.waitExit(420s);
  const std::string output = readFile(out);
  if (code != 0) std::printf("%s\n", output.c_str());
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("adapt.", 0) == 0) std::printf("%s\n", line.c_str());
  }
  EXPECT_EQ(code, 0);
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos);
}

}  // namespace
}  // namespace quendix::e2e
