#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "host_send/ApplyDecision.h"

namespace quendix::host {

// One viewer as the arbiter sees it.
struct ArbiterViewer {
  ApplyDecision requested;  // what the viewer's governor wants
  ApplyDecision applied;    // what the arbiter last handed on
  std::function<void(const ApplyDecision&)> apply;
  double encodeMs = 0;  // encoder time per frame; 0 or less = no measurement
};

// Shares the host's uplink budget among the viewers' governor decisions and clamps their frame
// rates so that the encoders together fit the frame period. Any thread.
class ViewerArbiter {
 public:
  // Computes under the lock, then calls each changed viewer's apply without it.
  void rebalance();

  void setBudgetBps(uint64_t bps);
  // Inserts or replaces the viewer's record (its `applied` is kept when it exists).
  void setViewer(const std::string& sid, const ApplyDecision& requested,
                 std::function<void(const ApplyDecision&)> apply, double encodeMs);
  void setEncodeMs(const std::string& sid, double encodeMs);
  void removeViewer(const std::string& sid);
  [[nodiscard]] size_t viewerCount() const;
  [[nodiscard]] ApplyDecision applied(const std::string& sid) const;

 private:
  uint64_t budgetBps_ = 0;  // 0 = no budget
  std::map<std::string, ArbiterViewer> viewers_;
  mutable std::mutex arbiterMutex_;
};

}  // namespace quendix::host
