/*
 * Binds six labelled data channels to the owner's callbacks and sends over them through a
 * transport. createPeerConnection() copies the callbacks into a snapshot and wires the transport's
 * events to a shared core; a channel event looks up its id under the core's mutex and calls the
 * owner's slot with the mutex released. Sends go the other way: they find an open channel and take
 * a transport reference under the lock, then send outside it. close() empties the core first, so
 * later events and sends find nothing, and then hands the transport to the closer.
 */
#include "net/WebRtcPeer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/Logger.h"
#include "net/WebRtcCloser.h"
#include "net/WebRtcTextAssembler.h"

namespace quendix::net {
namespace {

constexpr char kTag[] = "WebRTC";

// The values index kChannels, stored and the arrays in Slots, so a new kind needs its entry at the
// same position in each of them.
enum Kind : size_t { kInput, kVideo, kFile, kControl, kCursorShape, kClipboard, kKindCount };

struct ChannelSpec {
  const char* label;
  bool unreliable;
  const char* openedLog;
  const char* closedLog;
};

// In the offerer's creation order.
constexpr std::array<ChannelSpec, kKindCount> kChannels = {{
    {"input", true, "Input DataChannel opened", "Input DataChannel closed"},
    {"encoded-video", true, "Video DataChannel opened", "Video DataChannel closed"},
    {"file-transfer", false, "File DataChannel opened", "File DataChannel closed"},
    {"control-recovery", false, "Control-Recovery DataChannel opened (reliable)",
     "Control-Recovery DataChannel closed"},
    {"cursor-shape", false, "Cursor-Shape DataChannel opened (reliable+ordered)",
     "Cursor-Shape DataChannel closed"},
    {"clipboard", false, "Clipboard DataChannel opened (reliable+ordered)",
     "Clipboard DataChannel closed"},
}};

// The match is exact. An unknown label gives nullopt, which makes announced() release the channel.
std::optional<Kind> kindOf(const std::string& label) {
  for (size_t i = 0; i < kKindCount; ++i) {
    if (label == kChannels[i].label) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

// These strings also go to the owner through onConnectionState, so changing one changes what the
// owner receives.
const char* stateName(WebRtcConnectionState state) {
  switch (state) {
    case WebRtcConnectionState::kNew:
      return "new";
    case WebRtcConnectionState::kConnecting:
      return "connecting";
    case WebRtcConnectionState::kConnected:
      return "connected";
    case WebRtcConnectionState::kDisconnected:
      return "disconnected";
    case WebRtcConnectionState::kFailed:
      return "failed";
    case WebRtcConnectionState::kClosed:
      return "closed";
  }
  return "";
}

// Feeds log lines, so a message that is no object, or whose type is not a string, gives "?"
// instead of throwing.
std::string typeOf(const nlohmann::json& message) {
  if (message.is_object()) {
    auto it = message.find("type");
    if (it != message.end() && it->is_string()) return it->get<std::string>();
  }
  return "?";
}

// Compact, sorted keys; invalid UTF-8 is reported instead of thrown.
std::optional<std::string> serialise(const nlohmann::json& message, const char* label) {
  try {
    return message.dump();
  } catch (const nlohmann::json::exception& e) {
    QLOG(1, kTag, "Send failed on %s: %s", label, e.what());
    return std::nullopt;
  }
}

// Copies of the owner's callbacks, filled once and then shared as const. An event keeps its own
// reference while it runs, so close() can reset the core's pointer at the same time. A callback
// assigned after createPeerConnection() is not seen here.
struct Slots {
  std::array<std::function<void()>, kKindCount> open;
  std::function<void()> inputClosed;
  std::function<bool(std::string_view)> inputText;
  std::array<WebRtcPeer::JsonSlot, kKindCount> json;
  std::array<WebRtcPeer::BytesSlot, kKindCount> bytes;
  std::function<void(const std::string&)> iceCandidate;
  std::function<void(const std::string&)> connectionState;
  std::function<void(const std::string&)> localSdp;
};

}  // namespace

// State shared with the transport's events, which hold only a weak reference to it.
class WebRtcPeerCore {
 public:
  explicit WebRtcPeerCore(bool isOfferer) : isOfferer_(isOfferer) {}

  // A channel is bound before it is usable: open turns true when the transport reports it and
  // false again when it closes, while the entry stays until close().
  struct Bound {
    Kind kind;
    bool open = false;
  };

  mutable std::mutex mutex;                     // guards everything but the assemblers
  mutable std::condition_variable bufferedLow;  // "file-transfer" drained to its low mark
  uint64_t lowEvents = 0;                       // counts those events, so none is missed
  bool closed = false;
  std::shared_ptr<const Slots> slots;
  std::shared_ptr<WebRtcTransport> transport;
  std::map<WebRtcChannelId, Bound> bound;  // every channel set up, replaced ones included
  // The channel to send on for each kind. Older ids of that kind stay in bound, so their messages
  // still reach the slots.
  std::array<std::optional<WebRtcChannelId>, kKindCount> stored;

  // The caller holds the mutex.
  void setup(Kind kind, WebRtcChannelId id) {
    stored[kind] = id;  // a later channel with the same label replaces the reference
    bound[id] = Bound{kind};
  }

  // Event thread only.
  void localDescription(WebRtcSdpType type, const std::string& sdp) {
    std::shared_ptr<const Slots> s = liveSlots();
    if (!s) return;
    std::string cleaned = stripSdpBandwidth(sdp);
    QLOG(1, kTag, "Local SDP generated (type=%s, len=%zu)",
         type == WebRtcSdpType::kOffer ? "offer" : "answer", cleaned.size());
    if (s->localSdp) s->localSdp(cleaned);
  }

  void localCandidate(const std::string& candidate, const std::string& mid) {
    std::shared_ptr<const Slots> s = liveSlots();
    if (s && s->iceCandidate) s->iceCandidate(candidateJson(candidate, mid));
  }

  void gathering(WebRtcGatheringState state) {
    if (!liveSlots()) return;
    QLOG(2, kTag, "ICE gathering: %s",
         state == WebRtcGatheringState::kNew         ? "new"
         : state == WebRtcGatheringState::kGathering ? "gathering"
                                                     : "complete");
  }

  void connectionState(WebRtcConnectionState state) {
    std::shared_ptr<const Slots> s;
    bool hasConnection = false;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      s = slots;
      hasConnection = transport != nullptr;
    }
    const char* name = stateName(state);
    QLOG(1, kTag, "State: %s", name);
    // Called without the mutex, so the owner may call back into the peer here, even close(), which
    // locks it.
    if (s && s->connectionState) s->connectionState(name);
    if (isOfferer_ && state == WebRtcConnectionState::kFailed) {
      QLOG(1, kTag, "ICE failed — attempting restart");
      if (hasConnection)
        QLOG(1, kTag, "ICE restart requested (not yet implemented in libdatachannel)");
    }
  }

  void announced(WebRtcChannelId id, const std::string& label) {
    std::shared_ptr<WebRtcTransport> release;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      QLOG(1, kTag, "Received DataChannel: %s", label.c_str());
      std::optional<Kind> kind = kindOf(label);
      if (kind) {
        setup(*kind, id);
        return;
      }
      release = transport;
    }
    // The transport is called only after the mutex is released; the local reference keeps it alive
    // if close() runs in between.
    if (release) release->releaseChannel(id);
  }

  // The id is not looked at: an event of another channel merely wakes the waiters, which read the
  // file channel's amount again.
  void bufferedAmountLow(WebRtcChannelId) {
    {
      std::lock_guard lock(mutex);
      ++lowEvents;
    }
    bufferedLow.notify_all();
  }

  void opened(WebRtcChannelId id) {
    std::shared_ptr<const Slots> s;
    Kind kind;
    {
      std::lock_guard lock(mutex);
      auto it = bound.find(id);
      // An id that setup() did not bind, such as that of a channel with an unknown label, is
      // ignored.
      if (closed || it == bound.end()) return;
      it->second.open = true;
      kind = it->second.kind;
      s = slots;
    }
    QLOG(1, kTag, "%s", kChannels[kind].openedLog);
    if (s && s->open[kind]) s->open[kind]();
  }

  void closedChannel(WebRtcChannelId id) {
    std::shared_ptr<const Slots> s;
    Kind kind;
    {
      std::lock_guard lock(mutex);
      auto it = bound.find(id);
      if (closed || it == bound.end()) return;
      it->second.open = false;
      kind = it->second.kind;
      s = slots;
    }
    QLOG(1, kTag, "%s", kChannels[kind].closedLog);
    // Only the input channel's closing reaches the owner; for the other kinds it is logged and
    // stops further sends.
    if (kind == kInput && s && s->inputClosed) s->inputClosed();
  }

  // Binary data goes straight to the kind's bytes slot. Text goes through the assembler and
  // reaches the json slot as a parsed value. A payload form without a slot is dropped, for example
  // text on the video channel, whose json entry is null.
  void message(WebRtcChannelId id, WebRtcPayload payload, std::string data) {
    std::shared_ptr<const Slots> s;
    Kind kind;
    {
      std::lock_guard lock(mutex);
      auto it = bound.find(id);
      if (closed || it == bound.end()) return;
      kind = it->second.kind;
      s = slots;
    }
    if (!s) return;
    if (payload == WebRtcPayload::kBinary) {
      const auto& slot = s->bytes[kind];
      if (slot) slot({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
      return;
    }
    const auto& slot = s->json[kind];
    // This check comes before the raw text path, so inputText is offered a text only when the
    // input channel has a json slot too.
    if (!slot) return;
    // A whole text (no earlier piece waiting) may be taken before it is parsed.
    if (kind == kInput && s->inputText && assemblers_[id].pendingBytes() == 0) {
      try {
        // True means the text is consumed. After false or an exception, data is still unchanged,
        // since the slot only gets a view, and it goes on to be parsed.
        if (s->inputText(data)) return;
      } catch (...) {
      }
    }
    std::optional<nlohmann::json> value =
        assemblers_[id].push(std::move(data), kChannels[kind].label);
    if (!value) return;
    // What the owner's handler throws stays with that one message.
    try {
      slot(*value);
    } catch (...) {
    }
  }

 private:
  // Returns an owning pointer, so the slots stay valid for the caller while close() runs on
  // another thread. Null after close and before createPeerConnection() has stored them.
  std::shared_ptr<const Slots> liveSlots() const {
    std::lock_guard lock(mutex);
    return closed ? nullptr : slots;
  }

  const bool isOfferer_;
  // Keyed by channel id rather than kind, so a text begun on a replaced channel is not continued
  // with pieces from its successor.
  std::map<WebRtcChannelId, WebRtcTextAssembler> assemblers_;  // event thread only
};

namespace {

// Set while a transport event runs: a close from a slot must never block, since a closer
// thread may be joining this very thread.
thread_local int tEventDepth = 0;

// Wraps a member function of the core as a transport event. The core owns the transport, so a
// strong reference in the event would form a cycle and keep both alive. lock() also holds the core
// for the length of the call, even when a slot destroys the peer.
template <typename Fn>
auto bindEvent(const std::weak_ptr<WebRtcPeerCore>& weak, Fn fn) {
  return [weak, fn](auto&&... args) {
    if (std::shared_ptr<WebRtcPeerCore> core = weak.lock()) {
      // The destructor lowers the depth also when fn throws. A count instead of a flag keeps the
      // outer event marked if events nest.
      struct Depth {
        Depth() { ++tEventDepth; }
        ~Depth() { --tEventDepth; }
      } depth;
      (core.get()->*fn)(std::forward<decltype(args)>(args)...);
    }
  };
}

}  // namespace

// Creates only the core; there is no transport until createPeerConnection().
WebRtcPeer::WebRtcPeer(bool isOfferer, WebRtcPeerConfig config)
    : isOfferer_(isOfferer),
      config_(std::move(config)),
      core_(std::make_shared<WebRtcPeerCore>(isOfferer)) {}

WebRtcPeer::~WebRtcPeer() { close(); }

// The callbacks must be set before this call. An answerer is done once the transport is stored and
// gets its channels through announced(); an offerer creates all six and then the offer. A channel
// or offer that fails still gives true: false means that this call stored no transport.
bool WebRtcPeer::createPeerConnection() {
  auto slots = std::make_shared<Slots>();
  // The entries of this and the next two arrays stand in Kind order. Null marks a payload form
  // that is not delivered for that kind: binary reaches the owner on video, file and cursor shape
  // only.
  slots->open = {onInputOpen,   onVideoOpen,       onFileOpen,
                 onControlOpen, onCursorShapeOpen, onClipboardOpen};
  slots->inputClosed = onInputClosed;
  slots->inputText = onInputText;
  slots->json = {onInputMessage,       nullptr,           onFileMessage, onControlMessage,
                 onCursorShapeMessage, onClipboardMessage};
  slots->bytes = {nullptr, onVideoData, onFileData, nullptr, onCursorShapeData, nullptr};
  slots->iceCandidate = onIceCandidate;
  slots->connectionState = onConnectionState;
  slots->localSdp = onLocalSdp;

  WebRtcTransportConfig transportConfig;
  transportConfig.role = isOfferer_ ? WebRtcRole::kOfferer : WebRtcRole::kAnswerer;
  // Only the first configured server is used.
  if (!config_.stunServers.empty()) transportConfig.stunServer = config_.stunServers.front();
  transportConfig.localAddresses = config_.localAddresses;

  std::weak_ptr<WebRtcPeerCore> weak = core_;
  WebRtcTransportEvents events;
  events.localDescription = bindEvent(weak, &WebRtcPeerCore::localDescription);
  events.localCandidate = bindEvent(weak, &WebRtcPeerCore::localCandidate);
  events.gatheringState = bindEvent(weak, &WebRtcPeerCore::gathering);
  events.connectionState = bindEvent(weak, &WebRtcPeerCore::connectionState);
  events.channelAnnounced = bindEvent(weak, &WebRtcPeerCore::announced);
  events.channelOpen = bindEvent(weak, &WebRtcPeerCore::opened);
  events.channelClosed = bindEvent(weak, &WebRtcPeerCore::closedChannel);
  events.message = bindEvent(weak, &WebRtcPeerCore::message);
  events.bufferedAmountLow = bindEvent(weak, &WebRtcPeerCore::bufferedAmountLow);

  // Held until the channels and the offer are done. An event arriving meanwhile on another thread
  // waits for the mutex and then finds the slots and channel ids in place.
  std::lock_guard lock(core_->mutex);
  if (core_->closed || core_->transport) {
    QLOG(1, kTag, "createPeerConnection called twice or after close — ignored");
    return false;
  }
  std::unique_ptr<WebRtcTransport> transport =
      config_.transportFactory ? config_.transportFactory(transportConfig, std::move(events))
                               : createGstWebRtcTransport(transportConfig, std::move(events));
  if (!transport) {
    QLOG(1, kTag, "Peer connection not created");
    return false;
  }
  core_->transport = std::move(transport);
  core_->slots = std::move(slots);
  if (!isOfferer_) return true;
  for (size_t i = 0; i < kKindCount; ++i) {
    WebRtcChannelInit init;
    // Unordered with zero retransmits: a lost message is gone, and later ones do not wait for it.
    // Input and video are set up this way; the other four keep the defaults of WebRtcChannelInit.
    if (kChannels[i].unreliable) {
      init.ordered = false;
      init.maxRetransmits = 0;
    }
    std::optional<WebRtcChannelId> id = core_->transport->createChannel(kChannels[i].label, init);
    // A kind whose channel was not created keeps an empty stored entry, so sends on it find no
    // route.
    if (id) core_->setup(static_cast<Kind>(i), *id);
  }
  // Comes after the channels, because a WebRTC offer has a section for data channels only if one
  // exists by then.
  if (!core_->transport->createOffer()) QLOG(1, kTag, "Offer not created");
  return true;
}

namespace {

// Takes a reference under the lock so that the caller can use the transport without it. A close()
// at the same time empties the core, but the object lives until the caller lets go.
std::shared_ptr<WebRtcTransport> transportOf(const std::shared_ptr<WebRtcPeerCore>& core) {
  std::lock_guard lock(core->mutex);
  return core->transport;
}

}  // namespace

std::optional<WebRtcSelectedPath> WebRtcPeer::selectedPath() const {
  std::shared_ptr<WebRtcTransport> transport = transportOf(core_);
  return transport ? transport->selectedPath() : std::nullopt;
}

// The returned string is empty on success and failure alike; local descriptions reach the owner
// through onLocalSdp.
std::string WebRtcPeer::handleOffer(const std::string& sdp) {
  std::shared_ptr<WebRtcTransport> transport = transportOf(core_);
  if (!transport) {
    QLOG(1, kTag, "Offer ignored — no peer connection");
  } else if (!transport->applyRemoteOffer(sdp)) {
    QLOG(1, kTag, "Remote offer not applied");
  }
  return {};
}

void WebRtcPeer::handleAnswer(const std::string& sdp) {
  std::shared_ptr<WebRtcTransport> transport = transportOf(core_);
  if (!transport) {
    QLOG(1, kTag, "Answer ignored — no peer connection");
  } else if (!transport->applyRemoteAnswer(sdp)) {
    QLOG(1, kTag, "Remote answer not applied");
  }
}

void WebRtcPeer::addRemoteCandidate(const std::string& candidate, const std::string& mid) {
  std::shared_ptr<WebRtcTransport> transport = transportOf(core_);
  // Preset for the case without a transport, where the test below skips the call that could
  // replace it.
  std::string error = "no peer connection";
  if (!transport || !transport->addRemoteCandidate(candidate, mid, error)) {
    QLOG(1, kTag, "ICE candidate add error: %s", error.c_str());
  }
}

namespace {

// With the core's mutex held: the channel's id when it is set and open.
std::optional<WebRtcChannelId> openChannel(const WebRtcPeerCore& core, Kind kind) {
  // Looks only at the newest channel of the kind. While that one has not opened, nothing is sent,
  // even if an older one is still open.
  if (core.closed || !core.transport || !core.stored[kind]) return std::nullopt;
  auto it = core.bound.find(*core.stored[kind]);
  if (it == core.bound.end() || !it->second.open) return std::nullopt;
  return it->first;
}

// An open channel of `kind` and the transport to send on, taken under the core's lock. The
// send itself runs without it: a send can wait inside the stack while the association closes,
// and close() must not wait behind it. The transport outlives a close that races the send, and
// refuses sends once its shutdown has begun.
struct Route {
  std::shared_ptr<WebRtcTransport> transport;
  WebRtcChannelId id{};
  explicit operator bool() const { return transport != nullptr; }
};

// An empty Route tests false and stands alike for a closed peer, one not created yet and a channel
// that is not open.
Route routeFor(WebRtcPeerCore& core, Kind kind) {
  std::lock_guard lock(core.mutex);
  std::optional<WebRtcChannelId> id = openChannel(core, kind);
  if (!id) return {};
  return {core.transport, *id};
}

// The message is serialised before the route is looked up, so a long dump neither holds the lock
// nor lets the route grow stale. False means invalid UTF-8, no open channel or a send the
// transport refused.
bool sendTextOn(WebRtcPeerCore& core, Kind kind, const nlohmann::json& message) {
  std::optional<std::string> text = serialise(message, kChannels[kind].label);
  if (!text) return false;
  Route route = routeFor(core, kind);
  return route && route.transport->sendText(route.id, *text);
}

bool sendBytesOn(WebRtcPeerCore& core, Kind kind, const uint8_t* data, size_t size) {
  Route route = routeFor(core, kind);
  return route &&
         route.transport->sendBinary(route.id, reinterpret_cast<const std::byte*>(data), size);
}

}  // namespace

void WebRtcPeer::sendInput(const nlohmann::json& message) {
  (void)sendTextOn(*core_, kInput, message);
}

void WebRtcPeer::sendControl(const nlohmann::json& message) {
  std::optional<std::string> text = serialise(message, kChannels[kControl].label);
  if (!text) return;
  // The fallback depends on the route alone: a message that the transport refuses on an open
  // control channel is not tried again on input.
  if (Route route = routeFor(*core_, kControl)) {
    (void)route.transport->sendText(route.id, *text);
  } else if (Route input = routeFor(*core_, kInput)) {
    QLOG(1, kTag, "Control fallback to unreliable input: %s", typeOf(message).c_str());
    (void)input.transport->sendText(input.id, *text);
  }
}

void WebRtcPeer::sendFile(const nlohmann::json& message) {
  (void)sendTextOn(*core_, kFile, message);
}

// Works like sendTextOn(), but logs a missing route with the type of the message that was skipped.
bool WebRtcPeer::sendClipboard(const nlohmann::json& message) {
  std::optional<std::string> text = serialise(message, kChannels[kClipboard].label);
  if (!text) return false;
  Route route = routeFor(*core_, kClipboard);
  if (!route) {
    QLOG(1, kTag, "Clipboard channel not open — skipping %s", typeOf(message).c_str());
    return false;
  }
  return route.transport->sendText(route.id, *text);
}

bool WebRtcPeer::sendCursorShape(const nlohmann::json& message) {
  return sendTextOn(*core_, kCursorShape, message);
}

bool WebRtcPeer::sendCursorShapeBinary(const uint8_t* data, size_t size) {
  return sendBytesOn(*core_, kCursorShape, data, size);
}

void WebRtcPeer::sendFileBinary(const uint8_t* data, size_t size) {
  (void)sendBytesOn(*core_, kFile, data, size);
}

uint64_t WebRtcPeer::fileBufferedAmount() const {
  std::shared_ptr<WebRtcTransport> transport;
  WebRtcChannelId id{};
  {
    std::lock_guard lock(core_->mutex);
    // The channel need not be open. With no channel or a closed peer the amount is 0, which
    // waitFileBufferedAtMost() takes as drained.
    if (core_->closed || !core_->transport || !core_->stored[kFile]) return 0;
    transport = core_->transport;
    id = *core_->stored[kFile];
  }
  return transport->bufferedAmount(id);
}

// True means that at most mark bytes are waiting or that the peer has closed, so it does not prove
// delivery. With a timeout of 12 ms and no events, the amount is read at about 0, 5, 10 and 12 ms.
bool WebRtcPeer::waitFileBufferedAtMost(uint64_t mark, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read the event count before the amount: an event after the read ends the wait below at
    // once instead of being lost between the check and the wait.
    uint64_t seen = 0;
    {
      std::lock_guard lock(core_->mutex);
      seen = core_->lowEvents;
    }
    if (fileBufferedAmount() <= mark) return true;
    const auto now = std::chrono::steady_clock::now();
    // Tested after the amount, so even a timeout of 0 gets one reading.
    if (now >= deadline) return false;
    // The slice bounds the wait when the amount falls below the mark without an event (the
    // stack reports only a crossing of its own threshold).
    std::unique_lock lock(core_->mutex);
    core_->bufferedLow.wait_for(
        lock,
        std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)),
        [&] { return core_->closed || core_->lowEvents != seen; });
    if (core_->closed) return true;
  }
}

// May be repeated: the transport is moved out under the lock, so one call hands it over and later
// ones find null.
void WebRtcPeer::close() {
  std::shared_ptr<WebRtcTransport> transport;
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    // An event that took its snapshot before this point keeps it, and may still be inside a slot
    // when close() returns.
    core_->slots.reset();
    core_->bound.clear();
    core_->stored = {};
    transport = std::move(core_->transport);
  }
  core_->bufferedLow.notify_all();  // a sender waiting for the queue to drain stops now
  // Outside an event the depth is 0 and the call may wait up to 5 seconds for room when 32 closes
  // are pending. Inside one it queues without waiting.
  if (transport) WebRtcCloser::instance().close(std::move(transport), tEventDepth == 0);
}

// Covers the transports of all peers handed to the closer, not those of a single peer.
bool WebRtcPeer::waitForClosedPeers(std::chrono::milliseconds timeout) {
  return WebRtcCloser::instance().waitIdle(timeout);
}

// Applies to every peer in the process, including those closed later.
void WebRtcPeer::hurryClosing(std::chrono::steady_clock::time_point deadline) {
  WebRtcCloser::instance().hurry(deadline);
}

// Drops the three kinds of bandwidth line by prefix and ends each remaining line with CRLF,
// whatever the input used. "v=0\nb=AS:500\ns=-" becomes "v=0\r\ns=-\r\n".
std::string stripSdpBandwidth(std::string_view sdp) {
  std::string out;
  // The slack covers added line ends: input with bare LF grows by one byte a line, and beyond 16
  // the string simply reallocates.
  out.reserve(sdp.size() + 16);
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    std::string_view line =
        sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A newline at the very end puts start at the size and ends the loop, so no extra empty line
    // is written.
    start = end == std::string_view::npos ? sdp.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("b=AS") || line.starts_with("b=CT") || line.starts_with("b=TIAS")) {
      continue;
    }
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

// Makes sure the candidate has its SDP attribute prefix: "candidate:1" becomes "a=candidate:1",
// and a line that already starts with "a=" is kept as it is.
std::string candidateJson(std::string_view candidate, std::string_view mid) {
  std::string line =
      candidate.starts_with("a=") ? std::string(candidate) : "a=" + std::string(candidate);
  nlohmann::json object = {{"candidate", line}, {"sdpMid", std::string(mid)}};
  // Invalid UTF-8 is replaced with U+FFFD instead of throwing, so the candidate still reaches the
  // owner, whereas serialise() gives up on such a message.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quendix::net
