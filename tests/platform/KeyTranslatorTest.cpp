/*
 * Checks how SDL key events become Windows virtual keys with a modifier state. The first test
 * covers virtualKeyFromSdl, which works from its arguments alone. The others feed rows of SDL
 * events to a KeyTranslator through runSteps and compare the list of KeyEvents each row yields.
 * Order matters there: with AltGr switched on, the translator remembers a left Ctrl that it added
 * itself, so one row's result can depend on the rows before it and on reset().
 */
#include <gtest/gtest.h>

#include <SDL.h>

#include <ostream>
#include <vector>

#include "platform/gui/KeyTranslator.h"

namespace quendix::platform::gui {
namespace {

// For a letter position the layout's keycode decides if it is a Latin letter: the Y position with
// keycode z gives 0x5A, the upper-case Z. Otherwise the position decides, so the E position with
// the euro sign as keycode still gives 0x45.
TEST(KeyTranslatorTest, ScancodesToVirtualKeys) {
  const struct {
    SDL_Scancode scancode;
    SDL_Keycode keycode;
    // Chooses between the two meanings of the keypad's digits and period: keypad 1 is 0x61 with
    // Num Lock on and 0x23 with it off. Keypad plus stays 0x6B with it off.
    bool numLock;
    // Matters for Pause, which changes from 0x13 to 0x03.
    bool ctrl;
    // Function keys run on without a gap, so F13 is 0x70 + 12 = 0x7C and F24 is 0x70 + 23 = 0x87.
    // A key without a virtual key gives 0.
    uint32_t vk;
  } cases[] = {
      {SDL_SCANCODE_A, SDLK_a, true, false, 0x41},
      {SDL_SCANCODE_Y, SDLK_z, true, false, 0x5A},       // QWERTZ: the layout's letter wins
      {SDL_SCANCODE_Q, SDLK_a, true, false, 0x41},       // AZERTY
      {SDL_SCANCODE_SEMICOLON, SDLK_m, true, false, 0xBA},  // not a letter key: positional
      {SDL_SCANCODE_E, 0x20AC, true, false, 0x45},       // non-Latin keycode: positional
      {SDL_SCANCODE_1, SDLK_AMPERSAND, true, false, 0x31},  // digits are positional
      {SDL_SCANCODE_9, SDLK_9, true, false, 0x39},
      {SDL_SCANCODE_0, SDLK_0, true, false, 0x30},
      {SDL_SCANCODE_RETURN, SDLK_RETURN, true, false, 0x0D},
      {SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER, true, false, 0x0D},
      {SDL_SCANCODE_GRAVE, SDLK_BACKQUOTE, true, false, 0xC0},
      {SDL_SCANCODE_NONUSBACKSLASH, SDLK_LESS, true, false, 0xE2},
      {SDL_SCANCODE_PAUSE, SDLK_PAUSE, true, false, 0x13},
      {SDL_SCANCODE_PAUSE, SDLK_PAUSE, true, true, 0x03},  // Ctrl+Pause is Break
      {SDL_SCANCODE_F1, SDLK_F1, true, false, 0x70},
      {SDL_SCANCODE_F12, SDLK_F12, true, false, 0x7B},
      {SDL_SCANCODE_F13, SDLK_F13, true, false, 0x7C},
      {SDL_SCANCODE_F24, SDLK_F24, true, false, 0x87},
      {SDL_SCANCODE_KP_1, SDLK_KP_1, true, false, 0x61},
      {SDL_SCANCODE_KP_0, SDLK_KP_0, true, false, 0x60},
      {SDL_SCANCODE_KP_PERIOD, SDLK_KP_PERIOD, true, false, 0x6E},
      {SDL_SCANCODE_KP_1, SDLK_KP_1, false, false, 0x23},  // Num Lock off: End
      {SDL_SCANCODE_KP_5, SDLK_KP_5, false, false, 0x0C},  // Clear
      {SDL_SCANCODE_KP_9, SDLK_KP_9, false, false, 0x21},  // PageUp
      {SDL_SCANCODE_KP_0, SDLK_KP_0, false, false, 0x2D},  // Insert
      {SDL_SCANCODE_KP_PERIOD, SDLK_KP_PERIOD, false, false, 0x2E},
      {SDL_SCANCODE_KP_PLUS, SDLK_KP_PLUS, false, false, 0x6B},
      {SDL_SCANCODE_APPLICATION, SDLK_APPLICATION, true, false, 0x5D},
      {SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, true, false, 0xA0},
      {SDL_SCANCODE_RALT, SDLK_RALT, true, false, 0xA5},
      {SDL_SCANCODE_RGUI, SDLK_RGUI, true, false, 0x5C},
      {SDL_SCANCODE_MUTE, SDLK_MUTE, true, false, 0},  // no remote meaning
      {SDL_SCANCODE_UNKNOWN, SDLK_UNKNOWN, true, false, 0},
  };
  for (const auto& c : cases) {
    // Names the key in a failure message, where the bare codes would not tell the rows apart.
    SCOPED_TRACE(SDL_GetScancodeName(c.scancode));
    EXPECT_EQ(virtualKeyFromSdl(c.scancode, c.keycode, c.numLock, c.ctrl), c.vk);
  }
}

}  // namespace
}  // namespace quendix::platform::gui

namespace quendix::platform::gui {

// Readable failures: the event as text (found by gtest through the type's namespace).
inline void PrintTo(const KeyEvent& key, std::ostream* out) {
  *out << std::hex << "{vk 0x" << key.vk << (key.down ? " down" : " up")
       << (key.repeat ? " repeat" : "") << (key.modifiers.shift ? " shift" : "")
       << (key.modifiers.ctrl ? " ctrl" : "") << (key.modifiers.alt ? " alt" : "")
       << (key.modifiers.meta ? " meta" : "") << "}";
}

namespace {

// One SDL key event in, the KeyEvents out, through a translator that keeps its state from row
// to row (so a sequence reads top to bottom).
struct KeyStep {
  // Shown in failure messages to tell which step of the sequence went wrong.
  const char* what;
  SDL_Scancode scancode;
  SDL_Keycode keycode;
  int mod;  // SDL's modifier state, already including this transition
  bool down;
  bool repeat;
  // In order of sending: empty for a key without a virtual key, two entries for AltGr. The values
  // of an entry are the virtual key, down, repeat and the modifiers.
  std::vector<KeyEvent> expected;
};

// The flags are positional: shift, ctrl, alt, meta. Reordering the fields of Modifiers would
// silently change what these constants mean.
constexpr Modifiers kNone{};
constexpr Modifiers kShift{true, false, false, false};
constexpr Modifiers kCtrl{false, true, false, false};
constexpr Modifiers kAlt{false, false, true, false};
constexpr Modifiers kCtrlAlt{false, true, true, false};
constexpr Modifiers kMeta{false, false, false, true};

// The translator is the caller's, so its state also carries over between two calls, which lets a
// test call reset() in the middle of a sequence.
void runSteps(KeyTranslator& translator, const std::vector<KeyStep>& steps) {
  for (const KeyStep& step : steps) {
    SCOPED_TRACE(step.what);
    // Not fatal, so the remaining rows still run; after one wrong step, later failures may only
    // follow from the state it left. The cast is there because combined KMOD flags are an int,
    // while translate is given 16 bits.
    EXPECT_EQ(translator.translate(step.scancode, step.keycode, static_cast<uint16_t>(step.mod),
                                   step.down, step.repeat),
              step.expected);
  }
}

TEST(KeyTranslatorTest, EventsCarryTheModifierStateAndRepeat) {
  KeyTranslator translator;
  // A modifier's own event carries the state after the change: Shift down already has shift set,
  // Shift up no longer has it. Num Lock and Ctrl are likewise read from the modifier bits of the
  // event itself, so the same keypad key gives 0x61 and then 0x23 when KMOD_NUM is gone.
  runSteps(translator, {
      {"Shift down", SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT, true, false,
       {{0xA0, true, false, kShift}}},
      {"A down", SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT, true, false, {{0x41, true, false, kShift}}},
      {"A repeat", SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT, true, true, {{0x41, true, true, kShift}}},
      {"A up", SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT, false, false, {{0x41, false, false, kShift}}},
      {"Shift up", SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_NONE, false, false,
       {{0xA0, false, false, kNone}}},
      {"Win down", SDL_SCANCODE_LGUI, SDLK_LGUI, KMOD_LGUI, true, false,
       {{0x5B, true, false, kMeta}}},
      {"Win up", SDL_SCANCODE_LGUI, SDLK_LGUI, KMOD_NONE, false, false,
       {{0x5B, false, false, kNone}}},
      {"keypad 1, Num Lock on", SDL_SCANCODE_KP_1, SDLK_KP_1, KMOD_NUM, true, false,
       {{0x61, true, false, kNone}}},
      {"keypad 1, Num Lock off", SDL_SCANCODE_KP_1, SDLK_END, KMOD_NONE, true, false,
       {{0x23, true, false, kNone}}},
      {"Ctrl+Pause is Break", SDL_SCANCODE_PAUSE, SDLK_PAUSE, KMOD_LCTRL, true, false,
       {{0x03, true, false, kCtrl}}},
      {"a key without a virtual key", SDL_SCANCODE_MUTE, SDLK_MUTE, KMOD_NONE, true, false, {}},
  });
}

TEST(KeyTranslatorTest, AltGrBecomesLeftCtrlAroundRightAltWhenTheLayoutHasIt) {
  KeyTranslator translator;
  // The setting is off in a new translator; the test after this one relies on that.
  translator.setRightAltIsAltGr(true);
  // One SDL event for AltGr becomes two. Going down, left Ctrl (0xA2) comes first with ctrl alone,
  // then right Alt (0xA5) with ctrl and alt. Going up, the order is reversed: 0xA5 leaves ctrl set
  // and 0xA2 clears it. A repeat shows both flags on both events, as both keys are already held.
  // SDL reports only KMOD_RALT meanwhile, so the ctrl on the E and Pause rows comes from the
  // translator's own state.
  runSteps(translator, {
      {"AltGr down", SDL_SCANCODE_RALT, SDLK_RALT, KMOD_RALT, true, false,
       {{0xA2, true, false, kCtrl}, {0xA5, true, false, kCtrlAlt}}},
      {"AltGr repeat", SDL_SCANCODE_RALT, SDLK_RALT, KMOD_RALT, true, true,
       {{0xA2, true, true, kCtrlAlt}, {0xA5, true, true, kCtrlAlt}}},
      // The third-level letter: ctrl and alt held, so it travels without a code.
      {"E down", SDL_SCANCODE_E, SDLK_e, KMOD_RALT, true, false, {{0x45, true, false, kCtrlAlt}}},
      {"E up", SDL_SCANCODE_E, SDLK_e, KMOD_RALT, false, false, {{0x45, false, false, kCtrlAlt}}},
      {"Pause under AltGr is Break", SDL_SCANCODE_PAUSE, SDLK_PAUSE, KMOD_RALT, true, false,
       {{0x03, true, false, kCtrlAlt}}},
      {"AltGr up", SDL_SCANCODE_RALT, SDLK_RALT, KMOD_NONE, false, false,
       {{0xA5, false, false, kCtrl}, {0xA2, false, false, kNone}}},
      {"E after AltGr", SDL_SCANCODE_E, SDLK_e, KMOD_NONE, true, false,
       {{0x45, true, false, kNone}}},
      // A real left Ctrl held across AltGr stays reported after the synthetic one goes.
      {"LCtrl down", SDL_SCANCODE_LCTRL, SDLK_LCTRL, KMOD_LCTRL, true, false,
       {{0xA2, true, false, kCtrl}}},
      {"AltGr down with Ctrl", SDL_SCANCODE_RALT, SDLK_RALT, KMOD_LCTRL | KMOD_RALT, true, false,
       {{0xA2, true, false, kCtrl}, {0xA5, true, false, kCtrlAlt}}},
      {"AltGr up with Ctrl", SDL_SCANCODE_RALT, SDLK_RALT, KMOD_LCTRL, false, false,
       {{0xA5, false, false, kCtrl}, {0xA2, false, false, kCtrl}}},
  });
}

TEST(KeyTranslatorTest, RightAltStaysRightAltWithoutAltGrAndAfterAReset) {
  // With the setting left off, right Alt gives a single event with alt alone and no added Ctrl.
  KeyTranslator plain;
  runSteps(plain, {
      {"RAlt down", SDL_SCANCODE_RALT, SDLK_RALT, KMOD_RALT, true, false,
       {{0xA5, true, false, kAlt}}},
      {"RAlt up", SDL_SCANCODE_RALT, SDLK_RALT, KMOD_NONE, false, false,
       {{0xA5, false, false, kNone}}},
  });

  // Focus went away while AltGr was held: the window's owner releases keys itself, so the
  // translator forgets its synthetic Ctrl and a late release comes alone.
  KeyTranslator altGr;
  altGr.setRightAltIsAltGr(true);
  runSteps(altGr, {
      {"AltGr down", SDL_SCANCODE_RALT, SDLK_RALT, KMOD_RALT, true, false,
       {{0xA2, true, false, kCtrl}, {0xA5, true, false, kCtrlAlt}}},
  });
  // Without this, the late release would give 0xA5 and then 0xA2, as in the test above.
  altGr.reset();
  // E comes first to show that no ctrl is left over: its modifier bits are empty, so a remembered
  // Ctrl would appear in the result.
  runSteps(altGr, {
      {"E after the reset", SDL_SCANCODE_E, SDLK_e, KMOD_NONE, true, false,
       {{0x45, true, false, kNone}}},
      {"AltGr up after the reset", SDL_SCANCODE_RALT, SDLK_RALT, KMOD_NONE, false, false,
       {{0xA5, false, false, kNone}}},
  });
}

}  // namespace
}  // namespace quendix::platform::gui
