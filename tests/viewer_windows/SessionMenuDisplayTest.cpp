// The session menu as a user meets it, on an X server of its own with the software GL driver:
// the strip over the picture, a popup opened by a click, a submenu opened by hovering, and a
// Send Key item whose keys reach the host through the session's controller.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/PopupMenu.h"
#include "platform/gui/VideoPresenter.h"
#include "viewer/ViewerControllerTestSupport.h"
#include "viewer_windows/MenuCommands.h"
#include "viewer_windows/MenuControllerAdapter.h"
#include "viewer_windows/SessionMenu.h"
#include "viewer_windows/SessionMenuView.h"
#include "viewer_windows/ViewerWindow.h"

namespace quendix::viewer_windows {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace gui = platform::gui;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

bool near(const Rgb& a, int rgb, int tolerance = 3) {
  return std::abs(a.r - ((rgb >> 16) & 0xFF)) <= tolerance &&
         std::abs(a.g - ((rgb >> 8) & 0xFF)) <= tolerance &&
         std::abs(a.b - (rgb & 0xFF)) <= tolerance;
}

// What the X server shows at one screen pixel.
Rgb screenPixel(int x, int y) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_get_image_reply_t* reply =
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<int16_t>(x),
                                        static_cast<int16_t>(y), 1, 1, ~0u),
                          nullptr);
  Rgb out{-1, -1, -1};
  if (reply != nullptr) {
    const uint8_t* d = xcb_get_image_data(reply);
    out = {d[2], d[1], d[0]};
    free(reply);
  }
  xcb_disconnect(c);
  return out;
}

// Mesa keeps allocations for the life of the process; pinned so that LeakSanitizer can name
// them.
void keepGlDriverLoaded() {
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

class SessionMenuDisplayTest : public viewer::test::ControllerFixture {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    setenv("DISPLAY", xvfb_.name().c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    keepGlDriverLoaded();
    std::string error;
    loop = gui::EventLoop::create(&error, platform::systemClock());
    ASSERT_NE(loop, nullptr) << error;
    openSession();
    peer().clearSent();

    ViewerWindow::Session session{controller.get(), &keys, &focus, "418027365", "OFFICE-PC", true};
    ViewerWindow::Hooks hooks;
    hooks.presentTargetSize = [this](int w, int h) { videoAreas.push_back({w, h}); };
    window = ViewerWindow::create(*loop, session, hooks, 640, 480);
    ASSERT_NE(window, nullptr);
    target.emplace(*controller);
    window->setMenuCommandHandler([this](int id) {
      MenuCommandContext context{&*target, &*target, true, true, &window->window()};
      MenuCommandHooks commandHooks;
      commandHooks.toggleFullscreen = [this] { window->toggleFullscreen(); };
      runMenuCommand(id, context, commandHooks, {});
    });
    MenuSnapshot snapshot;
    snapshot.current = MenuSnapshot::Current{};
    snapshot.target = MenuSnapshot::Target{};
    model = buildViewerMenu(snapshot);
    window->setMenu(model);
  }
  void TearDown() override {
    if (presenter) {
      std::jthread render([&] {
        ASSERT_TRUE(window->glContext()->makeCurrent());
        presenter.reset();
        window->glContext()->release();
      });
    }
    window.reset();
    loop.reset();
  }

  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    loop->setTimer(kPumpTimer, 5ms, [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop->quit(0);
    });
    loop->run();
    loop->killTimer(kPumpTimer);
    return done();
  }
  bool runWhilePumping(const std::string& command) {
    std::atomic<bool> finished{false};
    std::atomic<int> status{-1};
    std::thread runner([&] {
      status = std::system(command.c_str());
      finished = true;
    });
    pumpUntil([&] { return finished.load(); }, 30s);
    runner.join();
    return status.load() == 0;
  }
  bool moveTo(int x, int y, bool click = false) {
    std::string command = "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y);
    if (click) command += " click 1";
    return runWhilePumping(command);
  }

  // A mid-grey picture presented through the window's presenter on a render thread of its
  // own, as the decode thread does.
  void presentGrey() {
    const gui::Size area = window->videoAreaSize();
    constexpr int kW = 64, kH = 48;
    std::vector<uint8_t> y(kW * kH, 126), u(kW * kH / 4, 128), v(kW * kH / 4, 128);
    gui::PlaneImage picture;
    picture.layout = gui::PlaneLayout::I420;
    picture.data[0] = y.data();
    picture.data[1] = u.data();
    picture.data[2] = v.data();
    picture.stride[0] = kW;
    picture.stride[1] = picture.stride[2] = kW / 2;
    picture.width = kW;
    picture.height = kH;
    std::jthread render([&] {
      gui::GlContext* context = window->glContext();
      ASSERT_NE(context, nullptr);
      ASSERT_TRUE(context->makeCurrent());
      (void)context->setSwapInterval(0);
      if (!presenter) {
        presenter =
            gui::withMenuStrip(gui::VideoPresenter::createGl(*context), window->menuStrip());
      }
      ASSERT_TRUE(presenter->ensureTarget(area.width, area.height));
      ASSERT_TRUE(presenter->uploadPicture(picture));
      presenter->setRects({0, 0, kW, kH}, {0, 0, area.width, area.height},
                          {0, 0, area.width, area.height});
      EXPECT_EQ(presenter->present({}), gui::PresentStatus::Presented);
      context->release();
    });
  }

  static constexpr gui::EventLoop::TimerId kPumpTimer = 78;
  quendix::testing::PrivateXvfb xvfb_;
  std::unique_ptr<gui::EventLoop> loop;
  KeyBookkeeping keys;
  SessionFocus focus{nullptr};
  std::vector<gui::Size> videoAreas;
  std::optional<ControllerMenuTarget> target;
  gui::MenuModel model;
  std::unique_ptr<ViewerWindow> window;
  std::unique_ptr<gui::VideoPresenter> presenter;
};

TEST_F(SessionMenuDisplayTest, StripOverThePictureAndSendKeyHomeFromItsPopup) {
  // The window leaves room for the strip above a 640 x 480 picture: the strip takes the top 20
  // rows and the picture gets all of its own.
  ASSERT_FALSE(videoAreas.empty());
  EXPECT_EQ(window->window().clientSize(), (gui::Size{640, 480 + gui::kMenuBarHeight}));
  EXPECT_EQ(videoAreas.back(), (gui::Size{640, 480}));
  EXPECT_EQ(window->videoAreaSize(), (gui::Size{640, 480}));

  presentGrey();
  const gui::Window::Rect where = window->window().geometry();
  Rgb strip, border, picture;
  ASSERT_TRUE(pumpUntil([&] {
    strip = screenPixel(where.x + 600, where.y + 5);
    border = screenPixel(where.x + 600, where.y + gui::kMenuBarHeight - 1);
    picture = screenPixel(where.x + 320, where.y + 240);
    return near(strip, 0xF3F3F3) && near(border, 0xC8C8C8) && near(picture, 0x7F7F7F, 12);
  })) << "strip "
      << strip.r << "," << strip.g << "," << strip.b << " border " << border.r << " picture "
      << picture.r << "," << picture.g << "," << picture.b;

  // A click on "Remote" opens its popup under the entry.
  const gui::StripLayout layout = gui::layoutMenuStrip(model);
  ASSERT_EQ(model.bar[2].label, "Remote");
  const int remoteX = where.x + (layout.entries[2].left + layout.entries[2].right) / 2;
  ASSERT_TRUE(moveTo(remoteX, where.y + 10, true));
  gui::PopupMenu& popup = window->menu()->popup();
  ASSERT_TRUE(pumpUntil([&] { return popup.isOpen(); }));
  EXPECT_EQ(popup.openEntry(), 2);
  const gui::Window::Rect level0 = popup.levelRects().at(0);
  EXPECT_EQ(level0.x, where.x + layout.entries[2].left);
  EXPECT_EQ(level0.y, where.y + gui::kMenuBarHeight);
  Rgb edge;
  ASSERT_TRUE(pumpUntil([&] {
    edge = screenPixel(level0.x, level0.y + level0.height / 2);
    return near(edge, 0xC8C8C8);
  })) << "popup edge "
      << edge.r << "," << edge.g << "," << edge.b;

  // Hovering "Send Key" opens the keys; clicking "Home" sends the pair and closes the menu.
  ASSERT_EQ(model.bar[2].children[4].label, "Send Key");
  const gui::Point sendKey = *popup.itemCentre(0, 4);
  ASSERT_TRUE(moveTo(sendKey.x, sendKey.y));
  ASSERT_TRUE(pumpUntil([&] { return popup.levelRects().size() == 2; }));
  const gui::Point home = *popup.itemCentre(1, 0);
  ASSERT_TRUE(moveTo(home.x, home.y, true));
  std::vector<std::string> keysSent;
  ASSERT_TRUE(pumpUntil([&] {
    keysSent.clear();
    for (const std::string& text : peer().sentOn("input")) {
      const json m = json::parse(text);
      // An open popup holds the keyboard: the window's modifier releases (key code 0) come
      // first.
      if ((m["type"] == "keydown" || m["type"] == "keyup") && m["keyCode"] != 0) {
        keysSent.push_back(m["type"].get<std::string>() + " " + m["code"].get<std::string>() + " " +
                           std::to_string(m["keyCode"].get<int>()));
      }
    }
    return !popup.isOpen() && keysSent.size() >= 2;
  }));
  EXPECT_EQ(keysSent, (std::vector<std::string>{"keydown Home 36", "keyup Home 36"}));
  // Nothing of the menu's pointer traffic reached the host as clicks.
  for (const std::string& text : peer().sentOn("input")) {
    EXPECT_NE(json::parse(text)["type"], "mousedown") << text;
  }
}

TEST_F(SessionMenuDisplayTest, FullScreenShowsTheStripOnlyWhileThePointerIsAtTheTop) {
  window->toggleFullscreen();
  ASSERT_TRUE(pumpUntil([&] { return window->clientSize().width == 1920; }));
  EXPECT_FALSE(window->menu()->attached());
  EXPECT_EQ(window->videoAreaSize().height, window->clientSize().height);
  ASSERT_TRUE(moveTo(900, 300));
  EXPECT_FALSE(window->menu()->attached());
  ASSERT_TRUE(moveTo(900, 3));
  ASSERT_TRUE(pumpUntil([&] { return window->menu()->attached(); }));
  EXPECT_TRUE(window->menu()->shownByHover());
  EXPECT_EQ(videoAreas.back().height, window->clientSize().height - gui::kMenuBarHeight);
  // Within the strip and the margin below it, it stays.
  ASSERT_TRUE(moveTo(900, gui::kMenuBarHeight + SessionMenuView::kHoverHideMargin));
  EXPECT_TRUE(window->menu()->attached());
  ASSERT_TRUE(moveTo(900, 200));
  ASSERT_TRUE(pumpUntil([&] { return !window->menu()->attached(); }));
  EXPECT_EQ(videoAreas.back().height, window->clientSize().height);
  // A rebuild puts the strip back for good.
  window->setMenu(model);
  EXPECT_TRUE(window->menu()->attached());
  ASSERT_TRUE(moveTo(900, 400));
  EXPECT_TRUE(window->menu()->attached());
}

}  // namespace
}  // namespace quendix::viewer_windows
