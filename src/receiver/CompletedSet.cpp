/*
 * Answers whether a frame finished recently: a linear-probing table gives membership, and a ring
 * in finishing order tells insert which number to erase. Slots hold ext + 1, so frame 0 differs
 * from an empty slot. Probes end because at most 65 of the 256 slots fill.
 */
#include "receiver/CompletedSet.h"

namespace quendix::viewer {

bool CompletedSet::contains(uint64_t ext) const {
  const uint64_t key = ext + 1;
  for (size_t i = home(ext);; i = (i + 1) & (kSlots - 1)) {
    if (slots_[i] == key) return true;
    if (slots_[i] == 0) return false;
  }
}

bool CompletedSet::tableInsert(uint64_t ext) {
  const uint64_t key = ext + 1;
  size_t i = home(ext);
  while (slots_[i] != 0) {
    if (slots_[i] == key) return false;
    i = (i + 1) & (kSlots - 1);
  }
  slots_[i] = key;
  ++count_;
  return true;
}

void CompletedSet::tableErase(uint64_t ext) {
  const uint64_t key = ext + 1;
  size_t i = home(ext);
  while (slots_[i] != key) {
    if (slots_[i] == 0) return;
    i = (i + 1) & (kSlots - 1);
  }
  // Backward-shift deletion keeps every remaining key reachable from its home slot.
  size_t hole = i;
  for (size_t j = (hole + 1) & (kSlots - 1); slots_[j] != 0; j = (j + 1) & (kSlots - 1)) {
    const size_t h = home(slots_[j] - 1);
    // With hole 10 and j 12, a key of home 11 stays, since its probe never visits slot 10; one of
    // home 9 moves back.
    const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
    if (movable) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = 0;
  --count_;
}

void CompletedSet::insert(uint64_t ext) {
  tableInsert(ext);
  // Written before the oldest leaves, hence the ring's one extra place.
  order_[(orderHead_ + orderCount_) % order_.size()] = ext;
  ++orderCount_;
  while (orderCount_ > kCapacity) {
    tableErase(order_[orderHead_]);
    orderHead_ = (orderHead_ + 1) % order_.size();
    --orderCount_;
  }
}

void CompletedSet::clear() {
  slots_.fill(0);
  orderHead_ = 0;
  orderCount_ = 0;
  count_ = 0;
}

}  // namespace quendix::viewer
