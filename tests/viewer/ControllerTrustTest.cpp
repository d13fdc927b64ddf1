// A host that lies: tiny or huge screen sizes, sub-displays nobody asked for, display indices
// it never announced, sound the user turned off, and messages racing the viewer's disconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/AudioPlayer.h"
#include "viewer/ControlFields.h"
#include "viewer/ControlTestSupport.h"
#include "viewer/CursorShapeRaster.h"
#include "viewer/ViewerControllerTestSupport.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// ---- Cursor scale and screen sizes ----

TEST(CursorRasterTrust, RasterStaysSmallWhateverTheScreenClaims) {
  struct Case {
    uint32_t side;
    int32_t remote;
    int32_t render;
    int32_t maxSide;
  };
  const Case cases[] = {
      {512, 1, 1920, kMaxCursorRasterSide},   // asked for 983,040 px a side
      {32, 1, 1920, 32 * 4},                  // the scale is capped
      {512, 16, 16384, kMaxCursorRasterSide},
      {32, 1920, 960, 16},                    // an ordinary downscale is unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    // Both axes get the same sizes, so one maxSide serves width and height. In the second row the
    // ratio is 1920, but the scale stops at 4 and 32 px becomes at most 128.
    const CursorRaster r =
        cursorRasterGeometry(c.side, c.side, 5, 5, c.remote, c.remote, c.render, c.render);
    EXPECT_GE(r.rasterWidth, 1);
    EXPECT_LE(r.rasterWidth, c.maxSide);
    EXPECT_LE(r.rasterHeight, c.maxSide);
    EXPECT_LT(r.hotspotX, r.rasterWidth);
  }
  EXPECT_EQ(cursorRasterGeometry(32, 32, 5, 5, 1920, 1080, 960, 540).rasterWidth, 16);
  // Asked directly for an oversized raster, nothing is allocated.
  const std::vector<uint8_t> pixels(32 * 32 * 4, 0x80);
  // The 32x32 source is complete, so it is the 2048x2048 target that is refused. The 64x64 call
  // below takes the same source and succeeds.
  EXPECT_TRUE(premultiplyAndResize(pixels, 32, 32, 2048, 2048).empty());
  EXPECT_EQ(premultiplyAndResize(pixels, 32, 32, 64, 64).size(), 64u * 64u * 4u);
}

class ControlTrustTest : public testing::ControlFixture {};

// Both bounds are inclusive: 16 and 16384 are taken, 15 and 16385 are not, and one bad side
// rejects the pair. A rejected size leaves the last good one in place.
TEST_F(ControlTrustTest, ScreenInfoSizeOutsideBoundsIsIgnored) {
  send(R"({"type":"screen-info","width":1920,"height":1080,"platform":"linux"})");
  const struct {
    int32_t width, height;
    bool taken;
  } cases[] = {{1, 1, false},         {15, 1080, false},     {1920, 16385, false},
               {-5, 1080, false},     {16, 16, true},        {16384, 16384, true},
               {2560, 1440, true}};
  int32_t width = 1920, height = 1080;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    send(json{{"type", "screen-info"}, {"width", c.width}, {"height", c.height},
              {"platform", "mac"}});
    if (c.taken) width = c.width, height = c.height;
    EXPECT_EQ(handler->remoteWidth(), width);
    EXPECT_EQ(handler->remoteHeight(), height);
    // The first message said linux and the first row has a bad size, so mac here shows the
    // platform is taken even when the size is not.
    EXPECT_EQ(handler->remotePlatform(), "mac");
  }
  // The rejections above came within one second: one line about them.
  size_t lines = 0;
  for (const std::string& line : logs) lines += line.rfind("Screen info size", 0) == 0;
  EXPECT_EQ(lines, 1u);
}

// ---- Sub-displays ----

TEST_F(ControlTrustTest, MultimonitorActiveOpensNothingUnasked) {
  send(R"({"type":"display-list","displays":[{"index":0},{"index":1},{"index":2}]})");
  clearRecords();
  // Displays 1 and 2 are announced, so the only ground for ignoring them is that the viewer did
  // not send request-multimonitor.
  send(R"({"type":"multimonitor-active","mainDisplayIndex":0,"displays":[
       {"displayIndex":1,"logicalId":1},{"displayIndex":2,"logicalId":2}]})");
  EXPECT_TRUE(events.empty());
  // An empty list (the host ending multi-monitor) always passes: it only closes windows.
  send(R"({"type":"multimonitor-active","displays":[]})");
  EXPECT_EQ(events, (Strings{"applySubDisplayMap {}", "onSubDisplays []"}));
}

TEST_F(ControlTrustTest, MultimonitorActiveOnlyForAnnouncedDisplaysAtMostSixteen) {
  multiMonitorSeparate = true;  // the viewer asks on the display list
  send(R"({"type":"display-list","displays":[{"index":0},{"index":1},{"index":2}]})");
  // The request must be on record first: without it the list below would be ignored as in the test
  // above, and its limits would not be reached.
  ASSERT_EQ(events.back(), R"(sendInput {"type":"request-multimonitor"})");
  clearRecords();
  json entries = json::array();
  // i % 300 repeats each display: display 1 arrives with logicalId 1, 301, 601 and so on. Only its
  // first entry survives below, display 0 is left out as the main one, and 3 to 299 were not
  // announced.
  for (int i = 0; i < 5000; ++i) entries.push_back({{"displayIndex", i % 300}, {"logicalId", i}});
  send(json{{"type", "multimonitor-active"}, {"mainDisplayIndex", 0}, {"displays", entries}});
  EXPECT_EQ(events,
            (Strings{"applySubDisplayMap {1->1;2->2;}", "onSubDisplays [1/1  0x0;2/2  0x0;]"}));

  // A display list is kept to sixteen entries.
  json many = json::array();
  for (int i = 0; i < 40; ++i) many.push_back({{"index", i}});
  send(json{{"type", "display-list"}, {"displays", many}});
  EXPECT_EQ(topology().displays().size(), DisplayTopology::kMaxDisplays);
  clearRecords();
  // Gives each entry its own display index, 0 to 4999, so duplicates no longer thin the list and
  // the sixteen kept displays set the limit.
  for (auto& e : entries) e["displayIndex"] = e["logicalId"];
  send(json{{"type", "multimonitor-active"}, {"mainDisplayIndex", 0}, {"displays", entries}});
  ASSERT_EQ(events.size(), 2u);
  // Each window entry in the onSubDisplays text ends with a semicolon, so counting them counts
  // windows: sixteen kept displays less the main one.
  EXPECT_EQ(std::count(events[1].begin(), events[1].end(), ';'), 15);  // displays 1..15
}

// ---- Cursor state per display ----

TEST_F(ControlTrustTest, CursorStateKeptOnlyForKnownDisplays) {
  CommittedCursorShape shape;
  shape.revision = 3;
  shape.width = shape.height = 2;
  shape.pixels.assign(16, 0xFF);
  // Before any display list: the first sixteen indices.
  send(R"({"type":"remote-cursor","x":1,"y":2,"displayIndex":3})");
  send(R"({"type":"remote-cursor","x":1,"y":2,"displayIndex":900000})");
  EXPECT_TRUE(topology().cursorState(3).position.has_value());
  EXPECT_FALSE(topology().cursorState(900000).position.has_value());
  EXPECT_TRUE(topology().commitCursorShape(3, shape));
  EXPECT_FALSE(topology().commitCursorShape(-7, shape));
  EXPECT_FALSE(topology().getCommittedCursorShape(-7));

  // A display list narrows it to the displays it names; state of others is dropped.
  send(R"({"type":"display-list","displays":[{"index":0},{"index":1}]})");
  // Display 3 held a position and a shape until now. The new list names 0 and 1 only, so both go.
  EXPECT_FALSE(topology().cursorState(3).position.has_value());
  EXPECT_FALSE(topology().getCommittedCursorShape(3));
  json states = json::array();
  for (int i = 0; i < 2000; ++i) states.push_back({{"displayIndex", i}, {"x", i}, {"visible", true}});
  send(json{{"type", "cursor-state-sync"}, {"states", states}});
  EXPECT_TRUE(topology().cursorState(1).position.has_value());
  EXPECT_FALSE(topology().cursorState(2).position.has_value());
  EXPECT_FALSE(topology().cursorState(1999).position.has_value());
  EXPECT_FALSE(topology().commitCursorShape(5, shape));
  EXPECT_TRUE(topology().commitCursorShape(1, shape));
  EXPECT_TRUE(topology().getCommittedCursorShape(1));
}

// ---- Audio the user turned off ----

TEST_F(ControlTrustTest, AudioStartedOpensNoPlayerWhenAudioIsOff) {
  // The same message is sent twice and only audioWanted changes, so the flag alone decides. The
  // player starts before the viewer is told that audio is active.
  audioWanted = false;
  send(R"({"type":"audio-started","sampleRate":48000,"channels":2})");
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(handler->audioActive());
  audioWanted = true;
  send(R"({"type":"audio-started","sampleRate":48000,"channels":2})");
  EXPECT_EQ(events, (Strings{"startAudio 48000 2", "onAudioActive 1"}));
}

// ---- The controller ----

class FakePlayer final : public channels::AudioPlayer {
 public:
  bool start(int32_t, int32_t) override { return running = true; }
  void stop() override { running = false; }
  bool isRunning() const override { return running.load(); }
  std::atomic<bool> running{false};
};

// Drives a whole controller, whose control worker handles messages on its own thread. A check
// right after onControlMessage could run too early, hence handleAndWait.
class ControllerTrustTest : public test::ControllerFixture {
 protected:
  // Handled in order by the control worker: once the pong is out, `message` was handled.
  bool handleAndWait(const json& message) {
    // A new number for each call keeps a pong from an earlier call from ending this wait.
    const int seq = ++pings;
    peer().events.onControlMessage(message);
    peer().events.onControlMessage(json{{"type", "rtt-ping"}, {"seq", seq}, {"hostTime", 1}});
    // nlohmann::json sorts object keys by default, so dump gives the same text whatever order the
    // reply was built in, and a plain string comparison is enough.
    const std::string pong = json{{"hostTime", 1}, {"seq", seq}, {"type", "rtt-pong"}}.dump();
    for (int i = 0; i < 500; ++i) {
      for (const std::string& sent : peer().sentOn("input")) {
        if (sent == pong) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int pings = 0;
};

// The setting gives only the starting state. The user's own request-audio then allows a player,
// and stop-audio forbids it again, so a later audio-started from the host opens nothing.
TEST_F(ControllerTrustTest, AudioOffInSettingsOpensNoPlayerUntilTheUserAsks) {
  std::atomic<int> made{0};
  controller->makeAudioPlayer = [&] {
    ++made;
    return std::make_shared<FakePlayer>();
  };
  SettingsData settings;
  settings.audioStreaming = false;
  openSession(settings);
  const json started = {{"type", "audio-started"}, {"sampleRate", 48000}, {"channels", 2}};
  ASSERT_TRUE(handleAndWait(started));
  EXPECT_EQ(made.load(), 0);
  EXPECT_FALSE(controller->audioPlayer());

  controller->sendJson({{"type", "request-audio"}, {"deviceId", "d1"}});
  ASSERT_TRUE(handleAndWait(started));
  EXPECT_EQ(made.load(), 1);
  EXPECT_TRUE(controller->audioPlayer());

  controller->sendJson({{"type", "stop-audio"}});
  ASSERT_TRUE(handleAndWait({{"type", "audio-stopped"}}));
  ASSERT_TRUE(handleAndWait(started));
  EXPECT_EQ(made.load(), 1);
  // The factory refers to the local counter, so the session ends while that counter still exists.
  controller->disconnect();
}

// Forces the overlap: the worker signals from inside the factory, the test then starts disconnect,
// and the factory returns its player some 150 ms later. That late player must not be kept.
TEST_F(ControllerTrustTest, AudioStartedInFlightDuringDisconnectLeavesNoPlayer) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  std::atomic<bool> disconnecting{false};
  controller->makeAudioPlayer = [&]() -> std::shared_ptr<channels::AudioPlayer> {
    {
      std::lock_guard lock(mutex);
      entered = true;
    }
    cv.notify_all();
    while (!disconnecting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Still building the player while disconnect runs its stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return std::make_shared<FakePlayer>();
  };
  SettingsData settings;
  settings.audioStreaming = true;
  openSession(settings);
  // Sent without handleAndWait: the worker sits in the factory until disconnecting is set, so no
  // pong could come.
  peer().events.onControlMessage({{"type", "audio-started"}, {"sampleRate", 48000}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  disconnecting = true;
  controller->disconnect();
  EXPECT_FALSE(controller->audioPlayer());
  EXPECT_FALSE(controller->anyThreadJoinable());
}

TEST_F(ControllerTrustTest, DatagramsOfUnannouncedSlotsOpenNoSubDisplay) {
  int frames = 0;
  controller->slots.onSubViewerFrame = [&](int, int, const uint8_t*, unsigned, bool, int, int) {
    ++frames;
  };
  const net::ViewerUdpHooks hooks = controller->makeUdpHooks();
  std::vector<uint8_t> datagram(200, 0x11);
  // 1 to 255 are the values a uint8_t can hold apart from 0, which is not tried here. The slot
  // goes into the first byte and is also passed as an argument.
  for (int slot = 1; slot < 256; ++slot) {
    datagram[0] = static_cast<uint8_t>(slot);
    hooks.subDisplayVideo(static_cast<uint8_t>(slot), datagram.data(), datagram.size());
  }
  {
    std::lock_guard lock(controller->receivePipeline().mutex);
    EXPECT_TRUE(controller->receivePipeline().secondary.empty());
    EXPECT_TRUE(controller->receivePipeline().runtimes.empty());
    controller->receivePipeline().logicalToPhysical = {{4, 2}};
  }
  hooks.subDisplayVideo(4, datagram.data(), datagram.size());
  hooks.subDisplayVideo(5, datagram.data(), datagram.size());
  std::lock_guard lock(controller->receivePipeline().mutex);
  // Only logical 4 is mapped, so 5 leaves no trace. The entry is keyed by the logical id 4, not by
  // physical display 2.
  EXPECT_EQ(controller->receivePipeline().secondary.size(), 1u);
  EXPECT_EQ(controller->receivePipeline().secondary.count(4), 1u);
  EXPECT_EQ(controller->receivePipeline().runtimes.size(), 1u);
  EXPECT_EQ(frames, 0);
}

// ---- Nesting ----

json nested(size_t depth) {
  // Parsed, not built by recursion; the parser and the destructor do not recurse.
  return json::parse(std::string(depth, '[') + std::string(depth, ']'));
}

// The limit is inclusive: kMaxMessageDepth nested arrays pass and one more fails. A plain number
// has no nesting and passes. The 125000 case needs a check that does not recurse per level, or the
// stack could run out.
TEST(DataChannelDepth, WithinDepthWalksAnyDepth) {
  EXPECT_TRUE(fields::withinDepth(json::parse(R"({"type":"display-list","displays":[{"index":0}]})")));
  EXPECT_TRUE(fields::withinDepth(42));
  EXPECT_TRUE(fields::withinDepth(nested(fields::kMaxMessageDepth)));
  EXPECT_FALSE(fields::withinDepth(nested(fields::kMaxMessageDepth + 1)));
  EXPECT_FALSE(fields::withinDepth(nested(125000)));
}

TEST_F(ControllerTrustTest, DeepMessagesFromThePeerAreDropped) {
  test::ViewerLogCapture log;
  openSession();
  json deep = {{"type", "display-list"}, {"displays", nested(125000)}};
  peer().events.onControlMessage(deep);
  peer().events.onInputMessage(deep);
  peer().events.onCursorShapeMessage(deep);
  EXPECT_EQ(controller->controlQueueSize(), 0u);
  EXPECT_EQ(log.count("Message on control dropped: nested deeper than 64 levels"), 1u);
  // A shallow message still goes through.
  ASSERT_TRUE(handleAndWait({{"type", "display-list"}, {"displays", {{{"index", 0}}}}}));
  EXPECT_EQ(controller->controlMessages().topology().displays().size(), 1u);
  controller->disconnect();
}

}  // namespace
}  // namespace quendix::viewer
