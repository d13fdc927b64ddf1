/*
 * Feeds JSON messages to HostInput::handle and checks two things: the Outcome it returns and the
 * calls it makes on an input injector. RecordingInjector takes the place of the display and writes
 * each call down as a line of text, so comparing the list also checks the order. Fixture joins it
 * to a HostInput whose lookup knows two displays, so relative positions can be checked as desktop
 * pixels. The destruction test builds its HostInput in an inner scope instead, because it needs
 * the release before the final comparison.
 */
#include "host/HostInput.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/input/InputInjector.h"

namespace quendix::host {
namespace {

// Records what would reach the display, one line per call.
class RecordingInjector final : public platform::InputInjector {
 public:
  bool moveTo(int x, int y) override { return add("move " + std::to_string(x) + "," + std::to_string(y)); }
  bool button(int b, bool down) override {
    return add(std::string(down ? "down " : "up ") + std::to_string(b));
  }
  bool wheel(int notches) override { return add("wheel " + std::to_string(notches)); }
  bool key(std::string_view code, bool down) override {
    return add(std::string(down ? "key+ " : "key- ") + std::string(code));
  }
  bool typeText(std::string_view utf8) override { return add("type " + std::string(utf8)); }
  void releaseAll() override { add("release"); }

  std::vector<std::string> calls;
  // Returned by every call that has a result, after the call is recorded; a refused injection
  // therefore still shows in calls.
  bool ok = true;

 private:
  bool add(std::string call) {
    calls.push_back(std::move(call));
    return ok;
  }
};

// The injector comes first so that it is built before input and outlives it: input's destructor
// may still call releaseAll on it.
struct Fixture {
  RecordingInjector injector;
  // Display -1 (the streamed one) at (1920,0) 1280x720; display 1 at (0,0) 1920x1080.
  HostInput input{injector, [](int index) -> std::optional<InputGeometry> {
                    // A message without displayIndex is looked up as -1, so its x starts at 1920.
                    if (index == -1) return InputGeometry{1920, 0, 1280, 720};
                    if (index == 1) return InputGeometry{0, 0, 1920, 1080};
                    return std::nullopt;
                  }};
};

using Outcome = HostInput::Outcome;

TEST(HostInputTest, MessagesBecomeDisplayInput) {
  struct Case {
    const char* json;
    Outcome outcome;
    std::vector<std::string> calls;
  };
  // Positions scale to the display and stop at its last pixel: 0.5 and 0.25 on 1280x720 at x 1920
  // give 1920+640=2560 and 180, while 1.0 or more gives x 1920+1279=3199. A scroll of 120 is one
  // notch with the sign kept, so -240 is wheel -2, and 1e300 is cut to 20 notches. Presses and
  // scrolls move the pointer first, and a refused one must leave no move behind.
  const std::vector<Case> cases = {
      {R"({"altKey":false,"code":"KeyC","ctrlKey":true,"keyCode":67,"metaKey":false,"shiftKey":false,"type":"keydown"})",
       Outcome::Injected, {"key+ KeyC"}},
      {R"({"code":"ShiftLeft","keyCode":160,"type":"keyup"})", Outcome::Injected, {"key- ShiftLeft"}},
      // Letters without modifiers travel as text: their key events carry no code.
      {R"({"code":"","keyCode":65,"type":"keydown"})", Outcome::Ignored, {}},
      {R"({"code":"LaunchMail","keyCode":180,"type":"keydown"})", Outcome::Ignored, {}},
      {R"({"normalX":0.5,"normalY":0.25,"screenHeight":720,"screenWidth":1280,"type":"mousemove"})",
       Outcome::Injected, {"move 2560,180"}},
      // Coordinates from the peer are not clamped there: the far edge and beyond stay inside.
      {R"({"normalX":1.0,"normalY":-0.16666666666666666,"screenHeight":720,"screenWidth":1280,"type":"mousemove"})",
       Outcome::Injected, {"move 3199,0"}},
      {R"({"normalX":7.5,"normalY":2,"type":"mousemove"})", Outcome::Injected, {"move 3199,719"}},
      {R"({"button":2,"displayIndex":1,"normalX":0.5,"normalY":0.5,"type":"mousedown"})",
       Outcome::Injected, {"move 960,540", "down 2"}},
      {R"({"button":0,"normalX":0.0,"normalY":0.0,"type":"mouseup"})", Outcome::Injected,
       {"move 1920,0", "up 0"}},
      {R"({"button":4,"normalX":0.0,"normalY":0.0,"type":"mousedown"})", Outcome::Ignored, {}},
      {R"({"displayIndex":5,"normalX":0.1,"normalY":0.1,"type":"mousemove"})", Outcome::Ignored, {}},
      {R"({"deltaX":0.0,"deltaY":-240.0,"normalX":0.5,"normalY":0.5,"type":"scroll"})",
       Outcome::Injected, {"move 2560,360", "wheel -2"}},
      {R"({"deltaX":0.0,"deltaY":1e300,"normalX":0.5,"normalY":0.5,"type":"scroll"})",
       Outcome::Injected, {"move 2560,360", "wheel 20"}},
      {R"({"text":"Ağ€😀","type":"text-input"})", Outcome::Injected, {"type Ağ€😀"}},
      {R"({"key":"ctrl-alt-del","type":"special-key"})", Outcome::Injected,
       {"key+ ControlLeft", "key+ AltLeft", "key+ Delete", "key- Delete", "key- AltLeft",
        "key- ControlLeft"}},
      {R"({"key":"reboot","type":"special-key"})", Outcome::Ignored, {}},
      // Malformed members from a peer.
      {R"({"type":"keydown"})", Outcome::Malformed, {}},
      {R"({"code":5,"type":"keydown"})", Outcome::Malformed, {}},
      {R"({"normalX":"0.5","normalY":0.5,"type":"mousemove"})", Outcome::Malformed, {}},
      {R"({"normalY":0.5,"type":"mousemove"})", Outcome::Malformed, {}},
      {R"({"button":0,"displayIndex":"1","normalX":0.5,"normalY":0.5,"type":"mousedown"})",
       Outcome::Malformed, {}},
      {R"({"deltaY":"down","normalX":0.5,"normalY":0.5,"type":"scroll"})", Outcome::Malformed, {}},
      {R"({"text":7,"type":"text-input"})", Outcome::Malformed, {}},
      // Not input: routed elsewhere by the caller.
      {R"({"enable":true,"type":"block-input"})", Outcome::NotInput, {}},
      {R"({"type":"request-keyframe"})", Outcome::NotInput, {}},
      {R"([1,2])", Outcome::NotInput, {}},
      {R"({"type":3})", Outcome::NotInput, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Built anew for each case, so a held key or a part of a wheel notch cannot reach the next
    // one.
    Fixture f;
    EXPECT_EQ(f.input.handle(nlohmann::json::parse(c.json), true), c.outcome);
    EXPECT_EQ(f.injector.calls, c.calls);
    f.injector.calls.clear();
  }
}

TEST(HostInputTest, OverlongTextIsRefused) {
  Fixture f;
  // One byte over the limit; 'a' is one byte in UTF-8, so the count is exact. The text is refused
  // whole, not cut to fit.
  nlohmann::json message = {{"type", "text-input"},
                            {"text", std::string(HostInput::kMaxTextBytes + 1, 'a')}};
  EXPECT_EQ(f.input.handle(message, true), Outcome::Malformed);
  EXPECT_TRUE(f.injector.calls.empty());
}

// Smooth wheels send fractions of a notch; they add up rather than vanish.
TEST(HostInputTest, WheelFractionsAddUp) {
  Fixture f;
  // 40 is a third of the 120 that makes a notch, so six messages add up to 240, or 2 notches.
  // Rounding each message by itself would give 0.
  const nlohmann::json third = {{"type", "scroll"}, {"deltaX", 0.0}, {"deltaY", 40.0},
                                {"normalX", 0.0},   {"normalY", 0.0}};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.input.handle(third, true), Outcome::Injected);
  int notches = 0;
  for (const auto& call : f.injector.calls) {
    // Scrolls also record moves, so only lines that begin with the prefix count, and substr(6)
    // skips it. Just the sum is checked, not which message completes a notch.
    if (call.rfind("wheel ", 0) == 0) notches += std::stoi(call.substr(6));
  }
  EXPECT_EQ(notches, 2);
}

// Without the right to control the computer nothing is injected, and what the viewer held
// down when the right was taken away is let go.
TEST(HostInputTest, RevokedInputReleasesWhatIsHeld) {
  Fixture f;
  const auto down = nlohmann::json::parse(R"({"code":"ShiftLeft","keyCode":160,"type":"keydown"})");
  EXPECT_EQ(f.input.handle(down, true), Outcome::Injected);
  // The refused repeat of the key triggers the release. The move after it finds nothing held, so
  // it adds no second release.
  EXPECT_EQ(f.input.handle(down, false), Outcome::NotAllowed);
  EXPECT_EQ(f.input.handle(nlohmann::json::parse(R"({"normalX":0.5,"normalY":0.5,"type":"mousemove"})"), false),
            Outcome::NotAllowed);
  EXPECT_EQ(f.injector.calls, (std::vector<std::string>{"key+ ShiftLeft", "release"}));
}

TEST(HostInputTest, ReleasesOnDestructionOnlyWhenSomethingWasPressed) {
  RecordingInjector injector;
  const auto lookup = [](int) -> std::optional<InputGeometry> { return InputGeometry{0, 0, 100, 100}; };
  {
    HostInput input(injector, lookup);
    input.handle(nlohmann::json::parse(R"({"normalX":0.5,"normalY":0.5,"type":"mousemove"})"), true);
  }
  EXPECT_EQ(injector.calls, (std::vector<std::string>{"move 50,50"}));
  injector.calls.clear();
  {
    // Button 0 is still down when the scope ends, so the destructor has to let it go.
    HostInput input(injector, lookup);
    input.handle(nlohmann::json::parse(R"({"button":0,"normalX":0.5,"normalY":0.5,"type":"mousedown"})"), true);
  }
  EXPECT_EQ(injector.calls, (std::vector<std::string>{"move 50,50", "down 0", "release"}));
}

TEST(HostInputTest, ARefusedInjectionIsReported) {
  Fixture f;
  // The code is known and the right is given, so Failed can come only from the injector's false,
  // unlike Ignored, where no call is made.
  f.injector.ok = false;
  EXPECT_EQ(f.input.handle(nlohmann::json::parse(R"({"code":"KeyA","keyCode":65,"type":"keydown"})"), true),
            Outcome::Failed);
}

}  // namespace
}  // namespace quendix::host
