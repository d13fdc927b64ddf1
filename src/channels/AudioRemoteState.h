#pragma once

// The viewer's remote-audio state behind the Audio menu: the host's device list, the chosen
// device and whether sound is on. One per process; used on the GUI thread only (the session's
// callbacks post their data there).
#include <functional>
#include <string>
#include <vector>

namespace quendix::channels {

struct RemoteAudioDevice {
  std::string id;
  std::string name;
  bool isDefault = false;
};

class RemoteAudioState {
 public:
  // Rebuilds the viewer menus after every change.
  std::function<void()> rebuildMenu;

  // "audio-devices": replaces the list; with sound on and nothing chosen, picks the first
  // default device (none: stays empty).
  void onRemoteAudioDevices(std::vector<RemoteAudioDevice> devices);
  // The session's sound state: off empties the choice; on with nothing chosen picks the first
  // default, else the first device.
  void onRemoteAudioState(bool on);

  [[nodiscard]] const std::vector<RemoteAudioDevice>& devices() const { return devices_; }
  [[nodiscard]] const std::string& deviceId() const { return deviceId_; }
  [[nodiscard]] bool active() const { return active_; }

 private:
  std::vector<RemoteAudioDevice> devices_;
  std::string deviceId_;
  bool active_ = false;
};

}  // namespace quendix::channels
