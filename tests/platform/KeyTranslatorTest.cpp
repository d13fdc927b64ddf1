#include <gtest/gtest.h>

#include <SDL.h>

#include "platform/gui/KeyTranslator.h"

namespace quendix::platform::gui {
namespace {

TEST(KeyTranslatorTest, ScancodesToVirtualKeys) {
  const struct {
    SDL_Scancode scancode;
    SDL_Keycode keycode;
    bool numLock;
    bool ctrl;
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
    SCOPED_TRACE(SDL_GetScancodeName(c.scancode));
    EXPECT_EQ(virtualKeyFromSdl(c.scancode, c.keycode, c.numLock, c.ctrl), c.vk);
  }
}

}  // namespace
}  // namespace quendix::platform::gui
