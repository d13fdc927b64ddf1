// Getters the host's diagnostics read; each takes the governor's mutex.
#include "host_send/CongCtrl.h"
#include "host_send/CongCtrlInternal.h"

namespace quendix::host {

double CongCtrl::getMaxBps() const {
  Scope scope(*this);
  return s_.maxBps;
}

bool CongCtrl::isSenderLimited() const {
  Scope scope(*this);
  return s_.inputs.senderLimited;
}

uint32_t CongCtrl::getQueueDepthInput() const {
  Scope scope(*this);
  return s_.inputs.queueDepth;
}

int32_t CongCtrl::pathFamily() const {
  Scope scope(*this);
  return s_.pathFamily;
}

}  // namespace quendix::host
