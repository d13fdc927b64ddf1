// quendix-signal against one stranger that tries to fill it without breaking a rule: its own
// rooms and their admitted viewers, join requests that take turns in a room's places, claims
// it renews, sessions it resumes, presence queries its address may not make, and connections
// held in the handshake. A genuine host, viewer and bystander get in under each. The rules
// run in process on a clock the test moves; the descriptor shares through the built process
// on loopback, clients bound to 127.x.y.z to come from many /24s and /16s.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LongRuns.h"
#include "ServerLog.h"
#include "foundation/Numeric.h"
#include "net/support/SignalProcess.h"
#include "net/support/SignalProcessClient.h"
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
  int resumes = 1;
  for (const auto& [id, secret] : sessions) {
    const auto resumed = server.open(address(200, 0, 1 + resumes++ % 200));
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

// A stranger's own rooms, whose password it knows: its viewers are admitted at once, and so
// never counted as unproven. A room, a /24 and a /16 each hold a few of them, and a genuine
// viewer of another network still gets in.
TEST(SignalShareTest, AdmittedViewersAreCappedPerRoomAndPerNetwork) {
  struct Spread {
    const char* name;
    int rooms;                          // of the stranger, from 10.1.0.0/24
    int wides, sites, hosts, sessions;  // its viewers: per /16, per /24, per address
    int admitted;                       // how many get in at most
  };
  const Spread spreads[] = {{"one room, viewers of 40 /16s", 1, 40, 1, 1, 1, 16},
                            {"8 rooms, viewers of one /24", 8, 1, 1, 16, 8, 32},
                            {"16 rooms, viewers of 16 /24s of one /16", 16, 1, 16, 4, 4, 128}};
  for (const Spread& spread : spreads) {
    SCOPED_TRACE(spread.name);
    InlineSignalServer server;
    const Quiet quiet;
    std::vector<std::string> codes;
    for (int r = 0; r < spread.rooms; ++r) {
      codes.push_back(std::to_string(600000000 + r));
      const auto host = server.open(address(1, 0, 1 + r));
      ASSERT_EQ(server.answer(host, createRoom(codes.back(), kHash), {"room-created", "error"}),
                "room-created");
    }
    int admitted = 0, joins = 0;
    for (int w = 0; w < spread.wides; ++w) {
      for (int s = 0; s < spread.sites; ++s) {
        for (int h = 1; h <= spread.hosts; ++h) {
          for (int i = 0; i < spread.sessions; ++i) {
            const auto viewer = server.open(address(spread.wides == 1 ? 1 : 100 + w, s, h));
            const std::string& code = codes[joins++ % codes.size()];
            if (server.answer(viewer, joinRoom(code), {"password-required", "error"}) !=
                "password-required") {
              continue;
            }
            bool refused = false;
            for (const json& m :
                 server.send(viewer, json{{"type", "password-attempt"}, {"passwordHash", kHash}})) {
              refused = refused || m.value("type", "") == "error";
            }
            admitted += !refused;
          }
        }
      }
    }
    std::printf("%s: %d of %d admitted\n", spread.name, admitted, joins);
    EXPECT_EQ(admitted, spread.admitted);
    // A genuine host elsewhere, and its viewer.
    const auto host = server.open("192.0.2.1");
    ASSERT_EQ(server.answer(host, createRoom(kCode, kHash), {"room-created", "error"}),
              "room-created");
    const auto viewer = server.open("198.51.100.5");
    ASSERT_EQ(server.answer(viewer, joinRoom(), {"password-required", "error"}),
              "password-required");
    server.send(viewer, json{{"type", "password-attempt"}, {"passwordHash", kHash}});
    bool joined = false;
    for (const json& m : server.take(host))
      joined = joined || m.value("type", "") == "viewer-joined";
    EXPECT_TRUE(joined) << "a genuine viewer was refused";
  }
}

// ---------------------------------------------------------------------------------------------
// Descriptors, through the built process on loopback.

using Client = test::SignalProcessClient;
using test::loopbackAddress;

// The server under a limit of `files` descriptors (`files` - 64 connections).
void lowerDescriptors(test::SignalProcess& server, rlim_t files) {
  rlimit low{files, files};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
}

// Whether the session on `client` was admitted after its "password-attempt": its refusal, if
// any, comes before the answer to a message of no known type.
bool admittedAfterAttempt(Client& client) {
  if (!client.send(json{{"type", "password-attempt"}, {"passwordHash", kHash}}) ||
      !client.send(json{{"type", "x-order"}})) {
    return false;
  }
  for (;;) {
    const json m = client.read(60000);
    if (!m.is_object()) return false;
    if (m.value("type", "") == "password-rejected") return false;
    if (m.value("type", "") != "error") continue;
    return m.value("reason", "") == "unknown-type";
  }
}

// A genuine host with a password and two of its viewers, then a bystander's new host, from
// networks holding nothing: how many of the four got in.
int genuineGotIn(uint16_t port) {
  int in = 0;
  Client host(port, loopbackAddress(0, 0, 200));
  if (!host.ok() || !host.send(createRoom(kCode, kHash)) ||
      !host.readType({"room-created"}, 60000).is_object()) {
    return in;
  }
  ++in;
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < 2; ++i) {
    viewers.push_back(std::make_unique<Client>(port, loopbackAddress(0, 0, 210 + i)));
    Client& viewer = *viewers.back();
    if (viewer.ok() && viewer.send(joinRoom()) &&
        viewer.readType({"password-required"}, 60000).is_object() && admittedAfterAttempt(viewer)) {
      in += host.readType({"viewer-joined"}, 60000).is_object();
    }
  }
  Client bystander(port, loopbackAddress(1, 0, 7));
  in += bystander.ok() && bystander.send(createRoom("987000001")) &&
        bystander.readType({"room-created"}, 60000).is_object();
  return in;
}

// Each of a few /16s opens 16 rooms with a password it knows and admits as many viewers as the
// server takes (4 /24s of 4 addresses each): the genuine host, its viewers and a bystander get
// in. Long runs: 5 /16s of 1,024 viewers on 4,096 descriptors.
TEST(SignalShareProcessTest, AStrangersOwnRoomsLeaveRoomForOthers) {
  test::SignalProcess server({}, {false, ""});
  ASSERT_TRUE(server.ok());
  const bool full = quendix::testing::longRuns();
  lowerDescriptors(server, full ? 4096 : 256);
  const int wides = full ? 5 : 3;
  const int viewersPerWide = full ? 1024 : 160;
  std::vector<std::unique_ptr<Client>> held;
  int rooms = 0, admitted = 0;
  for (int w = 0; w < wides; ++w) {
    std::vector<std::string> codes;
    for (int h = 1; h <= 16; ++h) {
      auto host = std::make_unique<Client>(server.wsPort(), loopbackAddress(60 + w, 0, 100 + h));
      const std::string code = std::to_string(600000000 + 100 * w + h);
      if (host->ok() && host->send(createRoom(code, kHash)) &&
          host->readType({"room-created", "error"}, 60000).value("type", "") == "room-created") {
        codes.push_back(code);
        held.push_back(std::move(host));
      }
    }
    rooms += static_cast<int>(codes.size());
    if (codes.empty()) continue;
    for (int v = 0; v < viewersPerWide; ++v) {
      auto viewer =
          std::make_unique<Client>(server.wsPort(), loopbackAddress(60 + w, v % 4, 1 + v / 4 % 4));
      if (viewer->ok() && viewer->send(joinRoom(codes[v % codes.size()])) &&
          viewer->readType({"password-required", "error"}, 60000).value("type", "") ==
              "password-required" &&
          admittedAfterAttempt(*viewer)) {
        ++admitted;
        held.push_back(std::move(viewer));
      }
    }
  }
  std::printf("%d /16s: %d rooms and %d admitted viewers held\n", wides, rooms, admitted);
  EXPECT_EQ(genuineGotIn(server.wsPort()), 4);
}

// A TCP connection from 127.0.0.<last> whose WebSocket upgrade comes `delay` after connecting:
// whether the server upgraded it.
bool slowUpgrade(uint16_t port, int last, std::chrono::milliseconds delay) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(loopbackAddress(last));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool upgraded = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::this_thread::sleep_for(delay);  // the client's own pace, not a wait for the server
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string response;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      pollfd poller{fd, POLLIN, 0};
      char c = 0;
      while (response.find("\r\n\r\n") == std::string::npos && ::poll(&poller, 1, 60000) == 1 &&
             ::recv(fd, &c, 1, 0) == 1) {
        response += c;
      }
    }
    upgraded = response.rfind("HTTP/1.1 101", 0) == 0;
  }
  ::close(fd);
  return upgraded;
}

// Silent connections opened as fast as they go from eight /16s (4 /24s of 32 addresses each,
// as many as the per-network caps let in): a client whose upgrade comes 1 s after it connected
// still gets in, each time.
TEST(SignalShareProcessTest, HandshakesOfEightNetworksLeaveRoomForASlowClient) {
  test::SignalProcess server({}, {false, ""});
  ASSERT_TRUE(server.ok());
  lowerDescriptors(server, 256);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::deque<int> open;
    for (int i = 0; !stop; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(loopbackAddress(70 + i % 8, i / 8 % 4, 1 + i / 32 % 32));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(server.wsPort());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        ++opened;
      }
      open.push_back(fd);
      // Paced to what the server accepts, so that each reaches it while the slow client waits
      // rather than queueing in the listener's backlog.
      std::this_thread::sleep_for(2ms);
      // As many held as the caps allow and more; the oldest of ours go, as the server's do.
      while (open.size() > 1200) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (const int fd : open) ::close(fd);
  });
  while (opened < 500 && !stop) std::this_thread::yield();
  const int clients = quendix::testing::longRuns() ? 22 : 5;
  int upgraded = 0;
  for (int i = 0; i < clients; ++i) upgraded += slowUpgrade(server.wsPort(), 10 + i, 1s);
  stop = true;
  flood.join();
  std::printf("%d silent connections opened; slow clients upgraded: %d of %d\n", opened.load(),
              upgraded, clients);
  EXPECT_EQ(upgraded, clients);
}

}  // namespace
}  // namespace quendix::net
