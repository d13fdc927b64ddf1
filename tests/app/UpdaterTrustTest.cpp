// The installer that runs is the one whose digest was checked. A process of the same user can
// rewrite or replace the downloaded file at any time: after the download was verified, or
// while the elevation helper is starting up. The real launcher runs with a stand-in for the
// elevation helper that closes its descriptors on exec and execs its arguments as the helper
// does, so only an executable image can start; the installers are copies of a small program
// that writes which copy ran.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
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

// An Ed25519 key pair made for this run.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &key_), 1);
    EVP_PKEY_CTX_free(ctx);
    size_t length = 32;
    publicKey.resize(32);
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(publicKey.data()), &length);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string sign(const std::string& message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    std::string signature(64, '\0');
    size_t length = signature.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return platform::base64Encode(signature);
  }

  std::string publicKey;

 private:
  EVP_PKEY* key_ = nullptr;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeScript(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// A copy of the stand-in installer that writes "<name> <arguments...>\n" to `marker`.
std::string taggedInstaller(const fs::path& marker, const std::string& name) {
  const std::string image = readFile(QX_INSTALLER_STAND_IN);
  EXPECT_FALSE(image.empty());
  return image + "\nQUENDIX-TEST-TAG:" + marker.string() + "\t" + name + "\n";
}

// The helper's stand-in after an optional first step (a shell command).
std::string elevatorScript(const std::string& first) {
  return "#!/bin/sh\n" + first + "\nexec '" + std::string(QX_ELEVATOR_STAND_IN) + "' \"$@\"\n";
}

class UpdaterTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("quendix-updater-trust-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    downloadDir_ = root_ / "cache" / "quendix" / "update";
    marker_ = root_ / "ran";
    installer_ = taggedInstaller(marker_, "verified");
    swapped_ = root_ / "swapped";
    writeScript(swapped_, taggedInstaller(marker_, "swapped"));
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string offerBody() const {
    UpdateInfo info;
    info.version = "1.0.27";
    info.buildNumber = 590;
    info.fileHash = platform::toHexLower(platform::sha256(installer_));
    return nlohmann::json{{"hasUpdate", true},
                          {"version", info.version},
                          {"buildNumber", info.buildNumber},
                          {"fileSize", static_cast<int64_t>(installer_.size())},
                          {"fileHash", info.fileHash},
                          {"downloadUrl", "/dl/setup"},
                          {"signature", signer_.sign(updateStatement(info))}}
        .dump();
  }

  std::unique_ptr<Updater> makeUpdater(const std::string& port, const std::string& elevator) {
    Updater::Options options;
    options.publicKey = signer_.publicKey;
    options.downloadDirectory = downloadDir_.string();
    options.launcher = platform::makeElevatedInstallerLauncher(elevator);
    options.requestClose = [this] { closeRequested_ = true; };
    options.stateCallback = [this](UpdaterState) {
      std::lock_guard lock(stateMutex_);
      stateChanged_.notify_all();
    };
    options.lowSpeedTime = 2s;
    auto updater = std::make_unique<Updater>(std::move(options));
    updater->configure("127.0.0.1", port, 585, "stable");
    return updater;
  }
  bool waitFor(const Updater& updater, std::initializer_list<UpdaterState> states,
               std::chrono::seconds limit = 30s) {
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_for(lock, limit, [&] {
      for (UpdaterState s : states) {
        if (updater.state() == s) return true;
      }
      return false;
    });
  }
  // What the installer that ran wrote, or "" when none ran within the time.
  std::string markerAfterLaunch(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = readFile(marker_);
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(10ms);
    }
    return readFile(marker_);
  }

  fs::path root_;
  fs::path downloadDir_;
  fs::path marker_;
  fs::path swapped_;
  std::string installer_;
  Signer signer_;
  std::atomic<bool> closeRequested_{false};
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
};

// Each way of putting other bytes in the installer's place, at each moment after the digest
// was checked. Either the verified bytes run, or nothing runs and the update ends in Error.
TEST_F(UpdaterTrustTest, SwappedInstallerNeverRuns) {
  enum class When { kBeforeLaunch, kDuringElevation };
  struct Case {
    const char* name;
    When when;
    const char* swap;  // shell command; $1 the installer's path, $2 the other program
  };
  const Case cases[] = {
      {"rewritten after the download", When::kBeforeLaunch, "cat \"$2\" > \"$1\""},
      {"renamed over after the download", When::kBeforeLaunch,
       "cp \"$2\" \"$1.new\" && mv \"$1.new\" \"$1\""},
      {"rewritten while elevating", When::kDuringElevation, "cat \"$2\" > \"$1\""},
      {"renamed over while elevating", When::kDuringElevation,
       "cp \"$2\" \"$1.new\" && mv \"$1.new\" \"$1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloadDir_);
    fs::remove(marker_);
    closeRequested_ = false;
    const fs::path installerPath = downloadDir_ / "QuendixViewer-1.0.27-Setup";
    const fs::path swapper = root_ / "swap";
    writeScript(swapper, std::string("#!/bin/sh\n") + c.swap + "\n");
    const std::string swapCommand =
        "'" + swapper.string() + "' '" + installerPath.string() + "' '" + swapped_.string() + "'";
    // The stand-in for the elevation helper: swaps first when the case says so, then execs
    // its arguments, as the helper does once the user has authenticated.
    const fs::path elevator = root_ / "elevator";
    writeScript(elevator, elevatorScript(c.when == When::kDuringElevation ? swapCommand : ""));

    const std::string body = offerBody();
    HttpTestServer server([&](const RecordedRequest& r) {
      if (r.target.rfind("/api/updates/check", 0) == 0) {
        return CannedReply{200, "application/json", body};
      }
      return CannedReply{200, "application/octet-stream", installer_};
    });
    auto updater = makeUpdater(server.portText(), elevator.string());
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor(*updater, {UpdaterState::Available}));
    updater->startDownload();
    ASSERT_TRUE(waitFor(*updater, {UpdaterState::Downloaded, UpdaterState::Error}));
    ASSERT_EQ(updater->state(), UpdaterState::Downloaded) << updater->lastError();
    ASSERT_EQ(updater->installerPath(), installerPath.string());

    if (c.when == When::kBeforeLaunch) {
      ASSERT_EQ(std::system(swapCommand.c_str()), 0);
    }
    updater->launchInstaller();
    if (c.when == When::kBeforeLaunch) {
      // The copy taken for the launch no longer matches the signed digest.
      EXPECT_TRUE(waitFor(*updater, {UpdaterState::Error}, 10s));
      EXPECT_EQ(updater->lastError(), "SHA-256 verification failed");
      EXPECT_FALSE(closeRequested_);
      EXPECT_EQ(markerAfterLaunch(1s), "");
      EXPECT_TRUE(updater->installerPath().empty());
    } else {
      // The bytes were sealed before the helper started: the swap comes too late.
      EXPECT_EQ(markerAfterLaunch(20s), "verified /S /UPGRADE\n");
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!closeRequested_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(closeRequested_);
      EXPECT_EQ(updater->state(), UpdaterState::Installing);
    }
    updater.reset();
  }
}

// The helper asks for the administrator password before it starts anything, and can start
// nothing but an executable image of this computer. A signed installer of any other form is
// refused before the helper runs, with a line in the log and an error the user sees.
TEST_F(UpdaterTrustTest, OnlyAnExecutableImageReachesTheElevationHelper) {
  std::vector<std::string> lines;
  std::mutex linesMutex;
  Logger::instance().setLevel(1);
  Logger::instance().setTestSink([&](int, std::string_view tag, std::string_view text) {
    std::lock_guard lock(linesMutex);
    lines.push_back(std::string(tag) + "|" + std::string(text));
  });
  const std::string image = taggedInstaller(marker_, "verified");
  // The header's fields at the offsets both ELF classes share.
  const auto patched = [&](size_t offset, std::string bytes) {
    std::string copy = image;
    copy.replace(offset, bytes.size(), bytes);
    return copy;
  };
  const std::string ownMachine = image.substr(18, 2);
  const std::string otherMachine = ownMachine == std::string("\x16\x00", 2) ? "\x3e" : "\x16";
  struct Case {
    const char* name;
    std::string bytes;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"a script", "#!/bin/sh\necho verified /S /UPGRADE > '" + marker_.string() + "'\n", false},
      {"a header cut short", image.substr(0, 40), false},
      {"text after the magic",
       "\x7f"
       "ELF" +
           std::string(200, 'x'),
       false},
      {"a relocatable object", patched(16, std::string("\x01\x00", 2)), false},
      {"a core file", patched(16, std::string("\x04\x00", 2)), false},
      {"the other class", patched(4, image[4] == 2 ? "\x01" : "\x02"), false},
      {"the other byte order", patched(5, image[5] == 1 ? "\x02" : "\x01"), false},
      {"another machine", patched(18, otherMachine), false},
      {"this computer's image", image, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloadDir_);
    fs::remove(marker_);
    const fs::path started = root_ / "helper-started";
    fs::remove(started);
    closeRequested_ = false;
    {
      std::lock_guard lock(linesMutex);
      lines.clear();
    }
    installer_ = c.bytes;
    const fs::path elevator = root_ / "elevator";
    writeScript(elevator, elevatorScript("echo started > '" + started.string() + "'"));
    const std::string body = offerBody();
    HttpTestServer server([&](const RecordedRequest& r) {
      if (r.target.rfind("/api/updates/check", 0) == 0) {
        return CannedReply{200, "application/json", body};
      }
      return CannedReply{200, "application/octet-stream", installer_};
    });
    auto updater = makeUpdater(server.portText(), elevator.string());
    updater->checkForUpdates();
    ASSERT_TRUE(waitFor(*updater, {UpdaterState::Available}));
    updater->startDownload();
    ASSERT_TRUE(waitFor(*updater, {UpdaterState::Downloaded, UpdaterState::Error}));
    ASSERT_EQ(updater->state(), UpdaterState::Downloaded) << updater->lastError();
    updater->launchInstaller();
    if (c.starts) {
      EXPECT_EQ(markerAfterLaunch(20s), "verified /S /UPGRADE\n");
      EXPECT_TRUE(fs::exists(started));
      updater.reset();
      continue;
    }
    ASSERT_TRUE(waitFor(*updater, {UpdaterState::Error}, 10s));
    EXPECT_EQ(updater->lastError(), "Installer is not a program this computer can run");
    updater.reset();  // joins the launch
    EXPECT_FALSE(fs::exists(started)) << "the password prompt came first";
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_FALSE(closeRequested_);
    std::lock_guard lock(linesMutex);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find(
                                         "Updater|Launch refused: the installer is not a "
                                         "program this computer can run (") == 0;
                            }),
              1);
  }
  Logger::instance().setTestSink(nullptr);
}

// What the refusal names, read from the sealed copy's header alone.
TEST(SealedInstallerTest, NamesWhyACopyCannotStartHere) {
  const fs::path dir = fs::temp_directory_path() / ("quendix-image-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string image = readFile("/bin/true");
  ASSERT_GT(image.size(), 64u);
  const auto problemOf = [&](const std::string& bytes) {
    writeScript(dir / "setup", bytes);
    const auto sealed =
        platform::SealedInstaller::copyOf((dir / "setup").string(), 1 << 26, nullptr);
    return sealed ? sealed->executableImageProblem() : std::string("no copy");
  };
  EXPECT_EQ(problemOf(image), "");
  EXPECT_EQ(problemOf(readFile(QX_INSTALLER_STAND_IN)), "");
  EXPECT_EQ(problemOf(""), "not an ELF image");
  EXPECT_EQ(problemOf("#!/bin/sh\nexit 0\n"), "not an ELF image");
  std::string object = image;
  object.replace(16, 2, std::string("\x01\x00", 2));
  EXPECT_EQ(problemOf(object), "ELF type 1, not an executable");
  std::string other = image;
  other[4] = image[4] == 2 ? 1 : 2;
  EXPECT_EQ(problemOf(other), image[4] == 2 ? "a 32-bit image" : "a 64-bit image");
  fs::remove_all(dir);
}

// The sealed copy: the same bytes as the file, a digest of them, and no way to change them
// afterwards, through its own descriptor or a reopened one. Files that are not plain regular
// files of the size allowed are refused.
TEST(SealedInstallerTest, CopyIsFixedAndOnlyRegularFilesAreCopied) {
  const fs::path dir = fs::temp_directory_path() / ("quendix-sealed-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "setup";
  const std::string bytes = "#!/bin/sh\nexit 0\n" + std::string(200000, 'p');
  writeScript(file, bytes);

  int error = 0;
  const auto sealed = platform::SealedInstaller::copyOf(file.string(), 1 << 20, &error);
  ASSERT_NE(sealed, nullptr) << error;
  EXPECT_EQ(sealed->sha256Hex(), platform::toHexLower(platform::sha256(bytes)));
  EXPECT_EQ(sealed->procPath(), "/proc/self/fd/" + std::to_string(sealed->descriptor()));
  EXPECT_NE(fcntl(sealed->descriptor(), F_GETFD) & FD_CLOEXEC, 0);

  // The file changes; the copy does not, and cannot be changed.
  writeScript(file, "#!/bin/sh\necho other\n");
  EXPECT_EQ(readFile(sealed->procPath()), bytes);
  EXPECT_EQ(pwrite(sealed->descriptor(), "x", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(ftruncate(sealed->descriptor(), 1), 0);
  EXPECT_NE(ftruncate(sealed->descriptor(), 1 << 21), 0);
  const int reopened = open(sealed->procPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(reopened, 0);
  EXPECT_EQ(write(reopened, "x", 1), -1);
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, reopened, 0), MAP_FAILED);
  EXPECT_NE(fcntl(reopened, F_ADD_SEALS, 0), 0) << "the seals themselves are sealed";
  close(reopened);
  EXPECT_EQ(sealed->sha256Hex(), platform::toHexLower(platform::sha256(bytes)));

  struct Case {
    const char* name;
    std::function<fs::path()> make;
    int64_t maxBytes;
    int error;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { return dir / "absent"; }, 1 << 20, ENOENT},
      {"symbolic link",
       [&] {
         fs::create_symlink(file, dir / "link");
         return dir / "link";
       },
       1 << 20, ELOOP},
      {"FIFO",
       [&] {
         EXPECT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
         return dir / "fifo";
       },
       1 << 20, EINVAL},
      {"folder", [&] { return dir; }, 1 << 20, EINVAL},
      {"larger than allowed", [&] { return file; }, 10, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    error = 0;
    EXPECT_EQ(platform::SealedInstaller::copyOf(c.make().string(), c.maxBytes, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  fs::remove_all(dir);
}

// The real helper marks every descriptor above 2 close-on-exec before it execs the program, so
// the sealed copy must be started by the kernel itself: an executable image starts (the kernel
// opens /proc/self/fd/<n> before it closes the descriptor); a script does not, because its
// interpreter would have to reopen the name after the descriptor is gone. Neither runs the
// file by its path.
TEST(SealedInstallerTest, StartsUnderAHelperThatClosesItsDescriptors) {
  const fs::path dir = fs::temp_directory_path() / ("quendix-helper-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path image = dir / "image";
  fs::copy_file("/bin/true", image);
  const fs::path script = dir / "script";
  writeScript(script, "#!/bin/sh\nexit 0\n");

  const auto launcher = platform::makeElevatedInstallerLauncher(QX_ELEVATOR_STAND_IN);
  const auto elf = platform::SealedInstaller::copyOf(image.string(), 1 << 26, nullptr);
  ASSERT_NE(elf, nullptr);
  auto result = launcher->launch(*elf);
  EXPECT_EQ(result.kind, platform::LaunchResult::Kind::kStarted) << result.code;
  const auto text = platform::SealedInstaller::copyOf(script.string(), 1 << 20, nullptr);
  ASSERT_NE(text, nullptr);
  result = launcher->launch(*text);
  EXPECT_EQ(result.kind, platform::LaunchResult::Kind::kFailed);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quendix::app
