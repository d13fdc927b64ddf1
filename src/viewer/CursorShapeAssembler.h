#pragma once
// Collects the host's cursor images from the "cursor-shape" channel: a begin header, then
// alternating chunk headers and binary chunks. Every header is checked against fixed limits
// before anything is allocated; one bad message costs the whole shape.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "viewer/DisplayTopology.h"

namespace quendix::viewer {

enum class AssemblerResult { NotShapeMessage = 0, Accepted = 1, Rejected = 3 };

// A completed image and the display it belongs to.
struct AssembledCursorShape {
  int32_t displayIndex = -1;
  CommittedCursorShape shape;
};

// Pure and not thread-safe: the owner serialises the calls (the channel's callbacks and the
// disconnect's reset may meet on different threads).
class CursorShapeAssembler {
 public:
  static constexpr uint32_t kMaxSide = 512;
  static constexpr uint32_t kMaxDataBytes = 0x100000;
  static constexpr uint32_t kMaxChunkBytes = 0x4000;
  static constexpr uint32_t kMaxChunkCount = 64;

  // A text message of the channel. A member of the wrong JSON type throws
  // fields::FieldError before any state changes.
  AssemblerResult onJson(const nlohmann::json& message);
  AssemblerResult beginShape(const nlohmann::json& message);
  // A binary message: false when rejected (the assembler is then reset). A completed image
  // is moved out into `completed`.
  bool onBinary(const uint8_t* data, size_t size, std::optional<AssembledCursorShape>& completed);

  // The shape in progress is dropped; the staged image is kept.
  void clearProgress();
  // Everything back to the state after construction.
  void reset();

  [[nodiscard]] bool active() const { return active_; }
  [[nodiscard]] bool awaitingBinary() const { return awaitingBinary_; }
  [[nodiscard]] int32_t displayIndex() const { return displayIndex_; }
  [[nodiscard]] uint64_t revision() const { return revision_; }
  [[nodiscard]] uint32_t width() const { return width_; }
  [[nodiscard]] uint32_t height() const { return height_; }
  [[nodiscard]] uint32_t nextChunkIndex() const { return nextChunkIndex_; }
  [[nodiscard]] size_t bufferedBytes() const { return buffer_.size(); }
  [[nodiscard]] size_t bufferCapacity() const { return buffer_.capacity(); }

 private:
  AssemblerResult onChunkHeader(const nlohmann::json& message);

  bool active_ = false;
  bool awaitingBinary_ = false;
  int32_t displayIndex_ = -1;
  uint64_t revision_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t hotspotX_ = 0;
  uint32_t hotspotY_ = 0;
  float srcScale_ = 1.0f;
  uint32_t dataBytes_ = 0;
  uint32_t chunkBytes_ = 0;
  uint32_t chunkCount_ = 0;
  uint32_t nextChunkIndex_ = 0;
  uint32_t expectedBytes_ = 0;
  std::vector<uint8_t> buffer_;
  CommittedCursorShape staged_;
};

}  // namespace quendix::viewer
