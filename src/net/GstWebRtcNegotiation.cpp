// Negotiation on webrtcbin: offers and answers, the SDP edits both sides need, remote
// candidates, and the connection and gathering states reported to the owner.

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "net/GstWebRtcInternal.h"

namespace quendix::net::gstwebrtc {
namespace {

// 1.22 writes no a=max-message-size, so both sides would fall back to 64 KiB; a clipboard text
// of 131072 bytes plus its JSON escaping needs 256 KiB in both directions.
constexpr char kMaxMessageSize[] = "262144";

// Has no default case, so that compilers can point out an enum value added later; a number outside
// the enum falls through to kNew.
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
  // Starts from the peer connection's state and lets DTLS override it: with pcState connected and
  // DTLS closed, the owner is told kClosed.
  WebRtcConnectionState state = s.pcState;
  if (s.dtlsState == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) state = WebRtcConnectionState::kClosed;
  if (s.dtlsState == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED) state = WebRtcConnectionState::kFailed;
  // Both the DTLS and the connection notifications come through here, so repeats are filtered. The
  // stored state starts as kNew, which means an initial "new" is never reported. These fields need
  // no lock, as they belong to the event thread.
  if (state == s.reportedState) return;
  s.reportedState = state;
  if (s.events.connectionState) s.events.connectionState(state);
}

// ---- SDP helpers ----

void addMaxMessageSize(GstSDPMessage* sdp) {
  // Applied to the local description and to the parsed remote one, so that both directions use the
  // larger limit even when the other side sent none.
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    // The media array is ours to edit: the message was copied out of the promise reply.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    const gchar* kind = gst_sdp_media_get_media(media);
    // Data channels are negotiated in the "application" section; audio and video sections stay as
    // they are. A limit already present is kept by the next test.
    if (kind == nullptr || std::strcmp(kind, "application") != 0) continue;
    if (gst_sdp_media_get_attribute_val(media, "max-message-size") != nullptr) continue;
    gst_sdp_media_add_attribute(media, "max-message-size", kMaxMessageSize);
  }
}

std::vector<std::string> midsOf(const GstSDPMessage* sdp) {
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const gchar* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    // A section without a mid still gets an empty entry. Dropping it would shift the later ones,
    // and the position in this list is the m-line index used for candidates.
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

// Takes ownership of the description. Copies of the posted lambda share one object, which is freed
// with the last of them. The null test is needed because shared_ptr runs a custom deleter even for
// a null pointer.
Description wrap(GstWebRTCSessionDescription* desc) {
  return Description(desc, [](GstWebRTCSessionDescription* d) {
    if (d != nullptr) gst_webrtc_session_description_free(d);
  });
}

// ---- negotiation, on the event thread ----

enum class Step { kOfferCreated, kAnswerCreated, kRemoteSet, kLocalSet };

// For the two set steps an empty description together with an empty error is the normal success
// result.
struct PromiseResult {
  Description description;
  std::string error;  // empty on success
};

void onPromiseReplied(GstPromise* promise, gpointer data);

// The caller passes the promise straight to a webrtcbin signal and does not unref it;
// onPromiseReplied() does that. The context lives as long as the promise, whose destroy callback
// deletes it.
GstPromise* newPromise(const std::weak_ptr<GstShared>& weak, Step step) {
  auto* ctx = new std::pair<std::weak_ptr<GstShared>, Step>(weak, step);
  return gst_promise_new_with_change_func(onPromiseReplied, ctx, [](gpointer p) {
    delete static_cast<std::pair<std::weak_ptr<GstShared>, Step>*>(p);
  });
}

void hookDtls(GstShared& s, const std::weak_ptr<GstShared>& weak);

void onDtlsState(GObject* object, GParamSpec*, gpointer data) {
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  // Read on the notifying thread and captured by value, so each posted function carries the state
  // seen at its own notification.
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
    // Hooks the transport once. Only onStep() calls this, on the event thread, so no second call
    // can slip in between this test and the assignment further down.
    if (s.dtls != nullptr) return;
  }
  GObject* sctp = nullptr;
  g_object_get(s.webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp == nullptr) return;
  GObject* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  g_object_unref(sctp);
  if (dtls == nullptr) return;
  // The channel id 0 is a filler, as real ids start at 1; onDtlsState() uses just the weak
  // reference.
  gulong id = g_signal_connect_data(dtls, "notify::state", G_CALLBACK(onDtlsState),
                                    new CallbackContext{weak, 0}, freeContext, GConnectFlags(0));
  {
    std::lock_guard lock(s.mutex);
    // Keeps the reference that g_object_get returned. The handler entry takes a second one, so
    // each of the two holders can release its own.
    s.dtls = dtls;
    s.handlers.push_back({G_OBJECT(g_object_ref(dtls)), id});
  }
  // DTLS may have changed state before the handler was connected. Reading the state after
  // connecting closes that gap, and a repeated value is filtered out by reportConnectionState().
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(dtls, "state", &state, nullptr);
  s.dtlsState = state;
  reportConnectionState(s);
}

void setLocal(GstShared& s, const std::weak_ptr<GstShared>& weak, const Description& desc) {
  // Must come before the text is made, so that the description sent to the remote side and the one
  // set locally carry the same limit.
  addMaxMessageSize(desc->sdp);
  // Only an offer defines the mids. When this side answers, applyRemote() has already stored them
  // from the remote offer.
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

// Drives the negotiation, one promise at a time. The offerer goes from offer created to local set,
// then to remote set once the answer is applied. The answerer goes from remote set to answer
// created and then local set. Each side hooks DTLS at its last step, when both descriptions are in
// place.
void onStep(GstShared& s, const std::weak_ptr<GstShared>& weak, Step step,
            const PromiseResult& result) {
  // A failed step ends the chain here, because the next one would build on a description that was
  // never set.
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

// Runs on whichever thread settles the promise, so it only turns the reply into plain values and
// leaves the next webrtcbin call to the event thread.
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
    // The error is looked for first, since a reply that carries one has no usable description.
    // gst_structure_get returns copies, which is why the error is cleared here and the description
    // is given to wrap().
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
  // A reply with neither error nor description is fine for the set steps, but a create step has
  // nothing to go on with, so it is turned into a failure.
  if ((step == Step::kOfferCreated || step == Step::kAnswerCreated) && result.error.empty() &&
      !result.description) {
    result.error = "no description in the reply";
  }
  // Copied out before the unref below, which may drop the last reference to the promise and delete
  // ctx with it.
  std::weak_ptr<GstShared> weak = ctx->first;
  post(weak, 0, [weak, step, result](GstShared& s) { onStep(s, weak, step, result); });
  gst_promise_unref(promise);
}

}  // namespace

// ---- webrtcbin signals ----

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  std::string text = candidate != nullptr ? candidate : "";
  post(weakOf(data), 0, [mline, text](GstShared& s) {
    if (text.empty()) return;  // an end-of-candidates marker, if ever given
    std::string mid;
    {
      std::lock_guard lock(s.mutex);
      // Turns the m-line index into the mid stored from the offer; with mids {"0", "1"}, index 1
      // gives "1". An index past the end leaves the mid empty.
      if (mline < s.mids.size()) mid = s.mids[mline];
    }
    // The owner gets the line without its SDP prefix: "a=candidate:1 ..." becomes "candidate:1
    // ...". addRemoteCandidate() accepts both forms.
    std::string bare = text.rfind("a=", 0) == 0 ? text.substr(2) : text;
    if (s.events.localCandidate) s.events.localCandidate(bare, mid);
  });
}

void onConnectionStateNotify(GObject* object, GParamSpec*, gpointer data) {
  // webrtcbin drops its lock before notifying, so the property read is safe here.
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(object, "connection-state", &state, nullptr);
  // pcState is written inside the posted function because it belongs to the event thread, where
  // DTLS changes are merged with it.
  post(weakOf(data), 0, [state](GstShared& s) {
    s.pcState = mapPcState(state);
    reportConnectionState(s);
  });
}

void onGatheringNotify(GObject* object, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(object, "ice-gathering-state", &state, nullptr);
  post(weakOf(data), 0, [state](GstShared& s) {
    // Any state other than new and gathering counts as complete.
    WebRtcGatheringState mapped =
        state == GST_WEBRTC_ICE_GATHERING_STATE_NEW         ? WebRtcGatheringState::kNew
        : state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? WebRtcGatheringState::kGathering
                                                            : WebRtcGatheringState::kComplete;
    if (mapped == s.reportedGathering) return;
    s.reportedGathering = mapped;
    if (s.events.gatheringState) s.events.gatheringState(mapped);
  });
}

// ---- transport calls ----

bool GstWebRtcTransport::createOffer() {
  // A true result means only that the offer was requested. The description arrives later through
  // the localDescription event, and a failure after this point is logged by onStep().
  std::shared_lock api(s_->apiMutex);
  if (s_->webrtc == nullptr || s_->isClosing()) return false;
  g_signal_emit_by_name(s_->webrtc, "create-offer", nullptr, newPromise(s_, Step::kOfferCreated));
  return true;
}

bool GstWebRtcTransport::applyRemoteOffer(const std::string& sdp) {
  return applyRemote(sdp, GST_WEBRTC_SDP_TYPE_OFFER);
}

bool GstWebRtcTransport::applyRemoteAnswer(const std::string& sdp) {
  return applyRemote(sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
}

// Depends on the mids of the offer: until one has been created or applied the list is empty, and a
// well-formed candidate is refused with "unknown sdpMid". Each false return sets error.
bool GstWebRtcTransport::addRemoteCandidate(const std::string& candidate, const std::string& mid,
                                            std::string& error) {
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
  // Emitted after the mutex is released, as the lock rule demands, while the shared API lock still
  // holds off the teardown.
  g_signal_emit_by_name(s_->webrtc, "add-ice-candidate", mline, bare.c_str());
  return true;
}

bool GstWebRtcTransport::applyRemote(const std::string& sdp, GstWebRTCSDPType type) {
  std::shared_lock api(s_->apiMutex);
  if (s_->webrtc == nullptr || s_->isClosing()) return false;
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  // An SDP that parses but has no media section is refused as well. The message is freed by hand
  // on this path because no description owns it yet.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                   static_cast<guint>(sdp.size()), message) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message) == 0) {
    QLOG(1, kTag, "Remote SDP does not parse (%zu bytes)", sdp.size());
    gst_sdp_message_free(message);
    return false;
  }
  addMaxMessageSize(message);
  if (type == GST_WEBRTC_SDP_TYPE_OFFER) {
    // Stored before the description is handed over, so that candidates arriving right after this
    // call can already be matched to their m-line.
    std::lock_guard lock(s_->mutex);
    s_->mids = midsOf(message);
  }
  // The description takes ownership of the message, so freeing desc below frees both.
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, message);
  g_signal_emit_by_name(s_->webrtc, "set-remote-description", desc,
                        newPromise(s_, Step::kRemoteSet));
  gst_webrtc_session_description_free(desc);
  return true;
}

}  // namespace quendix::net::gstwebrtc
