#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quendix::platform {
class CrossProcessLock;
class ProcessGuardian;
}  // namespace quendix::platform

// What the host process does so that an input block or a blank screen never outlives it: at
// start, before anything that can fail, it puts back what an earlier run left (under a lock on
// the runtime folder's record, held for the process's life, so that a second start never undoes
// a running service's block), and a guardian process does the same the moment it ends.
namespace quendix::host {

// Forks the guardian; call while the process has one thread. When this process has ended and
// a record is left, the guardian runs `prepare` (e.g. opens its log), waits briefly for the
// record's lock and puts back the recorded devices and DPMS setting of `display`.
[[nodiscard]] std::unique_ptr<platform::ProcessGuardian> startInputBlockGuardian(
    const std::string& display, std::function<void()> prepare, std::string& error);

// Takes the record's lock and recovers `display`; the lock is returned to be held for the
// process's life. Null (nothing recovered) when another live service holds it.
[[nodiscard]] std::unique_ptr<platform::CrossProcessLock> recoverHostInputBlockAtStart(
    const std::string& display);

}  // namespace quendix::host
