// quendix-signal under hostile clients, through the built process on loopback: deep JSON, a
// client that never reads, password guessing, code claims, presence floods, session take-over,
// relay rebinding, join floods, wrong field types and running out of descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "net/RelayControlPacket.h"
#include "net/SignalingClient.h"
#include "net/SignalingMessages.h"
#include "net/support/EventRecorder.h"
#include "net/support/ManualTimer.h"
#include "net/support/SignalProcess.h"
#include "platform/UdpSocket.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long a test waits for what must come: a loaded machine takes its time.
constexpr int kCeilingMs = 60000;
constexpr std::chrono::milliseconds kCeiling{kCeilingMs};

constexpr const char* kCode = "123456789";
const std::string kHash(64, 'a');
const std::string kToken(64, '1');
const std::string kOtherToken(64, '2');

// A WebSocket client written by hand on a blocking socket, so that a test decides exactly when
// it reads (or never does) and what bytes it sends.
class RawClient {
 public:
  explicit RawClient(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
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
  bool ok() const { return open_; }

  // One masked text frame; false once the server has gone.
  bool send(const std::string& text) {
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
  bool send(const char* text) { return send(std::string(text)); }
  bool send(const json& message) { return send(message.dump()); }

  // The next text frame, or nothing on time-out or close.
  std::optional<std::string> read(int timeoutMs = kCeilingMs) {
    for (;;) {
      unsigned char head[2];
      if (!readExact(head, 2, timeoutMs)) return std::nullopt;
      uint64_t size = head[1] & 0x7F;
      if (size >= 126) {
        unsigned char extended[8];
        const size_t bytes = size == 126 ? 2 : 8;
        if (!readExact(extended, bytes, timeoutMs)) return std::nullopt;
        size = 0;
        for (size_t i = 0; i < bytes; ++i) size = size << 8 | extended[i];
      }
      std::string payload(size, '\0');
      if (size > 0 && !readExact(payload.data(), size, timeoutMs)) return std::nullopt;
      const int opcode = head[0] & 0x0F;
      if (opcode == 8) return std::nullopt;  // close
      if (opcode == 1) return payload;
    }
  }
  // The next message of `type` (others skipped), or null.
  json readType(const std::string& type, int timeoutMs = kCeilingMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = read(timeoutMs);
      if (!text) return nullptr;
      json message = json::parse(*text, nullptr, false);
      if (message.is_object() && message.value("type", "") == type) return message;
    }
    return nullptr;
  }
  // Reads until the server closes the connection; false when it is still open at the end.
  bool drainUntilClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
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

// Figures of the server process from /proc.
long long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server's allocator keeps freed memory in quarantine under AddressSanitizer; a small one
// lets its resident size show what it actually holds.
std::vector<std::string> smallQuarantine() {
  const char* current = std::getenv("ASAN_OPTIONS");
  std::string options = current ? std::string(current) + ":" : std::string();
  ::setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=8").c_str(), 1);
  return {};
}

struct Party {
  test::EventRecorder events;
  std::shared_ptr<test::ManualTimer::Queue> timers = std::make_shared<test::ManualTimer::Queue>();
  std::unique_ptr<SignalingClient> client;

  Party(const std::string& url, const std::vector<std::string>& types) {
    client = std::make_unique<SignalingClient>(url, std::make_unique<test::ManualTimer>(timers));
    events.attach(*client, types);
    client->connect();
    wait("open");
  }
  json wait(const std::string& type, size_t n = 1, std::chrono::milliseconds timeout = kCeiling) {
    auto event = events.waitFor(type, n, timeout);
    EXPECT_NE(event.type, "absent") << "waiting for " << type;
    return event.payload;
  }
};

const std::vector<std::string> kHostEvents = {
    "open",          "room-created",    "connection-request", "viewer-joined",    "answer",
    "ice-candidate", "viewer-left",     "presence-result",    "error",            "udp-relay-offer",
    "udp-relay-bound", "password-failures"};
const std::vector<std::string> kViewerEvents = {
    "open", "room-joined", "waiting-approval", "password-required", "password-rejected",
    "error", "offer", "udp-relay-offer", "connection-approved"};

class SignalingServerAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()) << "quendix-signal did not start"; }

  std::unique_ptr<Party> makeHost(const std::string& passwordHash = "",
                                  const std::string& code = kCode) {
    auto host = std::make_unique<Party>(server.url(), kHostEvents);
    host->client->createRoom(code, "Desk", passwordHash, kToken);
    host->wait("room-created");
    return host;
  }
  std::unique_ptr<Party> makeViewer() {
    auto viewer = std::make_unique<Party>(server.url(), kViewerEvents);
    viewer->client->joinRoom(kCode, "Ann", false, "", "", "");
    viewer->wait("room-joined");
    return viewer;
  }
  // A raw viewer admitted by password to the host's room; its session id.
  std::string admitRaw(RawClient& raw, Party& host, size_t admitted) {
    EXPECT_TRUE(raw.ok());
    raw.send(signaling::joinRoom(kCode, "Raw", false, "", "", ""));
    const json joined = raw.readType("room-joined");
    EXPECT_FALSE(raw.readType("password-required").is_null());
    raw.send(signaling::passwordAttempt(kHash));
    host.wait("viewer-joined", admitted);
    return joined.is_object() ? joined.value("sessionId", "") : "";
  }

  std::vector<std::string> env_ = smallQuarantine();
  test::SignalProcess server{{"--resume-grace-ms", "10000"}};
};

TEST_F(SignalingServerAbuseTest, DeepNestingIsRefusedAndTheServerKeepsServing) {
  auto host = makeHost(kHash);
  RawClient raw(server.wsPort());
  const std::string viewerId = admitRaw(raw, *host, 1);
  struct Case {
    const char* name;
    std::string text;
  };
  auto nested = [](const std::string& open, const std::string& close, size_t depth) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()));
    for (size_t i = 0; i < depth; ++i) text += open;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::vector<Case> cases = {
      {"offer 300,000 deep", R"({"type":"offer","sdp":)" + nested("[", "]", 300000) + "}"},
      {"ice-candidate 100,000 deep",
       R"({"type":"ice-candidate","candidate":)" + nested(R"({"a":)", "}", 100000) + "}"},
      {"65 levels", R"({"type":"answer","sdp":)" + nested("[", "]", 64) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(raw.send(c.text));
    const json error = raw.readType("error");
    ASSERT_TRUE(error.is_object());
    EXPECT_EQ(error["reason"], "message-too-deep");
  }
  // 64 levels are still a message; it reaches the host.
  ASSERT_TRUE(raw.send(R"({"type":"answer","sdp":)" + nested("[", "]", 63) + "}"));
  EXPECT_EQ(host->wait("answer")["viewerId"], viewerId);
  EXPECT_EQ(host->events.count("ice-candidate"), 0u);
  // Both connections and new ones are still served.
  host->client->queryPresence({kCode});
  EXPECT_EQ(host->wait("presence-result")["presence"][kCode], true);
  ASSERT_TRUE(raw.send(R"({"type":"query-presence","codes":["123456789"]})"));
  EXPECT_TRUE(raw.readType("presence-result").is_object());
  auto viewer = makeViewer();
  viewer->wait("password-required");
}

TEST_F(SignalingServerAbuseTest, AClientThatNeverReadsIsDroppedBeforeItCosts64MB) {
  auto hostParty = makeHost(kHash);
  RawClient viewer(server.wsPort(), 4096);
  const std::string viewerId = admitRaw(viewer, *hostParty, 1);
  ASSERT_FALSE(viewerId.empty());
  // The host floods the viewer, which never reads, with 70 MB of offers.
  const long long before = rssKiB(server.pid());
  ASSERT_GT(before, 0);
  const json offer = {
      {"type", "offer"}, {"sdp", std::string(700 * 1024, 'v')}, {"targetViewerId", viewerId}};
  long long peak = before;
  for (int i = 0; i < 100; ++i) {
    hostParty->client->send(offer);
    if (i % 25 == 24) {  // presence queries are rate-limited: a few only
      hostParty->client->queryPresence({kCode});
      // The server parses 25 offers of 700 KB before it answers: slow under sanitizers.
      hostParty->wait("presence-result", static_cast<size_t>(i / 25 + 1), std::chrono::seconds(60));
      peak = std::max(peak, rssKiB(server.pid()));
    }
  }
  EXPECT_LT(peak - before, 64 * 1024) << "server grew from " << before << " KiB to " << peak;
  EXPECT_TRUE(viewer.drainUntilClosed(kCeiling)) << "the non-reading client is still connected";
  // The host's connection was never at fault.
  hostParty->client->queryPresence({kCode});
  hostParty->wait("presence-result", 5, std::chrono::seconds(60));
}

// Waits until `done` holds or the ceiling passes; whether it holds.
template <typename Done>
bool waitUntil(Done done) {
  const auto ceiling = Clock::now() + kCeiling;
  while (!done()) {
    if (Clock::now() >= ceiling) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(SignalingServerAbuseTest, PasswordGuessesBackOffAndTheHostIsTold) {
  auto host = makeHost(kHash);
  auto viewer = makeViewer();
  viewer->wait("password-required");
  // Each guess is answered: a rejection, or past a few of them a refusal during the back-off.
  // `blockedUntil` is the earliest the latest wait told can end, counted from when its guess
  // was sent (the server told it later).
  Clock::time_point blockedUntil{};
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    const size_t rejected = viewer->events.count("password-rejected");
    const size_t errors = viewer->events.count("error");
    const auto sent = Clock::now();
    viewer->client->sendPasswordAttempt(std::string(64, 'b'));
    ASSERT_TRUE(waitUntil([&] {
      return viewer->events.count("password-rejected") > rejected ||
             viewer->events.count("error") > errors;
    }));
    const json reply = viewer->events.count("error") > errors
                           ? viewer->wait("error", errors + 1)
                           : viewer->wait("password-rejected", rejected + 1);
    if (reply.contains("reason")) {
      EXPECT_EQ(reply["reason"], "password-backoff");
    }
    const auto told = std::chrono::milliseconds(reply.value("retryAfterMs", 0));
    if (told > 1ms) blockedUntil = std::max(blockedUntil, sent + told - 1ms);
  }
  ASSERT_NE(blockedUntil, Clock::time_point{}) << "no back-off after 10 wrong guesses";
  // The right password now waits too: guessing faster than the back-off gains nothing. Let in,
  // it must have come after the wait (only a machine slower than the wait lets it get there).
  const size_t errors = viewer->events.count("error");
  viewer->client->sendPasswordAttempt(kHash);
  ASSERT_TRUE(waitUntil([&] {
    return viewer->events.count("error") > errors || host->events.count("viewer-joined") > 0;
  }));
  const auto answered = Clock::now();
  if (host->events.count("viewer-joined") > 0) {
    const auto early = std::chrono::ceil<std::chrono::milliseconds>(blockedUntil - answered);
    EXPECT_LE(early.count(), 0) << "the right password was let in " << early.count()
                                << " ms before the back-off ended";
  } else {
    const json refused = viewer->wait("error", errors + 1);
    EXPECT_EQ(refused["reason"], "password-backoff");
    EXPECT_GT(refused.value("retryAfterMs", 0), 0);
  }
  const json notice = host->wait("password-failures");
  EXPECT_EQ(notice["viewerId"], viewer->client->sessionId());
  EXPECT_GE(notice["failures"].get<int>(), 3);
}

TEST_F(SignalingServerAbuseTest, WrongFieldTypesGetAnErrorAndKeepTheConnection) {
  auto host = makeHost();
  RawClient raw(server.wsPort());
  ASSERT_TRUE(raw.ok());
  const std::vector<std::string> frames = {
      R"({"type":"join-room","code":123456789})",
      R"({"type":"join-room","code":"123456789","skipApproval":"yes"})",
      R"({"type":"relay-allocate","targetViewerId":7})",
      R"({"type":"udp-relay-release","allocationId":[1]})",
      R"({"type":"query-presence","codes":"123456789"})",
      R"({"type":["offer"]})",
      R"({"type":"create-room","code":"111111111","ownerToken":{"a":1}})"};
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(raw.send(frame));
    const json error = raw.readType("error");
    ASSERT_TRUE(error.is_object());
    EXPECT_EQ(error["reason"], "invalid-field");
  }
  ASSERT_TRUE(raw.send(R"({"type":"query-presence","codes":["123456789"]})"));
  EXPECT_EQ(raw.readType("presence-result")["presence"][kCode], true);
}

TEST_F(SignalingServerAbuseTest, PresenceQueriesAreCappedAndRateLimited) {
  auto host = makeHost();
  std::vector<std::string> codes;
  for (int i = 0; i < 101; ++i) codes.push_back(std::to_string(100000000 + i));
  host->client->queryPresence(codes);
  EXPECT_EQ(host->wait("error")["reason"], "too-many-codes");
  codes.pop_back();
  const auto start = Clock::now();
  host->client->queryPresence(codes);
  EXPECT_EQ(host->wait("presence-result")["presence"].size(), 100u);
  for (int i = 0; i < 20; ++i) host->client->queryPresence({kCode});
  ASSERT_TRUE(waitUntil(
      [&] { return host->events.count("presence-result") + host->events.count("error") >= 22; }));
  // An address's bucket gives 10 at once and one a second after: no more in the time the 21
  // queries took, whatever the machine's speed.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t answered = host->events.count("presence-result");
  std::printf("21 presence queries in %.1f s: %zu answered\n", seconds, answered);
  EXPECT_LE(answered, 10 + static_cast<size_t>(seconds) + 1);
  if (answered < 21) {
    const json limited = host->wait("error", 2);
    EXPECT_EQ(limited["reason"], "rate-limited");
    EXPECT_GT(limited.value("retryAfterMs", 0), 0);
  }
}

TEST_F(SignalingServerAbuseTest, RepeatedJoinsGiveTheHostOneRequestWithoutAHugeAvatar) {
  auto host = makeHost();
  RawClient raw(server.wsPort());
  ASSERT_TRUE(raw.ok());
  const std::string bigAvatar(300 * 1024, 'A');
  // Twenty joins, not more: a loaded machine's sanitizer build took 99 s over a hundred of these
  // 300 KiB messages, past the minute an unadmitted session may wait, and the next join then
  // rightly made a second request.
  constexpr int kJoins = 20;
  for (int i = 0; i < kJoins; ++i) {
    ASSERT_TRUE(raw.send(signaling::joinRoom(kCode, "Raw", false, "", bigAvatar, "")));
  }
  const json request = host->wait("connection-request");
  EXPECT_FALSE(request.contains("viewerAvatar")) << "an avatar over 256 KiB is not forwarded";
  int pending = 0;
  for (int i = 0; i < kJoins - 1; ++i) {
    const json error = raw.readType("error");
    if (error.is_object() && error["reason"] == "request-pending") ++pending;
  }
  EXPECT_EQ(pending, kJoins - 1);
  host->client->queryPresence({kCode});  // every forward to the host came before this answer
  host->wait("presence-result");
  EXPECT_EQ(host->events.count("connection-request"), 1u);
}

TEST_F(SignalingServerAbuseTest, ReconnectNeedsTheSessionsOwnSecret) {
  auto host = makeHost(kHash);
  auto viewer = makeViewer();
  viewer->wait("password-required");
  viewer->client->sendPasswordAttempt(kHash);
  const std::string viewerId = host->wait("viewer-joined")["viewerId"];
  EXPECT_FALSE(viewer->wait("room-joined").contains("resumeSecret"))
      << "handlers never see the secret";
  for (const json& attempt :
       {json{{"type", "reconnect"}, {"sessionId", viewerId}},
        json{{"type", "reconnect"}, {"sessionId", viewerId}, {"resumeSecret", "guess"}}}) {
    SCOPED_TRACE(attempt.dump());
    RawClient thief(server.wsPort());
    ASSERT_TRUE(thief.send(attempt));
    const json error = thief.readType("error");
    ASSERT_TRUE(error.is_object());
    EXPECT_EQ(error["reason"], "auth-rejected");
  }
  // The viewer kept its connection and its session.
  host->client->send(json{{"type", "offer"}, {"sdp", "still mine"}, {"targetViewerId", viewerId}});
  EXPECT_EQ(viewer->wait("offer")["sdp"], "still mine");
}

TEST(SignalingServerOwnerTest, ACodeStaysWithTheTokenThatClaimedItAcrossRestarts) {
  const std::string dir = ::testing::TempDir() + "/signal-owner-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string state = dir + "/state.json";
  std::filesystem::remove(state);
  auto create = [](test::SignalProcess& server, const std::string& token) -> std::string {
    RawClient raw(server.wsPort());
    json message = {{"type", "create-room"}, {"code", kCode}};
    if (!token.empty()) message["ownerToken"] = token;
    raw.send(message);
    auto text = raw.read();
    const json reply = text ? json::parse(*text, nullptr, false) : json();
    return reply.is_object() ? reply.value("reason", reply.value("type", "")) : "";
  };
  {
    test::SignalProcess server({"--resume-grace-ms", "100", "--state", state});
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(create(server, ""), "owner-token-required");
    std::string hostSession;
    {
      Party host(server.url(), kHostEvents);
      host.client->createRoom(kCode, "Desk", "", kToken);
      hostSession = host.wait("room-created").value("sessionId", "");
      EXPECT_EQ(create(server, kOtherToken), "room-code-owned") << "live room";
      EXPECT_EQ(create(server, kToken), "room-code-in-use");
    }
    // The room closes when its host's grace runs out: a resume of its session then hears that
    // it expired (before, that it lacks the secret). The code stays with its token.
    ASSERT_FALSE(hostSession.empty());
    std::string resume;
    const auto ceiling = std::chrono::steady_clock::now() + 60s;
    while (resume != "session-expired" && std::chrono::steady_clock::now() < ceiling) {
      RawClient raw(server.wsPort());
      raw.send(json{{"type", "reconnect"}, {"sessionId", hostSession}});
      const auto text = raw.read();
      const json reply = text ? json::parse(*text, nullptr, false) : json();
      resume = reply.is_object() ? reply.value("reason", reply.value("type", "")) : "";
    }
    ASSERT_EQ(resume, "session-expired") << "the host's session never ended";
    EXPECT_EQ(create(server, kOtherToken), "room-code-owned") << "remembered code";
  }
  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream file(state);
  const std::string stored((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  EXPECT_EQ(stored.find(kToken), std::string::npos) << "only a hash of the token is stored";
  {
    // The server saves its state as it goes: it is gone before its folder is removed.
    test::SignalProcess restarted({"--state", state});
    ASSERT_TRUE(restarted.ok());
    EXPECT_EQ(create(restarted, kOtherToken), "room-code-owned");
    EXPECT_EQ(create(restarted, kToken), "room-created");
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SignalingServerAbuseTest, ReleasingAnOldRelayAllocationLeavesTheNewOneForwarding) {
  auto host = makeHost(kHash);
  auto viewer = makeViewer();
  viewer->wait("password-required");
  viewer->client->sendPasswordAttempt(kHash);
  const std::string viewerId = host->wait("viewer-joined")["viewerId"];
  const platform::SocketAddress relay{0x7F000001, server.relayPort()};
  auto openSocket = [] {
    auto socket = platform::UdpSocket::open();
    EXPECT_TRUE(socket && socket->bind({0x7F000001, 0}));
    return socket;
  };
  auto receive = [](platform::UdpSocket& socket) -> std::vector<uint8_t> {
    std::vector<uint8_t> buffer(2048);
    if (!socket.waitReadable(5000ms)) return {};
    auto result = socket.recvFrom(buffer);
    buffer.resize(result.status == platform::UdpSocket::RecvStatus::kOk ? result.size : 0);
    return buffer;
  };
  auto tokenOf = [](const std::string& hex) {
    RelayControlPacket::Token token{};
    for (size_t i = 0; i < token.size(); ++i)
      token[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return token;
  };
  auto viewerSocket = openSocket();
  auto hostSocket = openSocket();
  // Both sides bind the same two sockets to a first and then a second allocation.
  std::vector<json> offers;
  for (size_t n = 1; n <= 2; ++n) {
    host->client->sendRelayControl(json{{"type", "relay-allocate"}, {"targetViewerId", viewerId}});
    const json viewerOffer = viewer->wait("udp-relay-offer", n);
    const json hostOffer = host->wait("udp-relay-offer", n);
    for (auto [socket, role, token] :
         {std::tuple{viewerSocket.get(), RelayControlPacket::kRoleViewer,
                     tokenOf(viewerOffer["viewerTokenHex"])},
          std::tuple{hostSocket.get(), RelayControlPacket::kRoleHost,
                     tokenOf(hostOffer["hostTokenHex"])}}) {
      // Signed, then again with the nonce of the relay's check of the source.
      RelayControlPacket hello;
      hello.allocationId = std::stoull(viewerOffer["allocationId"].get<std::string>());
      hello.epoch = viewerOffer["transportEpoch"];
      hello.role = role;
      for (uint32_t step = 1; step <= 2; ++step) {
        hello.counter = step;
        hello.sign(token);
        ASSERT_EQ(socket->sendTo(relay, hello.bytes()), platform::UdpSocket::SendStatus::kOk);
        const auto answer = RelayControlPacket::decode(receive(*socket));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind,
                  step == 1 ? RelayControlPacket::Kind::kCheck : RelayControlPacket::Kind::kAck);
        hello.hasNonce = true;
        hello.nonce = answer->nonce;
      }
    }
    offers.push_back(viewerOffer);
  }
  host->client->sendRelayControl(
      json{{"type", "udp-relay-release"}, {"allocationId", offers[0]["allocationId"]}});
  host->client->queryPresence({kCode});  // the release is done once this is answered
  host->wait("presence-result");
  const std::vector<uint8_t> media = {0x80, 1, 2, 3};
  ASSERT_EQ(hostSocket->sendTo(relay, media), platform::UdpSocket::SendStatus::kOk);
  EXPECT_EQ(receive(*viewerSocket), media) << "the newer allocation still forwards";
}

TEST(SignalingServerDescriptorTest, RunningOutOfDescriptorsCostsNoBusyLoop) {
  test::SignalProcess server;
  ASSERT_TRUE(server.ok());
  // A handful of descriptors beyond those already open, then a crowd of connections.
  int open = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
    (void)entry;
    ++open;
  }
  const rlimit limit{static_cast<rlim_t>(open + 4), static_cast<rlim_t>(open + 4)};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<int> sockets;
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.wsPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    sockets.push_back(fd);
  }
  // Once the server has used up its descriptors, it waits for one to come free: its CPU time
  // stays a small part of the time that passes, however long the machine takes.
  const auto fds = [&] {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(
             "/proc/" + std::to_string(server.pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  };
  const auto ceiling = std::chrono::steady_clock::now() + 60s;
  while (fds() < open + 4 && std::chrono::steady_clock::now() < ceiling) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(fds(), open + 4) << "the server never used up its descriptors";
  const double before = cpuSeconds(server.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const double used = cpuSeconds(server.pid()) - before;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(used, 0.25 * elapsed) << "the server burned " << used << " s of CPU in " << elapsed
                                  << " s";
  for (int fd : sockets) ::close(fd);
  // Once descriptors are free again, the server serves.
  Party host(server.url(), kHostEvents);
  host.client->createRoom(kCode, "Desk", "", kToken);
  EXPECT_EQ(host.wait("room-created")["code"], kCode);
}

}  // namespace
}  // namespace quendix::net
