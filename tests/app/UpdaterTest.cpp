/*
 * Drives the updater from check through download to launch against loopback HTTP servers and
 * asserts on its states, error texts, log lines, requests and files left behind. The fixture signs
 * an offer for the bytes of a real program, a test alters the offer or the served bytes, and a
 * fake launcher records what it was asked to run. State changes arrive through a callback that
 * fills a list and wakes the waits, all under one mutex. Keys and other fixture members must be
 * set as a test wants them before it builds its updater. The closing tests take the manifest
 * parser, the real launcher and the signature and digest functions on their own.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/UpdateManifest.h"
#include "app/Updater.h"
#include "foundation/Logger.h"
#include "platform/Base64.h"
#include "platform/InstallerLauncher.h"
#include "platform/Sha256.h"
#include "platform/Sha256Stream.h"
#include "tools/HttpTestServer.h"

namespace quendix::app {
namespace {

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::HttpTestServer;
using testing::RecordedRequest;
namespace fs = std::filesystem;

// A key pair made for this run; no private key lives in the repository.
struct KeyPair {
  std::string publicKey;  // raw 32 bytes
  // Owned here and freed in the destructor, so a KeyPair is passed by reference; a copy would free
  // the same key twice.
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    // The key pointer is still null at this point, which tells OpenSSL to allocate the key itself.
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    // In and out: the room in the buffer before the call, the bytes written after it.
    size_t length = 32;
    publicKey.resize(32);
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(publicKey.data()), &length);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  // Returns the signature in base64, the form an offer carries; a caller that needs the raw bytes
  // must decode it first.
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes
    // through one EVP_DigestSign call instead of piecewise updates.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    // An Ed25519 signature is 64 bytes long whatever the message.
    std::string signature(64, '\0');
    size_t length = signature.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return platform::base64Encode(signature);
  }
};

// A file that cannot be opened gives an empty string, not an error. SetUp asserts against that,
// and the launcher test uses it to poll for a file that may not exist yet.
std::string programBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The digits are lower case, which matters because the updater compares the digest text exactly;
// see the upper-case case below.
std::string hexDigest(const std::string& bytes) {
  return platform::toHexLower(platform::sha256(bytes));
}

// Records the bytes of each installer it is given, read from the sealed copy.
class FakeLauncher final : public platform::InstallerLauncher {
 public:
  platform::LaunchResult launch(const platform::SealedInstaller& installer) override {
    std::string bytes;
    char block[4096];
    // pread takes its own offset, so the position of the shared descriptor stays where it was for
    // other readers.
    for (off_t offset = 0;;) {
      const ssize_t n = pread(installer.descriptor(), block, sizeof block, offset);
      // Zero is the end of the file and a negative value an error; either way the bytes read so
      // far are recorded.
      if (n <= 0) break;
      bytes.append(block, static_cast<size_t>(n));
      offset += n;
    }
    // Locked after the reading is done, and by the same mutex that launches() takes, since a
    // launch may come from another thread than the test's.
    std::lock_guard lock(mutex);
    launched.push_back(bytes);
    return result;
  }
  std::mutex mutex;
  std::vector<std::string> launched;
  platform::LaunchResult result{platform::LaunchResult::Kind::kStarted, 0};
};

// Collects log lines for as long as it lives, each as "tag|text", so a test can match the tag and
// the message in one piece. The logger is one per process, so two of these must not overlap: the
// later would replace the sink of the earlier, and the first to die would remove it.
class LogLines {
 public:
  LogLines() {
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(tag) + "|" + std::string(text));
    });
  }
  // The sink holds a pointer to this object and must be gone before the lines and their mutex are.
  ~LogLines() { Logger::instance().setTestSink(nullptr); }
  bool has(const std::string& piece) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(piece) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A loopback server that answers the check with `offer` and every other request with a
// redirect to `location`: HttpTestServer sends no Location header.
class RedirectingServer {
 public:
  RedirectingServer(std::string offer, std::string location)
      : offer_(std::move(offer)), location_(std::move(location)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the kernel picks a free one and parallel runs do not collide;
    // getsockname below reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(fd_, 8);
    // Started last: the thread uses the listening socket and both texts, so they have to be ready
    // before it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. shutdown wakes the accept that the thread is blocked in, which then fails
  // and ends serve(); closing the descriptor alone would not reliably do so on Linux, and join
  // could wait forever.
  ~RedirectingServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string portText() const { return std::to_string(port_); }

 private:
  // Handles one connection at a time and one request on each, until accept fails because the
  // destructor shut the socket down.
  void serve() {
    while (true) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // A request may arrive in several pieces, so it is read until the blank line that ends the
      // headers. The requests expected here have no body, so nothing after it is waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string reply;
      // Looks through the whole request text, so the query behind the path does not matter.
      if (request.find("/api/updates/check") != std::string::npos) {
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(offer_.size()) + "\r\nConnection: close\r\n\r\n" + offer_;
      } else {
        reply = "HTTP/1.1 302 Found\r\nLocation: " + location_ +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      (void)send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(client);
    }
  }
  std::string offer_;
  std::string location_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs and tests that share the temporary folder apart.
    root_ = fs::temp_directory_path() /
            ("quendix-updater-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left after a crash.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the root is created here. The download folder is left for the updater to make, so the
    // test of its access mode sees what the updater set.
    downloadDir_ = (root_ / "cache" / "quendix" / "update").string();
    // An executable image, as the only installer the launch accepts is one.
    installer_ = programBytes("/bin/true");
    ASSERT_FALSE(installer_.empty());
  }
  void TearDown() override { fs::remove_all(root_); }

  // A signed offer of build 590 for `installer_` unless a field is changed afterwards.
  nlohmann::json offer(const std::string& downloadUrl = "/dl/setup") {
    // The signed statement holds the version, build and hash, but neither the URL nor the size. A
    // test can therefore change those two and keep a valid signature.
    UpdateInfo info;
    info.version = "1.0.27";
    info.buildNumber = 590;
    info.fileHash = hexDigest(installer_);
    nlohmann::json j = {{"hasUpdate", true},
                        {"version", info.version},
                        {"buildNumber", info.buildNumber},
                        {"fileSize", static_cast<int64_t>(installer_.size())},
                        {"fileHash", info.fileHash},
                        {"downloadUrl", downloadUrl},
                        {"signature", keys_.sign(updateStatement(info))}};
    return j;
  }
  // Signs the offer as it now stands, so a changed field is covered by a good signature and a
  // later check must catch it. Absent fields count as empty or 0. The signature is put into `j`,
  // and the text returned is ready to serve.
  static std::string resign(const KeyPair& keys, nlohmann::json& j) {
    UpdateInfo info;
    info.version = j.value("version", "");
    info.buildNumber = j.value("buildNumber", 0);
    info.fileHash = j.value("fileHash", "");
    j["signature"] = keys.sign(updateStatement(info));
    return j.dump();
  }

  // Builds an updater that thinks it is build 585, so the standard offer of 590 is newer. The
  // public key is taken from keys_ now, so a test that wants another key or none must change it
  // first.
  std::unique_ptr<Updater> makeUpdater(const std::string& port) {
    Updater::Options options;
    options.publicKey = keys_.publicKey;
    options.downloadDirectory = downloadDir_;
    options.launcher = launcher_;
    options.requestClose = [this] { closeRequested_ = true; };
    options.stateCallback = [this](UpdaterState state) {
      // The waits hold this same mutex while they test the state, so a change reported between
      // that test and the start of the sleep still wakes them.
      std::lock_guard lock(stateMutex_);
      states_.push_back(state);
      stateChanged_.notify_all();
    };
    // Short, so that a stalled download fails well within the 30 seconds checkAndDownload waits
    // for it.
    options.lowSpeedTime = 2s;
    auto updater = std::make_unique<Updater>(std::move(options));
    updater->configure("127.0.0.1", port, 585, "stable");
    return updater;
  }
  // Looks at the present state, not at the history: it returns at once if the state already holds,
  // but can miss one that the updater passes through quickly. False means the limit ran out.
  bool waitFor(const Updater& updater, UpdaterState state, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_for(lock, limit, [&] { return updater.state() == state; });
  }
  // Check, then download; the state the download ended in.
  UpdaterState checkAndDownload(Updater& updater) {
    updater.checkForUpdates();
    {
      // The inner block releases the lock before startDownload. A state callback run from within
      // that call would need the same mutex and would otherwise block for good.
      std::unique_lock lock(stateMutex_);
      // UpToDate is not among the awaited ends, so a check that finds nothing uses up the full 20
      // seconds before its state is returned.
      stateChanged_.wait_for(lock, 20s, [&] {
        return updater.state() == UpdaterState::Available || updater.state() == UpdaterState::Error;
      });
    }
    if (updater.state() != UpdaterState::Available) return updater.state();
    updater.startDownload();
    std::unique_lock lock(stateMutex_);
    stateChanged_.wait_for(lock, 30s, [&] {
      return updater.state() == UpdaterState::Downloaded || updater.state() == UpdaterState::Error;
    });
    return updater.state();
  }
  // Searches the recorded history, because by the time a test asks, the updater has usually moved
  // on from Available.
  bool everAvailable() {
    std::lock_guard lock(stateMutex_);
    return std::find(states_.begin(), states_.end(), UpdaterState::Available) != states_.end();
  }
  size_t launches() {
    std::lock_guard lock(launcher_->mutex);
    return launcher_->launched.size();
  }
  // A folder that was never created counts as empty: an offer refused at the check gives no reason
  // to make one.
  bool downloadFolderEmpty() const {
    return !fs::exists(downloadDir_) || fs::is_empty(downloadDir_);
  }

  fs::path root_;
  std::string downloadDir_;
  std::string installer_;
  KeyPair keys_;
  // Shared with the updater, so the test can still read the recorded launches through its own
  // pointer.
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::atomic<bool> closeRequested_{false};
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  // Every state reported since the last clear, from whichever updaters the test made; a test that
  // loops over cases must clear it in between.
  std::vector<UpdaterState> states_;
};

TEST_F(UpdaterTest, SignedDownloadWithTheRightDigestIsWrittenPrivatelyAndLaunched) {
  const std::string body = offer().dump();
  HttpTestServer server([&](const RecordedRequest& r) {
    // rfind with position 0 means "starts with"; the target carries a query, so it cannot be
    // compared whole.
    if (r.target.rfind("/api/updates/check", 0) == 0) {
      return CannedReply{200, "application/json", body};
    }
    return CannedReply{200, "application/octet-stream", installer_};
  });
  auto updater = makeUpdater(server.portText());
  ASSERT_EQ(checkAndDownload(*updater), UpdaterState::Downloaded) << updater->lastError();
  EXPECT_EQ(updater->progress(), 100);

  const auto requests = server.requests();
  // One check and one download, with no retry or extra probe in between.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/updates/check?platform=linux&build=585&channel=stable");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "QuendixViewer-Updater/1.0");
  EXPECT_EQ(requests[1].target, "/dl/setup");

  const std::string path = updater->installerPath();
  EXPECT_EQ(path, downloadDir_ + "/QuendixViewer-1.0.27-Setup");
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(stat(downloadDir_.c_str(), &folder), 0);
  // lstat does not follow a symbolic link, so a link in place of the installer would fail the
  // regular-file test below.
  ASSERT_EQ(lstat(path.c_str(), &file), 0);
  // The mask drops the file type bits that st_mode also holds: 040700 becomes 0700.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  // 077 covers the bits of group and others; what the owner may do is left open.
  EXPECT_EQ(file.st_mode & 077, 0u) << "no one else may read or replace the installer";
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), installer_);

  updater->launchInstaller();
  // The launch is awaited by polling, as the request to close is a flag and not a state that
  // waitFor could see.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!closeRequested_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closeRequested_);
  ASSERT_EQ(launches(), 1u);
  EXPECT_EQ(launcher_->launched[0], installer_);
  EXPECT_EQ(updater->state(), UpdaterState::Installing);
}

// Every tampered or unsigned offer ends in Error, with its file gone and nothing launched.
TEST_F(UpdaterTest, UncheckedDownloadsAreRefusedAndNeverRun) {
  KeyPair otherKeys;
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&, std::string& served)> change;
    const char* error;
    const char* logLine;
    bool offered;  // holds as an offer; only its download shows the fault
  };
  // Each case breaks one thing and, where the fault is not the signature itself, signs again so
  // that the signature check passes first. URL changes need no new signature. The tampered file
  // keeps its length, so its digest is what fails; the short file is one byte under the offered
  // size and is refused for that.
  const std::vector<Case> cases = {
      {"tampered file", [](nlohmann::json&, std::string& served) { served[0] = 'X'; },
       "SHA-256 verification failed", "SHA-256 digest differs", true},
      {"wrong signed hash",
       [this](nlohmann::json& j, std::string&) {
         // The signature over this hash is good, so the offer is announced; the fault shows once
         // the downloaded bytes are hashed.
         j["fileHash"] = std::string(64, 'a');
         resign(keys_, j);
       },
       "SHA-256 verification failed", "SHA-256 digest differs", true},
      {"upper-case hash",
       [this](nlohmann::json& j, std::string&) {
         // The right digest in the wrong case: "AB" does not match a computed "ab", as the texts
         // must be equal.
         std::string upper = j["fileHash"];
         for (char& c : upper) c = static_cast<char>(toupper(c));
         j["fileHash"] = upper;
         resign(keys_, j);
       },
       "SHA-256 verification failed", "SHA-256 digest differs", true},
      {"empty hash",
       [this](nlohmann::json& j, std::string&) {
         j["fileHash"] = "";
         resign(keys_, j);
       },
       "SHA-256 verification failed", "no SHA-256 digest", false},
      {"bad signature", [&otherKeys](nlohmann::json& j, std::string&) { resign(otherKeys, j); },
       "Signature verification failed", "signature missing or invalid", false},
      {"signature over another hash",
       [](nlohmann::json& j, std::string&) { j["fileHash"] = std::string(64, 'b'); },
       "Signature verification failed", "signature missing or invalid", false},
      {"missing signature", [](nlohmann::json& j, std::string&) { j.erase("signature"); },
       "Signature verification failed", "signature missing or invalid", false},
      {"older signed build",
       [this](nlohmann::json& j, std::string&) {
         // The same number as the running build. Equal is not newer, so a validly signed offer of
         // it is refused too.
         j["buildNumber"] = 585;
         resign(keys_, j);
       },
       "Signature verification failed", "offered build is not newer", false},
      {"user-info URL",
       [](nlohmann::json& j, std::string&) { j["downloadUrl"] = "@evil.example/x"; },
       "Download failed: InternetOpenUrl failed", "download URL is not a path on this server", false},
      {"network-path URL",
       [](nlohmann::json& j, std::string&) { j["downloadUrl"] = "//evil.example/x"; },
       "Download failed: InternetOpenUrl failed", "download URL is not a path on this server", false},
      {"dot-dot version",
       [this](nlohmann::json& j, std::string&) {
         // The version becomes part of the installer's file name, where "../" would lead out of
         // the download folder.
         j["version"] = "../x";
         resign(keys_, j);
       },
       "Download failed: invalid version", "version is not a plain name", false},
      {"short file", [](nlohmann::json&, std::string& served) { served.pop_back(); },
       "Download failed: size mismatch", "received size differs", true},
      {"download refused by server",
       [](nlohmann::json& j, std::string&) { j["downloadUrl"] = "/missing"; },
       "Download failed: HTTP 404", "the server refused the download", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One per case, so a line logged by an earlier case cannot satisfy this one. Declared before
    // the updater, it also outlives it.
    LogLines log;
    {
      std::lock_guard lock(stateMutex_);
      // The fixture is shared by all cases; without this, everAvailable() would still see the
      // Available of an earlier one.
      states_.clear();
    }
    nlohmann::json j = offer();
    std::string served = installer_;
    // Must come before the offer is dumped and the server made, as both use the changed values.
    c.change(j, served);
    const std::string body = j.dump();
    HttpTestServer server([&](const RecordedRequest& r) {
      if (r.target.rfind("/api/updates/check", 0) == 0) {
        return CannedReply{200, "application/json", body};
      }
      // Any other path gets a 404, which is what the refused download asks for with "/missing".
      if (r.target == "/dl/setup") return CannedReply{200, "application/octet-stream", served};
      return CannedReply{404, "text/plain", "no"};
    });
    auto updater = makeUpdater(server.portText());
    EXPECT_EQ(checkAndDownload(*updater), UpdaterState::Error);
    EXPECT_EQ(updater->lastError(), c.error);
    // An offer that does not hold is refused when found: never announced, never fetched.
    EXPECT_EQ(everAvailable(), c.offered);
    // The prefix tells at which stage the refusal came, for example "Updater|Download refused:
    // received size differs" for the short file.
    EXPECT_TRUE(log.has(c.offered ? std::string("Updater|Download refused: ") + c.logLine
                                  : std::string("Updater|Offer refused on channel=stable: ") +
                                        c.logLine));
    updater->launchInstaller();  // nothing to launch
    EXPECT_EQ(updater->state(), UpdaterState::Error);
    EXPECT_TRUE(updater->installerPath().empty());
    EXPECT_TRUE(downloadFolderEmpty());
    EXPECT_EQ(launches(), 0u);
  }
}

TEST_F(UpdaterTest, NoBuiltInKeyRefusesEveryOffer) {
  const std::string body = offer().dump();
  HttpTestServer server([&](const RecordedRequest& r) {
    if (r.target.rfind("/api/updates/check", 0) == 0)
      return CannedReply{200, "application/json", body};
    return CannedReply{200, "application/octet-stream", installer_};
  });
  // The offer above is already signed with the matching private key, so the missing public key is
  // the one reason left to refuse it.
  keys_.publicKey.clear();
  auto updater = makeUpdater(server.portText());
  EXPECT_EQ(checkAndDownload(*updater), UpdaterState::Error);
  EXPECT_EQ(updater->lastError(), "Signature verification failed");
  EXPECT_EQ(server.requestCount(), 1u) << "nothing is fetched for an unverifiable offer";
}

TEST_F(UpdaterTest, RedirectToAnotherServerIsNotFollowed) {
  LogLines log;
  // This server would hand out the genuine installer. If the redirect were followed, the digest
  // would match and the download succeed, so the failure can come from nothing but the redirect.
  HttpTestServer elsewhere([&](const RecordedRequest&) {
    return CannedReply{200, "application/octet-stream", installer_};
  });
  RedirectingServer server(offer().dump(), "http://127.0.0.1:" + elsewhere.portText() + "/x");
  auto updater = makeUpdater(server.portText());
  EXPECT_EQ(checkAndDownload(*updater), UpdaterState::Error);
  EXPECT_EQ(updater->lastError(), "Download failed: HTTP 302");
  EXPECT_TRUE(log.has("Download refused: the server redirected the download elsewhere"));
  EXPECT_EQ(elsewhere.requestCount(), 0u);
  EXPECT_TRUE(downloadFolderEmpty());
  EXPECT_EQ(launches(), 0u);
}

TEST_F(UpdaterTest, StalledDownloadIsAbortedAndDestroyingMidTransferReturnsPromptly) {
  LogLines log;
  const std::string body = offer().dump();
  HttpTestServer server([&](const RecordedRequest& r) {
    if (r.target.rfind("/api/updates/check", 0) == 0)
      return CannedReply{200, "application/json", body};
    CannedReply stall;
    // The check is answered as usual and just the download hangs, so the updater gets as far as
    // Available.
    stall.noAnswer = true;
    return stall;
  });
  auto updater = makeUpdater(server.portText());
  EXPECT_EQ(checkAndDownload(*updater), UpdaterState::Error);
  EXPECT_EQ(updater->lastError(), "Download failed: InternetOpenUrl failed");
  EXPECT_TRUE(log.has("Download refused: no answer from the server"));
  EXPECT_TRUE(downloadFolderEmpty());
  EXPECT_EQ(launches(), 0u);

  // A second updater is destroyed while its download hangs.
  auto second = makeUpdater(server.portText());
  second->checkForUpdates();
  ASSERT_TRUE(waitFor(*second, UpdaterState::Available));
  second->startDownload();
  // Two requests came from the first updater and the third is the second one's check, so the
  // fourth means its download is under way when it is destroyed.
  ASSERT_TRUE(server.waitForRequests(4, 20s));
  const auto start = std::chrono::steady_clock::now();
  second.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(downloadFolderEmpty());
}

// Serves a separate reply per channel and checks which offer wins, how many requests were made and
// how the updater ends when none holds.
TEST_F(UpdaterTest, CheckAsksEachChannelAndKeepsTheBestOffer) {
  struct Case {
    const char* name;
    bool beta;
    CannedReply stable;
    // Sent for targets that name the beta channel. Cases without beta leave it empty, as that
    // channel is then not asked.
    CannedReply beta_reply;
    UpdaterState expected;
    // Compared in the Available cases; elsewhere it is just 0.
    int32_t build;
    size_t requests;
  };
  const auto offerOf = [this](int build) {
    nlohmann::json j = offer();
    // The build is part of the signed statement, so the offer has to be signed again after this
    // change.
    j["buildNumber"] = build;
    return CannedReply{200, "application/json", resign(keys_, j)};
  };
  const auto unsignedOf = [this](int build) {
    nlohmann::json j = offer();
    j["buildNumber"] = build;
    j.erase("signature");
    return CannedReply{200, "application/json", j.dump()};
  };
  // A reply that names no update, even one that is not JSON, ends in UpToDate, while a 404 from
  // both channels is an Error. With one offer unsigned, the signed 600 wins over the higher 700.
  const std::vector<Case> cases = {
      {"stable only", false, offerOf(600), offerOf(700), UpdaterState::Available, 600, 1},
      {"beta newer", true, offerOf(600), offerOf(700), UpdaterState::Available, 700, 2},
      {"beta tie keeps stable", true, offerOf(600), offerOf(600), UpdaterState::Available, 600, 2},
      // An offer that does not hold is never announced, nor does it hide one that holds.
      {"unsigned beta", true, offerOf(600), unsignedOf(700), UpdaterState::Available, 600, 2},
      {"unsigned only", false, unsignedOf(600), {}, UpdaterState::Error, 0, 1},
      {"404 on both", true, CannedReply{404, "text/plain", ""}, CannedReply{404, "text/plain", ""},
       UpdaterState::Error, 0, 2},
      {"empty objects", true, CannedReply{200, "application/json", "{}"},
       CannedReply{200, "application/json", "{}"}, UpdaterState::UpToDate, 0, 2},
      {"not JSON",
       false,
       CannedReply{200, "text/plain", "<html>"},
       {},
       UpdaterState::UpToDate,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const RecordedRequest& r) {
      return r.target.find("channel=beta") != std::string::npos ? c.beta_reply : c.stable;
    });
    auto updater = makeUpdater(server.portText());
    updater->setBetaChannel(c.beta);
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor(*updater, c.expected));
    EXPECT_EQ(server.requestCount(), c.requests);
    if (c.expected == UpdaterState::Available) {
      EXPECT_EQ(updater->info().buildNumber, c.build);
    }
    if (c.expected == UpdaterState::Error) {
      // The number of requests tells the two Error cases apart: the unsigned offer is asked of
      // stable alone, the 404 of both channels.
      EXPECT_EQ(updater->lastError(), c.requests == 1 ? "Signature verification failed"
                                                      : "Cannot reach update server");
    }
    // Being the last request, beta is asked after stable.
    if (c.beta) {
      EXPECT_EQ(server.requests().back().target,
                "/api/updates/check?platform=linux&build=585&channel=beta");
    }
    // A check while one is offered changes nothing; a download outside Available neither.
    if (c.expected != UpdaterState::Available) updater->startDownload();
    EXPECT_EQ(updater->state(), c.expected);
  }
}

TEST_F(UpdaterTest, FirstCheckRunsOnceAfterItsDelay) {
  HttpTestServer server([](const RecordedRequest&) {
    // An empty object offers no update, so the check ends in UpToDate, the state awaited below.
    return CannedReply{200, "application/json", "{}"};
  });
  auto updater = makeUpdater(server.portText());
  updater->startAutoCheck(0ms);
  updater->startAutoCheck(50ms);
  ASSERT_TRUE(waitFor(*updater, UpdaterState::UpToDate));
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST(UpdateManifestTest, ResponseFieldsAndNotes) {
  UpdateInfo info;
  EXPECT_FALSE(parseUpdateResponse(R"({"hasUpdate":false,"version":"9"})", info));
  EXPECT_FALSE(parseUpdateResponse(R"([1,2])", info));
  // Text that is not JSON throws instead of returning false, so a caller has to catch it.
  EXPECT_THROW(parseUpdateResponse("nope", info), nlohmann::json::exception);
  ASSERT_TRUE(parseUpdateResponse(
      R"({"hasUpdate":true,"version":"2","buildNumber":"x","fileSize":"12","mandatory":1,
          "minBuild":5.9,"releaseNotes":[{"language":"en","title":"E"},{"language":"tr",
          "title":"T","body":"B"},{"language":"en","title":"late"}]})",
      info));
  // Values of the wrong type fall back to 0 or false instead of failing the parse: the build is
  // text, the size is a quoted number and the mandatory flag is 1, not true. A fraction is cut,
  // 5.9 to 5.
  EXPECT_EQ(info.buildNumber, 0);
  EXPECT_EQ(info.fileSize, 0);
  EXPECT_FALSE(info.mandatory);
  EXPECT_EQ(info.minBuild, 5);
  // The "tr" note is chosen, though "en" notes stand both before and after it.
  EXPECT_EQ(info.notesTitle, "T");
  EXPECT_EQ(info.notesBody, "B");
  ASSERT_TRUE(
      parseUpdateResponse(R"({"hasUpdate":true,"fileSize":1e30,"buildNumber":4294967296})", info));
  // 1e30 is beyond a 64-bit size, and 4294967296 is 2 to the 32nd, beyond a 32-bit build number;
  // both read as 0.
  EXPECT_EQ(info.fileSize, 0);
  EXPECT_EQ(info.buildNumber, 0);
  info.version = "1.2";
  info.buildNumber = 600;
  info.fileHash = "ab";
  // Signatures are made over exactly this text, down to the last newline. Any change in order,
  // labels or line ends makes the signatures already given out invalid.
  EXPECT_EQ(updateStatement(info),
            "quendix-update-v1\nplatform=linux\nversion=1.2\nbuild=600\nsha256=ab\n");
  // A version must do as part of a file name, so separators, spaces, dot names and non-ASCII
  // letters are out.
  for (const char* bad : {"", ".", "..", "a/b", "a b", "é"}) EXPECT_FALSE(validUpdateVersion(bad));
  EXPECT_TRUE(validUpdateVersion("1.0.27-beta_2"));
  // A path starts with a single slash, since two would name another host. Spaces, line breaks,
  // backslashes and "@" are refused anywhere in it, while a query is allowed.
  for (const char* bad : {"", "x", "//h/x", "/a b", "/a\\b", "/a@b", "/a\nb"}) {
    EXPECT_FALSE(validDownloadPath(bad)) << bad;
  }
  EXPECT_TRUE(validDownloadPath("/files/setup?v=2"));
}

// The real launcher with stand-ins for pkexec: one that exits 126 (dialog dismissed), one
// that closes its descriptors on exec and runs its arguments as pkexec does.
TEST(InstallerLauncherTest, ElevatorOutcomes) {
  const fs::path dir = fs::temp_directory_path() / ("quendix-launch-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto script = [&](const std::string& name, const std::string& text) {
    const fs::path p = dir / name;
    // The temporary stream closes at the end of this statement. Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  const std::string marker = (dir / "ran").string();
  // Bytes after the end of an executable image do not stop it from running, so the marker's path
  // and the word to write travel in a line appended to the program.
  const std::string installer = script(
      "setup", programBytes(QX_INSTALLER_STAND_IN) + "\nQUENDIX-TEST-TAG:" + marker + "\tran\n");
  const std::string dismissed = script("dismissed", "#!/bin/sh\nexit 126\n");
  const std::string broken = script("broken", "#!/bin/sh\nexit 127\n");
  const std::string passes = QX_ELEVATOR_STAND_IN;

  const auto sealed = platform::SealedInstaller::copyOf(installer, 1 << 26, nullptr);
  ASSERT_NE(sealed, nullptr);
  auto result = platform::makeElevatedInstallerLauncher(dismissed)->launch(*sealed);
  EXPECT_EQ(result.kind, platform::LaunchResult::Kind::kCancelled);
  result = platform::makeElevatedInstallerLauncher(broken)->launch(*sealed);
  EXPECT_EQ(result.kind, platform::LaunchResult::Kind::kFailed);
  // The elevator's own exit status is passed on as the code.
  EXPECT_EQ(result.code, 127);
  result = platform::makeElevatedInstallerLauncher((dir / "absent").string())->launch(*sealed);
  EXPECT_EQ(result.kind, platform::LaunchResult::Kind::kFailed);
  // Checked before the launch that succeeds, as proof that none of the three failed ones ran the
  // installer.
  EXPECT_FALSE(fs::exists(marker));
  result = platform::makeElevatedInstallerLauncher(passes)->launch(*sealed);
  EXPECT_EQ(result.kind, platform::LaunchResult::Kind::kStarted);
  // The line is written whole before the file is closed; wait for its end.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    line = programBytes(marker);
    if (!line.empty() && line.back() == '\n') break;
    std::this_thread::sleep_for(10ms);
  }
  // The word from the appended line, then the arguments the installer was started with.
  EXPECT_EQ(line, "ran /S /UPGRADE\n");
  fs::remove_all(dir);
}

TEST(Ed25519Test, VerifiesOnlyTheSignedMessageWithTheRightKey) {
  KeyPair keys;
  KeyPair other;
  // Verification takes the raw 64 bytes, so the base64 form from sign() is decoded first.
  const std::string signature = *platform::base64Decode(keys.sign("message"));
  EXPECT_TRUE(platform::verifyEd25519(keys.publicKey, "message", signature));
  EXPECT_FALSE(platform::verifyEd25519(keys.publicKey, "messagE", signature));
  EXPECT_FALSE(platform::verifyEd25519(other.publicKey, "message", signature));
  // Dropping a byte leaves a 31-byte key here and a 63-byte signature below; a wrong length must
  // give false like any mismatch.
  EXPECT_FALSE(platform::verifyEd25519(keys.publicKey.substr(1), "message", signature));
  EXPECT_FALSE(platform::verifyEd25519(keys.publicKey, "message", signature.substr(1)));
  platform::Sha256Stream stream;
  // Fed in two pieces, the stream must give the well-known SHA-256 of "abc": where the input is
  // split has no effect on the digest.
  stream.update("ab");
  stream.update("c");
  EXPECT_EQ(platform::toHexLower(stream.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quendix::app
