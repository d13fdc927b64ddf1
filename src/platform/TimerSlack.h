#pragma once

#include <cstdint>

namespace quendix::platform {

// Asks the scheduler to end the calling thread's sleeps within `ns` of their due time (Linux
// rounds sleeps up by a 50 us slack by default, as large as a pacing gap at 1 Gbit/s). Affects
// only the calling thread; false when the system refuses (the sleeps then stay coarser).
[[nodiscard]] bool setCurrentThreadTimerSlackNs(uint64_t ns);

}  // namespace quendix::platform
