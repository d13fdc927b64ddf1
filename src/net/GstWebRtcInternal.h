#pragma once

// Private to the GStreamer webrtcbin transport (GstWebRtc*.cpp); nothing else includes it, so
// GLib and GStreamer stay inside these files. Every GLib callback copies its payload and posts
// it to the transport's own event queue: data-channel signals are emitted with webrtcbin's
// internal lock held, so reading a webrtcbin property or running owner code there can
// deadlock. The transport's mutex is a leaf lock: no GStreamer call is made under it.

// The webrtc library's API is marked unstable; 1.22 is the version pinned here.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/WebRtcEventQueue.h"
#include "net/WebRtcTransport.h"

namespace quendix::net::gstwebrtc {

constexpr char kTag[] = "WebRTC";

struct GstShared;

// GLib handler data: a weak reference, so a callback never reaches a destroyed transport.
struct CallbackContext {
  std::weak_ptr<GstShared> shared;
  WebRtcChannelId channel = 0;
};

void freeContext(gpointer data, GClosure*);

inline const std::weak_ptr<GstShared>& weakOf(gpointer data) {
  return static_cast<CallbackContext*>(data)->shared;
}
inline WebRtcChannelId idOf(gpointer data) { return static_cast<CallbackContext*>(data)->channel; }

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
  // Channels the remote side opened that the stack announced only after shutdown began:
  // closed at once, so that the remote side hears of them too (referenced).
  std::vector<GstWebRTCDataChannel*> lateChannels;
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

std::string errorText(const GError* error, const char* fallback);

// webrtcbin signal handlers (GstWebRtcNegotiation.cpp, GstWebRtcChannels.cpp); `data` is a
// CallbackContext.
void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data);
void onConnectionStateNotify(GObject* object, GParamSpec*, gpointer data);
void onGatheringNotify(GObject* object, GParamSpec*, gpointer data);
void onDataChannel(GstElement*, GstWebRTCDataChannel* gst, gpointer data);

void disconnectChannel(ChannelRecord& record);

// Set-up and close live in GstWebRtcTransport.cpp, negotiation in GstWebRtcNegotiation.cpp,
// the data channels in GstWebRtcChannels.cpp.
class GstWebRtcTransport final : public WebRtcTransport {
 public:
  explicit GstWebRtcTransport(std::shared_ptr<GstShared> shared) : s_(std::move(shared)) {}
  ~GstWebRtcTransport() override { shutdown(); }

  bool start();

  std::optional<WebRtcChannelId> createChannel(const std::string& label,
                                               const WebRtcChannelInit& init) override;
  bool createOffer() override;
  bool applyRemoteOffer(const std::string& sdp) override;
  bool applyRemoteAnswer(const std::string& sdp) override;
  bool addRemoteCandidate(const std::string& candidate, const std::string& mid,
                          std::string& error) override;
  bool sendText(WebRtcChannelId id, const std::string& text) override;
  bool sendBinary(WebRtcChannelId id, const std::byte* data, size_t size) override;
  uint64_t bufferedAmount(WebRtcChannelId id) override;
  void releaseChannel(WebRtcChannelId id) override;
  std::optional<WebRtcSelectedPath> selectedPath() override;
  void shutdown() override;

 private:
  void connect(GObject* object, const char* signal, GCallback callback);
  void configureIce();
  bool applyRemote(const std::string& sdp, GstWebRTCSDPType type);
  GstWebRTCDataChannel* refChannel(WebRtcChannelId id, std::string& label);
  static bool checkSend(bool ok, GError* error, const std::string& label);

  std::shared_ptr<GstShared> s_;
};

}  // namespace quendix::net::gstwebrtc
