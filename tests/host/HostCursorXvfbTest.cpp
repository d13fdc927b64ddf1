// The cursor sources on a private X server: XFixes names and images of the displayed cursor,
// the window under a point with its process, and what the server makes of both.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "PrivateXvfb.h"
#include "host/HostCursor.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/CursorKindSource.h"
#include "platform/Env.h"
#include "platform/WindowProbe.h"
#include "platform/fake/FakeClock.h"

// Runs the cursor sources and the window probe against a private X server, then passes them to a
// HostServer to see which cursor message a peer gets. In the tests XClient plays the desktop: it
// names a root cursor or maps a window, and the test polls until the source or probe has seen that
// change. CursorXvfbServer then turns a pointer position into the newest remote-cursor message.
// The host keeps cursor state between reports, so the expected revisions depend on the order of
// the report calls.
extern char** environ;

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::FakeCapture;

// Glyph numbers of the standard X cursor font, where an even number is a shape and the next odd
// number is its mask.
constexpr uint16_t kXcWatch = 150;
constexpr uint16_t kXcXterm = 152;

// A client of the test's own X server that sets cursors and maps windows.
class XClient {
 public:
  // A failed connection leaves screen_ null and ok() false; the other methods dereference screen_,
  // so check ok() first.
  explicit XClient(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_) != 0) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    // XFixes expects a client to announce its version before other requests, and cursor names need
    // version 2 or later. The reply is malloc'ed by xcb and belongs to the caller.
    auto* v = xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 5, 0), nullptr);
    std::free(v);
    font_ = xcb_generate_id(c_);
    xcb_open_font(c_, font_, 6, "cursor");
  }
  // xcb_connect returns an object even on failure, and that object has to be disconnected too.
  ~XClient() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0 && screen_ != nullptr; }

  // A cursor-font glyph named `name`, made the root window's cursor.
  void setRootCursor(uint16_t glyph, const std::string& name) {
    const xcb_cursor_t cursor = xcb_generate_id(c_);
    // The mask is the glyph after the shape, so xterm uses 152 and 153. The colours are a black
    // foreground on a white background.
    xcb_create_glyph_cursor(c_, cursor, font_, font_, glyph, glyph + 1, 0, 0, 0, 65535, 65535,
                            65535);
    // The name is set before the cursor is shown, so a source that reacts to the change can
    // already read it.
    xcb_xfixes_set_cursor_name(c_, cursor, static_cast<uint16_t>(name.size()), name.c_str());
    const uint32_t value = cursor;
    xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &value);
    // xcb only buffers requests; without the flush a polling test could wait until its limit for a
    // change never sent.
    xcb_flush(c_);
  }

  // Returns once the requests are written, not once the window is viewable, so callers poll the
  // probe. The window sets no cursor of its own and therefore shows the root's.
  xcb_window_t mapWindow(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t pid) {
    const xcb_window_t win = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    const char* atomName = "_NET_WM_PID";
    // The zero for only_if_exists makes the server create the atom, which a fresh server may not
    // have yet.
    auto* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(atomName)), atomName),
        nullptr);
    if (r != nullptr) {
      // Written before the map request, so whoever sees the window viewable can also read its pid.
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, r->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
      std::free(r);
    }
    xcb_map_window(c_, win);
    xcb_flush(c_);
    return win;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  uint32_t font_ = 0;
};

// A harmless program running under the viewer's process name.
class NamedProcess {
 public:
  NamedProcess() {
    // The test's own pid in the directory name keeps test processes running at the same time
    // apart.
    dir_ = std::filesystem::temp_directory_path() / ("quendix-cursor-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const auto exe = dir_ / "quendix";
    std::filesystem::copy_file("/bin/sleep", exe,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string path = exe.string();
    // Sleeping for 60 seconds bounds the child's life should the test die before the destructor
    // runs.
    const char* argv[] = {path.c_str(), "60", nullptr};
    // posix_spawn reports failure by its return value and may leave the pid unspecified, hence the
    // reset to -1.
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  ~NamedProcess() {
    // The guard matters: kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

class CursorXvfbServer {
 public:
  explicit CursorXvfbServer(const CursorSources& sources) {
    capture.displays = {{0, 1920, 1080, 0, 0, true, "M0"}};
    HostServerOptions o;
    o.clock = &clock;
    o.env = &env;
    // Waiting only advances the fake clock, so a delay in the host costs no real time.
    o.sleeper = [this](int64_t ms) {
      clock.advanceMs(ms);
      return true;
    };
    server = std::make_unique<HostServer>(capture, std::move(o));
    server->lifecycleOptions.startWorkers = false;
    server->setTargetCadence = [](int32_t, const std::string&, uint32_t) {};
    server->setCursorSnapshotArmed = [](int32_t, bool) {};
    server->setCursorSources(sources);
    peer = std::make_shared<testing::FakePeer>();
    EXPECT_TRUE(server->createSession("v1", peer, {}, "v1"));
    server->startStreaming("v1", false);
  }
  // Clears the peer first, so the result can only come from this frame. With no message it returns
  // a null json, whose fields compare unequal to the expected kind instead of throwing.
  json report(int32_t x, int32_t y) {
    peer->clear();
    FrameData f;
    f.pointerX = x;
    f.pointerY = y;
    f.visible = true;
    server->onCaptureFrameData(0, std::move(f));
    auto sent = peer->ofType("remote-cursor");
    return sent.empty() ? json() : sent.back();
  }

  platform::FakeClock clock;
  platform::FakeEnv env;
  FakeCapture capture;
  // Declared after the clock, environment and capture it refers to, so it is destroyed before
  // them.
  std::unique_ptr<HostServer> server;
  std::shared_ptr<testing::FakePeer> peer;
};

TEST(HostCursorXvfb, XfixesReportsTheNamedCursorAndItsImage) {
  quendix::testing::PrivateXvfb xvfb;
  ASSERT_FALSE(xvfb.name().empty());
  XClient x(xvfb.name());
  ASSERT_TRUE(x.ok());
  std::string error;
  std::shared_ptr<platform::CursorKindSource> source =
      platform::openXfixesCursorKindSource(xvfb.name(), error);
  ASSERT_TRUE(source) << error;
  ASSERT_TRUE(source->currentName().has_value());

  x.setRootCursor(kXcXterm, "xterm");
  ASSERT_TRUE(
      eventually([&] { return source->currentName() == std::optional<std::string>("xterm"); }));
  const auto image = source->image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->name, "xterm");
  EXPECT_GT(image->width, 0u);
  EXPECT_GT(image->height, 0u);
  EXPECT_EQ(image->bgra.size(), static_cast<size_t>(image->width) * image->height * 4);

  // With no window probe, the kind can come only from the cursor's name.
  CursorXvfbServer host({source, nullptr});
  json m = host.report(5, 5);
  EXPECT_EQ(m["cursorKind"], "ibeam");
  EXPECT_EQ(m["cursorKindRevision"], 1);

  x.setRootCursor(kXcWatch, "watch");
  ASSERT_TRUE(eventually([&] { return host.report(6, 6)["cursorKind"] == "wait"; }));
  // The revision counts changes of kind, not reports: ibeam was 1, wait is 2, and the repeated
  // polls plus this new position leave it at 2.
  EXPECT_EQ(host.report(7, 7)["cursorKindRevision"], 2);
}

TEST(HostCursorXvfb, PointerOverAViewerProcessWindowIsNotAllowed) {
  quendix::testing::PrivateXvfb xvfb;
  ASSERT_FALSE(xvfb.name().empty());
  XClient x(xvfb.name());
  ASSERT_TRUE(x.ok());
  NamedProcess viewerProcess;
  ASSERT_GT(viewerProcess.pid(), 0);
  std::string error;
  std::shared_ptr<platform::WindowProbe> probe = platform::openXcbWindowProbe(xvfb.name(), error);
  ASSERT_TRUE(probe) << error;
  std::shared_ptr<platform::CursorKindSource> kinds =
      platform::openXfixesCursorKindSource(xvfb.name(), error);
  ASSERT_TRUE(kinds) << error;
  x.setRootCursor(kXcXterm, "xterm");
  ASSERT_TRUE(
      eventually([&] { return kinds->currentName() == std::optional<std::string>("xterm"); }));

  const auto pid = static_cast<uint32_t>(viewerProcess.pid());
  const xcb_window_t win = x.mapWindow(100, 100, 300, 200, pid);
  ASSERT_TRUE(eventually([&] {
    auto w = probe->windowAt(150, 150);
    return w && w->viewable && w->window == win;
  }));
  const auto w = probe->windowAt(150, 150);
  EXPECT_EQ(w->pid, pid);
  EXPECT_EQ(w->client, win);
  EXPECT_EQ(w->left, 100);
  EXPECT_EQ(w->width, 300);
  // A point on the bare root yields no window at all.
  EXPECT_FALSE(probe->windowAt(50, 50).has_value());
  ASSERT_TRUE(eventually([&] { return probe->processImageName(pid) == "quendix"; }));
  EXPECT_TRUE(probe->processStartTime(pid).has_value());
  EXPECT_FALSE(probe->processStartTime(0).has_value());

  CursorXvfbServer host({kinds, probe});
  json outside = host.report(50, 50);
  EXPECT_EQ(outside["cursorKind"], "ibeam");
  EXPECT_EQ(outside["cursorKindRevision"], 1);
  json over = host.report(150, 150);
  EXPECT_EQ(over["cursorKind"], "not-allowed");
  EXPECT_EQ(over["cursorKindRevision"], 2);
  // The window starts at 100,100 and measures 300 by 200, so it covers x 100 to 399 and y 100 to
  // 299. This is its last pixel, and x 400 is the first column outside.
  EXPECT_EQ(host.report(399, 299)["cursorKind"], "not-allowed");
  EXPECT_EQ(host.report(400, 150)["cursorKind"], "ibeam");
  // This test's own window is no viewer's.
  const xcb_window_t own = x.mapWindow(600, 100, 100, 100, static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(eventually([&] {
    auto o = probe->windowAt(650, 150);
    return o && o->window == own;
  }));
  EXPECT_EQ(host.report(650, 150)["cursorKind"], "ibeam");
}

}  // namespace
}  // namespace quendix::host
