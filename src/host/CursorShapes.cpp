/*
 * Keeps the current cursor image under a revision number and sends it over a link in chunks. A
 * captured frame report passes through commitCursorShape, which rejects unusable images and moves
 * the revision on when the image or its hotspot differs from the stored one. streamCursorShape
 * sends a shape as one begin message followed by pairs of chunk header and chunk data. Separate
 * helpers map X11 cursor names to kind codes and build the JSON messages.
 */
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "host/HostCursor.h"

namespace quendix::host {

namespace {

// Offset basis and prime of 64-bit FNV-1a. fnvContinue does the XOR before the multiplication;
// swapping the two would give a different hash.
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t fnvContinue(uint64_t hash, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= kFnvPrime;
  }
  return hash;
}

// Shifts feed the value in low byte first, so the hash does not depend on the machine's byte
// order: 0x01020304 goes in as 04, 03, 02, 01.
uint64_t fnvWord(uint64_t hash, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return fnvContinue(hash, bytes, sizeof bytes);
}

// Indexed by kind code, so the order is tied to the numbers in kX11Names: 3 must stay
// pointing-hand and 11 must stay wait. cursorKindName answers "custom" for codes from 14 up.
constexpr const char* kKindNames[] = {"unknown",     "arrow",      "ibeam",       "pointing-hand",
                                      "crosshair",   "resize-ew",  "resize-ns",   "resize-nesw",
                                      "resize-nwse", "open-hand",  "closed-hand", "wait",
                                      "progress",    "not-allowed"};

struct NamedKind {
  std::string_view name;
  uint8_t kind;
};
constexpr NamedKind kX11Names[] = {
    {"left_ptr", 1},
    {"default", 1},
    {"arrow", 1},
    {"xterm", 2},
    {"text", 2},
    {"hand1", 3},
    {"hand2", 3},
    {"pointer", 3},
    {"crosshair", 4},
    {"cross", 4},
    {"sb_h_double_arrow", 5},
    {"ew-resize", 5},
    {"col-resize", 5},
    {"sb_v_double_arrow", 6},
    {"ns-resize", 6},
    {"row-resize", 6},
    {"fd_double_arrow", 7},
    {"nesw-resize", 7},
    {"bd_double_arrow", 8},
    {"nwse-resize", 8},
    {"watch", 11},
    {"wait", 11},
    {"left_ptr_watch", 12},
    {"progress", 12},
    {"not-allowed", 13},
    {"crossed_circle", 13},
    {"forbidden", 13},
};

}  // namespace

const char* cursorKindName(uint8_t code) {
  return code < std::size(kKindNames) ? kKindNames[code] : "custom";
}

// A missing name and an unlisted one differ: no name gives the unknown kind, a name outside the
// table gives the custom kind. The match is exact, so "Arrow" with a capital counts as custom.
uint8_t cursorKindFromX11Name(const std::optional<std::string>& name) {
  if (!name) return kCursorKindUnknown;
  for (const NamedKind& entry : kX11Names) {
    if (entry.name == *name) return entry.kind;
  }
  return kCursorKindCustom;
}

// Size and hotspot go in ahead of the pixels, so the same bytes with a moved hotspot, or laid out
// as 16x64 instead of 32x32, feed different input to the hash.
uint64_t cursorShapeHash(uint32_t width, uint32_t height, int32_t hotspotX, int32_t hotspotY,
                         const uint8_t* pixels, size_t size) {
  uint64_t hash = kFnvBasis;
  hash = fnvWord(hash, width);
  hash = fnvWord(hash, height);
  hash = fnvWord(hash, static_cast<uint32_t>(hotspotX));
  hash = fnvWord(hash, static_cast<uint32_t>(hotspotY));
  return fnvContinue(hash, pixels, size);
}

CursorCommit commitCursorShape(CursorShapeState& s, const FrameData& report) {
  // Each rejection returns before the state is touched, so the last committed shape and its
  // revision stay in place.
  if (!report.shapePresent) return CursorCommit::kNoShape;
  const uint32_t w = report.shapeWidth;
  const uint32_t h = report.shapeHeight;
  if (w > kCursorMaxSide || h > kCursorMaxSide) return CursorCommit::kOversize;
  // A zero-size image would be committed and then refused by every send.
  if (w == 0 || h == 0) return CursorCommit::kEmpty;
  // Four bytes per pixel and no row padding: 32x32 needs exactly 4096 bytes.
  if (report.pixels.size() != static_cast<size_t>(w) * h * 4) return CursorCommit::kSizeMismatch;
  const uint64_t hash = cursorShapeHash(w, h, report.hotspotX, report.hotspotY,
                                        report.pixels.data(), report.pixels.size());
  const CursorShape& old = s.shape;
  // The hash is only a quick filter. Equal hashes are confirmed by size, hotspot and pixel bytes,
  // because a collision taken as unchanged would keep the old cursor in place.
  if (s.valid && hash == s.contentHash && old.width == w && old.height == h &&
      old.hotspotX == report.hotspotX && old.hotspotY == report.hotspotY &&
      old.pixels.size() == report.pixels.size() &&
      std::memcmp(old.pixels.data(), report.pixels.data(), report.pixels.size()) == 0) {
    return CursorCommit::kUnchanged;
  }
  // Only a changed shape reaches this point. The state's revision and the copy inside the shape
  // must move together, since the begin and chunk messages carry the shape's copy.
  s.revision = nextCursorRevision(s.revision);
  s.contentHash = hash;
  s.shape.revision = s.revision;
  s.shape.width = w;
  s.shape.height = h;
  s.shape.hotspotX = report.hotspotX;
  s.shape.hotspotY = report.hotspotY;
  s.shape.pixels = report.pixels;
  s.valid = true;
  return CursorCommit::kCommitted;
}

bool cursorShapeStreamable(const CursorShape& shape) {
  if (shape.revision == 0) return false;
  if (shape.width < 1 || shape.width > kCursorMaxSide) return false;
  if (shape.height < 1 || shape.height > kCursorMaxSide) return false;
  const size_t bytes = static_cast<size_t>(shape.width) * shape.height * 4;
  if (shape.pixels.size() != bytes || bytes > kCursorMaxBytes) return false;
  // Rounds up, so one byte more than a full chunk makes two chunks. The begin message and
  // streamCursorShape use the same formula; if one changed alone, the announced count would not
  // match the chunks sent.
  const size_t chunks = (bytes + kCursorChunkBytes - 1) / kCursorChunkBytes;
  return chunks >= 1 && chunks <= kCursorMaxChunks;
}

nlohmann::json remoteCursorMessage(int32_t displayIndex, int32_t x, int32_t y, bool visible,
                                   uint64_t shapeRevision, const char* kindName,
                                   uint64_t kindRevision) {
  return {{"type", "remote-cursor"},
          {"x", x},
          {"y", y},
          {"visible", visible},
          {"displayIndex", displayIndex},
          {"shapeRevision", shapeRevision},
          {"cursorKind", kindName},
          {"cursorKindRevision", kindRevision}};
}

nlohmann::json cursorShapeBeginMessage(uint32_t displayIndex, const CursorShape& shape) {
  const size_t bytes = shape.pixels.size();
  nlohmann::json m = {{"type", "cursor-shape-begin"},
                      {"displayIndex", displayIndex},
                      {"revision", shape.revision},
                      {"format", "bgra32-v1"},
                      {"origin", "top-left"},
                      {"width", shape.width},
                      {"height", shape.height},
                      {"hotspotX", shape.hotspotX},
                      {"hotspotY", shape.hotspotY},
                      {"dataBytes", bytes},
                      {"chunkBytes", kCursorChunkBytes},
                      {"chunkCount", (bytes + kCursorChunkBytes - 1) / kCursorChunkBytes}};
  // Left out at a scale of exactly 1 and at 0.1 or below, so a reader has to cope with the field
  // being absent.
  if (shape.srcScale > 0.1f && shape.srcScale != 1.0f) m["srcScale"] = shape.srcScale;
  return m;
}

nlohmann::json cursorShapeChunkMessage(uint32_t displayIndex, uint64_t revision,
                                       uint32_t chunkIndex, uint32_t chunkBytes,
                                       uint32_t chunkCount) {
  return {{"type", "cursor-shape-chunk"}, {"displayIndex", displayIndex},
          {"revision", revision},         {"chunkIndex", chunkIndex},
          {"chunkBytes", chunkBytes},     {"chunkCount", chunkCount}};
}

// False can also mean that part of the shape has already gone out: the first failed send ends the
// stream, and no closing message follows.
bool streamCursorShape(uint32_t displayIndex, const CursorShape& shape, CursorShapeLink& link) {
  if (!cursorShapeStreamable(shape)) return false;
  if (!link.sendCursorShape(cursorShapeBeginMessage(displayIndex, shape))) return false;
  const size_t total = shape.pixels.size();
  const auto count = static_cast<uint32_t>((total + kCursorChunkBytes - 1) / kCursorChunkBytes);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t offset = static_cast<size_t>(i) * kCursorChunkBytes;
    // The last chunk takes what remains. For two full chunks and 5 more bytes, count is 3 and the
    // final chunk carries 5 bytes.
    const auto bytes = static_cast<uint32_t>(std::min<size_t>(kCursorChunkBytes, total - offset));
    // The header goes just before its data, because the binary message carries no index or
    // revision of its own.
    if (!link.sendCursorShape(
            cursorShapeChunkMessage(displayIndex, shape.revision, i, bytes, count))) {
      return false;
    }
    if (!link.sendCursorShapeBinary(shape.pixels.data() + offset, bytes)) return false;
  }
  return true;
}

}  // namespace quendix::host
