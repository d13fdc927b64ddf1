#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quendix::platform {

// The text clipboard of one display (only CLIPBOARD, never PRIMARY).
//
// Change callbacks run on a notification thread of the clipboard's own, never inside a caller's
// call and never on the thread that serves the clipboard to other programs, so a callback may
// read the clipboard. Our own writes notify too.
class Clipboard {
 public:
  enum class Status { kOk, kNoText, kUnavailable };
  struct ReadResult {
    Status status = Status::kUnavailable;
    std::string utf8;  // valid UTF-8, cut at the first NUL; empty when `size` is past the cap
    // Bytes of the text: utf8.size(), or the size the owner announced when it was larger than
    // kMaxReadBytes (the text is then not read).
    size_t size = 0;
  };
  // Larger texts are not read; their announced size is still reported.
  static constexpr size_t kMaxReadBytes = 1048576;

  virtual ~Clipboard() = default;

  // Registers a change callback; the result names it for unwatch().
  virtual uint64_t watch(std::function<void()> onChange) = 0;
  // Returns after the callback's last call (at once when called from the callback itself); a
  // read the callback is waiting on ends as unavailable.
  virtual void unwatch(uint64_t id) = 0;
  // The current text, waiting at most `timeout` for its owner.
  virtual ReadResult readText(std::chrono::milliseconds timeout) = 0;
  // Takes the clipboard with this text; it stays offered after the call. False when the
  // display refused.
  virtual bool writeText(const std::string& utf8) = 0;
};

// Bytes from another program made safe to carry: cut at the first NUL, bad UTF-8 replaced by
// U+FFFD; `latin1` converts each byte to its code point first.
[[nodiscard]] std::string clipboardTextFromBytes(std::string_view bytes, bool latin1);

}  // namespace quendix::platform
