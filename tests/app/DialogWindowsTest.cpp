// Boxes and prompts are dialogs of the window that asked, under a real window manager (openbox
// on a private Xvfb): a message box is typed as a dialog and offers no minimise or maximise, and
// the problem-report prompt over a window is transient for it and holds that window's pointer
// and keys while it is up (a viewer window would otherwise send them to the host). The File
// Transfer window stays above the viewer window it belongs to and comes forward when chosen
// again.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PrivateOpenbox.h"
#include "PrivateXvfb.h"
#include "app/DiagnosticPrompt.h"
#include "app/FilePicker.h"
#include "app/FileTransferWindow.h"
#include "channels/FileTransferClient.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/MessageBox.h"
#include "platform/gui/Window.h"

namespace quendix::app {
namespace {

using namespace std::chrono_literals;
namespace gui = platform::gui;

// A read-only view of the X server's windows, on a connection of its own.
class XView {
 public:
  explicit XView(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XView() { xcb_disconnect(c_); }
  xcb_window_t root() const { return root_; }
  // The window the manager names active, 0 when none.
  xcb_window_t active() {
    const std::vector<uint32_t> a = list(root_, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    return a.empty() ? 0 : a[0];
  }
  bool hasState(xcb_window_t w, const char* state) {
    const std::vector<uint32_t> states = list(w, "_NET_WM_STATE", XCB_ATOM_ATOM);
    return std::count(states.begin(), states.end(), atom(state)) > 0;
  }
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(r);
    return a;
  }
  std::vector<uint32_t> list(xcb_window_t w, const char* property, xcb_atom_t type) {
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, atom(property), type, 0, 1024), nullptr);
    std::vector<uint32_t> out;
    if (p != nullptr && p->format == 32) {
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(p));
      out.assign(v, v + xcb_get_property_value_length(p) / 4);
    }
    free(p);
    return out;
  }
  std::string text(xcb_window_t w, const char* property) {
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr);
    std::string out;
    if (p != nullptr) {
      out.assign(static_cast<const char*>(xcb_get_property_value(p)),
                 static_cast<size_t>(xcb_get_property_value_length(p)));
    }
    free(p);
    return out;
  }
  // Where `w` stands among the managed windows, bottom first; -1 when not listed.
  int stackPlace(xcb_window_t w) {
    const std::vector<uint32_t> order = list(root_, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    const auto it = std::find(order.begin(), order.end(), w);
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
  }
  // The managed client window titled `title`, if the window manager lists one.
  std::optional<xcb_window_t> client(const std::string& title) {
    for (uint32_t w : list(root_, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
      if (text(w, "_NET_WM_NAME") == title || text(w, "WM_NAME") == title) return w;
    }
    return std::nullopt;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

class DialogWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    wm_ = std::make_unique<testing::PrivateOpenbox>(xvfb_.name());
    if (!wm_->running()) GTEST_SKIP() << "openbox could not be started";
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    for (const char* library :
         {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    }
    loop_ = gui::EventLoop::create();
    ASSERT_NE(loop_, nullptr);
    gui::WindowSpec spec;
    spec.title = "Dialog Owner";
    spec.x = 100;
    spec.y = 100;
    spec.width = 800;
    spec.height = 600;
    spec.background = gui::Colour{90, 90, 90};
    gui::WindowHandlers handlers;
    handlers.onMouseMove = [this](gui::Window&, int, int) { ++ownerMoves_; };
    handlers.onButton = [this](gui::Window&, int, bool down, int, int, int) {
      if (down) ++ownerPresses_;
    };
    handlers.onFocus = [this](gui::Window&, bool focused) { ownerFocused_ = focused; };
    handlers.onMinimised = [this](gui::Window&, bool minimised) {
      ownerMinimised_ = minimised;
      if (minimised) ownerWasMinimised_ = true;
    };
    owner_ = gui::Window::create(*loop_, spec, std::move(handlers));
    ASSERT_NE(owner_, nullptr);
    owner_->show();
    xview_ = std::make_unique<XView>(xvfb_.name());
    ASSERT_TRUE(pumpUntil([&] { return xview_->client("Dialog Owner").has_value(); }));
  }
  void TearDown() override {
    owner_.reset();
    loop_.reset();
    xview_.reset();
    wm_.reset();
  }

  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    loop_->setTimer(kPumpTimer, 10ms, [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop_->quit(0);
    });
    loop_->run();
    loop_->killTimer(kPumpTimer);
    return done();
  }
  int runWhilePumping(const std::string& command) {
    std::atomic<bool> finished{false};
    std::atomic<int> status{-1};
    std::thread runner([&] {
      status = std::system(("DISPLAY=" + xvfb_.name() + " timeout 60 " + command).c_str());
      finished = true;
    });
    (void)pumpUntil([&] { return finished.load(); }, 90s);
    runner.join();
    return status.load();
  }

  static constexpr gui::EventLoop::TimerId kPumpTimer = 0x7E57D001;
  static constexpr gui::EventLoop::TimerId kBoxTimer = 0x7E57D002;
  testing::PrivateXvfb xvfb_;
  std::unique_ptr<testing::PrivateOpenbox> wm_;
  std::unique_ptr<gui::EventLoop> loop_;
  std::unique_ptr<gui::Window> owner_;
  std::unique_ptr<XView> xview_;
  std::atomic<int> ownerMoves_{0};
  std::atomic<int> ownerPresses_{0};
  bool ownerFocused_ = false;
  bool ownerMinimised_ = false;
  bool ownerWasMinimised_ = false;
};

TEST_F(DialogWindowsTest, AMessageBoxIsADialogWithoutMinimiseOrMaximise) {
  gui::MessageBoxSpec spec;
  spec.title = "Dialog Box";
  spec.message = "Something happened.";
  spec.buttons = {{0, "OK", true, true}};
  std::vector<uint32_t> type, actions, motif;
  std::optional<xcb_window_t> box;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  loop_->setTimer(kBoxTimer, 20ms, [&] {
    const std::optional<gui::OpenMessageBox> open = gui::openMessageBox();
    if (!open) return;
    box = xview_->client("Dialog Box");
    if (box) {
      type = xview_->list(*box, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
      actions = xview_->list(*box, "_NET_WM_ALLOWED_ACTIONS", XCB_ATOM_ATOM);
      motif = xview_->list(*box, "_MOTIF_WM_HINTS", XCB_GET_PROPERTY_TYPE_ANY);
    }
    if (!actions.empty() || std::chrono::steady_clock::now() > deadline) {
      loop_->killTimer(kBoxTimer);
      open->window->requestClose();
    }
  });
  (void)gui::showMessageBox(*loop_, owner_.get(), spec, -1);
  loop_->killTimer(kBoxTimer);
  ASSERT_TRUE(box.has_value()) << "the window manager never listed the box";
  ASSERT_FALSE(actions.empty()) << "the window manager named no actions";
  EXPECT_EQ(type, std::vector<uint32_t>{xview_->atom("_NET_WM_WINDOW_TYPE_DIALOG")});
  for (const char* action : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"}) {
    EXPECT_EQ(std::count(actions.begin(), actions.end(), xview_->atom(action)), 0) << action;
  }
  // The frame's buttons follow the Motif decorations (openbox keeps minimising in its window
  // menu whatever a window asks, so the allowed actions cannot show the button): decorations
  // named, and neither "all" (bit 0), minimise (bit 5) nor maximise (bit 6) among them.
  ASSERT_GE(motif.size(), 3u) << "no Motif hints";
  EXPECT_NE(motif[0] & 2u, 0u) << "decorations not named";
  EXPECT_EQ(motif[2] & ((1u << 0) | (1u << 5) | (1u << 6)), 0u) << motif[2];
  EXPECT_EQ(std::count(actions.begin(), actions.end(), xview_->atom("_NET_WM_ACTION_CLOSE")), 1);
}

TEST_F(DialogWindowsTest, TheReportPromptHoldsItsOwnerAndIsTransientForIt) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  DiagnosticPromptWindow prompt(*loop_, {});
  std::optional<std::optional<std::string>> answer;
  prompt.show(owner_.get(), true,
              [&](std::optional<std::string> text) { answer = std::move(text); });
  ASSERT_TRUE(prompt.isOpen());
  const std::string title = prompt.window()->title();
  ASSERT_TRUE(pumpUntil([&] { return xview_->client(title).has_value(); }));
  const xcb_window_t promptId = *xview_->client(title);
  const xcb_window_t ownerId = *xview_->client("Dialog Owner");
  EXPECT_EQ(xview_->list(promptId, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW),
            std::vector<uint32_t>{ownerId});
  EXPECT_EQ(xview_->list(promptId, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM),
            std::vector<uint32_t>{xview_->atom("_NET_WM_WINDOW_TYPE_DIALOG")});

  // The pointer over the owner, away from the prompt in its middle: nothing reaches the owner.
  const gui::Window::Rect g = owner_->geometry();
  const std::string at = std::to_string(g.x + 30) + " " + std::to_string(g.y + 30);
  const std::string away = std::to_string(g.x + 60) + " " + std::to_string(g.y + 80);
  ownerMoves_ = 0;
  ownerPresses_ = 0;
  ASSERT_EQ(runWhilePumping("xdotool mousemove " + at + " sleep 0.2 mousemove " + away +
                            " sleep 0.2 click 1"),
            0);
  (void)pumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(ownerMoves_.load(), 0) << "pointer moves reached the owner under the prompt";
  EXPECT_EQ(ownerPresses_.load(), 0);

  // Closed, the owner hears the pointer again.
  prompt.window()->requestClose();
  ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
  ASSERT_EQ(runWhilePumping("xdotool mousemove " + at + " sleep 0.2 mousemove " + away), 0);
  EXPECT_TRUE(pumpUntil([&] { return ownerMoves_.load() > 0; }));
}

TEST_F(DialogWindowsTest, ThePickerIsADialogOfTheWindowThatAskedAndComesForwardOnAPress) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  const xcb_window_t ownerId = *xview_->client("Dialog Owner");
  ASSERT_TRUE(pumpUntil([&] { return ownerFocused_ && xview_->active() == ownerId; }))
      << "the owner never had the keyboard";
  const std::string title = "Select Recording Folder";
  std::optional<xcb_window_t> picker;
  std::vector<uint32_t> transientFor, type;
  std::thread clicker;
  std::atomic<bool> clicked{false};
  bool cameForward = false;
  const gui::Window::Rect g = owner_->geometry();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  loop_->setTimer(kBoxTimer, 20ms, [&] {
    const gui::Window* modal = loop_->modalWindow();
    if (modal == nullptr) return;
    if (!picker) {
      picker = xview_->client(title);
      if (!picker) return;
      transientFor = xview_->list(*picker, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW);
      type = xview_->list(*picker, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
      // A press on the owner, where the picker does not cover it.
      clicker = std::thread([&] {
        (void)std::system(("DISPLAY=" + xvfb_.name() + " timeout 20 xdotool mousemove --sync " +
                           std::to_string(g.x + 30) + " " + std::to_string(g.y + 30) + " click 1")
                              .c_str());
        clicked = true;
      });
      return;
    }
    cameForward = clicked && xview_->active() == *picker;
    if (cameForward || std::chrono::steady_clock::now() > deadline) {
      loop_->killTimer(kBoxTimer);
      const_cast<gui::Window*>(modal)->requestClose();
    }
  });
  EXPECT_EQ(runFilePicker(*loop_, folderPickerOptions(title, true)), std::nullopt);
  loop_->killTimer(kBoxTimer);
  if (clicker.joinable()) clicker.join();
  ASSERT_TRUE(picker.has_value()) << "the window manager never listed the picker";
  EXPECT_EQ(transientFor, std::vector<uint32_t>{ownerId}) << "not kept above its owner";
  EXPECT_EQ(type, std::vector<uint32_t>{xview_->atom("_NET_WM_WINDOW_TYPE_DIALOG")});
  EXPECT_TRUE(cameForward) << "a press on the owner left the picker behind";
  EXPECT_EQ(ownerPresses_.load(), 0) << "the owner acted under the picker";
}

TEST_F(DialogWindowsTest, TheReportPromptComesForwardWhenRaisedAgain) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  DiagnosticPromptWindow prompt(*loop_, {});
  prompt.show(
      owner_.get(), true, [](std::optional<std::string>) {},
      DiagnosticPromptWindow::OwnerInput::kLeave);
  const std::string title = prompt.window()->title();
  ASSERT_TRUE(pumpUntil([&] { return xview_->client(title).has_value(); }));
  const xcb_window_t promptId = *xview_->client(title);
  const xcb_window_t ownerId = *xview_->client("Dialog Owner");
  ASSERT_TRUE(pumpUntil([&] { return xview_->active() == promptId; }));
  // The owner takes the keyboard (a click on it, as the main window's own are); raised again,
  // the prompt comes forward.
  ASSERT_EQ(runWhilePumping("xdotool windowactivate --sync " + std::to_string(ownerId)), 0);
  ASSERT_TRUE(pumpUntil([&] { return xview_->active() == ownerId; }));
  prompt.raise();
  EXPECT_TRUE(pumpUntil([&] { return xview_->active() == promptId; }))
      << "the prompt stayed behind its owner";
  prompt.window()->requestClose();
}

// The session menu's File Transfer opens a window of the viewer window: a click on the viewer
// window's title bar does not bury it, and choosing it again brings it in front of whatever
// covers it.
TEST_F(DialogWindowsTest, TheFileTransferWindowStaysAboveItsViewerWindowAndComesForwardAgain) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  channels::FileTransferClient client;
  FileTransferWindowSlot slot(*loop_);
  slot.show(client, true, owner_.get());
  ASSERT_NE(slot.current(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return xview_->client("File Transfer").has_value(); }));
  const xcb_window_t fileId = *xview_->client("File Transfer");
  const xcb_window_t ownerId = *xview_->client("Dialog Owner");
  EXPECT_EQ(xview_->list(fileId, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW),
            std::vector<uint32_t>{ownerId});

  // The user clicks the viewer window's title bar.
  const gui::Window::Rect g = owner_->geometry();
  ASSERT_EQ(runWhilePumping("xdotool mousemove " + std::to_string(g.x + g.width - 120) + " " +
                            std::to_string(g.y - 8) + " sleep 0.2 click 1"),
            0);
  ASSERT_TRUE(pumpUntil([&] { return xview_->active() == ownerId; }))
      << "the click did not reach the viewer window's title bar";
  (void)pumpUntil([] { return false; }, 300ms);
  EXPECT_GT(xview_->stackPlace(fileId), xview_->stackPlace(ownerId))
      << "the File Transfer window went behind its viewer window";

  // Another window over both; File Transfer chosen again comes in front of it.
  gui::WindowSpec spec;
  spec.title = "Covering Window";
  spec.x = g.x;
  spec.y = g.y;
  spec.width = 1000;
  spec.height = 800;
  std::unique_ptr<gui::Window> cover = gui::Window::create(*loop_, spec, {});
  ASSERT_NE(cover, nullptr);
  cover->show();
  cover->raise();
  ASSERT_TRUE(pumpUntil([&] {
    const std::optional<xcb_window_t> c = xview_->client("Covering Window");
    return c && xview_->stackPlace(*c) > xview_->stackPlace(fileId);
  }));
  const xcb_window_t coverId = *xview_->client("Covering Window");
  slot.show(client, true, owner_.get());
  EXPECT_TRUE(pumpUntil([&] { return xview_->stackPlace(fileId) > xview_->stackPlace(coverId); }))
      << "File Transfer chosen again left its window under another";
  slot.closeAny();
  cover.reset();
}

TEST_F(DialogWindowsTest, AMinimisedPromptComesBackWithTheWindowItHolds) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  DiagnosticPromptWindow prompt(*loop_, {});
  prompt.show(owner_.get(), true, [](std::optional<std::string>) {});
  const std::string title = prompt.window()->title();
  ASSERT_TRUE(pumpUntil([&] { return xview_->client(title).has_value(); }));
  const xcb_window_t promptId = *xview_->client(title);
  const xcb_window_t ownerId = *xview_->client("Dialog Owner");
  // The window manager's minimise on the prompt (openbox offers it on every dialog, and takes
  // the owner along): both come back, so the held owner never vanishes under a hidden prompt.
  ASSERT_EQ(runWhilePumping("xdotool windowminimize " + std::to_string(promptId)), 0);
  EXPECT_TRUE(pumpUntil([&] {
    return ownerWasMinimised_ && !ownerMinimised_ &&
           !xview_->hasState(promptId, "_NET_WM_STATE_HIDDEN") &&
           !xview_->hasState(ownerId, "_NET_WM_STATE_HIDDEN");
  })) << "owner minimised "
      << ownerMinimised_ << ", seen minimised " << ownerWasMinimised_;
  prompt.window()->requestClose();
}

}  // namespace
}  // namespace quendix::app
