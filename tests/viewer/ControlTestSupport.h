/*
 * Turns the calls and log lines of a ControlMessageHandler into plain strings, so that tests can
 * compare whole lists. SetUp() clears the records, connects the logger, fills the slots and then
 * builds a handler with recordingHooks() on a fake clock; send() passes messages to it. The
 * lambdas write to the fixture they were made in, so it must outlive the handler's use of them. A
 * few hooks ask a question and return a fixture member, which lets a test change the answer
 * between messages.
 */
#pragma once
// A recording fixture for the control-message handler: every hook and UI slot appends one line
// to `events` (in call order), every "Viewer" log line goes to `logs`.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Logger.h"
#include "platform/fake/FakeClock.h"
#include "viewer/ControlMessageHandler.h"

namespace quendix::viewer::testing {

// Prints without trailing zeros, so 46.0 becomes "46", and ten significant digits hide the tiny
// rounding errors of a smoothed value. The longest result is about 17 characters, well within the
// buffer.
inline std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Tests may replace `handler` or single hooks and slots; the records stay in the fixture and are
// shared by whichever handler is in use.
class ControlFixture : public ::testing::Test {
 protected:
  // Can be called again within a test, after TearDown(), to get a new handler. The clock and the
  // three bool members keep their values. The sink is in place before the handler is built, so
  // lines logged by its constructor are recorded too.
  void SetUp() override {
    clearRecords();
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      // The view is copied into a string of its own, since the text behind it need not last beyond
      // this call.
      if (tag == "Viewer") logs.emplace_back(text);
    });
    installSlots();
    handler = std::make_unique<ControlMessageHandler>(slots, recordingHooks(), clock);
  }
  // The logger is shared by the whole process and its sink holds `this`, so the sink must be
  // removed before the fixture is destroyed.
  void TearDown() override {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }

  // Parsing happens before the handler is reached, so malformed text throws in the test and is not
  // logged as a dropped message.
  void send(const std::string& text) { handler->handle(nlohmann::json::parse(text)); }
  // Needed for string literals: they convert equally well to std::string and to json, so without
  // this overload the call would be ambiguous.
  void send(const char* text) { send(std::string(text)); }
  void send(const nlohmann::json& message) { handler->handle(message); }
  void clearRecords() {
    events.clear();
    logs.clear();
  }
  DisplayTopology& topology() { return handler->topology(); }

  // Returns a new set each time, so a test can replace a hook before building its own handler.
  ControlHooks recordingHooks() {
    ControlHooks h;
    h.sendInput = [this](const nlohmann::json& m) { events.push_back("sendInput " + m.dump()); };
    h.resetReceivePath = [this] { events.push_back("resetReceivePath"); };
    h.resetFeedbackCounters = [this] { events.push_back("resetFeedbackCounters"); };
    h.requestDecoderReset = [this] { events.push_back("requestDecoderReset"); };
    h.wakeDecodeThread = [this] { events.push_back("wakeDecodeThread"); };
    h.enterPrimaryAkf = [this](int source, const std::string& cause, int64_t nowMs) {
      events.push_back("enterPrimaryAkf " + std::to_string(source) + " " + cause + " at=" +
                       std::to_string(nowMs));
    };
    h.requestKeyframe = [this](int display, const std::string& reason) {
      events.push_back("requestKeyframe " + std::to_string(display) + " " + reason);
    };
    h.resetPipeline = [this] { events.push_back("resetPipeline"); };
    h.setReceiversRtt = [this](double rtt) { events.push_back("setReceiversRtt " + num(rtt)); };
    // A map from 0 to 2 is recorded as "applySubDisplayMap {0->2;}".
    h.applySubDisplayMap = [this](const LogicalDisplayMap& map) {
      std::string line = "applySubDisplayMap {";
      for (const auto& [slot, display] : map) {
        line += std::to_string(slot) + "->" + std::to_string(display) + ";";
      }
      events.push_back(line + "}");
    };
    // `stored` asks the fixture's handler for its epoch during the call, which shows whether it
    // was saved beforehand.
    h.startUdpReceiver = [this](const net::HostUdpEndpoint& host, uint32_t epoch) {
      events.push_back("startUdpReceiver " + host.localAddress + ":" +
                       std::to_string(host.localPort) + " " + host.publicAddress + ":" +
                       std::to_string(host.publicPort) + " epoch=" + std::to_string(epoch) +
                       " stored=" + std::to_string(handler->transportEpoch()));
    };
    h.onProbeAck = [this] { events.push_back("onProbeAck"); };
    h.startAudio = [this](int rate, int channels) {
      events.push_back("startAudio " + std::to_string(rate) + " " + std::to_string(channels));
    };
    h.stopAudio = [this] { events.push_back("stopAudio"); };
    h.clipboardSyncEnabled = [this] { return clipboardSync; };
    // Only the byte count is recorded; a test that cares about the text has to read it from the
    // handler.
    h.setLocalClipboard = [this](const std::string& text) {
      events.push_back("setLocalClipboard " + std::to_string(text.size()));
    };
    h.requestCursorRepaint = [this](const std::string& reason) {
      events.push_back("requestCursorRepaint " + reason);
    };
    h.requestCursorRepaintForDisplay = [this](int display, const std::string& reason) {
      events.push_back("requestCursorRepaintForDisplay " + std::to_string(display) + " " +
                       reason);
    };
    // Like the other hooks that return a value, this one records no event, so asking does not
    // disturb the expected lists.
    h.multiMonitorSeparate = [this] { return multiMonitorSeparate; };
    h.audioWanted = [this] { return audioWanted; };
    return h;
  }

  // Assigns the slots again on each SetUp(), which also restores one that a test had set to
  // nullptr.
  void installSlots() {
    slots.onVideoStarting = [this](int w, int h) {
      events.push_back("onVideoStarting " + std::to_string(w) + "x" + std::to_string(h));
    };
    slots.onRemoteCursor = [this](int x, int y, bool visible, int display) {
      events.push_back("onRemoteCursor " + std::to_string(x) + "," + std::to_string(y) + "," +
                       (visible ? "1" : "0") + " display=" + std::to_string(display));
    };
    slots.onDisplayList = [this](const std::vector<RemoteDisplay>& list, int active) {
      events.push_back("onDisplayList " + std::to_string(list.size()) +
                       " active=" + std::to_string(active));
    };
    slots.onClipboardText = [this](const std::string& text) {
      events.push_back("onClipboardText " + std::to_string(text.size()));
    };
    slots.onProfileName = [this](const std::string& name) {
      events.push_back("onProfileName " + name);
    };
    // A default device is marked with a star: "a" named Speakers gives "[a/Speakers*;]".
    slots.onAudioDevices = [this](const std::vector<AudioDeviceInfo>& devices) {
      std::string line = "onAudioDevices [";
      for (const auto& d : devices) {
        line += d.id + "/" + d.name + (d.isDefault ? "*" : "") + ";";
      }
      events.push_back(line + "]");
    };
    slots.onAudioActive = [this](bool active) {
      events.push_back(std::string("onAudioActive ") + (active ? "1" : "0"));
    };
    slots.onInputPermission = [this](bool allowed) {
      events.push_back(std::string("onInputPermission ") + (allowed ? "1" : "0"));
    };
    slots.onFileTransferPermission = [this](bool allowed) {
      events.push_back(std::string("onFileTransferPermission ") + (allowed ? "1" : "0"));
    };
    // Display 1 with logical id 2, named B and sized 800x600, is recorded as "1/2 B 800x600;".
    slots.onSubDisplays = [this](const std::vector<SubDisplayInfo>& list) {
      std::string line = "onSubDisplays [";
      for (const auto& d : list) {
        line += std::to_string(d.displayIndex) + "/" + std::to_string(d.logicalId) + " " +
                d.name + " " + std::to_string(d.width) + "x" + std::to_string(d.height) + ";";
      }
      events.push_back(line + "]");
    };
    slots.onResolutionState = [this] { events.push_back("onResolutionState"); };
  }

  platform::FakeClock clock;
  ViewerUiSlots slots;
  // Declared after the clock and the slots, so it is destroyed before them.
  std::unique_ptr<ControlMessageHandler> handler;
  // Hooks and slots share this one list, so the order between the two kinds of call can be checked
  // as well.
  std::vector<std::string> events;
  std::vector<std::string> logs;
  bool clipboardSync = true;
  bool multiMonitorSeparate = false;
  bool audioWanted = true;
};

}  // namespace quendix::viewer::testing
