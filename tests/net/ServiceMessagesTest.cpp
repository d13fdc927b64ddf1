/*
 * Checks the framing of service messages and the functions that build and read them. The cutter
 * tests write streams of frames, each a 4-byte length and a JSON body, feed them to a
 * ServiceFrameCutter in pieces of various sizes, and compare what it delivers and drops with what
 * was written; the result must not depend on where the reads split the stream. The message tests
 * pin the exact text of built messages and the defaults that readers give for missing or wrongly
 * typed keys. The last one sends a message from builder through encoder and cutter back to its
 * reader.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "net/ServiceMessages.h"

namespace quendix::net {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// The length goes out lowest byte first, by shifts, so the machine's own byte order does not
// matter. A 7-byte body gives 07 00 00 00 and then the body.
Bytes frameOf(const std::string& body) {
  Bytes out;
  const auto length = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Declares a body without adding it, so a test can send only part of it or fill it itself.
Bytes headerOnly(uint32_t length) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  return out;
}

void add(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// An object body of exactly `size` bytes.
std::string bodyOfSize(size_t size, int n) {
  std::string head = "{\"n\":" + std::to_string(n) + ",\"pad\":\"";
  // The 2 is the closing quote and brace. For n = 1 the head has 14 characters, so size 100 gets
  // 84 of padding. A size below head plus 2 would wrap around in size_t.
  std::string body = head + std::string(size - head.size() - 2, 'a') + "\"}";
  return body;
}

// tooLarge counts a subset of dropped, not further drops.
struct Cut {
  std::vector<json> taken;
  int dropped = 0;
  int tooLarge = 0;
};

// Feeds `stream` in pieces of the given sizes (cycled), taking after every append.
Cut cutStream(const Bytes& stream, const std::vector<size_t>& pieces) {
  ServiceFrameCutter cutter;
  Cut cut;
  size_t at = 0;
  size_t piece = 0;
  while (at < stream.size()) {
    // The list of pieces must not be empty, as the index is taken modulo its size, nor all zeros,
    // or the loop would never advance.
    const size_t n = std::min(pieces[piece++ % pieces.size()], stream.size() - at);
    cutter.append(stream.data() + at, n);
    at += n;
    // One append can complete several frames, so take() runs until it asks for more. A drop does
    // not end the loop, because complete frames may already wait behind it.
    for (;;) {
      json out;
      const auto result = cutter.take(out);
      if (result == ServiceFrameCutter::Result::kNeedMore) break;
      if (result == ServiceFrameCutter::Result::kTaken) {
        cut.taken.push_back(std::move(out));
      } else {
        ++cut.dropped;
        if (cutter.lastDropReason() == ServiceFrameCutter::DropReason::kTooLarge) ++cut.tooLarge;
      }
    }
  }
  return cut;
}

// A message without "n" becomes -1, which no expected list contains, so it shows up as a mismatch.
std::vector<int> numbersOf(const std::vector<json>& taken) {
  std::vector<int> n;
  for (const json& m : taken) n.push_back(m.value("n", -1));
  return n;
}

struct StreamCase {
  const char* name;
  Bytes stream;
  std::vector<int> expected;  // "n" of each delivered message, in order
  int dropped;
  int tooLarge;
};

std::vector<StreamCase> streamCases() {
  std::vector<StreamCase> cases;
  {
    Bytes s;
    add(s, frameOf(R"({"n":1})"));
    add(s, frameOf(R"({"n":2,"type":"state"})"));
    cases.push_back({"two frames", s, {1, 2}, 0, 0});
  }
  {
    Bytes s;
    // An empty body is not JSON, so it counts as a drop, though not as too large.
    add(s, frameOf(""));
    add(s, frameOf(R"({"n":1})"));
    cases.push_back({"length zero", s, {1}, 1, 0});
  }
  {
    Bytes s;
    // The closing brace is missing, but the length matches the text as sent, so the next frame can
    // still be found.
    add(s, frameOf(R"({"n":1)"));
    add(s, frameOf(R"({"n":2})"));
    add(s, frameOf("not json"));
    add(s, frameOf(R"({"n":3})"));
    cases.push_back({"bad json", s, {2, 3}, 2, 0});
  }
  {
    Bytes s;
    add(s, frameOf("[1,2]"));
    add(s, frameOf("42"));
    add(s, frameOf(R"("text")"));
    add(s, frameOf("null"));
    add(s, frameOf(R"({"n":1})"));
    cases.push_back({"non-objects", s, {1}, 4, 0});
  }
  {
    Bytes s;
    // The cutter delivers any object whatever its key types; coping with those is left to the
    // readers.
    add(s, frameOf(R"({"n":1,"type":5,"roomCode":[1],"roomValid":"yes"})"));
    cases.push_back({"wrong key types", s, {1}, 0, 0});
  }
  {
    Bytes s;
    add(s, frameOf(bodyOfSize(kMaxServiceBody, 1)));
    add(s, frameOf(R"({"n":2})"));
    cases.push_back({"1 MiB accepted", s, {1, 2}, 0, 0});
  }
  {
    Bytes s;
    add(s, frameOf(R"({"n":1})"));
    // A well-formed-looking frame inside the skipped body must not be read as a frame.
    std::string inner;
    const Bytes fake = frameOf(R"({"n":99})");
    inner.assign(fake.begin(), fake.end());
    // The fake frame is 12 bytes, 4 of length and 8 of body, and the padding brings the whole to
    // one byte over the limit. Were the body read as frames, 99 would appear in the result.
    std::string big = inner + std::string(kMaxServiceBody + 1 - inner.size(), 'x');
    add(s, frameOf(big));
    add(s, frameOf(R"({"n":2})"));
    cases.push_back({"1 MiB + 1 skipped", s, {1, 2}, 1, 1});
  }
  {
    Bytes s;
    add(s, frameOf(R"({"n":1})"));
    // The drop is expected although only 5000 bytes of the body ever come, so it has to follow
    // from the length alone.
    add(s, headerOnly(0xFFFFFFFFu));
    add(s, Bytes(5000, 'z'));  // the connection closes mid-body
    cases.push_back({"0xFFFFFFFF then close", s, {1}, 1, 1});
  }
  {
    Bytes s;
    add(s, frameOf(R"({"n":1})"));
    add(s, frameOf(R"({"n":2})"));
    const Bytes partial = frameOf(R"({"n":3})");
    // 9 of the 11 bytes arrive. An unfinished frame is neither delivered nor counted as dropped.
    s.insert(s.end(), partial.begin(), partial.end() - 2);  // close mid-frame
    cases.push_back({"close mid-frame", s, {1, 2}, 0, 0});
  }
  {
    Bytes s;
    add(s, frameOf(std::string(20, '[') + std::string(20, ']')));
    // This body is a valid object, so its depth is what gets it refused. The next frame, two
    // levels deep, passes.
    add(s, frameOf(R"({"n":1,"deep":)" + std::string(5000, '[') + std::string(5000, ']') + "}"));
    add(s, frameOf(R"({"n":2,"ad":{"id":"a"}})"));
    cases.push_back({"deep nesting refused", s, {2}, 2, 0});
  }
  return cases;
}

TEST(ServiceFrameCutterTest, StreamTableInWholeSplitAndBytewiseReads) {
  for (const StreamCase& c : streamCases()) {
    // The mixed sizes start with 3, which ends the first read inside the 4-byte length.
    for (const std::vector<size_t>& pieces : {std::vector<size_t>{kServiceReadChunk},
                                              std::vector<size_t>{1},
                                              {3, 7, 4096, 2},
                                              std::vector<size_t>{c.stream.size()}}) {
      // Leaves out the two streams with bodies around 1 MiB, which would need over a million
      // appends each.
      if (pieces == std::vector<size_t>{1} && c.stream.size() > 100000) continue;
      const Cut cut = cutStream(c.stream, pieces);
      EXPECT_EQ(numbersOf(cut.taken), c.expected) << c.name << " pieces " << pieces[0];
      EXPECT_EQ(cut.dropped, c.dropped) << c.name << " pieces " << pieces[0];
      EXPECT_EQ(cut.tooLarge, c.tooLarge) << c.name << " pieces " << pieces[0];
    }
  }
}

TEST(ServiceFrameCutterTest, SeededResplitsGiveTheSameMessages) {
  Bytes stream;
  std::vector<int> expected;
  // The standard fixes mt19937's output, and plain remainders replace library distributions, so
  // each run builds the same stream and splits.
  std::mt19937 random(1234);
  for (int n = 0; n < 300; ++n) {
    switch (n % 7) {
      case 3:
        add(stream, frameOf("{bad"));
        break;
      case 5:
        add(stream, headerOnly(kMaxServiceBody + 1 + static_cast<uint32_t>(n)));
        // If the skip ended early, four of these braces would read as length 0x7B7B7B7B, again
        // over the limit, and the messages behind would be swallowed.
        add(stream, Bytes(kMaxServiceBody + 1 + static_cast<size_t>(n), '{'));
        break;
      default:
        add(stream, frameOf(R"({"n":)" + std::to_string(n) + R"(,"s":")" +
                            std::string(random() % 400, 'q') + "\"}"));
        expected.push_back(n);
    }
  }
  for (int seed = 0; seed < 6; ++seed) {
    std::mt19937 splits(static_cast<unsigned>(seed));
    std::vector<size_t> pieces;
    for (int i = 0; i < 64; ++i) pieces.push_back(1 + splits() % 70000);
    const Cut cut = cutStream(stream, pieces);
    EXPECT_EQ(numbersOf(cut.taken), expected) << "seed " << seed;
  }
}

// A caller that stopped at the drop would leave the good frame lying until the next read, so one
// append has to serve all three takes.
TEST(ServiceFrameCutterTest, CompletedFramesBehindADropAreTakenWithoutMoreBytes) {
  Bytes s;
  add(s, frameOf("{oops"));
  add(s, frameOf(R"({"n":7})"));
  ServiceFrameCutter cutter;
  cutter.append(s.data(), s.size());
  json out;
  EXPECT_EQ(cutter.take(out), ServiceFrameCutter::Result::kDropped);
  EXPECT_EQ(cutter.take(out), ServiceFrameCutter::Result::kTaken);
  EXPECT_EQ(out["n"], 7);
  EXPECT_EQ(cutter.take(out), ServiceFrameCutter::Result::kNeedMore);
  EXPECT_EQ(cutter.buffered(), 0u);
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ServiceMessagesTest, ExactBytesOfWhatTheGuiSends) {
  const Bytes reg = encodeServiceFrame(makeGuiRegister(12345));
  // The body's 47 bytes, 0x2f in the length, include the five digits of the pid.
  ASSERT_EQ(reg.size(), 47u + 4u);
  // The explicit 4 keeps the zero bytes; without it the string would end at the first of them.
  EXPECT_EQ(text(Bytes(reg.begin(), reg.begin() + 4)), std::string("\x2f\0\0\0", 4));
  EXPECT_EQ(text(Bytes(reg.begin() + 4, reg.end())),
            R"({"pid":12345,"type":"gui-register","version":1})");

  const Bytes config = encodeServiceFrame(makeServiceMessage(service_type::kUpdateSharedConfig));
  EXPECT_EQ(text(config),
            std::string("\x2b\0\0\0", 4) + R"({"type":"update-shared-config","version":1})");

  ApprovalResponseMessage approve;
  approve.requestId = "R1";
  approve.approve = true;
  // The only false value is the second, and it must come out as audioAllowed, which ties the field
  // order to the key names.
  approve.permissions = {true, false, true, true};
  EXPECT_EQ(serviceMessageText(makeApprovalResponse(approve)),
            R"({"decision":"approve","permissions":{"audioAllowed":false,)"
            R"("fileTransferAllowed":true,"inputAllowed":true,"videoAllowed":true},)"
            R"("requestId":"R1","type":"approval-response","version":1})");
  // A rejection carries no permissions key at all.
  EXPECT_EQ(serviceMessageText(makeApprovalResponse({"R2", false, {}})),
            R"({"decision":"reject","requestId":"R2","type":"approval-response","version":1})");

  // A payload's own "type" and "version" are replaced; non-ASCII goes out raw; bad UTF-8 does
  // not throw.
  EXPECT_EQ(serviceMessageText(makeServiceMessage(
                "session-control", {{"type", "x"}, {"version", 9}, {"sessionId", "ş"}})),
            "{\"sessionId\":\"ş\",\"type\":\"session-control\",\"version\":1}");
  // A payload that is not an object adds nothing to the message.
  EXPECT_EQ(serviceMessageText(makeServiceMessage("x", json::array())),
            R"({"type":"x","version":1})");
  // By default nlohmann's dump throws on bytes like these, which never occur in valid UTF-8.
  EXPECT_NO_THROW((void)encodeServiceFrame(makeSessionControl(std::string("\xff\xfe"), "a")));
  EXPECT_EQ(serviceMessageText(makeQueryPresence({"A", "B"})),
            R"({"codes":["A","B"],"type":"query-presence","version":1})");
}

TEST(ServiceMessagesTest, TolerantReadersGiveDefaults) {
  const json wrong = json::parse(R"({"roomCode":5,"deviceId":null,"roomValid":"true",
      "sessionActive":1,"signalingConnected":true,"hostStatus":["ready"]})");
  const ServiceStateMessage s = readServiceState(wrong);
  EXPECT_EQ(s.roomCode, "");
  EXPECT_EQ(s.deviceId, "");
  EXPECT_FALSE(s.roomValid);
  EXPECT_FALSE(s.sessionActive);
  EXPECT_TRUE(s.signalingConnected);
  EXPECT_EQ(s.hostStatus, "");

  // This flag defaults to true, so a missing key or a 0 leaves it on and only a real false turns
  // it off.
  EXPECT_TRUE(readViewerState(json::object()).fileTransferAllowed);
  EXPECT_FALSE(readViewerState(json{{"fileTransferAllowed", false}}).fileTransferAllowed);
  EXPECT_TRUE(readViewerState(json{{"fileTransferAllowed", 0}}).fileTransferAllowed);

  const ViewerProfileMessage p =
      readViewerProfile(json::parse(R"({"profileTier":2.5,"profileMbps":12,"rttMs":1e99,
          "connectionRoute":"Relay"})"));
  // Fractions and 1e99 are not integers and give 0, while an integer out of range is clamped, as
  // 99999999999 is below.
  EXPECT_EQ(p.profileTier, 0);
  EXPECT_DOUBLE_EQ(p.profileMbps, 12.0);
  EXPECT_EQ(p.rttMs, 0);
  EXPECT_EQ(p.connectionRoute, "Relay");
  EXPECT_EQ(readViewerProfile(json{{"profileTier", 99999999999LL}}).profileTier, INT32_MAX);

  EXPECT_FALSE(readApprovalRequest(json{{"ad", "x"}}).hasAd);
  const ApprovalRequestMessage withAd =
      readApprovalRequest(json::parse(R"({"requestId":"R","ad":{"id":"a","durationSec":"7"}})"));
  EXPECT_TRUE(withAd.hasAd);
  EXPECT_EQ(withAd.ad.id, "a");
  EXPECT_EQ(withAd.ad.durationSec, 0);

  const ViewerConnectedMessage v = readViewerConnected(
      json::parse(R"({"sessionId":"S","replay":true,"connectedAtUnix":18446744073709551615})"));
  EXPECT_TRUE(v.replay);
  // The input is the largest uint64; a plain cast to int64 would give -1.
  EXPECT_EQ(v.connectedAtUnix, INT64_MAX);

  const auto presence =
      readPresenceResult(json::parse(R"({"presence":{"A":true,"B":"yes","C":false}})"));
  // "B" is left out rather than reported as absent, since "yes" is not a boolean.
  ASSERT_EQ(presence.size(), 2u);
  EXPECT_EQ(presence[0], std::make_pair(std::string("A"), true));
  EXPECT_EQ(presence[1], std::make_pair(std::string("C"), false));
  EXPECT_TRUE(readPresenceResult(json{{"presence", json::array()}}).empty());

  const ApprovalResponseMessage r = readApprovalResponse(
      json::parse(R"({"requestId":"R","decision":"approve","permissions":{"videoAllowed":true,
          "audioAllowed":"yes"}})"));
  EXPECT_TRUE(r.approve);
  EXPECT_TRUE(r.permissions.videoAllowed);
  EXPECT_FALSE(r.permissions.audioAllowed);
  // Only the exact lower-case word approves.
  EXPECT_FALSE(readApprovalResponse(json{{"decision", "APPROVE"}}).approve);
  EXPECT_EQ(readQueryPresence(json::parse(R"({"codes":["A",1,"B"]})")),
            (std::vector<std::string>{"A", "B"}));
  // The list is cut at 1000 codes, not refused.
  EXPECT_EQ(readQueryPresence(json{{"codes", std::vector<std::string>(1500, "x")}}).size(), 1000u);
  EXPECT_EQ(serviceMessageType(json{{"type", 3}}), "");
  EXPECT_EQ(readGuiRegisterPid(json{{"pid", "12"}}), 0);
}

TEST(ServiceMessagesTest, BuiltMessagesReadBackThroughTheReaders) {
  ViewerConnectedMessage v{"S1", "Ayşe", "123", "QUJD", "2026-01-01T00:00:00Z", true, 1700000000};
  const Bytes frame = encodeServiceFrame(makeViewerConnected(v));
  ServiceFrameCutter cutter;
  cutter.append(frame.data(), frame.size());
  json out;
  ASSERT_EQ(cutter.take(out), ServiceFrameCutter::Result::kTaken);
  EXPECT_EQ(serviceMessageType(out), "viewer-connected");
  const ViewerConnectedMessage back = readViewerConnected(out);
  EXPECT_EQ(back.viewerName, "Ayşe");
  EXPECT_EQ(back.connectedAtUnix, 1700000000);
  EXPECT_TRUE(back.replay);
  EXPECT_EQ(back.connectionTimestamp, v.connectionTimestamp);
}

}  // namespace
}  // namespace quendix::net
