#include "host_send/LockOrder.h"

#ifndef NDEBUG
#include <cstdlib>

#include "foundation/Logger.h"

namespace quendix::host {
namespace {

// Deep enough for every nesting the host has (five ranks, the governor re-entered a few times).
constexpr int kMaxHeldRanks = 32;

thread_local int heldRanks[kMaxHeldRanks];
thread_local int heldCount = 0;

}  // namespace

void lockRankPush(LockRank rank) {
  int r = static_cast<int>(rank);
  int top = heldCount > kMaxHeldRanks ? kMaxHeldRanks : heldCount;
  if (top > 0 && heldRanks[top - 1] > r) {
    Logger::instance().logMessage(0, "HOST", "LOCK-ORDER violation: rank %d taken while holding %d",
                                  r, heldRanks[top - 1]);
    std::abort();
  }
  if (heldCount < kMaxHeldRanks) heldRanks[heldCount] = r;
  ++heldCount;
}

void lockRankPop(LockRank) {
  if (heldCount > 0) --heldCount;
}

}  // namespace quendix::host
#endif
