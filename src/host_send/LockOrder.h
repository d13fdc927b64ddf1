#pragma once

namespace quendix::host {

// The host's lock order, outermost first. A thread may take a lock only when every lock it
// already holds has a lower or equal rank (equal: the recursive governor mutex re-entered).
enum class LockRank : int {
  kPipelineRebuild = 1,
  kDisplayRegistry = 2,
  kSessions = 3,
  kCongCtrl = 4,
  kNack = 5,
};

// Debug builds record the ranks each thread holds and abort with a log line on a lock taken
// out of order; release builds compile these to nothing. Call push before blocking on the
// lock and pop after releasing it.
#ifndef NDEBUG
void lockRankPush(LockRank rank);
void lockRankPop(LockRank rank);
#else
inline void lockRankPush(LockRank) {}
inline void lockRankPop(LockRank) {}
#endif

class LockRankScope {
 public:
  explicit LockRankScope(LockRank rank) : rank_(rank) { lockRankPush(rank); }
  ~LockRankScope() { lockRankPop(rank_); }
  LockRankScope(const LockRankScope&) = delete;
  LockRankScope& operator=(const LockRankScope&) = delete;

 private:
  LockRank rank_;
};

}  // namespace quendix::host
