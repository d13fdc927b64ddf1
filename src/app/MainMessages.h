#pragma once
// The private messages that worker threads hand to the GUI thread. Each is a value type held by
// the variant, so a message that is dropped or handled frees its payload by construction.
// Sessions are named by their id, never by an address: a stale event for an ended session
// finds nothing instead of a newer session that reuses the memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/gui/EventLoop.h"
#include "viewer/ViewerTypes.h"

namespace quendix::app {

using SessionId = uint64_t;

namespace msg {
struct VideoStarting {
  SessionId session = 0;
  int width = 0;
  int height = 0;
};
struct ViewerWindowGone {
  SessionId session = 0;
};
struct ViewerStatus {
  SessionId session = 0;
  std::string text;
};
struct PasswordRequired {
  SessionId session = 0;
};
struct WrongPassword {
  SessionId session = 0;
};
struct ViewerError {
  SessionId session = 0;
  std::string text;
  int64_t retryAfterMs = -1;  // the server's wait before a new try; -1 when it named none
};
struct ViewerConnected {
  SessionId session = 0;
};
struct HostIdentity {
  SessionId session = 0;
  std::string partnerId;
  std::string name;
  std::string avatarBase64;
};
struct ViewerDisconnected {
  SessionId session = 0;
  int64_t connectedAt = 0;
  std::string historyTimestamp;
};
struct ViewerProfile {
  std::string name;
};
// Menu and title work that controller threads ask for; the GUI thread does it.
struct RebuildViewerMenu {};
struct RemoteDisplayListChanged {
  SessionId session = 0;
};
struct FileTransferPermission {
  SessionId session = 0;
  bool enabled = false;
};
struct RemoteAudioDevices {
  std::vector<viewer::AudioDeviceInfo> devices;
};
struct RemoteAudioState {
  bool active = false;
};
}  // namespace msg

using MainMessage =
    std::variant<msg::VideoStarting, msg::ViewerWindowGone, msg::ViewerStatus,
                 msg::PasswordRequired, msg::WrongPassword, msg::ViewerError, msg::ViewerConnected,
                 msg::HostIdentity, msg::ViewerDisconnected, msg::ViewerProfile,
                 msg::RebuildViewerMenu, msg::RemoteDisplayListChanged, msg::FileTransferPermission,
                 msg::RemoteAudioDevices, msg::RemoteAudioState>;

// Where messages are handled: the main window, on the GUI thread.
using MainMessageHandler = std::function<void(MainMessage&&)>;

// Posts messages to the GUI thread from any thread. Copyable; it may outlive both the loop and
// the main window: a message posted after either is gone is dropped (and freed) quietly.
class MainMessagePoster {
 public:
  MainMessagePoster() = default;
  MainMessagePoster(platform::gui::Poster poster, std::weak_ptr<MainMessageHandler> handler)
      : poster_(std::move(poster)), handler_(std::move(handler)) {}

  // Any thread; never waits for the GUI thread. False when the message was dropped.
  bool post(MainMessage message) const {
    if (!poster_) return false;
    return poster_->post([handler = handler_, m = std::move(message)]() mutable {
      // The handler is owned and released on the GUI thread, where this runs.
      if (auto target = handler.lock()) (*target)(std::move(m));
    });
  }

 private:
  std::optional<platform::gui::Poster> poster_;
  std::weak_ptr<MainMessageHandler> handler_;
};

}  // namespace quendix::app
