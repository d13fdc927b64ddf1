/*
 * Turns one viewer's JSON messages into calls on an InputInjector. handle() sorts a message by its
 * type, checks the permission and then the members, and passes button and scroll events through
 * pointer() first so that they act at the position they carry. Presses are remembered twice: the
 * held sets say what this viewer has down, for releaseIfSilent(), while holding_ says whether
 * releaseAll() has to reach the injector. The wheel remainder also lives from one message to the
 * next.
 */
#include "host/HostInput.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/input/InputInjector.h"

namespace quendix::host {

namespace {

std::optional<double> finiteNumber(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // A NaN would pass through std::clamp unchanged, and its cast to int in toPixel() would be
  // undefined.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::string> text(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One pixel of the display for a normalised coordinate; the far edge maps to the last pixel.
int toPixel(double normal, int origin, int extent) {
  const double clamped = std::clamp(normal, 0.0, 1.0);
  // With origin 1920 and extent 1920, 0.5 gives offset 960 and pixel 2880; 1.0 gives offset 1920,
  // cut to 1919, so pixel 3839.
  const int offset = static_cast<int>(std::floor(clamped * extent));
  return origin + std::clamp(offset, 0, std::max(extent - 1, 0));
}

using Outcome = HostInput::Outcome;

Outcome result(bool ok) { return ok ? Outcome::Injected : Outcome::Failed; }

}  // namespace

HostInput::HostInput(platform::InputInjector& injector, GeometryLookup geometry,
                     const platform::Clock* clock)
    : injector_(injector),
      geometry_(std::move(geometry)),
      clock_(clock ? *clock : platform::systemClock()),
      lastHeardMs_(clock_.steadyMs()) {}

HostInput::~HostInput() { releaseAll(); }

void HostInput::releaseAll() {
  heldKeys_.clear();
  heldButtons_.clear();
  // handle() comes here for every input message while input is not allowed; the flag keeps repeats
  // away from the injector.
  if (!holding_) return;
  injector_.releaseAll();
  holding_ = false;
}

void HostInput::noteHeard() { lastHeardMs_ = clock_.steadyMs(); }

bool HostInput::releaseIfSilent() {
  if (heldKeys_.empty() && heldButtons_.empty()) return false;
  // Exactly 4000 ms of silence still keeps everything held; 4001 ms lets go.
  if (clock_.steadyMs() - lastHeardMs_ <= kSilentReleaseMs) return false;
  // Buttons first: a drag ends where it is, before its modifiers go up.
  for (const int b : heldButtons_) (void)injector_.button(b, false);
  for (const std::string& code : heldKeys_) (void)injector_.key(code, false);
  heldKeys_.clear();
  heldButtons_.clear();
  return true;
}

// Malformed and Ignored mean no move was tried; Injected and Failed report the injector's answer,
// which `moved` repeats.
Outcome HostInput::pointer(const nlohmann::json& message, bool& moved) {
  moved = false;
  const auto normalX = finiteNumber(message, "normalX");
  const auto normalY = finiteNumber(message, "normalY");
  if (!normalX || !normalY) return Outcome::Malformed;
  int displayIndex = -1;
  if (const auto it = message.find("displayIndex"); it != message.end()) {
    if (!it->is_number_integer()) return Outcome::Malformed;
    // Clamped while still 64 bits wide: 2^40 becomes 1048576 instead of being narrowed to display
    // 0.
    displayIndex = static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), -1, 1 << 20));
  }
  const std::optional<InputGeometry> rect = geometry_ ? geometry_(displayIndex) : std::nullopt;
  if (!rect || rect->width <= 0 || rect->height <= 0) return Outcome::Ignored;
  moved = injector_.moveTo(toPixel(*normalX, rect->x, rect->width),
                           toPixel(*normalY, rect->y, rect->height));
  return result(moved);
}

Outcome HostInput::handle(const nlohmann::json& message, bool inputAllowed) {
  noteHeard();
  if (!message.is_object()) return Outcome::NotInput;
  const std::optional<std::string> type = text(message, "type");
  if (!type) return Outcome::NotInput;
  const bool key = *type == "keydown" || *type == "keyup";
  const bool button = *type == "mousedown" || *type == "mouseup";
  const bool input = key || button || *type == "mousemove" || *type == "scroll" ||
                     *type == "text-input" || *type == "special-key";
  // Decided before the permission check, so other messages can be routed on even when input is not
  // allowed.
  if (!input) return Outcome::NotInput;
  if (!inputAllowed) {
    releaseAll();  // input revoked mid-press: nothing stays held down
    return Outcome::NotAllowed;
  }

  if (key) {
    const std::optional<std::string> code = text(message, "code");
    if (!code) return Outcome::Malformed;
    if (code->empty()) return Outcome::Ignored;  // the character follows as "text-input"
    const bool down = *type == "keydown";
    if (platform::linuxKeyForCode(*code) == 0) return Outcome::Ignored;
    if (down) {
      // Recorded before the injection, so a press reported as failed is still released later.
      holding_ = true;
      heldKeys_.insert(*code);
    } else {
      heldKeys_.erase(*code);
    }
    return result(injector_.key(*code, down));
  }
  if (button) {
    const auto it = message.find("button");
    if (it == message.end() || !it->is_number_integer()) return Outcome::Malformed;
    const int64_t which = it->get<int64_t>();
    if (which < 0 || which > 2) return Outcome::Ignored;
    bool moved = false;
    const Outcome position = pointer(message, moved);
    // A refused move (Failed) does not stop here: the button event still goes out, so a release is
    // not lost with it.
    if (position == Outcome::Malformed || position == Outcome::Ignored) return position;
    const bool down = *type == "mousedown";
    if (down) {
      holding_ = true;
      heldButtons_.insert(static_cast<int>(which));
    } else {
      heldButtons_.erase(static_cast<int>(which));
    }
    // The injector call stands left of &&, so a failed move cannot skip it; it only turns the
    // result into Failed.
    return result(injector_.button(static_cast<int>(which), down) && moved);
  }
  if (*type == "mousemove") {
    bool moved = false;
    return pointer(message, moved);
  }
  if (*type == "scroll") {
    const auto deltaY = finiteNumber(message, "deltaY");
    if (!deltaY) return Outcome::Malformed;
    bool moved = false;
    const Outcome position = pointer(message, moved);
    if (position == Outcome::Malformed || position == Outcome::Ignored) return position;
    // 120 per notch; smooth wheels send fractions, which add up across messages.
    wheelRemainder_ += std::clamp(*deltaY / 120.0, -1.0 * kMaxWheelNotches, 1.0 * kMaxWheelNotches);
    // Truncation is toward zero in both directions: a deltaY of 180 gives 1 notch and keeps 0.5,
    // and a following 60 completes the second.
    const int notches = static_cast<int>(std::trunc(wheelRemainder_));
    wheelRemainder_ -= notches;
    if (notches == 0) return result(moved);
    return result(injector_.wheel(notches) && moved);
  }
  if (*type == "text-input") {
    const std::optional<std::string> value = text(message, "text");
    if (!value) return Outcome::Malformed;
    // The limit counts bytes, not characters, and a longer text is rejected whole rather than cut.
    if (value->size() > kMaxTextBytes) return Outcome::Malformed;
    return result(injector_.typeText(*value));
  }
  // "special-key": the secure attention sequence of the viewer's menu.
  const std::optional<std::string> which = text(message, "key");
  if (!which) return Outcome::Malformed;
  if (*which != "ctrl-alt-del") return Outcome::Ignored;
  bool ok = true;
  // `&& ok` comes after the call, so every press and release is tried even when an earlier one
  // failed.
  for (const char* code : {"ControlLeft", "AltLeft", "Delete"}) ok = injector_.key(code, true) && ok;
  for (const char* code : {"Delete", "AltLeft", "ControlLeft"}) ok = injector_.key(code, false) && ok;
  return result(ok);
}

}  // namespace quendix::host
