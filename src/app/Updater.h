#pragma once
// Asks the configured server whether a newer build exists, downloads the installer into a
// private cache folder, checks its signed SHA-256 digest and starts it elevated. Nothing runs
// unless the offer carries a valid Ed25519 signature of the build's public key and the file's
// digest matches. The launch checks the digest again on a sealed copy of the file and starts
// that copy, so bytes put in the file's place after the download never run. The worker threads
// belong to the object: the destructor stops the transfers and joins them. State changes are
// reported through one callback, on whichever thread made them; it must only post to the GUI
// thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "app/UpdateManifest.h"

namespace quendix::platform {
class InstallerLauncher;
}

namespace quendix::app {

enum class UpdaterState : int32_t {
  Idle = 0,
  Checking = 1,
  Available = 2,
  Downloading = 3,
  Downloaded = 4,
  Installing = 5,
  Error = 6,
  UpToDate = 7,
};

class Updater {
 public:
  struct Options {
    // The raw 32-byte Ed25519 key offers are signed with; by default the build setting.
    std::string publicKey = builtInPublicKey();
    // Where installers are written; by default <cache>/quendix/update.
    std::string downloadDirectory;
    // Starts the verified installer; by default pkexec.
    std::shared_ptr<platform::InstallerLauncher> launcher;
    // Asks the main window to close once the installer runs (any thread).
    std::function<void()> requestClose;
    // Fired after every state change with the new state (any thread).
    std::function<void(UpdaterState)> stateCallback;
    // Test seams of the transfers.
    std::string caFile;
    std::string connectTo;
    std::chrono::seconds lowSpeedTime{60};
  };

  static constexpr const char* kUserAgent = "QuendixViewer-Updater/1.0";
  static constexpr uint64_t kMaxCheckBody = 1024 * 1024;
  static constexpr int64_t kMaxInstallerBytes = int64_t{1} << 30;

  explicit Updater(Options options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // GUI thread, before the first check.
  void configure(std::string serverHost, std::string serverPort, int32_t currentBuild,
                 std::string channel);
  void setBetaChannel(bool enabled) { betaEnabled_ = enabled; }
  // One check after `firstDelay` (0: none); a period other than 0 is not supported here: the
  // main window runs no periodic check.
  void startAutoCheck(std::chrono::milliseconds firstDelay);
  void stopAutoCheck();

  // Starts a check from Idle, UpToDate or Error; otherwise only logs.
  void checkForUpdates();
  // Starts the download from Available; otherwise does nothing.
  void startDownload();
  // Starts the downloaded installer (on a worker; the elevation dialog may take long).
  void launchInstaller();

  [[nodiscard]] UpdaterState state() const { return state_.load(); }
  [[nodiscard]] int32_t progress() const { return progress_.load(); }
  [[nodiscard]] std::string lastError() const;
  [[nodiscard]] UpdateInfo info() const;
  [[nodiscard]] std::string installerPath() const;

  // The key of the build setting QUENDIX_UPDATE_PUBLIC_KEY (base64 of 32 bytes); empty when
  // the build has none, which refuses every offer.
  static std::string builtInPublicKey();
  // $XDG_CACHE_HOME, else ~/.cache, + "/quendix/update".
  static std::string defaultDownloadDirectory();

 private:
  struct OfferRefusal {
    const char* reason;  // for the log
    std::string text;    // the error shown
  };
  // Why an offer must not be announced or fetched; none when it holds.
  [[nodiscard]] std::optional<OfferRefusal> refusalOf(const UpdateInfo& offer) const;
  void setState(UpdaterState state);
  void fail(const std::string& text);
  void runCheck(std::stop_token stop);
  void downloadAndVerify(std::stop_token stop);
  void runLaunch(std::string path, std::string digest);
  // Starts `body` on `slot` unless the object is being destroyed.
  bool startThread(std::jthread& slot, std::function<void(std::stop_token)> body);

  Options options_;
  std::string serverHost_;
  std::string serverPort_;
  int32_t currentBuild_ = 0;
  std::string channel_;
  std::atomic<bool> betaEnabled_{false};
  std::atomic<UpdaterState> state_{UpdaterState::Idle};
  std::atomic<int32_t> progress_{0};
  std::atomic<bool> autoCheck_{false};

  mutable std::mutex mutex_;  // info_, installerPath_, installerDigest_, errorText_
  UpdateInfo info_;
  std::string installerPath_;
  std::string installerDigest_;  // the signed SHA-256 the file matched when it was written
  std::string errorText_;

  std::mutex threadsMutex_;
  bool stopping_ = false;
  std::jthread firstCheckThread_;
  std::jthread checkThread_;
  std::jthread downloadThread_;
  std::jthread launchThread_;
};

}  // namespace quendix::app
