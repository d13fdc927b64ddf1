/*
 * Drives a ControlMessageHandler with JSON control messages and compares its effects, recorded as
 * lines of text, with expected lists. A message goes in through send() or handle(), the fixture's
 * hooks and slots turn the resulting calls into `events`, the log sink fills `logs`, and getters
 * on the handler show the state left behind. Short cases sit in a table that gets a new handler
 * for each row; the separate tests cover call order, wrong field types, numeric limits, a throwing
 * hook and empty hooks. Where a whole list is compared, an extra call or log line fails the test
 * just as a missing one does.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "viewer/ControlTestSupport.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;
using testing::ControlFixture;
using Strings = std::vector<std::string>;

// Adds nothing to the fixture; it gives the tests below their suite name.
class ControlMessageHandlerTest : public ControlFixture {};

// `bytes` counts the content alone, not the JSON around it. The letter x needs no escaping, so the
// text has the same length before and after the round trip through dump() and parse().
std::string clipboardMessage(size_t bytes) {
  // Each inner pair starts with a string, so nlohmann::json builds an object from the list and not
  // an array of arrays.
  return json{{"type", "clipboard-sync"}, {"content", std::string(bytes, 'x')}}.dump();
}

// The edge cases of the dispatcher: each case sends its messages to a fresh handler and checks
// the exact hook and slot calls, the exact log lines and, where it matters, the state after.
TEST_F(ControlMessageHandlerTest, EdgeCases) {
  // One row of the table. `events` and `logs` are complete lists in call order, so an empty list
  // asserts that nothing was called or logged. A nullptr in `before` or `check` leaves the
  // std::function empty, and the loop below tests for that before calling it.
  struct Case {
    std::string name;
    std::function<void(ControlMessageHandler&)> before;  // optional
    Strings messages;
    Strings events;
    Strings logs;
    std::function<void(ControlMessageHandler&, platform::FakeClock&)> check;  // optional
  };
  // Rows share no handler state, so they can be reordered or removed, but messages within a row
  // build on each other: the second message often only makes sense after the first has stored
  // something.
  const std::vector<Case> cases = {
      {"missing, empty and unknown types do nothing and log nothing",
       nullptr,
       {R"({})", R"({"type":""})", R"({"type":"no-such-type","width":5})",
        R"({"type":"Rtt-Ping"})", R"({"seq":1,"hostTime":2})"},
       {},
       {},
       nullptr},
      {"first, same and changed encoded video",
       nullptr,
       {R"({"type":"use-encoded-video","width":1920,"height":1080,"codec":"h264"})",
        R"({"type":"use-encoded-video","width":1920,"height":1080,"codec":"h264"})",
        R"({"type":"use-encoded-video","width":1280,"height":720,"codec":"h264"})"},
       {"onVideoStarting 1920x1080", "requestKeyframe -1 first-encoded-video",
        "onVideoStarting 1920x1080", "requestKeyframe -1 same-resolution-reannounce",
        "onVideoStarting 1280x720", "resetPipeline"},
       {"Host activated encoded video: h264 1920x1080", "First encoded video — requesting keyframe",
        "Host activated encoded video: h264 1920x1080",
        "Same resolution re-announce (1920x1080) — keyframe only",
        "Host activated encoded video: h264 1280x720",
        "Resolution changed to 1280x720 — resetting pipeline"},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // The size kept is that of the last message. The repeat of 1920x1080 asked for a keyframe
         // only, while the change to 1280x720 reset the pipeline and made no keyframe request
         // through the hook.
         EXPECT_EQ(h.remoteWidth(), 1280);
         EXPECT_EQ(h.remoteHeight(), 720);
       }},
      {"screen-info of the same size makes the first video a re-announce",
       nullptr,
       {R"({"type":"screen-info","width":1920,"height":1080,"platform":"linux"})",
        R"({"type":"use-encoded-video","width":1920,"height":1080})"},
       {"onVideoStarting 1920x1080", "requestKeyframe -1 same-resolution-reannounce"},
       {"Screen info: 1920x1080 platform=linux", "Host activated encoded video:  1920x1080",
        "Same resolution re-announce (1920x1080) — keyframe only"},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // The size stored by screen-info is what sends the first video message down the
         // re-announce path. That message has no codec, which logs as an empty string and explains
         // the two spaces in the expected line.
         EXPECT_EQ(h.remotePlatform(), "linux");
       }},
      {"a size of 0x0 keeps later 0x0 messages on the first path",
       nullptr,
       {R"({"type":"use-encoded-video"})", R"({"type":"use-encoded-video","width":0})"},
       {"onVideoStarting 0x0", "requestKeyframe -1 first-encoded-video", "onVideoStarting 0x0",
        "requestKeyframe -1 first-encoded-video"},
       {"Host activated encoded video:  0x0", "First encoded video — requesting keyframe",
        "Host activated encoded video:  0x0", "First encoded video — requesting keyframe"},
       nullptr},
      {"rtt-update 40 then 60 smooths to 46",
       nullptr,
       {R"({"type":"rtt-update","rtt":40})", R"({"type":"rtt-update","rtt":60.0})"},
       {"setReceiversRtt 40", "setReceiversRtt 46"},
       {},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // The first sample is taken as it is; the second gives 0.7 * 40 + 0.3 * 60 = 28 + 18 =
         // 46. Starting the average from zero would instead pull the first value well below 40.
         EXPECT_DOUBLE_EQ(h.smoothedRttMs(), 46.0);
       }},
      {"rtt-update missing, zero or negative is ignored",
       nullptr,
       {R"({"type":"rtt-update"})", R"({"type":"rtt-update","rtt":0})",
        R"({"type":"rtt-update","rtt":-12.5})"},
       {},
       {},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // Zero is also the value before any sample, so an ignored message must leave it at zero
         // and must not call setReceiversRtt.
         EXPECT_EQ(h.smoothedRttMs(), 0.0);
       }},
      {"an absurd RTT is clamped to 10 s before it is stored",
       nullptr,
       {R"({"type":"rtt-update","rtt":1e300})", R"({"type":"rtt-update","rtt":2.5e300})"},
       {"setReceiversRtt 10000", "setReceiversRtt 10000"},
       {},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // Both samples become 10000 first, and smoothing 10000 with 10000 gives 10000 again.
         // Without the limit the stored average would stay huge for many later samples.
         EXPECT_EQ(h.smoothedRttMs(), 10000.0);
       }},
      {"profile-info 2.5 Mbps stores 2500 kbps",
       nullptr,
       {R"({"type":"profile-info","profileName":"WAN-7","profileTier":7,"profileMbps":2.5,"rttMs":35,"isWan":true})"},
       {"onProfileName WAN-7"},
       {},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // The message carries megabits and the handler keeps kilobits: 2.5 * 1000 = 2500.
         EXPECT_EQ(h.profileKbps(), 2500);
         EXPECT_EQ(h.profileTier(), 7);
         EXPECT_EQ(h.profileRttMs(), 35);
       }},
      {"profile-info rounds half away from zero and skips an empty name",
       nullptr,
       {R"({"type":"profile-info","profileMbps":-2.0625,"profileName":""})"},
       {},
       {},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // -2.0625 * 1000 is exactly -2062.5, and a half goes away from zero, to -2063. Truncation
         // would give -2062. The value is exact in binary, so the tie is a real one.
         EXPECT_EQ(h.profileKbps(), -2063);
       }},
      {"profile-info clamps kbps to int32",
       nullptr,
       {R"({"type":"profile-info","profileMbps":1e300})"},
       {},
       {},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // 1e300 * 1000 is far above 2147483647. The limit has to be applied before the
         // conversion, because converting an out-of-range double to an integer is undefined in
         // C++.
         EXPECT_EQ(h.profileKbps(), std::numeric_limits<int32_t>::max());
       }},
      {"clipboard of exactly 131072 bytes is accepted, 131073 rejected",
       nullptr,
       {clipboardMessage(131072), clipboardMessage(131073)},
       {"setLocalClipboard 131072", "onClipboardText 131072"},
       {"Clipboard received from remote: 131072 chars",
        "Clipboard receive rejected — oversize (131073 bytes)"},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // The limit is 128 * 1024 = 131072 bytes, inclusive. The stored text still has that size
         // after the second message, so a rejected text does not replace the last accepted one.
         EXPECT_EQ(h.lastReceivedClipboard().size(), 131072u);
       }},
      {"clipboard: the echo of our own text and an empty text are dropped silently",
       [](ControlMessageHandler& h) { h.setLastSentClipboard("copied here"); },
       {R"({"type":"clipboard-sync","content":"copied here"})",
        R"({"type":"clipboard-sync","content":""})", R"({"type":"clipboard-sync"})"},
       {},
       {},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // Neither message may count as received. Dropping the echo keeps two synchronised
         // clipboards from sending the same text back and forth.
         EXPECT_EQ(h.lastReceivedClipboard(), "");
       }},
      {"host-capabilities with the burst twice: the second only logs",
       nullptr,
       {R"({"type":"host-capabilities","capabilities":{"initialPermissionBurst":true}})",
        R"({"type":"host-capabilities","capabilities":{"initialPermissionBurst":true}})"},
       {"onFileTransferPermission 0", "requestCursorRepaint host-capabilities-permission-burst",
        "onInputPermission 0"},
       {"Host capability: initialPermissionBurst=true",
        "Host capability: initialPermissionBurst=true"},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // The first burst message closes both gates and reports each closing once. The second
         // adds a log line but no event, so a repeated announcement does not announce the
         // permissions again.
         EXPECT_FALSE(h.canSendRemoteInput());
         EXPECT_FALSE(h.isFileTransferAllowed());
       }},
      {"host-capabilities without the burst, or not an object, changes nothing",
       nullptr,
       {R"({"type":"host-capabilities"})", R"({"type":"host-capabilities","capabilities":[1]})",
        R"({"type":"host-capabilities","capabilities":{"initialPermissionBurst":false}})",
        R"({"type":"host-capabilities","capabilities":{}})"},
       {},
       {},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // Four shapes are covered: no capabilities, an array in their place, an explicit false
         // and an empty object. All of them leave the flag false without being dropped as errors.
         EXPECT_FALSE(h.initialPermissionBurst());
       }},
      {"input-control without granted grants; file-transfer-permission without enabled enables",
       nullptr,
       {R"({"type":"host-capabilities","capabilities":{"initialPermissionBurst":true}})",
        R"({"type":"input-control"})", R"({"type":"file-transfer-permission"})"},
       {"onFileTransferPermission 0", "requestCursorRepaint host-capabilities-permission-burst",
        "onInputPermission 0", "requestCursorRepaint input-control-permission",
        "onInputPermission 1", "onFileTransferPermission 1"},
       {"Host capability: initialPermissionBurst=true",
        "Input-control permission: ALLOWED (was ALLOWED)",
        "File-transfer permission: ALLOWED (was ALLOWED)"},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // The burst has closed both gates, so these two checks show that the later messages
         // opened them. An absent `granted` or `enabled` counts as true.
         EXPECT_TRUE(h.canSendRemoteInput());
         EXPECT_TRUE(h.isFileTransferAllowed());
       }},
      {"input-control denied without the burst still closes nothing",
       nullptr,
       {R"({"type":"input-control","granted":false})",
        R"({"type":"file-transfer-permission","enabled":false})"},
       {"onInputPermission 1", "onFileTransferPermission 1"},
       {"Input-control permission: BLOCKED (was ALLOWED)",
        "File-transfer permission: BLOCKED (was ALLOWED)"},
       nullptr},
      {"local override with holdMs 0 or negative does not close the gate",
       nullptr,
       {R"({"type":"host-local-input-override","active":true,"holdMs":0})",
        R"({"type":"host-local-input-override","active":true,"holdMs":-50})"},
       {"onInputPermission 1", "onInputPermission 1"},
       {"Host-local input override: ACTIVE holdMs=0",
        "Host-local input override: ACTIVE holdMs=-50"},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // A hold that is not positive closes nothing, even though `active` is true. The
         // permission slot is still called, with 1, once for each message.
         EXPECT_TRUE(h.canSendRemoteInput());
       }},
      {"local override of 3000 ms closes the gate for 3 s, then it reopens by itself",
       nullptr,
       {R"({"type":"host-local-input-override","active":true,"holdMs":3000})"},
       {"requestCursorRepaint host-local-input-override", "onInputPermission 0"},
       {"Host-local input override: ACTIVE holdMs=3000"},
       [](ControlMessageHandler& h, platform::FakeClock& clock) {
         // The hold ends at exactly 3000 ms: closed at 2999, open one step later, with no further
         // message. The events were compared before this check runs, so calls made while the clock
         // advances are not part of the expected list.
         EXPECT_FALSE(h.canSendRemoteInput());
         clock.advanceMs(2999);
         EXPECT_FALSE(h.canSendRemoteInput());
         clock.advanceMs(1);
         EXPECT_TRUE(h.canSendRemoteInput());
       }},
      {"local override cleared early reopens the gate",
       nullptr,
       {R"({"type":"host-local-input-override","active":true,"holdMs":3000})",
        R"({"type":"host-local-input-override","active":false,"holdMs":3000})"},
       {"requestCursorRepaint host-local-input-override", "onInputPermission 0",
        "requestCursorRepaint host-local-input-override", "onInputPermission 1"},
       {"Host-local input override: ACTIVE holdMs=3000",
        "Host-local input override: CLEAR holdMs=3000"},
       [](ControlMessageHandler& h, platform::FakeClock&) {
         // The clock has not moved, so it is the clearing message that opens the gate. Its holdMs
         // of 3000 has no effect when `active` is false.
         EXPECT_TRUE(h.canSendRemoteInput());
       }},
      {"audio-started replaces a running player; audio-stopped stops it",
       nullptr,
       {R"({"type":"audio-started"})",
        R"({"type":"audio-started","sampleRate":44100,"channels":1})",
        R"({"type":"audio-stopped"})"},
       {"startAudio 48000 2", "onAudioActive 1", "startAudio 44100 1", "onAudioActive 1",
        "stopAudio", "onAudioActive 0"},
       {"Audio started: 48000Hz 2ch", "Audio started: 44100Hz 1ch", "Audio stopped by host"},
       [](ControlMessageHandler& h, platform::FakeClock&) { EXPECT_FALSE(h.audioActive()); }},
      {"audio-stopped without a player only logs and reports false",
       nullptr,
       {R"({"type":"audio-stopped"})"},
       {"stopAudio", "onAudioActive 0"},
       {"Audio stopped by host"},
       nullptr},
  };

  // gtest has already run SetUp() once, so each row tears that down and sets up again, and the
  // last SetUp() is matched by gtest's own TearDown(). This replaces the handler, records and
  // slots, but not the clock: time advanced in one row stays advanced for the next, so a check
  // must use relative steps and not absolute times.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Runs after the records were cleared, so anything this step calls or logs counts towards the
    // expected lists.
    if (c.before) c.before(*handler);
    for (const std::string& m : c.messages) send(m);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(logs, c.logs);
    // Comes last because a check may move the clock or change the handler, which must not disturb
    // the two comparisons above.
    if (c.check) c.check(*handler, clock);
  }
}

// The numbers must come back digit for digit. 4294967296 is 2^32 and would become 0 in 32 bits;
// 18446744073709551615 is 2^64 - 1 and would be rounded if it passed through a double;
// -9223372036854775808 is the lowest int64. Missing fields are echoed as 0. The expected keys are
// in alphabetical order because nlohmann::json keeps object keys sorted by default.
TEST_F(ControlMessageHandlerTest, RttPongEchoesThePingAtFullWidth) {
  struct Case {
    const char* ping;
    const char* pong;
  };
  const Case cases[] = {
      {R"({"type":"rtt-ping","seq":7,"hostTime":123456789012345})",
       R"({"hostTime":123456789012345,"seq":7,"type":"rtt-pong"})"},
      {R"({"type":"rtt-ping"})", R"({"hostTime":0,"seq":0,"type":"rtt-pong"})"},
      {R"({"type":"rtt-ping","seq":4294967296,"hostTime":18446744073709551615})",
       R"({"hostTime":18446744073709551615,"seq":4294967296,"type":"rtt-pong"})"},
      {R"({"type":"rtt-ping","seq":-3,"hostTime":-9223372036854775808})",
       R"({"hostTime":-9223372036854775808,"seq":-3,"type":"rtt-pong"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ping);
    // One handler serves all the pings, so the records of the previous one have to go first.
    clearRecords();
    send(std::string(c.ping));
    EXPECT_EQ(events, Strings{std::string("sendInput ") + c.pong});
    EXPECT_TRUE(logs.empty());
  }
}

TEST_F(ControlMessageHandlerTest, PipelineResetRunsTheFullResetInOrder) {
  // Moves the clock off its starting value, so the time passed on can be recognised: 1500 below is
  // the 1000 the fake clock starts from plus these 500 ms.
  clock.advanceMs(500);
  send(R"({"type":"pipeline-reset"})");
  // The order matters: the decoder reset is requested and the freeze entered before the decode
  // thread is woken, so the thread finds both in place, and the keyframe is requested last. The
  // parentheses around Strings are needed because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(events, (Strings{"resetReceivePath", "resetFeedbackCounters", "requestDecoderReset",
                             "enterPrimaryAkf 3 pipeline-reset at=1500", "wakeDecodeThread",
                             "requestKeyframe -1 pipeline-reset"}));
  EXPECT_EQ(logs,
            (Strings{"Received pipeline-reset from host — full reset (FEC + decoder + AKF + IDR "
                     "request)",
                     "PRIMARY-AKF enter: pipeline-reset — freezing until keyframe"}));
}

TEST_F(ControlMessageHandlerTest, ViewPausedWakesTheDecoderOnlyWhenPausing) {
  send(R"({"type":"view-paused","paused":true})");
  EXPECT_TRUE(handler->videoPausedByHost());
  send(R"({"type":"view-paused","paused":false})");
  EXPECT_FALSE(handler->videoPausedByHost());
  // Two messages but one event: resuming changes the flag and logs, and does not wake the thread.
  EXPECT_EQ(events, Strings{"wakeDecodeThread"});
  EXPECT_EQ(logs, (Strings{"Host video pause: PAUSED", "Host video pause: RESUMED"}));
}

TEST_F(ControlMessageHandlerTest, UdpEndpointStoresTheEpochBeforeStartingTheTransport) {
  // The line break in the raw string falls between JSON tokens, where the parser skips it as
  // whitespace.
  send(R"({"type":"udp-endpoint","localAddress":"10.0.0.2","localPort":5000,
           "address":"203.0.113.5","port":6000,"transportEpoch":4294967295})");
  // `stored` is read back from the handler while the hook is running. If the transport were
  // started first, it would show the old epoch, 0, and not 4294967295, the largest uint32.
  EXPECT_EQ(events,
            Strings{"startUdpReceiver 10.0.0.2:5000 203.0.113.5:6000 epoch=4294967295 "
                    "stored=4294967295"});
  EXPECT_EQ(logs, Strings{"Host UDP endpoint: local=10.0.0.2:5000 pub=203.0.113.5:6000 "
                          "transportEpoch=4294967295"});
  clearRecords();
  // Absent fields become empty strings and zeros, and the epoch is overwritten too: it goes from
  // 4294967295 back to 0 and is not kept from the earlier message.
  send(R"({"type":"udp-endpoint"})");
  EXPECT_EQ(events, Strings{"startUdpReceiver :0 :0 epoch=0 stored=0"});
}

TEST_F(ControlMessageHandlerTest, ProbeAckEndsTheResends) {
  send(R"({"type":"probe-ack"})");
  // Leaves no event and no log line, so the lists below hold only what probe-ack caused.
  send(R"({"type":"udp-host-stats","lossRate":0.5})");
  EXPECT_EQ(events, Strings{"onProbeAck"});
  EXPECT_EQ(logs, Strings{"Probe: received probe-ack from host — retry stopped"});
}

TEST_F(ControlMessageHandlerTest, AudioDevices) {
  // The empty object is kept as a device with an empty id and name that is not the default,
  // recorded as "/;".
  send(R"({"type":"audio-devices","devices":[{"id":"a","name":"Speakers","isDefault":true},{}]})");
  send(R"({"type":"audio-devices"})");
  // An object where the array belongs counts as an empty list; it is not dropped, unlike a wrong
  // type inside an array entry.
  send(R"({"type":"audio-devices","devices":{"id":"a"}})");
  EXPECT_EQ(events, (Strings{"onAudioDevices [a/Speakers*;/;]", "onAudioDevices []",
                             "onAudioDevices []"}));
  EXPECT_EQ(logs, Strings(3, "Received audio device list from host"));

  clearRecords();
  // Takes effect on the handler that already exists, since it uses the fixture's slots and not a
  // copy of its own. The log line must still appear without a slot.
  slots.onAudioDevices = nullptr;
  send(R"({"type":"audio-devices","devices":[]})");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(logs, Strings{"Received audio device list from host"});
}

TEST_F(ControlMessageHandlerTest, ClipboardSkippedWhenSyncIsOff) {
  // The hook reads this member when it is called, so it can be changed after the handler was
  // built.
  clipboardSync = false;
  send(R"({"type":"clipboard-sync","content":"hello"})");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(logs, Strings{"Clipboard receive skipped — disabled for this session"});
  EXPECT_EQ(handler->lastReceivedClipboard(), "");
}

TEST_F(ControlMessageHandlerTest, ResolutionState) {
  send(R"({"type":"resolution-state","enabled":true,"applied":true,"ownerSession":true,
           "canControlResolution":true,"ownerViewerName":"Ayla","currentWidth":2560,
           "currentHeight":1440,"currentUnits":"physical-pixels","reason":"matched"})");
  EXPECT_TRUE(handler->matchResolutionOn());
  // A copy, so the second message cannot change the values checked here. `restorable` was not sent
  // and therefore reads false.
  const ResolutionState s = handler->resolutionState();
  EXPECT_TRUE(s.ownerSession);
  EXPECT_FALSE(s.restorable);
  EXPECT_EQ(s.ownerViewerName, "Ayla");
  EXPECT_EQ(s.currentWidth, 2560);
  EXPECT_EQ(s.currentHeight, 1440);
  EXPECT_EQ(s.currentUnits, "physical-pixels");

  // `enabled` alone is not enough for matchResolutionOn(); `applied` must be true as well. The
  // message replaces the whole state, so the owner's name from the first one is gone and not
  // carried over.
  send(R"({"type":"resolution-state","enabled":true,"applied":false})");
  EXPECT_FALSE(handler->matchResolutionOn());
  EXPECT_EQ(handler->resolutionState().ownerViewerName, "");
  EXPECT_EQ(events, Strings(2, "onResolutionState"));
  EXPECT_EQ(logs,
            (Strings{"resolution-state: enabled=1 applied=1 owner=1 canControl=1 reason=matched",
                     "resolution-state: enabled=1 applied=0 owner=0 canControl=0 reason="}));
}

// A field of the wrong JSON type drops that one message with a log line and changes nothing;
// the next message is handled as usual.
TEST_F(ControlMessageHandlerTest, WrongTypedFieldDropsOnlyThatMessage) {
  // Each entry must be valid JSON, because send() parses it outside the handler and a parse error
  // would end the test. Several entries pair a good field with a bad one, such as width 1920 with
  // a null height, to show that the good one is not stored either. The last two are not objects at
  // all.
  const char* bad[] = {
      R"({"type":"screen-info","width":"1920","height":1080})",
      R"({"type":"screen-info","width":1920,"height":null})",
      R"({"type":"use-encoded-video","width":[1920],"height":1080})",
      R"({"type":"rtt-ping","seq":1,"hostTime":"123"})",
      R"({"type":"rtt-update","rtt":"40"})",
      R"({"type":"udp-endpoint","localAddress":5,"port":6000})",
      R"({"type":"input-control","granted":1})",
      R"({"type":"clipboard-sync","content":{"text":"x"}})",
      R"({"type":"audio-devices","devices":[{"id":7}]})",
      R"({"type":"audio-devices","devices":[3]})",
      R"({"type":"resolution-state","enabled":true,"applied":true,"error":false})",
      R"({"type":"host-capabilities","capabilities":{"initialPermissionBurst":"yes"}})",
      R"({"type":"display-list","activeIndex":1,"displays":[{"index":"0"}]})",
      R"({"type":"remote-cursor","x":1,"y":2,"visible":1})",
      R"({"type":"multimonitor-active","displays":[{"displayIndex":1,"name":3}]})",
      R"({"type":"cursor-state-sync","states":[{"displayIndex":0,"x":"1"}]})",
      R"({"type":7})",
      R"([1,2,3])",
      R"("rtt-ping")",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    clearRecords();
    send(std::string(text));
    EXPECT_TRUE(events.empty());
    // Has to be an ASSERT: the next line reads logs[0], which does not exist if nothing was
    // logged.
    ASSERT_EQ(logs.size(), 1u);
    // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
    // the line starts with this prefix.
    EXPECT_EQ(logs[0].rfind("Control message dropped: ", 0), 0u) << logs[0];
  }
  // The same handler took all the bad messages, so these defaults show that none of them was
  // partly applied. The display-list entry, for one, had a valid activeIndex of 1, yet the active
  // display is still 0: fields must be read completely before any of them is stored.
  EXPECT_EQ(handler->remoteWidth(), 0);
  EXPECT_EQ(handler->smoothedRttMs(), 0.0);
  EXPECT_EQ(handler->transportEpoch(), 0u);
  EXPECT_FALSE(handler->matchResolutionOn());
  EXPECT_FALSE(handler->initialPermissionBurst());
  EXPECT_EQ(handler->topology().activeDisplayIndex(), 0);
  EXPECT_TRUE(handler->topology().displays().empty());
  EXPECT_FALSE(handler->topology().cursorState(0).position.has_value());

  clearRecords();
  send(R"({"type":"rtt-ping","seq":1,"hostTime":2})");
  EXPECT_EQ(events, Strings{R"(sendInput {"hostTime":2,"seq":1,"type":"rtt-pong"})"});
}

TEST_F(ControlMessageHandlerTest, NumbersOutOfRangeSaturate) {
  // Both numbers are outside int32. Keeping the low 32 bits of 4294967296 would give 0, not the
  // maximum expected here.
  send(R"({"type":"use-encoded-video","width":4294967296,"height":-1e30})");
  EXPECT_EQ(handler->remoteWidth(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(handler->remoteHeight(), std::numeric_limits<int32_t>::min());
  // Fractions are cut towards zero: 1919.9 becomes 1919 and not 1920, and -0.5 becomes 0.
  send(R"({"type":"use-encoded-video","width":1919.9,"height":-0.5})");
  EXPECT_EQ(handler->remoteWidth(), 1919);
  EXPECT_EQ(handler->remoteHeight(), 0);
  // The epoch is unsigned, so its lower limit is 0; wrapping would turn -4 into 4294967292.
  send(R"({"type":"udp-endpoint","transportEpoch":-4})");
  EXPECT_EQ(handler->transportEpoch(), 0u);
}

TEST_F(ControlMessageHandlerTest, ThrowingHookDropsTheMessageAndKeepsGoing) {
  ControlHooks hooks = recordingHooks();
  // Replaced before the handler is built, as the handler is given its hooks at construction. This
  // version records nothing, so the ping leaves no event.
  hooks.sendInput = [](const json&) { throw std::runtime_error("channel gone"); };
  handler = std::make_unique<ControlMessageHandler>(slots, hooks, clock);
  send(R"({"type":"rtt-ping","seq":1,"hostTime":2})");
  // The line names the message type in quotes and then the exception's own text. The exception
  // must not leave handle(), or the probe-ack after it would never be sent.
  EXPECT_EQ(logs, Strings{"Control message dropped: \"rtt-ping\": channel gone"});
  send(R"({"type":"probe-ack"})");
  EXPECT_EQ(events, Strings{"onProbeAck"});
}

TEST_F(ControlMessageHandlerTest, EmptyHooksAndSlotsAreSkipped) {
  // Declared before `bare` so that it outlives it, since the handler goes on using the slots
  // object it was given.
  ViewerUiSlots noSlots;
  // Calling an empty std::function throws std::bad_function_call, so each hook and slot has to be
  // tested before use. A missed test would show up as a dropped message in the logs checked below.
  ControlMessageHandler bare(noSlots, ControlHooks{}, clock);
  const char* messages[] = {
      R"({"type":"use-encoded-video","width":1,"height":1})",
      R"({"type":"pipeline-reset"})",
      R"({"type":"rtt-ping"})",
      R"({"type":"rtt-update","rtt":10})",
      R"({"type":"audio-started"})",
      R"({"type":"clipboard-sync","content":"x"})",
      R"({"type":"display-list","displays":[{},{"index":1}]})",
      R"({"type":"screen-switched","activeIndex":1})",
      R"({"type":"multimonitor-active","displays":[{"displayIndex":1}]})",
      R"({"type":"remote-cursor","cursorKind":"ibeam"})",
      R"({"type":"cursor-state-sync","states":[{"displayIndex":0,"cursorKind":"wait"}]})",
  };
  // Calls handle() directly because send() goes to the fixture's own handler, which has all its
  // hooks.
  for (const char* m : messages) bare.handle(json::parse(m));
  // State is still updated when nobody listens: the RTT sample is stored, and screen-switched
  // makes display 1 active.
  EXPECT_EQ(bare.smoothedRttMs(), 10.0);
  EXPECT_EQ(bare.topology().activeDisplayIndex(), 1);
  for (const std::string& line : logs) {
    EXPECT_EQ(line.rfind("Control message dropped", 0), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quendix::viewer
