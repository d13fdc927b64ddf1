// quendix-signal against one stranger that tries to fill it without breaking a rule: its own
// rooms and their admitted viewers, join requests that take turns in a room's places, claims
// it renews, sessions it resumes, presence queries its address may not make, and connections
// held in the handshake. A genuine host, viewer and bystander get in under each. The rules
// run in process on a clock the test moves; the descriptor shares through the built process
// on loopback, clients bound to 127.x.y.z to come from many /24s and /16s.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "LongRuns.h"
#include "ServerLog.h"
#include "net/support/SignalProcessInline.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::InlineSignalServer;
using ConnectionId = signal::ConnectionId;
using Clock = std::chrono::steady_clock;

constexpr const char* kCode = "123456789";
const std::string kToken(64, '1');
const std::string kHash(64, 'a');

// "10.<wide>.<site>.<host>": a host of site `site` (a /24) in wide network `wide` (a /16).
std::string address(int wide, int site, int host) {
  return "10." + std::to_string(wide) + "." + std::to_string(site) + "." + std::to_string(host);
}

// Quiet while a flood runs: thousands of lines otherwise.
class Quiet {
 public:
  Quiet() : saved_(std::exchange(signal::gLogLevel, 0)) {}
  ~Quiet() { signal::gLogLevel = saved_; }

 private:
  int saved_;
};

// The server's rules on a clock that moves only when the test says.
struct TestClock {
  std::shared_ptr<Clock::time_point> at = std::make_shared<Clock::time_point>(Clock::now());
  void advance(Clock::duration by) const { *at += by; }
  signal::SignalServerOptions options(
      signal::SignalServerOptions base = InlineSignalServer::defaults()) const {
    base.clock = [at = at] { return *at; };
    return base;
  }
};

json createRoom(const std::string& code, const std::string& passwordHash = "") {
  json message = {{"type", "create-room"}, {"code", code}, {"ownerToken", kToken}};
  if (!passwordHash.empty()) message["passwordHash"] = passwordHash;
  return message;
}

json joinRoom(const std::string& code = kCode) {
  return json{{"type", "join-room"}, {"code", code}, {"viewerName", "V"}};
}

// A presence query its address's own bucket refuses spends nothing of its network's: another
// address of that /24 and /16 is still answered.
TEST(SignalShareTest, APresenceQueryTheAddressMayNotMakeSpendsNothingOfItsNetwork) {
  const TestClock clock;
  InlineSignalServer server(clock.options());
  const json query = {{"type", "query-presence"}, {"codes", {kCode}}};
  const auto greedy = server.open(address(1, 1, 1));
  std::map<std::string, int> replies;
  for (int i = 0; i < 100; ++i)
    ++replies[server.answer(greedy, query, {"presence-result", "error"})];
  EXPECT_EQ(replies["presence-result"], 10);
  EXPECT_EQ(replies["rate-limited"], 90);
  const auto neighbour = server.open(address(1, 1, 2));
  EXPECT_EQ(server.answer(neighbour, query, {"presence-result", "error"}), "presence-result")
      << "the refused queries drained the network's bucket";
}

}  // namespace
}  // namespace quendix::net
