/*
 * Carries clipboard text both ways between the local clipboard and a message channel. A local
 * change is read, compared with the texts last received and last sent, and then sent, or parked if
 * the send fails; a remote text is cleaned, remembered and then written locally. The remembered
 * and parked texts share one mutex, which is released around sends and clipboard calls, while
 * starting and stopping the watch use another.
 */
#include "channels/ClipboardSync.h"

#include <chrono>
#include <utility>

#include "foundation/Logger.h"
#include "net/WebRtcTextAssembler.h"

namespace quendix::channels {

using json = nlohmann::json;

ClipboardSync::ClipboardSync(std::shared_ptr<platform::Clipboard> clipboard,
                             ClipboardSyncHooks hooks)
    : ClipboardSync(std::move(clipboard), std::move(hooks), Options{}) {}

ClipboardSync::ClipboardSync(std::shared_ptr<platform::Clipboard> clipboard,
                             ClipboardSyncHooks hooks, Options options)
    : clipboard_(std::move(clipboard)), hooks_(std::move(hooks)), options_(options) {}

ClipboardSync::~ClipboardSync() { stopClipboardWatcher(); }

void ClipboardSync::connect(bool enabled) {
  enabled_ = enabled;
  std::lock_guard lock(clipboardMutex_);
  // Forgotten so that a text already exchanged in an earlier session is not taken for an echo or a
  // repeat in this one.
  lastSentClipboard_.clear();
  lastReceivedClipboard_.clear();
  pendingClipboard_.clear();
  hasPendingClipboard_ = false;
}

void ClipboardSync::setClipboardSync(bool enabled) {
  enabled_ = enabled;
  {
    // The scope ends before the watcher calls and the send below, which must not run under this
    // lock.
    std::lock_guard lock(clipboardMutex_);
    lastSentClipboard_.clear();
    lastReceivedClipboard_.clear();
    pendingClipboard_.clear();
    hasPendingClipboard_ = false;
  }
  if (enabled) {
    startClipboardWatcher();
  } else {
    stopClipboardWatcher();
  }
  sendClipboardState();
  QLOG(1, options_.tag, "Clipboard toggle -> %s (session)", enabled ? "on" : "off");
}

void ClipboardSync::applyRemoteState(bool enabled) {
  enabled_ = enabled;
  // Neither the watch nor the peer is touched: while the switch is off, local changes still arrive
  // and sendLocalClipboard ignores them.
  std::lock_guard lock(clipboardMutex_);
  lastSentClipboard_.clear();
  lastReceivedClipboard_.clear();
  pendingClipboard_.clear();
  hasPendingClipboard_ = false;
}

void ClipboardSync::startClipboardWatcher() {
  std::lock_guard lock(watchMutex_);
  if (!enabled_ || watcherRunning_) return;
  if (!clipboard_) {
    // No clipboard service (no display): synchronisation stays on, changes go unnoticed.
    QLOG(1, options_.tag, "Failed to create clipboard watcher window");
    return;
  }
  // Set before watch(), since the callback ignores changes while the flag is false.
  watcherRunning_ = true;
  watchId_ = clipboard_->watch([this] {
    if (watcherRunning_) sendLocalClipboard();
  });
  QLOG(1, options_.tag, "Clipboard watcher started");
}

void ClipboardSync::stopClipboardWatcher() {
  std::lock_guard lock(watchMutex_);
  if (!watcherRunning_) return;
  // Cleared first: a change already being handled sees it and ends.
  watcherRunning_ = false;
  // An id of zero means there is no registration to remove.
  if (clipboard_ && watchId_ != 0) clipboard_->unwatch(watchId_);
  watchId_ = 0;
}

// Measures the serialised message, not the text: 131072 control characters pass the raw limit but
// take 786432 bytes once escaped as six characters each. Invalid UTF-8 is replaced, because a
// strict dump would throw.
bool ClipboardSync::buildSync(const std::string& text, json& message) {
  message = json{{"type", "clipboard-sync"}, {"content", text}};
  // Control characters grow six-fold when escaped; the channel takes no larger message.
  return message.dump(-1, ' ', false, json::error_handler_t::replace).size() <=
         net::WebRtcTextAssembler::kMaxMessageBytes;
}

// A missing hook or an exception counts as not sent, so callers have one failure case to handle.
bool ClipboardSync::trySend(const json& message) noexcept {
  try {
    return hooks_.send && hooks_.send(message);
  } catch (...) {
    return false;
  }
}

void ClipboardSync::sendLocalClipboard() {
  auto connected = [this] { return hooks_.connected && hooks_.connected(); };
  if (!connected() || !enabled_ || !clipboard_) return;
  // The read may take up to readTimeout, so connection and switch are tested again after it.
  auto read = clipboard_->readText(options_.readTimeout);
  if (read.status != platform::Clipboard::Status::kOk || read.size == 0) return;
  std::string text = std::move(read.utf8);
  if (text.size() == read.size) {
    std::lock_guard lock(clipboardMutex_);
    if (text == lastReceivedClipboard_) return;  // the remote text coming back
  }
  if (!(hooks_.hasPeer && hooks_.hasPeer()) || !connected() || !enabled_) return;
  json message;
  // The reported size is tested rather than the length of the returned text, as the two can
  // differ.
  if (read.size > kClipboardMaxBytes || !buildSync(text, message)) {
    QLOG(1, options_.tag, "Clipboard send skipped — oversize (%zu bytes, limit %zu)", read.size,
         kClipboardMaxBytes);
    return;
  }
  {
    std::lock_guard lock(clipboardMutex_);
    // The same text copied twice in a row goes out once.
    if (text == lastSentClipboard_) return;
  }
  const bool sent = trySend(message);
  std::lock_guard lock(clipboardMutex_);
  if (sent) {
    QLOG(1, options_.tag, "Clipboard sent to remote: %zu chars", text.size());
    lastSentClipboard_ = std::move(text);
  } else {
    QLOG(1, options_.tag, "Clipboard send deferred — channel not ready (%zu bytes parked)",
         text.size());
    // Replaces any text parked earlier, and lastSentClipboard_ stays as it was because nothing
    // went out.
    pendingClipboard_ = std::move(text);
    hasPendingClipboard_ = true;
  }
}

// A state that could not be sent is not parked: onClipboardChannelOpen sends the current one
// again.
void ClipboardSync::sendClipboardState() {
  if (!options_.sendsState || !(hooks_.hasPeer && hooks_.hasPeer())) return;
  const bool enabled = enabled_;
  const bool sent = trySend(json{{"type", "clipboard-state"}, {"enabled", enabled}});
  QLOG(1, options_.tag, "Clipboard-state send (enabled=%d) -> %s", enabled ? 1 : 0,
       sent ? "delivered" : "deferred (channel not open)");
}

void ClipboardSync::onClipboardChannelOpen() {
  // Goes first, so the peer knows the switch before a parked text reaches it.
  sendClipboardState();
  std::string text;
  {
    std::lock_guard lock(clipboardMutex_);
    if (hasPendingClipboard_) {
      text = std::move(pendingClipboard_);
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      pendingClipboard_.clear();
      hasPendingClipboard_ = false;
    }
  }
  if (text.empty()) return;
  // The parked slot is already empty here, so this text is dropped for good.
  if (!enabled_) {
    QLOG(1, options_.tag, "Clipboard pending flush dropped — sync disabled");
    return;
  }
  json message;
  if (text.size() > kClipboardMaxBytes || !buildSync(text, message)) {
    QLOG(1, options_.tag, "Clipboard pending flush dropped — oversize (%zu)", text.size());
    return;
  }
  QLOG(1, options_.tag, "Clipboard flushing pending on channel open: %zu bytes", text.size());
  const bool sent = trySend(message);
  std::lock_guard lock(clipboardMutex_);
  if (sent) {
    lastSentClipboard_ = std::move(text);
  } else {
    pendingClipboard_ = std::move(text);
    hasPendingClipboard_ = true;
    QLOG(1, options_.tag, "Clipboard pending flush failed — re-deferred");
  }
}

void ClipboardSync::onClipboardSync(const json& message) {
  if (!enabled_) {
    QLOG(1, options_.tag, "Clipboard receive skipped — disabled for this session");
    return;
  }
  std::string content;
  if (message.is_object()) {
    if (auto c = message.find("content"); c != message.end() && c->is_string()) {
      content = c->get<std::string>();
    }
  }
  // A missing, non-string or empty content never clears the local clipboard.
  if (content.empty()) return;
  if (content.size() > kClipboardMaxBytes) {
    QLOG(1, options_.tag, "Clipboard receive rejected — oversize (%zu bytes)", content.size());
    return;
  }
  // The peer's text goes onto this clipboard, so it must be text: NULs cut, bad UTF-8 replaced.
  content = platform::clipboardTextFromBytes(content, false);
  // Checked again because the cleaning can shorten the text.
  if (content.empty()) return;
  {
    std::lock_guard lock(clipboardMutex_);
    if (content == lastSentClipboard_) return;  // our own text sent back
    // Before the write: the change our write causes is then recognised and not sent back.
    lastReceivedClipboard_ = content;
  }
  QLOG(1, options_.tag, "Clipboard received from remote: %zu chars", content.size());
  if (clipboard_) (void)clipboard_->writeText(content);
  // Called whether or not there is a clipboard and whatever the write returned.
  if (hooks_.onClipboardText) hooks_.onClipboardText(content);
}

std::string ClipboardSync::lastSentClipboard() {
  std::lock_guard lock(clipboardMutex_);
  return lastSentClipboard_;
}

std::string ClipboardSync::lastReceivedClipboard() {
  std::lock_guard lock(clipboardMutex_);
  return lastReceivedClipboard_;
}

bool ClipboardSync::hasPendingClipboard() {
  std::lock_guard lock(clipboardMutex_);
  return hasPendingClipboard_;
}

}  // namespace quendix::channels
