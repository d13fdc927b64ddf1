// The host's input block and blank screen, asked for by a viewer: the host's own keyboards and
// mice are switched off (injected input goes on) and its monitors are kept off, while some
// viewer that may control input wants it. A record of the switched-off devices lets the next
// start switch them on when this process ended without doing so.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "host/HostServer.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "platform/ScreenBlank.h"
#include "platform/ServiceSocket.h"

namespace quendix::host {

namespace {

constexpr const char* kTag = "Capture";
constexpr const char* kRecordName = "input-block.json";
constexpr size_t kMaxRecordBytes = 64 * 1024;
constexpr size_t kMaxRecordDevices = 256;
constexpr size_t kMaxNameBytes = 256;

// The record's text, at most kMaxRecordBytes; nothing when the file is missing. `tooLong` is
// set when the file holds more.
std::optional<std::string> readRecordFile(const std::string& path, bool& tooLong) {
  tooLong = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxRecordBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxRecordBytes) tooLong = true;
  return text;
}

bool writeRecord(const std::string& path, const std::string& display,
                 const std::vector<platform::InputDeviceRecord>& devices) {
  return platform::writeFileAtomically(path, formatInputBlockRecord({display, devices}), 0600);
}

// The devices to list before switching off: those already off and those about to be.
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
  for (const auto& d : record.devices) devices.push_back({{"id", d.id}, {"name", d.name}});
  return nlohmann::json{{"display", record.display}, {"devices", devices}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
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
    record.devices.push_back({static_cast<int32_t>(value), std::move(n)});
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
  bool tooLong = false;
  const std::optional<std::string> text = readRecordFile(path, tooLong);
  if (!text) return 0;
  std::string error = tooLong ? "over-long" : "";
  std::optional<InputBlockRecord> record;
  if (!tooLong) record = parseInputBlockRecord(*text, error);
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
  const int enabled = platform::enableInputDevices(display, record->devices, error);
  if (enabled < 0) {
    // The display is not there yet: the record stays for the next start.
    QLOG(1, kTag, "Input block record %s kept: %s", path.c_str(), error.c_str());
    return 0;
  }
  QLOG(1, kTag, "Host physical input re-enabled after an unclean stop (%d of %zu devices)", enabled,
       record->devices.size());
  std::remove(path.c_str());
  return enabled;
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

void HostServer::blockInput(const std::string& sid, bool on) {
  bool allowed = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    allowed = s->inputAllowed;
    if (allowed) s->inputBlockRequested = on;
  }
  std::string held;
  if (!allowed) {
    if (viewerLineAllowed(sid, "block-input-refused", held)) {
      QLOG(1, kTag, "block-input [%s] refused: input not allowed%s", sid.c_str(), held.c_str());
    }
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
  bool allowed = false;
  {
    SessionLock lock(sessionsMutex_);
    HostSession* s = findLocked(sid);
    if (!s) return;
    allowed = s->inputAllowed;
    if (allowed) s->blankScreenRequested = on;
  }
  std::string held;
  if (!allowed) {
    if (viewerLineAllowed(sid, "blank-screen-refused", held)) {
      QLOG(1, kTag, "blank-screen [%s] refused: input not allowed%s", sid.c_str(), held.c_str());
    }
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
  std::lock_guard lock(controlsMutex_);
  if (hostInputBlocked) return;
  const std::string display = controlsDisplayName();
  const std::string path = controlsRecordPath();
  std::string error;
  std::unique_ptr<platform::InputBlock> block = platform::openInputBlockXi2(display, error);
  if (!block) {
    QLOG(1, kTag, "Host input block unavailable [%s]: %s", sid.c_str(), error.c_str());
    return;
  }
  // The record names every device before it goes off: a crash at any point leaves a way back.
  if (path.empty() || !writeRecord(path, display, block->enabledPhysical())) {
    QLOG(1, kTag, "Host input block refused [%s]: its record cannot be written (%s)", sid.c_str(),
         path.empty() ? "no runtime folder" : path.c_str());
    return;
  }
  if (!block->disablePhysical(error)) {
    QLOG(1, kTag, "Host input block incomplete: %s", error.c_str());
  }
  (void)writeRecord(path, display, block->disabled());
  QLOG(1, kTag, "Host physical input blocked (%zu devices)", block->disabled().size());
  hostInputBlocked = true;
  const int32_t periodMs = controlsRefreshMs;
  inputBlockThread_ = std::jthread(
      [this, block = std::move(block), display, path, periodMs](std::stop_token stop) mutable {
        // Devices plugged in or switched on meanwhile go off too; the record follows.
        std::string lastError;
        for (;;) {
          {
            std::unique_lock wait(controlsWakeMutex_);
            controlsWake_.wait_for(wait, stop, std::chrono::milliseconds(periodMs),
                                   [] { return false; });
          }
          if (stop.stop_requested()) break;
          const auto toSwitch = block->enabledPhysical();
          if (toSwitch.empty()) continue;
          (void)writeRecord(path, display, listed(block->disabled(), toSwitch));
          std::string error;
          if (!block->disablePhysical(error) && error != lastError) {
            QLOG(1, kTag, "Host input block incomplete: %s", error.c_str());
            lastError = error;
          }
          (void)writeRecord(path, display, block->disabled());
        }
        block->enableAll();
        std::remove(path.c_str());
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
  {
    std::lock_guard lock(controlsMutex_);
    if (blankScreenOn) return;
    std::unique_ptr<platform::ScreenBlank> blank =
        platform::openScreenBlankDpms(controlsDisplayName(), error);
    if (blank && !blank->forceOff(error)) blank.reset();
    if (!blank) {
      refused = true;
      if (!blankUnavailableLogged_) {
        blankUnavailableLogged_ = true;
        QLOG(1, kTag, "Blank screen unavailable: the display cannot be blanked (%s)",
             error.c_str());
      }
    } else {
      QLOG(1, kTag, "Blank screen enabled");
      blankScreenOn = true;
      const int32_t periodMs = controlsRefreshMs;
      blankScreenThread_ =
          std::jthread([this, blank = std::move(blank), periodMs](std::stop_token stop) mutable {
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
          });
    }
  }
  if (!refused) return;
  // The viewer's request is not kept, and its viewer learns the screen stays as it is.
  SessionLock lock(sessionsMutex_);
  HostSession* s = findLocked(sid);
  if (!s) return;
  s->blankScreenRequested = false;
  if (s->peer) {
    s->peer->sendInput(nlohmann::json{
        {"type", "blank-screen"}, {"enable", false}, {"error", "the display cannot be blanked"}});
  }
}

void HostServer::stopBlankScreenWorker() {
  if (!blankScreenThread_.joinable()) return;
  blankScreenThread_.request_stop();
  blankScreenThread_.join();
}

}  // namespace quendix::host
