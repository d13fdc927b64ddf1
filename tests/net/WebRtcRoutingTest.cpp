// The peer's routing rules against a scripted stack: the cases here need a stack event that
// the real one does not produce on demand (bandwidth lines in a local description, a chosen
// channel label, "failed" at once, a refused send).

#include <gtest/gtest.h>

#include <map>

#include "net/WebRtcPeer.h"
#include "net/WebRtcTestSupport.h"
#include "net/WebRtcTextAssembler.h"

namespace quendix::net {
namespace {

using nlohmann::json;
using test::LogCapture;
using test::PeerRecorder;

// Records what the peer asks of the stack; the test fires the stack's events itself, on the
// test thread, which stands in for the event thread.
class ScriptedTransport final : public WebRtcTransport {
 public:
  // One accepted send. Binary data is kept in a string too, so binary tells the two kinds apart.
  struct Sent {
    WebRtcChannelId id;
    std::string data;
    bool binary;
  };
  // State held jointly by the fixture and the transport. The peer owns the transport, so the test
  // needs its own hold on the records and events to use them after the peer has closed.
  struct Shared {
    // The peer's callbacks, filled in by the factory in makePeer. Calling one plays the part of
    // the stack reporting that event.
    WebRtcTransportEvents events;
    std::vector<std::pair<std::string, WebRtcChannelInit>> created;
    std::vector<Sent> sent;
    std::vector<WebRtcChannelId> released;
    std::vector<std::pair<std::string, std::string>> candidates;
    bool offered = false;
    // Makes both send methods return false and record nothing, as a stack that turns a message
    // down.
    bool refuseSends = false;
    bool shutDown = false;
    uint64_t buffered = 0;
  };

  explicit ScriptedTransport(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  std::optional<WebRtcChannelId> createChannel(const std::string& label,
                                               const WebRtcChannelInit& init) override {
    s_->created.emplace_back(label, init);
    // Ids count from 1 in order of creation, so the offerer's six channels get 1 to 6, apart from
    // the ids from 100 up that announce hands out.
    return static_cast<WebRtcChannelId>(s_->created.size());
  }
  bool createOffer() override { return s_->offered = true; }
  bool applyRemoteOffer(const std::string&) override { return true; }
  bool applyRemoteAnswer(const std::string&) override { return true; }
  bool addRemoteCandidate(const std::string& candidate, const std::string& mid,
                          std::string& error) override {
    // The search covers the whole string, so the line passes with or without a leading "a=". The
    // error text set here is what the peer is expected to log.
    if (candidate.find("candidate:") == std::string::npos) {
      error = "not a candidate line";
      return false;
    }
    s_->candidates.emplace_back(candidate, mid);
    return true;
  }
  bool sendText(WebRtcChannelId id, const std::string& text) override {
    if (s_->refuseSends) return false;
    s_->sent.push_back({id, text, false});
    return true;
  }
  bool sendBinary(WebRtcChannelId id, const std::byte* data, size_t size) override {
    if (s_->refuseSends) return false;
    // The explicit size keeps zero bytes, at which a plain C string would end.
    s_->sent.push_back({id, std::string(reinterpret_cast<const char*>(data), size), true});
    return true;
  }
  uint64_t bufferedAmount(WebRtcChannelId) override { return s_->buffered; }
  void releaseChannel(WebRtcChannelId id) override { s_->released.push_back(id); }
  // Only sets a flag. The events stay callable, which lets a test fire late ones at a closed peer.
  void shutdown() override { s_->shutDown = true; }

 private:
  std::shared_ptr<Shared> s_;
};

// Builds peers on the scripted stack and keeps what they did: stack holds the calls into the
// transport, log the slots that fired and lines the log output. The peers are locals of the tests,
// so they go before these members, which their factory and slots use.
class WebRtcRoutingTest : public ::testing::Test {
 protected:
  std::unique_ptr<WebRtcPeer> makePeer(bool offerer) {
    WebRtcPeerConfig config;
    // The factory notes the role and STUN server it was given and keeps the events. The tests fire
    // events only after createPeerConnection, since stack->events is empty until the factory has
    // run.
    config.transportFactory = [this](const WebRtcTransportConfig& c, WebRtcTransportEvents e) {
      role = c.role;
      stun = c.stunServer;
      stack->events = std::move(e);
      return std::make_unique<ScriptedTransport>(stack);
    };
    auto peer = std::make_unique<WebRtcPeer>(offerer, config);
    // The recorder takes the slots first; a test that needs its own slot assigns it after makePeer
    // returns.
    log.attach(*peer);
    return peer;
  }
  // Answerer: announces and opens one channel per label; returns their ids by label.
  std::map<std::string, WebRtcChannelId> announce(const std::vector<std::string>& labels) {
    std::map<std::string, WebRtcChannelId> ids;
    for (const std::string& label : labels) {
      // Each call takes fresh ids, so announcing "clipboard" twice gives 100 and then 101 for the
      // same label. The replacement test depends on this.
      WebRtcChannelId id = nextId++;
      stack->events.channelAnnounced(id, label);
      stack->events.channelOpen(id);
      ids[label] = id;
    }
    return ids;
  }
  // Texts and binary data alike, in the order in which the stack accepted them.
  std::vector<std::string> sentOn(WebRtcChannelId id) {
    std::vector<std::string> out;
    for (const auto& s : stack->sent) {
      if (s.id == id) out.push_back(s.data);
    }
    return out;
  }

  std::shared_ptr<ScriptedTransport::Shared> stack = std::make_shared<ScriptedTransport::Shared>();
  PeerRecorder log;
  LogCapture lines;
  // Starts as the answerer, so the offerer's test can pass only if the factory has really set it.
  WebRtcRole role = WebRtcRole::kAnswerer;
  std::string stun;
  WebRtcChannelId nextId = 100;
};

// The order matters: the offerer must create its channels in this order, and the first two are the
// unreliable ones.
const std::vector<std::string> kSix = {
    "input", "encoded-video", "file-transfer", "control-recovery", "cursor-shape", "clipboard"};

TEST_F(WebRtcRoutingTest, OffererCreatesTheSixChannelsInOrderWithTheirOptionsThenOffers) {
  auto peer = makePeer(true);
  ASSERT_TRUE(peer->createPeerConnection());
  EXPECT_EQ(role, WebRtcRole::kOfferer);
  EXPECT_EQ(stun, "stun.l.google.com:19302");  // the first of the two
  ASSERT_EQ(stack->created.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(kSix[i]);
    EXPECT_EQ(stack->created[i].first, kSix[i]);
    // Indexes 0 and 1, "input" and "encoded-video", must be unordered with 0 retransmits; indexes
    // 2 to 5 must be ordered and carry -1.
    const bool unreliable = i < 2;
    EXPECT_EQ(stack->created[i].second.ordered, !unreliable);
    EXPECT_EQ(stack->created[i].second.maxRetransmits, unreliable ? 0 : -1);
  }
  EXPECT_TRUE(stack->offered);
}

TEST_F(WebRtcRoutingTest, AnswererWithoutChannelsDropsEverySend) {
  auto peer = makePeer(false);
  ASSERT_TRUE(peer->createPeerConnection());
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // These four return nothing, so the empty stack->sent below is the check that they were dropped.
  peer->sendInput({{"type", "a"}});
  peer->sendControl({{"type", "b"}});
  peer->sendFile({{"type", "c"}});
  peer->sendFileBinary(bytes, sizeof bytes);
  EXPECT_FALSE(peer->sendCursorShape({{"type", "d"}}));
  EXPECT_FALSE(peer->sendCursorShapeBinary(bytes, sizeof bytes));
  EXPECT_FALSE(peer->sendClipboard({{"type", "clipboard-sync"}}));
  // Without a "type" the log line names the message "?", which keeps the lookup from failing on
  // such a message.
  EXPECT_FALSE(peer->sendClipboard({{"text", "no type"}}));
  EXPECT_EQ(peer->fileBufferedAmount(), 0u);
  EXPECT_TRUE(stack->sent.empty());
  EXPECT_TRUE(lines.contains("Clipboard channel not open — skipping clipboard-sync"));
  EXPECT_TRUE(lines.contains("Clipboard channel not open — skipping ?"));
  // With "input" closed as well there is nothing to fall back to, so the fallback must not be
  // logged either.
  EXPECT_EQ(lines.countPrefix("Control fallback"), 0u);
}

TEST_F(WebRtcRoutingTest, ControlFallsBackToInputOnlyWhenInputIsOpen) {
  auto peer = makePeer(false);
  ASSERT_TRUE(peer->createPeerConnection());
  auto ids = announce({"input"});
  peer->sendControl({{"type", "toggle-cursor"}, {"show", true}});
  peer->sendControl({{"show", false}});
  // The JSON library sorts object keys, so "show" comes before "type" although the call gave them
  // the other way round.
  EXPECT_EQ(
      sentOn(ids["input"]),
      (std::vector<std::string>{R"({"show":true,"type":"toggle-cursor"})", R"({"show":false})"}));
  EXPECT_TRUE(lines.contains("Control fallback to unreliable input: toggle-cursor"));
  EXPECT_TRUE(lines.contains("Control fallback to unreliable input: ?"));

  // Once the reliable channel is open, control messages go there and "input" stays at its two
  // earlier ones.
  auto control = announce({"control-recovery"});
  peer->sendControl({{"type", "viewer-capabilities"}});
  EXPECT_EQ(sentOn(control["control-recovery"]).size(), 1u);
  EXPECT_EQ(sentOn(ids["input"]).size(), 2u);
}

TEST_F(WebRtcRoutingTest, ChannelsRouteByLabelAndUnknownLabelsAreReleased) {
  auto peer = makePeer(false);
  ASSERT_TRUE(peer->createPeerConnection());
  auto ids = announce(kSix);
  // Id 7 is outside the range that announce uses, so the release below can only mean this channel.
  stack->events.channelAnnounced(7, "bogus");
  EXPECT_TRUE(lines.contains("Received DataChannel: bogus"));
  EXPECT_EQ(stack->released, std::vector<WebRtcChannelId>{7});
  // Equality also shows that the unknown channel was not reported as opened.
  EXPECT_EQ(log.opened, kSix);
  EXPECT_TRUE(lines.contains("Control-Recovery DataChannel opened (reliable)"));
  EXPECT_TRUE(lines.contains("Cursor-Shape DataChannel opened (reliable+ordered)"));

  // What has no slot reaches none: bytes on input, control and clipboard; text on video.
  for (const char* label : {"input", "control-recovery", "clipboard"}) {
    stack->events.message(ids[label], WebRtcPayload::kBinary, "\x01\x02");
  }
  stack->events.message(ids["encoded-video"], WebRtcPayload::kText, R"({"type":"x"})");
  // A truncated JSON text is dropped without a log line.
  lines.clear();
  // A lone brace could be the start of a longer message, so it is held back and no slot fires yet.
  stack->events.message(ids["control-recovery"], WebRtcPayload::kText, "{");
  EXPECT_TRUE(log.messages.empty());
  EXPECT_TRUE(lines.lines().empty());

  // The brace from before is still waiting on this channel. It must not spoil the whole message
  // that follows, which arrives as {"type":"ok"} alone.
  stack->events.message(ids["control-recovery"], WebRtcPayload::kText, R"({"type":"ok"})");
  stack->events.message(ids["encoded-video"], WebRtcPayload::kBinary, "vid");
  stack->events.message(ids["cursor-shape"], WebRtcPayload::kBinary, "cur");
  ASSERT_EQ(log.messages.size(), 3u);
  EXPECT_EQ(log.messages[0].channel, "control-recovery");
  EXPECT_EQ(log.messages[0].json["type"], "ok");
  EXPECT_EQ(log.messages[1].channel, "encoded-video");
  EXPECT_EQ(log.messages[2].channel, "cursor-shape");

  // Only "input" closing fires a slot.
  for (const std::string& label : kSix) stack->events.channelClosed(ids[label]);
  // Six channels have closed, yet the count is 1.
  EXPECT_EQ(log.inputClosed, 1);
  EXPECT_TRUE(lines.contains("Clipboard DataChannel closed"));
  EXPECT_FALSE(peer->sendClipboard({{"type", "clipboard-sync"}}));
}

TEST_F(WebRtcRoutingTest, ASecondAnnouncementReplacesTheStoredChannelAndTheFirstKeepsRouting) {
  auto peer = makePeer(false);
  ASSERT_TRUE(peer->createPeerConnection());
  auto first = announce({"clipboard"});
  auto second = announce({"clipboard"});
  // Sending uses the channel stored last for the label, here id 101, while received messages are
  // matched by their own id, so id 100 still delivers.
  EXPECT_TRUE(peer->sendClipboard({{"type", "clipboard-sync"}}));
  EXPECT_TRUE(sentOn(first["clipboard"]).empty());
  EXPECT_EQ(sentOn(second["clipboard"]).size(), 1u);
  stack->events.message(first["clipboard"], WebRtcPayload::kText, R"({"n":1})");
  stack->events.message(second["clipboard"], WebRtcPayload::kText, R"({"n":2})");
  ASSERT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(log.messages[0].json["n"], 1);
}

TEST_F(WebRtcRoutingTest, LocalDescriptionLosesBandwidthLinesAndLogsTheCleanedLength) {
  auto peer = makePeer(true);
  std::string received;
  peer->onLocalSdp = [&](const std::string& sdp) { received = sdp; };
  ASSERT_TRUE(peer->createPeerConnection());
  // Bare line feeds and two bandwidth lines go in; three lines ending in CR LF must come out.
  stack->events.localDescription(WebRtcSdpType::kOffer,
                                 "v=0\nb=AS:30\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
                                 "b=TIAS:1000\na=mid:data\n");
  const std::string cleaned =
      "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:data\r\n";
  EXPECT_EQ(received, cleaned);
  // The input has 84 bytes and the cleaned text 67, so the logged length tells which of the two
  // was measured.
  EXPECT_TRUE(lines.contains(
      "Local SDP generated (type=offer, len=" + std::to_string(cleaned.size()) + ")"));
}

TEST_F(WebRtcRoutingTest, StateAndGatheringLines) {
  struct Case {
    bool offerer;
    // Only zero or nonzero matters here; the lines themselves are listed below.
    size_t extraLines;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 2}}) {
    SCOPED_TRACE(c.offerer ? "offerer" : "answerer");
    // Cleared before the peer is made, so the comparison below also covers creation and leaves out
    // what the previous round's peer logged.
    lines.clear();
    auto peer = makePeer(c.offerer);
    ASSERT_TRUE(peer->createPeerConnection());
    stack->events.gatheringState(WebRtcGatheringState::kGathering);
    stack->events.connectionState(WebRtcConnectionState::kFailed);
    std::vector<std::pair<int, std::string>> expected = {{2, "ICE gathering: gathering"},
                                                         {1, "State: failed"}};
    // Only the offerer follows a failure with these two lines; the answerer logs the state and
    // nothing more.
    if (c.extraLines > 0) {
      expected.push_back({1, "ICE failed — attempting restart"});
      expected.push_back({1, "ICE restart requested (not yet implemented in libdatachannel)"});
    }
    // The whole list is compared, so an extra line or another order fails too.
    EXPECT_EQ(lines.lines(), expected);
    EXPECT_EQ(log.states.back(), "failed");
  }
}

TEST_F(WebRtcRoutingTest, CandidatesAndRefusedInputAreLoggedNotThrown) {
  auto peer = makePeer(false);
  std::string candidate;
  peer->onIceCandidate = [&](const std::string& text) { candidate = text; };
  ASSERT_TRUE(peer->createPeerConnection());
  // Given without "a=", the candidate must reach the slot with it.
  stack->events.localCandidate("candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "m0");
  EXPECT_EQ(candidate, R"({"candidate":"a=candidate:1 1 UDP 1 127.0.0.1 5000 typ host",)"
                       R"("sdpMid":"m0"})");
  // The scripted stack refuses this, as it has no "candidate:" in it, and its error text must end
  // up in the log.
  peer->addRemoteCandidate("garbage", "m0");
  EXPECT_TRUE(lines.contains("ICE candidate add error: not a candidate line"));

  // Invalid UTF-8 cannot be serialised, and a refused send is reported as not sent.
  auto ids = announce({"clipboard"});
  // The stack still accepts sends at this point, so the false can only come from the serialising
  // step, before the transport is reached.
  EXPECT_FALSE(peer->sendClipboard({{"type", "clipboard-sync"}, {"text", "\xff\xfe"}}));
  stack->refuseSends = true;
  EXPECT_FALSE(peer->sendClipboard({{"type", "clipboard-sync"}}));
  EXPECT_TRUE(sentOn(ids["clipboard"]).empty());
}

TEST_F(WebRtcRoutingTest, CloseDetachesTheSlotsAndIsHarmlessTwice) {
  auto peer = makePeer(false);
  ASSERT_TRUE(peer->createPeerConnection());
  auto ids = announce({"input"});
  peer->close();
  peer->close();
  // The shutdown flag is read only after this wait, since close() may return before the transport
  // has been shut down.
  ASSERT_TRUE(WebRtcPeer::waitForClosedPeers(std::chrono::seconds(20)));
  EXPECT_TRUE(stack->shutDown);
  // Late events may still come from the stack after the close. They must neither fire a slot nor
  // reach the recorder.
  stack->events.message(ids["input"], WebRtcPayload::kText, R"({"late":true})");
  stack->events.channelClosed(ids["input"]);
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(log.inputClosed, 0);
  peer->sendInput({{"type", "after-close"}});
  EXPECT_TRUE(sentOn(ids["input"]).empty());

  // A peer that never connected has nothing to close.
  WebRtcPeer idle(true);
  idle.close();
}

TEST_F(WebRtcRoutingTest, ThrowingJsonSlotLosesOnlyItsMessage) {
  auto peer = makePeer(false);
  int calls = 0;
  peer->onInputMessage = [&](const json&) {
    ++calls;
    throw std::runtime_error("owner bug");
  };
  ASSERT_TRUE(peer->createPeerConnection());
  auto ids = announce({"input"});
  // The event is fired straight from the test, so an exception that got out of the peer would fail
  // the test here.
  stack->events.message(ids["input"], WebRtcPayload::kText, R"({"a":1})");
  stack->events.message(ids["input"], WebRtcPayload::kText, R"({"a":2})");
  // The second call shows that the first throw neither closed the channel nor cut off its slot.
  EXPECT_EQ(calls, 2);
}

TEST(WebRtcTextAssembler, JoinsPiecesUntilTheWholeParses) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<json> out;  // in order
    // Bytes that must still be held once the last piece is in; 0 when nothing is waiting.
    size_t pendingAfter;
  };
  const std::string big(100000, 'x');
  // 100035 bytes in all, so the three pieces below hold 65536, 30000 and 4499. Both cuts fall
  // inside the run of x, where no piece is valid JSON by itself.
  const std::string whole = json({{"type", "clipboard-sync"}, {"text", big}}).dump();
  // The cases part a prefix that may still grow from text that cannot become JSON. {"a": is 5
  // bytes and stays pending, "hello" must not block the message after it, and "tr" must count as
  // an unfinished true, not as an error.
  const std::vector<Case> cases = {
      {"whole message", {R"({"a":1})"}, {json{{"a", 1}}}, 0},
      {"three pieces",
       {whole.substr(0, 65536), whole.substr(65536, 30000), whole.substr(95536)},
       {json::parse(whole)},
       0},
      {"truncated text then a whole one", {"{", R"({"b":2})"}, {json{{"b", 2}}}, 0},
      {"prefix left waiting", {R"({"a":)"}, {}, 5},
      {"not JSON", {"hello", R"({"c":3})"}, {json{{"c", 3}}}, 0},
      {"a split inside a literal", {R"({"t":tr)", R"(ue})"}, {json{{"t", true}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new assembler for each case, so that bytes left pending by one cannot reach the next.
    WebRtcTextAssembler assembler;
    std::vector<json> out;
    for (const std::string& piece : c.pieces) {
      // push returns a value only when the text is complete; an empty result means that it is
      // waiting or has dropped something.
      if (auto value = assembler.push(piece, "clipboard")) out.push_back(*value);
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(assembler.pendingBytes(), c.pendingAfter);
  }
}

TEST(WebRtcTextAssembler, DropsAMessageOverTheBoundWithALogLine) {
  LogCapture lines;
  WebRtcTextAssembler assembler;
  // 300011 bytes with the JSON around the text. Four pieces of 65536 make exactly 262144, so the
  // fifth, of 37867, is the one that goes over the bound.
  const std::string text = json({{"text", std::string(300000, 'y')}}).dump();
  for (size_t at = 0; at < text.size(); at += 65536) {
    EXPECT_FALSE(assembler.push(text.substr(at, 65536), "clipboard"));
  }
  EXPECT_LE(assembler.pendingBytes(), WebRtcTextAssembler::kMaxMessageBytes);
  EXPECT_TRUE(lines.contains("Text message on clipboard over 262144 bytes — dropped"));
  // After the drop the assembler must take a new message, with nothing of the old one in front of
  // it.
  EXPECT_EQ(assembler.push(R"({"next":1})", "clipboard"), json({{"next", 1}}));
}

}  // namespace
}  // namespace quendix::net
