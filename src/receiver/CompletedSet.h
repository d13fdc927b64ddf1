#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quendix::viewer {

// The extended numbers of the 64 most recently finished frames, in finishing order, with an
// O(1) membership test: a small open-addressing table beside a FIFO ring, so the per-datagram
// "already finished?" question needs no node-based hash map.
class CompletedSet {
 public:
  // Late shards of the last 64 finished frames are recognised; about a second of video.
  static constexpr size_t kCapacity = 64;

  [[nodiscard]] bool contains(uint64_t ext) const;
  // Adds ext (a repeat only appends to the order) and forgets the oldest beyond kCapacity.
  void insert(uint64_t ext);
  void clear();
  [[nodiscard]] size_t size() const { return count_; }

 private:
  // Four times the capacity keeps probe runs short; a power of two for masking.
  static constexpr size_t kSlots = 256;
  // Multiplicative hashing: consecutive numbers, the usual case, would otherwise form one run of
  // 64 that every erase walks to its end.
  static size_t home(uint64_t ext) {
    return static_cast<size_t>((ext * 0x9E3779B97F4A7C15ULL) >> 56) & (kSlots - 1);
  }
  bool tableInsert(uint64_t ext);
  void tableErase(uint64_t ext);

  std::array<uint64_t, kSlots> slots_{};  // ext + 1; 0 = empty
  std::array<uint64_t, kCapacity + 1> order_{};
  size_t orderHead_ = 0;
  size_t orderCount_ = 0;
  size_t count_ = 0;
};

}  // namespace quendix::viewer
