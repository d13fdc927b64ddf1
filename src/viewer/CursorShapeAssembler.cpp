/*
 * Rebuilds a cursor image from a begin message followed by pairs of a JSON chunk header and its
 * binary data. The begin fixes size, revision and chunk layout; each header must agree with it and
 * announces the byte count that the next onBinary call has to deliver. Chunks are accepted
 * strictly in order, and a mismatch in a header or its data drops the whole shape, so that only a
 * new begin starts again. The last chunk moves the pixels out to the caller and leaves the
 * assembler idle. Nothing here locks, so calls must not overlap.
 */
#include "viewer/CursorShapeAssembler.h"

#include <algorithm>
#include <limits>
#include <string>

#include "viewer/ControlFields.h"

namespace quendix::viewer {

using nlohmann::json;
using namespace fields;

namespace {
constexpr uint32_t kInt32Max = std::numeric_limits<int32_t>::max();
}  // namespace

AssemblerResult CursorShapeAssembler::onJson(const json& message) {
  if (!message.is_object()) return AssemblerResult::NotShapeMessage;
  const std::string type = readString(message, "type");
  if (type == "cursor-shape-begin") return beginShape(message);
  if (type == "cursor-shape-chunk") return onChunkHeader(message);
  return AssemblerResult::NotShapeMessage;
}

AssemblerResult CursorShapeAssembler::beginShape(const json& message) {
  if (!message.is_object()) {
    clearProgress();
    return AssemblerResult::Rejected;
  }
  // Every member is read before anything changes, so a wrong-typed one (which throws) leaves
  // the assembler as it was.
  const bool complete = message.contains("displayIndex") && message.contains("revision") &&
                        message.contains("width") && message.contains("height") &&
                        message.contains("dataBytes") && message.contains("chunkBytes") &&
                        message.contains("chunkCount");
  const int32_t displayIndex = readInt(message, "displayIndex", -1);
  const uint64_t revision = readU64(message, "revision", 0);
  const uint32_t width = readUint(message, "width", 0);
  const uint32_t height = readUint(message, "height", 0);
  const uint32_t hotspotX = readUint(message, "hotspotX", 0);
  const uint32_t hotspotY = readUint(message, "hotspotY", 0);
  const double srcScale = readDouble(message, "srcScale", 1.0);
  const std::string format = readString(message, "format");
  const std::string origin = readString(message, "origin");
  const uint32_t dataBytes = readUint(message, "dataBytes", 0);
  const uint32_t chunkBytes = readUint(message, "chunkBytes", 0);
  const uint32_t chunkCount = readUint(message, "chunkCount", 0);

  // From here on the shape in progress is gone, even if this begin is then rejected.
  clearProgress();
  if (!complete) return AssemblerResult::Rejected;
  if (format != "bgra32-v1" || origin != "top-left") return AssemblerResult::Rejected;

  displayIndex_ = displayIndex;
  revision_ = revision;
  width_ = width;
  height_ = height;
  hotspotX_ = hotspotX;
  hotspotY_ = hotspotY;
  srcScale_ = static_cast<float>(srcScale);
  dataBytes_ = dataBytes;
  chunkBytes_ = chunkBytes;
  chunkCount_ = chunkCount;
  nextChunkIndex_ = 0;

  // Widened to 64 bits before multiplying, since a 32-bit product could wrap and match a small
  // dataBytes.
  const uint64_t expectedData = uint64_t{width} * height * 4;
  // The chunk count must be the data size divided by the chunk size, rounded up: a 32x32 shape has
  // 4096 bytes, and with 1500-byte chunks (4096 + 1499) / 1500 gives 3, the last one holding 1096.
  const bool valid = width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide &&
                     dataBytes == expectedData && dataBytes <= kMaxDataBytes && chunkBytes >= 1 &&
                     chunkBytes <= kMaxChunkBytes && chunkCount >= 1 &&
                     chunkCount <= kMaxChunkCount &&
                     chunkCount == (uint64_t{dataBytes} + chunkBytes - 1) / chunkBytes;
  if (!valid) return AssemblerResult::Rejected;

  buffer_.clear();
  // Reserved only after the checks, so the announced size cannot ask for more than kMaxDataBytes.
  buffer_.reserve(dataBytes);
  active_ = true;
  awaitingBinary_ = false;
  expectedBytes_ = 0;
  return AssemblerResult::Accepted;
}

AssemblerResult CursorShapeAssembler::onChunkHeader(const json& message) {
  const int32_t displayIndex = readInt(message, "displayIndex", -1);
  const uint64_t revision = readU64(message, "revision", 0);
  const uint32_t chunkIndex = readUint(message, "chunkIndex", 0);
  const uint32_t chunkBytes = readUint(message, "chunkBytes", 0);
  const uint32_t chunkCount = readUint(message, "chunkCount", 0);

  // Without an accepted begin there is nothing to drop, so the header is just refused.
  if (!active_) return AssemblerResult::Rejected;
  const bool lastChunk = chunkIndex + 1 == chunkCount;
  // A header is refused while the previous one still waits for its data. Only the last chunk may
  // differ from the announced chunk size. The subtraction cannot wrap, because onBinary never lets
  // the buffer grow past dataBytes_.
  const bool valid = !awaitingBinary_ && displayIndex == displayIndex_ && revision == revision_ &&
                     chunkCount == chunkCount_ && chunkIndex == nextChunkIndex_ &&
                     chunkBytes >= 1 && chunkBytes <= kMaxChunkBytes &&
                     (lastChunk || chunkBytes == chunkBytes_) &&
                     dataBytes_ - buffer_.size() >= chunkBytes;
  if (!valid) {
    reset();
    return AssemblerResult::Rejected;
  }
  awaitingBinary_ = true;
  expectedBytes_ = chunkBytes;
  return AssemblerResult::Accepted;
}

bool CursorShapeAssembler::onBinary(const uint8_t* data, size_t size,
                                    std::optional<AssembledCursorShape>& completed) {
  // Emptied first, so it holds a value only after the call that finishes a shape; true with an
  // empty result means the chunk was taken and more is to come.
  completed.reset();
  if (!active_ || !awaitingBinary_ || size != expectedBytes_ ||
      buffer_.size() + size > dataBytes_ || (size > 0 && data == nullptr)) {
    reset();
    return false;
  }
  buffer_.insert(buffer_.end(), data, data + size);
  awaitingBinary_ = false;
  expectedBytes_ = 0;
  ++nextChunkIndex_;
  if (nextChunkIndex_ != chunkCount_ || buffer_.size() != dataBytes_) return true;

  staged_.revision = revision_;
  staged_.width = width_;
  staged_.height = height_;
  // Clamped before the cast, which would otherwise turn a large value negative: 3000000000 becomes
  // 2147483647.
  staged_.hotspotX = static_cast<int32_t>(std::min<uint32_t>(hotspotX_, kInt32Max));
  staged_.hotspotY = static_cast<int32_t>(std::min<uint32_t>(hotspotY_, kInt32Max));
  // A scale outside the open range 0.1 to 10 falls back to 1, and so does NaN, for which both
  // comparisons are false.
  staged_.srcScale = srcScale_ > 0.1f && srcScale_ < 10.0f ? srcScale_ : 1.0f;
  staged_.pixels = std::move(buffer_);
  // Copied out because clearProgress sets the member back to -1.
  const int32_t displayIndex = displayIndex_;
  buffer_ = {};
  clearProgress();
  completed.emplace();
  completed->displayIndex = displayIndex;
  completed->shape = std::move(staged_);
  staged_ = CommittedCursorShape{};
  return true;
}

// Leaves staged_ alone: onBinary calls this when the finished shape is already staged but not yet
// handed over, and reset() there would lose it.
void CursorShapeAssembler::clearProgress() {
  active_ = false;
  awaitingBinary_ = false;
  displayIndex_ = -1;
  revision_ = 0;
  width_ = height_ = hotspotX_ = hotspotY_ = 0;
  dataBytes_ = chunkBytes_ = chunkCount_ = nextChunkIndex_ = expectedBytes_ = 0;
  srcScale_ = 1.0f;
  buffer_.clear();
}

void CursorShapeAssembler::reset() {
  clearProgress();
  staged_ = CommittedCursorShape{};
}

}  // namespace quendix::viewer
