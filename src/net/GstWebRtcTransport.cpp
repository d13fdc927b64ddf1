// WebRtcTransport on GStreamer webrtcbin 1.22. Every GLib callback copies its payload and
// posts it to the transport's own event queue: data-channel signals are emitted with
// webrtcbin's internal lock held, so reading a webrtcbin property or running owner code there
// can deadlock. The transport's mutex is a leaf lock: no GStreamer call is made under it.

// The webrtc library's API is marked unstable; 1.22 is the version pinned here.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "foundation/Logger.h"
#include "net/WebRtcEventQueue.h"
#include "net/WebRtcTransport.h"

namespace quendix::net {
namespace {

constexpr char kTag[] = "WebRTC";
// 1.22 writes no a=max-message-size, so both sides would fall back to 64 KiB; a clipboard text
// of 131072 bytes plus its JSON escaping needs 256 KiB in both directions.
constexpr char kMaxMessageSize[] = "262144";
// Plugins webrtcbin loads only while negotiating; checked up front so that a missing one is
// one clear log line instead of a session that never connects.
constexpr const char* kRequiredElements[] = {"webrtcbin", "nicesrc", "nicesink", "dtlsenc",
                                             "dtlsdec",   "sctpenc", "sctpdec"};

struct GstShared;

// GLib handler data: a weak reference, so a callback never reaches a destroyed transport.
struct CallbackContext {
  std::weak_ptr<GstShared> shared;
  WebRtcChannelId channel = 0;
};

void freeContext(gpointer data, GClosure*) { delete static_cast<CallbackContext*>(data); }

struct HandlerRef {
  GObject* object;  // referenced
  gulong id;
};

struct ChannelRecord {
  GstWebRTCDataChannel* gst = nullptr;  // referenced
  std::string label;
  std::vector<gulong> handlers;
  bool openReported = false;
  bool closedReported = false;
};

struct GstShared {
  WebRtcTransportConfig config;
  WebRtcTransportEvents events;  // used only on the event thread
  WebRtcEventQueue queue;

  GstElement* pipeline = nullptr;  // owns webrtc
  GstElement* webrtc = nullptr;

  // Held shared by every transport call that reaches GStreamer and exclusively by the
  // teardown in shutdown(), so that no call runs on a pipeline being destroyed.
  std::shared_mutex apiMutex;
  std::mutex mutex;  // leaf lock; guards the fields below
  bool closing = false;
  std::vector<std::string> mids;  // m-line index to media id, from the offer
  std::map<WebRtcChannelId, ChannelRecord> channels;
  WebRtcChannelId nextChannelId = 1;
  std::vector<HandlerRef> handlers;
  GObject* dtls = nullptr;  // referenced once hooked

  // Event thread only.
  WebRtcConnectionState pcState = WebRtcConnectionState::kNew;
  GstWebRTCDTLSTransportState dtlsState = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  WebRtcConnectionState reportedState = WebRtcConnectionState::kNew;
  WebRtcGatheringState reportedGathering = WebRtcGatheringState::kNew;

  bool isClosing() {
    std::lock_guard lock(mutex);
    return closing;
  }
};

// Posts `fn` to run on the event thread unless the transport is gone or closing by then.
template <typename Fn>
void post(const std::weak_ptr<GstShared>& weak, size_t bytes, Fn fn) {
  std::shared_ptr<GstShared> shared = weak.lock();
  if (!shared) return;
  (void)shared->queue.post(
      [weak, fn = std::move(fn)]() mutable {
        std::shared_ptr<GstShared> s = weak.lock();
        if (s && !s->isClosing()) fn(*s);
      },
      bytes);
}

std::string errorText(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? error->message : fallback;
}

WebRtcConnectionState mapPcState(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return WebRtcConnectionState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return WebRtcConnectionState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return WebRtcConnectionState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return WebRtcConnectionState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return WebRtcConnectionState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return WebRtcConnectionState::kClosed;
  }
  return WebRtcConnectionState::kNew;
}

// A clean remote close shows only on the DTLS transport (webrtcbin keeps "connected"), and a
// DTLS failure is a failed connection whatever ICE says.
void reportConnectionState(GstShared& s) {
  WebRtcConnectionState state = s.pcState;
  if (s.dtlsState == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) state = WebRtcConnectionState::kClosed;
  if (s.dtlsState == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) state = WebRtcConnectionState::kFailed;
  if (state == s.reportedState) return;
  s.reportedState = state;
  if (s.events.connectionState) s.events.connectionState(state);
}

// ---- SDP helpers ----

void addMaxMessageSize(GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    // The media array is ours to edit: the message was copied out of the promise reply.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    const gchar* kind = gst_sdp_media_get_media(media);
    if (kind == nullptr || std::strcmp(kind, "application") != 0) continue;
    if (gst_sdp_media_get_attribute_val(media, "max-message-size") != nullptr) continue;
    gst_sdp_media_add_attribute(media, "max-message-size", kMaxMessageSize);
  }
}

std::vector<std::string> midsOf(const GstSDPMessage* sdp) {
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    mids.emplace_back(mid != nullptr ? mid : "");
  }
  return mids;
}

std::string sdpText(const GstSDPMessage* sdp) {
  gchar* text = gst_sdp_message_as_text(sdp);
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

using Description = std::shared_ptr<GstWebRTCSessionDescription>;

Description wrap(GstWebRTCSessionDescription* desc) {
  return Description(desc, [](GstWebRTCSessionDescription* d) {
    if (d != nullptr) gst_webrtc_session_description_free(d);
  });
}

// ---- negotiation, on the event thread ----

enum class Step { kOfferCreated, kAnswerCreated, kRemoteSet, kLocalSet };

struct PromiseResult {
  Description description;
  std::string error;  // empty on success
};

void onPromiseReplied(GstPromise* promise, gpointer data);

GstPromise* newPromise(const std::weak_ptr<GstShared>& weak, Step step) {
  auto* ctx = new std::pair<std::weak_ptr<GstShared>, Step>(weak, step);
  return gst_promise_new_with_change_func(onPromiseReplied, ctx, [](gpointer p) {
    delete static_cast<std::pair<std::weak_ptr<GstShared>, Step>*>(p);
  });
}

void hookDtls(GstShared& s, const std::weak_ptr<GstShared>& weak);

void onDtlsState(GObject* object, GParamSpec*, gpointer data) {
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(object, "state", &state, nullptr);
  post(static_cast<CallbackContext*>(data)->shared, 0, [state](GstShared& s) {
    QLOG(2, kTag, "DTLS state: %d", static_cast<int>(state));
    s.dtlsState = state;
    reportConnectionState(s);
  });
}

// The SCTP transport exists once both descriptions are set; watching its DTLS state gives the
// clean remote close at once.
void hookDtls(GstShared& s, const std::weak_ptr<GstShared>& weak) {
  {
    std::lock_guard lock(s.mutex);
    if (s.dtls != nullptr) return;
  }
  GObject* sctp = nullptr;
  g_object_get(s.webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp == nullptr) return;
  GObject* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  g_object_unref(sctp);
  if (dtls == nullptr) return;
  gulong id = g_signal_connect_data(dtls, "notify::state", G_CALLBACK(onDtlsState),
                                    new CallbackContext{weak, 0}, freeContext, GConnectFlags(0));
  {
    std::lock_guard lock(s.mutex);
    s.dtls = dtls;
    s.handlers.push_back({G_OBJECT(g_object_ref(dtls)), id});
  }
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(dtls, "state", &state, nullptr);
  s.dtlsState = state;
  reportConnectionState(s);
}

void setLocal(GstShared& s, const std::weak_ptr<GstShared>& weak, const Description& desc) {
  addMaxMessageSize(desc->sdp);
  if (desc->type == GST_WEBRTC_SDP_TYPE_OFFER) {
    std::lock_guard lock(s.mutex);
    s.mids = midsOf(desc->sdp);
  }
  std::string text = sdpText(desc->sdp);
  // The owner sees the description before any candidate: gathering starts only once it is set.
  if (s.events.localDescription) {
    s.events.localDescription(
        desc->type == GST_WEBRTC_SDP_TYPE_OFFER ? WebRtcSdpType::kOffer : WebRtcSdpType::kAnswer,
        text);
  }
  g_signal_emit_by_name(s.webrtc, "set-local-description", desc.get(),
                        newPromise(weak, Step::kLocalSet));
}

void onStep(GstShared& s, const std::weak_ptr<GstShared>& weak, Step step,
            const PromiseResult& result) {
  if (!result.error.empty()) {
    QLOG(1, kTag, "Negotiation step failed: %s", result.error.c_str());
    return;
  }
  switch (step) {
    case Step::kOfferCreated:
    case Step::kAnswerCreated:
      if (result.description) setLocal(s, weak, result.description);
      break;
    case Step::kRemoteSet:
      if (s.config.role == WebRtcRole::kAnswerer) {
        g_signal_emit_by_name(s.webrtc, "create-answer", nullptr,
                              newPromise(weak, Step::kAnswerCreated));
      } else {
        hookDtls(s, weak);
      }
      break;
    case Step::kLocalSet:
      if (s.config.role == WebRtcRole::kAnswerer) hookDtls(s, weak);
      break;
  }
}

void onPromiseReplied(GstPromise* promise, gpointer data) {
  auto* ctx = static_cast<std::pair<std::weak_ptr<GstShared>, Step>*>(data);
  Step step = ctx->second;
  PromiseResult result;
  // The promise is already settled here, so the wait returns at once.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    result.error = "interrupted";
  } else if (const GstStructure* reply = gst_promise_get_reply(promise); reply != nullptr) {
    GError* error = nullptr;
    GstWebRTCSessionDescription* desc = nullptr;
    if (gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr)) {
      result.error = errorText(error, "unknown error");
      g_clear_error(&error);
    } else if (gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                                 nullptr) ||
               gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                                 nullptr)) {
      result.description = wrap(desc);
    }
  }
  if ((step == Step::kOfferCreated || step == Step::kAnswerCreated) && result.error.empty() &&
      !result.description) {
    result.error = "no description in the reply";
  }
  std::weak_ptr<GstShared> weak = ctx->first;
  post(weak, 0, [weak, step, result](GstShared& s) { onStep(s, weak, step, result); });
  gst_promise_unref(promise);
}

// ---- data channels ----

void reportOpen(GstShared& s, WebRtcChannelId id) {
  {
    std::lock_guard lock(s.mutex);
    auto it = s.channels.find(id);
    if (it == s.channels.end() || it->second.openReported) return;
    it->second.openReported = true;
  }
  if (s.events.channelOpen) s.events.channelOpen(id);
}

void reportClosed(GstShared& s, WebRtcChannelId id) {
  {
    std::lock_guard lock(s.mutex);
    auto it = s.channels.find(id);
    if (it == s.channels.end() || it->second.closedReported) return;
    it->second.closedReported = true;
  }
  if (s.events.channelClosed) s.events.channelClosed(id);
}

const std::weak_ptr<GstShared>& weakOf(gpointer data) {
  return static_cast<CallbackContext*>(data)->shared;
}
WebRtcChannelId idOf(gpointer data) { return static_cast<CallbackContext*>(data)->channel; }

void onChannelOpen(GstWebRTCDataChannel*, gpointer data) {
  WebRtcChannelId id = idOf(data);
  post(weakOf(data), 0, [id](GstShared& s) { reportOpen(s, id); });
}

void onChannelClose(GstWebRTCDataChannel*, gpointer data) {
  WebRtcChannelId id = idOf(data);
  post(weakOf(data), 0, [id](GstShared& s) { reportClosed(s, id); });
}

void onChannelError(GstWebRTCDataChannel*, GError* error, gpointer data) {
  std::string text = errorText(error, "unknown error");
  post(weakOf(data), 0,
       [text](GstShared&) { QLOG(1, kTag, "DataChannel error: %s", text.c_str()); });
}

void onMessageString(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  WebRtcChannelId id = idOf(data);
  std::string text = str != nullptr ? str : "";
  size_t bytes = text.size();
  post(weakOf(data), bytes, [id, text = std::move(text)](GstShared& s) mutable {
    if (s.events.message) s.events.message(id, WebRtcPayload::kText, std::move(text));
  });
}

void onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  WebRtcChannelId id = idOf(data);
  gsize size = 0;
  const void* raw = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
  std::string copy(static_cast<const char*>(raw), raw != nullptr ? size : 0);
  post(weakOf(data), size, [id, copy = std::move(copy)](GstShared& s) mutable {
    if (s.events.message) s.events.message(id, WebRtcPayload::kBinary, std::move(copy));
  });
}

template <typename Callback>
gulong connectChannelSignal(GstWebRTCDataChannel* gst, const char* signal, Callback callback,
                            const std::weak_ptr<GstShared>& weak, WebRtcChannelId id) {
  return g_signal_connect_data(gst, signal, G_CALLBACK(callback), new CallbackContext{weak, id},
                               freeContext, GConnectFlags(0));
}

std::vector<gulong> connectChannel(GstWebRTCDataChannel* gst, const std::weak_ptr<GstShared>& weak,
                                   WebRtcChannelId id) {
  return {connectChannelSignal(gst, "on-open", onChannelOpen, weak, id),
          connectChannelSignal(gst, "on-close", onChannelClose, weak, id),
          connectChannelSignal(gst, "on-error", onChannelError, weak, id),
          connectChannelSignal(gst, "on-message-string", onMessageString, weak, id),
          connectChannelSignal(gst, "on-message-data", onMessageData, weak, id)};
}

void disconnectChannel(ChannelRecord& record) {
  for (gulong id : record.handlers) g_signal_handler_disconnect(record.gst, id);
  record.handlers.clear();
}

// Answerer: runs on the event thread, where reading the channel's properties is safe.
void announceChannel(GstShared& s, WebRtcChannelId id) {
  GstWebRTCDataChannel* gst = nullptr;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.channels.find(id);
    if (it == s.channels.end()) return;
    gst = GST_WEBRTC_DATA_CHANNEL(g_object_ref(it->second.gst));
  }
  gchar* label = nullptr;
  GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(gst, "label", &label, "ready-state", &ready, nullptr);
  g_object_unref(gst);
  std::string text = label != nullptr ? label : "";
  g_free(label);
  {
    std::lock_guard lock(s.mutex);
    auto it = s.channels.find(id);
    if (it != s.channels.end()) it->second.label = text;
  }
  if (s.events.channelAnnounced) s.events.channelAnnounced(id, text);
  // The channel usually arrives already open, and "on-open" may follow: report it once.
  if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) reportOpen(s, id);
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* gst, gpointer data) {
  const std::weak_ptr<GstShared>& weak = weakOf(data);
  std::shared_ptr<GstShared> shared = weak.lock();
  if (!shared) return;
  WebRtcChannelId id = 0;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->closing) return;
    id = shared->nextChannelId++;
    shared->channels[id].gst = GST_WEBRTC_DATA_CHANNEL(g_object_ref(gst));
  }
  // Announce before connecting, so that the owner learns of the channel before its events.
  post(weak, 0, [id](GstShared& s) { announceChannel(s, id); });
  std::vector<gulong> handlers = connectChannel(gst, weak, id);
  std::lock_guard lock(shared->mutex);
  auto it = shared->channels.find(id);
  if (it != shared->channels.end()) {
    it->second.handlers = std::move(handlers);
  } else {
    for (gulong h : handlers) g_signal_handler_disconnect(gst, h);  // released meanwhile
  }
}

// ---- webrtcbin signals ----

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  std::string text = candidate != nullptr ? candidate : "";
  post(weakOf(data), 0, [mline, text](GstShared& s) {
    if (text.empty()) return;  // an end-of-candidates marker, if ever given
    std::string mid;
    {
      std::lock_guard lock(s.mutex);
      if (mline < s.mids.size()) mid = s.mids[mline];
    }
    std::string bare = text.rfind("a=", 0) == 0 ? text.substr(2) : text;
    if (s.events.localCandidate) s.events.localCandidate(bare, mid);
  });
}

void onConnectionStateNotify(GObject* object, GParamSpec*, gpointer data) {
  // webrtcbin drops its lock before notifying, so the property read is safe here.
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(object, "connection-state", &state, nullptr);
  post(weakOf(data), 0, [state](GstShared& s) {
    s.pcState = mapPcState(state);
    reportConnectionState(s);
  });
}

void onGatheringNotify(GObject* object, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(object, "ice-gathering-state", &state, nullptr);
  post(weakOf(data), 0, [state](GstShared& s) {
    WebRtcGatheringState mapped =
        state == GST_WEBRTC_ICE_GATHERING_STATE_NEW         ? WebRtcGatheringState::kNew
        : state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? WebRtcGatheringState::kGathering
                                                            : WebRtcGatheringState::kComplete;
    if (mapped == s.reportedGathering) return;
    s.reportedGathering = mapped;
    if (s.events.gatheringState) s.events.gatheringState(mapped);
  });
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ||
      GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (isError) {
      gst_message_parse_error(message, &error, &debug);
    } else {
      gst_message_parse_warning(message, &error, &debug);
    }
    QLOG(isError ? 1 : 2, kTag, "Pipeline %s: %s", isError ? "error" : "warning",
         errorText(error, "unknown").c_str());
    g_clear_error(&error);
    g_free(debug);
  }
  // Nobody pops this bus: drop everything so that it does not grow.
  return GST_BUS_DROP;
}

// The stream resets tell the remote side that the channels are gone; once the pipeline
// stops they are never sent. A vanished peer never answers, so the wait is bounded.
void waitChannelsClosed(const std::map<WebRtcChannelId, ChannelRecord>& channels) {
  constexpr auto kCloseGrace = std::chrono::milliseconds(300);  // many round trips on a LAN
  constexpr auto kPoll = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
  for (const auto& [id, record] : channels) {
    for (;;) {
      GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
      g_object_get(record.gst, "ready-state", &state, nullptr);
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED ||
          std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      std::this_thread::sleep_for(kPoll);
    }
  }
}

// Flushing the SCTP encoder first unblocks a streaming thread that would otherwise keep the
// NULL state change waiting (it deadlocked without this in a few runs out of a hundred).
void flushSctpEncoders(GstElement* webrtc) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr &&
            std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "sctpenc") == 0) {
          GstIterator* pads = gst_element_iterate_sink_pads(element);
          GValue pad = G_VALUE_INIT;
          while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
            gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
            g_value_reset(&pad);
          }
          g_value_unset(&pad);
          gst_iterator_free(pads);
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

bool initGstreamer() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    GError* error = nullptr;
    ok = gst_init_check(nullptr, nullptr, &error) != FALSE;
    if (!ok) QLOG(1, kTag, "GStreamer unavailable: %s", errorText(error, "init failed").c_str());
    g_clear_error(&error);
    for (const char* name : kRequiredElements) {
      if (!ok) break;
      GstElementFactory* factory = gst_element_factory_find(name);
      if (factory == nullptr) {
        QLOG(1, kTag, "GStreamer element missing: %s", name);
        ok = false;
      } else {
        gst_object_unref(factory);
      }
    }
  });
  return ok;
}

// ---- the transport ----

class GstWebRtcTransport final : public WebRtcTransport {
 public:
  explicit GstWebRtcTransport(std::shared_ptr<GstShared> shared) : s_(std::move(shared)) {}
  ~GstWebRtcTransport() override { shutdown(); }

  bool start() {
    GstShared& s = *s_;
    s.pipeline = gst_pipeline_new(nullptr);
    s.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (s.pipeline == nullptr || s.webrtc == nullptr) {
      QLOG(1, kTag, "Could not create webrtcbin");
      if (s.webrtc != nullptr) gst_object_unref(s.webrtc);
      s.webrtc = nullptr;
      return false;
    }
    gst_bin_add(GST_BIN(s.pipeline), s.webrtc);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(s.pipeline));
    gst_bus_set_sync_handler(bus, onBusMessage, nullptr, nullptr);
    gst_object_unref(bus);

    if (!s.config.stunServer.empty()) {
      // webrtcbin ignores the "stun:" form silently; it wants "stun://host:port".
      std::string url = "stun://" + s.config.stunServer;
      g_object_set(s.webrtc, "stun-server", url.c_str(), nullptr);
    }
    configureIce();

    std::weak_ptr<GstShared> weak = s_;
    connect(G_OBJECT(s.webrtc), "on-ice-candidate", G_CALLBACK(onIceCandidate));
    connect(G_OBJECT(s.webrtc), "notify::connection-state", G_CALLBACK(onConnectionStateNotify));
    connect(G_OBJECT(s.webrtc), "notify::ice-gathering-state", G_CALLBACK(onGatheringNotify));
    if (s.config.role == WebRtcRole::kAnswerer) {
      connect(G_OBJECT(s.webrtc), "on-data-channel", G_CALLBACK(onDataChannel));
    }
    // "on-negotiation-needed" is not connected: it fires before any channel exists; the
    // offerer asks for its offer itself once its channels are created.
    if (gst_element_set_state(s.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      QLOG(1, kTag, "webrtcbin did not start");
      return false;
    }
    return true;
  }

  std::optional<WebRtcChannelId> createChannel(const std::string& label,
                                               const WebRtcChannelInit& init) override {
    std::shared_lock api(s_->apiMutex);
    GstShared& s = *s_;
    if (s.webrtc == nullptr || s.isClosing()) return std::nullopt;
    GstStructure* options = gst_structure_new(
        "data-channel-options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE,
        "max-retransmits", G_TYPE_INT, init.maxRetransmits, "max-packet-lifetime", G_TYPE_INT, -1,
        "protocol", G_TYPE_STRING, "", "negotiated", G_TYPE_BOOLEAN, FALSE, nullptr);
    GstWebRTCDataChannel* gst = nullptr;
    g_signal_emit_by_name(s.webrtc, "create-data-channel", label.c_str(), options, &gst);
    gst_structure_free(options);
    if (gst == nullptr) {
      QLOG(1, kTag, "Could not create DataChannel %s", label.c_str());
      return std::nullopt;
    }
    WebRtcChannelId id = 0;
    {
      std::lock_guard lock(s.mutex);
      id = s.nextChannelId++;
      ChannelRecord& record = s.channels[id];
      record.gst = gst;  // the signal's reference
      record.label = label;
    }
    std::vector<gulong> handlers = connectChannel(gst, s_, id);
    std::lock_guard lock(s.mutex);
    s.channels[id].handlers = std::move(handlers);
    return id;
  }

  bool createOffer() override {
    std::shared_lock api(s_->apiMutex);
    if (s_->webrtc == nullptr || s_->isClosing()) return false;
    g_signal_emit_by_name(s_->webrtc, "create-offer", nullptr, newPromise(s_, Step::kOfferCreated));
    return true;
  }

  bool applyRemoteOffer(const std::string& sdp) override {
    return applyRemote(sdp, GST_WEBRTC_SDP_TYPE_OFFER);
  }
  bool applyRemoteAnswer(const std::string& sdp) override {
    return applyRemote(sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
  }

  bool addRemoteCandidate(const std::string& candidate, const std::string& mid,
                          std::string& error) override {
    std::shared_lock api(s_->apiMutex);
    std::string bare = candidate.rfind("a=", 0) == 0 ? candidate.substr(2) : candidate;
    if (bare.rfind("candidate:", 0) != 0) {
      error = "not a candidate line";
      return false;
    }
    guint mline = 0;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->closing || s_->webrtc == nullptr) {
        error = "connection closed";
        return false;
      }
      size_t i = 0;
      while (i < s_->mids.size() && s_->mids[i] != mid) ++i;
      if (i == s_->mids.size()) {
        error = "unknown sdpMid " + mid;
        return false;
      }
      mline = static_cast<guint>(i);
    }
    g_signal_emit_by_name(s_->webrtc, "add-ice-candidate", mline, bare.c_str());
    return true;
  }

  bool sendText(WebRtcChannelId id, const std::string& text) override {
    std::shared_lock api(s_->apiMutex);
    std::string label;
    GstWebRTCDataChannel* gst = refChannel(id, label);
    if (gst == nullptr) return false;
    GError* error = nullptr;
    bool ok = gst_webrtc_data_channel_send_string_full(gst, text.c_str(), &error) != FALSE;
    g_object_unref(gst);
    return checkSend(ok, error, label);
  }

  bool sendBinary(WebRtcChannelId id, const std::byte* data, size_t size) override {
    std::shared_lock api(s_->apiMutex);
    std::string label;
    GstWebRTCDataChannel* gst = refChannel(id, label);
    if (gst == nullptr) return false;
    GBytes* bytes = g_bytes_new(data, size);
    GError* error = nullptr;
    bool ok = gst_webrtc_data_channel_send_data_full(gst, bytes, &error) != FALSE;
    g_bytes_unref(bytes);
    g_object_unref(gst);
    return checkSend(ok, error, label);
  }

  uint64_t bufferedAmount(WebRtcChannelId id) override {
    std::shared_lock api(s_->apiMutex);
    std::string label;
    GstWebRTCDataChannel* gst = refChannel(id, label);
    if (gst == nullptr) return 0;
    guint64 amount = 0;
    g_object_get(gst, "buffered-amount", &amount, nullptr);
    g_object_unref(gst);
    return amount;
  }

  void releaseChannel(WebRtcChannelId id) override {
    std::shared_lock api(s_->apiMutex);
    ChannelRecord record;
    {
      std::lock_guard lock(s_->mutex);
      auto it = s_->channels.find(id);
      if (it == s_->channels.end()) return;
      record = std::move(it->second);
      s_->channels.erase(it);
    }
    disconnectChannel(record);
    g_object_unref(record.gst);
  }

  void shutdown() override {
    GstShared& s = *s_;
    std::map<WebRtcChannelId, ChannelRecord> channels;
    std::vector<HandlerRef> handlers;
    GObject* dtls = nullptr;
    {
      std::lock_guard lock(s.mutex);
      if (s.closing) return;
      s.closing = true;
      channels.swap(s.channels);
      handlers.swap(s.handlers);
      std::swap(dtls, s.dtls);
    }
    s.queue.stop();  // no owner code runs from here on
    std::unique_lock api(s.apiMutex);
    for (HandlerRef& h : handlers) {
      g_signal_handler_disconnect(h.object, h.id);
      g_object_unref(h.object);
    }
    for (auto& [id, record] : channels) {
      disconnectChannel(record);
      gst_webrtc_data_channel_close(record.gst);
    }
    waitChannelsClosed(channels);
    if (s.pipeline != nullptr) {
      if (s.webrtc != nullptr) flushSctpEncoders(s.webrtc);
      gst_element_set_state(s.pipeline, GST_STATE_NULL);
    }
    for (auto& [id, record] : channels) g_object_unref(record.gst);
    if (dtls != nullptr) g_object_unref(dtls);
    if (s.pipeline != nullptr) gst_object_unref(s.pipeline);
    s.pipeline = nullptr;
    s.webrtc = nullptr;
  }

 private:
  void connect(GObject* object, const char* signal, GCallback callback) {
    gulong id = g_signal_connect_data(object, signal, callback, new CallbackContext{s_, 0},
                                      freeContext, GConnectFlags(0));
    std::lock_guard lock(s_->mutex);
    s_->handlers.push_back({G_OBJECT(g_object_ref(object)), id});
  }

  void configureIce() {
    GObject* ice = nullptr;
    g_object_get(s_->webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    // TCP candidates only slow the checks down: the peer speaks UDP.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp") != nullptr) {
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent != nullptr) {
        // Without keep-alive checks a vanished peer is never noticed on a data-only session.
        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        g_object_unref(agent);
      }
    }
    // Giving any address turns automatic discovery off; libnice never offers loopback itself.
    for (const std::string& address : s_->config.localAddresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
      if (!added) QLOG(1, kTag, "Local address not usable for ICE: %s", address.c_str());
    }
    g_object_unref(ice);
  }

  bool applyRemote(const std::string& sdp, GstWebRTCSDPType type) {
    std::shared_lock api(s_->apiMutex);
    if (s_->webrtc == nullptr || s_->isClosing()) return false;
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                     static_cast<guint>(sdp.size()), message) != GST_SDP_OK ||
        gst_sdp_message_medias_len(message) == 0) {
      QLOG(1, kTag, "Remote SDP does not parse (%zu bytes)", sdp.size());
      gst_sdp_message_free(message);
      return false;
    }
    addMaxMessageSize(message);
    if (type == GST_WEBRTC_SDP_TYPE_OFFER) {
      std::lock_guard lock(s_->mutex);
      s_->mids = midsOf(message);
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, message);
    g_signal_emit_by_name(s_->webrtc, "set-remote-description", desc,
                          newPromise(s_, Step::kRemoteSet));
    gst_webrtc_session_description_free(desc);
    return true;
  }

  GstWebRTCDataChannel* refChannel(WebRtcChannelId id, std::string& label) {
    std::lock_guard lock(s_->mutex);
    auto it = s_->channels.find(id);
    if (s_->closing || it == s_->channels.end()) return nullptr;
    label = it->second.label;
    return GST_WEBRTC_DATA_CHANNEL(g_object_ref(it->second.gst));
  }

  static bool checkSend(bool ok, GError* error, const std::string& label) {
    // 1.22 refuses a send on a channel that is not open without setting the error.
    if (!ok) {
      QLOG(1, kTag, "Send failed on %s: %s", label.c_str(),
           errorText(error, "channel not open").c_str());
    }
    g_clear_error(&error);
    return ok;
  }

  std::shared_ptr<GstShared> s_;
};

}  // namespace

std::unique_ptr<WebRtcTransport> createGstWebRtcTransport(const WebRtcTransportConfig& config,
                                                          WebRtcTransportEvents events) {
  if (!initGstreamer()) return nullptr;
  std::shared_ptr<GstShared> shared;
  try {
    shared = std::make_shared<GstShared>();
  } catch (const std::exception& e) {
    QLOG(1, kTag, "WebRTC event thread not started: %s", e.what());
    return nullptr;
  }
  shared->config = config;
  shared->events = std::move(events);
  auto transport = std::make_unique<GstWebRtcTransport>(std::move(shared));
  if (!transport->start()) return nullptr;
  return transport;
}

}  // namespace quendix::net
