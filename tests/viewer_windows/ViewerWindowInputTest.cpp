// The viewer window's input rules on a real controller whose peer link records what goes out
// on the "input" channel; no display is needed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "viewer/ViewerControllerTestSupport.h"
#include "viewer_windows/RemoteInput.h"
#include "viewer_windows/ViewerWindow.h"
#include "viewer_windows/ViewerWindowInput.h"

namespace quendix::viewer_windows {
namespace {

using nlohmann::json;
using viewer::test::ControllerFixture;

// Feeds synthetic key, text, mouse and focus events to a ViewerInputRouter and compares the JSON
// messages recorded on the peer with expected lines. The fixture opens a session, then hands the
// router a target made of the controller and one shared key record, so a test can change the
// keyboard mode or disconnect between two events and see the next one treated differently. Host
// state such as screen size, grants and overrides is set by feeding control messages to the
// controller. Mouse capture, fullscreen toggles and the client size go through hooks that the
// fixture answers itself. The last tests cover focus tracking, window geometry and titles without
// a session.
constexpr uint32_t kShiftLeft = 0xA0;
constexpr uint32_t kCtrlLeft = 0xA2;
constexpr uint32_t kAltRight = 0xA5;

// The argument order follows the fields of Modifiers: shift, ctrl, alt, meta. AltGr is written as
// ctrl and alt both true.
Modifiers mods(bool shift, bool ctrl, bool alt, bool meta = false) {
  return Modifiers{shift, ctrl, alt, meta};
}

// Joins a live test session to the router's collaborators. The router reaches keys, focus,
// clientSize, captures and fullscreenToggles through pointers or captured this, so they are
// members here and outlive each router a test builds.
class ViewerWindowInputTest : public ControllerFixture {
 protected:
  void SetUp() override {
    openSession();
    // Empties the record after the session has opened, so that the exact comparisons in the tests
    // see just the messages their own events cause.
    peer().clearSent();
    // The target holds a pointer to keys, not a copy: assigning to keys or keys.mode later changes
    // what an existing router sees.
    target = InputTarget{controller.get(), &keys};
  }
  void control(const json& message) { controller->controlMessages().handle(message); }
  void remoteScreen(int width, int height) {
    control({{"type", "screen-info"}, {"width", width}, {"height", height}});
  }
  std::vector<std::string> sent() { return peer().sentOn("input"); }
  // The "type" and "code" or "text" of each message, for sequences where the rest is noise.
  std::vector<std::string> summary() {
    // Reduces each message to one line. A keydown of 0x41 without a code becomes "keydown 65 ''",
    // a text message "text-input 'A'", and a message with neither field just its type, such as
    // "mousemove". Modifiers and coordinates are lost, so tests that care about those compare
    // sent() instead.
    std::vector<std::string> out;
    for (const std::string& text : sent()) {
      const json m = json::parse(text);
      std::string line = m["type"].get<std::string>();
      if (m.contains("code"))
        line += " " + std::to_string(m["keyCode"].get<int>()) + " '" +
                m["code"].get<std::string>() + "'";
      if (m.contains("text")) line += " '" + m["text"].get<std::string>() + "'";
      out.push_back(line);
    }
    return out;
  }
  // Builds a router on the shared target and focus. The default 800x800 client area is square, so
  // a 16:9 remote screen is letterboxed in it.
  ViewerInputRouter router(ViewerInputRouter::ClientSize client = {800, 800}) {
    ViewerInputRouter::Hooks hooks;
    // Reads the member when the hook is called, which is why clientSize can be assigned after the
    // lambda is made. A later router() call therefore also changes the size seen by routers built
    // earlier.
    hooks.clientSize = [this] { return clientSize; };
    hooks.captureMouse = [this](bool on) { captures.push_back(on); };
    hooks.toggleFullscreen = [this] { ++fullscreenToggles; };
    clientSize = client;
    return ViewerInputRouter(target, &focus, std::move(hooks));
  }

  KeyBookkeeping keys;
  InputTarget target;
  SessionFocus focus{nullptr};
  ViewerInputRouter::ClientSize clientSize;
  // One entry for each captureMouse call, in order: true for taking the pointer, false for letting
  // it go.
  std::vector<bool> captures;
  int fullscreenToggles = 0;
};

TEST_F(ViewerWindowInputTest, GoldenLinesByteForByte) {
  remoteScreen(1920, 1080);
  ViewerInputRouter input = router({800, 800});
  input.onKey(kCtrlLeft, true, mods(false, true, false));
  // With Ctrl held, the letter goes out with its code, "KeyC", although the default mode sends
  // plain letters with an empty code and leaves the character to the text message.
  input.onKey(0x43, true, mods(false, true, false));
  input.onText("\x03");  // Ctrl+C's control character is not text
  input.onMouseMove(400, 100);
  input.onButton(0, true, 400, 100);
  // The wheel's sign is turned round on the way out: 120 here becomes a deltaY of -120.0.
  input.onWheel(120, 400, 100);
  // The keys of each object are in alphabetical order because nlohmann::json sorts them by
  // default. The 1920x1080 picture is 800x450 in the square client area, below a bar of 175, so y
  // = 100 gives (100 - 175) / 450 = -0.1666. The screen size travels with the move but not with
  // the button or wheel messages.
  const std::vector<std::string> expected = {
      R"({"altKey":false,"code":"ControlLeft","ctrlKey":true,"keyCode":162,"metaKey":false,"shiftKey":false,"type":"keydown"})",
      R"({"altKey":false,"code":"KeyC","ctrlKey":true,"keyCode":67,"metaKey":false,"shiftKey":false,"type":"keydown"})",
      R"({"normalX":0.5,"normalY":-0.16666666666666666,"screenHeight":1080,"screenWidth":1920,"type":"mousemove"})",
      R"({"button":0,"normalX":0.5,"normalY":-0.16666666666666666,"type":"mousedown"})",
      R"({"deltaX":0.0,"deltaY":-120.0,"normalX":0.5,"normalY":-0.16666666666666666,"type":"scroll"})",
  };
  EXPECT_EQ(sent(), expected);
}

TEST_F(ViewerWindowInputTest, ClientToRemoteFitsTheRemoteScreenUnclamped) {
  // Each row is a client point, the client size, the remote size and the expected result. For the
  // pillarbox row the scale is 600 / 1920 = 0.3125, so the picture is 1080 * 0.3125 = 337.5 wide
  // with bars of (1000 - 337.5) / 2 = 331.25. Points over the bars or outside the window give
  // values below 0 or above 1, and a zero or negative dimension gives the point 0, 0.
  const struct {
    int x, y, cw, ch, rw, rh;
    double normX, normY;
  } cases[] = {
      {400, 100, 800, 800, 1920, 1080, 0.5, -75.0 / 450.0},  // letterbox: bars of 175 px
      {0, 175, 800, 800, 1920, 1080, 0.0, 0.0},
      {800, 625, 800, 800, 1920, 1080, 1.0, 1.0},
      {100, 300, 1000, 600, 1080, 1920, (100 - 331.25) / 337.5, 0.5},  // pillarbox
      {-10, 900, 1920, 1080, 1920, 1080, -10.0 / 1920, 900.0 / 1080},  // outside the window
      {400, 100, 800, 800, 0, 1080, 0.0, 0.0},  // remote size not reported yet
      {400, 100, 800, 800, 1920, 0, 0.0, 0.0},
      {400, 100, 0, 800, 1920, 1080, 0.0, 0.0},  // minimised: no client area, no NaN
      {400, 100, 800, 0, 1920, 1080, 0.0, 0.0},
      {400, 100, -5, -5, 1920, 1080, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " in " << c.cw << "x" << c.ch
                                      << " of " << c.rw << "x" << c.rh);
    const RemotePoint p = clientToRemote(c.x, c.y, c.cw, c.ch, c.rw, c.rh);
    EXPECT_TRUE(std::isfinite(p.normX) && std::isfinite(p.normY));
    EXPECT_NEAR(p.normX, c.normX, 1e-6);
    EXPECT_NEAR(p.normY, c.normY, 1e-6);
  }
}

// A zero client size would divide by zero, and nlohmann::json writes a NaN as null. The expected
// lines pin a plain 0.0, and show that the messages are still sent.
TEST_F(ViewerWindowInputTest, MinimisedWindowSendsZeroNotNull) {
  remoteScreen(1920, 1080);
  ViewerInputRouter input = router({0, 0});
  input.onMouseMove(10, 10);
  input.onButton(2, true, 10, 10);
  EXPECT_EQ(
      sent(),
      (std::vector<std::string>{
          R"({"normalX":0.0,"normalY":0.0,"screenHeight":1080,"screenWidth":1920,"type":"mousemove"})",
          R"({"button":2,"normalX":0.0,"normalY":0.0,"type":"mousedown"})"}));
}

// Runs short scripts of key, text and mode steps and checks which keys carry a code and which
// characters are sent as text. A character must reach the host once: either its key carries a code
// and the text is dropped, or the code is empty and the text is sent.
TEST_F(ViewerWindowInputTest, KeySequencesOfBothModes) {
  struct Step {
    enum Kind { kDown, kUp, kText, kMode } kind;
    uint32_t vk;
    Modifiers mods;
    const char* text;
  };
  const auto down = [](uint32_t vk, Modifiers m) { return Step{Step::kDown, vk, m, ""}; };
  const auto up = [](uint32_t vk, Modifiers m) { return Step{Step::kUp, vk, m, ""}; };
  const auto text = [](const char* t) { return Step{Step::kText, 0, {}, t}; };
  // The mode's numeric value rides in the vk field, and the kMode step casts it back to
  // KeyboardMode.
  const auto mode = [](KeyboardMode m) {
    return Step{Step::kMode, static_cast<uint32_t>(m), {}, ""};
  };
  // In the numpad case, 0x61 goes out as "Numpad1", so the "1" that follows is swallowed, while
  // the "1" after the top-row key 0x31 is sent because that key had no code. In the mode-change
  // case, 0x41 went down with an empty code and must come up with the same one, whereas 0x42,
  // which has no recorded press, gets the code of the new mode. In the last case "ok\xFF" still
  // yields its two valid characters.
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  } cases[] = {
      {"shift+A in translate mode",
       {down(kShiftLeft, mods(true, false, false)), down(0x41, mods(true, false, false)), text("A"),
        up(0x41, mods(true, false, false)), up(kShiftLeft, mods(false, false, false))},
       {"keydown 160 'ShiftLeft'", "keydown 65 ''", "text-input 'A'", "keyup 65 ''",
        "keyup 160 'ShiftLeft'"}},
      {"AltGr+E gives the third-level character as text",
       {down(kCtrlLeft, mods(false, true, false)), down(kAltRight, mods(false, true, true)),
        down(0x45, mods(false, true, true)), text("\xE2\x82\xAC"),
        up(0x45, mods(false, true, true)), up(kAltRight, mods(false, true, false)),
        up(kCtrlLeft, mods(false, false, false))},
       {"keydown 162 'ControlLeft'", "keydown 165 'AltRight'", "keydown 69 ''",
        "text-input '\xE2\x82\xAC'", "keyup 69 ''", "keyup 165 'AltRight'",
        "keyup 162 'ControlLeft'"}},
      {"numpad 1 drops exactly its own character",
       {down(0x61, {}), text("1"), up(0x61, {}), down(0x31, {}), text("1")},
       {"keydown 97 'Numpad1'", "keyup 97 'Numpad1'", "keydown 49 ''", "text-input '1'"}},
      {"combination mode drops text after every coded key",
       {mode(KeyboardMode::kSendCombinations), down(0x41, {}), text("a"), text("b"), down(0xDF, {}),
        text("!")},
       {"keydown 65 'KeyA'", "keydown 223 ''", "text-input '!'"}},
      {"Enter, Tab and Backspace travel as codes, their characters do not",
       {down(0x0D, {}), text("\r"), down(0x09, {}), text("\t"), down(0x08, {}), text("\b")},
       {"keydown 13 'Enter'", "keydown 9 'Tab'", "keydown 8 'Backspace'"}},
      {"a key held across a mode change is released with its own code",
       {down(0x41, {}), mode(KeyboardMode::kSendCombinations), up(0x41, {}), up(0x42, {})},
       {"keydown 65 ''", "keyup 65 ''", "keyup 66 'KeyB'"}},
      {"auto-repeat key-downs are sent like the first",
       {down(0x26, {}), down(0x26, {}), up(0x26, {})},
       {"keydown 38 'ArrowUp'", "keydown 38 'ArrowUp'", "keyup 38 'ArrowUp'"}},
      {"F13 and the context-menu key carry no code",
       {down(0x7C, {}), down(0x5D, {})},
       {"keydown 124 ''", "keydown 93 ''"}},
      {"text outside the BMP is one whole character",
       {text("\xF0\x9F\x98\x80"), text("a\xC3\xA9")},
       {"text-input '\xF0\x9F\x98\x80'", "text-input 'a'", "text-input '\xC3\xA9'"}},
      {"malformed UTF-8 is dropped",
       {text("\xC3"), text("\xED\xA0\x80"), text("\xC0\xAF"), text("ok\xFF"), text("z")},
       {"text-input 'o'", "text-input 'k'", "text-input 'z'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().clearSent();
    // Puts the mode, the pressed keys and the pending character rule back to their defaults, so a
    // case that ends in combination mode or with a key down cannot affect the next one.
    keys = KeyBookkeeping{};
    ViewerInputRouter input = router();
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kDown:
          input.onKey(step.vk, true, step.mods);
          break;
        case Step::kUp:
          input.onKey(step.vk, false, step.mods);
          break;
        case Step::kText:
          input.onText(step.text);
          break;
        case Step::kMode:
          keys.mode = static_cast<KeyboardMode>(step.vk);
          break;
      }
    }
    EXPECT_EQ(summary(), c.expected);
  }
}

TEST_F(ViewerWindowInputTest, FocusLossReleasesTheEightModifiersInOrder) {
  ViewerInputRouter input = router();
  input.onKey(0x41, true, mods(false, true, false));  // held across the blur
  peer().clearSent();
  input.onFocus(false);
  std::vector<std::string> expected;
  // The order of this list is part of the check, since the whole vector is compared. These
  // releases carry keyCode 0 and all modifier flags false, even though Ctrl was reported down with
  // the key before.
  for (const char* code : {"ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft",
                           "AltRight", "MetaLeft", "MetaRight"}) {
    expected.push_back(
        std::string(R"({"altKey":false,"code":")") + code +
        R"(","ctrlKey":false,"keyCode":0,"metaKey":false,"shiftKey":false,"type":"keyup"})");
  }
  EXPECT_EQ(sent(), expected);
  // The pressed-key record stays: the held key is released later with its recorded code.
  EXPECT_EQ(keys.pressedCount(), 1u);
  peer().clearSent();
  input.onFocus(true);
  EXPECT_TRUE(sent().empty());

  // Each release goes through the permission gate.
  control({{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 1000}});
  // The clock has not moved since the override began, so its 1000 ms are still running and all
  // eight releases are held back.
  input.onFocus(false);
  EXPECT_TRUE(sent().empty());
}

// Replays one fixed set of events under each permission state. The ordinary input messages pass or
// stop together, while the special key goes out in every state tried here.
TEST_F(ViewerWindowInputTest, PermissionGateOverEveryInputMessage) {
  remoteScreen(1920, 1080);
  const auto everything = [&] {
    peer().clearSent();
    ViewerInputRouter input = router();
    // Ctrl is held so that the key carries the code "KeyA" in the default translate mode too.
    input.onKey(0x41, true, mods(false, true, false));
    input.onKey(0x41, false, mods(false, true, false));
    input.onText("x");
    input.onMouseMove(1, 1);
    input.onButton(1, true, 1, 1);
    input.onButton(1, false, 1, 1);
    input.onWheel(-120, 1, 1);
    input.onFocus(false);
    sendSpecialKey(controller.get(), "ctrl-alt-del");
    return summary();
  };
  const std::vector<std::string> all = {"keydown 65 'KeyA'",
                                        "keyup 65 'KeyA'",
                                        "text-input 'x'",
                                        "mousemove",
                                        "mousedown",
                                        "mouseup",
                                        "scroll",
                                        "keyup 0 'ControlLeft'",
                                        "keyup 0 'ControlRight'",
                                        "keyup 0 'ShiftLeft'",
                                        "keyup 0 'ShiftRight'",
                                        "keyup 0 'AltLeft'",
                                        "keyup 0 'AltRight'",
                                        "keyup 0 'MetaLeft'",
                                        "keyup 0 'MetaRight'",
                                        "special-key"};
  const std::vector<std::string> specialOnly = {"special-key"};

  // A host that has not announced the burst is taken to permit input from the start. Announcing it
  // closes the gate until a grant arrives, which is the next step.
  EXPECT_EQ(everything(), all) << "no permission burst announced";
  control({{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}});
  EXPECT_EQ(everything(), specialOnly) << "burst announced, grant not yet received";
  control({{"type", "input-control"}, {"granted", true}});
  EXPECT_EQ(everything(), all) << "granted";
  control({{"type", "host-local-input-override"}, {"active", true}, {"holdMs", 500}});
  EXPECT_EQ(everything(), specialOnly) << "host-local override";
  // Advances by exactly the holdMs of 500, which pins the boundary: the override is already over
  // when the full time has passed, and the earlier grant applies again without a new message.
  clock.advanceMs(500);
  EXPECT_EQ(everything(), all) << "override over";
  control({{"type", "input-control"}, {"granted", false}});
  EXPECT_EQ(everything(), specialOnly) << "revoked";
}

// The burst is announced without a grant, so ordinary input would be held back here, yet
// block-input still goes out.
TEST_F(ViewerWindowInputTest, BlockInputIsAlwaysStoredAndSentUnderTheCommonGateOnly) {
  control({{"type", "host-capabilities"}, {"capabilities", {{"initialPermissionBurst", true}}}});
  setBlockInput(controller.get(), true);  // input not permitted: still sent
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"enable":true,"type":"block-input"})"});
  EXPECT_TRUE(controller->sessionSettings().blockRemoteInput);
  controller->disconnect();
  peer().clearSent();
  // Changing the stored value from true to false after the disconnect shows that the setting is
  // written even when no message can be sent.
  setBlockInput(controller.get(), false);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(controller->sessionSettings().blockRemoteInput);
}

TEST_F(ViewerWindowInputTest, NothingLeavesADisconnectedSessionAndKeysAreNotRecorded) {
  ViewerInputRouter input = router();
  controller->disconnect();
  // A numpad key is used because a recorded press would show twice: in the pressed count and in
  // lastKeyWasNumpad().
  input.onKey(0x61, true, {});
  EXPECT_FALSE(keys.lastKeyWasNumpad());
  EXPECT_EQ(keys.pressedCount(), 0u);
  input.onText("1");
  input.onMouseMove(5, 5);
  input.onButton(0, true, 5, 5);
  input.onButton(0, false, 5, 5);
  input.onWheel(120, 5, 5);
  input.onFocus(false);
  sendSpecialKey(controller.get(), "ctrl-alt-del");
  EXPECT_TRUE(peer().sentOn("input").empty());
  // The pointer is still held and let go locally.
  EXPECT_EQ(captures, (std::vector<bool>{true, false}));

  // No controller at all: nothing to send to, nothing breaks.
  ViewerInputRouter orphan(InputTarget{nullptr, &keys}, nullptr, {});
  // The orphan has no controller, no focus tracker and empty hooks. There is nothing to compare,
  // so these calls pass by returning without a crash.
  orphan.onKey(0x41, true, {});
  orphan.onText("a");
  orphan.onMouseMove(1, 1);
  orphan.onFocus(false);
}

TEST_F(ViewerWindowInputTest, CharacterDropRulesRunEvenWhileDisconnected) {
  keys.mode = KeyboardMode::kTranslateKeys;
  ViewerInputRouter input = router();
  // The press has to come before the disconnect, because a key pressed in a disconnected session
  // is not recorded and would leave no character pending.
  input.onKey(0x61, true, {});  // numpad 1 while connected: its character is pending
  controller->disconnect();
  input.onText("1");  // consumed by the drop rule although nothing can be sent
  EXPECT_FALSE(keys.lastKeyWasNumpad());
}

// The press toggles and the release does nothing, so one full stroke counts once. Neither half is
// sent, and the toggle also works after a disconnect because it is local to the window.
TEST_F(ViewerWindowInputTest, F11TogglesFullScreenAndNeverReachesTheHost) {
  ViewerInputRouter input = router();
  input.onKey(kFullscreenKey, true, {});
  input.onKey(kFullscreenKey, false, {});
  EXPECT_EQ(fullscreenToggles, 1);
  EXPECT_TRUE(sent().empty());
  controller->disconnect();
  input.onKey(kFullscreenKey, true, {});
  EXPECT_EQ(fullscreenToggles, 2);
}

TEST_F(ViewerWindowInputTest, ButtonsCaptureThePointerExceptTheRightOne) {
  remoteScreen(1920, 1080);
  ViewerInputRouter input = router({1920, 1080});
  // Buttons 0 and 1 each add a true and a false to captures, which makes the four expected
  // entries. Button 2 is sent to the host like the others but leaves the pointer free.
  for (int button : {0, 1, 2}) {
    input.onButton(button, true, 960, 540);
    input.onButton(button, false, 960, 540);
  }
  input.onButton(3, true, 960, 540);  // not a button the host knows
  EXPECT_EQ(captures, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(summary(), (std::vector<std::string>{"mousedown", "mouseup", "mousedown", "mouseup",
                                                 "mousedown", "mouseup"}));
  // Button messages from this window must not name a display; the check fails if the field appears
  // at all, whatever its value.
  for (const std::string& text : sent()) {
    EXPECT_FALSE(json::parse(text).contains("displayIndex")) << text;
  }
}

TEST(SessionFocusTest, AnyFocusedWindowKeepsTheSessionFocusedWhateverTheOrder) {
  SessionFocus focus(nullptr);
  // The two ints serve just as distinct addresses, since the tracker tells windows apart by
  // pointer.
  int viewer = 0;
  int sub = 0;
  focus.setFocused(&viewer, true);
  // Focus moves to the SubViewer, which hears of it before the viewer window does.
  focus.setFocused(&sub, true);
  // The late blur of the old window must remove that window alone. A single shared flag would end
  // up false here although the SubViewer has the focus.
  focus.setFocused(&viewer, false);
  EXPECT_TRUE(focus.anyFocused());
  focus.setFocused(&sub, false);
  EXPECT_FALSE(focus.anyFocused());
  focus.setFocused(&sub, false);  // repeated blur
  EXPECT_FALSE(focus.anyFocused());
}

TEST(ViewerWindowLayoutTest, InitialGeometry) {
  // Each dimension is capped at three quarters of the screen and the window is then centred: on
  // 1920x1080 the cap is 1440x810, placed at (1920 - 1440) / 2 = 240 and (1080 - 810) / 2 = 135. A
  // video size of zero or less takes the cap itself. Capping each dimension separately means the
  // 1000x2000 video opens at 1000x810, without its aspect ratio.
  const struct {
    int videoW, videoH, screenW, screenH;
    WindowGeometry expected;
  } cases[] = {
      {1920, 1080, 2560, 1440, {320, 180, 1920, 1080}},
      {1920, 1080, 1920, 1080, {240, 135, 1440, 810}},
      {0, -1, 1920, 1080, {240, 135, 1440, 810}},
      {1000, 2000, 1920, 1080, {460, 135, 1000, 810}},  // each dimension on its own
      {65535, 65535, 1920, 1080, {240, 135, 1440, 810}},
      {800, 600, 0, 0, {0, 0, 800, 600}},  // screen size unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.videoW << "x" << c.videoH << " on " << c.screenW << "x" << c.screenH);
    const WindowGeometry g = initialViewerGeometry(c.videoW, c.videoH, c.screenW, c.screenH);
    EXPECT_EQ(g.x, c.expected.x);
    EXPECT_EQ(g.y, c.expected.y);
    EXPECT_EQ(g.width, c.expected.width);
    EXPECT_EQ(g.height, c.expected.height);
  }
}

TEST(ViewerWindowLayoutTest, Titles) {
  // The screen index counts from zero and is shown from one, so index 1 reads "Screen 2". An empty
  // host name drops its separator too, and the last argument picks English or Turkish wording.
  EXPECT_EQ(buildViewerWindowTitle("OFFICE-PC", 1, true), "Quendix Viewer - OFFICE-PC - Screen 2");
  EXPECT_EQ(buildViewerWindowTitle("", 0, true), "Quendix Viewer - Screen 1");
  EXPECT_EQ(buildViewerWindowTitle("Çağrı'nın PC", 0, false),
            "Quendix Viewer - Çağrı'nın PC - Ekran 1");
}

}  // namespace
}  // namespace quendix::viewer_windows
