#pragma once
// Records the viewer session hands to the UI: the host's displays, further displays shown in
// windows of their own, the host's audio outputs and the file-transfer records.
#include <cstdint>
#include <string>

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

// An incoming file offered by the host.
struct FileTransferInfo {
  std::string transferId;
  std::string name;
  uint64_t size = 0;
  std::string mimeType;
  int32_t totalChunks = 0;
};

// The host reports that the target of an upload exists already.
struct FileConflictInfo {
  std::string transferId;
  std::string existingName;
  uint64_t existingSize = 0;
  int64_t existingModified = 0;  // seconds since 1970-01-01 UTC
  std::string existingPath;
  std::string newName;
  uint64_t newSize = 0;
  int64_t newModified = 0;
};

// One entry of a directory listing, remote or local.
struct DirEntry {
  std::string name;
  bool isDir = false;
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since 1970-01-01 UTC; 0 when unknown
};

}  // namespace quendix::viewer
