#pragma once
// The UI callback slots of one viewer session, in the order the application installs them.
// Each is empty until its owner sets it; the session fires a slot only when it is set. Slots
// run on the thread that raised the event (signaling, WebRTC, control worker, feedback or
// receive thread): an installer that touches windows posts to the GUI thread.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "viewer/ViewerTypes.h"

namespace quendix::viewer {

struct ViewerUiSlots {
  std::function<void()> onConnected;                           // 0
  std::function<void()> onDisconnected;                        // 1
  std::function<void(const std::string&)> onError;             // 2
  std::function<void(const std::string&)> onStatus;            // 3
  std::function<void(int width, int height)> onVideoStarting;  // 4
  // 5: no slot.
  std::function<void(int x, int y, bool visible, int displayIndex)> onRemoteCursor;        // 6
  std::function<void(const std::vector<RemoteDisplay>&, int activeIndex)> onDisplayList;   // 7
  std::function<void(const std::string&)> onClipboardText;                                 // 8
  std::function<void(const std::string&)> onProfileName;                                   // 9
  std::function<void(const std::string& name, const std::string& avatar)> onHostIdentity;  // 10
  std::function<void()> onPasswordRequired;                                                // 11
  std::function<void()> onPasswordRejected;                                                // 12
  std::function<void(const std::vector<AudioDeviceInfo>&)> onAudioDevices;                 // 13
  std::function<void(bool active)> onAudioActive;                                          // 14
  std::function<void(bool allowed)> onInputPermission;                                     // 15
  std::function<void(bool allowed)> onFileTransferPermission;                              // 16
  std::function<void(const FileTransferInfo&)> onFileOffer;                                // 17
  std::function<void(const std::string& transferId, int received, int total)>
      onDownloadProgress;  // 18
  std::function<void(const std::string& transferId, const std::string& name,
                     const std::vector<uint8_t>& data)>
      onFileReceived;                                                                        // 19
  std::function<void(const std::string& transferId, int sent, int total)> onUploadProgress;  // 20
  std::function<void(const std::string& requestId, const std::string& path,
                     const std::vector<DirEntry>&, const std::string& error)>
      onDirListing;                                                                          // 21
  std::function<void(const std::string& transferId, const std::string& error)> onFileError;  // 22
  std::function<void(const FileConflictInfo&)> onFileConflict;                               // 23
  std::function<void(const std::vector<SubDisplayInfo>&)> onSubDisplays;                     // 24
  std::function<void(int logicalId, int displayIndex, const uint8_t* data, unsigned size,
                     bool keyframe, int width, int height)>
      onSubViewerFrame;                                     // 25
  std::function<nlohmann::json()> getPresentationFeedback;  // 26
  std::function<void()> onResolutionState;                  // 27
  // An error of the server that names its wait before a new try (milliseconds); fired instead
  // of onError when set.
  std::function<void(const std::string& code, int64_t retryAfterMs)> onRefused;  // 28
};

}  // namespace quendix::viewer
