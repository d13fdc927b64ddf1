// quendix-signal against clients that try to knock a host, an owner or the server over, through
// the built process on loopback: join floods towards one host, room-code claims, password
// guessing from many addresses and forged relay hellos. Clients come from several 127.0.0.0/8
// addresses, as an attacker with many addresses would. QUENDIX_LONG_RUNS=1 runs the long floods.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "LongRuns.h"
#include "ServerLog.h"
#include "SignalServer.h"
#include "foundation/Numeric.h"
#include "net/RelayControlPacket.h"
#include "net/support/SignalProcess.h"
#include "platform/Sha256.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long a test waits for what must come: a loaded machine takes its time.
constexpr int kCeilingMs = 60000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr const char* kCode = "123456789";
const std::string kHash(64, 'a');
const std::string kWrongHash(64, 'b');
const std::string kToken(64, '1');

bool longRun() { return quendix::testing::longRuns(); }

uint32_t loopback(int last) { return 0x7F000000u | static_cast<uint32_t>(last); }
// 127.<network>.0.1: one address in each of many networks, /24 and /16 alike.
uint32_t loopbackNetwork(int network) {
  return 0x7F000000u | static_cast<uint32_t>(network) << 16 | 1u;
}

// A WebSocket client on a blocking socket bound to a chosen loopback address, so that a test
// decides where it comes from and when it reads (or that it does not).
class RawClient {
 public:
  RawClient(uint16_t port, uint32_t source = loopback(1), int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!writeAll(request)) return;
    std::string response;
    char c = 0;
    while (response.find("\r\n\r\n") == std::string::npos && readExact(&c, 1, kCeilingMs)) {
      response += c;
    }
    open_ = response.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return open_; }
  int fd() const { return fd_; }

  bool send(const json& message) {
    const std::string text = message.dump();
    std::string frame;
    frame += static_cast<char>(0x81);
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else if (text.size() < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) {
        frame += static_cast<char>((static_cast<uint64_t>(text.size()) >> shift) & 0xFF);
      }
    }
    frame.append(4, '\0');  // mask 0: the payload goes as it is
    frame += text;
    return writeAll(frame);
  }

  // The next message (its fragments joined), or null on time-out or close.
  json read(int timeoutMs = kCeilingMs) {
    std::string message;
    for (;;) {
      unsigned char head[2];
      if (!readExact(head, 2, timeoutMs)) return nullptr;
      uint64_t size = head[1] & 0x7F;
      if (size >= 126) {
        unsigned char extended[8];
        const size_t bytes = size == 126 ? 2 : 8;
        if (!readExact(extended, bytes, timeoutMs)) return nullptr;
        size = 0;
        for (size_t i = 0; i < bytes; ++i) size = size << 8 | extended[i];
      }
      std::string payload(size, '\0');
      if (size > 0 && !readExact(payload.data(), size, timeoutMs)) return nullptr;
      const int opcode = head[0] & 0x0F;
      if (opcode == 8) return nullptr;
      if (opcode != 0 && opcode != 1) continue;  // ping, pong
      message += payload;
      if (head[0] & 0x80) return json::parse(message, nullptr, false);
    }
  }
  // The next message of one of `types` (others skipped), or null.
  json readType(const std::vector<std::string>& types, int timeoutMs = kCeilingMs) {
    for (;;) {
      json message = read(timeoutMs);
      if (!message.is_object()) return nullptr;
      for (const std::string& type : types) {
        if (message.value("type", "") == type) return message;
      }
    }
  }

 private:
  bool writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool readExact(void* out, size_t size, int timeoutMs) {
    auto* bytes = static_cast<char*>(out);
    size_t done = 0;
    while (done < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      const ssize_t n = ::recv(fd_, bytes + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool open_ = false;
};

json createRoom(const std::string& code, const std::string& token,
                const std::string& passwordHash = "") {
  json message = {{"type", "create-room"}, {"code", code}, {"ownerToken", token}};
  if (!passwordHash.empty()) message["passwordHash"] = passwordHash;
  return message;
}

json joinRoom(const std::string& avatar = "") {
  json message = {{"type", "join-room"},
                  {"code", kCode},
                  {"viewerName", "V"},
                  {"skipApproval", false},
                  {"platform", "linux"}};
  if (!avatar.empty()) message["viewerAvatar"] = avatar;
  return message;
}

// What the server answers a claim of `code` with `token` from `source`: "room-created" or the
// error's reason. The room closes with the connection.
std::string claim(uint16_t port, const std::string& code, const std::string& token,
                  uint32_t source = loopback(1)) {
  RawClient raw(port, source);
  if (!raw.ok() || !raw.send(createRoom(code, token))) return "no connection";
  const json reply = raw.read();
  if (!reply.is_object()) return "no reply";
  return reply.value("reason", reply.value("type", ""));
}

std::string tempDir(const char* name) {
  const std::string dir = ::testing::TempDir() + "/" + name + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

class SignalTrustTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()) << "quendix-signal did not start"; }
  // The host, created on a connection from 127.0.0.1.
  std::unique_ptr<RawClient> makeHost(const std::string& passwordHash = "", int receiveBuffer = 0) {
    auto host = std::make_unique<RawClient>(server.wsPort(), loopback(1), receiveBuffer);
    EXPECT_TRUE(host->ok());
    host->send(createRoom(kCode, kToken, passwordHash));
    EXPECT_TRUE(host->readType({"room-created"}).is_object());
    return host;
  }
  // The host answers a presence query once everything sent to it before has been read.
  static bool hostStillServed(RawClient& host, std::vector<json>* seen = nullptr) {
    if (!host.send(json{{"type", "query-presence"}, {"codes", {kCode}}})) return false;
    for (;;) {
      json message = host.read();
      if (!message.is_object()) return false;
      if (message.value("type", "") == "presence-result") return true;
      if (seen) seen->push_back(std::move(message));
    }
  }

  test::SignalProcess server{{"--resume-grace-ms", "10000"}};
};

// Join requests with avatars, sent at once from many addresses to a host that has not read yet,
// used to pile up past the host's queue cap so that the server dropped the host.
TEST_F(SignalTrustTest, AJoinFloodNeverDropsTheHost) {
  auto host = makeHost("", 16 * 1024);
  const int addresses = longRun() ? 60 : 40;
  constexpr int kPerAddress = 4;
  const std::string avatar(60 * 1000, 'A');  // a picture the host may show
  std::vector<std::unique_ptr<RawClient>> viewers;
  for (int a = 0; a < addresses; ++a) {
    for (int i = 0; i < kPerAddress; ++i) {
      viewers.push_back(std::make_unique<RawClient>(server.wsPort(), loopbackNetwork(10 + a)));
      ASSERT_TRUE(viewers.back()->ok());
      ASSERT_TRUE(viewers.back()->send(joinRoom(avatar)));
    }
  }
  // Every viewer hears whether its request waits for the host or was refused.
  int waiting = 0, refused = 0;
  for (auto& viewer : viewers) {
    const json reply = viewer->readType({"waiting-approval", "error"});
    ASSERT_TRUE(reply.is_object()) << "a viewer got no answer";
    if (reply["type"] == "waiting-approval") {
      ++waiting;
    } else {
      EXPECT_EQ(reply["reason"], "host-busy");
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  // The host, which read nothing so far, is still connected and gets each waiting request.
  std::vector<json> seen;
  ASSERT_TRUE(hostStillServed(*host, &seen)) << "the host was dropped";
  size_t requests = 0, withAvatar = 0;
  for (const json& message : seen) {
    if (message["type"] != "connection-request") continue;
    ++requests;
    if (message.contains("viewerAvatar")) ++withAvatar;
  }
  EXPECT_EQ(requests, static_cast<size_t>(waiting));
  EXPECT_GT(withAvatar, 0u);
  // Once the host has answered what waited, a viewer from another address is heard again.
  for (const json& message : seen) {
    if (message["type"] != "connection-request") continue;
    ASSERT_TRUE(
        host->send(json{{"type", "reject-connection"}, {"requestId", message["requestId"]}}));
  }
  RawClient late(server.wsPort(), loopback(200));
  ASSERT_TRUE(late.send(joinRoom(avatar)));
  const json joined = late.readType({"room-joined"});
  ASSERT_TRUE(joined.is_object());
  EXPECT_EQ(late.readType({"waiting-approval", "error"})["type"], "waiting-approval");
  const json request = host->readType({"connection-request"});
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["viewerId"], joined["sessionId"]);
}

TEST_F(SignalTrustTest, PendingRequestsAreCountedPerAddressAndAvatarsCapped) {
  auto host = makeHost();
  // Eight fresh sessions from one address: a few wait for the host, the rest are told no.
  std::vector<std::unique_ptr<RawClient>> viewers;
  int waiting = 0;
  for (int i = 0; i < 8; ++i) {
    viewers.push_back(std::make_unique<RawClient>(server.wsPort(), loopback(30)));
    ASSERT_TRUE(viewers.back()->send(joinRoom()));
    const json reply = viewers.back()->readType({"waiting-approval", "error"});
    ASSERT_TRUE(reply.is_object());
    if (reply["type"] == "waiting-approval") {
      ++waiting;
    } else {
      EXPECT_EQ(reply["reason"], "too-many-requests");
    }
  }
  EXPECT_EQ(waiting, 4);
  std::vector<std::string> requestIds;
  for (int i = 0; i < waiting; ++i) {
    const json request = host->readType({"connection-request"});
    ASSERT_TRUE(request.is_object());
    requestIds.push_back(request["requestId"]);
  }
  // Avatars: what the host can show goes through, a larger one does not.
  struct Case {
    size_t bytes;
    bool forwarded;
  };
  for (const Case& c : {Case{40 * 1024, true}, Case{64 * 1024, true}, Case{64 * 1024 + 1, false},
                        Case{200 * 1024, false}}) {
    SCOPED_TRACE(c.bytes);
    RawClient viewer(server.wsPort(), loopback(static_cast<int>(40 + c.bytes % 97)));
    ASSERT_TRUE(viewer.send(joinRoom(std::string(c.bytes, 'B'))));
    EXPECT_EQ(viewer.readType({"waiting-approval", "error"})["type"], "waiting-approval");
    const json request = host->readType({"connection-request"});
    ASSERT_TRUE(request.is_object());
    EXPECT_EQ(request.contains("viewerAvatar"), c.forwarded);
  }
  // One the host answers frees its place.
  RawClient again(server.wsPort(), loopback(30));
  ASSERT_TRUE(again.send(joinRoom()));
  EXPECT_EQ(again.readType({"waiting-approval", "error"})["reason"], "too-many-requests");
  ASSERT_TRUE(host->send(json{{"type", "approve-connection"}, {"requestId", requestIds[0]}}));
  ASSERT_TRUE(again.send(joinRoom()));
  EXPECT_EQ(again.readType({"waiting-approval", "error"})["type"], "waiting-approval");
  // Requests of connections that closed go with them (their sessions still wait for
  // "reconnect"): the address is heard again once the server has seen the closes.
  viewers.clear();
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (answer != "waiting-approval" && std::chrono::steady_clock::now() < deadline) {
    RawClient next(server.wsPort(), loopback(30));
    ASSERT_TRUE(next.send(joinRoom()));
    const json reply = next.readType({"waiting-approval", "error"});
    answer = reply.value("reason", reply.value("type", ""));
  }
  EXPECT_EQ(answer, "waiting-approval");
}

// A viewer let in by the password brings its picture: the host has no request to take it from.
TEST_F(SignalTrustTest, AViewerAdmittedByThePasswordBringsItsPictureToTheHost) {
  auto host = makeHost(kHash);
  RawClient viewer(server.wsPort(), loopback(91));
  ASSERT_TRUE(viewer.send(joinRoom("cGljdHVyZQ==")));
  ASSERT_TRUE(viewer.readType({"password-required"}).is_object());
  ASSERT_TRUE(viewer.send(json{{"type", "password-attempt"}, {"passwordHash", kHash}}));
  const json admitted = host->readType({"viewer-joined"});
  ASSERT_TRUE(admitted.is_object()) << "the viewer was refused";
  EXPECT_EQ(admitted.value("viewerAvatar", ""), "cGljdHVyZQ==");
}

TEST_F(SignalTrustTest, GuessesFromOtherAddressesDoNotLockTheOwnerOut) {
  auto host = makeHost(kHash);
  // One wrong guess each from eight addresses, each a fresh session.
  for (int i = 0; i < 8; ++i) {
    RawClient attacker(server.wsPort(), loopback(60 + i));
    ASSERT_TRUE(attacker.send(joinRoom()));
    ASSERT_TRUE(attacker.readType({"password-required"}).is_object());
    ASSERT_TRUE(attacker.send(json{{"type", "password-attempt"}, {"passwordHash", kWrongHash}}));
    ASSERT_TRUE(attacker.readType({"password-rejected", "error"}).is_object());
  }
  // The owner, from elsewhere, with the right password, gets in.
  RawClient owner(server.wsPort(), loopback(90));
  ASSERT_TRUE(owner.send(joinRoom()));
  const json joined = owner.readType({"room-joined"});
  ASSERT_TRUE(owner.readType({"password-required"}).is_object());
  ASSERT_TRUE(owner.send(json{{"type", "password-attempt"}, {"passwordHash", kHash}}));
  const json admitted = host->readType({"viewer-joined"});
  ASSERT_TRUE(admitted.is_object()) << "the owner was refused";
  EXPECT_EQ(admitted["viewerId"], joined["sessionId"]);
  // One address that keeps guessing with fresh sessions is held back: after a few wrong guesses
  // it is told to wait, longer each time, and a guess within the wait is refused unchecked. A
  // slow machine may send a guess only after the wait ended; never is one checked before the
  // earliest end of the wait told (counted from when its guess was sent).
  json last;
  Clock::time_point blockedUntil{};
  for (int i = 0; i < 20 && !(last.is_object() && last["type"] == "error"); ++i) {
    SCOPED_TRACE(i);
    const auto sent = Clock::now();
    RawClient attacker(server.wsPort(), loopback(70));
    ASSERT_TRUE(attacker.send(joinRoom()));
    ASSERT_TRUE(attacker.readType({"password-required"}).is_object());
    ASSERT_TRUE(attacker.send(json{{"type", "password-attempt"}, {"passwordHash", kWrongHash}}));
    last = attacker.readType({"password-rejected", "error"});
    ASSERT_TRUE(last.is_object());
    if (last["type"] == "password-rejected") {
      const auto early = std::chrono::ceil<std::chrono::milliseconds>(blockedUntil - Clock::now());
      EXPECT_LE(early.count(), 0) << "a guess was checked " << early.count()
                                  << " ms before the wait ended";
    }
    const auto told = std::chrono::milliseconds(last.value("retryAfterMs", 0));
    if (told > 1ms) blockedUntil = std::max(blockedUntil, sent + told - 1ms);
  }
  EXPECT_EQ(last.value("reason", ""), "password-backoff");
  EXPECT_GT(last.value("retryAfterMs", 0), 0);
}

TEST_F(SignalTrustTest, ARoomWideCeilingSlowsGuessesFromManyAddresses) {
  auto host = makeHost(kHash);
  // Two wrong guesses from each of many addresses (each under its own back-off) until the room
  // says no to everybody for a while. Its ceiling takes 60 and drains one every two seconds: no
  // more get through in the time they took, however slow the machine.
  json refusal;
  int guesses = 0;
  const auto start = Clock::now();
  for (int a = 0; a < 150 && refusal.is_null() && secondsSince(start) < 120; ++a) {
    for (int i = 0; i < 2 && refusal.is_null(); ++i) {
      RawClient attacker(server.wsPort(), loopback(100 + a));
      ASSERT_TRUE(attacker.send(joinRoom()));
      ASSERT_TRUE(attacker.readType({"password-required"}).is_object());
      ASSERT_TRUE(attacker.send(json{{"type", "password-attempt"}, {"passwordHash", kWrongHash}}));
      const json reply = attacker.readType({"password-rejected", "error"});
      ASSERT_TRUE(reply.is_object());
      if (reply["type"] == "error") refusal = reply;
      ++guesses;
      const double seconds = secondsSince(start);
      ASSERT_TRUE(refusal.is_object() || guesses <= 61 + static_cast<int>(seconds / 2))
          << guesses << " guesses checked in " << seconds << " s";
    }
  }
  if (refusal.is_null()) {
    // Guesses that come slower than the ceiling drains have nothing to be held back by.
    std::printf("%d guesses in %.0f s, none refused: slower than the ceiling drains\n", guesses,
                secondsSince(start));
    return;
  }
  EXPECT_EQ(refusal["reason"], "password-backoff");
  EXPECT_GT(guesses, 20) << "the ceiling is low enough to refuse an owner";
}

TEST(SignalTrustClaimTest, ClaimsAreCappedPerAddress) {
  test::SignalProcess server({"--resume-grace-ms", "50"});
  ASSERT_TRUE(server.ok());
  int created = 0;
  std::string refusal;
  for (int i = 0; i < 100 && refusal.empty(); ++i) {
    const std::string reply =
        claim(server.wsPort(), std::to_string(200000000 + i), kToken, loopback(50));
    if (reply == "room-created") {
      ++created;
    } else {
      refusal = reply;
    }
  }
  EXPECT_EQ(refusal, "too-many-claims");
  EXPECT_GE(created, 4);
  EXPECT_LT(created, 100);
  // Another address still claims, and the same token reclaims its own code once the server has
  // seen its connection close (until then the room is in use).
  EXPECT_EQ(claim(server.wsPort(), "300000000", kToken, loopback(51)), "room-created");
  std::string reclaimed = "room-code-in-use";
  const auto ceiling = std::chrono::steady_clock::now() + 60s;
  while (reclaimed == "room-code-in-use" && std::chrono::steady_clock::now() < ceiling) {
    reclaimed = claim(server.wsPort(), "200000000", kToken, loopback(50));
  }
  EXPECT_EQ(reclaimed, "room-created");
}

// A state file full of claims from hosts not seen for longer than the lapse, in the layout the
// current server writes plus when each claim's host was last online.
TEST(SignalTrustClaimTest, ClaimsOfHostsLongGoneLapseAlsoAfterARestart) {
  const std::string dir = tempDir("signal-lapse");
  const std::string state = dir + "/state.json";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  json owners = json::object(), lastSeen = json::object();
  for (int i = 0; i < 10000; ++i) {
    const std::string code = std::to_string(400000000 + i);
    owners[code] = std::string(64, 'c');
    // The first ten were online yesterday; the others 60 days ago.
    lastSeen[code] = i < 10 ? now - 86400 : now - 60 * 86400;
  }
  {
    std::ofstream out(state);
    out << json{{"owners", owners}, {"lastSeen", lastSeen}}.dump();
  }
  {
    test::SignalProcess server({"--state", state, "--claim-lapse-days", "30"});
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(claim(server.wsPort(), "500000000", kToken), "room-created") << "table full";
    EXPECT_EQ(claim(server.wsPort(), "400000005", kToken), "room-code-owned") << "recent claim";
    EXPECT_EQ(claim(server.wsPort(), "400000500", kToken), "room-created") << "lapsed claim";
    EXPECT_EQ(server.terminate(), 0);
  }
  // What is written stays readable by a server that knows only "owners".
  std::ifstream in(state);
  const json written = json::parse(in, nullptr, false);
  ASSERT_TRUE(written.is_object());
  ASSERT_TRUE(written["owners"].is_object());
  EXPECT_TRUE(written["owners"].contains("400000005"));
  EXPECT_TRUE(written["owners"].contains("500000000"));
  EXPECT_TRUE(written["owners"].contains("400000500"));
  EXPECT_FALSE(written["owners"].contains("400000501"));
  EXPECT_TRUE(written["lastSeen"]["500000000"].is_number());
  EXPECT_EQ(written["claimedFrom"]["500000000"], "127.0.0.1");
  // A file of the old layout (owners only) still loads, its claims intact.
  {
    std::ofstream out(state);
    out << json{{"owners", {{"600000000", std::string(64, 'c')}}}}.dump();
  }
  {
    test::SignalProcess restarted({"--state", state});
    ASSERT_TRUE(restarted.ok());
    EXPECT_EQ(claim(restarted.wsPort(), "600000000", kToken), "room-code-owned");
  }
  std::filesystem::remove_all(dir);
}

// Relay hellos from anyone: forged ones go unanswered, and a flood of valid ones from one source
// is answered only in part.
class RelayTrustTest : public SignalTrustTest {
 protected:
  int udpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    return fd;
  }
  void sendTo(int fd, std::span<const uint8_t> bytes) {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(server.relayPort());
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  }
  // The next reply, or nothing after `timeoutMs`.
  static std::optional<RelayControlPacket> nextReply(int fd, int timeoutMs) {
    uint8_t buffer[2048];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      if (auto packet = RelayControlPacket::decode(
              std::span<const uint8_t>(buffer, static_cast<size_t>(n)))) {
        return packet;
      }
    }
  }
  // The replies up to the first of `kind`, that one included. The relay answers in turn, so
  // replies to what was sent before its hello come before its answer.
  static std::vector<RelayControlPacket> repliesThrough(int fd, RelayControlPacket::Kind kind) {
    std::vector<RelayControlPacket> out;
    while (out.empty() || out.back().kind != kind) {
      auto reply = nextReply(fd, kCeilingMs);
      if (!reply) return out;
      out.push_back(*reply);
    }
    return out;
  }
  // The replies to a flood: the first awaited, then those that follow each other within a
  // second. `last`: when the last one came.
  static size_t countReplies(int fd, Clock::time_point* last) {
    size_t count = 0;
    for (int timeoutMs = kCeilingMs; nextReply(fd, timeoutMs); timeoutMs = 1000) {
      ++count;
      *last = Clock::now();
    }
    return count;
  }
};

TEST_F(RelayTrustTest, OnlyHellosWithALiveTokenAreAnsweredAndAtAMeasuredRate) {
  auto host = makeHost(kHash);
  RawClient viewer(server.wsPort(), loopback(2));
  ASSERT_TRUE(viewer.send(joinRoom()));
  const json joined = viewer.readType({"room-joined"});
  ASSERT_TRUE(viewer.readType({"password-required"}).is_object());
  ASSERT_TRUE(viewer.send(json{{"type", "password-attempt"}, {"passwordHash", kHash}}));
  ASSERT_TRUE(host->readType({"viewer-joined"}).is_object());
  ASSERT_TRUE(
      host->send(json{{"type", "relay-allocate"}, {"targetViewerId", joined["sessionId"]}}));
  const json offer = viewer.readType({"udp-relay-offer"});
  ASSERT_TRUE(offer.is_object());
  RelayControlPacket hello;
  hello.role = RelayControlPacket::kRoleViewer;
  hello.allocationId = std::stoull(offer["allocationId"].get<std::string>());
  hello.epoch = offer["transportEpoch"].get<uint32_t>();
  const std::string hex = offer["viewerTokenHex"];
  for (size_t i = 0; i < hello.token.size(); ++i) {
    hello.token[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }

  // Forged hellos: unknown allocations, and the live allocation with a wrong token.
  const int fd = udpSocket();
  std::mt19937_64 random(7);
  const int forged = longRun() ? 20000 : 2000;
  for (int i = 0; i < forged; ++i) {
    RelayControlPacket packet = hello;
    if (i % 2 == 0) packet.allocationId = random();
    packet.token[i % 16] ^= static_cast<uint8_t>(1 + random() % 255);
    packet.role = i % 3 == 0 ? RelayControlPacket::kRoleHost : RelayControlPacket::kRoleViewer;
    sendTo(fd, packet.encode());
  }

  // The right hello is answered (with the relay's check of the source), and is the first
  // answered; with the right token and an old epoch it hears why not. A clear-token hello,
  // which cannot carry the check's nonce back, is not answered.
  const RelayControlPacket::Token token = hello.token;
  uint32_t counter = 0;
  const auto signedHello = [&](uint32_t epoch) {
    RelayControlPacket packet = hello;
    packet.epoch = epoch;
    packet.counter = ++counter;
    packet.sign(token);
    return packet.bytes();
  };
  sendTo(fd, signedHello(hello.epoch));
  auto answered = repliesThrough(fd, RelayControlPacket::Kind::kCheck);
  ASSERT_FALSE(answered.empty()) << "the right hello was not answered";
  EXPECT_EQ(answered.size(), 1u) << "forged hellos were answered";
  EXPECT_EQ(answered.back().kind, RelayControlPacket::Kind::kCheck);
  sendTo(fd, hello.encode());
  sendTo(fd, signedHello(hello.epoch + 1000));
  answered = repliesThrough(fd, RelayControlPacket::Kind::kError);
  ASSERT_FALSE(answered.empty()) << "the hello of an old epoch was not answered";
  EXPECT_EQ(answered.size(), 1u) << "a clear-token hello was answered";
  EXPECT_EQ(answered.back().kind, RelayControlPacket::Kind::kError);
  EXPECT_EQ(answered.back().status, 2u);

  // Valid hellos as fast as one source can send them: only some are answered, the relay's
  // burst (32) and its rate (16 a second) in the time it took to answer them.
  const auto floodStart = Clock::now();
  for (int i = 0; i < 500; ++i) sendTo(fd, signedHello(hello.epoch));
  Clock::time_point last = floodStart;
  const size_t acks = countReplies(fd, &last);
  const double seconds = std::chrono::duration<double>(last - floodStart).count();
  std::printf("500 valid hellos: %zu answered in %.2f s\n", acks, seconds);
  EXPECT_GT(acks, 0u);
  EXPECT_LE(acks, 32 + static_cast<size_t>(16 * seconds) + 1);
  ::close(fd);
  EXPECT_TRUE(hostStillServed(*host));
}

// ---------------------------------------------------------------------------------------------
// The server's handler in process (its own code, fed through its inject entry points), for
// floods from thousands of addresses that loopback sockets would make slow.

// "10.<k / 256>.<k % 256>.<host>": the k-th network of an attacker, one address in it.
std::string attackerAddress(int network, int host) {
  return "10." + std::to_string(network / 256) + "." + std::to_string(network % 256) + "." +
         std::to_string(host);
}

// The k-th network in a /16 of its own: "10.<k / 256>.<k % 256>.0" would put 256 of them in
// one; these spread over 172.16.0.0/12 and beyond.
std::string wideNetworkAddress(int network, int host) {
  return std::to_string(20 + network / 256) + "." + std::to_string(network % 256) + ".0." +
         std::to_string(host);
}

class InProcessServer {
 public:
  explicit InProcessServer(signal::SignalServerOptions options = defaults())
      : server_(io_, std::move(options)) {
    server_.setOutputTap([this](signal::ConnectionId id, const std::string& text) {
      out_[id].push_back(json::parse(text, nullptr, false));
    });
  }
  static signal::SignalServerOptions defaults() {
    signal::SignalServerOptions options;
    options.resumeGrace = std::chrono::milliseconds(0);
    return options;
  }
  signal::SignalServer& server() { return server_; }
  signal::ConnectionId open(const std::string& address) {
    const signal::ConnectionId id = next_++;
    server_.injectOpen(id, address);
    return id;
  }
  // The messages the server sent `id` in answer (and anything else it sent it meanwhile).
  std::vector<json> send(signal::ConnectionId id, const json& message) {
    out_[id].clear();
    server_.injectText(id, message.dump());
    run();
    return std::move(out_[id]);
  }
  // The first reply of one of `types` to `message`; its "reason" when it is an error.
  std::string answer(signal::ConnectionId id, const json& message,
                     const std::vector<std::string>& types, json* reply = nullptr) {
    for (const json& m : send(id, message)) {
      for (const std::string& type : types) {
        if (m.value("type", "") != type) continue;
        if (reply) *reply = m;
        return type == "error" ? m.value("reason", "") : type;
      }
    }
    return "no answer";
  }
  std::vector<json> take(signal::ConnectionId id) { return std::exchange(out_[id], {}); }
  void close(signal::ConnectionId id) {
    server_.injectClose(id);
    run();
  }
  // What a claim of `code` from `address` is answered; the connection closes after it.
  std::string claim(const std::string& code, const std::string& address,
                    const std::string& token = kToken) {
    const auto id = open(address);
    const std::string reply = answer(id, createRoom(code, token), {"room-created", "error"});
    close(id);
    return reply;
  }
  void run() {
    io_.restart();
    io_.poll();
  }

 private:
  boost::asio::io_context io_;
  signal::SignalServer server_;
  std::map<signal::ConnectionId, std::vector<json>> out_;
  signal::ConnectionId next_ = 1;
};

json joinAs(const std::string& name) {
  return json{{"type", "join-room"}, {"code", kCode}, {"viewerName", name}};
}

// "10.<wide>.<site>.<host>": the claimants of the table flood, 256 codes in each /16.
std::string claimant(int wide, int site, int host) {
  return "10." + std::to_string(wide) + "." + std::to_string(site) + "." + std::to_string(host);
}

TEST(SignalFloodTest, ClaimsFromManyAddressesLeaveRoomForANewHostAlsoAfterARestart) {
  const std::string dir = tempDir("signal-claims");
  signal::SignalServerOptions options = InProcessServer::defaults();
  options.stateFile = dir + "/state.json";
  std::map<std::string, int> replies;
  // 200 wide networks (/16), each of 4 networks of 4 addresses claiming 16 codes apiece, as many
  // as each may: 51,200 claims, more than the table's 50,000, none renewed. By default the
  // claims of the first 195 wide networks come from a state file written as the flood would
  // have left it (a restart during the flood), and the last 5 claim live.
  constexpr int kWides = 200;
  const int preloaded = longRun() ? 0 : 195;
  if (preloaded > 0) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json owners = json::object(), lastSeen = json::object(), claimedFrom = json::object();
    int code = 100000000;
    for (int wide = 0; wide < preloaded; ++wide) {
      for (int i = 0; i < 256; ++i, ++code) {
        owners[std::to_string(code)] = std::string(64, 'c');
        lastSeen[std::to_string(code)] = now;
        claimedFrom[std::to_string(code)] = claimant(wide, i / 64, 1 + i / 16 % 4);
      }
    }
    std::ofstream(options.stateFile) << json{
        {"owners", owners},
        {"lastSeen", lastSeen},
        {"claimedFrom", claimedFrom},
        {"claimedAt", lastSeen},
        {"renewed", json::object()}}.dump();
  }
  {
    InProcessServer flood(options);
    std::string error;
    ASSERT_TRUE(flood.server().loadState(&error)) << error;
    const int quiet = std::exchange(signal::gLogLevel, 0);  // 50,000 lines otherwise
    int code = 100000000 + preloaded * 256;
    for (int wide = preloaded; wide < kWides; ++wide) {
      for (int i = 0; i < 256; ++i) {
        ++replies[flood.claim(std::to_string(code++), claimant(wide, i / 64, 1 + i / 16 % 4))];
      }
      // A fifth address of a network that already holds its share claims no more.
      if (wide == preloaded) {
        EXPECT_EQ(flood.claim("990000001", claimant(wide, 0, 5)), "too-many-claims");
      }
    }
    signal::gLogLevel = quiet;
    // A genuine host with a new code and token gets its room, in a full table.
    EXPECT_EQ(flood.claim("777000001", "192.0.2.7", std::string(64, '7')), "room-created");
    flood.server().flushState();
  }
  for (const auto& [reply, count] : replies)
    std::printf("flood claims: %s x%d\n", reply.c_str(), count);
  // The table was full: the state file holds as many claims as the table does.
  std::ifstream in(options.stateFile);
  const json written = json::parse(in, nullptr, false);
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written["owners"].size(), options.maxOwnedCodes);
  // After a restart from the state file, another new host still gets a room, and the first
  // keeps its code.
  {
    InProcessServer restarted(options);
    std::string error;
    ASSERT_TRUE(restarted.server().loadState(&error)) << error;
    EXPECT_EQ(restarted.claim("777000002", "198.51.100.8", std::string(64, '8')), "room-created");
    EXPECT_EQ(restarted.claim("777000001", "198.51.100.9", std::string(64, '9')),
              "room-code-owned");
    EXPECT_EQ(restarted.claim("777000001", "192.0.2.7", std::string(64, '7')), "room-created");
  }
  std::filesystem::remove_all(dir);
}

class SignalFloodRoomTest : public ::testing::Test {
 protected:
  explicit SignalFloodRoomTest(signal::SignalServerOptions options = InProcessServer::defaults())
      : server(std::move(options)) {}
  void SetUp() override {
    hostId = server.open("192.0.2.1");
    ASSERT_EQ(server.answer(hostId, createRoom(kCode, kToken, password), {"room-created", "error"}),
              "room-created");
  }
  // A new viewer session from `address`: its answer to joining ("waiting-approval",
  // "password-required" or an error's reason).
  std::string join(const std::string& address, signal::ConnectionId* id = nullptr,
                   json* reply = nullptr) {
    const auto viewer = server.open(address);
    if (id) *id = viewer;
    return server.answer(viewer, joinAs("V"), {"waiting-approval", "password-required", "error"},
                         reply);
  }
  // A password attempt of a new session from `address`: "admitted", "password-rejected" or
  // the error's reason.
  std::string guess(const std::string& address, const std::string& hash,
                    const std::string& resumeSecret = "", json* joined = nullptr) {
    const auto viewer = server.open(address);
    json room;
    for (const json& m : server.send(viewer, joinAs("V"))) {
      if (m.value("type", "") == "room-joined") room = m;
    }
    if (joined) *joined = room;
    json attempt = {{"type", "password-attempt"}, {"passwordHash", hash}};
    if (!resumeSecret.empty()) attempt["resumeSecret"] = resumeSecret;
    const std::string reply = server.answer(viewer, attempt, {"password-rejected", "error"});
    bool admitted = false;
    for (const json& m : server.take(hostId)) {
      admitted = admitted || (m.value("type", "") == "viewer-joined" &&
                              m.value("viewerId", "") == room.value("sessionId", ""));
    }
    server.close(viewer);
    return admitted ? "admitted" : reply;
  }

  std::string password;
  InProcessServer server;
  signal::ConnectionId hostId = 0;
};

TEST_F(SignalFloodRoomTest, PendingRequestsOfManyAddressesLeaveRoomForAViewer) {
  // 16 addresses of one network, 4 sessions each, as many as each address may have waiting.
  int waiting = 0;
  for (int host = 1; host <= 16; ++host) {
    for (int i = 0; i < 4; ++i) waiting += join(attackerAddress(9, host)) == "waiting-approval";
  }
  std::printf("one network's 64 requests: %d wait for the host\n", waiting);
  EXPECT_LE(waiting, 8);
  EXPECT_EQ(join("198.51.100.5"), "waiting-approval") << "a genuine viewer was refused";
  // Requests of connections that are gone do not keep their places: 60 from many networks
  // (each a /16 of its own) whose connections then close leave room for the next viewer.
  std::vector<signal::ConnectionId> gone;
  for (int network = 256; network < 16 * 256; network += 256) {
    for (int i = 0; i < 4; ++i) {
      signal::ConnectionId id = 0;
      if (join(attackerAddress(network, 1), &id) == "waiting-approval") gone.push_back(id);
    }
  }
  std::printf("requests from 15 networks waiting: %zu\n", gone.size());
  // A newcomer from the wide network with most requests waiting takes no one's place.
  EXPECT_EQ(join(attackerAddress(15 * 256, 2)), "host-busy") << "the room's cap no longer holds";
  for (const auto id : gone) server.close(id);
  EXPECT_EQ(join("198.51.100.6"), "waiting-approval") << "closed connections kept the room full";
}

TEST_F(SignalFloodRoomTest, ARejectedViewerWaitsBeforeAskingAgain) {
  signal::ConnectionId viewer = 0;
  ASSERT_EQ(join("10.1.1.1", &viewer), "waiting-approval");
  std::string requestId;
  for (const json& m : server.take(hostId)) {
    if (m.value("type", "") == "connection-request") requestId = m["requestId"];
  }
  ASSERT_FALSE(requestId.empty());
  server.send(hostId, json{{"type", "reject-connection"}, {"requestId", requestId}});
  // Asking again at once: the same session, a new session from the same address. Neither
  // reaches the host; a viewer elsewhere does.
  json reply;
  EXPECT_EQ(server.answer(viewer, joinAs("V"), {"waiting-approval", "error"}, &reply),
            "request-backoff");
  EXPECT_GT(reply.value("retryAfterMs", 0), 0);
  EXPECT_EQ(join("10.1.1.1"), "request-backoff");
  int requests = 0;
  for (const json& m : server.take(hostId)) requests += m.value("type", "") == "connection-request";
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(join("10.1.2.1"), "waiting-approval");
}

class SignalFloodPasswordTest : public SignalFloodRoomTest {
 protected:
  explicit SignalFloodPasswordTest(
      signal::SignalServerOptions options = InProcessServer::defaults())
      : SignalFloodRoomTest(std::move(options)) {
    password = kHash;
  }
};

TEST_F(SignalFloodPasswordTest, TheOwnerGetsInWhileManyAddressesGuess) {
  // The owner gave the password from its usual network before.
  json earlier;
  ASSERT_EQ(guess("203.0.113.9", kHash, "", &earlier), "admitted");
  const std::string provenSecret = earlier.value("resumeSecret", "");
  // 40 addresses of 40 networks guess, a few times each, until the room refuses everybody.
  int guesses = 0, refused = 0;
  for (int round = 0; round < 3; ++round) {
    for (int network = 0; network < 40; ++network) {
      ++guesses;
      refused += guess(attackerAddress(network, 1), kWrongHash) == "password-backoff";
    }
  }
  std::printf("%d guesses from 40 networks: %d refused unchecked\n", guesses, refused);
  EXPECT_GT(refused, 0) << "the room-wide ceiling no longer holds";
  // A stranger with the right password waits like the guessers; the owner does not.
  EXPECT_EQ(guess("198.18.0.1", kHash), "password-backoff");
  EXPECT_EQ(guess("203.0.113.9", kHash), "admitted") << "the owner's usual address was refused";
  EXPECT_EQ(guess("203.0.113.10", kHash), "admitted") << "the owner's usual network was refused";
  EXPECT_EQ(guess("198.18.0.2", kHash, provenSecret), "admitted")
      << "a session that proved the password was refused";
}

TEST(SignalFloodTest, PresenceBucketsAreEvictedNotCleared) {
  InProcessServer server;
  const json query = {{"type", "query-presence"}, {"codes", {kCode}}};
  const auto attacker = server.open("10.0.0.1");
  // The address drains its bucket: 10 at once, then one a second. `drained`: no later than
  // the query it was refused.
  const auto drainStart = Clock::now();
  auto drained = drainStart;
  int allowed = 0;
  while (allowed <= 100) {
    drained = Clock::now();
    if (server.answer(attacker, query, {"presence-result", "error"}) != "presence-result") break;
    ++allowed;
  }
  ASSERT_GE(allowed, 10);
  ASSERT_LE(allowed, 10 + static_cast<int>(secondsSince(drainStart)) + 1);
  // 4,096 other addresses ask twice each, filling the table with buckets that are not full,
  // and the last one makes it forget one. Each comes from a /16 of its own, whose buckets
  // (taken first) still have tokens: else they refuse it before it has a bucket of its own.
  const auto start = Clock::now();
  const json empty = {{"type", "query-presence"}};
  for (int i = 0; i < 4096; ++i) {
    const auto id = server.open(wideNetworkAddress(i, 1));
    server.send(id, empty);
    server.send(id, empty);
  }
  const double seconds = secondsSince(start);
  allowed = 0;
  for (int i = 0; i < 10; ++i) {
    allowed += server.answer(attacker, query, {"presence-result", "error"}) == "presence-result";
  }
  // A bucket kept has refilled by one a second since it was drained; a fresh one gives 10.
  const double sinceDrained = secondsSince(drained);
  std::printf("after 4,096 addresses in %.1f s the drained address got %d of 10\n", seconds,
              allowed);
  EXPECT_LE(allowed, static_cast<int>(sinceDrained) + 1) << "the drained address got a fresh burst";
}

// Captures what the server writes to stderr meanwhile.
class StderrCapture {
 public:
  StderrCapture() : path_(::testing::TempDir() + "/signal-log-" + std::to_string(::getpid())) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    FILE* file = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(file), STDERR_FILENO);
    std::fclose(file);
  }
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::ifstream in(path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path_);
    return text;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(SignalFloodTest, ClientTextIsLoggedEscapedCappedAndThrottled) {
  InProcessServer server;
  const auto host = server.open("192.0.2.1");
  ASSERT_EQ(server.answer(host, createRoom(kCode, kToken), {"room-created", "error"}),
            "room-created");
  const std::string forged = "x\n[quendix-signal] FORGED line";
  StderrCapture capture;
  const int messages = 100;
  for (int i = 0; i < messages; ++i) {
    const auto viewer = server.open(attackerAddress(7, 1 + i));
    json joined;
    for (const json& m : server.send(viewer, joinAs("V"))) {
      if (m.value("type", "") == "room-joined") joined = m;
    }
    server.send(host, json{{"type", "viewer-transport-route"},
                           {"targetViewerId", joined["sessionId"]},
                           {"route", forged + std::string(64 * 1024, 'R')}});
    server.send(
        viewer,
        json{{"type", "leave-room"}, {"sessionId", joined["sessionId"]}, {"reason", forged}});
    server.close(viewer);
  }
  const std::string log = capture.finish();
  std::printf("%d routes of 64 KiB and leaving reasons: %zu bytes logged\n", messages, log.size());
  EXPECT_EQ(log.find("\n[quendix-signal] FORGED"), std::string::npos) << "a line was forged";
  EXPECT_LT(log.size(), 256u * 1024) << "client text was logged uncapped";
}

// ---------------------------------------------------------------------------------------------
// Descriptors: idle connections must not shut real clients out.

// Waits until the server closes `fd` (true), or gives up after `deadline`.
bool closedByServer(int fd, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buffer[256];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0) return false;
    if (p.revents == 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

int tcpConnect(uint16_t port, uint32_t source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SignalConnectionTest, ConnectionsThatSayNothingAreClosed) {
  test::SignalProcess server;
  ASSERT_TRUE(server.ok());
  // Ten that never send the upgrade, ten upgraded that never say who they are.
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(tcpConnect(server.wsPort(), loopback(20 + i)));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.wsPort(), loopback(40 + i)));
    ASSERT_TRUE(idle.back()->ok());
  }
  // A client that says who it is stays.
  RawClient host(server.wsPort(), loopback(60));
  ASSERT_TRUE(host.send(createRoom(kCode, kToken)));
  ASSERT_TRUE(host.readType({"room-created"}).is_object());
  const auto start = std::chrono::steady_clock::now();
  // Within 20 s: under the listener's own 30 s handshake deadline.
  const auto deadline = start + std::chrono::seconds(20);
  auto left = [&] {
    return std::max<std::chrono::milliseconds>(
        std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now()));
  };
  int closed = 0;
  for (int fd : silent) {
    closed += fd >= 0 && closedByServer(fd, left());
  }
  for (auto& client : idle) closed += closedByServer(client->fd(), left());
  std::printf("%d of 20 silent connections closed within %.1f s\n", closed,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(closed, 20);
  for (int fd : silent) {
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(host.send(json{{"type", "query-presence"}, {"codes", {kCode}}}));
  EXPECT_TRUE(host.readType({"presence-result"}).is_object()) << "an identified client was closed";
}

TEST(SignalConnectionTest, IdleConnectionsUnderALowDescriptorLimitDoNotShutClientsOut) {
  // The server starts with a soft limit of 256 descriptors (long runs: 1,024, the usual
  // default), the hard one left as it is.
  const int softLimit = longRun() ? 1024 : 256;
  const int connections = longRun() ? 1100 : 270;
  const int addresses = longRun() ? 18 : 6;
  const int clients = longRun() ? 14 : 5;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < static_cast<rlim_t>(2 * connections)) {
    GTEST_SKIP() << "hard descriptor limit too low";
  }
  if (saved.rlim_cur < static_cast<rlim_t>(connections + 64)) {
    rlimit ours = saved;
    ours.rlim_cur = saved.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
    saved = ours;
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(softLimit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  test::SignalProcess server;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(server.ok());
  // Idle WebSocket connections from a few addresses, each in a network of its own.
  std::vector<std::unique_ptr<RawClient>> idle;
  int opened = 0;
  for (int i = 0; i < connections; ++i) {
    idle.push_back(
        std::make_unique<RawClient>(server.wsPort(), loopbackNetwork(1 + i % addresses)));
    opened += idle.back()->ok();
  }
  std::printf("%d idle connections: %d upgraded\n", connections, opened);
  // Real clients at once: each gets its room.
  int served = 0;
  for (int i = 0; i < clients; ++i) {
    served += claim(server.wsPort(), std::to_string(700000000 + i), kToken, loopback(200 + i)) ==
              "room-created";
  }
  std::printf("real clients served: %d of %d\n", served, clients);
  EXPECT_EQ(served, clients);
}

// ---------------------------------------------------------------------------------------------
// Codes, rooms and places kept for their owners.

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An offline host renewed its code two days ago (within the 30-day lapse); 10,000 networks
// then claim one code each. Its code must still be its own, not given to the next claimant.
TEST(SignalOwnerTest, ACodeIsNeverGivenAwayWhileItsOwnerRenewsIt) {
  const std::string dir = tempDir("signal-owner");
  signal::SignalServerOptions options = InProcessServer::defaults();
  options.stateFile = dir + "/state.json";
  const std::string genuine = "555000001";
  const std::string genuineToken(64, '7');
  std::ofstream(options.stateFile) << json{
      {"owners", {{genuine, hexEncode(platform::sha256(genuineToken))}}},
      {"lastSeen", {{genuine, nowSeconds() - 2 * 86400}}},
      {"claimedFrom",
       {{genuine, "192.0.2.7"}}}}.dump();
  {
    // The server saves its state as it goes: it is gone before its folder is removed.
    InProcessServer server(options);
    std::string error;
    ASSERT_TRUE(server.server().loadState(&error)) << error;
    const int quiet = std::exchange(signal::gLogLevel, 0);
    std::map<std::string, int> replies;
    for (int network = 0; network < 10000; ++network) {
      ++replies[server.claim(std::to_string(100000000 + network), attackerAddress(network, 1))];
    }
    signal::gLogLevel = quiet;
    for (const auto& [reply, count] : replies)
      std::printf("claims: %s x%d\n", reply.c_str(), count);
    EXPECT_EQ(server.claim(genuine, "198.51.100.66"), "room-code-owned")
        << "the owner's code was given to another token";
    EXPECT_EQ(server.claim(genuine, "192.0.2.7", genuineToken), "room-created");
  }
  std::filesystem::remove_all(dir);
}

// Hosts of 160 networks hold their rooms open (64 each, the most one network may claim): a new
// host still gets its room. One /16 alone holds no more than its share.
TEST(SignalOwnerTest, HostsHoldingRoomsFromManyNetworksLeaveRoomForANewHost) {
  InProcessServer server;
  const int quiet = std::exchange(signal::gLogLevel, 0);
  int code = 100000000, created = 0;
  for (int network = 0; network < 160; ++network) {
    for (int host = 1; host <= 4; ++host) {
      for (int i = 0; i < 16; ++i) {
        const auto id = server.open(wideNetworkAddress(network, host));
        created += server.answer(id, createRoom(std::to_string(code++), kToken),
                                 {"room-created", "error"}) == "room-created";
      }
    }
  }
  int fromOneWide = 0;
  for (int network = 0; network < 160; ++network) {
    for (int host = 1; host <= 4; ++host) {
      for (int i = 0; i < 16; ++i) {
        const auto id = server.open(attackerAddress(network, host));
        fromOneWide += server.answer(id, createRoom(std::to_string(code++), kToken),
                                     {"room-created", "error"}) == "room-created";
      }
    }
  }
  signal::gLogLevel = quiet;
  std::printf("rooms held: %d from 160 networks, %d from one /16\n", created, fromOneWide);
  EXPECT_EQ(created, 160 * 64);
  EXPECT_LE(fromOneWide, 256);
  EXPECT_EQ(server.claim("777000001", "198.51.100.66", std::string(64, '7')), "room-created");
}

TEST_F(SignalFloodRoomTest, PendingRequestsOfOneWideNetworkLeaveRoomForAViewer) {
  // 16 networks of one /16, each with as many requests waiting as a network may have.
  int waiting = 0;
  for (int network = 0; network < 16; ++network) {
    for (int host = 1; host <= 4; ++host)
      waiting += join(attackerAddress(network, host)) == "waiting-approval";
  }
  std::printf("one /16's 64 requests: %d wait for the host\n", waiting);
  EXPECT_LE(waiting, 16);
  EXPECT_EQ(join("198.51.100.5"), "waiting-approval") << "a genuine viewer was refused";
}

// Guess ceilings live in a table of their own: records of sessions and addresses, which anyone
// makes by the thousand, never push a room's ceiling out.
class SignalFloodCeilingTest : public SignalFloodPasswordTest {
 protected:
  static signal::SignalServerOptions fewRecords() {
    signal::SignalServerOptions options = InProcessServer::defaults();
    options.maxFailureRecords = 1000;
    return options;
  }
  SignalFloodCeilingTest() : SignalFloodPasswordTest(fewRecords()) {}
};

TEST_F(SignalFloodCeilingTest, ARoomsGuessCeilingOutlivesAFloodOfFailureRecords) {
  int refused = 0;
  for (int network = 0; network < 70; ++network) {
    refused += guess(wideNetworkAddress(network, 1), kWrongHash) == "password-backoff";
  }
  ASSERT_GT(refused, 0) << "the ceiling did not fill";
  ASSERT_EQ(guess("198.18.0.1", kHash), "password-backoff");
  const auto floodStart = std::chrono::steady_clock::now();
  // Other rooms with passwords take wrong guesses from 600 addresses: 1,200 records, more
  // than the table of sessions and addresses holds.
  const int quiet = std::exchange(signal::gLogLevel, 0);
  std::vector<signal::ConnectionId> hosts;
  for (int room = 0; room < 12; ++room) {
    const auto id = server.open(wideNetworkAddress(1000 + room, 1));
    ASSERT_EQ(server.answer(id, createRoom(std::to_string(600000000 + room), kToken, kHash),
                            {"room-created", "error"}),
              "room-created");
    hosts.push_back(id);
  }
  for (int i = 0; i < 600; ++i) {
    // Ten viewers a network: under the cap of sessions not yet admitted per network.
    const auto viewer = server.open(wideNetworkAddress(2000 + i / 10, 1 + i % 10));
    json join = joinAs("V");
    join["code"] = std::to_string(600000000 + i / 57);
    server.send(viewer, join);
    server.send(viewer, json{{"type", "password-attempt"}, {"passwordHash", kWrongHash}});
  }
  for (const auto id : hosts) server.take(id);
  signal::gLogLevel = quiet;
  // The ceiling drains with time, and a loaded machine takes seconds over the flood: a room that
  // kept its ceiling refuses again after a few more wrong guesses (one per two seconds drained),
  // a forgotten ceiling only after sixty.
  const double floodSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
  const int allowed = 3 + static_cast<int>(floodSeconds / 2);
  ASSERT_LT(allowed, 50) << "the flood took " << floodSeconds << " s";
  int wrong = 0;
  while (wrong < allowed &&
         guess(wideNetworkAddress(3000 + wrong, 1), kWrongHash) != "password-backoff") {
    ++wrong;
  }
  EXPECT_LT(wrong, allowed) << "the room's ceiling was forgotten (flood " << floodSeconds << " s)";
}

// Presence is answered per network: many addresses of one /24 share one bucket.
TEST(SignalFloodTest, PresenceIsBucketedPerNetwork) {
  InProcessServer server;
  json query = {{"type", "query-presence"}, {"codes", json::array()}};
  for (int i = 0; i < 100; ++i) query["codes"].push_back(std::to_string(300000000 + i));
  const auto start = std::chrono::steady_clock::now();
  int answered = 0;
  for (int host = 1; host <= 200; ++host) {
    const auto id = server.open("203.0.113." + std::to_string(host));
    for (int i = 0; i < 10; ++i) {
      answered += server.answer(id, query, {"presence-result", "error"}) == "presence-result";
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("one /24, 200 addresses: %d queries of 100 codes answered in %.1f s\n", answered,
              seconds);
  EXPECT_LE(answered, 30 + 3 * (static_cast<int>(seconds) + 1));
  // Another network is not held back.
  const auto other = server.open("198.51.100.1");
  EXPECT_EQ(server.answer(other, query, {"presence-result", "error"}), "presence-result");
}

// Connections that open and close in a churn are logged at a bounded rate.
TEST(SignalFloodTest, ConnectionOpenAndCloseLinesAreThrottled) {
  InProcessServer server;
  StderrCapture capture;
  const auto start = Clock::now();
  for (int i = 0; i < 2000; ++i) server.close(server.open(attackerAddress(i / 200, 1 + i % 200)));
  const double seconds = secondsSince(start);
  const std::string log = capture.finish();
  size_t lines = 0;
  for (size_t at = log.find("connection "); at != std::string::npos;
       at = log.find("connection ", at + 1)) {
    ++lines;
  }
  std::printf("2,000 connections in %.1f s: %zu lines\n", seconds, lines);
  // A line a second at most, however long the churn took.
  EXPECT_LE(lines, static_cast<size_t>(seconds) + 1);
}

// 20 networks hold connections that only ask presence, more than the server has descriptors:
// a host and its viewers still get in.
TEST(SignalConnectionTest, PresenceOnlyConnectionsLeaveRoomForHostsAndViewers) {
  test::SignalProcess server;
  ASSERT_TRUE(server.ok());
  rlimit low{256, 256};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<RawClient>> holders;
  int upgraded = 0;
  for (int network = 0; network < 20; ++network) {
    for (int host = 1; host <= 15; ++host) {
      auto client = std::make_unique<RawClient>(
          server.wsPort(),
          0x7F000000u | static_cast<uint32_t>(30 + network) << 16 | static_cast<uint32_t>(host));
      if (client->ok() && client->send(json{{"type", "query-presence"}, {"codes", {kCode}}})) {
        upgraded += client->readType({"presence-result", "error"}, 5000).is_object();
      }
      holders.push_back(std::move(client));
    }
  }
  std::printf("presence-only connections answered: %d of 300\n", upgraded);
  RawClient host(server.wsPort(), loopback(200));
  ASSERT_TRUE(host.ok()) << "the host could not connect";
  ASSERT_TRUE(host.send(createRoom(kCode, kToken)));
  ASSERT_TRUE(host.readType({"room-created"}).is_object());
  int joined = 0;
  std::vector<std::unique_ptr<RawClient>> viewers;
  for (int i = 0; i < 10; ++i) {
    viewers.push_back(std::make_unique<RawClient>(server.wsPort(), loopback(210 + i)));
    if (viewers.back()->ok() && viewers.back()->send(joinRoom())) {
      joined += viewers.back()->readType({"room-joined"}).is_object();
    }
  }
  std::printf("viewers that joined: %d of 10\n", joined);
  EXPECT_EQ(joined, 10);
}

}  // namespace
}  // namespace quendix::net
