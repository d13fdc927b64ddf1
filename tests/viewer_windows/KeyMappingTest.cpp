/*
 * Checks how Windows key events become what the viewer sends to the remote side. A virtual key is
 * first given a code name by a fixed table; the keyboard mode and the held modifiers then decide
 * whether that name is sent or left empty so that the typed character can carry the key.
 * KeyBookkeeping joins the two halves: a key-down settles whether the characters that follow are
 * dropped, and a key-up reuses the name its key-down was sent with. The order of calls therefore
 * matters, and the later cases replay whole sequences.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer_windows/KeyMapping.h"

namespace quendix::viewer_windows {
namespace {

// An empty string stands for a key with no code name. The general Shift, Ctrl and Alt keys (0x10,
// 0x11, 0x12) take the left key's name, while the sided ones such as 0xA1 and 0xA3 give the right
// one.
TEST(KeyMappingTest, VkToCodeTableAndItsGaps) {
  const struct {
    uint32_t vk;
    const char* code;
  } cases[] = {
      {0x08, "Backspace"},   {0x09, "Tab"},          {0x0D, "Enter"},
      {0x10, "ShiftLeft"},   {0xA0, "ShiftLeft"},    {0xA1, "ShiftRight"},
      {0x11, "ControlLeft"}, {0xA3, "ControlRight"}, {0x12, "AltLeft"},
      {0xA5, "AltRight"},    {0x13, "Pause"},        {0x14, "CapsLock"},
      {0x1B, "Escape"},      {0x20, "Space"},        {0x22, "PageDown"},
      {0x23, "End"},         {0x24, "Home"},         {0x25, "ArrowLeft"},
      {0x28, "ArrowDown"},   {0x2C, "PrintScreen"},  {0x2E, "Delete"},
      {0x30, "Digit0"},      {0x39, "Digit9"},       {0x41, "KeyA"},
      {0x5A, "KeyZ"},        {0x5B, "MetaLeft"},     {0x5C, "MetaRight"},
      {0x60, "Numpad0"},     {0x69, "Numpad9"},      {0x6A, "NumpadMultiply"},
      {0x6B, "NumpadAdd"},   {0x6D, "NumpadSubtract"}, {0x6E, "NumpadDecimal"},
      {0x6F, "NumpadDivide"}, {0x70, "F1"},          {0x7B, "F12"},
      {0x90, "NumLock"},     {0x91, "ScrollLock"},   {0xBA, "Semicolon"},
      {0xBF, "Slash"},       {0xC0, "Backquote"},    {0xDB, "BracketLeft"},
      {0xDE, "Quote"},       {0xE2, "IntlBackslash"},
      // Gaps: the context-menu key, the separator, Clear, F13-F24 and unknown keys.
      {0x5D, ""},            {0x6C, ""},             {0x0C, ""},
      {0x7C, ""},            {0x87, ""},             {0x03, ""},
      {0xFF, ""},            {0x1000, ""},
  };
  for (const auto& c : cases) {
    // The trace prints the key in decimal, so a failure for 0x5D is reported as 93.
    SCOPED_TRACE(c.vk);
    EXPECT_EQ(vkToCode(c.vk), c.code);
  }
}

// In translate mode an empty name leaves the key to its character. Ctrl, Alt or Win alone turns a
// letter back into a code, but Ctrl with Alt is how AltGr arrives, so that pair stays text unless
// Win is held as well. Space has a code in the table and still gives an empty name here, because
// it types a character.
TEST(KeyMappingTest, RemoteKeyNameRules) {
  constexpr auto kText = KeyboardMode::kTranslateKeys;
  constexpr auto kCombo = KeyboardMode::kSendCombinations;
  const struct {
    uint32_t vk;
    KeyboardMode mode;
    bool ctrl, alt, meta;
    const char* code;
  } cases[] = {
      {0x41, kCombo, false, false, false, "KeyA"},      // combination mode: always the code
      {0x41, kText, false, false, false, ""},           // plain letter: typed text
      {0x41, kText, true, false, false, "KeyA"},        // Ctrl+A
      {0x41, kText, false, true, false, "KeyA"},        // Alt+A
      {0x41, kText, false, false, true, "KeyA"},        // Win+A
      {0x41, kText, true, true, false, ""},             // AltGr: text
      {0x41, kText, true, true, true, "KeyA"},          // Ctrl+Alt+Win
      {0x0D, kText, false, false, false, "Enter"},      // always a code
      {0x61, kText, false, false, false, "Numpad1"},
      {0x6C, kText, true, false, false, ""},            // unmapped in every branch
      {0x5D, kText, false, false, false, ""},           // always-code key without a code
      {0x7C, kText, false, false, false, ""},           // F13 from a keyboard
      {0x20, kText, false, false, false, ""},
      {0xBD, kText, true, false, false, "Minus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.vk << " mode " << static_cast<int>(c.mode) << " "
                                    << c.ctrl << c.alt << c.meta);
    EXPECT_EQ(remoteKeyName(c.vk, c.mode, c.ctrl, c.alt, c.meta), c.code);
  }
}

// The rejected names show that neither a "Num" nor a "Numpad" prefix is enough: "NumpadEnter" and
// the bare "Numpad" are refused too.
TEST(KeyMappingTest, NumpadCodes) {
  for (const char* code : {"Numpad0", "Numpad9", "NumpadAdd", "NumpadSubtract", "NumpadMultiply",
                           "NumpadDivide", "NumpadDecimal"}) {
    EXPECT_TRUE(isNumpadCode(code)) << code;
  }
  for (const char* code : {"NumLock", "NumpadEnter", "Digit1", "", "Numpad"}) {
    EXPECT_FALSE(isNumpadCode(code)) << code;
  }
}

// What a window sends for a sequence of key-downs, key-ups and characters.
struct Sent {
  // Key events and texts share one list, so a comparison checks their order as well as their
  // content.
  std::vector<std::string> lines;
  KeyBookkeeping keys;

  // The line is written even when the code is empty, which leaves a trailing blank: 0x41 in
  // translate mode gives "down 65 ".
  void down(uint32_t vk, Modifiers mods = {}) {
    const auto e = keys.keyDown(vk, mods);
    lines.push_back("down " + std::to_string(e.keyCode) + " " + e.code);
  }
  void up(uint32_t vk, Modifiers mods = {}) {
    const auto e = keys.keyUp(vk, mods);
    lines.push_back("up " + std::to_string(e.keyCode) + " " + e.code);
  }
  // A dropped character comes back without a value and adds no line, so the expected lists prove a
  // drop by what they lack.
  void chr(const std::string& utf8, uint32_t cp) {
    if (auto text = keys.character(utf8, cp)) lines.push_back("text " + *text);
  }
};

TEST(KeyMappingTest, KeyProceduresFollowTheModeAndDropTheRightCharacters) {
  {
    SCOPED_TRACE("translate mode, Shift+A");
    Sent s;
    s.down(0xA0, {.shift = true});
    s.down(0x41, {.shift = true});
    s.chr("A", 'A');
    s.up(0x41, {.shift = true});
    s.up(0xA0);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"down 160 ShiftLeft", "down 65 ", "text A",
                                                 "up 65 ", "up 160 ShiftLeft"}));
  }
  {
    SCOPED_TRACE("translate mode, AltGr+E gives the euro sign as text");
    Sent s;
    // AltGr is seen as left Ctrl plus right Alt, so both are pressed before the letter and both
    // flags are set. The letter then has no code and its character must pass.
    const Modifiers altGr{.ctrl = true, .alt = true};
    s.down(0xA2, altGr);
    s.down(0xA5, altGr);
    s.down(0x45, altGr);
    s.chr("\xE2\x82\xAC", 0x20AC);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"down 162 ControlLeft", "down 165 AltRight",
                                                 "down 69 ", "text \xE2\x82\xAC"}));
  }
  {
    SCOPED_TRACE("Ctrl+C: code, control character dropped");
    Sent s;
    s.down(0x43, {.ctrl = true});
    // The key has already gone out as KeyC. Sending the character 0x03 too would deliver the same
    // press twice.
    s.chr("\x03", 0x03);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"down 67 KeyC"}));
  }
  {
    SCOPED_TRACE("numpad 1 drops exactly its own character");
    Sent s;
    s.down(0x61);
    s.chr("1", '1');
    // No key-down precedes this character. The drop owed to the numpad key was used up by "1", so
    // "2" must go through.
    s.chr("2", '2');
    EXPECT_EQ(s.lines, (std::vector<std::string>{"down 97 Numpad1", "text 2"}));
  }
  {
    SCOPED_TRACE("combination mode drops characters until a key without a code");
    Sent s;
    s.keys.mode = KeyboardMode::kSendCombinations;
    s.down(0x41);
    s.chr("a", 'a');
    s.chr("a", 'a');
    // A key-down with an empty code ends the dropping, so the next character is sent although the
    // mode has not changed.
    s.down(0x7C);  // F13: no code
    s.chr("x", 'x');
    EXPECT_EQ(s.lines,
              (std::vector<std::string>{"down 65 KeyA", "down 124 ", "text x"}));
  }
  {
    SCOPED_TRACE("Enter, Tab, Backspace: codes and no text");
    Sent s;
    // For these three keys the virtual key and the control character have the same number, so one
    // value serves for both calls.
    for (uint32_t vk : {0x0Du, 0x09u, 0x08u}) {
      s.down(vk);
      s.chr(std::string(1, static_cast<char>(vk)), vk);
    }
    EXPECT_EQ(s.lines,
              (std::vector<std::string>{"down 13 Enter", "down 9 Tab", "down 8 Backspace"}));
  }
  {
    SCOPED_TRACE("a key held across a mode change is released with its own code");
    Sent s;
    s.keys.mode = KeyboardMode::kSendCombinations;
    s.down(0x41);
    s.keys.mode = KeyboardMode::kTranslateKeys;
    // Under the new mode a plain 0x41 would have an empty name. Releasing it as KeyA matches the
    // press that was sent; otherwise the remote side would get no release for KeyA.
    s.up(0x41);
    s.up(0x42, {.ctrl = true});  // never pressed here: the code it would have now
    EXPECT_EQ(s.lines,
              (std::vector<std::string>{"down 65 KeyA", "up 65 KeyA", "up 66 KeyB"}));
    // The release of 0x42, which had no press, must not leave an entry behind either.
    EXPECT_EQ(s.keys.pressedCount(), 0u);
  }
}

}  // namespace
}  // namespace quendix::viewer_windows
