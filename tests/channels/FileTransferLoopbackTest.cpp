// FileTransferClient against FileTransferHost over two real WebRTC peers on loopback, the host
// rooted at a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "TempDir.h"
#include "channels/FileTransferClient.h"
#include "channels/FileTransferHost.h"
#include "channels/WebRtcFileChannel.h"
#include "net/WebRtcPeer.h"

namespace quendix::channels {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Tests the predicate before the clock, so it runs at least once even with a zero timeout.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A file that cannot be opened reads as an empty string, so a caller that expects empty content
// has to check that the file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Viewer and host in one process. `client` sends through `viewerChannel`, the peers carry the
// messages and bytes, and `host` works on the folder `root`. Results come back through the slots
// into maps guarded by `mutex`.
class FileLoopback : public ::testing::Test {
 protected:
  FileLoopback() {
    fs::create_directories(base / "root" / "up");
    fs::create_directories(base / "local");
    root = (base / "root").string();

    net::WebRtcPeerConfig config;
    config.stunServers = {};
    config.localAddresses = {"127.0.0.1"};
    hostPeer = std::make_shared<net::WebRtcPeer>(true, config);
    viewerPeer = std::make_shared<net::WebRtcPeer>(false, config);
    hostChannel = std::make_shared<WebRtcFileChannel>(hostPeer);
    viewerChannel = std::make_shared<WebRtcFileChannel>(viewerPeer);
    host = std::make_unique<FileTransferHost>(hostChannel, root, true);
    client.setChannel(viewerChannel);
    client.setPeerConnected(true);
    client.setSessionRunning(true);

    // The callbacks are set before connect() creates the connections, so no open notice or message
    // can arrive without a receiver.
    hostPeer->onFileOpen = [this] { hostChannel->markOpen(); };
    hostPeer->onFileMessage = [this](const json& m) { host->onMessage(m); };
    hostPeer->onFileData = [this](std::span<const uint8_t> b) { host->onBinary(b); };
    viewerPeer->onFileOpen = [this] {
      // The channel is marked open before the client is told, so that whatever the client sends in
      // answer finds it open.
      viewerChannel->markOpen();
      client.onChannelOpen();
    };
    viewerPeer->onFileMessage = [this](const json& m) { client.onMessage(m); };
    viewerPeer->onFileData = [this](std::span<const uint8_t> b) { client.onBinary(b); };
    // Weak pointers keep the two peers from holding each other alive through their stored
    // callbacks.
    std::weak_ptr<net::WebRtcPeer> weakHost = hostPeer, weakViewer = viewerPeer;
    hostPeer->onLocalSdp = [weakViewer](const std::string& sdp) {
      if (auto v = weakViewer.lock()) (void)v->handleOffer(sdp);
    };
    viewerPeer->onLocalSdp = [weakHost](const std::string& sdp) {
      if (auto h = weakHost.lock()) h->handleAnswer(sdp);
    };
    hostPeer->onIceCandidate = [weakViewer](const std::string& text) { relay(weakViewer, text); };
    viewerPeer->onIceCandidate = [weakHost](const std::string& text) { relay(weakHost, text); };

    // The slots store results under the mutex, since they can run on a thread other than the
    // test's. Each map is keyed by the transfer or request id that the test chose.
    FileTransferSlots slots;
    slots.onFileReceived = [this](const std::string& id, const std::string&,
                                  const std::vector<uint8_t>& bytes) {
      std::lock_guard lock(mutex);
      received[id] = std::string(bytes.begin(), bytes.end());
    };
    slots.onFileError = [this](const std::string& id, const std::string& reason) {
      std::lock_guard lock(mutex);
      errors[id] = reason;
    };
    // Lets a test see that a transfer is under way before it cuts it off.
    slots.onUploadProgress = [this](const std::string&, int sent, int) { uploadedChunks = sent; };
    slots.onDirListing = [this](const std::string& requestId, const std::string&,
                                const std::vector<DirEntry>& entries, const std::string& error) {
      std::lock_guard lock(mutex);
      listings[requestId] = entries;
      listingErrors[requestId] = error;
    };
    client.setSlots(slots);
  }
  ~FileLoopback() override {
    // The callbacks hold `this` and use `host` directly, so the peers must have finished closing
    // before `host` is destroyed.
    client.disconnect();
    host->close();
    hostPeer->close();
    viewerPeer->close();
    EXPECT_TRUE(net::WebRtcPeer::waitForClosedPeers(20s));
    host.reset();
  }
  static void relay(const std::weak_ptr<net::WebRtcPeer>& to, const std::string& text) {
    const json c = json::parse(text);
    if (auto p = to.lock()) p->addRemoteCandidate(c["candidate"], c["sdpMid"]);
  }
  bool connect() {
    // The viewer comes first so that it can take the host's offer. The wait then covers both ends,
    // as the two sides may open at different times.
    if (!viewerPeer->createPeerConnection() || !hostPeer->createPeerConnection()) return false;
    return eventually([&] { return client.fileChannelOpen() && hostChannel->isOpen(); });
  }
  // True means the upload started and is no longer active, not that it succeeded. A rejected
  // upload returns true too, with its reason in `errors`.
  bool upload(const fs::path& local, const std::string& id) {
    if (client.sendFile(local.string(), root + "/up", id) != UploadStart::kStarted) return false;
    return eventually([&] { return !client.uploadActive(); });
  }
  std::map<std::string, std::string> snapshotRoot() {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(base / "root")) {
      // Folders are entered with empty content, so a new empty folder changes the snapshot as
      // well.
      all[e.path().string()] = e.is_regular_file() ? readFile(e.path()) : "";
    }
    return all;
  }

  // Declared first and so destroyed last, after the host and the client that work inside it.
  quendix::test::TempDir base{"qx-fileloop"};
  std::string root;
  std::shared_ptr<net::WebRtcPeer> hostPeer, viewerPeer;
  std::shared_ptr<WebRtcFileChannel> hostChannel, viewerChannel;
  std::unique_ptr<FileTransferHost> host;
  FileTransferClient client;
  std::mutex mutex;
  std::map<std::string, std::string> received, errors, listingErrors;
  std::map<std::string, std::vector<DirEntry>> listings;
  std::atomic<int> uploadedChunks{0};
};

// Uploads each file, lists the folder, then downloads everything again and compares the bytes. The
// names hold spaces, quotes, a backslash, a leading dash, a percent sign and non-ASCII letters,
// which must reach the disk unchanged.
TEST_F(FileLoopback, OddNamesGoUpAndDownByteIdentical) {
  ASSERT_TRUE(connect());
  std::map<std::string, std::string> files = {
      {"with space.txt", "a b"},
      {"T\xC3\xBCrk\xC3\xA7"
       "e \xC4\xB1\xC4\x9F\xC3\xBC\xC5\x9F.txt",
       "tr"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "cjk"},
      {"emoji \xF0\x9F\x98\x80.bin", "e"},
      {"quote\"'.txt", "q"},
      {"-leading", "l"},
      {"100%.txt", "p"},
      {"back\\slash", "b"},
      {std::string(251, 'n') + ".bin", "long"},
      {"empty", ""},
      {"16384", std::string(16384, '\x01')},
      {"16385", std::string(16385, '\x02')},
  };
  // 3 MiB plus 7 bytes, so the size is not a multiple of any round block size. The 16384 and 16385
  // entries do the same at 16 KiB and one byte over.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // Gives 0, 16, 32, 49 and so on, repeating every 2,048 bytes, so content that slips by a few
  // bytes no longer compares equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  files["big.bin"] = big;

  int n = 0;
  for (const auto& [name, content] : files) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // upload reads it.
    std::ofstream(base / "local" / name, std::ios::binary) << content;
    const std::string id = "up" + std::to_string(n++);
    ASSERT_TRUE(upload(base / "local" / name, id)) << name;
    ASSERT_TRUE(eventually([&] {
      // The client can be done before the host has finished the file, hence the wait. The exists
      // check matters for "empty", where a missing file would read as equal.
      return fs::exists(base / "root" / "up" / name) &&
             readFile(base / "root" / "up" / name) == content;
    })) << name;
  }
  client.requestDirectory(root + "/up", "req_1");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return listings.count("req_1") != 0;
  }));
  {
    std::lock_guard lock(mutex);
    // An equal count also shows that no partial or temporary files were left beside the finished
    // ones.
    EXPECT_EQ(listings["req_1"].size(), files.size());
  }
  n = 0;
  for (const auto& [name, content] : files) {
    const std::string id = "down" + std::to_string(n++);
    client.requestFile(root + "/up/" + name, id);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      // Ends on an error as well, so a failed download shows up in the comparison instead of
      // running into the timeout.
      return received.count(id) != 0 || errors.count(id) != 0;
    })) << name;
    std::lock_guard lock(mutex);
    EXPECT_EQ(received[id], content) << name;
  }
}

TEST_F(FileLoopback, CancelMidStreamLeavesNoFileAndRetrySucceeds) {
  ASSERT_TRUE(connect());
  const std::string content(8 * 1024 * 1024, 'c');
  std::ofstream(base / "local" / "c.bin", std::ios::binary) << content;
  ASSERT_EQ(client.sendFile((base / "local" / "c.bin").string(), root + "/up", "cx"),
            UploadStart::kStarted);
  // At 20 reported chunks the 8 MiB upload is under way, so the cancel lands in the middle of the
  // stream.
  ASSERT_TRUE(eventually([&] { return uploadedChunks.load() >= 20; }));
  client.cancelFileTransfer("cx");
  ASSERT_TRUE(eventually([&] { return !client.uploadActive(); }));
  // Polled because the host learns of the cancel through the channel and cleans up after the
  // client has already stopped.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(base / "root" / "up"); }));
  // The same file under a new id: the cancelled transfer must not block its name or mix its bytes
  // into this one.
  ASSERT_TRUE(upload(base / "local" / "c.bin", "cy"));
  EXPECT_TRUE(eventually([&] { return readFile(base / "root" / "up" / "c.bin") == content; }));
  // The finished file has to be the sole entry, with no partial file or renamed copy beside it.
  for (const auto& e : fs::directory_iterator(base / "root" / "up")) {
    EXPECT_EQ(e.path().filename(), "c.bin");
  }
}

TEST_F(FileLoopback, SessionEndMidStreamLeavesNoFile) {
  ASSERT_TRUE(connect());
  const std::string content(8 * 1024 * 1024, 'e');
  std::ofstream(base / "local" / "e.bin", std::ios::binary) << content;
  ASSERT_EQ(client.sendFile((base / "local" / "e.bin").string(), root + "/up", "ex"),
            UploadStart::kStarted);
  ASSERT_TRUE(eventually([&] { return uploadedChunks.load() >= 20; }));
  // What the service does when the viewer's session ends.
  host->close();
  // The fixture's destructor closes the host and the peer again, so both calls have to accept
  // being repeated.
  hostPeer->close();
  // Checked without polling: the partial file must be gone by the time the two close calls return.
  EXPECT_TRUE(fs::is_empty(base / "root" / "up"));
  client.setSessionRunning(false);
  EXPECT_TRUE(eventually([&] { return !client.uploadActive(); }));
  // Looked at again once the client has stopped, in case late chunks brought the file back.
  EXPECT_TRUE(fs::is_empty(base / "root" / "up"));
}

TEST_F(FileLoopback, PermissionOffWritesNothing) {
  ASSERT_TRUE(connect());
  host->setPermitted(false);
  // Taken after permission is withdrawn and before the upload, so any file or folder the host
  // still creates shows as a difference.
  const auto before = snapshotRoot();
  std::ofstream(base / "local" / "x", std::ios::binary) << "x";
  ASSERT_TRUE(upload(base / "local" / "x", "px"));
  std::lock_guard lock(mutex);
  // Nothing waits for the reason here, so it has to be recorded before the client reports the
  // upload as no longer active.
  EXPECT_EQ(errors["px"], "rejected_by_remote");
  EXPECT_EQ(snapshotRoot(), before);
}

}  // namespace
}  // namespace quendix::channels
