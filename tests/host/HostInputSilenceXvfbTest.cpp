// A viewer that vanishes holding keys or buttons: on a private Xvfb, what it pressed through
// XTest goes up once it has been silent for a few seconds (timed on a fake clock), while a viewer
// that keeps talking keeps what it holds.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "host/HostInput.h"
#include "platform/fake/FakeClock.h"
#include "platform/input/InputInjector.h"

namespace quendix::host {
namespace {

using nlohmann::json;

// X key codes (evdev + 8) of the keys the tests press.
constexpr uint8_t kControlLeft = 37;
constexpr uint8_t kAltLeft = 64;
constexpr uint8_t kKeyA = 38;
constexpr uint8_t kShiftLeft = 50;

// The server's view of the core keyboard and pointer, read on a connection of the test's own.
class XState {
 public:
  explicit XState(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~XState() { xcb_disconnect(c_); }
  XState(const XState&) = delete;
  XState& operator=(const XState&) = delete;

  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  bool keyDown(uint8_t keycode) const {
    xcb_query_keymap_reply_t* r = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
    const bool down = r && (r->keys[keycode / 8] & (1u << (keycode % 8))) != 0;
    std::free(r);
    return down;
  }
  bool leftButtonDown() const {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    xcb_query_pointer_reply_t* p =
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root), nullptr);
    const bool down = p && (p->mask & XCB_KEY_BUT_MASK_BUTTON_1) != 0;
    std::free(p);
    return down;
  }

 private:
  xcb_connection_t* c_;
};

// XTest requests travel on the injector's connection: waits (up to 10 s) until the server
// shows their effect.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(5000);
  }
  return true;
}

json keyEvent(const char* type, const char* code) { return json{{"type", type}, {"code", code}}; }
json buttonEvent(const char* type) {
  return json{{"type", type}, {"button", 0}, {"normalX", 0.5}, {"normalY", 0.5}};
}

class HostInputSilenceXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb did not start";
    std::string error;
    injector = platform::openXInputInjector(xvfb.name(), error);
    ASSERT_TRUE(injector) << error;
    state = std::make_unique<XState>(xvfb.name());
    ASSERT_TRUE(state->ok());
  }

  std::unique_ptr<HostInput> viewer() {
    return std::make_unique<HostInput>(
        *injector,
        [](int) -> std::optional<InputGeometry> {
          return InputGeometry{0, 0, 640, 480};
        },
        &clock);
  }

  quendix::testing::PrivateXvfb xvfb{640, 480};
  platform::FakeClock clock;
  std::unique_ptr<platform::InputInjector> injector;
  std::unique_ptr<XState> state;
};

// Ctrl+Alt+A and the left button held by a viewer that then says nothing: still down at the
// silence limit, up just past it, and released once only.
TEST_F(HostInputSilenceXvfbTest, KeysAndButtonsOfASilentViewerGoUp) {
  auto input = viewer();
  for (const char* code : {"ControlLeft", "AltLeft", "KeyA"}) {
    ASSERT_EQ(input->handle(keyEvent("keydown", code), true), HostInput::Outcome::Injected);
  }
  ASSERT_EQ(input->handle(buttonEvent("mousedown"), true), HostInput::Outcome::Injected);
  ASSERT_TRUE(eventually([&] {
    return state->keyDown(kControlLeft) && state->keyDown(kAltLeft) && state->keyDown(kKeyA) &&
           state->leftButtonDown();
  }));

  clock.advanceMs(HostInput::kSilentReleaseMs);
  EXPECT_FALSE(input->releaseIfSilent()) << "released before the viewer's silence was long enough";
  EXPECT_TRUE(state->keyDown(kControlLeft));
  EXPECT_TRUE(state->leftButtonDown());

  clock.advanceMs(1);
  EXPECT_TRUE(input->releaseIfSilent());
  EXPECT_TRUE(eventually([&] {
    return !state->keyDown(kControlLeft) && !state->keyDown(kAltLeft) && !state->keyDown(kKeyA) &&
           !state->leftButtonDown();
  })) << "a silent viewer's keys or button stayed down";
  clock.advanceMs(10000);
  EXPECT_FALSE(input->releaseIfSilent()) << "nothing is held any more";
}

// A viewer whose other messages keep coming (feedback while a key is held) keeps its key; a
// second viewer going silent lets go only of its own button.
TEST_F(HostInputSilenceXvfbTest, ATalkingViewerKeepsWhatItHolds) {
  auto talking = viewer();
  auto silent = viewer();
  ASSERT_EQ(talking->handle(keyEvent("keydown", "ShiftLeft"), true), HostInput::Outcome::Injected);
  ASSERT_EQ(silent->handle(buttonEvent("mousedown"), true), HostInput::Outcome::Injected);
  ASSERT_TRUE(eventually([&] { return state->keyDown(kShiftLeft) && state->leftButtonDown(); }));

  for (int second = 0; second < 10; ++second) {
    clock.advanceMs(1000);
    talking->noteHeard();
    EXPECT_FALSE(talking->releaseIfSilent()) << "second " << second;
    const bool released = silent->releaseIfSilent();
    EXPECT_EQ(released, second == 4) << "second " << second;
  }
  EXPECT_TRUE(eventually([&] { return !state->leftButtonDown(); }));
  EXPECT_TRUE(state->keyDown(kShiftLeft)) << "the talking viewer's key went up";

  // Let go and silent again: nothing left to release.
  ASSERT_EQ(talking->handle(keyEvent("keyup", "ShiftLeft"), true), HostInput::Outcome::Injected);
  clock.advanceMs(60000);
  EXPECT_FALSE(talking->releaseIfSilent());
  EXPECT_TRUE(eventually([&] { return !state->keyDown(kShiftLeft); }));
}

}  // namespace
}  // namespace quendix::host
