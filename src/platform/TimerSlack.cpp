/*
 * Passes the slack to prctl for the calling thread; 0 restores that thread's default slack.
 */
#include "platform/TimerSlack.h"

#include <sys/prctl.h>

namespace quendix::platform {

bool setCurrentThreadTimerSlackNs(uint64_t ns) {
  return ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(ns), 0, 0, 0) == 0;
}

}  // namespace quendix::platform
