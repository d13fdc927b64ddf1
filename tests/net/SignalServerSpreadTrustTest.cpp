// quendix-signal's places against floods spread over many networks, in process (its handler fed
// through its inject entry points): a room's pending requests, viewer sessions that are never
// admitted, the table of claimed codes and presence answers. Whatever the spread, a genuine
// viewer reaches the host's approval and a new host gets a code.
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

constexpr const char* kCode = "123456789";
const std::string kToken(64, '1');
const std::string kHash(64, 'a');

// "10.<wide>.<site>.<host>": a host of site `site` (a /24) in wide network `wide` (a /16).
std::string address(int wide, int site, int host) {
  return "10." + std::to_string(wide) + "." + std::to_string(site) + "." + std::to_string(host);
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Quiet while a flood runs: tens of thousands of lines otherwise.
class Quiet {
 public:
  Quiet() : saved_(std::exchange(signal::gLogLevel, 0)) {}
  ~Quiet() { signal::gLogLevel = saved_; }

 private:
  int saved_;
};

class SignalSpreadRoomTest : public ::testing::Test {
 protected:
  explicit SignalSpreadRoomTest(
      signal::SignalServerOptions options = InlineSignalServer::defaults())
      : server(withClock(std::move(options), clock)) {}
  // The server's rules read the steady clock moved on by `skew`, which the test may advance.
  static signal::SignalServerOptions withClock(
      signal::SignalServerOptions options,
      const std::shared_ptr<std::chrono::steady_clock::duration>& skew) {
    options.clock = [skew] { return std::chrono::steady_clock::now() + *skew; };
    return options;
  }
  void SetUp() override {
    hostId = server.open("192.0.2.1");
    json create = {{"type", "create-room"}, {"code", kCode}, {"ownerToken", kToken}};
    if (!password.empty()) create["passwordHash"] = password;
    ASSERT_EQ(server.answer(hostId, create, {"room-created", "error"}), "room-created");
  }
  // A new viewer session from `from`: "waiting-approval", "password-required" or the reason.
  std::string join(const std::string& from, ConnectionId* id = nullptr) {
    const auto viewer = server.open(from);
    if (id) *id = viewer;
    return server.answer(viewer, json{{"type", "join-room"}, {"code", kCode}, {"viewerName", "V"}},
                         {"waiting-approval", "password-required", "error"});
  }
  // The viewer ids of the requests and departures the host heard since the last call.
  std::pair<std::vector<std::string>, std::vector<std::string>> hostHeard() {
    std::vector<std::string> requests, left;
    for (const json& m : server.take(hostId)) {
      if (m.value("type", "") == "connection-request") requests.push_back(m["viewerId"]);
      if (m.value("type", "") == "viewer-left") left.push_back(m["viewerId"]);
    }
    return {requests, left};
  }

  std::string password;
  std::shared_ptr<std::chrono::steady_clock::duration> clock =
      std::make_shared<std::chrono::steady_clock::duration>();
  InlineSignalServer server;
  ConnectionId hostId = 0;
};

// A room's 64 places filled by requests spread over wide networks in several ways: a viewer
// from elsewhere still reaches the host, and one of the crowd's requests gives way.
TEST_F(SignalSpreadRoomTest, AViewerFromElsewhereReachesTheHostWhateverTheSpread) {
  struct Spread {
    const char* name;
    int wides, sites, hosts, sessions;  // per wide network, per site, per host
  };
  const Spread spreads[] = {{"16 /16s of 4 requests", 16, 1, 1, 4},
                            {"4 /16s of 16 addresses", 4, 2, 2, 4},
                            {"64 /16s of 1 request", 64, 1, 1, 1}};
  int round = 0;
  for (const Spread& spread : spreads) {
    SCOPED_TRACE(spread.name);
    std::vector<ConnectionId> crowd;
    int waiting = 0;
    for (int w = 0; w < spread.wides; ++w) {
      for (int s = 0; s < spread.sites; ++s) {
        for (int h = 1; h <= spread.hosts; ++h) {
          for (int i = 0; i < spread.sessions; ++i) {
            ConnectionId id = 0;
            waiting += join(address(100 * round + w, s, h), &id) == "waiting-approval";
            crowd.push_back(id);
          }
        }
      }
    }
    ASSERT_EQ(waiting, 64) << "the crowd did not fill the room";
    hostHeard();
    *clock += 1min;  // a request gives way only once the host had time to see it
    ConnectionId genuine = 0;
    EXPECT_EQ(join("198.51." + std::to_string(100 + round) + ".5", &genuine), "waiting-approval")
        << "the genuine viewer was refused";
    const auto [requests, left] = hostHeard();
    EXPECT_EQ(requests.size(), 1u) << "the host did not hear the genuine viewer";
    EXPECT_EQ(left.size(), 1u) << "no request of the crowd gave way";
    int busy = 0;
    for (const ConnectionId id : crowd) {
      for (const json& m : server.take(id)) busy += m.value("reason", "") == "host-busy";
    }
    EXPECT_EQ(busy, 1);
    // The next round starts from an empty room.
    for (const ConnectionId id : crowd) server.close(id);
    server.close(genuine);
    hostHeard();
    ++round;
  }
}

// Viewer sessions that are never admitted: capped per /24 and per /16, and ended after their
// life; another network still gets in. `life` is the time a session may stay unadmitted.
template <int kLifeMs>
class SignalSpreadUnprovenTestWith : public SignalSpreadRoomTest {
 protected:
  static signal::SignalServerOptions withLife() {
    signal::SignalServerOptions options = InlineSignalServer::defaults();
    options.unprovenLifetime = std::chrono::milliseconds(kLifeMs);
    return options;
  }
  SignalSpreadUnprovenTestWith() : SignalSpreadRoomTest(withLife()) { password = kHash; }
};
// Counting places: no session may end while the test fills them, however slow the machine.
using SignalSpreadUnprovenTest = SignalSpreadUnprovenTestWith<3600 * 1000>;
// Ending: sessions live a moment.
using SignalSpreadUnprovenEndTest = SignalSpreadUnprovenTestWith<300>;

TEST_F(SignalSpreadUnprovenTest, SessionsThatNeverLogInAreCappedPerNetwork) {
  std::map<std::string, int> fromOneSite, fromOneWide;
  for (int h = 1; h <= 20; ++h) ++fromOneSite[join(address(1, 0, h))];
  for (int s = 1; s <= 10; ++s) {
    for (int h = 1; h <= 10; ++h) ++fromOneWide[join(address(1, s, h))];
  }
  EXPECT_EQ(fromOneSite["password-required"], 16);
  EXPECT_EQ(fromOneSite["too-many-sessions"], 4);
  EXPECT_EQ(fromOneSite["password-required"] + fromOneWide["password-required"], 64);
  EXPECT_EQ(join("198.51.100.5"), "password-required") << "another network was refused";
}

TEST_F(SignalSpreadUnprovenEndTest, SessionsThatNeverLogInEndAndFreeTheirPlaces) {
  // A site's places, taken by sessions that never give the password (some may already have
  // ended on a slow machine: their places are then free again, and taken anew).
  ConnectionId last = 0;
  for (int h = 1; h <= 16; ++h) ASSERT_EQ(join(address(1, 0, h), &last), "password-required");
  // Each ends after its life, the last one joined last, and its host hears it.
  ASSERT_TRUE(server.runUntil(last, "error", 60s)) << "an unproven session never ended";
  EXPECT_EQ(server.sent(last).back().value("reason", ""), "admission-timeout");
  const auto [requests, left] = hostHeard();
  EXPECT_GE(left.size(), 1u);
  EXPECT_EQ(join(address(1, 0, 1)), "password-required") << "their places were not freed";
}

// Presence answers per wide network: 250 /24s of one /16 read few codes.
TEST(SignalSpreadPresenceTest, PresenceIsBucketedPerWideNetwork) {
  InlineSignalServer server;
  json query = {{"type", "query-presence"}, {"codes", json::array()}};
  for (int i = 0; i < 100; ++i) query["codes"].push_back(std::to_string(300000000 + i));
  const auto start = std::chrono::steady_clock::now();
  int answered = 0;
  for (int site = 0; site < 250; ++site) {
    const auto id = server.open(address(7, site, 1));
    for (int i = 0; i < 2; ++i) {
      answered += server.answer(id, query, {"presence-result", "error"}) == "presence-result";
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("250 /24s of one /16: %d queries of 100 codes answered in %.1f s\n", answered,
              seconds);
  EXPECT_LE(answered, 60 + 6 * (static_cast<int>(seconds) + 1));
  EXPECT_EQ(server.answer(server.open("198.51.100.1"), query, {"presence-result", "error"}),
            "presence-result")
      << "another network was held back";
}

// A state file of claims: `count` codes from `code`, each wide network claiming `perWide` from
// four /24s of four addresses, their hosts last online `seenAgo` seconds ago. Claims never
// renewed unless `renewed`.
void writeClaims(const std::string& path, int firstWide, int wides, int perWide, int code,
                 bool renewed, const json& extra = json::object(), int64_t seenAgo = 0) {
  const int64_t now = nowSeconds() - seenAgo;
  json owners = extra.value("owners", json::object());
  json lastSeen = extra.value("lastSeen", json::object());
  json renewedCodes = extra.value("renewed", json::object());
  json claimedFrom = json::object(), claimedAt = json::object();
  for (int w = firstWide; w < firstWide + wides; ++w) {
    for (int i = 0; i < perWide; ++i, ++code) {
      const std::string c = std::to_string(code);
      owners[c] = std::string(64, 'c');
      lastSeen[c] = now;
      claimedAt[c] = now;
      claimedFrom[c] = address(w, i / 64, 1 + i / 16 % 4);
      if (renewed) renewedCodes[c] = true;
    }
  }
  std::ofstream(path) << json{
      {"owners", owners},
      {"lastSeen", lastSeen},
      {"claimedFrom", claimedFrom},
      {"claimedAt", claimedAt},
      {"renewed",
       renewedCodes}}.dump();
}

std::string tempDir(const char* name) {
  const std::string dir = ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A full table: the claims its owners renewed stay, those never renewed, of hosts not online
// for two days, give way to a newcomer from a less crowded network, and a table of renewed
// claims refuses newcomers.
TEST(SignalSpreadClaimTest, RenewedCodesStayAndUnrenewedOnesGiveWayInAFullTable) {
  const std::string dir = tempDir("signal-spread-claims");
  const std::string ownerToken(64, '7');
  const json owner = {{"owners", {{"555000001", hexEncode(platform::sha256(ownerToken))}}},
                      {"lastSeen", {{"555000001", nowSeconds() - 86400}}},
                      {"renewed", {{"555000001", true}}}};
  for (const bool renewed : {false, true}) {
    SCOPED_TRACE(renewed ? "renewed crowd" : "unrenewed crowd");
    signal::SignalServerOptions options = InlineSignalServer::defaults();
    options.maxOwnedCodes = 300;
    options.stateFile = dir + "/state.json";
    writeClaims(options.stateFile, 0, 299, 1, 100000000, renewed, owner, 2 * 86400);
    InlineSignalServer server(options);
    std::string error;
    ASSERT_TRUE(server.server().loadState(&error)) << error;
    EXPECT_EQ(server.claim("777000001", "198.51.100.66", kToken),
              renewed ? "server-full" : "room-created");
    EXPECT_EQ(server.claim("555000001", "198.51.100.67", kToken), "room-code-owned");
    EXPECT_EQ(server.claim("555000001", "192.0.2.7", ownerToken), "room-created");
    server.server().flushState();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quendix::net
