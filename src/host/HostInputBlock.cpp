// The host's input block and blank screen, asked for by a viewer: the host's own keyboards and
// mice are detached from the desktop (injected input goes on) and its monitors are kept off,
// while some viewer that may control input wants it. Ctrl+Alt+End on the host's own keyboard
// ends the block. A record of the detached devices and of the DPMS setting the blank changed
// lets a guardian process, or the next start, put them back when this process ended without
// doing so.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "host/InputBlockGuard.h"
#include "platform/AtomicFile.h"
#include "platform/CrossProcessLock.h"
#include "platform/Paths.h"
#include "platform/ProcessGuardian.h"
#include "platform/RegularFile.h"
#include "platform/ScreenBlank.h"
#include "platform/ServiceSocket.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";

// Why a viewer's "block-input" or "blank-screen" was not carried out, as its viewer reads it.
constexpr const char* kRefusedNoInput = "input not allowed";
constexpr const char* kRefusedNoBlock = "the input cannot be blocked";
constexpr const char* kRefusedNoBlank = "the display cannot be blanked";
constexpr const char* kRefusedEscaped = "the host's user took the input back";
constexpr const char* kRefusedSilent = "the block ended: this viewer stopped answering";
// After Ctrl+Alt+End the viewers hold their remote input this long: the person at the host
// gets the pointer and keyboard to themselves first.
constexpr int32_t kEscapeHoldMs = 3000;

// A refused request is answered: the viewer drops it and tells its user why. (Starts dropped
// for a flooding viewer are not: the answers would flood back.)
void sendRefusal(HostSession& s, const char* type, const char* error) {
  if (s.peer) {
    s.peer->sendInput(nlohmann::json{{"type", type}, {"enable", false}, {"error", error}});
  }
}
constexpr const char* kRecordName = "input-block.json";
constexpr const char* kLockName = "input-block.lock";
constexpr size_t kMaxRecordBytes = 64 * 1024;
constexpr size_t kMaxRecordDevices = 256;
constexpr size_t kMaxNameBytes = 256;

// The block's and the blank's threads both change the record.
std::mutex& recordMutex() {
  static std::mutex m;
  return m;
}

// Changes the record at `path` (a fresh one for `display` when there is none, or none worth
// keeping); a record with no device and no DPMS setting left is deleted.
bool updateRecord(const std::string& path, const std::string& display,
                  const std::function<void(InputBlockRecord&)>& change) {
  std::lock_guard lock(recordMutex());
  InputBlockRecord record{display, {}, std::nullopt};
  std::string text;
  if (platform::readRegularFile(path, kMaxRecordBytes, text) == platform::RegularFileRead::kRead) {
    std::string ignored;
    if (auto old = parseInputBlockRecord(text, ignored); old && old->display == display) {
      record = std::move(*old);
    }
  }
  change(record);
  if (record.devices.empty() && !record.dpmsWasEnabled) {
    std::remove(path.c_str());
    return true;
  }
  return platform::writeFileAtomically(path, formatInputBlockRecord(record), 0600);
}

bool writeDevices(const std::string& path, const std::string& display,
                  const std::vector<platform::InputDeviceRecord>& devices) {
  return updateRecord(path, display, [&](InputBlockRecord& r) { r.devices = devices; });
}

// The devices to list before detaching: those already detached and those about to be.
std::vector<platform::InputDeviceRecord> listed(
    const std::vector<platform::InputDeviceRecord>& off,
    const std::vector<platform::InputDeviceRecord>& toSwitch) {
  std::vector<platform::InputDeviceRecord> all = off;
  for (const auto& d : toSwitch) {
    bool known = false;
    for (const auto& a : all) known = known || a == d;
    if (!known) all.push_back(d);
  }
  return all;
}

}  // namespace

std::string formatInputBlockRecord(const InputBlockRecord& record) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& d : record.devices) {
    nlohmann::json device{{"id", d.id}, {"name", d.name}};
    if (d.master > 0) device["master"] = d.master;
    devices.push_back(std::move(device));
  }
  nlohmann::json j{{"display", record.display}, {"devices", devices}};
  if (record.dpmsWasEnabled) j["dpms"] = {{"enabled", *record.dpmsWasEnabled}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<InputBlockRecord> parseInputBlockRecord(std::string_view text, std::string& error) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  InputBlockRecord record;
  const auto display = j.find("display");
  if (display == j.end() || !display->is_string()) {
    error = "no \"display\" text";
    return std::nullopt;
  }
  record.display = display->get<std::string>();
  const auto devices = j.find("devices");
  if (devices == j.end() || !devices->is_array()) {
    error = "no \"devices\" list";
    return std::nullopt;
  }
  if (devices->size() > kMaxRecordDevices) {
    error = "too many devices";
    return std::nullopt;
  }
  for (const auto& d : *devices) {
    const auto id = d.is_object() ? d.find("id") : d.end();
    const auto name = d.is_object() ? d.find("name") : d.end();
    if (!d.is_object() || id == d.end() || !id->is_number_integer() || name == d.end() ||
        !name->is_string()) {
      error = "a device without an integer \"id\" and a \"name\" text";
      return std::nullopt;
    }
    const int64_t value = id->get<int64_t>();
    if (value < 0 || value > 65535) {
      error = "a device id out of range";
      return std::nullopt;
    }
    std::string n = name->get<std::string>();
    if (n.size() > kMaxNameBytes) {
      error = "a device name too long";
      return std::nullopt;
    }
    int32_t master = 0;
    if (const auto m = d.find("master"); m != d.end()) {
      if (!m->is_number_integer() || m->get<int64_t>() < 0 || m->get<int64_t>() > 65535) {
        error = "a device master out of range";
        return std::nullopt;
      }
      master = static_cast<int32_t>(m->get<int64_t>());
    }
    record.devices.push_back({static_cast<int32_t>(value), std::move(n), master});
  }
  if (const auto dpms = j.find("dpms"); dpms != j.end()) {
    const auto enabled = dpms->is_object() ? dpms->find("enabled") : dpms->end();
    if (!dpms->is_object() || enabled == dpms->end() || !enabled->is_boolean()) {
      error = "a \"dpms\" without an \"enabled\" flag";
      return std::nullopt;
    }
    record.dpmsWasEnabled = enabled->get<bool>();
  }
  return record;
}

std::string defaultInputBlockRecordPath() {
  const std::string dir = platform::serviceRuntimeDirectory();
  return dir.empty() ? std::string() : platform::joinPath(dir, kRecordName);
}

int recoverHostInputBlock(const std::string& display, const std::string& recordPath) {
  const std::string path = recordPath.empty() ? defaultInputBlockRecordPath() : recordPath;
  if (path.empty()) return 0;
  std::lock_guard lock(recordMutex());
  std::string text;
  std::string error;
  std::optional<InputBlockRecord> record;
  switch (platform::readRegularFile(path, kMaxRecordBytes, text)) {
    case platform::RegularFileRead::kMissing:
      return 0;
    case platform::RegularFileRead::kRead:
      record = parseInputBlockRecord(text, error);
      break;
    case platform::RegularFileRead::kNotRegular:
      error = "not a regular file";
      break;
    case platform::RegularFileRead::kTooLong:
      error = "over-long";
      break;
    case platform::RegularFileRead::kFailed:
      QLOG(1, kTag, "Input block record %s unreadable: %s", path.c_str(), std::strerror(errno));
      return 0;
  }
  if (!record) {
    QLOG(1, kTag, "Input block record %s ignored: %s", path.c_str(), error.c_str());
    std::remove(path.c_str());
    return 0;
  }
  if (record->display != display) {
    QLOG(1, kTag, "Input block record %s is for display %s, not %s: left in place", path.c_str(),
         record->display.c_str(), display.c_str());
    return 0;
  }
  const int enabled = platform::restoreInputDevices(display, record->devices, error);
  if (enabled < 0) {
    // The display is not there yet: the record stays for the next start.
    QLOG(1, kTag, "Input block record %s kept: %s", path.c_str(), error.c_str());
    return 0;
  }
  if (!record->devices.empty()) {
    QLOG(1, kTag, "Host physical input re-enabled after an unclean stop (%d of %zu devices)",
         enabled, record->devices.size());
  }
  if (record->dpmsWasEnabled) {
    if (platform::restoreScreenDpms(display, *record->dpmsWasEnabled, error)) {
      QLOG(1, kTag, "Screen power saving put back after an unclean stop (DPMS %s)",
           *record->dpmsWasEnabled ? "on" : "off");
    } else {
      QLOG(1, kTag, "Screen power saving not put back: %s", error.c_str());
    }
  }
  std::remove(path.c_str());
  return enabled;
}

namespace {
std::string defaultLockPath() {
  const std::string dir = platform::serviceRuntimeDirectory();
  return dir.empty() ? std::string() : platform::joinPath(dir, kLockName);
}
}  // namespace

std::unique_ptr<platform::ProcessGuardian> startInputBlockGuardian(
    const std::string& display, std::function<void()> prepare, std::string& error) {
  return platform::ProcessGuardian::start(
      [display, prepare = std::move(prepare)] {
        const std::string path = defaultInputBlockRecordPath();
        std::string text;
        if (path.empty() || platform::readRegularFile(path, kMaxRecordBytes, text) ==
                                platform::RegularFileRead::kMissing) {
          return;  // nothing was left off
        }
        if (prepare) prepare();
        // A service started meanwhile holds the lock and has recovered (or blocks anew).
        auto lock = platform::CrossProcessLock::open(defaultLockPath());
        if (lock && !lock->lock(std::chrono::milliseconds(2000))) {
          QLOG(1, kTag, "Input block record left to the running service");
        } else {
          (void)recoverHostInputBlock(display);
        }
        if (prepare) Logger::instance().shutdown();
      },
      error);
}

std::unique_ptr<platform::CrossProcessLock> recoverHostInputBlockAtStart(
    const std::string& display) {
  auto lock = platform::CrossProcessLock::open(defaultLockPath());
  // A guardian of the run before may still be putting the devices back: it needs milliseconds.
  if (lock && !lock->lock(std::chrono::milliseconds(3000))) {
    QLOG(1, kTag, "Input block record left alone: another service holds %s",
         lock->path().c_str());
    return nullptr;
  }
  (void)recoverHostInputBlock(display);
  return lock;
}

std::string HostServer::controlsDisplayName() const {
  if (!controlsDisplay.empty()) return controlsDisplay;
  return env_.get("DISPLAY").value_or("");
}

std::string HostServer::controlsRecordPath() const {
  return inputBlockRecordPath.empty() ? defaultInputBlockRecordPath() : inputBlockRecordPath;
}

bool HostServer::installControlsHooks() {
  lifecycleHooks.stopInputBlockThread = [this] { stopInputBlockWorker(); };
  lifecycleHooks.disableBlankScreen = [this] { stopBlankScreenWorker(); };
  return true;
}

void HostServer::noteViewerHeard(const std::string& sid) {
  SessionLock lock(sessionsMutex_);
  if (HostSession* s = findLocked(sid)) s->lastHeardMs = nowMs();
}

void HostServer::allowInputBlockAgain() {
  if (!inputBlockEscaped.exchange(false)) return;
  QLOG(1, kTag, "Input block and blank screen allowed again by the host's user");
  {
    SessionLock lock(sessionsMutex_);
    for (auto& [id, s] : sessions_) {
      if (s->peer) {
        s->peer->sendInput(
            nlohmann::json{{"type", "host-local-input-override"}, {"active", false}, {"holdMs", 0}});
      }
    }
  }
  if (onInputBlockEscapeChanged) onInputBlockEscapeChanged(false);
}

// Refuses a start while the host's user has taken the input back; true when refused.
bool HostServer::refusedAfterEscape(const std::string& sid, const char* type) {
  if (!inputBlockEscaped.load()) return false;
  std::string held;
  const bool block = std::string_view(type) == "block-input";
  if (viewerLineAllowed(sid, block ? "block-input-escaped" : "blank-screen-escaped", held)) {
    QLOG(1, kTag, "%s [%s] refused: the host's user took the input back%s", type, sid.c_str(),
         held.c_str());
  }
  SessionLock lock(sessionsMutex_);
  if (HostSession* s = findLocked(sid)) {
    if (block) {
      s->inputBlockRequested = false;
    } else {
      s->blankScreenRequested = false;
    }
    sendRefusal(*s, type, kRefusedEscaped);
  }
  return true;
}

void HostServer::blockInput(const std::string& sid, bool on) {
  if (on && refusedAfterEscape(sid, "block-input")) return;
  bool allowed = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    allowed = s->inputAllowed;
    s->lastHeardMs = nowMs();
    // The escape may have come since the check above. It sets the latch before it clears the
    // requests under this lock: a request kept here is either cleared by it or sees the latch.
    if (allowed && on && inputBlockEscaped.load()) {
      s->inputBlockRequested = false;
      sendRefusal(*s, "block-input", kRefusedEscaped);
      return;
    }
    if (allowed) s->inputBlockRequested = on;
  }
  std::string held;
  if (!allowed) {
    if (viewerLineAllowed(sid, "block-input-refused", held)) {
      QLOG(1, kTag, "block-input [%s] refused: input not allowed%s", sid.c_str(), held.c_str());
    }
    SessionLock lock(sessionsMutex_);
    if (HostSession* s = findLocked(sid)) sendRefusal(*s, "block-input", kRefusedNoInput);
    return;
  }
  // Each start opens the display and writes files: a viewer flipping the switch faster than
  // the viewer line budget has its extra starts dropped (stops are always honoured).
  if (on && !viewerLineAllowed(sid, "block-input-start", held)) {
    {
      SessionLock lock(sessionsMutex_);
      if (HostSession* s = findLocked(sid)) s->inputBlockRequested = false;
    }
    refreshHostControls();
    return;
  }
  if (on) startInputBlock(sid);
  // Also after a start: the session may have left or lost its input meanwhile.
  refreshHostControls();
}

void HostServer::blankScreen(const std::string& sid, bool on) {
  if (on && refusedAfterEscape(sid, "blank-screen")) return;
  bool allowed = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    allowed = s->inputAllowed;
    if (allowed && on && inputBlockEscaped.load()) {  // as for the block: the escape came since
      s->blankScreenRequested = false;
      sendRefusal(*s, "blank-screen", kRefusedEscaped);
      return;
    }
    if (allowed) s->blankScreenRequested = on;
  }
  std::string held;
  if (!allowed) {
    if (viewerLineAllowed(sid, "blank-screen-refused", held)) {
      QLOG(1, kTag, "blank-screen [%s] refused: input not allowed%s", sid.c_str(), held.c_str());
    }
    SessionLock lock(sessionsMutex_);
    if (HostSession* s = findLocked(sid)) sendRefusal(*s, "blank-screen", kRefusedNoInput);
    return;
  }
  // Each start opens the display and writes files: a viewer flipping the switch faster than
  // the viewer line budget has its extra starts dropped (stops are always honoured).
  if (on && !viewerLineAllowed(sid, "blank-screen-start", held)) {
    {
      SessionLock lock(sessionsMutex_);
      if (HostSession* s = findLocked(sid)) s->blankScreenRequested = false;
    }
    refreshHostControls();
    return;
  }
  if (on) startBlankScreen(sid);
  refreshHostControls();
}

bool HostServer::blockAskerHeard() {
  const int64_t now = nowMs();
  SessionLock lock(sessionsMutex_);
  for (const auto& [id, s] : sessions_) {
    if (s->inputAllowed && s->inputBlockRequested && now - s->lastHeardMs <= blockViewerSilenceMs) {
      return true;
    }
  }
  return false;
}

void HostServer::refreshHostControls() {
  bool wantBlock = false;
  bool wantBlank = false;
  {
    SessionLock lock(sessionsMutex_);
    for (const auto& [id, s] : sessions_) {
      if (!s->inputAllowed) continue;
      wantBlock = wantBlock || s->inputBlockRequested;
      wantBlank = wantBlank || s->blankScreenRequested;
    }
  }
  if (!wantBlock) endInputBlock();
  if (!wantBlank) endBlankScreen();
}

void HostServer::startInputBlock(const std::string& sid) {
  std::unique_lock lock(controlsMutex_);
  if (hostInputBlocked) return;
  // The viewer's request is not kept, and its viewer learns its host's input stays free.
  auto refuse = [&](const char* why) {
    lock.unlock();
    SessionLock sessions(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    s->inputBlockRequested = false;
    sendRefusal(*s, "block-input", why);
  };
  // The escape sets the latch before it lets go of the block: a block that ended on the chord
  // while this request was on its way is not started again.
  if (inputBlockEscaped.load()) {
    refuse(kRefusedEscaped);
    return;
  }
  const std::string display = controlsDisplayName();
  const std::string path = controlsRecordPath();
  std::string error;
  std::unique_ptr<platform::InputBlock> block =
      openInputBlock ? openInputBlock(display, error) : platform::openInputBlockXi2(display, error);
  if (!block) {
    QLOG(1, kTag, "Host input block unavailable [%s]: %s", sid.c_str(), error.c_str());
    refuse(kRefusedNoBlock);
    return;
  }
  // The record names every device before it is detached: a crash at any point leaves a way
  // back.
  if (path.empty() || !writeDevices(path, display, block->activePhysical())) {
    QLOG(1, kTag, "Host input block refused [%s]: its record cannot be written (%s)", sid.c_str(),
         path.empty() ? "no runtime folder" : path.c_str());
    refuse(kRefusedNoBlock);
    return;
  }
  const size_t active = block->activePhysical().size();
  const bool whole = block->detachPhysical(error);
  if (block->detached().empty()) {
    // Nothing was taken from the host's user: no block to claim or to record.
    QLOG(1, kTag, "Host input block failed [%s]: no device could be detached (%zu active)%s%s",
         sid.c_str(), active, error.empty() ? "" : ": ", error.c_str());
    block->reattachAll();
    (void)writeDevices(path, display, {});
    refuse(kRefusedNoBlock);
    return;
  }
  if (!whole) QLOG(1, kTag, "Host input block incomplete: %s", error.c_str());
  // Failing, the record still lists every device tried: a superset restores as well.
  (void)writeDevices(path, display, block->detached());
  QLOG(1, kTag, "Host physical input blocked (%zu devices; Ctrl+Alt+End at the host ends it)",
       block->detached().size());
  hostInputBlocked = true;
  // Joins a thread that ended on the escape chord.
  inputBlockThread_ = {};
  const int32_t periodMs = controlsRefreshMs;
  inputBlockThread_ = std::jthread(
      [this, block = std::move(block), display, path, periodMs](std::stop_token stop) mutable {
        std::stop_callback wake(stop, [&block] { block->interrupt(); });
        std::string lastError;
        bool escaped = false;
        bool silent = false;
        while (!stop.stop_requested()) {
          const auto waited = block->waitForEscape(periodMs);
          if (stop.stop_requested()) break;
          if (waited == platform::InputBlock::Wait::kEscape) {
            escaped = true;
            break;
          }
          if (!blockAskerHeard()) {
            silent = true;
            break;
          }
          if (waited == platform::InputBlock::Wait::kLost) {
            QLOG(1, kTag, "Host input block lost its display connection");
            std::unique_lock wait(controlsWakeMutex_);
            controlsWake_.wait(wait, stop, [] { return false; });
            break;
          }
          // Devices plugged in or attached meanwhile are detached too; the record follows.
          const auto toDetach = block->activePhysical();
          if (toDetach.empty()) continue;
          // A device the record does not name stays attached: detached, a crash would leave
          // it so with nothing to put it back.
          if (!writeDevices(path, display, listed(block->detached(), toDetach))) {
            const std::string error = "record " + path + " cannot be written";
            if (error != lastError) {
              QLOG(1, kTag, "Host input block left %zu new device(s) attached: its %s",
                   toDetach.size(), error.c_str());
              lastError = error;
            }
            continue;
          }
          std::string error;
          if (!block->detachPhysical(error) && error != lastError) {
            QLOG(1, kTag, "Host input block incomplete: %s", error.c_str());
            lastError = error;
          }
          (void)writeDevices(path, display, block->detached());
        }
        block->reattachAll();
        (void)writeDevices(path, display, {});
        if (silent) {
          // Every viewer that asked has gone quiet (vanished without a goodbye): the host's own
          // keyboard and mouse must not wait for its session to time out.
          QLOG(1, kTag, "Input block ended: the viewer that asked for it stopped answering");
          if (hostInputBlocked.exchange(false)) QLOG(1, kTag, "Host physical input unblocked");
          SessionLock sessions(sessionsMutex_);
          for (auto& [id, s] : sessions_) {
            if (!s->inputBlockRequested) continue;
            s->inputBlockRequested = false;
            sendRefusal(*s, "block-input", kRefusedSilent);
          }
          return;
        }
        if (!escaped) return;
        // The person at the host took the input back: the block ends here and no viewer may
        // block (or blank) again until the host's user allows it; each viewer drops its
        // requests and holds its remote input for a moment.
        QLOG(1, kTag, "Input block ended at the host: Ctrl+Alt+End");
        inputBlockEscaped = true;
        if (hostInputBlocked.exchange(false)) QLOG(1, kTag, "Host physical input unblocked");
        {
          SessionLock sessions(sessionsMutex_);
          for (auto& [id, s] : sessions_) {
            const bool asked = s->inputBlockRequested || s->blankScreenRequested;
            s->inputBlockRequested = false;
            s->blankScreenRequested = false;
            if (asked && s->peer) {
              s->peer->sendInput(nlohmann::json{{"type", "host-local-input-override"},
                                                {"active", true},
                                                {"holdMs", kEscapeHoldMs}});
            }
          }
        }
        if (onInputBlockEscapeChanged) onInputBlockEscapeChanged(true);
        // The blank screen ends on the same chord; not from this thread, which a stop joins
        // under the controls lock that the blank's end takes.
        if (blankScreenOn.load()) spawn([this] { endBlankScreen(); });
      });
}

void HostServer::stopInputBlockWorker() {
  if (!inputBlockThread_.joinable()) return;
  inputBlockThread_.request_stop();
  inputBlockThread_.join();
}

void HostServer::startBlankScreen(const std::string& sid) {
  std::string error;
  bool refused = false;
  const char* why = kRefusedNoBlank;
  {
    std::lock_guard lock(controlsMutex_);
    if (blankScreenOn) return;
    std::unique_ptr<platform::ScreenBlank> blank;
    if (inputBlockEscaped.load()) {
      why = kRefusedEscaped;  // the chord came while this request was on its way
    } else {
      blank = platform::openScreenBlankDpms(controlsDisplayName(), error);
      if (blank && !blank->forceOff(error)) blank.reset();
    }
    if (!blank && why != kRefusedNoBlank) {
      refused = true;
    } else if (!blank) {
      refused = true;
      if (!blankUnavailableLogged_) {
        blankUnavailableLogged_ = true;
        QLOG(1, kTag, "Blank screen unavailable: the display cannot be blanked (%s)",
             error.c_str());
      }
    } else {
      QLOG(1, kTag, "Blank screen enabled");
      blankScreenOn = true;
      // The DPMS setting the blank changed: a crash must not lose the user's "never blank".
      const std::string display = controlsDisplayName();
      const std::string path = controlsRecordPath();
      const bool wasEnabled = blank->dpmsWasEnabled();
      if (!path.empty()) {
        (void)updateRecord(path, display, [&](InputBlockRecord& r) { r.dpmsWasEnabled = wasEnabled; });
      }
      const int32_t periodMs = controlsRefreshMs;
      blankScreenThread_ = std::jthread([this, blank = std::move(blank), periodMs, display,
                                         path](std::stop_token stop) mutable {
            // Local input or another client turns the monitors on: off again.
            for (;;) {
              {
                std::unique_lock wait(controlsWakeMutex_);
                controlsWake_.wait_for(wait, stop, std::chrono::milliseconds(periodMs),
                                       [] { return false; });
              }
              if (stop.stop_requested()) break;
              std::string ignored;
              (void)blank->forceOff(ignored);
            }
            blank->restore();
            if (!path.empty()) {
              (void)updateRecord(path, display,
                                 [](InputBlockRecord& r) { r.dpmsWasEnabled.reset(); });
            }
          });
    }
  }
  if (!refused) return;
  // The viewer's request is not kept, and its viewer learns the screen stays as it is.
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  s->blankScreenRequested = false;
  sendRefusal(*s, "blank-screen", why);
}

void HostServer::stopBlankScreenWorker() {
  if (!blankScreenThread_.joinable()) return;
  blankScreenThread_.request_stop();
  blankScreenThread_.join();
}

}  // namespace quendix::host
