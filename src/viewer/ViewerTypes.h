#pragma once
// Records the viewer session hands to the UI: the host's displays, further displays shown in
// windows of their own, the host's audio outputs and the file-transfer records.
#include <cstdint>
#include <string>

#include "channels/FileTransferWire.h"

namespace quendix::viewer {

// One entry of the host's display list ("display-list").
struct RemoteDisplay {
  int32_t index = 0;
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
  bool isPrimary = false;
};

// One further display streamed to a window of its own ("multimonitor-active").
struct SubDisplayInfo {
  int32_t displayIndex = 0;  // the host's physical display index
  int32_t logicalId = 0;     // the display slot carried in the video datagrams
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
};

// One audio output device of the host ("audio-devices").
struct AudioDeviceInfo {
  std::string id;
  std::string name;
  bool isDefault = false;
};

// The file-transfer records are the channel's own.
using FileTransferInfo = channels::FileTransferInfo;  // an incoming file offered by the host
using FileConflictInfo = channels::FileConflictInfo;  // an upload's target exists already
using DirEntry = channels::DirEntry;                  // one entry of a directory listing

}  // namespace quendix::viewer
