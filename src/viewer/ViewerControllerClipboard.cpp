// The session's clipboard: a channels::ClipboardSync on the display's clipboard service, its
// messages on the peer's "clipboard" channel.
#include <utility>

#include "channels/ClipboardSync.h"
#include "foundation/Logger.h"
#include "platform/ClipboardXcb.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {

// Gives the session one clipboard synchroniser, built on first use, and forwards the controller's
// calls to it. The first call that needs it creates the ClipboardSync on the clipboard handed to
// setClipboard, or else on the display's, and that choice then stays, so setClipboard has to come
// before the other calls here. Outgoing messages pass through a send function that
// setClipboardChannel can swap under sendMutex, while incoming ones arrive through
// onClipboardSyncMessage. Creation and injection take turns on clipboardInitMutex_.
struct ViewerController::ClipboardSide {
  std::mutex sendMutex;
  std::function<bool(const nlohmann::json&)> send;  // under sendMutex
  std::shared_ptr<platform::Clipboard> clipboard;
  bool clipboardSet = false;
  std::unique_ptr<channels::ClipboardSync> sync;
};

ViewerController::ClipboardSide& ViewerController::clipboardSide() {
  std::lock_guard lock(clipboardInitMutex_);
  if (!clipboard_) clipboard_ = std::make_shared<ClipboardSide>();
  ClipboardSide& side = *clipboard_;
  if (side.sync) return side;
  // The flag decides, not the pointer: a null clipboard passed to setClipboard counts as set and
  // stops the display lookup.
  if (!side.clipboardSet) {
    std::string error;
    side.clipboard = platform::clipboardForDisplay("", error);
    if (!side.clipboard) QLOG(1, "Viewer", "Clipboard unavailable: %s", error.c_str());
  }
  channels::ClipboardSyncHooks hooks;
  ClipboardSide* raw = &side;
  hooks.send = [raw](const nlohmann::json& message) {
    // Copied under the lock and called after it is released, so a slow send does not hold up
    // setClipboardChannel. While no function is set, the result is false.
    std::function<bool(const nlohmann::json&)> send;
    {
      std::lock_guard lock(raw->sendMutex);
      send = raw->send;
    }
    return send && send(message);
  };
  hooks.hasPeer = [this] { return peerLink() != nullptr; };
  hooks.connected = [this] { return connected_.load(); };
  hooks.onClipboardText = [this](const std::string& text) {
    if (slots.onClipboardText) slots.onClipboardText(text);
  };
  // Built even when no clipboard was found, then on a null pointer, so the forwards below can use
  // side.sync without a check.
  side.sync = std::make_unique<channels::ClipboardSync>(side.clipboard, std::move(hooks));
  return side;
}

void ViewerController::setClipboard(std::shared_ptr<platform::Clipboard> clipboard) {
  std::lock_guard lock(clipboardInitMutex_);
  if (!clipboard_) clipboard_ = std::make_shared<ClipboardSide>();
  if (clipboard_->sync) return;  // already in use
  clipboard_->clipboard = std::move(clipboard);
  clipboard_->clipboardSet = true;
}

void ViewerController::setClipboardChannel(std::function<bool(const nlohmann::json&)> send) {
  ClipboardSide& side = clipboardSide();
  std::lock_guard lock(side.sendMutex);
  side.send = std::move(send);
}

void ViewerController::setClipboardSync(bool enabled) {
  clipboardSide().sync->setClipboardSync(enabled);
}

bool ViewerController::clipboardSyncEnabled() {
  return clipboardSide().sync->clipboardSyncEnabled();
}

void ViewerController::resetClipboardForConnect(bool enabled) {
  clipboardSide().sync->connect(enabled);
}

void ViewerController::startClipboardWatcher() { clipboardSide().sync->startClipboardWatcher(); }

void ViewerController::stopClipboardWatcher() { clipboardSide().sync->stopClipboardWatcher(); }

void ViewerController::onClipboardChannelOpen() { clipboardSide().sync->onClipboardChannelOpen(); }

void ViewerController::onClipboardSyncMessage(const nlohmann::json& message) {
  clipboardSide().sync->onClipboardSync(message);
}

}  // namespace quendix::viewer
