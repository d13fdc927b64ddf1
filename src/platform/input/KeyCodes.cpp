/*
 * Translates W3C key codes into Linux input key numbers, for callers that press keys by position
 * rather than by character. A fixed table answers first, a small calculation covers the function
 * keys above F12, and one further name is checked last. Nothing is stored between calls, so the
 * result depends on the name alone.
 */
#include <array>
#include <utility>

#include "platform/input/InputInjector.h"

namespace quendix::platform {

namespace {

// The view points at a string literal, so table entries need no storage of their own.
struct CodeKey {
  std::string_view code;
  uint16_t key;
};

// Physical positions: the Linux input layer numbers keys by position, as W3C codes name them.
constexpr std::array<CodeKey, 104> kCodeKeys{{
    {"Escape", 1},          {"Digit1", 2},         {"Digit2", 3},          {"Digit3", 4},
    {"Digit4", 5},          {"Digit5", 6},         {"Digit6", 7},          {"Digit7", 8},
    {"Digit8", 9},          {"Digit9", 10},        {"Digit0", 11},         {"Minus", 12},
    {"Equal", 13},          {"Backspace", 14},     {"Tab", 15},            {"KeyQ", 16},
    {"KeyW", 17},           {"KeyE", 18},          {"KeyR", 19},           {"KeyT", 20},
    {"KeyY", 21},           {"KeyU", 22},          {"KeyI", 23},           {"KeyO", 24},
    {"KeyP", 25},           {"BracketLeft", 26},   {"BracketRight", 27},   {"Enter", 28},
    {"ControlLeft", 29},    {"KeyA", 30},          {"KeyS", 31},           {"KeyD", 32},
    {"KeyF", 33},           {"KeyG", 34},          {"KeyH", 35},           {"KeyJ", 36},
    {"KeyK", 37},           {"KeyL", 38},          {"Semicolon", 39},      {"Quote", 40},
    {"Backquote", 41},      {"ShiftLeft", 42},     {"Backslash", 43},      {"KeyZ", 44},
    {"KeyX", 45},           {"KeyC", 46},          {"KeyV", 47},           {"KeyB", 48},
    {"KeyN", 49},           {"KeyM", 50},          {"Comma", 51},          {"Period", 52},
    {"Slash", 53},          {"ShiftRight", 54},    {"NumpadMultiply", 55}, {"AltLeft", 56},
    {"Space", 57},          {"CapsLock", 58},      {"F1", 59},             {"F2", 60},
    {"F3", 61},             {"F4", 62},            {"F5", 63},             {"F6", 64},
    {"F7", 65},             {"F8", 66},            {"F9", 67},             {"F10", 68},
    {"NumLock", 69},        {"ScrollLock", 70},    {"Numpad7", 71},        {"Numpad8", 72},
    {"Numpad9", 73},        {"NumpadSubtract", 74}, {"Numpad4", 75},       {"Numpad5", 76},
    {"Numpad6", 77},        {"NumpadAdd", 78},     {"Numpad1", 79},        {"Numpad2", 80},
    {"Numpad3", 81},        {"Numpad0", 82},       {"NumpadDecimal", 83},  {"IntlBackslash", 86},
    {"F11", 87},            {"F12", 88},           {"NumpadEnter", 96},    {"ControlRight", 97},
    {"NumpadDivide", 98},   {"PrintScreen", 99},   {"AltRight", 100},      {"Home", 102},
    {"ArrowUp", 103},       {"PageUp", 104},       {"ArrowLeft", 105},     {"ArrowRight", 106},
    {"End", 107},           {"ArrowDown", 108},    {"PageDown", 109},      {"Insert", 110},
    {"Delete", 111},        {"Pause", 119},        {"MetaLeft", 125},      {"MetaRight", 126},
}};

}  // namespace

uint16_t linuxKeyForCode(std::string_view code) {
  // A linear search for an exact, case-sensitive match: "KeyA" gives 30, "keya" falls through to
  // 0. F1 to F12 are answered here, so the pattern below never sees them.
  for (const auto& entry : kCodeKeys) {
    if (entry.code == code) return entry.key;
  }
  // F13-F24 follow one another.
  if (code.size() == 3 && code[0] == 'F' && code[1] >= '1' && code[1] <= '2' && code[2] >= '0' &&
      code[2] <= '9') {
    // Turns the two digits into a number: "F13" gives 1 * 10 + 3 = 13.
    const int n = (code[1] - '0') * 10 + (code[2] - '0');
    // The pattern also lets F25 to F29 through, so the range is checked again; those end at 0. F13
    // gives 183 and F24 gives 183 + 11 = 194.
    if (n >= 13 && n <= 24) return static_cast<uint16_t>(183 + (n - 13));
  }
  if (code == "ContextMenu") return 127;
  // No known key has the number 0, so callers can use it as the sign of an unknown code; the
  // injector's key() then returns false without sending anything.
  return 0;
}

}  // namespace quendix::platform
