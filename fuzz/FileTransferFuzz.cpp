// The viewer's file-transfer requests into the host's end on a temporary root, and the host's
// answers into the viewer's client. The input is records [head, u16 length, bytes]: an even
// head gives a JSON text message, an odd one a binary message; bit 1 of the head sends the
// record to the client instead of the host; bit 2 of the first head revokes permission.
// Nothing may appear outside the root, and nothing the host pushed may stay in the client's
// folder of received files once it disconnects.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "channels/FileChannel.h"
#include "channels/FileTransferClient.h"
#include "channels/FileTransferHost.h"
#include "foundation/BoundedJson.h"

namespace {

namespace fs = std::filesystem;

// Sends go nowhere; the buffered amount is always drained.
class NullChannel final : public quendix::channels::FileChannel {
 public:
  bool isOpen() const override { return true; }
  void sendText(const nlohmann::json& message) override { (void)message.dump(); }
  void sendBinary(std::span<const uint8_t>) override {}
  uint64_t bufferedAmount() const override { return 0; }
  bool waitBufferedAtMost(uint64_t, std::chrono::milliseconds) override { return true; }
};

struct Roots {
  Roots() {
    std::string pattern = (fs::temp_directory_path() / "qx-fuzz-files-XXXXXX").string();
    base = ::mkdtemp(pattern.data());
    fs::create_directories(base / "root" / "sub");
    fs::create_directories(base / "outside");
    std::error_code ec;
    fs::create_symlink(base / "outside", base / "root" / "out", ec);
  }
  ~Roots() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendix;
  static Roots roots;
  auto channel = std::make_shared<NullChannel>();
  fuzz::RecordReader reader(data, size);
  const bool permitted = size == 0 || (data[0] & 4) == 0;
  channels::FileTransferHost host(
      channel, (roots.base / "root").string(), permitted,
      channels::FileTransferHost::Options{std::chrono::milliseconds(0)});
  channels::FileTransferClient::Options options;
  options.sleep = [](std::chrono::milliseconds) {};
  options.receivedFolder = (roots.base / "received").string();
  channels::FileTransferClient client(options);
  client.setChannel(channel);
  client.setPeerConnected(true);
  client.setSessionRunning(true);
  client.onChannelOpen();
  while (!reader.done()) {
    const uint8_t head = reader.byte();
    const auto bytes = reader.chunk();
    const bool toClient = (head & 2) != 0;
    if ((head & 1) != 0) {
      toClient ? client.onBinary(bytes) : host.onBinary(bytes);
      continue;
    }
    const nlohmann::json message = parseJsonBounded(std::string(bytes.begin(), bytes.end()), 16);
    if (message.is_discarded()) continue;
    try {
      toClient ? client.onMessage(message) : host.onMessage(message);
    } catch (const std::exception&) {
      // As the data channel does: a throwing handler drops that message.
    }
  }
  host.close();
  client.disconnect();
  QX_FUZZ_CHECK(fs::is_empty(roots.base / "outside"));
  QX_FUZZ_CHECK(!fs::exists(roots.base / "received") || fs::is_empty(roots.base / "received"));
  // Start each input from the same tree.
  for (const auto& e : fs::directory_iterator(roots.base / "root")) {
    const auto name = e.path().filename();
    if (name != "sub" && name != "out") fs::remove_all(e.path());
  }
  return 0;
}
