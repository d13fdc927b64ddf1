/*
 * Sends synthetic pointer and keyboard events to an X server through the XTEST extension, over one
 * XCB connection that the injector owns. Physical keys go by keycode and are remembered while
 * down, whereas typed text looks each character up in a fresh copy of the server's keyboard
 * mapping and puts missing characters on empty keys. Both paths end in one function that queues
 * the event, and batches are flushed once at their end. The set of held keys links them, since
 * typing has to work around a Shift that is already down.
 */
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "platform/Utf8.h"
#include "platform/XcbConnect.h"
#include "platform/input/InputInjector.h"

namespace quendix::platform {

namespace {

constexpr uint8_t kLinuxToXKeycode = 8;
// These two must match the numbers linuxKeyForCode gives for the Shift keys, because heldKeys_ is
// searched for them.
constexpr uint16_t kShiftLeft = 42;
constexpr uint16_t kShiftRight = 54;
constexpr uint32_t kNoSymbol = 0;
// At most this many keys are borrowed for characters the layout lacks; the oldest borrowed
// key is reused first. Mappings stay in place until reused, so a client that reads the key
// late still finds the character.
constexpr size_t kMaxBorrowedKeys = 8;

// The X keysym of a character: Latin-1 keysyms equal their code points, the rest are
// 0x01000000 + the code point.
uint32_t keysymFor(char32_t cp) {
  // U+00E9 stays 0xE9, while U+20AC becomes 0x010020AC.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000u | static_cast<uint32_t>(cp);
}

class XInputInjector final : public InputInjector {
 public:
  XInputInjector(xcb_connection_t* connection, xcb_window_t root)
      : connection_(connection), root_(root) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    minKeycode_ = setup->min_keycode;
    maxKeycode_ = setup->max_keycode;
  }

  // Both clean-up steps send requests, so they come before the disconnect. The key mapping is
  // server-wide and would outlast this client, leaving borrowed characters on the keys.
  ~XInputInjector() override {
    releaseAll();
    restoreBorrowedKeys();
    xcb_disconnect(connection_);
  }

  bool moveTo(int x, int y) override {
    // The protocol carries coordinates as signed 16-bit values: without the clamp, 40000 would
    // wrap to -25536 instead of stopping at 32767.
    const auto cx = static_cast<int16_t>(std::clamp(x, -32768, 32767));
    const auto cy = static_cast<int16_t>(std::clamp(y, -32768, 32767));
    return fake(XCB_MOTION_NOTIFY, 0, cx, cy);
  }

  bool button(int button, bool down) override {
    if (button < 0 || button > 2) return false;
    const auto detail = static_cast<uint8_t>(button + 1);  // X buttons 1 left, 2 middle, 3 right
    if (down) {
      heldButtons_.insert(detail);
    } else {
      heldButtons_.erase(detail);
    }
    return fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, detail, 0, 0);
  }

  bool wheel(int notches) override {
    const uint8_t detail = notches < 0 ? 4 : 5;  // X buttons 4 scroll up, 5 scroll down
    bool ok = true;
    // -3 queues three press and release pairs of button 4, sent by the one flush below. They are
    // not recorded as held, since each press is released at once.
    for (int i = 0; i < std::abs(notches); ++i) {
      ok = fake(XCB_BUTTON_PRESS, detail, 0, 0, false) && ok;
      ok = fake(XCB_BUTTON_RELEASE, detail, 0, 0, false) && ok;
    }
    return flush() && ok;
  }

  bool key(std::string_view code, bool down) override {
    const uint16_t linuxKey = linuxKeyForCode(code);
    if (linuxKey == 0) return false;
    return pressLinuxKey(linuxKey, down);
  }

  bool typeText(std::string_view utf8) override {
    const std::u32string text = decodeUtf8(utf8);
    if (text.empty()) return true;
    // Read again on each call, as the layout may have changed since the last one.
    if (!loadKeyboardMapping()) return false;
    bool ok = true;
    for (const char32_t cp : text) {
      if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) continue;  // control characters
      // The call stands before `ok`, so later characters are still typed after one has failed.
      ok = typeCharacter(cp) && ok;
    }
    return flush() && ok;
  }

  void releaseAll() override {
    // Loops over a copy because pressLinuxKey erases from heldKeys_, which would invalidate the
    // iterator.
    for (const uint16_t linuxKey : std::set<uint16_t>(heldKeys_)) pressLinuxKey(linuxKey, false);
    for (const uint8_t detail : std::set<uint8_t>(heldButtons_)) {
      fake(XCB_BUTTON_RELEASE, detail, 0, 0, false);
    }
    heldButtons_.clear();
    flush();
  }

 private:
  // True means only that the connection still works: a refusal by the server arrives later as an
  // error event, which flush() discards. Motion names the root window, which makes its position
  // absolute.
  bool fake(uint8_t type, uint8_t detail, int16_t x, int16_t y, bool flushNow = true) {
    // Unchecked: a check per event would cost a round trip.
    xcb_test_fake_input(connection_, type, detail, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? root_ : XCB_NONE, x, y, 0);
    return flushNow ? flush() : xcb_connection_has_error(connection_) == 0;
  }

  bool flush() {
    const bool ok = xcb_flush(connection_) > 0 && xcb_connection_has_error(connection_) == 0;
    // Nothing here reads events, but errors and MappingNotify arrive anyway: keep the queue empty.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) free(event);
    return ok;
  }

  // Takes a Linux key number and keeps heldKeys_ up to date; a key outside the server's keycode
  // range is refused before it is recorded. KeyA is 30, so keycode 38 is sent.
  bool pressLinuxKey(uint16_t linuxKey, bool down, bool flushNow = true) {
    const int keycode = linuxKey + kLinuxToXKeycode;
    if (keycode < minKeycode_ || keycode > maxKeycode_) return false;
    if (down) {
      heldKeys_.insert(linuxKey);
    } else {
      heldKeys_.erase(linuxKey);
    }
    return fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<uint8_t>(keycode), 0, 0,
                flushNow);
  }

  // Takes an X keycode and leaves heldKeys_ alone, so strokes made while typing do not alter what
  // the viewer is recorded as holding. The caller flushes.
  bool pressKeycode(uint8_t keycode, bool down) {
    return fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, 0, 0, false);
  }

  bool loadKeyboardMapping() {
    // X keycodes start at 8 or above, so the count is at most 248 and fits the request's byte.
    const auto count = static_cast<uint8_t>(maxKeycode_ - minKeycode_ + 1);
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, minKeycode_, count), nullptr);
    if (reply == nullptr) return false;
    perKeycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
    // `syms` points into the reply, so the copy has to be made before the free.
    mapping_.assign(syms, syms + length);
    free(reply);
    return perKeycode_ > 0;
  }

  // The mapping is one row of perKeycode_ keysyms per keycode. With a minimum of 8 and 7 per key,
  // keycode 38 at level 1 is index 30 * 7 + 1 = 211.
  uint32_t symAt(int keycode, int level) const {
    const size_t index =
        static_cast<size_t>(keycode - minKeycode_) * perKeycode_ + static_cast<size_t>(level);
    return index < mapping_.size() ? mapping_[index] : kNoSymbol;
  }

  bool shiftHeld() const { return heldKeys_.count(kShiftLeft) + heldKeys_.count(kShiftRight) > 0; }

  bool typeCharacter(char32_t cp) {
    const uint32_t keysym = keysymFor(cp);
    int keycode = 0;
    int level = 0;
    // Only the plain and Shift levels are searched; a character found solely on a higher level,
    // such as AltGr, gets a borrowed key.
    const int levels = std::min<int>(perKeycode_, 2);
    for (int kc = minKeycode_; kc <= maxKeycode_ && keycode == 0; ++kc) {
      for (int lv = 0; lv < levels; ++lv) {
        if (symAt(kc, lv) == keysym) {
          keycode = kc;
          level = lv;
          break;
        }
      }
    }
    if (keycode == 0) {
      keycode = borrowKey(keysym);
      if (keycode == 0) return false;
      level = 0;
    }
    // Shift as the character needs it, leaving a Shift the viewer holds as it found it.
    const bool heldByViewer = shiftHeld();
    bool ok = true;
    // For a character at level 1 with no Shift held, the order is Shift down, key down, key up,
    // Shift up. At level 0 with Shift held, Shift is lifted first and pressed again afterwards.
    if (level == 1 && !heldByViewer) ok = pressKeycode(kShiftLeft + kLinuxToXKeycode, true) && ok;
    if (level == 0 && heldByViewer) ok = releaseViewerShift(true) && ok;
    ok = pressKeycode(static_cast<uint8_t>(keycode), true) && ok;
    ok = pressKeycode(static_cast<uint8_t>(keycode), false) && ok;
    if (level == 1 && !heldByViewer) ok = pressKeycode(kShiftLeft + kLinuxToXKeycode, false) && ok;
    if (level == 0 && heldByViewer) ok = releaseViewerShift(false) && ok;
    return ok;
  }

  // Lifts (or puts back) the Shift keys the viewer holds, around one unshifted character.
  bool releaseViewerShift(bool lift) {
    bool ok = true;
    for (const uint16_t key : {kShiftLeft, kShiftRight}) {
      // heldKeys_ stays unchanged between the two calls, so the second presses exactly the keys
      // the first lifted.
      if (heldKeys_.count(key) != 0) {
        ok = pressKeycode(static_cast<uint8_t>(key + kLinuxToXKeycode), !lift) && ok;
      }
    }
    return ok;
  }

  // Maps `keysym` onto a key the layout leaves empty; 0 when there is none.
  int borrowKey(uint32_t keysym) {
    if (const auto it = borrowedBySym_.find(keysym); it != borrowedBySym_.end()) {
      return it->second;
    }
    int keycode = 0;
    // Searches from the highest keycode down. At the limit, or with no empty key left, the oldest
    // loan is replaced; 0 results only when nothing has been borrowed either.
    if (borrowed_.size() < kMaxBorrowedKeys) {
      for (int kc = maxKeycode_; kc >= minKeycode_ && keycode == 0; --kc) {
        bool empty = true;
        for (int lv = 0; lv < perKeycode_ && empty; ++lv) empty = symAt(kc, lv) == kNoSymbol;
        const bool taken = std::any_of(borrowed_.begin(), borrowed_.end(),
                                       [kc](const auto& b) { return b.first == kc; });
        if (empty && !taken) keycode = kc;
      }
    }
    if (keycode == 0) {
      if (borrowed_.empty()) return 0;
      keycode = borrowed_.front().first;  // reuse the oldest
      borrowedBySym_.erase(borrowed_.front().second);
      borrowed_.erase(borrowed_.begin());
    }
    std::vector<xcb_keysym_t> syms(static_cast<size_t>(perKeycode_), kNoSymbol);
    syms[0] = keysym;
    // Filling the Shift column too makes the key give the same character with or without Shift.
    if (syms.size() > 1) syms[1] = keysym;
    // Queued on the same connection as the key events that follow, so the server changes the
    // mapping before it sees the press.
    xcb_change_keyboard_mapping(connection_, 1, static_cast<xcb_keycode_t>(keycode), perKeycode_,
                                syms.data());
    // Mirrors the change locally, so a repeat in the same text is found by the ordinary search and
    // the key no longer counts as empty.
    for (int lv = 0; lv < perKeycode_; ++lv) {
      mapping_[static_cast<size_t>(keycode - minKeycode_) * perKeycode_ + static_cast<size_t>(lv)] =
          syms[static_cast<size_t>(lv)];
    }
    borrowed_.emplace_back(keycode, keysym);
    borrowedBySym_[keysym] = keycode;
    return keycode;
  }

  // Borrowed keys were empty when taken, so blank columns put them back.
  void restoreBorrowedKeys() {
    if (borrowed_.empty() || perKeycode_ == 0) return;
    std::vector<xcb_keysym_t> empty(static_cast<size_t>(perKeycode_), kNoSymbol);
    for (const auto& [keycode, keysym] : borrowed_) {
      xcb_change_keyboard_mapping(connection_, 1, static_cast<xcb_keycode_t>(keycode), perKeycode_,
                                  empty.data());
    }
    borrowed_.clear();
    borrowedBySym_.clear();
    flush();
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
  int minKeycode_ = 8;
  int maxKeycode_ = 255;
  // Zero until the first loadKeyboardMapping.
  uint8_t perKeycode_ = 0;
  std::vector<uint32_t> mapping_;
  // Linux key numbers, not X keycodes; heldButtons_ holds X button numbers.
  std::set<uint16_t> heldKeys_;
  std::set<uint8_t> heldButtons_;
  std::vector<std::pair<int, uint32_t>> borrowed_;  // keycode, keysym; oldest first
  // Index into the same loans as borrowed_; the two must change together.
  std::map<uint32_t, int> borrowedBySym_;
};

}  // namespace

// Each failure path disconnects by itself; on success the injector takes over the connection and
// `error` is left untouched.
std::unique_ptr<InputInjector> openXInputInjector(const std::string& display, std::string& error) {
  int screenNumber = 0;
  xcb_connection_t* connection = xcbConnect(display.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    error = "cannot open the X display";
    return nullptr;
  }
  // XCB caches and owns this reply, so it is not freed here.
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
  if (xtest == nullptr || xtest->present == 0) {
    xcb_disconnect(connection);
    error = "the X display has no XTEST extension";
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // `rem` counts the screens left, so running out before the requested number leaves it at 0.
  for (int i = 0; it.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(connection);
    error = "the X display has no such screen";
    return nullptr;
  }
  return std::make_unique<XInputInjector>(connection, it.data->root);
}

}  // namespace quendix::platform
