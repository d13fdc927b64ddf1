// Any text, parsed as JSON, into the host control-message dispatcher. A top-level array is also
// fed element by element, so one input can carry a sequence of messages.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fake/FakeClock.h"
#include "viewer/ControlMessageHandler.h"
#include "viewer/DisplayTopology.h"

namespace {

using quendix::viewer::ControlHooks;
using quendix::viewer::ControlMessageHandler;
using quendix::viewer::LogicalDisplayMap;
using quendix::viewer::SubDisplayReceiverOps;
using quendix::viewer::ViewerUiSlots;

// Receive-path stand-in so the slot remapping runs for real.
struct FakeReceivePath {
  // Slot to display, which rebindRuntime changes; receivers is kept apart, so a slot can have an
  // entry in one map and none in the other.
  std::map<uint8_t, int32_t> runtime;
  std::map<uint8_t, int> receivers;
  LogicalDisplayMap logicalMap;

  // The lambdas hold this, so the returned ops must not outlive the FakeReceivePath.
  SubDisplayReceiverOps ops() {
    SubDisplayReceiverOps o;
    // Returns a copy, so that the caller can remove or rebind slots while walking the result;
    // receiverSlots does the same.
    o.runtimeEntries = [this] {
      return std::vector<std::pair<uint8_t, int32_t>>(runtime.begin(), runtime.end());
    };
    o.receiverSlots = [this] {
      std::vector<uint8_t> out;
      for (const auto& entry : receivers) out.push_back(entry.first);
      return out;
    };
    o.removeReceiver = [this](uint8_t slot) { receivers.erase(slot); };
    o.removeRuntime = [this](uint8_t slot) { runtime.erase(slot); };
    o.rebindRuntime = [this](uint8_t slot, int32_t display) { runtime[slot] = display; };
    o.enterSubAkf = [](uint8_t, const std::string&) {};
    o.setLogicalMap = [this](const LogicalDisplayMap& map) { logicalMap = map; };
    o.updateSubAkfMask = [] {};
    return o;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With exceptions turned off, malformed text yields a discarded value, which ends the run below.
  const nlohmann::json input = nlohmann::json::parse(data, data + size, nullptr, false);
  if (input.is_discarded()) return 0;

  // Static, so time carries over from one input to the next and only moves forward, by the 1 ms
  // added after the messages are handled.
  static quendix::platform::FakeClock clock;
  // Slots 1 and 2 start bound to displays 1 and 2. Slot 3 has a receiver but no runtime entry, so
  // the remapping also meets a slot known to one map alone.
  FakeReceivePath receivePath{{{1, 1}, {2, 2}}, {{1, 0}, {2, 0}, {3, 0}}, {}};
  size_t sink = 0;

  ControlHooks hooks;
  hooks.sendInput = [&](const nlohmann::json& m) { sink += m.dump().size(); };
  hooks.applySubDisplayMap = [&](const LogicalDisplayMap& map) {
    quendix::viewer::applySubDisplayMap(map, receivePath.ops());
  };
  hooks.clipboardSyncEnabled = [] { return true; };
  hooks.multiMonitorSeparate = [] { return true; };
  hooks.setLocalClipboard = [&](const std::string& text) { sink += text.size(); };

  ViewerUiSlots slots;
  slots.onDisplayList = [&](const auto& list, int) { sink += list.size(); };
  slots.onSubDisplays = [&](const auto& list) { sink += list.size(); };
  slots.onAudioDevices = [&](const auto& list) { sink += list.size(); };
  // A negative result wraps in the unsigned sum, which is well defined: x = -1 and y = 0 give -1,
  // which takes one off sink.
  slots.onRemoteCursor = [&](int x, int y, bool, int) { sink += static_cast<size_t>(x ^ y); };

  ControlMessageHandler handler(slots, hooks, clock);
  // An array is first handled whole, as a message of the wrong shape, and then element by element
  // on the same handler, so earlier elements can affect later ones.
  handler.handle(input);
  if (input.is_array()) {
    for (const auto& message : input) handler.handle(message);
  }
  clock.advanceMs(1);
  (void)handler.canSendRemoteInput();
  (void)handler.topology().displaySignature();
  (void)handler.topology().primaryCursor();
  return sink == 1 ? 1 : 0;
}
