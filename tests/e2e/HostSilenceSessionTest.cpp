// A host that dies outright in a live session: quendix-service is killed (SIGKILL) while the
// quendix GUI shows its picture. Within seconds the viewer says the host is not answering, in
// its log and on the main window's status line, while the session itself still ends as it did
// (when the signal server gives the host up). The GUI's leaks are checked at its exit.
// quendix-signal, the service and the GUI run in a network namespace of the test's own, as in
// EndToEndTest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "e2e/LiveSessionSupport.h"

namespace quendix::e2e {
namespace {

constexpr const char* kInsideFlag = "QX_HOST_SILENCE_INSIDE";
constexpr int kHostWidth = 1280, kHostHeight = 720;

const std::array<Rgb, 4> kPicture{Rgb{230, 30, 30}, Rgb{30, 200, 30}, Rgb{30, 30, 230},
                                  Rgb{240, 240, 240}};

bool binariesBuilt() {
  return std::filesystem::exists(QX_QUENDIX) && std::filesystem::exists(QX_SERVICE) &&
         std::filesystem::exists(QX_CLOSE_WINDOW);
}

// The width in pixels of the red ink (the colour of a failure on the status line) in the band
// of the dashboard that holds the status line under the Remote ID field, read from the
// display's root; 0 when there is none, -1 when the window could not be read.
int statusLineRedWidth(const std::string& display, uint32_t window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  int width = -1;
  if (xcb_connection_has_error(c) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto* pos = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0),
                                                nullptr);
    // The line's text sits 318-340 px below the window's top (a 14 px font); the band has room
    // either side and holds nothing else drawn in red.
    constexpr int kBandTop = 300, kBandHeight = 60;
    if (geo != nullptr && pos != nullptr && geo->height > kBandTop + kBandHeight) {
      auto* image = xcb_get_image_reply(
          c,
          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, pos->dst_x,
                        static_cast<int16_t>(pos->dst_y + kBandTop), geo->width, kBandHeight, ~0u),
          nullptr);
      if (image != nullptr &&
          xcb_get_image_data_length(image) >= static_cast<int>(geo->width) * kBandHeight * 4) {
        const uint8_t* p = xcb_get_image_data(image);
        int left = geo->width, right = -1;
        for (int y = 0; y < kBandHeight; ++y) {
          for (int x = 0; x < geo->width; ++x) {
            const uint8_t* px = p + (static_cast<size_t>(y) * geo->width + x) * 4;
            const int b = px[0], g = px[1], r = px[2];
            // The failure red (231, 76, 60) and its strokes' cores over the card; the accent
            // red (255, 45, 85) has more blue than green.
            if (r >= 180 && g < 120 && b < g) {
              left = std::min(left, x);
              right = std::max(right, x);
            }
          }
        }
        width = right < 0 ? 0 : right - left + 1;
      }
      free(image);
    }
    free(geo);
    free(pos);
  }
  xcb_disconnect(c);
  return width;
}

double secondsSince(live::Clock::time_point from) {
  return std::chrono::duration<double>(live::Clock::now() - from).count();
}

TEST(HostSilenceInside, DISABLED_HostKilledDuringSession) {
  if (std::getenv(kInsideFlag) == nullptr) GTEST_SKIP() << "runs inside its own namespace only";
  int tunFd = -1;
  ASSERT_TRUE(live::setUpNamespaceNetwork(tunFd)) << "network namespace set-up failed";

  live::SessionOptions options;
  options.hostWidth = kHostWidth;
  options.hostHeight = kHostHeight;
  options.checkViewerLeaks = true;
  live::LiveSession s(QX_QUENDIX, QX_SERVICE, options);
  std::string error;
  ASSERT_TRUE(s.startDisplays(error)) << error;
  HostPicture picture(s.hostDisplay(), kHostWidth, kHostHeight);
  ASSERT_TRUE(picture.ok());
  picture.paint(kPicture);
  ASSERT_TRUE(s.connect(error)) << error;
  std::string seen;
  ASSERT_TRUE(eventually([&] { return s.showsPicture(kPicture, &seen); }, s.slowGui(120s)))
      << "viewer shows " << seen << "\nviewer log:\n"
      << s.viewerLog();
  ASSERT_EQ(s.viewerLog().find("not answering"), std::string::npos) << s.viewerLog();

  const auto killed = live::Clock::now();
  s.killHost();

  // The viewer's own check notices: about 5 s after the host's last message (a ping after
  // 1 s of quiet, silence after 4 s), and before the session ends for another reason (the
  // signal server gives the host up 30 s after it went). Which came first is read from the
  // order of the viewer's lines, not from when this test looked: a starved test sees both
  // late. The wait ends on either; its ceiling is only for a viewer that says neither.
  const auto ended = [&] { return s.viewerLog().find("Viewer disconnected") != std::string::npos; };
  const auto silentSaid = [&] {
    const std::string log = s.viewerLog();
    return log.find("Host silent for ") != std::string::npos &&
           log.find("Status: The host is not answering...") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return silentSaid() || ended(); }, s.slowGui(60s)))
      << "viewer log:\n"
      << s.viewerLog();
  const double silentAfter = secondsSince(killed);
  const std::string log = s.viewerLog();
  ASSERT_LT(log.find("Host silent for "), log.find("Viewer disconnected"))
      << "the session ended before the viewer said the host is silent:\n"
      << log;
  ASSERT_TRUE(eventually(silentSaid, s.slowGui(60s))) << "viewer log:\n" << s.viewerLog();

  // The main window's status line says so: red, and as wide as its text (the later
  // "Disconnected" is as red but less than half as wide). The GUI shows a session's statuses
  // in order and none of its silence once it has ended, so the wide text seen at all was
  // shown while the session ran; a starved GUI paints it late, past the end in the log.
  s.xdotool({"windowraise", std::to_string(s.mainWindow())});
  int silentWidth = 0;
  EXPECT_TRUE(eventually(
      [&] {
        silentWidth = statusLineRedWidth(s.viewerDisplay(), s.mainWindow());
        return silentWidth >= 140;
      },
      s.slowGui(60s)))
      << "status line red width " << silentWidth;

  // The session still ends as before: the signal server gives the silent host up after its
  // grace, the session window closes and the status line says "Disconnected".
  EXPECT_TRUE(eventually(ended, 90s)) << "viewer log:\n" << s.viewerLog();
  const double endedAfter = secondsSince(killed);
  EXPECT_TRUE(eventually([&] { return s.windows().size() == 1; }, s.slowGui(60s)))
      << s.windows().size() << " windows";
  s.xdotool({"windowraise", std::to_string(s.mainWindow())});
  int endWidth = 0;
  EXPECT_TRUE(eventually(
      [&] {
        endWidth = statusLineRedWidth(s.viewerDisplay(), s.mainWindow());
        return endWidth > 0 && endWidth * 3 < silentWidth * 2;
      },
      s.slowGui(60s)))
      << "status line red width " << endWidth << " after the end, " << silentWidth
      << " while silent";
  std::cout << "host silent said " << silentAfter << " s after the kill, session ended "
            << endedAfter << " s after it; status line red " << silentWidth << " px, then "
            << endWidth << " px\n";

  // The GUI closes cleanly and its leak scan finds nothing.
  run({QX_CLOSE_WINDOW, std::to_string(s.mainWindow())}, s.viewerEnv(), s.dir() + "/close.out");
  EXPECT_EQ(s.viewerExitFault(service::test::kStopWithLeakScan), "");
  close(tunFd);
}

TEST(HostSilenceSession, AKilledHostIsReportedSilentWithinSeconds) {
  if (!binariesBuilt()) GTEST_SKIP() << "quendix, quendix-service or qx-close-window not built";
  if (const std::string why = live::namespacesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const live::InsideRun inside =
      live::runInNamespace("HostSilenceInside.DISABLED_HostKilledDuringSession",
                           {std::string(kInsideFlag) + "=1"}, live::kInsideCeiling);
  std::istringstream lines(inside.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("host silent said") != std::string::npos ||
        line.find("leak scan did not run") != std::string::npos) {
      std::cout << line << "\n";
    }
  }
  EXPECT_EQ(inside.code, 0) << inside.output;
  EXPECT_TRUE(inside.passed()) << inside.output;
}

}  // namespace
}  // namespace quendix::e2e
