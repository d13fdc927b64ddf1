// What a host's pushed files and messages may not do on the viewer: files stream to a private
// temporary file (never memory), offers that do not fit the free space are refused, nothing is
// left behind on cancel, error or session end, a file the viewer never accepted is not stored,
// and deeply nested messages are dropped. And what a viewer's uploads may not do on the host:
// uploads left open are abandoned and their temporaries removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "TempDir.h"
#include "channels/FileTransferClient.h"
#include "channels/FileTransferHost.h"
#include "channels/MemoryFileChannel.h"
#include "channels/ReceivedFile.h"

namespace quendix::channels {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

size_t entriesIn(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return 0;
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator{}));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReceivedFileTrust, PrivateFolderAndFileRemovedUnlessMoved) {
  quendix::test::TempDir dir;
  const fs::path folder = dir / "cache" / "quendix" / "received";
  std::string error;
  auto a = ReceivedFile::create(folder.string(), &error);
  auto b = ReceivedFile::create(folder.string(), &error);
  ASSERT_TRUE(a && b) << error;
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(a->path()), 0600u);
  EXPECT_NE(a->path(), b->path());
  const std::string bytes = "pushed";
  ASSERT_TRUE(a->append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  EXPECT_EQ(a->size(), bytes.size());

  // An existing target is kept unless replacing; a move leaves no temporary behind.
  std::ofstream(dir / "kept.txt") << "old";
  EXPECT_FALSE(a->moveTo((dir / "kept.txt").string(), false));
  EXPECT_EQ(readFile(dir / "kept.txt"), "old");
  ASSERT_TRUE(a->moveTo((dir / "saved.txt").string(), false));
  EXPECT_EQ(readFile(dir / "saved.txt"), bytes);
  const std::string bPath = b->path();
  b.reset();  // declined: removed
  EXPECT_FALSE(fs::exists(bPath));
  a.reset();
  EXPECT_EQ(entriesIn(folder), 0u);
  EXPECT_TRUE(fs::exists(dir / "saved.txt"));

  // A folder others can enter is made private; a symlink in its place is refused.
  fs::permissions(folder, fs::perms(0755));
  ASSERT_TRUE(ReceivedFile::create(folder.string()));
  EXPECT_EQ(modeOf(folder), 0700u);
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  EXPECT_FALSE(ReceivedFile::create((dir / "link").string()));
  EXPECT_EQ(entriesIn(dir / "elsewhere"), 0u);
}

// A viewer that crashed while receiving leaves its temporary behind; the next run removes it
// but never a file another running viewer still writes, nor one too new to be locked yet.
TEST(ReceivedFileTrust, LeftoversOfACrashedRunGoAndLiveFilesStay) {
  quendix::test::TempDir dir;
  const fs::path folder = dir / "received";
  std::string error;
  auto live = ReceivedFile::create(folder.string(), &error);
  ASSERT_TRUE(live) << error;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto crashed = ReceivedFile::create(folder.string());
    ::_exit(crashed ? 0 : 1);  // no destructor: what a crash leaves
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ofstream(folder / "notes.txt") << "not ours";
  ASSERT_EQ(entriesIn(folder), 3u);

  // Too new to judge: kept.
  EXPECT_EQ(ReceivedFile::removeAbandoned(folder.string()), 0u);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::directory_iterator(folder)) fs::last_write_time(entry.path(), old);
  EXPECT_EQ(ReceivedFile::removeAbandoned(folder.string()), 1u);
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_EQ(entriesIn(folder), 2u);
  live.reset();
  EXPECT_EQ(entriesIn(folder), 1u);
  // A missing folder, or one open to others, is left alone.
  EXPECT_EQ(ReceivedFile::removeAbandoned((dir / "none").string()), 0u);
}

// The client against a scripted host end on the in-memory pair; received files wait in a
// folder of the test's own.
class ClientTrust : public ::testing::Test {
 public:
  ClientTrust() {
    FileTransferClient::Options options;
    options.peerConnected = [] { return true; };
    options.sessionRunning = [] { return true; };
    options.receivedFolder = folder().string();
    options.freeBytes = [this](const std::string& f) -> std::optional<uint64_t> {
      EXPECT_EQ(f, folder().string());
      return freeBytes.load();
    };
    client = std::make_unique<FileTransferClient>(options);
    client->setChannel(pair.a);
    client->onChannelOpen();
    pair.a->onText = [this](const json& m) { client->onMessage(m); };
    pair.a->onBinary = [this](std::span<const uint8_t> b) { client->onBinary(b); };
    pair.b->onText = [this](const json& m) {
      std::lock_guard lock(mutex);
      hostGot.push_back(m.dump());
    };
    FileTransferSlots slots;
    slots.onFileError = [this](const std::string& id, const std::string& reason) {
      std::lock_guard lock(mutex);
      errors.push_back(id + ":" + reason);
    };
    slots.onFileStored = [this](const std::string& id, const std::string&,
                                std::shared_ptr<ReceivedFile> file) {
      std::lock_guard lock(mutex);
      stored[id] = std::move(file);
    };
    slots.onFileReceived = [this](const std::string& id, const std::string&,
                                  const std::vector<uint8_t>&) {
      std::lock_guard lock(mutex);
      errors.push_back(id + ":bytes-in-memory");
    };
    client->setSlots(slots);
  }
  ~ClientTrust() override {
    pair.close();
    client.reset();
  }
  fs::path folder() const { return dir / "received"; }
  void offer(const std::string& id, uint64_t size) {
    pair.b->sendText({{"type", "file-offer"},
                      {"transferId", id},
                      {"name", id + ".bin"},
                      {"size", size},
                      {"totalChunks", chunkCountFor(size)}});
  }
  void chunk(const std::string& id, const std::string& bytes) {
    pair.b->sendText({{"type", "file-chunk-header"}, {"transferId", id}});
    pair.b->sendBinary({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  bool hostHas(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::find(hostGot.begin(), hostGot.end(), text) != hostGot.end();
  }
  bool hasError(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::find(errors.begin(), errors.end(), text) != errors.end();
  }
  // Size of the one file waiting in the folder; -1 when there is not exactly one.
  int64_t waitingSize() {
    if (entriesIn(folder()) != 1) return -1;
    return static_cast<int64_t>(fs::file_size(fs::directory_iterator(folder())->path()));
  }

  quendix::test::TempDir dir;
  std::atomic<uint64_t> freeBytes{uint64_t{1} << 40};
  MemoryFileChannelPair pair;
  std::unique_ptr<FileTransferClient> client;
  std::mutex mutex;
  std::vector<std::string> hostGot, errors;
  std::map<std::string, std::shared_ptr<ReceivedFile>> stored;
};

TEST_F(ClientTrust, PushedFileStreamsToAPrivateFileAndGoesWhenLetGo) {
  const std::string first(kFileChunkSize, 'a');
  const std::string rest = "tail";
  offer("t1", first.size() + rest.size());
  ASSERT_TRUE(eventually([&] { return hostHas(R"({"transferId":"t1","type":"file-accept"})"); }));
  chunk("t1", first);
  // The first chunk is on disk before the file is complete.
  ASSERT_TRUE(eventually([&] { return waitingSize() == static_cast<int64_t>(first.size()); }));
  EXPECT_EQ(modeOf(folder()), 0700u);
  chunk("t1", rest);
  pair.b->sendText({{"type", "file-complete"}, {"transferId", "t1"}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return stored.count("t1") == 1;
  }));
  std::shared_ptr<ReceivedFile> file;
  {
    std::lock_guard lock(mutex);
    file = stored["t1"];
    stored.clear();
  }
  EXPECT_EQ(fs::path(file->path()).parent_path(), folder());
  EXPECT_EQ(modeOf(file->path()), 0600u);
  EXPECT_EQ(readFile(file->path()), first + rest);
  file.reset();
  EXPECT_EQ(entriesIn(folder()), 0u);
  EXPECT_FALSE(hasError("t1:bytes-in-memory"));
}

TEST_F(ClientTrust, OffersBeyondTheFreeSpaceAreRefused) {
  const uint64_t room = 2 * 1024 * 1024;
  freeBytes = FileTransferClient::kFreeSpaceReserve + room;
  offer("big", room + 1);
  ASSERT_TRUE(eventually([&] { return hasError("big:no_space"); }));
  EXPECT_TRUE(eventually([&] { return hostHas(R"({"transferId":"big","type":"file-cancel"})"); }));
  // Two offers that fit one at a time but not together: the second is refused, since the
  // first one's bytes are still to come.
  offer("one", room / 2 + 1024);
  ASSERT_TRUE(eventually([&] { return hostHas(R"({"transferId":"one","type":"file-accept"})"); }));
  offer("two", room / 2 + 1024);
  ASSERT_TRUE(eventually([&] { return hasError("two:no_space"); }));
  EXPECT_FALSE(hasError("one:no_space"));
  EXPECT_EQ(entriesIn(folder()), 1u);  // only "one" waits
  // No count at all: refused as well.
  freeBytes = 0;
  offer("three", 10);
  ASSERT_TRUE(eventually([&] { return hasError("three:no_space"); }));
}

TEST_F(ClientTrust, NothingIsLeftOnCancelErrorOrSessionEnd) {
  // Each case its own id: a cancelled id stays cancelled. The session end comes last.
  const struct {
    const char* id;
    std::function<void(ClientTrust&, const std::string&)> end;
    const char* reason;  // expected on the error slot, or ""
  } cases[] = {
      {"local", [](ClientTrust& t, const std::string& id) { t.client->cancelFileTransfer(id); },
       ""},
      {"remote",
       [](ClientTrust& t, const std::string& id) {
         t.pair.b->sendText({{"type", "file-cancel"}, {"transferId", id}});
       },
       "cancelled_by_remote"},
      {"overflow",
       [](ClientTrust& t, const std::string& id) { t.chunk(id, std::string(200, 'z')); },
       "incomplete"},
      {"short",
       [](ClientTrust& t, const std::string& id) {
         t.pair.b->sendText({{"type", "file-complete"}, {"transferId", id}});
       },
       "incomplete"},
      {"end", [](ClientTrust& t, const std::string&) { t.client->disconnect(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Two chunks announced, the first one in.
    offer(c.id, kFileChunkSize + 100);
    chunk(c.id, std::string(kFileChunkSize, 'y'));
    ASSERT_TRUE(eventually([&] { return waitingSize() == static_cast<int64_t>(kFileChunkSize); }));
    c.end(*this, c.id);
    EXPECT_TRUE(eventually([&] { return entriesIn(folder()) == 0; }));
    if (*c.reason != '\0') {
      EXPECT_TRUE(eventually([&] { return hasError(std::string(c.id) + ":" + c.reason); }));
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(stored.empty());
}

TEST_F(ClientTrust, AFileNeverAcceptedIsNotStored) {
  // The session's offer handler holds its answer (a question to the user).
  std::vector<std::string> offered;
  FileTransferSlots slots = client->slots();
  slots.onFileOffer = [&](const FileTransferInfo& info) {
    std::lock_guard lock(mutex);
    offered.push_back(info.transferId);
  };
  client->setSlots(slots);
  const auto wasOffered = [&](const std::string& id) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      return std::find(offered.begin(), offered.end(), id) != offered.end();
    });
  };

  // Chunks pushed before any "file-accept": none is stored, and the transfer is refused.
  offer("pushed", kFileChunkSize + 100);
  ASSERT_TRUE(wasOffered("pushed"));
  chunk("pushed", std::string(kFileChunkSize, 'p'));
  chunk("pushed", std::string(100, 'p'));
  pair.b->sendText({{"type", "file-complete"}, {"transferId", "pushed"}});
  EXPECT_TRUE(
      eventually([&] { return hostHas(R"({"transferId":"pushed","type":"file-cancel"})"); }));
  EXPECT_TRUE(eventually([&] { return hasError("pushed:offer_refused"); }));
  EXPECT_TRUE(eventually([&] { return entriesIn(folder()) == 0; }));
  // An empty file needs no chunk: its completion alone must not deliver it either.
  offer("empty", 0);
  ASSERT_TRUE(wasOffered("empty"));
  pair.b->sendText({{"type", "file-complete"}, {"transferId", "empty"}});
  EXPECT_TRUE(eventually([&] { return hasError("empty:offer_refused"); }));
  EXPECT_FALSE(hostHas(R"({"transferId":"pushed","type":"file-accept"})"));
  EXPECT_FALSE(hostHas(R"({"transferId":"empty","type":"file-accept"})"));

  // Accepted late, a file arrives whole.
  offer("late", 5);
  ASSERT_TRUE(wasOffered("late"));
  client->acceptFileTransfer("late");
  chunk("late", "12345");
  pair.b->sendText({{"type", "file-complete"}, {"transferId", "late"}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return stored.count("late") == 1;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(readFile(stored["late"]->path()), "12345");
  EXPECT_EQ(stored.count("pushed") + stored.count("empty"), 0u);
}

TEST_F(ClientTrust, DeeplyNestedMessagesAreDropped) {
  // The same host error, once plain and once carrying a deeply nested extra key.
  json deep = json::array();
  for (int i = 0; i < 1000; ++i) deep = json::array({std::move(deep)});
  pair.b->sendText({{"type", "file-error"}, {"transferId", "deep"}, {"error", "e"}, {"x", deep}});
  pair.b->sendText({{"type", "file-error"}, {"transferId", "flat"}, {"error", "e"}});
  ASSERT_TRUE(eventually([&] { return hasError("flat:e"); }));
  EXPECT_FALSE(hasError("deep:e"));
  // Handed over already parsed (a channel without a bound), it is dropped all the same.
  json nested = {{"type", "file-error"}, {"transferId", "tree"}, {"error", "e"}};
  json* at = &nested;
  for (int i = 0; i < 100000; ++i) {
    (*at)["x"] = json::object();
    at = &(*at)["x"];
  }
  client->onMessage(nested);
  EXPECT_FALSE(hasError("tree:e"));
  EXPECT_TRUE(nestedDeeperThan(nested, kMaxMessageDepth));
  EXPECT_FALSE(nestedDeeperThan(json{{"entries", {{{"name", "a"}}}}}, 3));
  EXPECT_TRUE(nestedDeeperThan(json{{"entries", {{{"name", {1}}}}}}, 3));
}

// The host's end rooted at a folder of the test's own, a scripted viewer on the in-memory pair.
class HostTrust : public ::testing::Test {
 public:
  HostTrust() {
    fs::create_directories(root());
    FileTransferHost::Options options;
    options.acceptTimeout = 2000ms;
    options.uploadIdleTimeout = 1500ms;
    host = std::make_unique<FileTransferHost>(pair.b, root().string(), true, options);
    pair.b->onText = [this](const json& m) { host->onMessage(m); };
    pair.b->onBinary = [this](std::span<const uint8_t> b) { host->onBinary(b); };
    pair.a->onText = [this](const json& m) {
      std::lock_guard lock(mutex);
      viewerGot.push_back(m.value("type", "") + ":" + m.value("transferId", ""));
    };
  }
  ~HostTrust() override {
    host.reset();
    pair.close();
  }
  fs::path root() const { return dir / "home"; }
  void offer(const std::string& id) {
    pair.a->sendText({{"type", "file-offer"},
                      {"transferId", id},
                      {"name", id + ".bin"},
                      {"size", kFileChunkSize + 1},
                      {"totalChunks", 2}});
  }
  bool viewerGets(const std::string& text) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      return std::find(viewerGot.begin(), viewerGot.end(), text) != viewerGot.end();
    });
  }
  size_t temporaries() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().extension() == ".part") ++n;
    }
    return n;
  }

  quendix::test::TempDir dir;
  MemoryFileChannelPair pair;
  std::unique_ptr<FileTransferHost> host;
  std::mutex mutex;
  std::vector<std::string> viewerGot;
};

TEST_F(HostTrust, UploadsLeftOpenAreAbandonedAndTheirSlotsFreed) {
  for (int i = 0; i < 8; ++i) offer("o" + std::to_string(i));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(viewerGets("file-accept:o" + std::to_string(i)));
  EXPECT_EQ(temporaries(), 8u);
  // A ninth is refused while they are fresh, and the host still answers.
  offer("o8");
  ASSERT_TRUE(viewerGets("file-reject:o8"));
  pair.a->sendText({{"type", "dir-request"}, {"requestId", "r"}, {"path", ""}});
  ASSERT_TRUE(viewerGets("dir-response:"));

  // Given up without any further message from the viewer: it is told, the temporaries go, and
  // new uploads are taken again.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "o" + std::to_string(i);
    EXPECT_TRUE(viewerGets("file-error:" + id)) << id;
    EXPECT_TRUE(viewerGets("file-cancel:" + id)) << id;
  }
  EXPECT_TRUE(eventually([&] { return temporaries() == 0; }));
  offer("again");
  EXPECT_TRUE(viewerGets("file-accept:again"));

  // What is still open when the session ends goes with it.
  EXPECT_EQ(temporaries(), 1u);
  host->close();
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_TRUE(fs::is_empty(root()));
}

}  // namespace
}  // namespace quendix::channels
