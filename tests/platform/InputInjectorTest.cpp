/*
 * Checks the key-name lookup and the UTF-8 decoder with plain tables, then the input injector
 * against a real X server. For the latter, the fixture opens the injector and a second connection
 * that owns a focused window covering the screen. Input goes from the injector through the server
 * to that window, and nextEvent takes it off the second connection in order of arrival. Tests
 * therefore have to ask for events in the order they were injected.
 */
#include "platform/Utf8.h"
#include "platform/input/InputInjector.h"

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateXvfb.h"

namespace quendix::platform {
namespace {

// Names match by exact case ("KeyA" is 30, "keya" is 0), and 0 means no such key. The function
// keys are not one run of numbers: F12 is 88, but F13 starts again at 183, so F24 is 183 + 11 =
// 194.
TEST(InputKeyCodesTest, CodesNameLinuxKeys) {
  struct Case {
    const char* code;
    uint16_t key;
  };
  for (const Case& c : std::vector<Case>{{"Escape", 1},  {"KeyA", 30},     {"KeyZ", 44},
                                         {"Digit0", 11}, {"Enter", 28},     {"ShiftRight", 54},
                                         {"AltRight", 100}, {"MetaLeft", 125}, {"F12", 88},
                                         {"F13", 183},   {"F24", 194},     {"F25", 0},
                                         {"F1", 59},     {"ContextMenu", 127}, {"Numpad0", 82},
                                         {"NumpadEnter", 96}, {"Pause", 119}, {"", 0},
                                         {"keya", 0},    {"Fn", 0}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(linuxKeyForCode(c.code), c.key);
  }
}

// Each byte of a malformed sequence becomes its own U+FFFD, so the three bytes of a surrogate give
// three, and decoding picks up again at the next good byte, as the "z" after \xFF shows.
TEST(InputKeyCodesTest, Utf8DecodesWholeCharactersAndReplacesBadBytes) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  const std::vector<Case> cases = {
      {"az", U"az"},
      {"\xC3\xA4", U"\u00E4"},
      {"\xE2\x82\xAC", U"\u20AC"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},          // overlong '/'
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xE2\x82", U"\uFFFD\uFFFD"},          // cut short
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"a\xFFz", U"a\uFFFDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeUtf8(c.in), c.out);
  }
}

// A real X server of the test's own, so no other test's windows take the focus: the injected
// input reaches a window of ours.
class InputInjectorXTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but TearDown still runs, so members must be valid to
  // clean up however far this got.
  void SetUp() override {
    ASSERT_FALSE(xvfb_.name().empty()) << "Xvfb did not start";
    std::string error;
    injector_ = openXInputInjector(xvfb_.name(), error);
    ASSERT_NE(injector_, nullptr) << error;
    conn_ = xcb_connect(xvfb_.name().c_str(), nullptr);
    // xcb_connect reports failure through this call, not through a null pointer.
    ASSERT_EQ(xcb_connection_has_error(conn_), 0);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    // The server sends only the event kinds selected here; key releases are not among them.
    const uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                            XCB_EVENT_MASK_BUTTON_RELEASE;
    // Covering the whole screen puts the pointer inside the window wherever a test moves it.
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0,
                      screen_->width_in_pixels, screen_->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_EVENT_MASK,
                      &events);
    xcb_map_window(conn_, window_);
    xcb_flush(conn_);
    // Without a window manager the focus is set by hand, once the window is viewable.
    for (int i = 0; i < 100; ++i) {
      // The X server refuses focus for a window that is not yet viewable, so the request is
      // checked and repeated every 10 ms.
      xcb_void_cookie_t c = xcb_set_input_focus_checked(conn_, XCB_INPUT_FOCUS_POINTER_ROOT,
                                                        window_, XCB_CURRENT_TIME);
      xcb_generic_error_t* e = xcb_request_check(conn_, c);
      if (e == nullptr) break;
      free(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void TearDown() override {
    injector_.reset();
    if (conn_ != nullptr) xcb_disconnect(conn_);
  }

  // The next event of `type` (KeyPress, ButtonPress, ...), within a bounded wait.
  std::unique_ptr<xcb_generic_event_t, decltype(&free)> nextEvent(uint8_t type) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // Null means that nothing is queued or that the connection broke; the deadline ends the loop
      // in both cases.
      xcb_generic_event_t* e = xcb_poll_for_event(conn_);
      if (e == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      // The top bit marks events sent by another client and is masked off before comparing. Events
      // of other types are freed and lost to later calls: the wait for the wheel press drops the
      // right button's release.
      if ((e->response_type & 0x7F) == type) return {e, &free};
      free(e);
    }
    return {nullptr, &free};
  }

  uint32_t keysymOf(xcb_keycode_t keycode, bool shifted) {
    auto* reply =
        xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, keycode, 1), nullptr);
    if (reply == nullptr) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    // The keysym is copied out first because syms points into the reply. Index 0 is the plain
    // symbol and 1 the shifted one; a key with a single symbol gives that one either way.
    const uint32_t sym = reply->keysyms_per_keycode > 1 && shifted ? syms[1] : syms[0];
    free(reply);
    return sym;
  }

  // Declared first and so destroyed last, after TearDown has closed both connections to this
  // server.
  testing::PrivateXvfb xvfb_{640, 480};
  std::unique_ptr<InputInjector> injector_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
};

TEST_F(InputInjectorXTest, PointerMovesAndClicks) {
  ASSERT_TRUE(injector_->moveTo(123, 45));
  xcb_query_pointer_reply_t* pointer = nullptr;
  // The move travels over the injector's connection and the query over this one, so the position
  // is polled. Each round frees the previous reply, and the last one is kept for the checks.
  for (int i = 0; i < 100; ++i) {
    free(pointer);
    pointer = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, screen_->root), nullptr);
    if (pointer != nullptr && pointer->root_x == 123 && pointer->root_y == 45) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(pointer->root_x, 123);
  EXPECT_EQ(pointer->root_y, 45);
  free(pointer);

  ASSERT_TRUE(injector_->button(2, true));
  ASSERT_TRUE(injector_->button(2, false));
  auto press = nextEvent(XCB_BUTTON_PRESS);
  ASSERT_NE(press, nullptr);
  // X counts left, middle, right as 1, 2, 3, so the injector's button 2 arrives as 3.
  EXPECT_EQ(reinterpret_cast<xcb_button_press_event_t*>(press.get())->detail, 3);  // right
  // X has no wheel event of its own here: a step arrives as a press of button 4 or 5.
  ASSERT_TRUE(injector_->wheel(-1));
  auto wheel = nextEvent(XCB_BUTTON_PRESS);
  ASSERT_NE(wheel, nullptr);
  EXPECT_EQ(reinterpret_cast<xcb_button_press_event_t*>(wheel.get())->detail, 4);  // up
}

TEST_F(InputInjectorXTest, KeysAndTextArrive) {
  ASSERT_TRUE(injector_->key("KeyA", true));
  ASSERT_TRUE(injector_->key("KeyA", false));
  auto key = nextEvent(XCB_KEY_PRESS);
  ASSERT_NE(key, nullptr);
  // X keycodes on this server are the Linux key number plus 8: KeyA is 30 + 8 = 38.
  EXPECT_EQ(reinterpret_cast<xcb_key_press_event_t*>(key.get())->detail, 30 + 8);
  EXPECT_FALSE(injector_->key("NoSuchKey", true));

  // "A" needs Shift on a US layout; "€" is on no key of it and gets a borrowed one.
  ASSERT_TRUE(injector_->typeText("A\xE2\x82\xAC"));
  std::vector<std::pair<uint32_t, bool>> typed;  // keysym, shift held
  // At most three presses are expected: Shift, the A key and the borrowed key.
  for (int i = 0; i < 3; ++i) {
    auto e = nextEvent(XCB_KEY_PRESS);
    ASSERT_NE(e, nullptr);
    const auto* press = reinterpret_cast<xcb_key_press_event_t*>(e.get());
    // The state field holds the modifiers from just before the event, so Shift's own press counts
    // as unshifted and the A after it as shifted.
    const bool shift = (press->state & XCB_MOD_MASK_SHIFT) != 0;
    const uint32_t sym = keysymOf(press->detail, shift);
    if (sym == 0xFFE1) continue;  // Shift_L itself
    typed.emplace_back(sym, shift);
  }
  ASSERT_GE(typed.size(), 2u);
  EXPECT_EQ(typed[0], (std::pair<uint32_t, bool>{'A', true}));
  // A character without an older keysym is written as 0x01000000 plus its code point, here 0x20AC.
  EXPECT_EQ(typed[1].first, 0x010020ACu);
}

}  // namespace
}  // namespace quendix::platform
