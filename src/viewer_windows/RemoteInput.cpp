/*
 * Turns the key, text and pointer events of a session window into JSON messages for the
 * controller. The key and character procedures ask the key bookkeeping which code or text applies
 * and pass the answer to the senders, which test their gate at the moment of sending and otherwise
 * drop the message. Key, pointer and text messages need both a connection and the host's
 * permission; a special key needs just the connection. clientToRemote stands apart: it computes a
 * position from sizes alone.
 */
#include "viewer_windows/RemoteInput.h"

#include <optional>

#include "foundation/Logger.h"
#include "viewer/InputMessages.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer_windows {
namespace {

bool commonGate(viewer::ViewerController* controller) {
  return controller != nullptr && controller->connected();
}

// The order matters: commonGate rules out a null controller before it is dereferenced for the
// permission.
bool fullGate(viewer::ViewerController* controller) {
  return commonGate(controller) && inputPermitted(*controller);
}

viewer::InputModifiers toMessage(const Modifiers& mods) {
  return {mods.shift, mods.ctrl, mods.alt, mods.meta};
}

// The next code point of `text` from `pos` (advanced past it), or nothing when the bytes
// there are not well-formed UTF-8 (pos then skips to the end: the rest is not trusted).
std::optional<uint32_t> nextCodePoint(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(pos);
  size_t length = 0;
  uint32_t cp = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // The lead byte gives the sequence length and the top bits of the value; minimum is the
    // smallest code point that really needs that length.
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    pos = text.size();
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is malformed; this test also keeps the loop below
  // inside the view.
  if (pos + length > text.size()) {
    pos = text.size();
    return std::nullopt;
  }
  for (size_t i = 1; i < length; ++i) {
    const uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      pos = text.size();
      return std::nullopt;
    }
    // Each continuation byte adds six bits. E2 82 AC starts with 0x02, becomes 0x82 and ends as
    // 0x20AC, the euro sign.
    cp = (cp << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not characters.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // C0 AF, for instance, decodes to 0x2F, below the two-byte minimum of 0x80.
    pos = text.size();
    return std::nullopt;
  }
  pos += length;
  return cp;
}

}  // namespace

bool inputPermitted(viewer::ViewerController& controller) {
  return controller.controlMessages().canSendRemoteInput();
}

void sendKeyDown(viewer::ViewerController* controller, const KeyEvent& key) {
  if (!fullGate(controller)) return;
  controller->sendJson(viewer::keyMessage(true, key.keyCode, key.code, toMessage(key.mods)));
}

void sendKeyUp(viewer::ViewerController* controller, const KeyEvent& key) {
  if (!fullGate(controller)) return;
  controller->sendJson(viewer::keyMessage(false, key.keyCode, key.code, toMessage(key.mods)));
}

void sendMouseDown(viewer::ViewerController* controller, int button, double normX, double normY,
                   int displayIndex) {
  if (!fullGate(controller)) return;
  controller->sendJson(viewer::mouseButtonMessage(true, button, normX, normY, displayIndex));
}

void sendMouseUp(viewer::ViewerController* controller, int button, double normX, double normY,
                 int displayIndex) {
  if (!fullGate(controller)) return;
  controller->sendJson(viewer::mouseButtonMessage(false, button, normX, normY, displayIndex));
}

void sendMouseMove(viewer::ViewerController* controller, double normX, double normY,
                   int screenWidth, int screenHeight, int displayIndex) {
  if (!fullGate(controller)) return;
  controller->sendJson(
      viewer::mouseMoveMessage(normX, normY, screenWidth, screenHeight, displayIndex));
}

void sendScroll(viewer::ViewerController* controller, double deltaX, double deltaY, double normX,
                double normY, int displayIndex) {
  if (!fullGate(controller)) return;
  controller->sendJson(viewer::scrollMessage(deltaX, deltaY, normX, normY, displayIndex));
}

void sendTextInput(viewer::ViewerController* controller, const std::string& utf8) {
  if (!fullGate(controller)) return;
  controller->sendJson(viewer::textInputMessage(utf8));
}

void sendSpecialKey(viewer::ViewerController* controller, const std::string& key) {
  if (!commonGate(controller)) return;
  QLOG(1, "Viewer", "Sending special key: %s", key.c_str());
  controller->sendJson(viewer::specialKeyMessage(key));
}

void setBlockInput(viewer::ViewerController* controller, bool enable) {
  if (controller != nullptr) controller->setBlockInput(enable);
}

// The connection test precedes the bookkeeping, so a key pressed while disconnected leaves no
// record. Permission is tested later, in sendKeyDown, so a key pressed without it still passes
// through the bookkeeping.
void keyDownProcedure(const InputTarget& target, uint32_t vk, const Modifiers& mods) {
  if (!commonGate(target.controller)) return;
  KeyEvent key;
  if (target.keys != nullptr) {
    key = target.keys->keyDown(vk, mods);
  } else {
    key = KeyEvent{vk,
                   std::string(remoteKeyName(vk, KeyboardMode::kTranslateKeys, mods.ctrl, mods.alt,
                                             mods.meta)),
                   mods};
  }
  sendKeyDown(target.controller, key);
}

void keyUpProcedure(const InputTarget& target, uint32_t vk, const Modifiers& mods) {
  if (!commonGate(target.controller)) return;
  // Without a session there is no mode and no record: the key-up carries no code.
  const KeyEvent key =
      target.keys != nullptr ? target.keys->keyUp(vk, mods) : KeyEvent{vk, {}, mods};
  sendKeyUp(target.controller, key);
}

// Each pass advances pos, on failure to the end, so the loop ends. Code points ahead of a
// malformed one have already been handled: for "ab" followed by 0xFF, a and b are processed, then
// the rest is dropped.
void characterProcedure(const InputTarget& target, std::string_view utf8) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    const size_t start = pos;
    const std::optional<uint32_t> cp = nextCodePoint(utf8, pos);
    if (!cp) {
      QLOG(1, "Viewer", "Typed text dropped: malformed UTF-8 (%zu bytes)", utf8.size());
      return;
    }
    const std::string_view one = utf8.substr(start, pos - start);
    std::optional<std::string> text;
    if (target.keys != nullptr) {
      // The drop rules run whether or not the session is connected, as they consume state.
      text = target.keys->character(one, *cp);
    } else if (*cp >= 0x20) {
      // Control characters such as Enter (0x0D) and Tab (0x09) are not sent as text here.
      text = std::string(one);
    }
    if (text && commonGate(target.controller)) sendTextInput(target.controller, *text);
  }
}

// Calls sendKeyUp directly instead of keyUpProcedure, so these releases do not go through the
// bookkeeping.
void releaseModifiers(viewer::ViewerController* controller) {
  for (const std::string_view code : kFocusLossReleases) {
    sendKeyUp(controller, KeyEvent{0, std::string(code), Modifiers{}});
  }
}

RemotePoint clientToRemote(int x, int y, int clientWidth, int clientHeight, int remoteWidth,
                           int remoteHeight) {
  if (remoteWidth <= 0 || remoteHeight <= 0 || clientWidth <= 0 || clientHeight <= 0) return {};
  // Single precision as the picture's fit is computed; the division itself in double.
  const float aspect = static_cast<float>(remoteWidth) / static_cast<float>(remoteHeight);
  const float clientAspect = static_cast<float>(clientWidth) / static_cast<float>(clientHeight);
  const auto cw = static_cast<float>(clientWidth);
  const auto ch = static_cast<float>(clientHeight);
  float contentWidth = 0;
  float contentHeight = 0;
  float offsetX = 0;
  float offsetY = 0;
  // The picture is wider in shape than the client area, so it fills the width and gets bars above
  // and below. A 2000x1000 screen in a 1000x1000 client is 500 high with offsetY 250: y = 500
  // gives 0.5, y = 0 gives -0.5.
  if (aspect > clientAspect) {
    contentWidth = cw;
    contentHeight = cw / aspect;
    offsetY = (ch - cw / aspect) * 0.5f;
  } else {
    // Narrower or equal: the height is filled and the bars are at the sides. A 1000x1000 screen in
    // a 2000x1000 client gets offsetX 500, so x = 500 gives 0 and x = 1500 gives 1.
    contentWidth = aspect * ch;
    contentHeight = ch;
    offsetX = (cw - aspect * ch) * 0.5f;
  }
  return {(static_cast<double>(x) - offsetX) / contentWidth,
          (static_cast<double>(y) - offsetY) / contentHeight};
}

}  // namespace quendix::viewer_windows
