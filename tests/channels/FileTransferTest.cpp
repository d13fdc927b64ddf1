// Both file-transfer ends over the in-memory channel pair: wire texts, the client's rules and
// the host's refusals on a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "TempDir.h"
#include "channels/FileTransferClient.h"
#include "channels/FileTransferHost.h"
#include "channels/MemoryFileChannel.h"

namespace quendix::channels {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileTransferWire, TransferIdAndChunkCounts) {
  std::mt19937 rng(7);
  const std::string id = makeTransferId(1700000000000, rng);
  EXPECT_TRUE(std::regex_match(id, std::regex("loyw3v28[0-9a-z]{4}"))) << id;
  EXPECT_EQ(makeTransferId().size(), 12u);
  EXPECT_EQ(chunkCountFor(0), 1);
  EXPECT_EQ(chunkCountFor(16384), 1);
  EXPECT_EQ(chunkCountFor(16385), 2);
}

TEST(FileTransferWire, NamesBecomeOneComponent) {
  const struct {
    std::string in, out;
  } cases[] = {{"x.bin", "x.bin"},
               {"", ""},
               {".", ""},
               {"..", ""},
               {"a/b", ""},
               {"a\tb", "a_b"},
               {"a\\b", "a\\b"},
               {"-x %20", "-x %20"},
               {std::string(300, 'a'), std::string(255, 'a')},
               {std::string(254, 'a') + "\xC3\xA7", std::string(254, 'a')}};
  for (const auto& c : cases) EXPECT_EQ(componentName(c.in), c.out) << c.in;
  EXPECT_EQ(uploadNameOf("/data/x.bin"), "x.bin");
  EXPECT_EQ(uploadNameOf("C:\\data\\x.bin"), "C:\\data\\x.bin");
  EXPECT_EQ(escapeForLog("a\nb\x1b"), "a\\x0Ab\\x1B");
}

// The client against a scripted host end that records what it receives.
class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() : client(fakeSleeper()) {
    client.setChannel(pair.a);
    client.setPeerConnected(true);
    client.setSessionRunning(true);
    client.onChannelOpen();
    pair.a->onText = [this](const json& m) { client.onMessage(m); };
    pair.a->onBinary = [this](std::span<const uint8_t> b) { client.onBinary(b); };
    pair.b->onText = [this](const json& m) {
      std::lock_guard lock(mutex);
      hostGot.push_back(m.dump());
      if (onHostText) onHostText(m);
    };
    pair.b->onBinary = [this](std::span<const uint8_t> b) {
      std::lock_guard lock(mutex);
      hostBinary.emplace_back(b.begin(), b.end());
    };
    FileTransferSlots slots;
    slots.onFileError = [this](const std::string& id, const std::string& reason) {
      std::lock_guard lock(mutex);
      errors.push_back(id + ":" + reason);
    };
    slots.onFileReceived = [this](const std::string& id, const std::string& name,
                                  const std::vector<uint8_t>& bytes) {
      std::lock_guard lock(mutex);
      received.push_back(id + ":" + name + ":" + std::string(bytes.begin(), bytes.end()));
    };
    client.setSlots(slots);
  }
  ~ClientFixture() override {
    pair.close();
    client.disconnect();
  }
  // Counts the accept wait's polls; 1 ms each, so 600 of them take well under a second.
  FileTransferClient::Options fakeSleeper() {
    FileTransferClient::Options options;
    options.sleep = [this](std::chrono::milliseconds) {
      polls++;
      std::this_thread::sleep_for(1ms);
    };
    return options;
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mutex);
    return hostGot;
  }
  std::vector<std::string> errorList() {
    std::lock_guard lock(mutex);
    return errors;
  }
  void fromHost(const json& m) { pair.b->sendText(m); }

  MemoryFileChannelPair pair;
  std::atomic<int> polls{0};
  FileTransferClient client;
  std::mutex mutex;
  std::vector<std::string> hostGot, errors, received, progress;
  std::vector<std::vector<uint8_t>> hostBinary;
  std::function<void(const json&)> onHostText;
  quendix::test::TempDir dir;
};

TEST_F(ClientFixture, EmptyFileIsOneEmptyChunkWithExactMessages) {
  writeFile(dir / "empty", "");
  onHostText = [this](const json& m) {
    if (m["type"] == "file-offer") fromHost({{"type", "file-accept"}, {"transferId", "T1"}});
  };
  ASSERT_EQ(client.sendFile((dir / "empty").string(), "", "T1"), UploadStart::kStarted);
  ASSERT_TRUE(eventually([&] { return got().size() == 3; }));
  EXPECT_TRUE(eventually([&] { return !client.uploadActive(); }));
  const auto texts = got();
  EXPECT_EQ(texts[0],
            R"({"mimeType":"application/octet-stream","name":"empty","size":0,"totalChunks":1,)"
            R"("transferId":"T1","type":"file-offer"})");
  EXPECT_EQ(texts[1],
            R"({"chunkIndex":0,"totalChunks":1,"transferId":"T1","type":"file-chunk-header"})");
  EXPECT_EQ(texts[2], R"({"transferId":"T1","type":"file-complete"})");
  std::lock_guard lock(mutex);
  ASSERT_EQ(hostBinary.size(), 1u);
  EXPECT_TRUE(hostBinary[0].empty());
}

TEST_F(ClientFixture, ChunkBoundariesAndSavePath) {
  for (const size_t size : {16384u, 16385u}) {
    hostBinary.clear();
    hostGot.clear();
    writeFile(dir / "f", std::string(size, 'x'));
    const std::string id = "S" + std::to_string(size);
    onHostText = [this, id](const json& m) {
      if (m["type"] == "file-offer") fromHost({{"type", "file-accept"}, {"transferId", id}});
    };
    ASSERT_EQ(client.sendFile((dir / "f").string(), "/home/u", id), UploadStart::kStarted);
    ASSERT_TRUE(eventually([&] { return !client.uploadActive() && got().size() >= 2; }));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !hostGot.empty() && hostGot.back().find("file-complete") != std::string::npos;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(json::parse(hostGot[0])["savePath"], "/home/u");
    ASSERT_EQ(hostBinary.size(), size == 16384 ? 1u : 2u);
    EXPECT_EQ(hostBinary.back().size(), size == 16384 ? 16384u : 1u);
  }
}

// The window marks an upload done and lists the remote folder again on its last progress: a
// listing asked for then must reach the host after "file-complete", or it is made before the
// host stored the file and the pane misses it.
TEST_F(ClientFixture, TheLastUploadProgressFollowsFileComplete) {
  writeFile(dir / "two", std::string(16385, 'y'));
  auto slots = client.slots();
  slots.onUploadProgress = [this](const std::string&, int sent, int total) {
    if (sent == total) client.requestDirectory("/home/u", "R1");
  };
  client.setSlots(slots);
  onHostText = [this](const json& m) {
    if (m["type"] == "file-offer") fromHost({{"type", "file-accept"}, {"transferId", "P"}});
  };
  ASSERT_EQ(client.sendFile((dir / "two").string(), "", "P"), UploadStart::kStarted);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !hostGot.empty() && hostGot.back().find("dir-request") != std::string::npos;
  }));
  std::lock_guard lock(mutex);
  ASSERT_GE(hostGot.size(), 2u);
  EXPECT_EQ(hostGot[hostGot.size() - 2], R"({"transferId":"P","type":"file-complete"})");
}

TEST_F(ClientFixture, AcceptWaitTimesOutAfter600PollsAndRejectEnds) {
  writeFile(dir / "f", "abc");
  ASSERT_EQ(client.sendFile((dir / "f").string(), "", "T"), UploadStart::kStarted);
  ASSERT_TRUE(eventually([&] { return !client.uploadActive(); }));
  EXPECT_EQ(polls.load(), 600);
  EXPECT_EQ(errorList(), std::vector<std::string>{"T:timed_out"});

  // A reject for another id is ignored; one for the current upload ends it.
  onHostText = [this](const json& m) {
    if (m["type"] == "file-offer") {
      fromHost({{"type", "file-reject"}, {"transferId", "other"}});
      fromHost({{"type", "file-reject"}, {"transferId", "R"}});
    }
  };
  client.setSlots([&] {
    auto s = client.slots();
    return s;
  }());
  ASSERT_EQ(client.sendFile((dir / "f").string(), "", "R"), UploadStart::kStarted);
  ASSERT_TRUE(eventually([&] { return !client.uploadActive(); }));
  EXPECT_EQ(errorList().back(), "R:rejected_by_remote");
}

TEST_F(ClientFixture, RefusalsAndOpenFailures) {
  // A FIFO is not a regular file: it would block the upload for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(client.sendFile((dir / "fifo").string(), "", "F"), UploadStart::kStarted);
  ASSERT_TRUE(eventually([&] { return !client.uploadActive(); }));
  EXPECT_EQ(errorList().back(), "F:cannot_open_local");
  ASSERT_EQ(client.sendFile((dir / "missing").string(), "", "M"), UploadStart::kStarted);
  ASSERT_TRUE(eventually([&] { return !client.uploadActive(); }));
  EXPECT_EQ(errorList().back(), "M:cannot_open_local");

  // A second upload while one waits: refused as busy, the first untouched.
  writeFile(dir / "f", "abc");
  polls = 0;
  ASSERT_EQ(client.sendFile((dir / "f").string(), "", "A"), UploadStart::kStarted);
  EXPECT_EQ(client.sendFile((dir / "f").string(), "", "B"), UploadStart::kBusy);
  EXPECT_EQ(client.sendFileUtf8((dir / "f").string(), "", "B"), UploadStart::kBusy);
  client.cancelFileTransfer("A");
  // Cancel in the accept wait reports a time-out; "file-cancel" went out first.
  EXPECT_TRUE(eventually([&] { return errorList().back() == "A:timed_out"; }));
  EXPECT_LT(polls.load(), 600);
  EXPECT_TRUE(eventually([&] {
    const auto texts = got();
    return std::find(texts.begin(), texts.end(), R"({"transferId":"A","type":"file-cancel"})") !=
           texts.end();
  }));

  FileTransferClient closed;
  EXPECT_EQ(closed.sendFileUtf8("/x", "", ""), UploadStart::kChannelNotReady);
  EXPECT_EQ(closed.sendFile("/x", "", ""), UploadStart::kNotConnected);
}

TEST_F(ClientFixture, ShortReadCancelsTheUpload) {
  // The file shrinks under the upload: the host must be told to drop it, not get a short file.
  const fs::path path = dir / "shrinks";
  writeFile(path, std::string(3 * 16384, 's'));
  auto slots = client.slots();
  slots.onUploadProgress = [path](const std::string&, int sent, int) {
    if (sent == 1) fs::resize_file(path, 100);
  };
  client.setSlots(slots);
  onHostText = [this](const json& m) {
    if (m["type"] == "file-offer") fromHost({{"type", "file-accept"}, {"transferId", "K"}});
  };
  ASSERT_EQ(client.sendFile(path.string(), "", "K"), UploadStart::kStarted);
  ASSERT_TRUE(eventually([&] { return !client.uploadActive(); }));
  EXPECT_EQ(errorList().back(), "K:cannot_read_local");
  EXPECT_TRUE(
      eventually([&] { return got().back() == R"({"transferId":"K","type":"file-cancel"})"; }));
  for (const auto& text : got()) EXPECT_EQ(text.find("file-complete"), std::string::npos);
}

TEST_F(ClientFixture, DownloadRules) {
  auto slots = client.slots();
  slots.onDownloadProgress = [&](const std::string& id, int r, int t) {
    std::lock_guard lock(mutex);
    progress.push_back(id + ":" + std::to_string(r) + "/" + std::to_string(t));
  };
  client.setSlots(slots);
  const auto chunk = [&](const std::string& id, const std::string& bytes) {
    fromHost({{"type", "file-chunk-header"}, {"transferId", id}, {"chunkIndex", 0}});
    pair.b->sendBinary({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  };
  // Offer without totalChunks derives it; binary without header ignored; two after one
  // header: only the first is stored.
  fromHost({{"type", "file-offer"}, {"transferId", "D"}, {"name", "n"}, {"size", 3}});
  pair.b->sendBinary(std::vector<uint8_t>{1, 2});
  fromHost({{"type", "file-chunk-header"}, {"transferId", "D"}});
  pair.b->sendBinary(std::vector<uint8_t>{'a', 'b', 'c'});
  pair.b->sendBinary(std::vector<uint8_t>{'z'});
  fromHost({{"type", "file-complete"}, {"transferId", "D"}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return received.size() == 1;
  }));
  EXPECT_EQ(received[0], "D:n:abc");
  ASSERT_TRUE(eventually([&] { return !got().empty(); }));
  EXPECT_EQ(got().front(), R"({"transferId":"D","type":"file-accept"})");

  // Forged counts, oversize and negative sizes, short files.
  fromHost({{"type", "file-offer"}, {"transferId", "C"}, {"size", 3}, {"totalChunks", 5}});
  fromHost({{"type", "file-offer"}, {"transferId", "G"}, {"size", 3ull << 31}});
  fromHost({{"type", "file-offer"}, {"transferId", "N"}, {"size", -1}});  // dropped whole
  fromHost({{"type", "file-offer"}, {"transferId", "S"}, {"size", 5}});
  chunk("S", "abc");
  fromHost({{"type", "file-complete"}, {"transferId", "S"}});
  fromHost({{"type", "file-offer"}, {"transferId", "O"}, {"size", 5}});
  chunk("O", std::string(6, 'x'));
  ASSERT_TRUE(eventually([&] { return errorList().size() == 4; }));
  EXPECT_EQ(errorList(), (std::vector<std::string>{"C:offer_refused", "G:offer_refused",
                                                   "S:incomplete", "O:incomplete"}));
  // After a cancel nothing of that id gets through; dir-response is never filtered.
  fromHost({{"type", "file-error"}, {"transferId", "C"}, {"error", "late"}});
  fromHost({{"type", "dir-response"},
            {"requestId", "req_1"},
            {"entries", {{{"name", "a"}, {"isDir", true}}}}});
  fromHost({{"type", "dir-response"}, {"requestId", "req_2"}, {"entries", {{{"isDir", 1}}}}});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(errorList().size(), 4u);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "D:1/1");
}

// A download is assembled in one buffer of its announced size: growing it chunk by chunk
// copied everything received so far on the channel's thread, which stalled that thread long
// enough on a large file for the incoming backlog to overflow and drop chunks.
TEST_F(ClientFixture, DownloadIsAssembledInOneBufferOfItsSize) {
  size_t capacity = 0;
  auto slots = client.slots();
  slots.onFileReceived = [&](const std::string&, const std::string&,
                             const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex);
    capacity = bytes.capacity();
    received.push_back(std::string(bytes.begin(), bytes.end()));
  };
  client.setSlots(slots);
  const size_t size = 2 * 16384 + 7;
  const std::string content(size, 'q');
  fromHost({{"type", "file-offer"}, {"transferId", "B"}, {"name", "b"}, {"size", size}});
  for (size_t offset = 0, k = 0; offset < size; offset += 16384, ++k) {
    fromHost({{"type", "file-chunk-header"}, {"transferId", "B"}, {"chunkIndex", k}});
    const size_t n = std::min<size_t>(16384, size - offset);
    pair.b->sendBinary({reinterpret_cast<const uint8_t*>(content.data() + offset), n});
  }
  fromHost({{"type", "file-complete"}, {"transferId", "B"}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return received.size() == 1;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(received[0], content);
  EXPECT_EQ(capacity, size);
}

// While the channel does not drain, the upload stops with at most the high mark plus one
// chunk queued (the offer and the headers included), and resumes in order once it drains.
TEST_F(ClientFixture, UploadQueuesAtMostTheHighMarkPlusOneChunk) {
  const size_t size = 3 * 1048576 + 5;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 % 251);
  writeFile(dir / "big", content);
  pair.a->setPaused(true);
  ASSERT_EQ(client.sendFile((dir / "big").string(), "", "P"), UploadStart::kStarted);
  // Answered once the offer is queued, as the host answers only what it has seen.
  ASSERT_TRUE(eventually([&] { return pair.a->bufferedAmount() > 0; }));
  fromHost({{"type", "file-accept"}, {"transferId", "P"}});
  ASSERT_TRUE(eventually([&] { return pair.a->bufferedAmount() > kBufferedHighMark - 16384; }));
  std::this_thread::sleep_for(300ms);  // the sender is now waiting; nothing more may queue
  EXPECT_LE(pair.a->bufferedAmount(), kBufferedHighMark + kFileChunkSize);
  EXPECT_TRUE(client.uploadActive());
  pair.a->setPaused(false);
  ASSERT_TRUE(eventually([&] { return !client.uploadActive(); }, 30s));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !hostGot.empty() && hostGot.back().find("file-complete") != std::string::npos;
  }));
  std::lock_guard lock(mutex);
  std::string joined;
  for (const auto& b : hostBinary) joined.append(b.begin(), b.end());
  EXPECT_EQ(joined, content);
}

// ---- Host ----

class HostFixture : public ::testing::Test {
 protected:
  HostFixture() {
    fs::create_directories(root / "home" / "sub");
    fs::create_directories(root / "outside");
    writeFile(root / "outside" / "secret", "s");
    writeFile(root / "home" / "a.txt", "hello");
    fs::create_symlink(root / "outside", root / "home" / "out");
    home = (root / "home").string();
    host =
        std::make_unique<FileTransferHost>(pair.b, home, true, FileTransferHost::Options{2000ms});
    pair.b->onText = [this](const json& m) { host->onMessage(m); };
    pair.b->onBinary = [this](std::span<const uint8_t> b) { host->onBinary(b); };
    pair.a->onText = [this](const json& m) {
      std::lock_guard lock(mutex);
      got.push_back(m);
    };
    pair.a->onBinary = [this](std::span<const uint8_t> b) {
      std::lock_guard lock(mutex);
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    };
  }
  ~HostFixture() override {
    host.reset();
    pair.close();
  }
  json waitFor(const std::string& type, const std::string& key, const std::string& value) {
    json found;
    eventually([&] {
      std::lock_guard lock(mutex);
      for (const json& m : got) {
        if (m.value("type", "") == type && m.value(key, "") == value) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void toHost(const json& m) { pair.a->sendText(m); }
  std::vector<std::string> tree() {
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
      all.push_back(e.path().string() + ":" +
                    (e.is_regular_file() && !e.is_symlink() ? readFile(e.path()) : ""));
    }
    std::sort(all.begin(), all.end());
    return all;
  }

  quendix::test::TempDir root;
  std::string home;
  MemoryFileChannelPair pair;
  std::unique_ptr<FileTransferHost> host;
  std::mutex mutex;
  std::vector<json> got;
  std::string bytes;
};

TEST_F(HostFixture, ListingsStayBeneathTheRoot) {
  writeFile(root / "home" / ".hidden", "");
  toHost({{"type", "dir-request"}, {"requestId", "r0"}, {"path", ""}});
  json r = waitFor("dir-response", "requestId", "r0");
  EXPECT_EQ(r["path"], home);
  EXPECT_EQ(r["error"], "");
  std::vector<std::string> names;
  for (const json& e : r["entries"]) names.push_back(e["name"]);
  std::sort(names.begin(), names.end());
  // The symlink leading out of the root and the hidden file are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
  const struct {
    std::string path, error;
  } cases[] = {{home + "/..", "Path is outside the shared folder"},
               {"/etc", "Path is outside the shared folder"},
               {home + "/sub/../../outside", "Path is outside the shared folder"},
               {home + "/out", "Path is outside the shared folder"},
               {home + "/nope", "Not found"},
               {home + "/sub", ""}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "q" + std::to_string(n++);
    toHost({{"type", "dir-request"}, {"requestId", id}, {"path", c.path}});
    EXPECT_EQ(waitFor("dir-response", "requestId", id)["error"], c.error) << c.path;
  }
}

TEST_F(HostFixture, RefusesUnsafeUploadsAndChangesNothing) {
  const auto before = tree();
  const struct {
    json offer;
  } cases[] = {
      {{{"name", "../x"}, {"size", 1}}},
      {{{"name", "/etc/x"}, {"size", 1}}},
      {{{"name", "a/../../x"}, {"size", 1}}},
      {{{"name", ".."}, {"size", 1}}},
      {{{"name", "."}, {"size", 1}}},
      {{{"name", "a/b"}, {"size", 1}}},
      {{{"name", "x"}, {"size", 1}, {"savePath", home + "/out"}}},
      {{{"name", "x"}, {"size", 1}, {"savePath", home + "/../outside"}}},
      {{{"name", "x"}, {"size", 1}, {"savePath", "/tmp"}}},
      {{{"name", "x"}, {"size", 5}, {"totalChunks", 7}}},
      {{{"name", "x"}, {"size", 1ull << 62}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    json offer = c.offer;
    offer["type"] = "file-offer";
    offer["transferId"] = "u" + std::to_string(n++);
    toHost(offer);
    EXPECT_FALSE(waitFor("file-reject", "transferId", offer["transferId"]).is_null())
        << offer.dump();
  }
  // A 1 MiB chunk after an accepted offer fails the upload and leaves nothing behind.
  toHost({{"type", "file-offer"}, {"transferId", "big"}, {"name", "big"}, {"size", 1 << 20}});
  ASSERT_FALSE(waitFor("file-accept", "transferId", "big").is_null());
  toHost({{"type", "file-chunk-header"}, {"transferId", "big"}, {"chunkIndex", 0}});
  pair.a->sendBinary(std::vector<uint8_t>(1 << 20, 1));
  EXPECT_EQ(waitFor("file-error", "transferId", "big")["error"], "Transfer incomplete");
  EXPECT_TRUE(eventually([&] { return tree() == before; }));
  // Downloads outside the root.
  for (const std::string& p :
       {home + "/../outside/secret", std::string("/etc/passwd"), home + "/out/secret"}) {
    toHost({{"type", "file-request"}, {"transferId", "d" + p}, {"path", p}});
    EXPECT_EQ(waitFor("file-error", "transferId", "d" + p)["error"],
              "Path is outside the shared folder");
  }
  toHost({{"type", "file-request"}, {"transferId", "dir"}, {"path", home + "/sub"}});
  EXPECT_EQ(waitFor("file-error", "transferId", "dir")["error"], "Not a regular file");
}

TEST_F(HostFixture, UploadConflictAndDownload) {
  const auto upload = [&](const std::string& id, const std::string& content) {
    toHost({{"type", "file-chunk-header"}, {"transferId", id}, {"chunkIndex", 0}});
    pair.a->sendBinary({reinterpret_cast<const uint8_t*>(content.data()), content.size()});
    toHost({{"type", "file-complete"}, {"transferId", id}});
  };
  toHost({{"type", "file-offer"},
          {"transferId", "n"},
          {"name", "new.txt"},
          {"size", 3},
          {"savePath", home + "/sub"}});
  ASSERT_FALSE(waitFor("file-accept", "transferId", "n").is_null());
  upload("n", "abc");
  EXPECT_TRUE(eventually([&] { return readFile(root / "home/sub/new.txt") == "abc"; }));

  toHost({{"type", "file-offer"}, {"transferId", "c"}, {"name", "a.txt"}, {"size", 2}});
  json conflict = waitFor("file-conflict", "transferId", "c");
  EXPECT_EQ(conflict["existingPath"], home + "/a.txt");
  EXPECT_EQ(conflict["existingSize"], 5);
  toHost({{"type", "file-conflict-resolve"}, {"transferId", "c"}, {"action", "skip"}});
  ASSERT_FALSE(waitFor("file-reject", "transferId", "c").is_null());
  toHost({{"type", "file-offer"}, {"transferId", "r"}, {"name", "a.txt"}, {"size", 2}});
  waitFor("file-conflict", "transferId", "r");
  toHost({{"type", "file-conflict-resolve"}, {"transferId", "r"}, {"action", "replace"}});
  ASSERT_FALSE(waitFor("file-accept", "transferId", "r").is_null());
  upload("r", "hi");
  EXPECT_TRUE(eventually([&] { return readFile(root / "home/a.txt") == "hi"; }));

  toHost({{"type", "file-request"}, {"transferId", "g"}, {"path", home + "/a.txt"}});
  json offer = waitFor("file-offer", "transferId", "g");
  EXPECT_EQ(offer.dump(), R"({"mimeType":"application/octet-stream","name":"a.txt","size":2,)"
                          R"("totalChunks":1,"transferId":"g","type":"file-offer"})");
  toHost({{"type", "file-accept"}, {"transferId", "g"}});
  ASSERT_FALSE(waitFor("file-complete", "transferId", "g").is_null());
  std::lock_guard lock(mutex);
  EXPECT_EQ(bytes, "hi");
}

TEST_F(HostFixture, NotPermittedWritesNothingAndRevokeCancels) {
  toHost({{"type", "file-offer"}, {"transferId", "p"}, {"name", "p.txt"}, {"size", 1}});
  ASSERT_FALSE(waitFor("file-accept", "transferId", "p").is_null());
  host->setPermitted(false);
  ASSERT_FALSE(waitFor("file-cancel", "transferId", "p").is_null());
  const auto before = tree();
  toHost({{"type", "file-offer"}, {"transferId", "q"}, {"name", "q.txt"}, {"size", 1}});
  ASSERT_FALSE(waitFor("file-reject", "transferId", "q").is_null());
  toHost({{"type", "dir-request"}, {"requestId", "l"}, {"path", ""}});
  EXPECT_EQ(waitFor("dir-response", "requestId", "l")["error"], "File transfer is not permitted");
  toHost({{"type", "file-request"}, {"transferId", "d"}, {"path", home + "/a.txt"}});
  EXPECT_EQ(waitFor("file-error", "transferId", "d")["error"], "File transfer is not permitted");
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace quendix::channels
