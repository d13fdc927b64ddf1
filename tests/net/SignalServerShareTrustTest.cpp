// quendix-signal against one stranger that tries to fill it without breaking a rule: its own
// rooms and their admitted viewers, join requests that take turns in a room's places, claims
// it renews, sessions it resumes, presence queries its address may not make, and connections
// held in the handshake. A genuine host, viewer and bystander get in under each. The rules
// run in process on a clock the test moves; the descriptor shares through the built process
// on loopback, clients bound to 127.x.y.z to come from many /24s and /16s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "LongRuns.h"
#include "ServerLog.h"
#include "foundation/Numeric.h"
#include "net/support/SignalProcessInline.h"
#include "platform/Sha256.h"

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

// Unproven viewer sessions that resume count against their network like new ones: sessions
// begun from 160 /16s and resumed from one /24 hold that /24's share only.
TEST(SignalShareTest, ResumedUnprovenSessionsAreCappedPerNetwork) {
  const TestClock clock;
  signal::SignalServerOptions options = clock.options();
  options.resumeGrace = std::chrono::hours(1);
  InlineSignalServer server(options);
  const Quiet quiet;
  const auto host = server.open("192.0.2.1");
  ASSERT_EQ(server.answer(host, createRoom(kCode, kHash), {"room-created", "error"}),
            "room-created");
  std::vector<std::pair<std::string, std::string>> sessions;  // id, secret
  for (int wide = 0; wide < 160; ++wide) {
    const auto viewer = server.open(address(wide, 0, 1));
    json joined;
    ASSERT_EQ(server.answer(viewer, joinRoom(), {"room-joined", "error"}, &joined), "room-joined");
    sessions.emplace_back(joined["sessionId"], joined["resumeSecret"]);
    server.close(viewer);  // the session waits for "reconnect"
  }
  std::map<std::string, int> replies;
  int host_ = 1;
  for (const auto& [id, secret] : sessions) {
    const auto resumed = server.open(address(200, 0, 1 + host_++ % 200));
    ++replies[server.answer(
        resumed, json{{"type", "reconnect"}, {"sessionId", id}, {"resumeSecret", secret}},
        {"reconnected", "error", "session-expired"})];
  }
  EXPECT_EQ(replies["reconnected"], 16) << "resumed sessions passed their /24's cap";
  EXPECT_EQ(replies["too-many-sessions"], 160 - 16);
  EXPECT_EQ(server.answer(server.open("198.51.100.5"), joinRoom(), {"password-required", "error"}),
            "password-required")
      << "a viewer of another network was refused";
}

// Join requests from 80 /16s, one each, each asking again as soon as it gives way: a genuine
// viewer's request is not pushed out while the host's user looks at it, the host hears the
// crowd's requests a few at a time, and it approves the genuine viewer.
TEST(SignalShareTest, RequestsTakingTurnsInARoomDoNotPushOutAGenuineOne) {
  const TestClock clock;
  InlineSignalServer server(clock.options());
  const Quiet quiet;
  const auto host = server.open("192.0.2.1");
  ASSERT_EQ(server.answer(host, createRoom(kCode), {"room-created", "error"}), "room-created");
  // Each of the crowd's /16s asks whenever it holds no place, `rounds` times over.
  constexpr int kWides = 80;
  std::vector<ConnectionId> holding(kWides, 0);
  int joins = 0;
  auto crowdAsks = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (int w = 0; w < kWides; ++w) {
        if (holding[w] != 0) {
          bool gaveWay = false;
          for (const json& m : server.take(holding[w])) {
            gaveWay = gaveWay || m.value("reason", "") == "host-busy";
          }
          if (!gaveWay) continue;
          server.close(holding[w]);
          holding[w] = 0;
        }
        const auto id = server.open(address(w, 0, 1 + joins++ % 250));
        if (server.answer(id, joinRoom(), {"waiting-approval", "error"}) == "waiting-approval") {
          holding[w] = id;
        } else {
          server.close(id);
        }
      }
    }
  };
  // What the host heard: join requests, and whether the genuine viewer's gave way.
  std::string viewerId, requestId;
  bool genuineLeft = false;
  auto hostHeard = [&] {
    int requests = 0;
    for (const json& m : server.take(host)) {
      const std::string type = m.value("type", "");
      requests += type == "connection-request";
      if (type == "connection-request" && m.value("viewerId", "") == viewerId) {
        requestId = m["requestId"];
      }
      genuineLeft = genuineLeft || (type == "viewer-left" && m.value("viewerId", "") == viewerId);
    }
    return requests;
  };
  crowdAsks(1);
  EXPECT_EQ(hostHeard(), 64);
  clock.advance(1min);  // the crowd's requests are old now
  const auto genuine = server.open("198.51.100.5");
  bool waiting = false;
  for (const json& m : server.send(genuine, joinRoom())) {
    if (m.value("type", "") == "room-joined") viewerId = m["sessionId"];
    waiting = waiting || m.value("type", "") == "waiting-approval";
  }
  ASSERT_TRUE(waiting) << "the genuine viewer was refused";
  // The crowd takes turns at once, and again while the host's user reads the request.
  crowdAsks(10);
  const int heardAtOnce = hostHeard();
  std::printf("the host heard %d join requests of 10 rounds at once\n", heardAtOnce);
  EXPECT_LE(heardAtOnce, 2 * (kWides - 64) + 1) << "requests that gave way came straight back";
  clock.advance(20s);
  crowdAsks(10);
  hostHeard();
  EXPECT_FALSE(genuineLeft) << "the genuine request gave way";
  for (const json& m : server.take(genuine)) {
    EXPECT_NE(m.value("reason", ""), "host-busy") << "the genuine viewer was pushed out";
  }
  ASSERT_FALSE(requestId.empty()) << "the host never heard the genuine viewer";
  server.send(host, json{{"type", "approve-connection"}, {"requestId", requestId}});
  EXPECT_EQ(server.answer(genuine,
                          json{{"type", "join-room"},
                               {"code", kCode},
                               {"viewerName", "G"},
                               {"skipApproval", true},
                               {"requestId", requestId}},
                          {"room-joined", "error"}),
            "room-joined");
  bool admitted = false;
  for (const json& m : server.take(host)) {
    admitted = admitted || (m.value("type", "") == "viewer-joined" && m["viewerId"] == viewerId);
  }
  EXPECT_TRUE(admitted) << "the host's approval did not let the genuine viewer in";
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A full table (300 codes): a stranger claimed 299 codes from two /16s 13 h ago and renews
// them all by creating their rooms again; a genuine host claimed its code an hour ago and
// closed its room. New hosts still get codes, and the genuine host keeps its own.
TEST(SignalShareTest, RenewedClaimsDoNotHoldAFullTableForGood) {
  const std::string dir =
      ::testing::TempDir() + "/signal-share-claims-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  signal::SignalServerOptions options = InlineSignalServer::defaults();
  options.maxOwnedCodes = 300;
  options.stateFile = dir + "/state.json";
  const std::string attackerToken(64, '6');
  const std::string genuineToken(64, '7');
  const std::string genuine = "555000001";
  const int64_t now = nowSeconds();
  json owners, lastSeen, claimedFrom, claimedAt;
  auto add = [&](const std::string& code, const std::string& token, const std::string& from,
                 int64_t at) {
    owners[code] = hexEncode(platform::sha256(token));
    lastSeen[code] = at;
    claimedAt[code] = at;
    claimedFrom[code] = from;
  };
  std::vector<std::pair<std::string, std::string>> attacker;  // code, address
  for (int i = 0; i < 299; ++i) {
    attacker.emplace_back(std::to_string(100000000 + i),
                          address(1 + i % 2, i / 32 % 4, 1 + i % 16));
    add(attacker.back().first, attackerToken, attacker.back().second, now - 13 * 3600);
  }
  add(genuine, genuineToken, "192.0.2.7", now - 3600);
  std::ofstream(options.stateFile) << json{
      {"owners", owners},
      {"lastSeen", lastSeen},
      {"claimedFrom", claimedFrom},
      {"claimedAt", claimedAt},
      {"renewed", json::object()}}.dump();
  {
    InlineSignalServer server(options);
    std::string error;
    ASSERT_TRUE(server.server().loadState(&error)) << error;
    const Quiet quiet;
    int renewedRooms = 0;
    for (const auto& [code, from] : attacker) {
      renewedRooms += server.claim(code, from, attackerToken) == "room-created";
    }
    ASSERT_EQ(renewedRooms, 299);
    int created = 0;
    for (int i = 0; i < 5; ++i) {
      created +=
          server.claim(std::to_string(777000001 + i), "198.51.10" + std::to_string(i) + ".66",
                       std::string(64, static_cast<char>('a' + i))) == "room-created";
    }
    EXPECT_EQ(created, 5) << "new hosts were refused";
    EXPECT_EQ(server.claim(genuine, "198.51.100.67", kToken), "room-code-owned")
        << "the genuine host's code was given to another token";
    EXPECT_EQ(server.claim(genuine, "192.0.2.7", genuineToken), "room-created");
    server.server().flushState();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quendix::net
