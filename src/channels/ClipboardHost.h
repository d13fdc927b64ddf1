#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "channels/ClipboardSync.h"

namespace quendix::channels {

// The host's end of the "clipboard" channel for one viewer: the same echo rules and limit as
// the viewer's end, in both directions. It watches the host's clipboard from the opening of
// the channel and applies and sends texts only while the viewer's last "clipboard-state" said
// enabled (enabled until told otherwise).
class ClipboardHost {
 public:
  // `send` hands a message to the peer's "clipboard" channel (false when it is not open).
  ClipboardHost(std::shared_ptr<platform::Clipboard> clipboard,
                std::function<bool(const nlohmann::json&)> send);
  ~ClipboardHost();
  ClipboardHost(const ClipboardHost&) = delete;
  ClipboardHost& operator=(const ClipboardHost&) = delete;

  // The "clipboard" channel opened: flush a parked text and watch.
  void onChannelOpen();
  // "clipboard-sync" and "clipboard-state"; false for any other message.
  bool onMessage(const nlohmann::json& message);
  // Stops watching; returns after the last change callback.
  void stop();

  [[nodiscard]] ClipboardSync& sync() { return sync_; }

 private:
  ClipboardSync sync_;
};

}  // namespace quendix::channels
