// The rights a viewer joining the service starts with: the approved ones while their record is
// held; none when it was admitted by approval and the record is gone; all four for a password
// or automatic admission.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "ViewerRights.h"

namespace quendix::service {
namespace {

std::array<bool, 4> flags(const host::ViewerPermissions& p) {
  return {p.allowInput, p.allowVideo, p.allowAudio, p.allowFileTransfer};
}

TEST(ServiceRightsTest, AJoinStartsFromItsApprovalAndWithoutOneFromHowItWasAdmitted) {
  host::ViewerPermissions videoOnly;
  videoOnly.allowInput = false;
  videoOnly.allowAudio = false;
  videoOnly.allowFileTransfer = false;
  struct Case {
    const char* what;
    std::optional<host::ViewerPermissions> approved;
    bool byApproval;
    std::array<bool, 4> expected;  // input, video, audio, files
  };
  const Case cases[] = {
      {"approved record", videoOnly, true, {false, true, false, false}},
      {"record pushed out or used by an earlier join", std::nullopt, true, {false, false, false, false}},
      {"unattended password or automatic approval", std::nullopt, false, {true, true, true, true}},
      {"record held, admitted otherwise", videoOnly, false, {false, true, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flags(joinPermissions(c.approved, c.byApproval)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quendix::service
