#pragma once
// The rights a joining viewer starts with.
#include <optional>

#include "host/HostSession.h"

namespace quendix::service {

// `approved`: the permissions the host's user approved for this viewer, when their record is
// still held. A viewer admitted by approval without a record (pushed out past the cap, or
// consumed by an earlier join of the same id) gets no rights; one admitted by the unattended
// password or automatic approval gets all four.
inline host::ViewerPermissions joinPermissions(const std::optional<host::ViewerPermissions>& approved,
                                               bool byApproval) {
  if (approved) return *approved;
  host::ViewerPermissions permissions;
  if (byApproval) {
    permissions.allowInput = false;
    permissions.allowVideo = false;
    permissions.allowAudio = false;
    permissions.allowFileTransfer = false;
  }
  return permissions;
}

}  // namespace quendix::service
