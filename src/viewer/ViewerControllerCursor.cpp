// The controller's side of the remote cursor: the cursor-shape channel and repaint requests.
#include <optional>

#include "foundation/Logger.h"
#include "viewer/ControlFields.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {
namespace {

// Turns the peer's cursor messages into committed cursor shapes and asks for a repaint when one
// lands. JSON messages and binary chunks feed one assembler under cursorAssemblerMutex_; the chunk
// that completes a shape hands it to commitCursorShape, which stores it in the topology and
// requests the repaint. The time of the begin message travels beside this in an atomic, to log how
// long the shape took. Messages with malformed fields are logged and dropped here.
constexpr const char* kTag = "Viewer";

// The message's own values for the rejection line; a wrong-typed one reads as its default.
template <typename T, typename Read>
T valueOr(const nlohmann::json& message, const char* key, T fallback, Read read) {
  // The field readers throw on a wrong type. Catching it per field keeps the rejection line from
  // throwing over the very message it reports: a width sent as text is logged as 0.
  try {
    return read(message, key, fallback);
  } catch (const fields::FieldError&) {
    return fallback;
  }
}

}  // namespace

void ViewerController::onCursorShapeJson(const nlohmann::json& message) {
  if (!acceptPeerJson(message, "cursor-shape")) return;
  std::string type;
  // Read by hand, since the message may not be an object or may carry a type that is no string;
  // type then stays empty and is logged as "?".
  if (message.is_object()) {
    if (auto it = message.find("type"); it != message.end() && it->is_string()) type = *it;
  }
  if (type == "cursor-shape-begin") cursorShapeBeginAtNs_.store(clock_.steadyNs());
  AssemblerResult result;
  try {
    std::lock_guard lock(cursorAssemblerMutex_);
    result = cursorShapeAssembler_.onJson(message);
  } catch (const fields::FieldError& error) {
    // The message is dropped whole; the assembler is as it was.
    QLOG(1, kTag, "cursor-shape message dropped: %s", error.what());
    return;
  }
  if (result != AssemblerResult::Rejected) return;
  QLOG(1, kTag,
       "cursor-shape-validate-fail session=local display=%d revision=%llu width=%u height=%u "
       "stage=json type=%s reason=assembler-rejected",
       valueOr<int32_t>(message, "displayIndex", -1, fields::readInt),
       static_cast<unsigned long long>(valueOr<uint64_t>(message, "revision", 0, fields::readU64)),
       valueOr<uint32_t>(message, "width", 0, fields::readUint),
       valueOr<uint32_t>(message, "height", 0, fields::readUint),
       type.empty() ? "?" : type.c_str());
}

void ViewerController::onCursorShapeChunk(std::span<const uint8_t> bytes) {
  std::optional<AssembledCursorShape> completed;
  bool accepted;
  int32_t display;
  uint64_t revision;
  uint32_t width, height;
  {
    std::lock_guard lock(cursorAssemblerMutex_);
    // Read before onBinary, which may change the assembler's state, so a rejection line describes
    // the shape this chunk was meant for.
    display = cursorShapeAssembler_.displayIndex();
    revision = cursorShapeAssembler_.revision();
    width = cursorShapeAssembler_.width();
    height = cursorShapeAssembler_.height();
    accepted = cursorShapeAssembler_.onBinary(bytes.data(), bytes.size(), completed);
  }
  if (!accepted) {
    QLOG(1, kTag,
         "cursor-shape-validate-fail session=local display=%d revision=%llu width=%u height=%u "
         "stage=binary bytes=%zu reason=assembler-rejected",
         display, static_cast<unsigned long long>(revision), width, height, bytes.size());
    return;
  }
  // The commit runs after the assembler's lock is released, so the topology and repaint calls do
  // not hold up the next message.
  if (completed) commitCursorShape(completed->displayIndex, std::move(completed->shape));
}

void ViewerController::commitCursorShape(int displayIndex, CommittedCursorShape shape) {
  long long latencyMs = 0;
  // Taking the stamp also clears it, so one begin message times at most one commit. A begin at
  // 5,000,000,000 ns and a commit at 5,012,700,000 ns give 12 ms, the fraction being cut off;
  // without a stamp the latency is logged as 0.
  const int64_t beganAt = cursorShapeBeginAtNs_.exchange(0);
  if (beganAt != 0) latencyMs = static_cast<long long>((clock_.steadyNs() - beganAt) / 1'000'000);
  // Copied out for the log line, because the shape is moved away in the commit below.
  const uint64_t revision = shape.revision;
  const uint32_t width = shape.width;
  const uint32_t height = shape.height;
  if (!messages_.topology().commitCursorShape(displayIndex, std::move(shape))) return;
  QLOG(1, kTag,
       "cursor-shape-commit-latency display=%d revision=%llu width=%u height=%u latencyMs=%lld",
       displayIndex, static_cast<unsigned long long>(revision), width, height, latencyMs);
  requestCursorRepaint("shape-commit");
}

void ViewerController::onCursorStateSync(const nlohmann::json& message) {
  try {
    messages_.topology().handleCursorStateSync(message);
  } catch (const fields::FieldError& error) {
    QLOG(1, kTag, "cursor-state-sync dropped: %s", error.what());
  }
}

void ViewerController::onActiveDisplaySwitch() { messages_.topology().onActiveDisplaySwitch(); }

void ViewerController::requestCursorRepaint(const std::string&) { cursorRepaint_.requestRepaint(); }

void ViewerController::requestCursorRepaintForDisplay(int displayIndex, const std::string&) {
  cursorRepaint_.requestRepaintForDisplay(displayIndex, messages_.topology().activeDisplayIndex());
}

void ViewerController::resetCursorShapeAssembler() {
  // The stamp goes with the half-built shape, or the next commit could be timed from a begin
  // message that came before the reset.
  std::lock_guard lock(cursorAssemblerMutex_);
  cursorShapeAssembler_.reset();
  cursorShapeBeginAtNs_.store(0);
}

}  // namespace quendix::viewer
