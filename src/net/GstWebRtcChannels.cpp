// Data channels on webrtcbin: created by the offerer or announced to the answerer, their
// signals copied onto the event queue, and the sends and buffered amount the owner asks for.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "net/GstWebRtcInternal.h"

namespace quendix::net::gstwebrtc {
namespace {

// Two paths lead here, the "on-open" signal and announceChannel() for a channel that arrives open.
// Whichever comes first sets the flag, and the other returns without a second event.
void reportOpen(GstShared& s, WebRtcChannelId id) {
  {
    std::lock_guard lock(s.mutex);
    auto it = s.channels.find(id);
    if (it == s.channels.end() || it->second.openReported) return;
    it->second.openReported = true;
  }
  // Called after the mutex is released, because the owner may answer by calling sendText() or
  // releaseChannel(), which lock the same non-recursive mutex.
  if (s.events.channelOpen) s.events.channelOpen(id);
}

// Works like reportOpen() but with its own flag, so a channel that never opened can still report
// its close once.
void reportClosed(GstShared& s, WebRtcChannelId id) {
  {
    std::lock_guard lock(s.mutex);
    auto it = s.channels.find(id);
    if (it == s.channels.end() || it->second.closedReported) return;
    it->second.closedReported = true;
  }
  if (s.events.channelClosed) s.events.channelClosed(id);
}

void onChannelOpen(GstWebRTCDataChannel*, gpointer data) {
  // The id is taken out of the handler data here because that data is freed with the signal
  // connection, which may be gone by the time the posted function runs.
  WebRtcChannelId id = idOf(data);
  post(weakOf(data), 0, [id](GstShared& s) { reportOpen(s, id); });
}

void onChannelClose(GstWebRTCDataChannel*, gpointer data) {
  WebRtcChannelId id = idOf(data);
  post(weakOf(data), 0, [id](GstShared& s) { reportClosed(s, id); });
}

void onChannelError(GstWebRTCDataChannel*, GError* error, gpointer data) {
  // The GError belongs to the signal's emitter, so its text is copied before the handler returns.
  std::string text = errorText(error, "unknown error");
  post(weakOf(data), 0,
       [text](GstShared&) { QLOG(1, kTag, "DataChannel error: %s", text.c_str()); });
}

void onMessageString(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  WebRtcChannelId id = idOf(data);
  std::string text = str != nullptr ? str : "";
  // Read before the post() call: the lambda moves text away, and the order in which call arguments
  // are evaluated is not fixed.
  size_t bytes = text.size();
  post(weakOf(data), bytes, [id, text = std::move(text)](GstShared& s) mutable {
    if (s.events.message) s.events.message(id, WebRtcPayload::kText, std::move(text));
  });
}

void onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  WebRtcChannelId id = idOf(data);
  gsize size = 0;
  // GLib may return null data for an empty payload; the length is then forced to 0 and the copy is
  // an empty string. The explicit length also keeps zero bytes inside binary data.
  const void* raw = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
  std::string copy(static_cast<const char*>(raw), raw != nullptr ? size : 0);
  post(weakOf(data), size, [id, copy = std::move(copy)](GstShared& s) mutable {
    if (s.events.message) s.events.message(id, WebRtcPayload::kBinary, std::move(copy));
  });
}

void onBufferedAmountLow(GstWebRTCDataChannel*, gpointer data) {
  WebRtcChannelId id = idOf(data);
  post(weakOf(data), 0, [id](GstShared& s) {
    if (s.events.bufferedAmountLow) s.events.bufferedAmountLow(id);
  });
}

// Gives each connection its own heap-allocated context. GLib calls freeContext when the handler is
// disconnected or the channel is destroyed, so no caller here deletes it.
template <typename Callback>
gulong connectChannelSignal(GstWebRTCDataChannel* gst, const char* signal, Callback callback,
                            const std::weak_ptr<GstShared>& weak, WebRtcChannelId id) {
  return g_signal_connect_data(gst, signal, G_CALLBACK(callback), new CallbackContext{weak, id},
                               freeContext, GConnectFlags(0));
}

std::vector<gulong> connectChannel(GstWebRTCDataChannel* gst, const std::weak_ptr<GstShared>& weak,
                                   WebRtcChannelId id) {
  // Set before the handlers are connected, so that the first "on-buffered-amount-low" the owner
  // hears of already follows this threshold.
  g_object_set(gst, "buffered-amount-low-threshold",
               static_cast<guint64>(kBufferedAmountLowThreshold), nullptr);
  return {connectChannelSignal(gst, "on-buffered-amount-low", onBufferedAmountLow, weak, id),
          connectChannelSignal(gst, "on-open", onChannelOpen, weak, id),
          connectChannelSignal(gst, "on-close", onChannelClose, weak, id),
          connectChannelSignal(gst, "on-error", onChannelError, weak, id),
          connectChannelSignal(gst, "on-message-string", onMessageString, weak, id),
          connectChannelSignal(gst, "on-message-data", onMessageData, weak, id)};
}

// Answerer: runs on the event thread, where reading the channel's properties is safe.
void announceChannel(GstShared& s, WebRtcChannelId id) {
  GstWebRTCDataChannel* gst = nullptr;
  {
    // Takes a reference under the lock, so that a releaseChannel() on another thread cannot
    // destroy the object while its properties are read. The read itself waits until the lock is
    // dropped.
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
    // The record is looked up again because it may have been released while the lock was not held.
    std::lock_guard lock(s.mutex);
    auto it = s.channels.find(id);
    if (it != s.channels.end()) it->second.label = text;
  }
  if (s.events.channelAnnounced) s.events.channelAnnounced(id, text);
  // The channel usually arrives already open, and "on-open" may follow: report it once.
  if (ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) reportOpen(s, id);
}

}  // namespace

// The caller must still hold its reference to record.gst, since the handlers are removed from that
// object. Clearing the list makes a second call do nothing.
void disconnectChannel(ChannelRecord& record) {
  for (gulong id : record.handlers) g_signal_handler_disconnect(record.gst, id);
  record.handlers.clear();
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* gst, gpointer data) {
  const std::weak_ptr<GstShared>& weak = weakOf(data);
  std::shared_ptr<GstShared> shared = weak.lock();
  if (!shared) return;
  WebRtcChannelId id = 0;
  {
    // The closing test and the insertion share one lock, so a channel is either recorded before
    // closing is set or takes the late path, never something in between.
    std::lock_guard lock(shared->mutex);
    if (shared->closing) {
      // Acknowledged to the remote side already, which counts it open: close it, or the
      // remote side learns of its end only from ICE timeouts.
      shared->lateChannels.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(gst)));
      gst_webrtc_data_channel_close(gst);
      return;
    }
    id = shared->nextChannelId++;
    // The signal only lends the channel to its handler, so the record takes a reference of its
    // own.
    shared->channels[id].gst = GST_WEBRTC_DATA_CHANNEL(g_object_ref(gst));
  }
  // Announce before connecting, so that the owner learns of the channel before its events.
  post(weak, 0, [id](GstShared& s) { announceChannel(s, id); });
  // Connected without the mutex, in line with the leaf-lock rule. The handler ids therefore reach
  // the record in a second locked step, by which time the record may have gone.
  std::vector<gulong> handlers = connectChannel(gst, weak, id);
  std::lock_guard lock(shared->mutex);
  auto it = shared->channels.find(id);
  if (it != shared->channels.end()) {
    it->second.handlers = std::move(handlers);
  } else {
    for (gulong h : handlers) g_signal_handler_disconnect(gst, h);  // released meanwhile
  }
}

// ---- transport calls ----

std::optional<WebRtcChannelId> GstWebRtcTransport::createChannel(const std::string& label,
                                                                 const WebRtcChannelInit& init) {
  // Held to the end of the call, so shutdown() cannot start its teardown while webrtcbin is in use
  // here. The transport calls below take it for the same reason.
  std::shared_lock api(s_->apiMutex);
  GstShared& s = *s_;
  if (s.webrtc == nullptr || s.isClosing()) return std::nullopt;
  // A lifetime of -1 leaves that limit unset, because WebRTC allows a channel to limit retransmits
  // or lifetime but not both. With "negotiated" false the stack itself announces the channel to
  // the remote side.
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

bool GstWebRtcTransport::sendText(WebRtcChannelId id, const std::string& text) {
  std::shared_lock api(s_->apiMutex);
  std::string label;
  // refChannel() hands over a reference, so the send runs without the mutex and a concurrent
  // releaseChannel() cannot destroy the channel during it. The reference is dropped right after
  // the send.
  GstWebRTCDataChannel* gst = refChannel(id, label);
  if (gst == nullptr) return false;
  GError* error = nullptr;
  bool ok = gst_webrtc_data_channel_send_string_full(gst, text.c_str(), &error) != FALSE;
  g_object_unref(gst);
  return checkSend(ok, error, label);
}

bool GstWebRtcTransport::sendBinary(WebRtcChannelId id, const std::byte* data, size_t size) {
  std::shared_lock api(s_->apiMutex);
  std::string label;
  if (size == 0) {
    // The stack cannot carry an empty message: it fails the whole channel's stream.
    QLOG(2, kTag, "Empty binary message not sent");
    return false;
  }
  GstWebRTCDataChannel* gst = refChannel(id, label);
  if (gst == nullptr) return false;
  // g_bytes_new copies the data, so the caller may reuse its buffer as soon as this call returns.
  GBytes* bytes = g_bytes_new(data, size);
  GError* error = nullptr;
  bool ok = gst_webrtc_data_channel_send_data_full(gst, bytes, &error) != FALSE;
  g_bytes_unref(bytes);
  g_object_unref(gst);
  return checkSend(ok, error, label);
}

// A result of 0 can mean an empty buffer, but also an unknown channel or a closing transport; the
// caller cannot tell these apart from the number.
uint64_t GstWebRtcTransport::bufferedAmount(WebRtcChannelId id) {
  std::shared_lock api(s_->apiMutex);
  std::string label;
  GstWebRTCDataChannel* gst = refChannel(id, label);
  if (gst == nullptr) return 0;
  guint64 amount = 0;
  g_object_get(gst, "buffered-amount", &amount, nullptr);
  g_object_unref(gst);
  return amount;
}

void GstWebRtcTransport::releaseChannel(WebRtcChannelId id) {
  std::shared_lock api(s_->apiMutex);
  ChannelRecord record;
  {
    std::lock_guard lock(s_->mutex);
    auto it = s_->channels.find(id);
    if (it == s_->channels.end()) return;
    // Moving the record out of the map under the lock makes this call its sole owner, so signals
    // can be disconnected and the reference dropped without the lock. An open or close event still
    // in the queue finds no record and is dropped.
    record = std::move(it->second);
    s_->channels.erase(it);
  }
  disconnectChannel(record);
  g_object_unref(record.gst);
}

// Returns a new reference that the caller must unref, or null when the id is unknown or shutdown
// has begun. The label is copied out so that a failed send can be logged without locking again.
GstWebRTCDataChannel* GstWebRtcTransport::refChannel(WebRtcChannelId id, std::string& label) {
  std::lock_guard lock(s_->mutex);
  auto it = s_->channels.find(id);
  if (s_->closing || it == s_->channels.end()) return nullptr;
  label = it->second.label;
  return GST_WEBRTC_DATA_CHANNEL(g_object_ref(it->second.gst));
}

bool GstWebRtcTransport::checkSend(bool ok, GError* error, const std::string& label) {
  // 1.22 refuses a send on a channel that is not open without setting the error.
  if (!ok) {
    QLOG(1, kTag, "Send failed on %s: %s", label.c_str(),
         errorText(error, "channel not open").c_str());
  }
  // Takes over the error from the caller. g_clear_error accepts a null error, so the success path
  // comes through here too.
  g_clear_error(&error);
  return ok;
}

}  // namespace quendix::net::gstwebrtc
