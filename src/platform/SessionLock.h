#pragma once

#include <memory>
#include <string>

namespace quendix::platform {

// Locks the user's graphical session (the screen locker takes over). Used when the last viewer
// leaves and the user asked for it.
class SessionLock {
 public:
  virtual ~SessionLock() = default;
  // True when the lock request was accepted; otherwise `error` says why.
  virtual bool lock(std::string& error) = 0;
};

// logind: `loginctl lock-session <id>`, spawned without a shell. The id is XDG_SESSION_ID when
// set, else the user's graphical session (a user service runs outside any session).
std::unique_ptr<SessionLock> createLogindSessionLock();

}  // namespace quendix::platform
