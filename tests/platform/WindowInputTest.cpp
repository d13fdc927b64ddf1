/*
 * Drives real windows with injected input and checks what the window layer reports back. xdotool
 * sends the input to a private X server, the event loop dispatches it to the window handlers, and
 * each handler appends a line of text to one log shared by both windows. A test therefore injects,
 * pumps the loop until a condition holds or time runs out, then compares log lines, clearing the
 * log first where older lines would confuse the result. Wheel fractions and minimising go in
 * through SDL's queue instead, and cursor images are read back from the X server over a separate
 * connection.
 */
#include <gtest/gtest.h>
#include <SDL.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/KeyTranslator.h"
#include "platform/gui/NativeCursor.h"
#include "platform/gui/Window.h"

namespace quendix::platform::gui {
namespace {

using namespace std::chrono_literals;

std::string hex(uint32_t vk) {
  // Padding to two digits keeps the log lines uniform: 0x0D becomes "0D", not "D".
  char text[8];
  std::snprintf(text, sizeof text, "%02X", vk);
  return text;
}

// The modifier order is fixed as shift, ctrl, alt, meta, and the expected strings rely on it: vk
// 0x45 pressed with ctrl and alt held gives "key 45 down ctrl alt".
std::string describe(const KeyEvent& key) {
  std::string mods;
  if (key.modifiers.shift) mods += " shift";
  if (key.modifiers.ctrl) mods += " ctrl";
  if (key.modifiers.alt) mods += " alt";
  if (key.modifiers.meta) mods += " meta";
  return "key " + hex(key.vk) + (key.down ? " down" : " up") + mods;
}

// Real input through the X server (xdotool's XTEST) into real windows, on a server of the
// test's own so that nothing else moves the pointer or takes the keyboard meanwhile.
class WindowInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping inside SetUp keeps the test body from running, but TearDown still runs, so it has
    // to cope with pointers that were never filled.
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // This has to come before the loop is created. The xdotool and setxkbmap child processes
    // inherit the variable, and shownCursor's xcb_connect reads it too, so they all reach the same
    // server.
    setenv("DISPLAY", xvfb_.name().c_str(), 1);
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    std::string error;
    loop_ = EventLoop::create(&error);
    ASSERT_NE(loop_, nullptr) << error;
    first_ = open("Input one", 100, 100);
    ASSERT_NE(first_, nullptr);
    // Waiting for the first expose makes sure the window is really on the screen before a test
    // aims input at it.
    ASSERT_TRUE(pumpUntil([&] { return seen("expose Input one"); })) << all();
  }

  void TearDown() override {
    // Windows go before the loop they were created on. The server outlives them all, because xvfb_
    // is a member and is destroyed after TearDown.
    second_.reset();
    first_.reset();
    loop_.reset();
  }

  // Creates and shows a 400x300 window whose handlers write to events_. Returns null if creation
  // fails, so callers assert on the result before using it.
  std::unique_ptr<Window> open(const std::string& title, int x, int y) {
    WindowSpec spec{title, x, y, 400, 300, true, Colour{40, 40, 40}};
    WindowHandlers handlers;
    // The helpers are captured by value because the handlers live on after this function returns.
    // They hold the fixture's address, so the windows must not outlive the fixture.
    auto record = [this, title](const std::string& line) { events_.push_back(line); };
    auto at = [](int x, int y) { return " " + std::to_string(x) + "," + std::to_string(y); };
    handlers.onKey = [record](Window&, const KeyEvent& key) { record(describe(key)); };
    handlers.onText = [record](Window&, const std::string& text) { record("text " + text); };
    handlers.onMouseMove = [record, at](Window&, int x, int y) { record("move" + at(x, y)); };
    handlers.onButton = [record, at](Window&, int button, bool down, int x, int y, int clicks) {
      record("button " + std::to_string(button) + (down ? " down" : " up") + at(x, y) +
             " clicks " + std::to_string(clicks));
    };
    handlers.onWheel = [record, at](Window&, int delta, int x, int y) {
      record("wheel " + std::to_string(delta) + at(x, y));
    };
    // Focus and expose lines carry the title because both windows write to the same log. Key,
    // text, mouse and resize lines do not, so they cannot be told apart by window.
    handlers.onFocus = [record, title](Window&, bool focused) {
      record((focused ? "focus in " : "focus out ") + title);
    };
    handlers.onResize = [record](Window&, int w, int h) {
      record("resize " + std::to_string(w) + "x" + std::to_string(h));
    };
    handlers.onExpose = [record, title](Window&) { record("expose " + title); };
    handlers.onMinimised = [record](Window&, bool minimised) {
      record(minimised ? "minimised" : "restored");
    };
    std::unique_ptr<Window> window = Window::create(*loop_, spec, std::move(handlers));
    if (window) window->show();
    return window;
  }

  // Runs the loop until `done` holds, for at most `limit` of real time.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    // A timeout gives false without failing the test; the caller decides what that means. Passing
    // a condition that stays false turns this into a plain "process events for this long".
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool reached = false;
    // The condition is polled from a timer because run() blocks until quit() is called. The
    // callback refers to locals of this function, so the timer must be killed before returning.
    loop_->setTimer(99, 5ms, [&] {
      // The condition is tested before the deadline, so one that becomes true just as time runs
      // out still counts as reached.
      if (done()) {
        reached = true;
        loop_->quit(0);
      } else if (std::chrono::steady_clock::now() > deadline) {
        loop_->quit(1);
      }
    });
    loop_->run();
    loop_->killTimer(99);
    return reached;
  }

  // Suits pointer moves, where the final position matters and intermediate lines may come first.
  // seen() searches the whole log instead, so a line left from an earlier step satisfies it unless
  // events_ was cleared.
  bool lastIs(const std::string& line) const { return !events_.empty() && events_.back() == line; }
  bool seen(const std::string& line) const {
    return std::find(events_.begin(), events_.end(), line) != events_.end();
  }
  std::string all() const {
    std::string text;
    for (const auto& e : events_) text += e + "; ";
    return text;
  }

  static void xdotool(const std::string& arguments) {
    // A fatal assertion leaves just this helper, so the calling test carries on after a failed
    // command, with the failure recorded.
    ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
  }

  // Gives `title`'s window the keyboard and forgets what happened so far.
  void focus(const std::string& title) {
    // The name is a regular expression; the anchors make it match the whole title and not a longer
    // one containing it.
    xdotool("search --name '^" + title + "$' windowfocus --sync");
    // The search covers the log from its start and leaves it in place. Code that compares exact
    // lines afterwards clears events_ itself, as expectEvents does.
    ASSERT_TRUE(pumpUntil([&] {
      for (const auto& e : events_) {
        if (e == "focus in " + title) return true;
      }
      return false;
    }));
  }

  // Drives xdotool, then collects events until `expected`'s last line arrived (or time ran
  // out) and compares everything since the call.
  void expectEvents(const std::string& arguments, const std::vector<std::string>& expected) {
    SCOPED_TRACE(arguments);
    events_.clear();
    xdotool(arguments);
    // Only the number of lines is awaited, not their content, so a wrong line ends the wait early
    // and shows up in the comparison. The result is ignored because missing lines fail there as
    // well.
    pumpUntil([&] { return events_.size() >= expected.size(); }, 3s);
    pumpUntil([] { return false; }, 50ms);  // anything extra that would follow
    EXPECT_EQ(events_, expected);
  }

  // Declared first so that it is destroyed last, after the windows and the loop that talk to this
  // server.
  quendix::testing::PrivateXvfb xvfb_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<Window> first_;
  std::unique_ptr<Window> second_;
  std::vector<std::string> events_;
};

TEST_F(WindowInputTest, MouseMovesButtonsAndWheelArriveInClientPixels) {
  // The client area starts at 100,100 on the screen, so 150,160 arrives as 50,60. Parking the
  // pointer here also makes the first case below a real move.
  xdotool("mousemove 150 160");
  ASSERT_TRUE(pumpUntil([&] { return lastIs("move 50,60"); }));
  // The cases run in order and share the pointer position: after the first one it stays at
  // 170-100, 190-100 = 70,90. X buttons 1, 2 and 3 are reported as 0, 1 and 2. In the last case
  // the move both proves that the loop is still delivering and ends the wait, so a line from
  // button 6 or 8 would show as an extra entry.
  const struct {
    const char* xdotool;
    std::vector<std::string> expected;
  } cases[] = {
      {"mousemove 170 190", {"move 70,90"}},
      {"click 1", {"button 0 down 70,90 clicks 1", "button 0 up 70,90 clicks 1"}},
      {"click 2", {"button 1 down 70,90 clicks 1", "button 1 up 70,90 clicks 1"}},
      {"click 3", {"button 2 down 70,90 clicks 1", "button 2 up 70,90 clicks 1"}},
      // X delivers wheel notches as buttons 4 (away from the user) and 5.
      {"click 4", {"wheel 120 70,90"}},
      {"click 5", {"wheel -120 70,90"}},
      {"click --repeat 2 --delay 80 1",
       {"button 0 down 70,90 clicks 1", "button 0 up 70,90 clicks 1",
        "button 0 down 70,90 clicks 2", "button 0 up 70,90 clicks 2"}},
      // Horizontal wheel and the side buttons are not reported; the move afterwards is.
      {"click 6 click 8 mousemove 171 190", {"move 71,90"}},
  };
  for (const auto& c : cases) expectEvents(c.xdotool, c.expected);
}

TEST_F(WindowInputTest, KeysArriveAsVirtualKeysWithModifiersAndTextAfterThem) {
  // Key events go to the window with the keyboard focus, so it has to be set before injecting any.
  focus("Input one");
  // Modifiers show the state after the event itself: pressing shift already reads "shift",
  // releasing it does not, and a key released in between still carries it. Text follows the
  // key-down that produced it and precedes the key-up.
  const struct {
    const char* xdotool;
    std::vector<std::string> expected;
  } cases[] = {
      {"key a", {"key 41 down", "text a", "key 41 up"}},
      {"keydown shift keydown a keyup a keyup shift",
       {"key A0 down shift", "key 41 down shift", "text A", "key 41 up shift", "key A0 up"}},
      // Control characters never come as text.
      {"keydown ctrl keydown c keyup c keyup ctrl",
       {"key A2 down ctrl", "key 43 down ctrl", "key 43 up ctrl", "key A2 up"}},
      {"key Return", {"key 0D down", "key 0D up"}},
      {"keydown super keydown Right keyup Right keyup super",
       {"key 5B down meta", "key 27 down meta", "key 27 up meta", "key 5B up"}},
      // Num Lock is off on a fresh server: the keypad's 1 is End.
      {"key KP_End", {"key 23 down", "key 23 up"}},
  };
  for (const auto& c : cases) expectEvents(c.xdotool, c.expected);
}

TEST_F(WindowInputTest, AltGrOfTheLayoutArrivesAsLeftCtrlAroundRightAlt) {
  // The layout is changed for the whole server, which is harmless here because each test's fixture
  // starts its own.
  ASSERT_EQ(std::system("setxkbmap tr"), 0);
  focus("Input one");
  pumpUntil([] { return false; }, 200ms);  // the keymap change reaches the loop
  // One physical key yields two key-downs, Ctrl before Alt, and they are released in reverse.
  // Hence Alt's release still shows ctrl, and Ctrl's release shows nothing.
  expectEvents("keydown ISO_Level3_Shift key e keyup ISO_Level3_Shift",
               {"key A2 down ctrl", "key A5 down ctrl alt", "key 45 down ctrl alt", "text €",
                "key 45 up ctrl alt", "key A5 up ctrl", "key A2 up"});
  // Back on a layout without AltGr the right Alt comes alone (xdotool adds a left Alt of its
  // own around it, so only the absence of the synthetic Ctrl is compared).
  ASSERT_EQ(std::system("setxkbmap us"), 0);
  pumpUntil([] { return false; }, 200ms);
  // Without this the AltGr part's "key A2 down ctrl" would still be in the log and the check for
  // its absence would fail.
  events_.clear();
  xdotool("keydown Alt_R keyup Alt_R");
  EXPECT_TRUE(pumpUntil([&] { return seen("key A5 up"); })) << all();
  EXPECT_FALSE(seen("key A2 down ctrl")) << all();
}

TEST_F(WindowInputTest, FocusMovesBetweenWindowsAndResizesAreReported) {
  // At x 600 it lies clear of the first window, which ends at 100+400 = 500, so neither covers the
  // other.
  second_ = open("Input two", 600, 100);
  ASSERT_NE(second_, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return seen("expose Input two"); })) << all();
  focus("Input one");
  events_.clear();
  xdotool("search --name '^Input two$' windowfocus --sync");
  EXPECT_TRUE(pumpUntil([&] { return lastIs("focus in Input two"); }));
  EXPECT_EQ(events_, (std::vector<std::string>{"focus out Input one", "focus in Input two"}));

  events_.clear();
  first_->setSize(320, 200);
  // Looks at the first entry, so the resize must be the first thing reported after the log was
  // cleared.
  EXPECT_TRUE(pumpUntil([&] { return !events_.empty() && events_[0] == "resize 320x200"; }));
  EXPECT_EQ(first_->clientSize(), (Size{320, 200}));
}

// A focus loss is reported as such; keys still held are not released behind the owner's back
// (the owner sends the releases it wants).
TEST_F(WindowInputTest, AFocusLossReleasesNoHeldKeyByItself) {
  second_ = open("Input two", 600, 100);
  ASSERT_NE(second_, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return seen("expose Input two"); })) << all();
  focus("Input one");
  events_.clear();
  // The keys are pressed without being released, and the server keeps them down after this xdotool
  // process has ended.
  xdotool("keydown shift keydown b");
  ASSERT_TRUE(pumpUntil([&] { return seen("text B"); })) << all();
  xdotool("search --name '^Input two$' windowfocus --sync");
  ASSERT_TRUE(pumpUntil([&] { return seen("focus in Input two"); })) << all();
  // Released only after the focus has moved, so these key-ups belong after the cut made below.
  xdotool("keyup b keyup shift");
  pumpUntil([] { return false; }, 100ms);
  std::vector<std::string> beforeFocusIn;
  // Key lines do not name their window, so the log is cut where the second window gains focus;
  // releases after that point are not the first window's.
  for (const auto& e : events_) {
    if (e == "focus in Input two") break;
    beforeFocusIn.push_back(e);
  }
  // Auto-repeat may add further key-downs of B while it is held; no key-up may appear.
  std::erase_if(beforeFocusIn,
                [](const std::string& e) { return e == "key 42 down shift" || e == "text B"; });
  EXPECT_EQ(beforeFocusIn, (std::vector<std::string>{"key A0 down shift", "focus out Input one"}))
      << all();
}

TEST_F(WindowInputTest, PointerQueriesAndGeometryHelpers) {
  xdotool("mousemove 130 120");
  ASSERT_TRUE(pumpUntil([&] { return lastIs("move 30,20"); }));
  EXPECT_EQ(first_->pointerInClient(), (std::optional<Point>{Point{30, 20}}));
  EXPECT_EQ(Window::pointerGlobal(), (Point{130, 120}));
  // Outside the client area, which spans 100..500 by 100..400, so the query has to return no
  // position.
  xdotool("mousemove 900 900");
  ASSERT_TRUE(pumpUntil([&] { return first_->pointerInClient() == std::nullopt; }));

  Window::Rect display = first_->displayBoundsNearest();
  EXPECT_EQ(display.width, 1920);
  EXPECT_EQ(display.height, 1080);

  // Saved before the window is made to fill the display, so restoring must bring back the 400x300
  // it was opened with.
  SavedGeometry saved = first_->saveGeometry();
  EXPECT_EQ(saved.width, 400);
  EXPECT_FALSE(saved.maximised);
  first_->setBordered(false);
  first_->setGeometry(0, 0, 1920, 1080);
  EXPECT_EQ(first_->clientSize(), (Size{1920, 1080}));
  first_->setBordered(true);
  first_->restoreGeometry(saved);
  EXPECT_EQ(first_->clientSize(), (Size{400, 300}));
}

// The SDL id of the window titled `title` (tests only: the layer keeps SDL to itself).
uint32_t sdlWindowId(const std::string& title) {
  // SDL numbers windows upward from 1 and does not use 0 as an id, which leaves 0 free to mean
  // "not found". If titles repeat, the lowest id wins.
  for (uint32_t id = 1; id < 64; ++id) {
    SDL_Window* window = SDL_GetWindowFromID(id);
    if (window != nullptr && title == SDL_GetWindowTitle(window)) return id;
  }
  return 0;
}

// Wheel details X cannot produce (fractions, "natural scrolling") and window states a server
// without a window manager never reaches, fed through SDL's own queue.
TEST_F(WindowInputTest, WheelFractionsFlippedWheelsAndMinimiseMapAsTheRemoteExpects) {
  const uint32_t id = sdlWindowId("Input one");
  ASSERT_NE(id, 0u);
  // A notch is worth 120, so 0.5 gives 60. A flipped wheel has its sign turned back: -1.0 with
  // FLIPPED gives +120.
  const struct {
    const char* name;
    float preciseY;
    float preciseX;
    uint32_t direction;
    std::vector<std::string> expected;
  } wheels[] = {
      {"one notch away", 1.0f, 0, SDL_MOUSEWHEEL_NORMAL, {"wheel 120 12,34"}},
      {"one notch toward", -1.0f, 0, SDL_MOUSEWHEEL_NORMAL, {"wheel -120 12,34"}},
      {"half a notch on a touchpad", 0.5f, 0, SDL_MOUSEWHEEL_NORMAL, {"wheel 60 12,34"}},
      {"natural scrolling undone", -1.0f, 0, SDL_MOUSEWHEEL_FLIPPED, {"wheel 120 12,34"}},
      {"sideways only", 0.0f, 1.0f, SDL_MOUSEWHEEL_NORMAL, {}},
  };
  for (const auto& w : wheels) {
    SCOPED_TRACE(w.name);
    events_.clear();
    SDL_Event event{};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.windowID = id;
    event.wheel.preciseY = w.preciseY;
    event.wheel.preciseX = w.preciseX;
    // The integer field truncates, so half a notch is 0 here. That case can pass only if the
    // precise value is the one used.
    event.wheel.y = static_cast<int>(w.preciseY);
    event.wheel.direction = w.direction;
    event.wheel.mouseX = 12;
    event.wheel.mouseY = 34;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    // When nothing is expected, the size test alone would be true at once; the second condition
    // makes such a case wait the full 300 ms for a stray event.
    pumpUntil([&] { return events_.size() >= w.expected.size() && !w.expected.empty(); }, 300ms);
    EXPECT_EQ(events_, w.expected);
  }

  // Minimised means occluded for the render thread; restoring ends it.
  WindowSpec spec{"GL window", 0, 0, 200, 100, true, std::nullopt};
  spec.opengl = true;
  // Created with empty handlers, so this window adds nothing to events_.
  std::unique_ptr<Window> glWindow = Window::create(*loop_, spec, {});
  ASSERT_NE(glWindow, nullptr);
  std::unique_ptr<GlContext> context = GlContext::createFor(*glWindow);
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(context->occluded());  // created hidden
  glWindow->show();
  EXPECT_FALSE(context->occluded());
  // Pushing only queues the event; it takes effect once the loop runs, hence the pumping after
  // each push.
  auto push = [&](uint32_t windowId, SDL_WindowEventID what) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = windowId;
    event.window.event = what;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
  };
  push(sdlWindowId("GL window"), SDL_WINDOWEVENT_MINIMIZED);
  ASSERT_TRUE(pumpUntil([&] { return context->occluded(); }));
  push(sdlWindowId("GL window"), SDL_WINDOWEVENT_RESTORED);
  ASSERT_TRUE(pumpUntil([&] { return !context->occluded(); }));

  events_.clear();
  push(id, SDL_WINDOWEVENT_MINIMIZED);
  push(id, SDL_WINDOWEVENT_MINIMIZED);  // said twice, reported once
  push(id, SDL_WINDOWEVENT_RESTORED);
  // The restore is queued last, so by the time it is logged both minimise events have been handled
  // and a duplicate line would be visible.
  ASSERT_TRUE(pumpUntil([&] { return seen("restored"); }));
  EXPECT_EQ(events_, (std::vector<std::string>{"minimised", "restored"}));
  // The context was made for this window, so it goes first.
  context.reset();
  glWindow.reset();
}

// Pixels are stored row by row without padding, so argb[width - 1] ends the first row. It stays at
// zero size when the server gives no image.
struct ShownCursor {
  int width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<uint32_t> argb;
};

// The pointer image the X server shows now.
ShownCursor shownCursor() {
  ShownCursor shown;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  // XFixes requires a client to negotiate the version before its other requests; the reply itself
  // is not needed, but it is ours to free.
  xcb_xfixes_query_version_reply_t* version = xcb_xfixes_query_version_reply(
      connection, xcb_xfixes_query_version(connection, 4, 0), nullptr);
  free(version);
  xcb_xfixes_get_cursor_image_reply_t* reply = xcb_xfixes_get_cursor_image_reply(
      connection, xcb_xfixes_get_cursor_image(connection), nullptr);
  if (reply != nullptr) {
    shown.width = reply->width;
    shown.height = reply->height;
    shown.hotX = reply->xhot;
    shown.hotY = reply->yhot;
    const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
    // The pixel pointer points into the reply, so the data must be copied out before the reply is
    // freed.
    shown.argb.assign(pixels, pixels + reply->width * reply->height);
    free(reply);
  }
  xcb_disconnect(connection);
  return shown;
}

TEST_F(WindowInputTest, ColourAndSystemCursorsShowWhileThePointerIsOverTheWindow) {
  std::unique_ptr<CursorFactory> factory = CursorFactory::create();
  // 8×6 premultiplied BGRA with a short stride padding: opaque red left half, half-transparent
  // white right half.
  constexpr int kW = 8, kH = 6, kStride = kW * 4 + 8;
  // Rows are 8*4+8 = 40 bytes apart. The filler stays in the 8 padding bytes, so code that ignored
  // the stride would pull it into the image.
  std::vector<uint8_t> pixels(kStride * kH, 0xEE);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      uint8_t* p = &pixels[y * kStride + x * 4];
      if (x < kW / 2) {
        p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
      } else {
        // White at alpha 128, premultiplied: 255*128/255 = 128 in each colour channel, which reads
        // back as 0x80808080.
        p[0] = p[1] = p[2] = 128, p[3] = 128;
      }
    }
  }
  std::shared_ptr<NativeCursor> colour =
      factory->fromPremultipliedBgra(pixels.data(), kW, kH, kStride, 3, 99);
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour->hotY(), kH - 1);  // clamped into the image
  // A row needs 8*4 = 32 bytes, so a stride of 31 must be refused, as must the zero width below.
  EXPECT_EQ(factory->fromPremultipliedBgra(pixels.data(), kW, kH, kW * 4 - 1, 0, 0), nullptr);
  EXPECT_EQ(factory->fromPremultipliedBgra(pixels.data(), 0, kH, kStride, 0, 0), nullptr);

  xdotool("mousemove 150 150");
  ASSERT_TRUE(pumpUntil([&] { return first_->pointerInClient().has_value(); }));
  first_->setCursor(colour);
  ShownCursor shown;
  // The server is asked again on each tick, and shown keeps the latest answer for the checks that
  // follow.
  pumpUntil([&] { return (shown = shownCursor()).width == kW; }, 2s);
  ASSERT_EQ(shown.width, kW);
  EXPECT_EQ(shown.height, kH);
  EXPECT_EQ(shown.hotX, 3);
  EXPECT_EQ(shown.hotY, kH - 1);
  ASSERT_EQ(shown.argb.size(), static_cast<size_t>(kW * kH));
  EXPECT_EQ(shown.argb[0], 0xFFFF0000u);
  EXPECT_EQ(shown.argb[kW - 1], 0x80808080u);  // premultiplied, as X keeps it

  // Every system shape exists, is shared, and replaces the colour one.
  std::shared_ptr<NativeCursor> hand = factory->system(SystemCursor::Hand);
  ASSERT_NE(hand, nullptr);
  for (int kind = 0; kind < kSystemCursorCount; ++kind) {
    SCOPED_TRACE(kind);
    auto cursor = factory->system(static_cast<SystemCursor>(kind));
    ASSERT_NE(cursor, nullptr);
    // Comparing pointers shows that asking twice for a shape returns the same object, not an equal
    // copy.
    EXPECT_EQ(cursor, factory->system(static_cast<SystemCursor>(kind)));
  }
  first_->setCursor(hand);
  pumpUntil([&] { return shownCursor().width != kW; }, 2s);
  EXPECT_NE(shownCursor().argb, shown.argb);
  first_->setCursor(nullptr);  // the default arrow; the colour cursor can go now
  colour.reset();
}

}  // namespace
}  // namespace quendix::platform::gui
