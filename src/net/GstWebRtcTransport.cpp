// WebRtcTransport on GStreamer webrtcbin 1.22: GStreamer start-up, the pipeline's set-up and
// its close. Negotiation is in GstWebRtcNegotiation.cpp, the data channels in
// GstWebRtcChannels.cpp; GstWebRtcInternal.h says why every callback goes through the queue.

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "foundation/Logger.h"
#include "net/GstWebRtcInternal.h"
#include "net/WebRtcCloser.h"

namespace quendix::net::gstwebrtc {

void freeContext(gpointer data, GClosure*) { delete static_cast<CallbackContext*>(data); }

std::string errorText(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? error->message : fallback;
}

namespace {

// Plugins webrtcbin loads only while negotiating; checked up front so that a missing one is
// one clear log line instead of a session that never connects.
constexpr const char* kRequiredElements[] = {"webrtcbin", "nicesrc", "nicesink", "dtlsenc",
                                             "dtlsdec",   "sctpenc", "sctpdec"};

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
// stops they are never sent. A vanished peer never answers, so the wait is bounded: many round
// trips, also on a loaded machine. It runs on a closer thread beside the other closes, so only
// a peer that vanished first ever waits it out, and a process that stops cuts it short
// (WebRtcCloser::hurry).
constexpr auto kCloseGrace = std::chrono::milliseconds(2000);

bool channelClosed(GstWebRTCDataChannel* gst) {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(gst, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

// Waits for the given channels and for those the stack announces meanwhile (`lateChannels`,
// closed as they come). The stack announces a remote channel a little after acknowledging it,
// so a short settle after the last close catches those already on their way.
void waitChannelsClosed(GstShared& s, const std::map<WebRtcChannelId, ChannelRecord>& channels) {
  constexpr auto kPoll = std::chrono::milliseconds(5);
  constexpr auto kSettle = std::chrono::milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  auto quietSince = start;
  size_t lateSeen = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = WebRtcCloser::graceEnd(start + kCloseGrace);
    bool open = false;
    for (const auto& [id, record] : channels) open = open || !channelClosed(record.gst);
    std::vector<GstWebRTCDataChannel*> late;
    {
      std::lock_guard lock(s.mutex);
      late = s.lateChannels;  // references held by s until the pipeline is gone
    }
    for (GstWebRTCDataChannel* gst : late) open = open || !channelClosed(gst);
    if (late.size() != lateSeen || open) quietSince = now;
    lateSeen = late.size();
    if (now >= deadline || (!open && now - quietSince >= kSettle)) return;
    std::this_thread::sleep_for(kPoll);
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

}  // namespace

// ---- the transport ----

bool GstWebRtcTransport::start() {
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

// The pair is read from the ICE stream under the SCTP association's DTLS transport: with one
// bundled transport that is the path every channel takes.
std::optional<WebRtcSelectedPath> GstWebRtcTransport::selectedPath() {
  GstShared& s = *s_;
  std::shared_lock api(s.apiMutex);
  GObject* dtls = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (s.closing || s.dtls == nullptr || s.webrtc == nullptr) return std::nullopt;
    dtls = G_OBJECT(g_object_ref(s.dtls));
  }
  GObject* iceTransport = nullptr;
  g_object_get(dtls, "transport", &iceTransport, nullptr);
  g_object_unref(dtls);
  if (iceTransport == nullptr) return std::nullopt;
  GObject* stream = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceTransport), "stream") != nullptr) {
    g_object_get(iceTransport, "stream", &stream, nullptr);
  }
  g_object_unref(iceTransport);
  if (stream == nullptr) return std::nullopt;
  GstWebRTCICE* ice = nullptr;
  g_object_get(s.webrtc, "ice-agent", &ice, nullptr);
  std::optional<WebRtcSelectedPath> path;
  GstWebRTCICECandidateStats* local = nullptr;
  GstWebRTCICECandidateStats* remote = nullptr;
  if (ice != nullptr && GST_IS_WEBRTC_ICE_STREAM(stream) &&
      gst_webrtc_ice_get_selected_pair(ice, GST_WEBRTC_ICE_STREAM(stream), &local, &remote) &&
      remote != nullptr && remote->ipaddr != nullptr) {
    auto isRelay = [](const GstWebRTCICECandidateStats* c) {
      return c != nullptr && c->type != nullptr && std::string_view(c->type) == "relay";
    };
    path = WebRtcSelectedPath{remote->ipaddr, static_cast<uint16_t>(remote->port),
                              isRelay(local) || isRelay(remote)};
  }
  if (local != nullptr) gst_webrtc_ice_candidate_stats_free(local);
  if (remote != nullptr) gst_webrtc_ice_candidate_stats_free(remote);
  if (ice != nullptr) gst_object_unref(ice);
  g_object_unref(stream);
  return path;
}

void GstWebRtcTransport::shutdown() {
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
  for (auto& [id, record] : channels) {
    disconnectChannel(record);
    gst_webrtc_data_channel_close(record.gst);
  }
  // The handlers stay connected meanwhile: their events go nowhere once the queue stopped,
  // and "on-data-channel" closes the channels announced late.
  waitChannelsClosed(s, channels);
  for (HandlerRef& h : handlers) {
    g_signal_handler_disconnect(h.object, h.id);
    g_object_unref(h.object);
  }
  if (s.pipeline != nullptr) {
    if (s.webrtc != nullptr) flushSctpEncoders(s.webrtc);
    gst_element_set_state(s.pipeline, GST_STATE_NULL);
  }
  for (auto& [id, record] : channels) g_object_unref(record.gst);
  std::vector<GstWebRTCDataChannel*> late;
  {
    std::lock_guard lock(s.mutex);
    late.swap(s.lateChannels);
  }
  for (GstWebRTCDataChannel* gst : late) g_object_unref(gst);
  if (dtls != nullptr) g_object_unref(dtls);
  if (s.pipeline != nullptr) gst_object_unref(s.pipeline);
  s.pipeline = nullptr;
  s.webrtc = nullptr;
}

void GstWebRtcTransport::connect(GObject* object, const char* signal, GCallback callback) {
  gulong id = g_signal_connect_data(object, signal, callback, new CallbackContext{s_, 0},
                                    freeContext, GConnectFlags(0));
  std::lock_guard lock(s_->mutex);
  s_->handlers.push_back({G_OBJECT(g_object_ref(object)), id});
}

void GstWebRtcTransport::configureIce() {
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
      // No router port mappings: they open UDP 1900 and multicast SSDP searches at every
      // session start, and the relay and hole punching already cover what they would add.
      g_object_set(agent, "upnp", FALSE, nullptr);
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

}  // namespace quendix::net::gstwebrtc

namespace quendix::net {

std::unique_ptr<WebRtcTransport> createGstWebRtcTransport(const WebRtcTransportConfig& config,
                                                          WebRtcTransportEvents events) {
  using gstwebrtc::GstShared;
  using gstwebrtc::GstWebRtcTransport;
  using gstwebrtc::initGstreamer;
  using gstwebrtc::kTag;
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
