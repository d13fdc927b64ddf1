// quendix-signal gives a room back to its owner at once: a host that presents the owner token of
// a room whose host connection is gone (a restarted host) takes it, while the session that lost
// its connection would otherwise hold it for the whole resume grace (ten minutes here). A live
// host keeps its room, also against its own token, and another token never takes it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/SignalingClient.h"
#include "net/support/EventRecorder.h"
#include "net/support/SignalProcess.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCode = "731904562";
const std::string kToken = "owner-token-of-this-desk-0001";
const std::string kOtherToken = "owner-token-of-another-desk-02";

// One connection of its own; the first answer among `types` (an error as its reason), or ""
// when none came in time.
struct Party {
  explicit Party(const std::string& url) : client(std::make_unique<SignalingClient>(url)) {
    events.attach(*client, {"open", "room-created", "waiting-approval", "error"});
    client->connect();
  }
  ~Party() { client->disconnect(); }
  std::string answer() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& event : events.events()) {
        if (event.type == "error") return event.payload.value("reason", "error");
        if (event.type == "room-created" || event.type == "waiting-approval") return event.type;
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  std::string create(const std::string& token) {
    if (events.waitFor("open").type == "absent") return "";
    client->createRoom(kCode, "Desk", "", token);
    return answer();
  }
  std::string join() {
    if (events.waitFor("open").type == "absent") return "";
    client->joinRoom(kCode, "Probe", false, "", "", "");
    return answer();
  }
  std::unique_ptr<SignalingClient> client;
  test::EventRecorder events;
};

TEST(SignalRoomTakeoverTest, TheOwnersTokenTakesARoomWhoseHostIsGoneAndNoOtherTokenDoes) {
  test::SignalProcess server({"--resume-grace-ms", "600000"});
  ASSERT_TRUE(server.ok());
  auto first = std::make_unique<Party>(server.url());
  ASSERT_EQ(first->create(kToken), "room-created");
  // While its host is connected the room is that host's, whoever asks.
  EXPECT_EQ(Party(server.url()).create(kToken), "room-code-in-use");
  EXPECT_EQ(Party(server.url()).create(kOtherToken), "room-code-owned");

  // The host goes; its session waits to be resumed, and viewers hear that it is offline.
  first.reset();
  std::string joined;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    joined = Party(server.url()).join();
    if (joined == "host-offline") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(joined, "host-offline");

  // Another token still cannot have the room; the owner's next host takes it at once.
  EXPECT_EQ(Party(server.url()).create(kOtherToken), "room-code-owned");
  Party second(server.url());
  ASSERT_EQ(second.create(kToken), "room-created") << "the owner waits for the lost session";
  EXPECT_EQ(Party(server.url()).join(), "waiting-approval") << "viewers reach the new host";

  // The room is the connected new host's: neither token takes it from there.
  EXPECT_EQ(Party(server.url()).create(kOtherToken), "room-code-owned");
  EXPECT_EQ(Party(server.url()).create(kToken), "room-code-in-use");
}

}  // namespace
}  // namespace quendix::net
