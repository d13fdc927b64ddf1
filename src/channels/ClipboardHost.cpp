/*
 * Connects one viewer's clipboard messages to a synchroniser set up for the host's role. Opening
 * the channel flushes parked text and starts the watch; later messages either deliver a text or
 * switch synchronisation, and stopping ends the watch.
 */
#include "channels/ClipboardHost.h"

#include <utility>

#include "foundation/Logger.h"

namespace quendix::channels {

ClipboardHost::ClipboardHost(std::shared_ptr<platform::Clipboard> clipboard,
                             std::function<bool(const nlohmann::json&)> send)
    : sync_(std::move(clipboard),
            ClipboardSyncHooks{std::move(send), [] { return true; }, [] { return true; }, {}},
            ClipboardSync::Options{"HOST", false}) {}

ClipboardHost::~ClipboardHost() { stop(); }

void ClipboardHost::onChannelOpen() {
  sync_.onClipboardChannelOpen();
  sync_.startClipboardWatcher();
}

bool ClipboardHost::onMessage(const nlohmann::json& message) {
  // Anything without a string "type" is left to the caller as not handled.
  if (!message.is_object()) return false;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return false;
  if (*type == "clipboard-sync") {
    sync_.onClipboardSync(message);
    return true;
  }
  if (*type == "clipboard-state") {
    // A missing or non-boolean "enabled" counts as enabled.
    bool enabled = true;
    if (auto e = message.find("enabled"); e != message.end() && e->is_boolean()) {
      enabled = e->get<bool>();
    }
    sync_.applyRemoteState(enabled);
    QLOG(1, "HOST", "Clipboard state from viewer: %s", enabled ? "enabled" : "disabled");
    return true;
  }
  return false;
}

void ClipboardHost::stop() { sync_.disconnect(); }

}  // namespace quendix::channels
