// The "clipboard" channel's messages into both clipboard ends, on fake clipboards. Records
// [op, u16 length, bytes]: op % 5 = 0 a message to the host's end, 1 a message to the viewer's
// end, 2 a local copy of the bytes on the viewer, 3 the channel closing or opening (the next
// open flushes), 4 the viewer's switch.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzSupport.h"
#include "channels/ClipboardHost.h"
#include "channels/ClipboardSync.h"
#include "platform/fake/FakeClipboard.h"

namespace {

using json = nlohmann::json;
using quendix::channels::ClipboardSync;

// What went out must be a message the peer can carry.
bool checkedSend(const json& message, bool open) {
  const std::string text = message.dump();  // throws on invalid UTF-8
  QX_FUZZ_CHECK(message.is_object() && message.contains("type"));
  if (message["type"] == "clipboard-sync") {
    auto it = message.find("content");
    QX_FUZZ_CHECK(it != message.end() && it->is_string());
    const std::string& content = it->get_ref<const std::string&>();
    QX_FUZZ_CHECK(!content.empty() && content.size() <= ClipboardSync::kClipboardMaxBytes);
    QX_FUZZ_CHECK(content.find('\0') == std::string::npos);
  }
  return open;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool logging = (quendix::fuzz::initLogging(), true);
  (void)logging;
  auto viewerClip = std::make_shared<quendix::platform::FakeClipboard>();
  auto hostClip = std::make_shared<quendix::platform::FakeClipboard>();
  bool open = true;
  quendix::channels::ClipboardSyncHooks hooks;
  hooks.send = [&](const json& m) { return checkedSend(m, open); };
  hooks.hasPeer = [] { return true; };
  hooks.connected = [] { return true; };
  ClipboardSync viewer(viewerClip, hooks);
  quendix::channels::ClipboardHost host(hostClip,
                                        [&](const json& m) { return checkedSend(m, open); });
  viewer.connect(true);
  viewer.startClipboardWatcher();
  host.onChannelOpen();

  quendix::fuzz::RecordReader reader(data, size);
  while (!reader.done()) {
    const uint8_t op = reader.byte();
    const auto bytes = reader.chunk();
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    switch (op % 5) {
      case 0:
      case 1: {
        json message = json::parse(text, nullptr, false);
        if (message.is_discarded()) break;
        if (op % 5 == 0) {
          host.onMessage(message);
        } else {
          viewer.onClipboardSync(message);
        }
        break;
      }
      case 2:
        viewerClip->setText(text);
        break;
      case 3:
        open = !open;
        if (open) {
          viewer.onClipboardChannelOpen();
          host.onChannelOpen();
        }
        break;
      default:
        viewer.setClipboardSync(!viewer.clipboardSyncEnabled());
        break;
    }
  }
  viewer.disconnect();
  host.stop();
  return 0;
}
