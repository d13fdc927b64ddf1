// quendix-signal against one client or a few networks that try to flood its log or fill it with
// connections and sessions that never log in, through the built process on loopback. Clients
// bind 127.0.0.0/8 addresses to come from many /24s and /16s. QUENDIX_LONG_RUNS=1 floods longer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "LongRuns.h"
#include "net/support/SignalProcess.h"
#include "net/support/SignalProcessClient.h"

namespace quendix::net {
namespace {

using nlohmann::json;
using test::loopbackAddress;
using Client = test::SignalProcessClient;

constexpr const char* kCode = "123456789";
const std::string kToken(64, '1');
const std::string kHash(64, 'a');
// An answer the server owes comes late on a starved machine, not never: reads that wait for one
// get a ceiling past any stall of a loaded machine, not the client's 10 s default.
constexpr int kOwedAnswerMs = 120000;

bool longRun() { return quendix::testing::longRuns(); }

json createRoom(const std::string& code, const std::string& passwordHash = "") {
  json message = {{"type", "create-room"}, {"code", code}, {"ownerToken", kToken}};
  if (!passwordHash.empty()) message["passwordHash"] = passwordHash;
  return message;
}

json joinRoom() {
  return json{{"type", "join-room"},
              {"code", kCode},
              {"viewerName", "V"},
              {"skipApproval", false},
              {"platform", "linux"}};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One address sends bad frames, resumes with a wrong secret and re-creates its room over and
// over: the log grows by a few lines a second, and what was held back is counted.
TEST(SignalLogFloodTest, OneClientWritesAFewLinesASecondAndTheRestIsCounted) {
  const std::string logFile =
      ::testing::TempDir() + "/signal-log-flood-" + std::to_string(::getpid()) + ".log";
  test::SignalProcess server({"--resume-grace-ms", "10000"}, {false, logFile});
  ASSERT_TRUE(server.ok());
  const uint32_t source = loopbackAddress(1);
  auto host = std::make_unique<Client>(server.wsPort(), source);
  ASSERT_TRUE(host->send(createRoom(kCode)));
  const json created = host->readType({"room-created"});
  ASSERT_TRUE(created.is_object());
  const size_t before = countOf(readFile(logFile), "\n");
  const auto start = std::chrono::steady_clock::now();
  const int rounds = longRun() ? 20000 : 1000;
  std::string deep;
  for (int i = 0; i < 70; ++i) deep = "[" + deep + "]";
  deep = R"({"type":"offer","sdp":)" + deep + "}";
  // The server closes a connection without a session 30 s after it opened, so the flood goes
  // over one connection after another, each of 50 rounds whose answers are read before the next
  // opens: a few seconds each even on a starved machine.
  constexpr int kRoundsPerConnection = 50;
  size_t sent = 0, answers = 0;
  for (int begun = 0; begun < rounds; begun += kRoundsPerConnection) {
    Client flooder(server.wsPort(), source);
    ASSERT_TRUE(flooder.ok());
    size_t sentHere = 0, answeredHere = 0;
    for (int i = begun; i < std::min(rounds, begun + kRoundsPerConnection); ++i) {
      ASSERT_TRUE(flooder.sendText("not json"));
      ASSERT_TRUE(flooder.sendText(R"({"type":7})"));
      ASSERT_TRUE(flooder.sendText(deep));
      ASSERT_TRUE(flooder.send(json{
          {"type", "reconnect"}, {"sessionId", created["sessionId"]}, {"resumeSecret", "wrong"}}));
      sentHere += 4;
    }
    // Each frame is answered: the last answer comes after the server handled them all.
    while (answeredHere < sentHere && flooder.read(kOwedAnswerMs).is_object()) ++answeredHere;
    sent += sentHere;
    answers += answeredHere;
  }
  EXPECT_EQ(answers, sent);
  // The owner takes its room back from its own detached session, again and again.
  const int retakes = longRun() ? 2000 : 100;
  int retaken = 0;
  for (int i = 0; i < retakes; ++i) {
    host.reset();  // the session waits for "reconnect"
    host = std::make_unique<Client>(server.wsPort(), source);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      ASSERT_TRUE(host->send(createRoom(kCode)));
      const json reply = host->readType({"room-created", "error"}, kOwedAnswerMs);
      ASSERT_TRUE(reply.is_object());
      if (reply["type"] == "room-created") {
        ++retaken;
        break;
      }
      ASSERT_EQ(reply["reason"], "room-code-in-use");  // the close is not handled yet
    }
  }
  EXPECT_EQ(retaken, retakes);
  const double seconds = secondsSince(start);
  EXPECT_EQ(server.terminate(), 0);
  const std::string log = readFile(logFile);
  std::filesystem::remove(logFile);
  const size_t lines = countOf(log, "\n") - before;
  std::printf("%zu frames and %d room retakes in %.1f s: %zu lines written\n", sent, retaken,
              seconds, lines);
  // The source's share (10 lines in 5 s) for each 5 s begun, and the lines of the shutdown.
  EXPECT_LE(lines, 10 * (static_cast<size_t>(seconds / 5) + 2) + 5) << log.substr(0, 4000);
  EXPECT_NE(log.find(" suppressed="), std::string::npos) << "no count of the lines held back";
  const size_t total = log.find(" lines caused by clients were held back in all");
  ASSERT_NE(total, std::string::npos) << "no total of the lines held back";
  const size_t number = log.rfind(' ', total - 1);
  const unsigned long long held = std::stoull(log.substr(number + 1, total - number - 1));
  EXPECT_GE(held, sent - lines) << "lines held back were not counted";
}

// The server under a limit of 256 descriptors (192 connections), as the tests set it.
void lowerDescriptors(test::SignalProcess& server) {
  rlimit low{256, 256};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
}

// A host from 127.0.0.200 creates its room with a password, and `viewers` viewers from
// 127.0.0.210 on give it: how many of them the host sees admitted.
int bystandersAdmitted(uint16_t port, int viewers) {
  Client host(port, loopbackAddress(200));
  if (!host.ok() || !host.send(createRoom(kCode, kHash)) ||
      !host.readType({"room-created"}).is_object()) {
    return -1;
  }
  int admitted = 0;
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < viewers; ++i) {
    auto viewer = std::make_unique<Client>(port, loopbackAddress(210 + i));
    if (!viewer->ok() || !viewer->send(joinRoom()) ||
        !viewer->readType({"password-required"}).is_object() ||
        !viewer->send(json{{"type", "password-attempt"}, {"passwordHash", kHash}})) {
      continue;
    }
    admitted += host.readType({"viewer-joined"}).is_object();
    kept.push_back(std::move(viewer));
  }
  return admitted;
}

// Viewer sessions that never give their room's password, from 20 /16s, as many as the server
// takes: a host and its viewers still get in.
TEST(SignalCrowdTest, SessionsThatNeverLogInLeaveRoomForAHostAndItsViewers) {
  test::SignalProcess server({"--resume-grace-ms", "10000"}, {false, ""});
  ASSERT_TRUE(server.ok());
  lowerDescriptors(server);
  Client lure(server.wsPort(), loopbackAddress(9, 0, 1));
  ASSERT_TRUE(lure.send(json{{"type", "create-room"},
                             {"code", "987654321"},
                             {"ownerToken", kToken},
                             {"passwordHash", kHash}}));
  ASSERT_TRUE(lure.readType({"room-created"}).is_object());
  const int attempts = longRun() ? 1200 : 220;
  std::vector<std::unique_ptr<Client>> crowd;
  int waiting = 0;
  for (int i = 0; i < attempts; ++i) {
    auto client = std::make_unique<Client>(server.wsPort(),
                                           loopbackAddress(40 + i % 20, i / 20 % 8, 1 + i / 160));
    if (client->ok() &&
        client->send(json{{"type", "join-room"}, {"code", "987654321"}, {"viewerName", "X"}})) {
      waiting += client->readType({"password-required", "error"}, 5000).value("type", "") ==
                 "password-required";
    }
    crowd.push_back(std::move(client));
  }
  std::printf("%d sessions that never log in from 20 /16s: %d asked for the password\n", attempts,
              waiting);
  EXPECT_EQ(bystandersAdmitted(server.wsPort(), 10), 10);
}

// Silent TCP connections, more than the server may have in its handshakes, from four /24s: a
// host and its viewers still get in.
TEST(SignalCrowdTest, SilentConnectionsOfFourNetworksLeaveRoomForAHostAndItsViewers) {
  test::SignalProcess server({}, {false, ""});
  ASSERT_TRUE(server.ok());
  lowerDescriptors(server);
  std::vector<std::unique_ptr<Client>> silent;
  int connected = 0;
  for (int site = 0; site < 4; ++site) {
    for (int host = 1; host <= 64; ++host) {
      silent.push_back(
          std::make_unique<Client>(server.wsPort(), loopbackAddress(50, site, host), false));
      connected += silent.back()->ok();
    }
  }
  std::printf("silent connections from four /24s: %d connected\n", connected);
  EXPECT_EQ(bystandersAdmitted(server.wsPort(), 10), 10);
}

}  // namespace
}  // namespace quendix::net
