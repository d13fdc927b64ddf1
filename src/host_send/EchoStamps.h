#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quendix::host {

// The stamps a sender puts on its video datagrams for the viewer to echo: random tokens, with
// the send time kept here. A viewer that could predict a stamp (the send time itself, say)
// could echo datagrams that never reached it and pass a lossy path off as a clean one. Tokens
// come from the strong random source in batches, so a stamp costs no system call. Any thread.
class EchoStamps {
 public:
  // The stamps answered lately enough to count; older ones are forgotten.
  static constexpr size_t kKept = 256;

  struct Sent {
    int64_t wallMs = 0;  // when the datagram left
    bool repair = false;
  };

  // A fresh token for a datagram leaving at `wallMs`: never 0 (the viewer ignores 0) and below
  // 2^63, so that a reading of the field as signed stays positive. Nothing when the strong
  // random source does not answer: the datagram then goes without a stamp.
  std::optional<uint64_t> issue(int64_t wallMs, bool repair);
  // The send of `token` if it is one of the last kKept issued and not taken before; it is
  // forgotten then, so a second echo of it counts for nothing.
  std::optional<Sent> take(uint64_t token);

 private:
  struct Entry {
    uint64_t token = 0;  // 0 = free
    Sent sent;
  };
  static constexpr size_t kBatch = 32;

  std::optional<uint64_t> draw();  // under mutex_

  std::mutex mutex_;
  std::array<Entry, kKept> ring_{};
  size_t next_ = 0;
  std::array<uint64_t, kBatch> batch_{};
  size_t left_ = 0;
  bool noSourceLogged_ = false;
};

}  // namespace quendix::host
