#pragma once

#include <cstdint>
#include <string>

// The service manager's notification protocol (a datagram of "KEY=value" lines to the socket
// named by $NOTIFY_SOCKET): readiness, stopping and watchdog keep-alives.
namespace quendix::platform {

// Sends `state` (e.g. "READY=1", "WATCHDOG=1"); false when there is no manager to tell or the
// send failed.
bool notifyServiceManager(const std::string& state);
// The manager's watchdog interval in microseconds ($WATCHDOG_USEC, when $WATCHDOG_PID is
// unset or this process); 0 when no watchdog is asked for.
[[nodiscard]] int64_t serviceWatchdogUsec();

}  // namespace quendix::platform
