#pragma once
// The seam between the file-transfer ends and the "file-transfer" data channel. Incoming
// messages are not part of it: the owner routes the channel's text and binary slots to the
// end's onMessage/onBinary.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

namespace quendix::channels {

class FileChannel {
 public:
  virtual ~FileChannel() = default;
  [[nodiscard]] virtual bool isOpen() const = 0;
  // Compact JSON, sorted keys; dropped when the channel is not open. Any thread.
  virtual void sendText(const nlohmann::json& message) = 0;
  virtual void sendBinary(std::span<const uint8_t> bytes) = 0;
  // Bytes queued and not yet sent.
  [[nodiscard]] virtual uint64_t bufferedAmount() const = 0;
  // Waits until at most `mark` bytes are queued or `timeout` passes, whichever comes first;
  // true when the amount is at most `mark`. Woken by the channel's buffered-amount-low event.
  [[nodiscard]] virtual bool waitBufferedAtMost(uint64_t mark,
                                                std::chrono::milliseconds timeout) = 0;
};

}  // namespace quendix::channels
