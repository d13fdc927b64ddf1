/*
 * Finds, fetches and starts a newer build of the program, one worker thread per stage. A check
 * asks the server about each enabled channel and keeps the newest offer that holds; a download
 * streams that offer to a private file while hashing it; a launch runs a sealed copy of the file.
 * The atomic state decides which check or download may begin, and mutex_ guards the offer, path,
 * digest and error text passed between stages. Server and build number are read without a lock, so
 * they must be set before the first check.
 */
#include "app/Updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/ServerTransport.h"
#include "platform/Base64.h"
#include "platform/FdWrite.h"
#include "platform/HttpStream.h"
#include "platform/InstallerLauncher.h"
#include "platform/Paths.h"
#include "platform/Sha256Stream.h"

#ifndef QUENDIX_UPDATE_PUBLIC_KEY
#define QUENDIX_UPDATE_PUBLIC_KEY ""
#endif

namespace quendix::app {
namespace {

constexpr const char* kTag = "Updater";

platform::HttpUrl serverUrl(const std::string& host, const std::string& port,
                            const std::string& path) {
  // The signature vouches for the installer; https (certificate checked) keeps what is asked
  // and offered private beyond this machine and its network, as for the signaling link.
  return {serverNeedsTls(host, port, false) ? "https" : "http", host, port, path};
}

// The download folder: created 0700, and used only when it is a real folder of this user
// that no one else may enter.
bool preparePrivateDirectory(const std::string& path) {
  // The stat comes after the creation because the folder may have existed already. lstat does not
  // follow a symbolic link in the last component, so a link to a folder fails S_ISDIR.
  if (!platform::makeDirectories(path, 0700)) return false;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    return false;
  }
  // A looser folder of the user's own is tightened, not refused: 0755 & 077 leaves 055, so chmod
  // sets 0700.
  if ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

// The checks run in order and the first that fails supplies both texts. runCheck calls this before
// announcing an offer and downloadAndVerify again before fetching it, so a new rule added here
// covers both.
std::optional<Updater::OfferRefusal> Updater::refusalOf(const UpdateInfo& offer) const {
  if (!validUpdateVersion(offer.version)) {
    return OfferRefusal{"version is not a plain name", "Download failed: invalid version"};
  }
  if (!validDownloadPath(offer.downloadUrl)) {
    return OfferRefusal{"download URL is not a path on this server",
                        "Download failed: InternetOpenUrl failed"};
  }
  if (!wellFormedFileHash(offer.fileHash)) {
    return OfferRefusal{"no SHA-256 digest in the offer", "SHA-256 verification failed"};
  }
  // Tested ahead of the signature, so updateSignatureValid is only reached with a key of the right
  // length.
  if (options_.publicKey.size() != platform::kEd25519PublicKeyBytes) {
    return OfferRefusal{"this build has no update signing key", "Signature verification failed"};
  }
  // An equal build is refused too: with build 120 running, 120 is turned down and 121 goes on to
  // the signature check.
  if (offer.buildNumber <= currentBuild_) {
    return OfferRefusal{"offered build is not newer", "Signature verification failed"};
  }
  if (!updateSignatureValid(offer, options_.publicKey, currentBuild_)) {
    return OfferRefusal{"signature missing or invalid", "Signature verification failed"};
  }
  // Exactly 1 GiB (1073741824 bytes) still passes. A size of zero also passes and means the offer
  // names none; the download then looks to the response for a length.
  if (offer.fileSize > kMaxInstallerBytes) {
    return OfferRefusal{"offered size is too large", "Download failed: size mismatch"};
  }
  return std::nullopt;
}

Updater::Updater(Options options) : options_(std::move(options)) {
  if (options_.downloadDirectory.empty()) options_.downloadDirectory = defaultDownloadDirectory();
  if (!options_.launcher) options_.launcher = platform::makeElevatedInstallerLauncher();
}

Updater::~Updater() {
  stopAutoCheck();
  std::vector<std::jthread> threads;
  {
    // The threads are moved out under the lock but joined after it is released. A first-check
    // thread may be inside startThread waiting for this same mutex, and joining it with the lock
    // held would never end. With stopping_ set, that thread gets false and finishes.
    std::lock_guard lock(threadsMutex_);
    stopping_ = true;
    for (std::jthread* t : {&firstCheckThread_, &checkThread_, &downloadThread_, &launchThread_}) {
      // Every thread is asked to stop before the first join, so they wind down side by side and
      // not one after another.
      t->request_stop();
      threads.push_back(std::move(*t));
    }
  }
  threads.clear();  // joins; each transfer notices the stop within about a second
}

std::string Updater::builtInPublicKey() {
  const auto key = platform::base64Decode(QUENDIX_UPDATE_PUBLIC_KEY);
  // A setting that does not decode, or decodes to another length, becomes an empty key, and the
  // length check in refusalOf then turns down the offers.
  return key && key->size() == platform::kEd25519PublicKeyBytes ? *key : std::string();
}

std::string Updater::defaultDownloadDirectory() {
  std::string base;
  // A relative XDG_CACHE_HOME is ignored, as it would depend on the working directory. With
  // HOME=/home/u and no usable cache variable the result is /home/u/.cache/quendix/update.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = platform::joinPath(home, ".cache");
  } else {
    base = platform::privateTempDirectory();
  }
  return platform::joinPath(platform::joinPath(base, "quendix"), "update");
}

void Updater::configure(std::string serverHost, std::string serverPort, int32_t currentBuild,
                        std::string channel) {
  serverHost_ = std::move(serverHost);
  serverPort_ = std::move(serverPort);
  currentBuild_ = currentBuild;
  channel_ = std::move(channel);
}

// Assigning to an occupied slot requests a stop of the old thread and joins it, so a thread must
// never refill its own slot. That is why the delayed first check has a slot apart from
// checkThread_, and why a state callback must not start work directly.
bool Updater::startThread(std::jthread& slot, std::function<void(std::stop_token)> body) {
  std::lock_guard lock(threadsMutex_);
  // Read under the mutex the destructor holds while setting it, so no thread can land in a slot
  // after the slots were emptied.
  if (stopping_) return false;
  // The slot's previous thread has already left its work (the state says so); joining it
  // here is short.
  slot = std::jthread(std::move(body));
  return true;
}

void Updater::startAutoCheck(std::chrono::milliseconds firstDelay) {
  autoCheck_ = true;
  if (firstDelay.count() <= 0) return;
  (void)startThread(firstCheckThread_, [this, firstDelay](std::stop_token stop) {
    std::mutex waitMutex;
    std::condition_variable_any wake;
    std::unique_lock lock(waitMutex);
    // The predicate is constantly false, so wait_for returns false both on timeout and on a stop;
    // stop_requested() is what tells them apart. The any-variant of the condition variable is
    // needed because it accepts a stop token.
    if (wake.wait_for(lock, stop, firstDelay, [] { return false; }) || stop.stop_requested()) {
      return;
    }
    lock.unlock();
    // Read again after the delay: stopAutoCheck does not wake this thread, it only makes the check
    // not happen.
    if (autoCheck_) checkForUpdates();
  });
}

void Updater::stopAutoCheck() { autoCheck_ = false; }

// The state is stored before the callback runs, so a callback that reads state() finds at least
// this change. The callback runs on the calling thread.
void Updater::setState(UpdaterState state) {
  state_ = state;
  if (options_.stateCallback) options_.stateCallback(state);
}

// The text is stored before the state changes, so whoever sees Error finds its text. The lock is
// released first because the callback may call lastError(), which takes the same non-recursive
// mutex.
void Updater::fail(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    errorText_ = text;
  }
  setState(UpdaterState::Error);
}

std::string Updater::lastError() const {
  std::lock_guard lock(mutex_);
  return errorText_;
}

UpdateInfo Updater::info() const {
  std::lock_guard lock(mutex_);
  return info_;
}

std::string Updater::installerPath() const {
  std::lock_guard lock(mutex_);
  return installerPath_;
}

void Updater::checkForUpdates() {
  QLOG(1, kTag, "checkForUpdates() called (state=%d)", static_cast<int>(state_.load()));
  bool moved = false;
  for (UpdaterState from : {UpdaterState::Idle, UpdaterState::UpToDate, UpdaterState::Error}) {
    UpdaterState expected = from;
    // A compare-and-swap, since the first-check thread and the GUI may call at once: one moves the
    // state to Checking and the other finds no state to start from. A failed swap overwrites
    // `expected`, hence the separate copy of `from`.
    if (state_.compare_exchange_strong(expected, UpdaterState::Checking)) {
      moved = true;
      break;
    }
  }
  if (!moved) return;
  if (options_.stateCallback) options_.stateCallback(UpdaterState::Checking);
  if (!startThread(checkThread_, [this](std::stop_token stop) { runCheck(stop); })) {
    // Reached only when the object is being destroyed; the state is written directly, so no
    // callback reports it.
    state_ = UpdaterState::Idle;
  }
}

// Asks the channels one after another and settles the state once at the end: Available if any
// offer held, otherwise Error for no answer or a refusal, otherwise UpToDate. A stop returns
// without touching the state.
void Updater::runCheck(std::stop_token stop) {
  std::vector<std::string> channels{"stable"};
  if (betaEnabled_) channels.emplace_back("beta");
  bool found = false;
  bool answered = false;
  std::string refusedText;  // the first refusal, shown when no offer holds
  UpdateInfo best;
  for (const std::string& channel : channels) {
    if (stop.stop_requested()) return;
    const std::string path =
        "/api/updates/check?platform=linux&build=" + std::to_string(currentBuild_) +
        "&channel=" + channel;
    QLOG(1, kTag, "Checking: %s:%s%s", serverHost_.c_str(), serverPort_.c_str(), path.c_str());
    std::string body;
    platform::HttpStreamOptions http;
    http.userAgent = kUserAgent;
    http.maxBodyBytes = kMaxCheckBody;
    http.lowSpeedTime = options_.lowSpeedTime;
    http.caFile = options_.caFile;
    http.connectTo = options_.connectTo;
    http.abort = [&stop] { return stop.stop_requested(); };
    http.sink = [&body](std::string_view piece) {
      body.append(piece);
      return true;
    };
    const platform::HttpStreamResult result =
        platform::httpGetStream(serverUrl(serverHost_, serverPort_, path), http);
    if (stop.stop_requested()) return;
    const bool ok = result.transportOk && result.status == 200;
    if (!ok || body.empty()) {
      QLOG(1, kTag, "Check failed for channel=%s (ok=%d body=%zu)", channel.c_str(), ok ? 1 : 0,
           ok ? body.size() : size_t{0});
      continue;
    }
    // Set before parsing: from here on the server counts as reached, whatever the body holds.
    answered = true;
    UpdateInfo offer;
    bool offered = false;
    try {
      offered = parseUpdateResponse(body, offer);
    } catch (const std::exception& e) {
      QLOG(1, kTag, "Parse error for channel=%s: %s", channel.c_str(), e.what());
      continue;
    }
    if (!offered) {
      QLOG(1, kTag, "No update on channel=%s (current build %d)", channel.c_str(), currentBuild_);
      continue;
    }
    QLOG(1, kTag, "Update found on channel=%s: v%s build %d", channel.c_str(),
         offer.version.c_str(), offer.buildNumber);
    // An offer is announced only once it holds: a refused one never reaches the user.
    if (const std::optional<OfferRefusal> refusal = refusalOf(offer)) {
      QLOG(1, kTag, "Offer refused on channel=%s: %s", channel.c_str(), refusal->reason);
      if (refusedText.empty()) refusedText = refusal->text;
      continue;
    }
    // The highest build wins, and a tie keeps the earlier channel. If stable offers 120 and beta
    // 125, beta's is taken; if both offer 125, stable's stays.
    if (!found || offer.buildNumber > best.buildNumber) best = std::move(offer);
    found = true;
  }
  if (!answered) {
    fail("Cannot reach update server");
    return;
  }
  // A refusal is shown only when no channel had a good offer; otherwise it stays in the log.
  if (!found && !refusedText.empty()) {
    fail(refusedText);
    return;
  }
  if (!found) {
    QLOG(1, kTag, "No update available (current build %d)", currentBuild_);
    setState(UpdaterState::UpToDate);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Stored before Available is announced, because startDownload may run as soon as that state is
    // visible and reads info_.
    info_ = std::move(best);
  }
  setState(UpdaterState::Available);
}

void Updater::startDownload() {
  UpdaterState expected = UpdaterState::Available;
  // Only one caller can leave Available, so a second click during a download does nothing.
  if (!state_.compare_exchange_strong(expected, UpdaterState::Downloading)) return;
  {
    std::lock_guard lock(mutex_);
    QLOG(1, kTag, "Downloading: %s (size=%lld)", info_.downloadUrl.c_str(),
         static_cast<long long>(info_.fileSize));
  }
  progress_ = 0;
  if (options_.stateCallback) options_.stateCallback(UpdaterState::Downloading);
  if (!startThread(downloadThread_, [this](std::stop_token stop) { downloadAndVerify(stop); })) {
    state_ = UpdaterState::Available;
  }
}

void Updater::downloadAndVerify(std::stop_token stop) {
  const UpdateInfo offer = info();
  const auto refuse = [this](const char* reason, const std::string& text) {
    QLOG(1, kTag, "Download refused: %s", reason);
    fail(text);
  };
  // Checked again here: the offer was checked when it was found, and nothing is fetched for
  // one that does not hold.
  if (const std::optional<OfferRefusal> refusal = refusalOf(offer)) {
    refuse(refusal->reason, refusal->text);
    return;
  }

  const std::string folder = options_.downloadDirectory;
  // The version becomes part of a file name, which is acceptable only because refusalOf has
  // already required it to be a plain name.
  const std::string file = platform::joinPath(folder, "QuendixViewer-" + offer.version + "-Setup");
  if (!preparePrivateDirectory(folder)) {
    refuse("download folder is not private", "Download failed: Cannot create file: " + file);
    return;
  }
  (void)unlink(file.c_str());
  // Any leftover of an earlier download was just unlinked, and O_EXCL insists that this call
  // creates the file. O_CLOEXEC keeps the descriptor out of programs started meanwhile. The mode
  // has no execute bit until the digest has matched.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    refuse("cannot create the installer file", "Download failed: Cannot create file: " + file);
    return;
  }
  // Each exit after the open and before the final close must call this exactly once; refuse() does
  // not clean up, and a second call could close a descriptor reused elsewhere.
  const auto discard = [&] {
    close(fd);
    (void)unlink(file.c_str());
  };

  // Zero means the size is unknown. onStart then fills it from the response's content length, but
  // never replaces a size named by the offer.
  int64_t total = offer.fileSize > 0 ? offer.fileSize : 0;
  uint64_t written = 0;
  bool writeFailed = false;
  bool oversize = false;
  platform::Sha256Stream digest;
  platform::HttpStreamOptions http;
  http.userAgent = kUserAgent;
  http.maxBodyBytes = static_cast<uint64_t>(kMaxInstallerBytes);
  http.lowSpeedTime = options_.lowSpeedTime;
  http.caFile = options_.caFile;
  http.connectTo = options_.connectTo;
  http.abort = [&stop] { return stop.stop_requested(); };
  http.onStart = [&total](int64_t contentLength) {
    if (total == 0 && contentLength > 0) total = contentLength;
  };
  http.sink = [&](std::string_view piece) {
    // Tested before writing, so an excess piece leaves no bytes behind: with total 1000 and 900
    // written, a piece of 200 ends the transfer.
    if (total > 0 && written + piece.size() > static_cast<uint64_t>(total)) {
      oversize = true;
      return false;
    }
    if (!platform::writeAll(fd, piece)) {
      writeFailed = true;
      return false;
    }
    // Hashed only after a successful write, so the digest covers the bytes handed to the file, in
    // order.
    digest.update(piece);
    written += piece.size();
    if (total > 0) {
      // With total 2000 and 500 written this gives 25. An unknown total leaves progress at 0 until
      // the end.
      progress_ = static_cast<int32_t>(std::min<uint64_t>(100, written * 100 / total));
    }
    return true;
  };
  const platform::HttpStreamResult result =
      platform::httpGetStream(serverUrl(serverHost_, serverPort_, offer.downloadUrl), http);
  if (stop.stop_requested()) {
    discard();
    return;
  }
  // The status is judged before the sink's flags, so an error answer is reported as such even if
  // its body tripped one of them.
  if (result.status != 200) {
    discard();
    if (result.status >= 300 && result.status < 400) {
      refuse("the server redirected the download elsewhere",
             "Download failed: HTTP " + std::to_string(result.status));
    } else if (result.status != 0) {
      refuse("the server refused the download",
             "Download failed: HTTP " + std::to_string(result.status));
    } else {
      QLOG(1, kTag, "Download transfer failed: %s", result.error.c_str());
      refuse("no answer from the server", "Download failed: InternetOpenUrl failed");
    }
    return;
  }
  // Must precede the size test: a failed write also leaves the count short and would be reported
  // as a size mismatch.
  if (writeFailed) {
    discard();
    refuse("cannot write the installer file", "Download failed: Cannot create file: " + file);
    return;
  }
  if (!result.transportOk) {
    QLOG(1, kTag, "Download interrupted: %s%s", result.error.c_str(),
         result.stalled ? " (stalled)" : "");
  }
  // With a known total the byte count decides: 600 of 1000 is refused, while 1000 of 1000 goes on
  // to the digest even if the connection then ended badly. Without a total, only a cleanly ended
  // transfer shows that the file is whole.
  if (oversize || result.tooLarge || (total > 0 && written != static_cast<uint64_t>(total)) ||
      (total == 0 && !result.transportOk)) {
    discard();
    refuse("received size differs from the offer", "Download failed: size mismatch");
    return;
  }
  progress_ = 100;
  // An upper-case digest in the offer never matches: the comparison is exact.
  if (platform::toHexLower(digest.finish()) != offer.fileHash) {
    discard();
    refuse("SHA-256 digest differs from the signed one", "SHA-256 verification failed");
    return;
  }
  // Both calls work on the open descriptor, so they affect the file just written and not whatever
  // the path may name by now.
  if (fsync(fd) != 0 || fchmod(fd, 0700) != 0) {
    discard();
    refuse("cannot finish the installer file", "Download failed: Cannot create file: " + file);
    return;
  }
  close(fd);
  {
    std::lock_guard lock(mutex_);
    // Path and digest change under one lock, so launchInstaller never pairs one download's file
    // with another's digest.
    installerPath_ = file;
    installerDigest_ = offer.fileHash;
  }
  setState(UpdaterState::Downloaded);
}

void Updater::launchInstaller() {
  std::string path;
  std::string digest;
  {
    std::lock_guard lock(mutex_);
    path = installerPath_;
    digest = installerDigest_;
  }
  // The stored path, not the state, decides whether there is something to launch. After a declined
  // elevation the path is still set, so a new call can retry without downloading again.
  if (path.empty()) return;
  setState(UpdaterState::Installing);
  QLOG(1, kTag, "Launching installer: %s", path.c_str());
  (void)startThread(launchThread_,
                    [this, path, digest](std::stop_token) { runLaunch(path, digest); });
}

// Takes no stop token, so the destructor's join waits until the launcher has returned.
void Updater::runLaunch(std::string path, std::string digest) {
  // The file is the user's: any process of the user may have rewritten it since the download.
  // What runs is a sealed copy, checked against the signed digest after it was sealed.
  int error = 0;
  const std::unique_ptr<platform::SealedInstaller> sealed =
      platform::SealedInstaller::copyOf(path, kMaxInstallerBytes, &error);
  if (!sealed) {
    QLOG(1, kTag, "Installer copy failed: %d", error);
    fail("Failed to launch installer (error " + std::to_string(error) + ")");
    return;
  }
  if (sealed->sha256Hex() != digest) {
    QLOG(1, kTag, "Launch refused: the installer changed after it was verified");
    (void)unlink(path.c_str());
    {
      std::lock_guard lock(mutex_);
      // Forgetting the path makes later launchInstaller calls do nothing until another download
      // has been verified.
      installerPath_.clear();
      installerDigest_.clear();
    }
    fail("SHA-256 verification failed");
    return;
  }
  // The helper can start nothing but an executable image of this computer: anything else
  // would fail only after the user typed the administrator password.
  if (const std::string problem = sealed->executableImageProblem(); !problem.empty()) {
    QLOG(1, kTag, "Launch refused: the installer is not a program this computer can run (%s)",
         problem.c_str());
    fail("Installer is not a program this computer can run");
    return;
  }
  const platform::LaunchResult result = options_.launcher->launch(*sealed);
  switch (result.kind) {
    case platform::LaunchResult::Kind::kStarted:
      // The state stays Installing after a successful start; closing the window is left to the
      // hook, which may be unset.
      if (options_.requestClose) options_.requestClose();
      return;
    case platform::LaunchResult::Kind::kCancelled:
      QLOG(1, kTag, "Installer elevation declined");
      fail("Update cancelled by user");
      return;
    case platform::LaunchResult::Kind::kFailed:
      QLOG(1, kTag, "Installer start failed: %d", result.code);
      fail("Failed to launch installer (error " + std::to_string(result.code) + ")");
      return;
  }
}

}  // namespace quendix::app
