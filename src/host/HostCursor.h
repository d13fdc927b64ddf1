#pragma once
// The host's remote pointer: per display the last position, the kind of the system cursor and
// the committed image with its revision, the messages that carry them to a viewer, and the
// per-viewer record of what was sent.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_capture/CaptureTypes.h"
#include "platform/CursorKindSource.h"
#include "platform/WindowProbe.h"

namespace quendix::net {
class WebRtcPeer;
}  // namespace quendix::net

namespace quendix::host {

inline constexpr uint32_t kCursorMaxSide = 512;
inline constexpr size_t kCursorMaxBytes = 1048576;
inline constexpr uint32_t kCursorChunkBytes = 16384;
inline constexpr uint32_t kCursorMaxChunks = 64;
// An image goes out when more than this has passed since the display's last send (33 ms).
inline constexpr int64_t kCursorSendGapNs = 32999999;
inline constexpr int64_t kCursorSummaryWindowMs = 5000;

// Cursor kind codes.
inline constexpr uint8_t kCursorKindUnknown = 0;
inline constexpr uint8_t kCursorKindArrow = 1;
inline constexpr uint8_t kCursorKindIbeam = 2;
inline constexpr uint8_t kCursorKindNotAllowed = 13;
inline constexpr uint8_t kCursorKindCustom = 14;

// "unknown", "arrow", ... ; 14 and above "custom".
[[nodiscard]] const char* cursorKindName(uint8_t code);
// The kind of an X cursor name; no answer gives "unknown", an empty or other name "custom".
[[nodiscard]] uint8_t cursorKindFromX11Name(const std::optional<std::string>& name);

// The image as streamed: BGRA, straight alpha, rows top-down.
struct CursorShape {
  uint64_t revision = 0;  // 0 = none
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t hotspotX = 0;
  int32_t hotspotY = 0;
  std::vector<uint8_t> pixels;
  float srcScale = 1.0f;
};

struct CursorShapeState {
  uint64_t revision = 0;  // wraps from 2^64 - 1 to 1, never 0 after the first commit
  uint64_t contentHash = 0;
  CursorShape shape;
  bool valid = false;
  int64_t lastShapeSendNs = 0;  // steady ns of the last report that sent the image to a viewer
  int32_t x = 0;
  int32_t y = 0;
  bool visible = false;
  bool positionSeen = false;
};

struct CursorKindState {
  uint8_t kind = kCursorKindUnknown;
  uint64_t kindRevision = 0;  // +1 on every change and on the first report; never 0 after it
};

struct CursorShapeStats {
  uint64_t events = 0;
  uint64_t revisions = 0;
  uint64_t sendsAttempted = 0;
  uint64_t sendsSent = 0;
  uint64_t capDeferred = 0;
  uint64_t bytes = 0;
  int64_t windowStartMs = 0;  // 0 = not started
};

[[nodiscard]] inline uint64_t nextCursorRevision(uint64_t revision) {
  return revision == UINT64_MAX ? 1 : revision + 1;
}

// FNV-1a 64 over width, height, hotspotX, hotspotY (4 little-endian bytes each), then pixels.
[[nodiscard]] uint64_t cursorShapeHash(uint32_t width, uint32_t height, int32_t hotspotX,
                                       int32_t hotspotY, const uint8_t* pixels, size_t size);

enum class CursorCommit {
  kNoShape,       // the report carries no image
  kOversize,      // wider or taller than 512: the old image stays
  kSizeMismatch,  // pixel bytes are not width x height x 4: the old image stays
  kEmpty,         // width or height 0: nothing to draw, the old image stays
  kUnchanged,
  kCommitted,
};
// Applies the report's image to the display's state: a new revision for every image that
// differs from the committed one.
CursorCommit commitCursorShape(CursorShapeState& state, const FrameData& report);

// True when the image can be streamed: a revision, 1..512 each side, w x h x 4 bytes.
[[nodiscard]] bool cursorShapeStreamable(const CursorShape& shape);

[[nodiscard]] nlohmann::json remoteCursorMessage(int32_t displayIndex, int32_t x, int32_t y,
                                                 bool visible, uint64_t shapeRevision,
                                                 const char* kindName, uint64_t kindRevision);
[[nodiscard]] nlohmann::json cursorShapeBeginMessage(uint32_t displayIndex,
                                                     const CursorShape& shape);
[[nodiscard]] nlohmann::json cursorShapeChunkMessage(uint32_t displayIndex, uint64_t revision,
                                                     uint32_t chunkIndex, uint32_t chunkBytes,
                                                     uint32_t chunkCount);

// The viewer's "cursor-shape" channel (reliable, ordered). Sends return whether the message
// was handed to an open channel. Called with the sessions lock held: must not block.
class CursorShapeLink {
 public:
  virtual ~CursorShapeLink() = default;
  virtual bool sendCursorShape(const nlohmann::json& message) = 0;
  virtual bool sendCursorShapeBinary(const uint8_t* data, size_t size) = 0;
};
// Over the real peer; holds it weakly, so a link outliving its session sends nothing.
std::shared_ptr<CursorShapeLink> createWebRtcCursorShapeLink(std::shared_ptr<net::WebRtcPeer> peer);

// Sends one image (header, then chunk headers each followed by its bytes); stops at the first
// refused message. False when the image is not streamable or a send was refused.
bool streamCursorShape(uint32_t displayIndex, const CursorShape& shape, CursorShapeLink& link);

// Where the host learns the cursor's kind and the windows under the pointer.
struct CursorSources {
  std::shared_ptr<platform::CursorKindSource> kinds;  // null: kind "unknown"
  std::shared_ptr<platform::WindowProbe> windows;     // null: never over a viewer window
};

// The server's cursor state, guarded by the sessions lock.
struct CursorTracking {
  std::map<int32_t, CursorShapeState> shapes;
  std::map<int32_t, CursorKindState> kinds;
  std::map<int32_t, CursorShapeStats> stats;
  // Display index -> desktop origin, from the display inventory; cleared with the tracking.
  std::map<int32_t, std::pair<int32_t, int32_t>> origins;
  // What each viewer can take and has been sent; an entry belongs to the session object it was
  // made for, so a new session under an old id starts afresh.
  struct Viewer {
    const void* session = nullptr;
    bool cursorShapeCapable = false;
    bool pointerShown = true;  // "toggle-cursor": false stops this viewer's pointer stream
    std::map<int32_t, uint64_t> sentShapeRevisions;
    std::shared_ptr<CursorShapeLink> link;
  };
  std::map<std::string, Viewer> viewers;
  CursorSources sources;
  bool platformOpened = false;
  // The viewer process last recognised, with its start time (a reused pid is checked again).
  uint32_t viewerPid = 0;
  uint64_t viewerStartTime = 0;
};

// The viewer's process name on this host.
inline constexpr const char* kViewerProcessName = "quendix";

}  // namespace quendix::host
