/*
 * Turns the host's JSON control messages into session state, hook calls and notices to the user
 * interface. One entry point looks up the handler by the message's type and catches whatever it
 * throws, so handlers may use throwing field readers freely. Most handlers read their fields
 * first, then store state, and call hooks and slots last. Flags and sizes that other threads read
 * are atomics; strings, refusals and the resolution state sit behind mutexes that are released
 * before any callback. The permission gates are computed from the stored flags each time they are
 * asked.
 */
#include "viewer/ControlMessageHandler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "foundation/Logger.h"
#include "foundation/Numeric.h"
#include "net/HostHello.h"
#include "viewer/ControlFields.h"

namespace quendix::viewer {
namespace {

using nlohmann::json;
using namespace fields;

constexpr const char* kTag = "Viewer";

// Hooks and slots are optional: an empty one is skipped, where calling an empty std::function
// would throw and drop the rest of the message.
template <typename F, typename... Args>
void callIfSet(const F& f, Args&&... args) {
  if (f) f(std::forward<Args>(args)...);
}

const char* allowedText(bool allowed) { return allowed ? "ALLOWED" : "BLOCKED"; }

// The ping's value as it came, at full width (the host's steady-clock time is 64-bit).
json echoedNumber(const json& ping, const char* key) {
  // A missing key is answered with 0, while a present value of another type throws and no pong is
  // sent.
  const auto it = ping.find(key);
  if (it == ping.end()) return 0;
  if (!it->is_number()) {
    throw FieldError(std::string("field \"") + key + "\" is " + it->type_name() + ", not a number");
  }
  return *it;
}

// For example, 2.5 gives 2500. Values too large for the result saturate.
int32_t kbpsFromMbps(double mbps) {
  return saturateCast<int32_t>(std::round(mbps * 1000.0));  // half away from zero
}

}  // namespace

// A line the host's messages cause, within the handler's budget of lines a second: a host that
// floods cannot rotate the log away. The first line written after some were held back says
// how many (" suppressed=N").
#define HOST_LINE(format, ...)                                                  \
  do {                                                                          \
    std::string heldBack_;                                                      \
    if (hostLines_.allow(clock_.steadyNs(), heldBack_)) {                       \
      QLOG(1, kTag, format "%s" __VA_OPT__(, ) __VA_ARGS__, heldBack_.c_str()); \
    }                                                                           \
  } while (0)

// The parameter is empty after the move, so topology_ is given the member hooks_. Members are
// initialised in declaration order, so slots_ and hooks_ must stay declared before topology_.
ControlMessageHandler::ControlMessageHandler(const ViewerUiSlots& slots, Hooks hooks,
                                             const platform::Clock& clock)
    : slots_(slots), hooks_(std::move(hooks)), clock_(clock), topology_(slots, hooks_, clock) {}

// The table is built once, on first use. The two refusable requests share a handler, which tells
// them apart by the message's type.
ControlMessageHandler::Handler ControlMessageHandler::handlerFor(const std::string& type) {
  using H = ControlMessageHandler;
  static const std::unordered_map<std::string, Handler> kHandlers = {
      {"audio-devices", &H::onAudioDevices},
      {"audio-started", &H::onAudioStarted},
      {"audio-stopped", &H::onAudioStopped},
      {"host-capabilities", &H::onHostCapabilities},
      {"input-control", &H::onInputControl},
      {"host-local-input-override", &H::onHostLocalInputOverride},
      {"file-transfer-permission", &H::onFileTransferPermission},
      {"screen-info", &H::onScreenInfo},
      {"use-encoded-video", &H::onUseEncodedVideo},
      {"pipeline-reset", &H::onPipelineReset},
      {"view-paused", &H::onViewPaused},
      {"udp-endpoint", &H::onUdpEndpoint},
      {"rtt-ping", &H::onRttPing},
      {"rtt-update", &H::onRttUpdate},
      {"probe-ack", &H::onProbeAck},
      {"profile-info", &H::onProfileInfo},
      {"udp-host-stats", &H::onUdpHostStats},
      {"clipboard-sync", &H::onClipboardSync},
      {"resolution-state", &H::onResolutionState},
      {"display-list", &H::onDisplayList},
      {"screen-switched", &H::onScreenSwitched},
      {"multimonitor-active", &H::onMultimonitorActive},
      {"multimonitor-ready", &H::onMultimonitorReady},
      {"remote-cursor", &H::onRemoteCursor},
      {"cursor-state-sync", &H::onCursorStateSync},
      {"block-input", &H::onControlReply},
      {"blank-screen", &H::onControlReply},
  };
  const auto it = kHandlers.find(type);
  return it == kHandlers.end() ? nullptr : it->second;
}

// Being noexcept, this would end the process if an exception left it. A handler that throws
// halfway keeps the changes it has already made, which is why handlers read their fields before
// they store anything.
void ControlMessageHandler::handle(const json& message) noexcept {
  // The control worker must survive whatever the peer sends, so nothing escapes from here.
  std::string type;
  try {
    requireObject(message, "message");
    // A type that is not a string throws while the local is still empty, so the log line then
    // carries only the error text.
    type = readString(message, "type");
    const Handler handler = handlerFor(type);
    // Unknown types and messages without a type are ignored without a log line.
    if (handler == nullptr) return;
    (this->*handler)(message);
  } catch (const std::exception& e) {
    // Building the text and logging can throw too, for instance when memory runs out, so this
    // needs its own guard.
    try {
      const std::string detail = type.empty() ? e.what() : "\"" + type + "\": " + e.what();
      HOST_LINE("Control message dropped: %s", detail.c_str());
    } catch (...) {
    }
  } catch (...) {
    try {
      HOST_LINE("Control message dropped: %s", "unknown exception");
    } catch (...) {
    }
  }
}

// ---- Permission gates ----

bool ControlMessageHandler::canSendRemoteInput() const {
  // The checks run in order of precedence: a running override closes the gate whatever was
  // granted. After it, a host that has not announced the permission burst leaves the gate open;
  // one that has keeps it closed until its first input-control message, whose value then decides.
  const int64_t until = hostInputOverrideUntilMs_.load();
  if (until > 0 && until > clock_.steadyMs()) return false;
  if (!initialPermissionBurst_.load()) return true;
  if (!inputControlReceived_.load()) return false;
  return inputControlGranted_.load();
}

// The gate opens by the clock alone once the hold is over. This call clears the spent deadline and
// tells the user interface, which would otherwise not learn of the change.
void ControlMessageHandler::expireInputOverride() {
  int64_t until = hostInputOverrideUntilMs_.load();
  // A deadline equal to the present time counts as over, matching the strict comparison in
  // canSendRemoteInput.
  if (until <= 0 || until > clock_.steadyMs()) return;
  // A new override set meanwhile is left to its own hold.
  if (!hostInputOverrideUntilMs_.compare_exchange_strong(until, 0)) return;
  const bool gate = canSendRemoteInput();
  // The end of the hold does not grant anything: input may still be withheld by the host's
  // permission. The cursor is repainted only when the gate is really open, while the slot hears
  // the result either way.
  if (gate) callIfSet(hooks_.requestCursorRepaint, "host-local-input-override");
  callIfSet(slots_.onInputPermission, gate);
}

bool ControlMessageHandler::isFileTransferAllowed() const {
  // Works as the input gate does, but the host's local override has no part in it.
  if (!initialPermissionBurst_.load()) return true;
  if (!fileTransferPermissionReceived_.load()) return false;
  return fileTransferEnabled_.load();
}

// ---- Refused requests ----

std::optional<HostRefusal> ControlMessageHandler::hostRefusal() const {
  std::lock_guard lock(stateMutex_);
  if (hostRefusals_.empty()) return std::nullopt;
  // The last entry is the newest, because onControlReply removes an older refusal of the same type
  // and appends the new one.
  return hostRefusals_.back();
}

std::vector<HostRefusal> ControlMessageHandler::hostRefusals() const {
  std::lock_guard lock(stateMutex_);
  return hostRefusals_;
}

void ControlMessageHandler::dropHostRefusal(const std::string& type) {
  std::lock_guard lock(stateMutex_);
  std::erase_if(hostRefusals_, [&](const HostRefusal& r) { return r.type == type; });
}

// The host answers a "block-input" or "blank-screen" only when it did not carry it out.
void ControlMessageHandler::onControlReply(const json& m) {
  // A reply without the field counts as carried out, so it records no refusal.
  if (readBool(m, "enable", true)) return;
  HostRefusal refusal;
  refusal.type = readString(m, "type");
  // The reason is shown and logged: kept short and printable whatever the peer sent.
  for (char c : readString(m, "error", "")) {
    if (refusal.error.size() >= kMaxRefusalError) break;
    refusal.error.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  // Refusals have a log budget of their own, so other host messages cannot use it up. The string
  // receives the note about lines held back.
  if (std::string held; refusalLog_.allow(clock_.steadyNs(), held)) {
    QLOG(1, kTag, "Host refused %s: %s%s", refusal.type.c_str(),
         refusal.error.empty() ? "no reason given" : refusal.error.c_str(), held.c_str());
  }
  // Called before the lock is taken, so the hook may ask for the refusals itself without a
  // deadlock.
  callIfSet(hooks_.dropRefusedRequest, refusal.type);
  {
    // One refusal per type: a newer one replaces its type's, the other type's stays.
    std::lock_guard lock(stateMutex_);
    // The comparison uses refusal.type, so the erase has to come before the refusal is moved into
    // the list.
    std::erase_if(hostRefusals_, [&](const HostRefusal& r) { return r.type == refusal.type; });
    hostRefusals_.push_back(std::move(refusal));
  }
  // The menus are rebuilt from the session's state: the item goes off, the reason shows.
  callIfSet(slots_.onInputPermission, canSendRemoteInput());
}

// ---- Audio ----

void ControlMessageHandler::onAudioDevices(const json& m) {
  // A missing or non-array "devices" still reports an empty list. One malformed entry throws
  // before the slot is called, so the previous list stays in place.
  std::vector<AudioDeviceInfo> devices;
  const auto it = m.find("devices");
  if (it != m.end() && it->is_array()) {
    for (const json& entry : *it) {
      requireObject(entry, "device entry");
      devices.push_back({readString(entry, "id"), readString(entry, "name"),
                         readBool(entry, "isDefault", false)});
    }
  }
  HOST_LINE("Received audio device list from host");
  callIfSet(slots_.onAudioDevices, devices);
}

void ControlMessageHandler::onAudioStarted(const json& m) {
  const int32_t sampleRate = readInt(m, "sampleRate", 48000);
  const int32_t channels = readInt(m, "channels", 2);
  // An unset predicate counts as no. The message then changes nothing: no player starts, and the
  // active flag and its slot are left alone.
  if (!(hooks_.audioWanted && hooks_.audioWanted())) {
    if (std::string held; audioRejectLog_.allow(clock_.steadyNs(), held)) {
      QLOG(1, kTag, "Audio start ignored: audio streaming is off for this session%s", held.c_str());
    }
    return;
  }
  HOST_LINE("Audio started: %dHz %dch", sampleRate, channels);
  // Whether the player could start is not reported: the player logs its own failures.
  callIfSet(hooks_.startAudio, sampleRate, channels);
  // Reached only when the start hook returned. If it threw, the flag keeps its former value and
  // the slot is not told that audio is active.
  audioActive_ = true;
  callIfSet(slots_.onAudioActive, true);
}

void ControlMessageHandler::onAudioStopped(const json&) {
  HOST_LINE("Audio stopped by host");
  callIfSet(hooks_.stopAudio);
  // Cleared after the player was stopped, so a stop hook that throws leaves the flag as it was.
  audioActive_ = false;
  callIfSet(slots_.onAudioActive, false);
}

// ---- Permissions ----

void ControlMessageHandler::onHostCapabilities(const json& m) {
  const auto caps = m.find("capabilities");
  if (caps == m.end() || !caps->is_object()) return;
  // The capability is only ever switched on here: a message with false or without the field does
  // not take it back.
  if (!readBool(*caps, "initialPermissionBurst", false)) return;
  // Announcing the capability can close the gate. Before it input is allowed by default; after it
  // the gate waits for an input-control message, unless one has already come.
  const bool gateBefore = canSendRemoteInput();
  const bool wasSet = initialPermissionBurst_.exchange(true);
  const bool gateAfter = canSendRemoteInput();
  HOST_LINE("Host capability: initialPermissionBurst=true");
  // A repeated announcement changes nothing, so the notices below go out only the first time.
  if (wasSet) return;
  callIfSet(slots_.onFileTransferPermission, isFileTransferAllowed());
  if (gateBefore != gateAfter) {
    callIfSet(hooks_.requestCursorRepaint, "host-capabilities-permission-burst");
  }
  callIfSet(slots_.onInputPermission, gateAfter);
}

void ControlMessageHandler::onInputControl(const json& m) {
  const bool granted = readBool(m, "granted", true);
  const bool gateBefore = canSendRemoteInput();
  // The value is stored before the received flag. canSendRemoteInput reads them the other way
  // round, so a reader that sees the flag cannot pick up the value from before the first message.
  const bool previous = inputControlGranted_.exchange(granted);
  inputControlReceived_ = true;
  if (granted) {
    // Input rights are back: a refusal for their want no longer holds.
    std::lock_guard lock(stateMutex_);
    std::erase_if(hostRefusals_, [](const HostRefusal& r) { return r.error == kRefusedNoInput; });
  }
  const bool gateAfter = canSendRemoteInput();
  HOST_LINE("Input-control permission: %s (was %s)", allowedText(granted), allowedText(previous));
  // The cursor depends on the whole gate, not on this grant alone: a grant that arrives during a
  // local override moves nothing yet. The slot is called regardless.
  if (gateBefore != gateAfter) callIfSet(hooks_.requestCursorRepaint, "input-control-permission");
  callIfSet(slots_.onInputPermission, gateAfter);
}

void ControlMessageHandler::onHostLocalInputOverride(const json& m) {
  const bool active = readBool(m, "active", false);
  const int32_t holdMs = readInt(m, "holdMs", 0);
  const bool gateBefore = canSendRemoteInput();
  // The hold becomes a deadline on the steady clock: 1500 ms received at 10000 closes the gate
  // until 11500. A negative hold counts as 0, which leaves the gate open. The sum is made in 64
  // bits, and 0 stands for no override.
  hostInputOverrideUntilMs_ =
      active ? clock_.steadyMs() + std::max<int64_t>(holdMs, 0) : int64_t{0};
  const bool gateAfter = canSendRemoteInput();
  HOST_LINE("Host-local input override: %s holdMs=%d", active ? "ACTIVE" : "CLEAR", holdMs);
  if (active) {
    // The host's user took the input back: the host ended this viewer's input block and blank
    // screen, so the session's wants of them end too.
    callIfSet(hooks_.dropRefusedRequest, std::string("block-input"));
    callIfSet(hooks_.dropRefusedRequest, std::string("blank-screen"));
  } else {
    // The host clears the override when its user allows blocking again: a refusal for the
    // take-back no longer holds.
    std::lock_guard lock(stateMutex_);
    std::erase_if(hostRefusals_, [](const HostRefusal& r) { return r.error == kRefusedTakenBack; });
  }
  if (gateBefore != gateAfter) {
    callIfSet(hooks_.requestCursorRepaint, "host-local-input-override");
  }
  callIfSet(slots_.onInputPermission, gateAfter);
}

void ControlMessageHandler::onFileTransferPermission(const json& m) {
  const bool enabled = readBool(m, "enabled", true);
  // As with input control, the value goes in before the received flag that makes readers look at
  // it.
  const bool previous = fileTransferEnabled_.exchange(enabled);
  fileTransferPermissionReceived_ = true;
  HOST_LINE("File-transfer permission: %s (was %s)", allowedText(enabled), allowedText(previous));
  callIfSet(slots_.onFileTransferPermission, isFileTransferAllowed());
}

// ---- Screen, video start and resets ----

void ControlMessageHandler::onScreenInfo(const json& m) {
  const int32_t width = readInt(m, "width", 0);
  const int32_t height = readInt(m, "height", 0);
  std::string platform = readString(m, "platform");
  const auto inBounds = [](int32_t side) {
    return side >= kMinScreenSide && side <= kMaxScreenSide;
  };
  // The sides are taken together or not at all: a valid width with a height of 0 leaves the former
  // size in place. The platform name below is stored in both cases.
  if (inBounds(width) && inBounds(height)) {
    remoteWidth_ = width;
    remoteHeight_ = height;
  } else if (std::string held; screenRejectLog_.allow(clock_.steadyNs(), held)) {
    QLOG(1, kTag, "Screen info size %dx%d ignored (each side must be %d..%d)%s", width, height,
         kMinScreenSide, kMaxScreenSide, held.c_str());
  }
  {
    std::lock_guard lock(stateMutex_);
    remotePlatform_ = platform;
  }
  HOST_LINE("Screen info: %dx%d platform=%s", width, height, platform.c_str());
}

void ControlMessageHandler::onUseEncodedVideo(const json& m) {
  const int32_t width = readInt(m, "width", 0);
  const int32_t height = readInt(m, "height", 0);
  const std::string codec = readString(m, "codec");
  HOST_LINE("Host activated encoded video: %s %dx%d", codec.c_str(), width, height);
  // The exchange hands back the former size, which decides between the three ways below. From 0x0
  // a keyframe is requested, from 1920x1080 to 2560x1440 the pipeline is reset, and the same size
  // again needs only a keyframe. The stored size is shared with screen-info, so one accepted
  // earlier means that the first announcement no longer counts as first.
  const int32_t oldWidth = remoteWidth_.exchange(width);
  const int32_t oldHeight = remoteHeight_.exchange(height);
  const bool first = oldWidth == 0 && oldHeight == 0;
  const bool changed = width != oldWidth || height != oldHeight;
  // The window side learns the size before the keyframe request or the reset goes out.
  callIfSet(slots_.onVideoStarting, width, height);
  if (first) {
    HOST_LINE("First encoded video — requesting keyframe");
    callIfSet(hooks_.requestKeyframe, -1, "first-encoded-video");
  } else if (changed) {
    HOST_LINE("Resolution changed to %dx%d — resetting pipeline", width, height);
    callIfSet(hooks_.resetPipeline);
  } else {
    HOST_LINE("Same resolution re-announce (%dx%d) — keyframe only", width, height);
    callIfSet(hooks_.requestKeyframe, -1, "same-resolution-reannounce");
  }
}

void ControlMessageHandler::onPipelineReset(const json&) {
  HOST_LINE("Received pipeline-reset from host — full reset (FEC + decoder + AKF + IDR request)");
  // The order matters: old receive state and counters go first, then the decoder reset is flagged
  // and PRIMARY-AKF entered. Only then is the decode thread woken, so that it finds both. The
  // keyframe is requested last, so its packets do not meet state that is about to be cleared.
  callIfSet(hooks_.resetReceivePath);
  callIfSet(hooks_.resetFeedbackCounters);
  callIfSet(hooks_.requestDecoderReset);
  HOST_LINE("PRIMARY-AKF enter: pipeline-reset — freezing until keyframe");
  callIfSet(hooks_.enterPrimaryAkf, kAkfSourcePipelineReset, "pipeline-reset", clock_.steadyMs());
  callIfSet(hooks_.wakeDecodeThread);
  callIfSet(hooks_.requestKeyframe, -1, "pipeline-reset");
}

void ControlMessageHandler::onViewPaused(const json& m) {
  const bool paused = readBool(m, "paused", false);
  HOST_LINE("Host video pause: %s", paused ? "PAUSED" : "RESUMED");
  // Stored before the wake-up, so the woken decode thread can see the pause. Resuming wakes nobody
  // here.
  videoPausedByHost_.store(paused, std::memory_order_release);
  if (paused) callIfSet(hooks_.wakeDecodeThread);
}

// ---- Transport, timing and profile ----

void ControlMessageHandler::onUdpEndpoint(const json& m) {
  net::HostUdpEndpoint host;
  host.localAddress = readString(m, "localAddress");
  host.localPort = readInt(m, "localPort", 0);
  host.publicAddress = readString(m, "address");
  host.publicPort = readInt(m, "port", 0);
  const uint32_t epoch = readUint(m, "transportEpoch", 0);
  // Stored before the transport is started, so code that runs because of the start already finds
  // the new epoch.
  transportEpoch_ = epoch;
  // The secret the host's UDP hellos prove; never logged. Without one (an older host) only the
  // announced endpoints and the relay are taken as the host's source.
  if (const std::string hex = readString(m, "helloSecret"); !hex.empty()) {
    // A malformed secret is treated like an absent one: it is logged without its value and the
    // transport still starts.
    host.helloSecret = net::hostHelloSecretFromHex(hex).value_or(std::string());
    if (host.helloSecret.empty()) {
      HOST_LINE("udp-endpoint helloSecret ignored: not 64 hex digits");
    }
  }
  HOST_LINE("Host UDP endpoint: local=%s:%d pub=%s:%d transportEpoch=%u", host.localAddress.c_str(),
            host.localPort, host.publicAddress.c_str(), host.publicPort, epoch);
  callIfSet(hooks_.startUdpReceiver, host, epoch);
}

void ControlMessageHandler::onRttPing(const json& m) {
  // Runs before the fields are read, so the probe's window opens even if a malformed number then
  // prevents the pong.
  callIfSet(hooks_.onProbeAnnounced);
  json pong = {{"type", "rtt-pong"},
               {"seq", echoedNumber(m, "seq")},
               {"hostTime", echoedNumber(m, "hostTime")}};
  callIfSet(hooks_.sendInput, pong);
}

void ControlMessageHandler::onRttUpdate(const json& m) {
  double rtt = readDouble(m, "rtt", 0.0);
  // Written as a negated comparison so that NaN is turned away together with zero and negative
  // values.
  if (!(rtt > 0.0)) return;
  // Capping before smoothing limits what a single extreme sample can do to the average.
  rtt = std::min(rtt, kMaxRttMs);
  const double previous = smoothedRttMs_.load();
  // The first sample is taken as it is. After that each one counts for 30%: with 100 stored, a
  // sample of 50 gives 15 + 70 = 85.
  const double smoothed = previous > 0.0 ? 0.3 * rtt + 0.7 * previous : rtt;
  smoothedRttMs_ = smoothed;
  callIfSet(hooks_.setReceiversRtt, smoothed);
}

void ControlMessageHandler::onProbeAck(const json&) {
  callIfSet(hooks_.onProbeAck);
  HOST_LINE("Probe: received probe-ack from host — retry stopped");
}

void ControlMessageHandler::onProfileInfo(const json& m) {
  // All four fields are read before the first store, so a malformed one leaves the earlier profile
  // complete.
  const std::string name = readString(m, "profileName");
  const int32_t tier = readInt(m, "profileTier", 0);
  const double mbps = readDouble(m, "profileMbps", 0.0);
  const int32_t rttMs = readInt(m, "rttMs", 0);
  profileTier_ = tier;
  profileKbps_ = kbpsFromMbps(mbps);
  profileRttMs_ = rttMs;
  // Without a name the numbers are updated, but the name on display stays.
  if (!name.empty()) callIfSet(slots_.onProfileName, name);
}

void ControlMessageHandler::onUdpHostStats(const json&) {}

// ---- Clipboard ----

void ControlMessageHandler::onClipboardSync(const json& m) {
  // When this hook is set it takes over completely: the session flag, the size limit, the echo
  // check and the stored text below do not apply.
  if (hooks_.clipboardSync) {
    hooks_.clipboardSync(m);
    return;
  }
  if (!(hooks_.clipboardSyncEnabled && hooks_.clipboardSyncEnabled())) {
    HOST_LINE("Clipboard receive skipped — disabled for this session");
    return;
  }
  const std::string content = readString(m, "content");
  // Empty text is ignored, so the host cannot clear the local clipboard this way.
  if (content.empty()) return;
  if (content.size() > kMaxClipboardBytes) {
    HOST_LINE("Clipboard receive rejected — oversize (%zu bytes)", content.size());
    return;
  }
  {
    std::lock_guard lock(clipboardMutex_);
    // Passing our own text on again could send it back and forth between the two sides without
    // end.
    if (content == lastSentClipboard_) return;  // the echo of our own text
    // Recorded before the text reaches the local clipboard, so whoever sees that change can
    // already recognise it through lastReceivedClipboard().
    lastReceivedClipboard_ = content;
  }
  HOST_LINE("Clipboard received from remote: %zu chars", content.size());
  callIfSet(hooks_.setLocalClipboard, content);
  callIfSet(slots_.onClipboardText, content);
}

std::string ControlMessageHandler::lastReceivedClipboard() const {
  std::lock_guard lock(clipboardMutex_);
  return lastReceivedClipboard_;
}

// An echo that arrives before this call is compared with the previous text and taken as new, so
// the text should be set before it is sent.
void ControlMessageHandler::setLastSentClipboard(std::string text) {
  std::lock_guard lock(clipboardMutex_);
  lastSentClipboard_ = std::move(text);
}

void ControlMessageHandler::clearClipboardTexts() {
  // Both texts are cleared under one lock, so no reader sees one forgotten and the other still
  // there.
  std::lock_guard lock(clipboardMutex_);
  lastSentClipboard_.clear();
  lastReceivedClipboard_.clear();
}

// ---- Resolution matching ----

void ControlMessageHandler::onResolutionState(const json& m) {
  // Filled as a local value first: a malformed field throws before anything is stored, and the
  // former state stays whole.
  ResolutionState s;
  s.enabled = readBool(m, "enabled", false);
  s.applied = readBool(m, "applied", false);
  s.restorable = readBool(m, "restorable", false);
  s.ownerSession = readBool(m, "ownerSession", false);
  s.canControlResolution = readBool(m, "canControlResolution", false);
  s.canRestoreResolution = readBool(m, "canRestoreResolution", false);
  s.ownerViewerName = readString(m, "ownerViewerName");
  s.hostPlatform = readString(m, "hostPlatform");
  s.currentWidth = readInt(m, "currentWidth", 0);
  s.currentHeight = readInt(m, "currentHeight", 0);
  s.currentUnits = readString(m, "currentUnits");
  s.requestedWidth = readInt(m, "requestedWidth", 0);
  s.requestedHeight = readInt(m, "requestedHeight", 0);
  s.requestedUnits = readString(m, "requestedUnits");
  s.reason = readString(m, "reason");
  s.error = readString(m, "error");
  // Matching counts as on only when it is both wanted and in effect; enabled but not yet applied
  // gives false.
  matchResolutionOn_ = s.enabled && s.applied;
  HOST_LINE("resolution-state: enabled=%d applied=%d owner=%d canControl=%d reason=%s",
            s.enabled ? 1 : 0, s.applied ? 1 : 0, s.ownerSession ? 1 : 0,
            s.canControlResolution ? 1 : 0, s.reason.c_str());
  {
    std::lock_guard lock(stateMutex_);
    // The move empties the strings in the local value, so the log line above has to come first.
    resolutionState_ = std::move(s);
  }
  // The slot carries no data, so its receiver fetches the state through resolutionState(). That
  // takes the same mutex, which is why the lock has to be released before this call.
  callIfSet(slots_.onResolutionState);
}

std::string ControlMessageHandler::remotePlatform() const {
  std::lock_guard lock(stateMutex_);
  return remotePlatform_;
}

ResolutionState ControlMessageHandler::resolutionState() const {
  // The state is returned as a copy made under the lock, so callers can go on using it while the
  // next message replaces the stored one.
  std::lock_guard lock(stateMutex_);
  return resolutionState_;
}

}  // namespace quendix::viewer
