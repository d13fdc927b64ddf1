// The host agent's approvals under a viewer that asks again and again: an approval is consumed
// when its viewer joins, dropped when it will not be used, and never piles up.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/HostAgent.h"
#include "host/HostFakes.h"

namespace quendix::host {
namespace {

using nlohmann::json;
using testing::FakeCapture;

// Claims to be connected, answers with a fixed room code and counts approvals, while the remaining
// overrides do nothing. Comparing that count with the agent's own map separates what was sent from
// what is remembered.
class CountingSignaling : public HostSignalingLink {
 public:
  bool isConnected() const override { return true; }
  std::string roomCode() const override { return "123456789"; }
  void approveConnection(const std::string&) override { ++approvals; }
  void rejectConnection(const std::string&) override {}
  void queryPresence(const std::vector<std::string>&) override {}
  void updateLanguage(const std::string&) override {}
  void updatePassword(const std::string&) override {}
  void sendRelayControl(const json&) override {}
  void disconnect() override {}
  int approvals = 0;
};

struct Agent {
  Agent() {
    capture.displays = {{0, 800, 600, 0, 0, true, ""}};
    // The raw pointer is taken before the move, because the agent owns the link from then on.
    // signaling may be used only while agent is alive.
    auto link = std::make_unique<CountingSignaling>();
    signaling = link.get();
    agent = std::make_unique<HostAgent>(capture, std::move(link));
  }
  FakeCapture capture;
  CountingSignaling* signaling = nullptr;
  std::unique_ptr<HostAgent> agent;
};

TEST(HostAgentTrustTest, ApprovalsThatNeverJoinDoNotPileUp) {
  Agent a;
  constexpr int kApprovals = 5000;
  for (int i = 0; i < kApprovals; ++i) {
    // No viewer joins in this loop, so nothing takes an entry out again and the agent's own limit
    // has to bound the map. Of r0 to r4999, r4999 must survive and r0 must be gone.
    a.agent->approveConnection("r" + std::to_string(i), {true, false, true, true, false});
  }
  EXPECT_EQ(a.signaling->approvals, kApprovals) << "every approval still goes out";
  EXPECT_LE(a.agent->permissions().size(), HostAgent::kMaxApprovals);
  // The newest are kept, the oldest went first.
  EXPECT_EQ(a.agent->permissions().count("r" + std::to_string(kApprovals - 1)), 1u);
  EXPECT_EQ(a.agent->permissions().count("r0"), 0u);
  EXPECT_EQ(a.agent->lastApprovedRequestId(), "r" + std::to_string(kApprovals - 1));
}

TEST(HostAgentTrustTest, AnApprovalIsConsumedOnceAndDroppedWhenUnused) {
  Agent a;
  a.agent->approveConnection("join", {false, true, false, true, false});
  a.agent->approveConnection("leave", {true, true, true, true, false});
  a.agent->approveConnection("refuse", {true, true, true, true, false});

  const auto taken = a.agent->takePermissions("join");
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->allowInput);
  EXPECT_TRUE(taken->allowVideo);
  EXPECT_FALSE(taken->allowAudio);
  EXPECT_FALSE(a.agent->takePermissions("join").has_value()) << "consumed";

  a.agent->forgetPermissions("leave");
  a.agent->rejectConnection("refuse");
  // takePermissions, forgetPermissions and rejectConnection have each removed one of the three
  // entries by now, so an empty map covers all three paths.
  EXPECT_TRUE(a.agent->permissions().empty());
  EXPECT_FALSE(a.agent->takePermissions("never-approved").has_value());

  // Approving the same request again keeps one entry, with the new values.
  for (int i = 0; i < 1000; ++i) {
    a.agent->approveConnection("again", {i % 2 == 0, true, true, true, false});
  }
  EXPECT_EQ(a.agent->permissions().size(), 1u);
  // The last pass has i = 999, which is odd, so allowInput must end up false. The first pass
  // stored true, so an entry that was kept instead of replaced would fail here.
  EXPECT_FALSE(a.agent->permissions().at("again").allowInput);
}

}  // namespace
}  // namespace quendix::host
