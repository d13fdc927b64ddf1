// The service's messages as the GUI thread handles them.
#include <unistd.h>

#include "app/HostControls.h"
#include "foundation/Helpers.h"
#include "foundation/Logger.h"
#include "net/ServiceMessages.h"
#include "platform/Utf8.h"
#include "ui/UIRenderer.h"

namespace quendix::app {

namespace {

constexpr const char* kTag = "Capture";

unsigned long threadId() { return static_cast<unsigned long>(::gettid()); }

// One status line in both languages; `ownIdIsRoom` says whether the own-ID field shows the room
// code or is left blank.
struct HostStatusRow {
  bool ownIdIsRoom;
  const char* english;
  const char* turkish;
};
constexpr HostStatusRow kReady{true, "Ready for connection", "Bağlantı için hazır"};
constexpr HostStatusRow kRecovering{false, "Recovering connection...", "Bağlantı kurtarılıyor..."};
constexpr HostStatusRow kReconnecting{false, "Reconnecting...", "Yeniden bağlanıyor..."};
constexpr HostStatusRow kOffline{false, "Device is offline", "Cihaz çevrimdışı"};
constexpr HostStatusRow kConnecting{true, "Connecting...", "Bağlanıyor..."};
// Ready, and at least one viewer is watching: the line says so rather than "ready".
constexpr HostStatusRow kViewed{true, "Connected", "Bağlı"};

// A recognised `hostStatus` decides alone; an empty or unknown one falls back to the flags below.
// The named constants are returned by reference, not copied, because onState compares the address
// with kReady.
const HostStatusRow& hostStatusRow(const net::ServiceStateMessage& s) {
  if (s.hostStatus == "ready") return kReady;
  if (s.hostStatus == "recovering-bootstrap") return kRecovering;
  if (s.hostStatus == "reconnecting-session") return kReconnecting;
  if (s.hostStatus == "offline") return kOffline;
  if (s.hostStatus == "connecting") return kConnecting;
  // The order matters: a valid room wins over the other flags. With roomValid=0, recovering=0 and
  // signalingConnected=0 the result is kReconnecting; with signalingConnected=1 instead it is
  // kConnecting.
  if (s.roomValid) return kReady;
  if (s.recovering) return kRecovering;
  if (!s.signalingConnected) return kReconnecting;
  return kConnecting;
}

// A text of the service's as a box shows it: at most `limit` characters, bad UTF-8 and
// control characters replaced.
std::string shown(const std::string& text, size_t limit) {
  std::string out;
  size_t count = 0;
  for (const char32_t c : platform::decodeUtf8(text, platform::BadUtf8::kReplace)) {
    // Counts code points, not bytes. The ellipsis comes only when a character lies beyond the
    // limit: with limit 64, a text of 64 stays whole, and one of 65 gives 64 characters plus the
    // ellipsis.
    if (count++ == limit) {
      out += "\u2026";
      break;
    }
    // Covers 0x00-0x1F, DEL and 0x80-0x9F. Newline and tab are among them, so a line break in a
    // service text becomes U+FFFD instead of starting a new line in a box or the log.
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    platform::appendUtf8(out, control ? U'\uFFFD' : c);
  }
  return out;
}

}  // namespace

// Routes one message to its handler by type. The object check comes first because the handlers
// read the message by key; a type not listed here is ignored without a log line.
void HostControls::handleServiceMessage(const nlohmann::json& message) {
  if (!message.is_object()) {
    QLOG(1, kTag, "Service message dropped: not an object");
    return;
  }
  const std::string type = net::serviceMessageType(message);
  namespace t = net::service_type;
  if (type == t::kState) {
    onState(message);
  } else if (type == t::kApprovalRequest) {
    onApprovalRequest(message);
  } else if (type == t::kApprovalDismissed) {
    onApprovalDismissed(message);
  } else if (type == t::kPresenceResult) {
    onPresenceResult(message);
  } else if (type == t::kViewerConnected) {
    onViewerConnected(message);
  } else if (type == t::kViewerDisconnected) {
    onViewerDisconnected(message);
  } else if (type == t::kViewerState) {
    onViewerState(message);
  } else if (type == t::kViewerProfile) {
    onViewerProfile(message);
  } else if (type == t::kInputBlockEscape) {
    onInputBlockEscape(message);
  } else if (type == t::kConfigUpdated) {
    QLOG(1, kTag, "Service config updated");
  } else if (type == t::kHostNotice) {
    onHostNotice(message);
  }
}

void HostControls::onState(const nlohmann::json& message) {
  const net::ServiceStateMessage s = net::readServiceState(message);
  QLOG(1, kTag,
       "Service state: room=%s device=%s session=%d roomValid=%d recovering=%d sig=%d status=%s",
       s.roomCode.c_str(), s.deviceId.c_str(), s.sessionActive ? 1 : 0, s.roomValid ? 1 : 0,
       s.recovering ? 1 : 0, s.signalingConnected ? 1 : 0,
       s.hostStatus.empty() ? "(legacy)" : s.hostStatus.c_str());
  ui::UIRenderer* ui = this->ui();
  if (ui == nullptr) return;
  ui->setOwnIdDisplay(s.deviceId);
  const HostStatusRow* row = &hostStatusRow(s);
  // The address comparison lets kViewed replace only the ready row: an active session while the
  // host is reconnecting still shows "Reconnecting...".
  if (row == &kReady && s.sessionActive) row = &kViewed;
  // Rows without a room code pass an empty string, so a code from an earlier state does not stay
  // on display. The device ID above is set whatever the row.
  ui->setOwnId(row->ownIdIsRoom ? s.roomCode : std::string());
  ui->setStatusText(row->english, row->turkish);
}

void HostControls::onApprovalRequest(const nlohmann::json& message) {
  const net::ApprovalRequestMessage r = net::readApprovalRequest(message);
  QLOG(1, kTag, "Service approval request: reqId=%s from=%s code=%s avatar=%zuB (tid=%lu)",
       r.requestId.c_str(), r.viewerName.c_str(), r.viewerCode.c_str(), r.viewerAvatar.size(),
       threadId());
  // Stored before the renderer check, so a later dismissal can still be matched when no dialog was
  // shown. Only one request is remembered: a newer one replaces the older ID.
  pendingRequest_ = r.requestId;
  ui::UIRenderer* ui = this->ui();
  if (ui == nullptr) return;
  ui::AdInfo ad;
  if (r.hasAd) {
    ad.id = r.ad.id;
    ad.title = r.ad.title;
    ad.imageUrl = r.ad.imageUrl;
    ad.clickUrl = r.ad.clickUrl;
    ad.durationSec = r.ad.durationSec;
  }
  QLOG(1, kTag, "ShowApprovalRequest: reqId=%s viewer=%s (tid=%lu)", r.requestId.c_str(),
       r.viewerName.c_str(), threadId());
  ui->showApprovalDialog(r.viewerName, r.viewerAvatar, ad);
}

void HostControls::onApprovalDismissed(const nlohmann::json& message) {
  const net::ApprovalDismissedMessage d = net::readApprovalDismissed(message);
  QLOG(1, kTag, "Service approval dismissed: reqId=%s reason=%s (pending=%s)", d.requestId.c_str(),
       d.reason.c_str(), pendingRequest_.c_str());
  // A dismissal that names another request must not close the current dialog: with "B" pending,
  // one for "A" is ignored. An empty ID applies to whatever is pending.
  if (!d.requestId.empty() && d.requestId != pendingRequest_) return;
  if (ui::UIRenderer* ui = this->ui()) ui->dismissApprovalDialog();
  pendingRequest_.clear();
}

void HostControls::onPresenceResult(const nlohmann::json& message) {
  ui::UIRenderer* ui = this->ui();
  if (ui == nullptr) return;
  // The key is checked first because operator[] on a const nlohmann::json object must not be given
  // a missing key.
  const auto* presence = message.contains("presence") ? &message["presence"] : nullptr;
  // A missing, null or non-object `presence` leaves the marks on display as they were.
  if (presence == nullptr || !presence->is_object()) return;
  const auto marks = net::readPresenceResult(message);
  ui->setPresence(marks);
}

void HostControls::onViewerConnected(const nlohmann::json& message) {
  net::ViewerConnectedMessage v = net::readViewerConnected(message);
  // Filled in before any use, so that the session entry, the history lookup and the new record all
  // carry the same stamp.
  if (v.connectionTimestamp.empty()) v.connectionTimestamp = utcIsoStamp();
  QLOG(1, kTag,
       "Service viewer connected: session=%s name=%s code=%s avatar=%zuB replay=%d "
       "connectedAt=%lld (pending=%s)",
       v.sessionId.c_str(), v.viewerName.c_str(), v.viewerCode.c_str(), v.viewerAvatar.size(),
       v.replay ? 1 : 0, static_cast<long long>(v.connectedAtUnix), pendingRequest_.c_str());
  ui::UIRenderer* ui = this->ui();
  if (ui == nullptr) return;
  const bool added =
      ui->addSession(v.sessionId, v.viewerName, v.viewerCode, v.viewerAvatar, v.connectionTimestamp,
                     v.connectedAtUnix > 0 ? v.connectedAtUnix : 0);
  // A connection whose session ID equals the pending request ID answers that request, so the
  // dialog closes without waiting for a dismissal. Once the ID is cleared, a late dismissal that
  // names it no longer matches.
  if (!pendingRequest_.empty() && pendingRequest_ == v.sessionId) {
    QLOG(1, kTag, "Approval resolved by connection: reqId=%s session=%s", pendingRequest_.c_str(),
         v.sessionId.c_str());
    pendingRequest_.clear();
    ui->dismissApprovalDialog();
  }
  // A viewer without a device ID of its own is recorded under the name it gave.
  const std::string partner = !v.viewerCode.empty()   ? v.viewerCode
                              : !v.viewerName.empty() ? v.viewerName
                                                      : std::string("Viewer");
  const bool recorded = ui->connectionHistory.hasRecord(partner, "incoming", v.connectionTimestamp);
  // Nothing is written when addSession returns false. A new session that is not a replay is
  // recorded in any case; a replayed one only if the history lacks the same partner, direction and
  // timestamp, so a replay does not duplicate an entry.
  if (added && (!v.replay || !recorded)) {
    ConnectionRecord record;
    record.partnerId = partner;
    record.computerName = v.viewerName;
    record.direction = "incoming";
    record.durationSec = 0;
    record.timestamp = v.connectionTimestamp;
    record.online = false;
    ui->connectionHistory.addRecord(std::move(record));
  }
}

void HostControls::onViewerDisconnected(const nlohmann::json& message) {
  const std::string sessionId = net::readViewerDisconnected(message);
  QLOG(1, kTag, "Service viewer disconnected: %s", sessionId.c_str());
  if (ui::UIRenderer* ui = this->ui()) ui->removeSession(sessionId);
}

// Builds the caption and text of a notice box, or returns nullopt for a notice kind it does not
// know; onHostNotice then shows nothing.
std::optional<std::pair<std::string, std::string>> HostControls::hostNoticeText(
    const nlohmann::json& message, bool english) {
  const net::HostNoticeMessage n = net::readHostNotice(message);
  // Texts from the service are shown bounded and without control characters.
  const std::string name = shown(n.viewerName, 64);
  const std::string detail = shown(n.detail, 200);
  if (n.notice == net::kNoticeViewerAddressRefused) {
    const std::string who =
        name.empty() ? (english ? "A viewer" : "Bir izleyici") : "\"" + name + "\"";
    std::string text;
    if (english) {
      // An empty detail drops out together with its leading space, so the sentence still reads
      // "its address is not in the IP whitelist".
      text = who + " was disconnected: its address" + (detail.empty() ? "" : " " + detail) +
             " is not in the IP whitelist (Settings > Security).";
    } else {
      text = who + " bağlantısı kesildi: adresi" + (detail.empty() ? "" : " " + detail) +
             " IP beyaz listesinde değil (Ayarlar > Güvenlik).";
    }
    return std::pair{std::string(english ? "Connection refused" : "Bağlantı reddedildi"), text};
  }
  if (n.notice == net::kNoticeWorkstationLockFailed) {
    std::string text =
        english ? "The computer could not be locked after the last viewer disconnected: no "
                  "session manager (logind) took the lock request."
                : "Son izleyicinin bağlantısı kesildikten sonra bilgisayar kilitlenemedi: kilit "
                  "isteğini alan bir oturum yöneticisi (logind) yok.";
    if (!detail.empty()) text += "\n\n" + detail;
    return std::pair{std::string(english ? "Cannot lock the computer" : "Bilgisayar kilitlenemedi"),
                     text};
  }
  return std::nullopt;
}

void HostControls::onHostNotice(const nlohmann::json& message) {
  const net::HostNoticeMessage n = net::readHostNotice(message);
  QLOG(1, kTag, "Service notice: %s session=%s detail=%s", shown(n.notice, 64).c_str(),
       shown(n.sessionId, 64).c_str(), shown(n.detail, 200).c_str());
  const ui::UIRenderer* ui = this->ui();
  // Without a renderer the text is English. The box is still offered, since it goes out through
  // the hook and not through the renderer.
  const auto box = hostNoticeText(message, ui == nullptr || ui->english != 0);
  if (box && hooks_.notice) hooks_.notice(box->first, box->second);
}

void HostControls::onViewerState(const nlohmann::json& message) {
  const net::ViewerStateMessage s = net::readViewerState(message);
  ui::UIRenderer* ui = this->ui();
  if (ui == nullptr) return;
  // Each message overwrites all four settings of the session, so it acts as a full state and not
  // as a change to one of them.
  ui->setSessionInputControl(s.sessionId, s.hasInputControl);
  ui->setSessionVideoPaused(s.sessionId, s.videoPaused);
  ui->setSessionAudioMuted(s.sessionId, s.audioMuted);
  ui->setSessionFileTransferAllowed(s.sessionId, s.fileTransferAllowed);
}

void HostControls::onViewerProfile(const nlohmann::json& message) {
  const net::ViewerProfileMessage p = net::readViewerProfile(message);
  if (ui::UIRenderer* ui = this->ui()) {
    // Profile and route are applied independently: a message with only a route leaves the profile
    // alone, and one without a route keeps the last route. `profileMbps` and `rttMs` are passed on
    // only along with a name or a positive tier.
    if (!p.profileName.empty() || p.profileTier > 0) {
      ui->setSessionProfile(p.sessionId, p.profileName, p.profileTier, p.profileMbps, p.rttMs);
    }
    if (!p.connectionRoute.empty()) ui->setSessionRoute(p.sessionId, p.connectionRoute);
  }
  QLOG(1, kTag, "[ROUTE-IPC] handler fired sid=%s route='%s' g_host=%p", p.sessionId.c_str(),
       p.connectionRoute.c_str(), static_cast<void*>(nullptr));
}

void HostControls::onInputBlockEscape(const nlohmann::json& message) {
  const bool escaped = net::readInputBlockEscape(message);
  QLOG(1, kTag, "Service input-block escape: escaped=%d", escaped ? 1 : 0);
  if (ui::UIRenderer* ui = this->ui()) ui->setInputBlockEscaped(escaped);
}

}  // namespace quendix::app
