/*
 * Keeps the chosen remote device in step with the host's device list and sound state, which may
 * come in either order: each handler fills an empty choice from what the other left, then has the
 * menus rebuilt.
 */
#include "channels/AudioRemoteState.h"

#include "foundation/Logger.h"

namespace quendix::channels {

void RemoteAudioState::onRemoteAudioDevices(std::vector<RemoteAudioDevice> devices) {
  QLOG(1, "Viewer", "Received %d audio devices from host", static_cast<int>(devices.size()));
  devices_ = std::move(devices);
  // A choice already made stays, even if the new list lacks it.
  if (active_ && deviceId_.empty()) {
    for (const auto& d : devices_) {
      if (d.isDefault) {
        deviceId_ = d.id;
        break;
      }
    }
  }
  if (rebuildMenu) rebuildMenu();
}

void RemoteAudioState::onRemoteAudioState(bool on) {
  active_ = on;
  if (!on) {
    deviceId_.clear();
  } else if (deviceId_.empty()) {
    for (const auto& d : devices_) {
      if (d.isDefault) {
        deviceId_ = d.id;
        break;
      }
    }
    if (deviceId_.empty() && !devices_.empty()) deviceId_ = devices_.front().id;
  }
  if (rebuildMenu) rebuildMenu();
}

}  // namespace quendix::channels
