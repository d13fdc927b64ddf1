/*
 * Sends control messages about displays and cursors to the topology and checks what comes of them:
 * the recorded events in order, the log lines, and the state read back through topology(). Records
 * pile up from message to message, so a step that wants only its own calls clearRecords() first.
 * Table tests that need an untouched topology run TearDown() and SetUp() for each case. Slot
 * mapping is also run on its own against a fake made of maps, and cursor shapes are committed
 * directly, at the end from one thread while two others read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "viewer/ControlTestSupport.h"
#include "viewer/DisplayTopology.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;
using testing::ControlFixture;
using Strings = std::vector<std::string>;

class DisplayTopologyTest : public ControlFixture {
 protected:
  // Counts log lines equal to the whole text, not lines that contain it. A reworded log would
  // count 0 and so satisfy the checks that expect none; the cases that expect 1 or more guard the
  // wording.
  size_t countLogs(const std::string& text) const {
    return static_cast<size_t>(std::count(logs.begin(), logs.end(), text));
  }
};

constexpr const char* kTwoDisplays =
    R"({"type":"display-list","activeIndex":0,"displays":[
        {"index":0,"name":"DP-1","width":1920,"height":1080,"left":0,"top":0,"primary":true},
        {"index":1,"name":"HDMI-1","width":1280,"height":1024,"left":1920,"top":0}]})";

TEST_F(DisplayTopologyTest, SignatureOfTwoDisplays) {
  send(std::string(kTwoDisplays));
  // Each display becomes index:widthxheight@left,top, then p1 or p0 for the primary flag, then a
  // semicolon. The name takes no part, which is why a rename is no topology shift in the next
  // test.
  EXPECT_EQ(topology().displaySignature(), "0:1920x1080@0,0p1;1:1280x1024@1920,0p0;");
  const auto list = topology().displays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "HDMI-1");
  EXPECT_EQ(events, Strings{"onDisplayList 2 active=0"});
  EXPECT_EQ(logs, Strings{"Display list: 2 displays, active=0"});

  std::vector<RemoteDisplay> negative(1);
  negative[0].index = 2;
  negative[0].width = 800;
  negative[0].height = 600;
  negative[0].left = -800;
  negative[0].top = -10;
  EXPECT_EQ(displaySignature(negative), "2:800x600@-800,-10p0;");
  EXPECT_EQ(displaySignature({}), "");
}

// A remote cursor is stored before each later list so a clearing is visible.
TEST_F(DisplayTopologyTest, TopologyShiftClearsCursorCachesOnce) {
  const std::string a0 = R"({"index":0,"name":"A","width":1920,"height":1080,"left":0,"top":0,"primary":true})";
  const std::string b0 = R"({"index":1,"name":"B","width":1280,"height":1024,"left":1920,"top":0})";
  auto list = [](const std::vector<std::string>& entries) {
    std::string out = R"({"type":"display-list","displays":[)";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}";
  };
  struct Case {
    const char* name;
    std::string second;
    bool clears;
  };
  // The outcome follows the signature. Moving B from left 1920 to -1280 turns
  // 1:1280x1024@1920,0p0; into 1:1280x1024@-1280,0p0; and clears. A message with no displays, or
  // with an object in place of the array, clears as well, being a list that no longer has A and B.
  const std::vector<Case> cases = {
      {"same displays", list({a0, b0}), false},
      {"name change alone", list({R"({"index":0,"name":"Renamed","width":1920,"height":1080,"left":0,"top":0,"primary":true})", b0}), false},
      {"display moved", list({a0, R"({"index":1,"name":"B","width":1280,"height":1024,"left":-1280,"top":0})"}), true},
      {"display resized", list({a0, R"({"index":1,"name":"B","width":1600,"height":1024,"left":1920,"top":0})"}), true},
      {"index changed", list({a0, R"({"index":2,"name":"B","width":1280,"height":1024,"left":1920,"top":0})"}), true},
      {"primary flag changed", list({R"({"index":0,"name":"A","width":1920,"height":1080,"left":0,"top":0})", b0}), true},
      {"displays missing", R"({"type":"display-list"})", true},
      {"displays not an array", R"({"type":"display-list","displays":{"index":0}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called SetUp() before the body and calls TearDown() after it, so
    // this order keeps the pairs matched. Without a new start, a case's first list would be
    // compared with the last list of the case before, and old log lines would be counted again.
    TearDown();
    SetUp();
    send(R"({"type":"remote-cursor","x":5,"y":6,"displayIndex":0})");
    send(list({a0, b0}));  // the first list never clears
    EXPECT_TRUE(topology().cursorState(0).position.has_value());
    EXPECT_EQ(countLogs("display-list topology shifted — cursor caches cleared"), 0u);
    (void)topology().takeCursorShapeDirty();

    // The dirty flag was taken just above, so the value read after this message is its own doing.
    send(c.second);
    EXPECT_EQ(!topology().cursorState(0).position.has_value(), c.clears);
    EXPECT_EQ(countLogs("display-list topology shifted — cursor caches cleared"),
              c.clears ? 1u : 0u);
    EXPECT_EQ(topology().takeCursorShapeDirty(), c.clears);
    // With start 0, rfind can match only at the beginning, so this is a prefix test. The list is
    // announced last whether or not the caches were cleared.
    EXPECT_EQ(events.back().rfind("onDisplayList", 0), 0u);
  }
}

// Either key set to true makes a display primary, and a false under the other key does not cancel
// it. Several displays can carry the flag, as the first and third do here.
TEST_F(DisplayTopologyTest, PrimaryFromEitherKey) {
  send(R"({"type":"display-list","displays":[{"primary":false,"isPrimary":true},{"index":1},
           {"index":2,"primary":true,"isPrimary":false}]})");
  const auto list = topology().displays();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].isPrimary);
  EXPECT_FALSE(list[1].isPrimary);
  EXPECT_TRUE(list[2].isPrimary);
  // The first entry has no index and reads as 0; sizes and positions left out read as 0 too, so it
  // becomes 0:0x0@0,0p1;.
  EXPECT_EQ(topology().displaySignature(), "0:0x0@0,0p1;1:0x0@0,0p0;2:0x0@0,0p1;");
}

TEST_F(DisplayTopologyTest, AutoRequestMultiMonitor) {
  const std::string oneDisplay = R"({"type":"display-list","displays":[{"index":0}]})";
  const std::string request = R"(sendInput {"type":"request-multimonitor"})";
  struct Case {
    const char* name;
    bool separate;
    std::string message;
    // Expected number after the message has been sent twice: 2 means one request per list, since
    // an earlier request does not hold back the next.
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"two displays, setting on", true, kTwoDisplays, 2},
      {"one display, setting on", true, oneDisplay, 0},
      {"two displays, setting off", false, kTwoDisplays, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    multiMonitorSeparate = c.separate;
    send(c.message);
    send(c.message);  // every such list asks again
    EXPECT_EQ(static_cast<size_t>(std::count(events.begin(), events.end(), request)),
              c.requests);
    EXPECT_EQ(countLogs("Auto-requesting multi-monitor (2 displays)"), c.requests);
  }
}

// A switch message that names the display already active still resets and freezes like a real
// change. The cursor repaint is absent from this half and appears below, when the active display
// moves to 1.
TEST_F(DisplayTopologyTest, ScreenSwitchToTheActiveDisplayStillResets) {
  send(std::string(kTwoDisplays));
  clearRecords();
  // The stamp at=1250 below is the fixture clock's 1000 plus these 250 ms, so the freeze time is
  // read when the switch is handled.
  clock.advanceMs(250);
  send(R"({"type":"screen-switched","activeIndex":0,"previousIndex":0,"reason":"user"})");
  // The receive path is reset before the keyframe is asked for, since a reset after the request
  // could throw away what it brings. The 2 is the source that akfSourceName() calls
  // DISPLAY-SWITCH, and -1 asks without naming a display. The outer parentheses keep the commas in
  // the braces from splitting the macro's arguments.
  EXPECT_EQ(events, (Strings{"resetReceivePath", "enterPrimaryAkf 2 display-switch at=1250",
                             "requestKeyframe -1 display-switch", "onDisplayList 2 active=0"}));
  EXPECT_EQ(logs, (Strings{"Screen switched to 0 — entering AKF mode",
                           "PRIMARY-AKF enter: display switch — freezing until keyframe"}));
  EXPECT_FALSE(topology().cursorShapeDirty());

  clearRecords();
  // Display 1 is not active yet, so this position is only stored in its slot. The switch then
  // makes it the viewer window's cursor, 40,50 and visible, with no further cursor message.
  send(R"({"type":"remote-cursor","x":40,"y":50,"displayIndex":1})");
  clearRecords();
  send(R"({"type":"screen-switched","activeIndex":1})");
  EXPECT_EQ(events, (Strings{"requestCursorRepaint active-display-switch", "resetReceivePath",
                             "enterPrimaryAkf 2 display-switch at=1250",
                             "requestKeyframe -1 display-switch", "onDisplayList 2 active=1"}));
  EXPECT_EQ(topology().activeDisplayIndex(), 1);
  EXPECT_TRUE(topology().cursorShapeDirty());
  EXPECT_EQ(topology().primaryCursor(), (CursorPosition{40, 50, true}));
}

TEST_F(DisplayTopologyTest, RemoteCursor) {
  // Another display: the viewer window's cursor hides, the slot still gets the values.
  send(R"({"type":"remote-cursor","x":10,"y":20,"visible":true,"displayIndex":0})");
  EXPECT_EQ(topology().primaryCursor(), (CursorPosition{10, 20, true}));
  send(R"({"type":"remote-cursor","x":300,"y":400,"visible":true,"displayIndex":1,"shapeRevision":9})");
  EXPECT_EQ(topology().primaryCursor(), (CursorPosition{10, 20, false}));
  // Both events report visibility as it was sent, so the second says 1 although the window's own
  // cursor is now hidden at its old position.
  EXPECT_EQ(events, (Strings{"onRemoteCursor 10,20,1 display=0", "onRemoteCursor 300,400,1 display=1"}));
  const DisplayCursorState s = topology().cursorState(1);
  EXPECT_EQ(s.position, (CursorPosition{300, 400, true}));
  EXPECT_EQ(s.shapeRevision, 9u);
  EXPECT_FALSE(s.kind.has_value());

  // Without displayIndex the active display is meant; visible defaults to true.
  clearRecords();
  send(R"({"type":"remote-cursor","x":1,"y":2})");
  EXPECT_EQ(events, Strings{"onRemoteCursor 1,2,1 display=0"});
  EXPECT_EQ(topology().primaryCursor(), (CursorPosition{1, 2, true}));
}

TEST_F(DisplayTopologyTest, RemoteCursorKinds) {
  struct Step {
    const char* message;
    uint8_t kind;
    uint64_t revision;
    bool repaint;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Two rules work side by side. A kind that differs from the stored one is taken and repainted
  // whatever its revision, while the stored revision only rises: ibeam at 5 followed by wait at 3
  // leaves kind 11 with revision 5. A message without cursorKindRevision counts as revision 0.
  const std::vector<Case> cases = {
      {"first kind is taken and repaints",
       {{R"({"type":"remote-cursor","displayIndex":2,"cursorKind":"ibeam","cursorKindRevision":5})", 2, 5, true}}},
      {"older revision, different kind: kind replaced, revision kept, repaint",
       {{R"({"type":"remote-cursor","displayIndex":2,"cursorKind":"ibeam","cursorKindRevision":5})", 2, 5, true},
        {R"({"type":"remote-cursor","displayIndex":2,"cursorKind":"wait","cursorKindRevision":3})", 11, 5, true}}},
      {"older revision, same kind: nothing changes",
       {{R"({"type":"remote-cursor","displayIndex":2,"cursorKind":"ibeam","cursorKindRevision":5})", 2, 5, true},
        {R"({"type":"remote-cursor","displayIndex":2,"cursorKind":"ibeam","cursorKindRevision":3})", 2, 5, false}}},
      {"newer revision, same kind: revision taken without a repaint",
       {{R"({"type":"remote-cursor","displayIndex":2,"cursorKind":"arrow","cursorKindRevision":5})", 1, 5, true},
        {R"({"type":"remote-cursor","displayIndex":2,"cursorKind":"arrow","cursorKindRevision":8})", 1, 8, false}}},
      {"unknown names and a missing name are custom",
       {{R"({"type":"remote-cursor","displayIndex":2,"cursorKind":"spinning-beachball"})", 14, 0, true},
        {R"({"type":"remote-cursor","displayIndex":2,"cursorKind":"not-allowed","cursorKindRevision":1})", 13, 1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.message);
      clearRecords();
      send(std::string(step.message));
      const DisplayCursorState s = topology().cursorState(2);
      EXPECT_EQ(s.kind, step.kind);
      EXPECT_EQ(s.kindRevision, step.revision);
      const bool repainted =
          std::count(events.begin(), events.end(),
                     "requestCursorRepaintForDisplay 2 semantic-kind-change") == 1;
      EXPECT_EQ(repainted, step.repaint);
      EXPECT_EQ(events.back().rfind("onRemoteCursor", 0), 0u);
    }
  }
}

TEST_F(DisplayTopologyTest, CursorKindNames) {
  // The place in this array is the number expected, 0 to 14, so the order is part of the contract:
  // a name inserted in the middle would shift those after it, and other tests here use the numbers
  // directly.
  const char* names[] = {"unknown",     "arrow",       "ibeam",     "pointing-hand",
                         "crosshair",   "resize-ew",   "resize-ns", "resize-nesw",
                         "resize-nwse", "open-hand",   "closed-hand", "wait",
                         "progress",    "not-allowed", "custom"};
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(cursorKindFromName(names[i]), i);
  }
  EXPECT_EQ(cursorKindFromName(""), 14);
  // Names match exactly, case included. One that does not match gives 14, the same as custom, and
  // not 0, which belongs to the literal name unknown.
  EXPECT_EQ(cursorKindFromName("Arrow"), 14);
}

// A sync is stricter than remote-cursor: a different kind is taken only when its revision is
// higher than the stored one. Display 1 holds ibeam at 5, so wait at 5 is refused and wait at 6 is
// taken further down. Display 2 has no kind yet and accepts crosshair at 1.
TEST_F(DisplayTopologyTest, CursorStateSyncTakesOnlyNewerKinds) {
  send(R"({"type":"remote-cursor","displayIndex":1,"cursorKind":"ibeam","cursorKindRevision":5})");
  send(R"({"type":"remote-cursor","x":7,"y":8,"displayIndex":0})");
  clearRecords();
  send(R"({"type":"cursor-state-sync","states":[
           {"displayIndex":0,"x":70,"y":80,"visible":true,"shapeRevision":4},
           {"displayIndex":1,"cursorKind":"wait","cursorKindRevision":5},
           {"displayIndex":2,"cursorKind":"crosshair","cursorKindRevision":1},
           {"displayIndex":-1,"x":"ignored entries are not read"}]})");
  // Display 1 gets no repaint because its kind stayed. The entry with the negative index is
  // skipped before its x is read, so the text in place of a number does not matter.
  EXPECT_EQ(events, (Strings{"requestCursorRepaint active-display-switch",
                             "requestCursorRepaintForDisplay 2 state-sync-kind-change"}));
  EXPECT_EQ(topology().primaryCursor(), (CursorPosition{70, 80, true}));
  EXPECT_EQ(topology().cursorState(0).shapeRevision, 4u);
  EXPECT_EQ(topology().cursorState(1).kind, 2);  // equal revision: unchanged
  // In a sync, an entry without visible reads as hidden, unlike remote-cursor, where it defaults
  // to visible. Missing x and y read as 0.
  EXPECT_EQ(topology().cursorState(1).position, (CursorPosition{0, 0, false}));
  EXPECT_EQ(topology().cursorState(2).kind, 4);

  clearRecords();
  send(R"({"type":"cursor-state-sync","states":[{"displayIndex":1,"cursorKind":"wait","cursorKindRevision":6}]})");
  EXPECT_EQ(topology().cursorState(1).kind, 11);
  // The active display, 0, is not in this sync, yet the general repaint is still requested, once
  // and ahead of the one for display 1.
  EXPECT_EQ(events, (Strings{"requestCursorRepaint active-display-switch",
                             "requestCursorRepaintForDisplay 1 state-sync-kind-change"}));

  clearRecords();
  // The states must come as an array. With an object, or with none at all, not even the general
  // repaint is requested.
  send(R"({"type":"cursor-state-sync","states":{"displayIndex":1}})");
  send(R"({"type":"cursor-state-sync"})");
  EXPECT_TRUE(events.empty());
}

// An entry other than the main display gives a record, shown as displayIndex/logicalId name size,
// and possibly a slot, shown as slot->display. The slot number is 8 bits wide, so logicalId 257
// becomes 257 - 256 = 1. Two entries that end in the same slot both keep their records, but the
// map holds the later one: 1 and 257 give 1->4.
TEST_F(DisplayTopologyTest, MultimonitorActiveBuildsSubDisplaysAndSlots) {
  struct Case {
    const char* name;
    const char* message;
    const char* map;
    const char* subDisplays;
  };
  const Case cases[] = {
      {"no logicalId maps slot displayIndex",
       R"({"type":"multimonitor-active","mainDisplayIndex":0,"displays":[
           {"displayIndex":0,"name":"main"},{"displayIndex":2,"name":"right","width":1280,"height":1024}]})",
       "applySubDisplayMap {2->2;}", "onSubDisplays [2/2 right 1280x1024;]"},
      {"logicalId 0 or below gives a record but no slot",
       R"({"type":"multimonitor-active","displays":[{"displayIndex":1,"logicalId":0},
           {"displayIndex":2,"logicalId":-3}]})",
       "applySubDisplayMap {}", "onSubDisplays [1/0  0x0;2/-3  0x0;]"},
      {"the main display gives neither",
       R"({"type":"multimonitor-active","mainDisplayIndex":1,"displays":[{"displayIndex":1,"logicalId":1}]})",
       "applySubDisplayMap {}", "onSubDisplays []"},
      {"logicalId 257 maps slot 1",
       R"({"type":"multimonitor-active","displays":[{"displayIndex":3,"logicalId":257}]})",
       "applySubDisplayMap {1->3;}", "onSubDisplays [3/257  0x0;]"},
      {"a later entry of the same slot wins",
       R"({"type":"multimonitor-active","displays":[{"displayIndex":3,"logicalId":1},
           {"displayIndex":4,"logicalId":257}]})",
       "applySubDisplayMap {1->4;}", "onSubDisplays [3/1  0x0;4/257  0x0;]"},
      {"no displays empties everything",
       R"({"type":"multimonitor-active"})", "applySubDisplayMap {}", "onSubDisplays []"},
  };
  // Sub-displays open only for announced displays, once the viewer asked.
  send(R"({"type":"display-list","displays":[{"index":0},{"index":1},{"index":2},{"index":3},
       {"index":4}]})");
  topology().setMultiMonitorRequested(true);
  // The cases share one topology with no new SetUp(), so each expected line also shows that a
  // message replaces the earlier sub-displays and slots instead of adding to them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    send(std::string(c.message));
    EXPECT_EQ(events, (Strings{c.map, c.subDisplays}));
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0], "Multi-monitor active (Option 2)");
  }
  clearRecords();
  send(R"({"type":"multimonitor-active","mainDisplayIndex":0,"displays":[{"displayIndex":1},{"displayIndex":2}]})");
  EXPECT_EQ(logs.back(), "Multi-monitor: 2 sub-displays active (main=0, 2 logical mappings)");
  clearRecords();
  send(R"({"type":"multimonitor-ready"})");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(logs, Strings{"Multi-monitor ready (legacy Option 1 — ignored)"});
}

// The receive-path side of "multimonitor-active", on plain maps standing in for the receivers.
class FakeSubDisplays {
 public:
  std::map<uint8_t, int32_t> runtime;  // slot -> physical display
  std::map<uint8_t, bool> receivers;
  LogicalDisplayMap logicalMap;
  Strings calls;

  // The callbacks hold a pointer to this object, so it must outlive them and stay where it is.
  SubDisplayReceiverOps ops() {
    SubDisplayReceiverOps o;
    // Returns a copy in ascending slot order: the caller can remove entries while going through
    // it, and the recorded calls come in a fixed order.
    o.runtimeEntries = [this] {
      return std::vector<std::pair<uint8_t, int32_t>>(runtime.begin(), runtime.end());
    };
    o.receiverSlots = [this] {
      std::vector<uint8_t> out;
      for (const auto& [slot, _] : receivers) out.push_back(slot);
      return out;
    };
    o.removeReceiver = [this](uint8_t slot) {
      // Recorded only when a receiver was there, so an attempt on a slot without one stays out of
      // calls; removeRuntime records each call.
      if (receivers.erase(slot)) calls.push_back("removeReceiver " + std::to_string(slot));
    };
    o.removeRuntime = [this](uint8_t slot) {
      runtime.erase(slot);
      calls.push_back("removeRuntime " + std::to_string(slot));
    };
    o.rebindRuntime = [this](uint8_t slot, int32_t display) {
      runtime[slot] = display;
      calls.push_back("rebindRuntime " + std::to_string(slot) + "->" + std::to_string(display));
    };
    o.enterSubAkf = [this](uint8_t slot, const std::string& cause) {
      calls.push_back("enterSubAkf " + std::to_string(slot) + " " + cause);
    };
    o.setLogicalMap = [this](const LogicalDisplayMap& map) { logicalMap = map; };
    o.updateSubAkfMask = [this] { calls.push_back("updateSubAkfMask"); };
    return o;
  }
};

TEST_F(DisplayTopologyTest, ApplySubDisplayMap) {
  struct Case {
    const char* name;
    LogicalDisplayMap map;
    // Calls in their exact order. For a moved slot the runtime entry is rebound before
    // enterSubAkf, so the freeze is entered for the new display. updateSubAkfMask closes each
    // list, because the mask has to reflect the entries as they are after the changes.
    Strings calls;
    Strings logs;
  };
  // Before each case: slots 1 and 2 have runtime entries (displays 1 and 2) and receivers,
  // slot 3 has an orphan receiver only.
  const std::vector<Case> cases = {
      {"repeating the current mapping changes no receiver",
       {{1, 1}, {2, 2}, {3, 3}},
       {"updateSubAkfMask"},
       {}},
      {"a slot no longer listed loses its receiver and runtime entry",
       {{1, 1}, {3, 3}},
       {"removeReceiver 2", "removeRuntime 2", "updateSubAkfMask"},
       {"Multi-monitor topology: logicalId=2 removed — erasing decoder + runtime state"}},
      {"a slot moved to another display re-enters SUB-AKF",
       {{1, 1}, {2, 5}, {3, 3}},
       {"removeReceiver 2", "rebindRuntime 2->5", "enterSubAkf 2 topology-remap",
        "updateSubAkfMask"},
       {"Multi-monitor topology: logicalId=2 physical remap 2 -> 5 — erasing decoder + "
        "resetting runtime"}},
      {"an orphan receiver is dropped",
       {{1, 1}, {2, 2}},
       {"removeReceiver 3", "updateSubAkfMask"},
       {"Multi-monitor topology: orphan decoder logicalId=3 erased"}},
      {"an empty map removes everything",
       {},
       {"removeReceiver 1", "removeRuntime 1", "removeReceiver 2", "removeRuntime 2",
        "removeReceiver 3", "updateSubAkfMask"},
       {"Multi-monitor topology: logicalId=1 removed — erasing decoder + runtime state",
        "Multi-monitor topology: logicalId=2 removed — erasing decoder + runtime state",
        "Multi-monitor topology: orphan decoder logicalId=3 erased"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearRecords();
    FakeSubDisplays fake;
    fake.runtime = {{1, 1}, {2, 2}};
    // Slot 3 has no runtime entry. If the map lists it, its receiver stays and no entry is made;
    // if not, the receiver is dropped without a removeRuntime call.
    fake.receivers = {{1, true}, {2, true}, {3, true}};
    applySubDisplayMap(c.map, fake.ops());
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(fake.logicalMap, c.map);
  }
}

TEST_F(DisplayTopologyTest, CursorShapes) {
  CommittedCursorShape out;
  // A mark to show that a failed read leaves the caller's object as it was: 99 is still there
  // after two failures.
  out.width = 99;
  EXPECT_FALSE(topology().getCursorShape(0, out));

  CommittedCursorShape none;  // revision 0
  none.width = 16;
  // A shape with revision 0 reads as none, but display 0 is the active one, so the commit raises
  // the dirty flag all the same.
  topology().commitCursorShape(0, none);
  EXPECT_FALSE(topology().getCursorShape(0, out));
  EXPECT_EQ(out.width, 99u);
  EXPECT_TRUE(topology().takeCursorShapeDirty());  // the active display's shape

  CommittedCursorShape shape;
  shape.revision = 3;
  shape.width = 2;
  shape.height = 1;
  shape.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  topology().commitCursorShape(1, shape);
  EXPECT_FALSE(topology().takeCursorShapeDirty());  // not the active display
  ASSERT_TRUE(topology().getCursorShape(1, out));
  EXPECT_EQ(out.pixels, shape.pixels);

  send(R"({"type":"remote-cursor","x":3,"y":4})");
  send(std::string(kTwoDisplays));
  // Empties the shapes, the cursor slots, the window's cursor and the signature together, and
  // leaves the dirty flag up, so a poll of the flag notices the change.
  topology().resetForDisconnect();
  EXPECT_FALSE(topology().getCursorShape(1, out));
  EXPECT_FALSE(topology().cursorState(0).position.has_value());
  EXPECT_EQ(topology().primaryCursor(), (CursorPosition{0, 0, false}));
  EXPECT_EQ(topology().displaySignature(), "");
  EXPECT_TRUE(topology().takeCursorShapeDirty());
  // After a disconnect the next list is a first list again: nothing to clear, no log.
  clearRecords();
  send(R"({"type":"display-list","displays":[{"index":0}]})");
  EXPECT_EQ(countLogs("display-list topology shifted — cursor caches cleared"), 0u);
}

// Makes a square image whose bytes all equal the low byte of its revision, so a mix of two commits
// shows in the pixels. Side 32 gives 32 x 32 x 4 = 4096 bytes.
CommittedCursorShape filledShape(uint64_t revision, uint32_t side) {
  CommittedCursorShape shape;
  shape.revision = revision;
  shape.width = side;
  shape.height = side;
  shape.hotspotX = 1;
  shape.pixels.assign(size_t(side) * side * 4, static_cast<uint8_t>(revision));
  return shape;
}

// Readers share one immutable image: the same object until the next commit, which publishes a
// new one and leaves the image an earlier reader holds as it was, as does a disconnect.
TEST_F(DisplayTopologyTest, CommittedShapesAreSharedAndStayIntactForTheirReaders) {
  EXPECT_EQ(topology().getCommittedCursorShape(1), nullptr);
  topology().commitCursorShape(1, CommittedCursorShape{});  // revision 0 reads as none
  EXPECT_EQ(topology().getCommittedCursorShape(1), nullptr);

  CommittedCursorShape first = filledShape(3, 32);
  // Taken before the move. Moving a vector hands over its buffer, so the same address later shows
  // that no copy was made on the way.
  const uint8_t* firstPixels = first.pixels.data();
  topology().commitCursorShape(1, std::move(first));
  const auto a = topology().getCommittedCursorShape(1);
  const auto b = topology().getCommittedCursorShape(1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->pixels.data(), firstPixels);  // moved into the published shape, not copied
  EXPECT_EQ(topology().getCommittedCursorShape(0), nullptr);

  // The first image is still held by a and b. The commit has to publish a new object, since
  // writing into the old one would change pixels under a reader.
  topology().commitCursorShape(1, filledShape(4, 16));
  const auto c = topology().getCommittedCursorShape(1);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(c->revision, 4u);
  EXPECT_EQ(a->revision, 3u);
  EXPECT_EQ(a->width, 32u);
  EXPECT_EQ(a->pixels, std::vector<uint8_t>(32 * 32 * 4, 3));
  EXPECT_EQ(a->pixels.data(), firstPixels);

  // The copying read still gives the current shape.
  CommittedCursorShape copy;
  ASSERT_TRUE(topology().getCursorShape(1, copy));
  EXPECT_EQ(copy.revision, 4u);
  EXPECT_EQ(copy.pixels, c->pixels);

  topology().resetForDisconnect();
  EXPECT_EQ(topology().getCommittedCursorShape(1), nullptr);
  EXPECT_EQ(c->pixels, std::vector<uint8_t>(16 * 16 * 4, 4));
}

// The channel thread commits while render threads read and a disconnect clears: every image a
// reader gets is whole (its bytes all carry its revision). Run under TSan as well.
TEST_F(DisplayTopologyTest, ConcurrentCommitsAndReadsSeeWholeImages) {
  // Above 255, so the fill byte wraps on the way: revision 256 fills with 0 and 300 with 44. The
  // readers narrow the revision the same way before comparing.
  constexpr uint64_t kCommits = 300;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<uint64_t> reads{0};
  auto reader = [&] {
    uint64_t lastRevision = 0;
    const CommittedCursorShape* last = nullptr;
    while (!done.load()) {
      // Holding the shared pointer through the checks keeps this image alive while newer ones are
      // published.
      const auto shape = topology().getCommittedCursorShape(1);
      // No shape is there before the first commit and after a disconnect; that is neither an error
      // nor counted as a read.
      if (!shape) continue;
      reads.fetch_add(1);
      // A new object whenever the revision differs; the same one otherwise.
      if (shape.get() == last && shape->revision != lastRevision) torn.fetch_add(1);
      last = shape.get();
      lastRevision = shape->revision;
      const auto value = static_cast<uint8_t>(shape->revision);
      if (shape->pixels.size() != size_t(shape->width) * shape->height * 4 ||
          std::any_of(shape->pixels.begin(), shape->pixels.end(),
                      [value](uint8_t p) { return p != value; })) {
        torn.fetch_add(1);
      }
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);
  for (uint64_t revision = 1; revision <= kCommits; ++revision) {
    // The side runs through 16, 24 and 8 for revisions 1, 2 and 3 and then repeats, so
    // neighbouring images differ in length as well as in their bytes.
    topology().commitCursorShape(1, filledShape(revision, 8 + uint32_t(revision % 3) * 8));
    // Disconnects fall after revisions 25, 75 and so on up to 275. 300 leaves remainder 0, so the
    // last shape is not cleared, and the final checks depend on that.
    if (revision % 50 == 25) topology().resetForDisconnect();
    std::this_thread::yield();
  }
  // The last shape stays: the readers see at least that one before they stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reads.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Both threads are joined before the counters are checked and before the locals they refer to go
  // away.
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0);
  // Falls short when the wait above ran into its time limit, so readers that see no shape give a
  // failed check and not a hang.
  EXPECT_GE(reads.load(), 2u);
  const auto last = topology().getCommittedCursorShape(1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->revision, kCommits);
}

}  // namespace
}  // namespace quendix::viewer
