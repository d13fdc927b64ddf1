// The operations through which the application controller changes what the window shows.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "foundation/Helpers.h"
#include "foundation/Logger.h"
#include "foundation/Numeric.h"
#include "platform/Env.h"
#include "platform/Paths.h"
#include "ui/Autostart.h"
#include "ui/HitIds.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"

namespace quendix::ui {
namespace {

// Limit in seconds shared by connectingTimedOut() and approvalTimedOut(). Both compare with >=, so
// a dialog whose countdown began at second 1000 is still in time at 1029.999 and has timed out at
// 1030.0.
constexpr double kDialogTimeoutSeconds = 30.0;

// The pointer returned points into the vector itself, so it is valid only until a session is added
// or erased. Use it at once and never keep it. An unknown id gives nullptr, which every caller
// checks.
ActiveSession* findSession(std::vector<ActiveSession>& sessions, const std::string& id) {
  for (ActiveSession& s : sessions) {
    if (s.sessionId == id) return &s;
  }
  return nullptr;
}

// Decimal digits right after the first `marker`, reading no further once the value passes 10;
// 0 when there are none or the value is outside 1..10.
int tierAfter(const std::string& text, const std::string& marker) {
  // Only the first occurrence of the marker is tried. With "Profile-" as marker, "Profile-7" gives
  // 7, while "Profile-12" reaches 12, leaves the loop and gives 0.
  size_t at = text.find(marker);
  if (at == std::string::npos) return 0;
  int value = 0;
  for (size_t i = at + marker.size(); i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Stopping here also keeps a long run of digits from overflowing the int.
    if (value > 10) break;
  }
  return value >= 1 && value <= 10 ? value : 0;
}

}  // namespace

// For text that exists in one language only. Emptying the stored pair tells setEnglish() that it
// has nothing to switch to, so this text stays as it is after a language change.
void UIRenderer::setStatusMessage(const std::string& text, int kind) {
  statusMessageEnglish.clear();
  statusMessageTurkish.clear();
  statusMessage = text;
  statusMessageKind = kind;
  invalidate();
}

void UIRenderer::setStatusMessage(const std::string& englishText, const std::string& turkishText,
                                  int kind) {
  // This call clears the language pair, so the pair must be stored after it; the other way round,
  // the message would no longer follow a language switch.
  setStatusMessage(english != 0 ? englishText : turkishText, kind);
  statusMessageEnglish = englishText;
  statusMessageTurkish = turkishText;
}

// Every status text passes through here, which also drops a warning mark left by an earlier text.
void UIRenderer::setStatusText(const std::string& text) {
  statusTextEnglish.clear();
  statusTextTurkish.clear();
  statusText = text;
  statusTextWarning = false;
  invalidate();
}

void UIRenderer::setStatusText(const std::string& englishText, const std::string& turkishText) {
  setStatusText(english != 0 ? englishText : turkishText);
  statusTextEnglish = englishText;
  statusTextTurkish = turkishText;
}

void UIRenderer::setLiveViewerSessions(int count) {
  if (liveViewerSessions == count) return;
  liveViewerSessions = count;
  invalidate();
}

// The flag is set last because setStatusText() resets it.
void UIRenderer::setStatusWarning(const std::string& englishText, const std::string& turkishText) {
  setStatusText(englishText, turkishText);
  statusTextWarning = true;
}

// Stores both languages for setEnglish() and shows the current one. It does not repaint; the
// callers call invalidate() themselves.
void UIRenderer::setConnectingTexts(Text key) {
  connectingTextEnglish = tx(key, 1);
  connectingTextTurkish = tx(key, 0);
  connectingText = english != 0 ? connectingTextEnglish : connectingTextTurkish;
}

void UIRenderer::setPresence(const std::vector<std::pair<std::string, bool>>& marks) {
  connectionHistory.setPresence(marks);
  for (const auto& [partner, online] : marks) {
    // A partner reported offline is recorded too, once per id. That lets presenceKnown() tell
    // "answered, offline" from "no answer yet".
    if (!presenceKnown(partner)) presenceAnswered.push_back(partner);
  }
  invalidate();
}

// Says whether a mark has ever arrived for this partner, not whether the partner is online.
bool UIRenderer::presenceKnown(const std::string& partnerId) const {
  return std::find(presenceAnswered.begin(), presenceAnswered.end(), partnerId) !=
         presenceAnswered.end();
}

void UIRenderer::setInputBlockEscaped(bool escaped) {
  if (inputBlockEscaped == escaped) return;
  inputBlockEscaped = escaped;
  invalidate();
}

void UIRenderer::setOwnIdDisplay(const std::string& text) {
  ownIdDisplay = text;
  invalidate();
}

void UIRenderer::setOwnId(const std::string& text) {
  ownId = text;
  invalidate();
}

// Any nonzero value means English and is stored as 1. The callback runs last, when the shown texts
// are already switched, and it runs even if the language did not change.
void UIRenderer::setEnglish(int value) {
  english = value != 0 ? 1 : 0;
  setUiEnglish(english);
  // Texts shown before the switch are shown again in the new language.
  auto pick = [&](std::string& shown, const std::string& en, const std::string& tr) {
    // A pair with both halves empty marks a text set in one language only, which is left alone. If
    // just one half is empty, the pair still counts and the shown text may become empty.
    if (!en.empty() || !tr.empty()) shown = english != 0 ? en : tr;
  };
  pick(statusText, statusTextEnglish, statusTextTurkish);
  pick(statusMessage, statusMessageEnglish, statusMessageTurkish);
  pick(connectingText, connectingTextEnglish, connectingTextTurkish);
  invalidate();
  if (onLanguageChanged) onLanguageChanged(english);
}

// Returns false and changes nothing when the id is already listed. Otherwise the new session goes
// to the end of the list, and the window's peer name and clock follow it rather than the older
// sessions.
bool UIRenderer::addSession(const std::string& sessionId, const std::string& viewerName,
                            const std::string& viewerCode, const std::string& avatarBase64,
                            const std::string& historyTimestamp, int64_t connectedAt) {
  if (findSession(activeSessions, sessionId) != nullptr) return false;
  ActiveSession session;
  session.sessionId = sessionId;
  session.viewerName = viewerName.empty() ? "Viewer" : viewerName;
  session.viewerCode = viewerCode;
  session.historyTimestamp = historyTimestamp.empty() ? utcIsoStamp(clock_) : historyTimestamp;
  session.avatarBase64 = avatarBase64;
  // A start time of zero or less counts as unknown, and the session clock then starts now.
  session.connectedAt = connectedAt >= 1 ? connectedAt : nowUnix();
  // The picture is decoded only while device resources exist; the base64 text is kept in the
  // session either way.
  if (deviceResources_) {
    session.avatarBitmap = decodeBase64Bitmap(avatarBase64, &session.avatarColour);
  }
  activeSessions.push_back(std::move(session));
  connected = true;
  // The local session has been moved from by now, so its values are read back from the list.
  peerName = activeSessions.back().viewerName;
  connectedSince = activeSessions.back().connectedAt;
  approvalShown = false;
  setStatusText(tx(Text::ConnectedStreaming, 1), tx(Text::ConnectedStreaming, 0));
  host_.setTimer(kSessionClockTimer, kTimerPeriodMs);
  invalidate();
  return true;
}

// An unknown id erases nothing, but the peer name, clock and connection state are still derived
// again from the sessions that remain.
void UIRenderer::removeSession(const std::string& sessionId) {
  // The history entry is updated before the erase, because its timestamp is held in the session
  // being removed.
  if (ActiveSession* s = findSession(activeSessions, sessionId)) {
    if (!s->historyTimestamp.empty()) {
      connectionHistory.updateLastDuration(0, s->historyTimestamp);
    }
  }
  std::erase_if(activeSessions, [&](const ActiveSession& s) { return s.sessionId == sessionId; });
  if (activeSessions.empty()) {
    connected = false;
    peerName.clear();
    viewerProfileName.clear();
    connectedSince = 0;
    setStatusText(tx(Text::ReadyForConnection, 1), tx(Text::ReadyForConnection, 0));
    host_.killTimer(kSessionClockTimer);
  } else {
    // With sessions left, the window shows the one that was added first. If A, B and C joined in
    // that order and C leaves, the name goes from C to A, not to B.
    peerName = activeSessions.front().viewerName;
    connectedSince = activeSessions.front().connectedAt;
  }
  invalidate();
}

// Sets the overall connection state without touching the session list. When value is false, the
// name and start time passed in are discarded again below.
void UIRenderer::setConnected(bool value, const std::string& name, int64_t since) {
  connected = value;
  peerName = name;
  connectedSince = since;
  approvalShown = false;
  if (value) {
    setStatusText(tx(Text::ConnectedStreaming, 1), tx(Text::ConnectedStreaming, 0));
    host_.setTimer(kSessionClockTimer, kTimerPeriodMs);
  } else {
    setStatusText(tx(Text::ReadyForConnection, 1), tx(Text::ReadyForConnection, 0));
    peerName.clear();
    viewerProfileName.clear();
    connectedSince = 0;
    host_.killTimer(kSessionClockTimer);
  }
  invalidate();
}

// Like the other per-session setters, this ignores an unknown id without a repaint, so a late
// update for a removed session does no harm.
void UIRenderer::setSessionInputControl(const std::string& id, bool value) {
  if (ActiveSession* s = findSession(activeSessions, id)) {
    s->inputControl = value;
    invalidate();
  }
}

void UIRenderer::setSessionVideoPaused(const std::string& id, bool value) {
  if (ActiveSession* s = findSession(activeSessions, id)) {
    s->videoPaused = value;
    invalidate();
  }
}

void UIRenderer::setSessionAudioMuted(const std::string& id, bool value) {
  if (ActiveSession* s = findSession(activeSessions, id)) {
    s->audioMuted = value;
    invalidate();
  }
}

void UIRenderer::setSessionFileTransferAllowed(const std::string& id, bool value) {
  if (ActiveSession* s = findSession(activeSessions, id)) {
    s->fileTransferAllowed = value;
    invalidate();
  }
}

void UIRenderer::setSessionRoute(const std::string& id, const std::string& route) {
  // An empty route keeps the last known one.
  if (route.empty()) return;
  if (ActiveSession* s = findSession(activeSessions, id)) {
    s->route = route;
    invalidate();
  }
}

void UIRenderer::setSessionProfile(const std::string& id, const std::string& profileName,
                                   int32_t tier, double mbps, int32_t rttMs) {
  if (ActiveSession* s = findSession(activeSessions, id)) {
    s->profileName = profileName;
    s->tier = tier;
    // Zero or negative figures mean no new measurement, so the previous rate and round-trip time
    // stay. Name and tier are overwritten on every call.
    if (mbps > 0) s->mbps = mbps;
    if (rttMs > 0) s->rttMs = rttMs;
    invalidate();
  }
}

// Describes the first session in the list only. With no sessions, the summary is returned as
// constructed.
SessionSummary UIRenderer::sessionSummary() const {
  SessionSummary summary;
  if (activeSessions.empty()) return summary;
  const ActiveSession& s = activeSessions.front();
  summary.hasSession = true;
  summary.route = s.route.empty() ? "Direct" : s.route;
  summary.profileTier = s.tier;
  // A tier set on the session wins; the profile name is read only when the tier is 0.
  if (s.tier == 0 && !s.profileName.empty()) summary.profileTier = routeQuality(s.profileName);
  summary.mbps = s.mbps;
  summary.rttMs = s.rttMs;
  return summary;
}

// Turns a profile name into a tier from 1 to 10, or 0 if none can be read. "Profile-7" gives 7,
// "WAN-3" gives 3, and a name containing "LAN" gives 10 once both numbered forms have failed.
// Matching is case-sensitive.
int UIRenderer::routeQuality(const std::string& profileName) {
  if (profileName.empty()) return 0;
  if (int tier = tierAfter(profileName, "Profile-")) return tier;
  if (int tier = tierAfter(profileName, "WAN-")) return tier;
  if (profileName.size() > 2 && profileName.find("LAN") != std::string::npos) return 10;
  return 0;
}

// Starts a fresh attempt: flags left by an ended one are cleared and the countdown begins now.
void UIRenderer::showConnectingDialog(const std::string& partnerId) {
  connectingShown = true;
  connectingEnded = false;
  connectingError = false;
  connectingPeerId = partnerId;
  setConnectingTexts(Text::Connecting);
  connectingStartedAt = nowUnix();
  commitFocusedField();
  host_.setTimer(kConnectTimer, kTimerPeriodMs);
  invalidate();
}

void UIRenderer::setConnectingText(const std::string& text) {
  if (!connectingShown) return;
  // Without emptying the pair, the next language switch would replace this text with the previous
  // one.
  connectingTextEnglish.clear();
  connectingTextTurkish.clear();
  connectingText = text;
  invalidate();
}

void UIRenderer::showPasswordPrompt() {
  passwordPrompt = true;
  passwordInput.clear();
  wrongPassword = false;
  setConnectingTexts(Text::EnterPassword);
  // Restarts the countdown but does not stop it, so an unanswered prompt can still time out.
  restartConnectCountdown();
  focusedFieldId = hit::kPasswordField;
  invalidate();
}

// Same as showPasswordPrompt() apart from the flag and the text: the rejected input is wiped and
// the field gets the focus again.
void UIRenderer::showWrongPassword() {
  passwordPrompt = true;
  passwordInput.clear();
  wrongPassword = true;
  setConnectingTexts(Text::WrongPassword);
  restartConnectCountdown();
  focusedFieldId = hit::kPasswordField;
  invalidate();
}

// The time the user spends typing a password is not the partner's time to answer: each prompt,
// and each password sent, starts the countdown afresh.
void UIRenderer::restartConnectCountdown() {
  if (connectingShown) connectingStartedAt = nowUnix();
}

void UIRenderer::setConnectingError(bool value) {
  connectingError = value;
  invalidate();
}

void UIRenderer::setPartnerAvatar(const std::string& partnerId, const std::string& avatarBase64) {
  if (!connectingShown) return;
  EdgeColour colour;
  // If decoding fails, a picture and colour stored earlier for this partner are kept.
  if (std::optional<Bitmap> picture = decodeBase64Bitmap(avatarBase64, &colour)) {
    partnerAvatars[partnerId] = *picture;
    partnerAvatarColours[partnerId] = colour;
  }
  invalidate();
}

// Ends the attempt but leaves connectingShown set, so the reason stays on screen until
// dismissConnectingDialog() hides it.
void UIRenderer::endConnectingDialog(const std::string& englishReason,
                                     const std::string& turkishReason) {
  if (!connectingShown) return;
  passwordPrompt = false;
  wrongPassword = false;
  passwordInput.clear();
  connectingError = true;
  connectingEnded = true;
  connectingTextEnglish = englishReason;
  connectingTextTurkish = turkishReason;
  connectingText = english != 0 ? englishReason : turkishReason;
  connectingStartedAt = 0;  // nothing counts down for an attempt that is over
  // The password field goes away with the prompt, so it must not keep the focus. Focus on another
  // field is left alone.
  if (focusedFieldId == hit::kPasswordField) focusedFieldId = -1;
  host_.killTimer(kConnectTimer);
  invalidate();
}

void UIRenderer::dismissConnectingDialog() {
  connectingShown = false;
  passwordPrompt = false;
  wrongPassword = false;
  connectingError = false;
  connectingEnded = false;
  passwordInput.clear();
  // Only dismissing forgets the partner id; endConnectingDialog() keeps it along with the reason.
  connectingPeerId.clear();
  connectingText.clear();
  connectingStartedAt = 0;
  if (focusedFieldId == hit::kPasswordField) focusedFieldId = -1;
  host_.killTimer(kConnectTimer);
  invalidate();
}

bool UIRenderer::connectingTimedOut() const {
  // A start time of 0 means that no countdown is running, as after endConnectingDialog().
  if (!connectingShown || connectingStartedAt == 0) return false;
  double elapsed =
      static_cast<double>(clock_.wallMs()) / 1000.0 - static_cast<double>(connectingStartedAt);
  return elapsed >= kDialogTimeoutSeconds;
}

bool UIRenderer::approvalTimedOut() const {
  if (!approvalShown || approvalShownAt == 0) return false;
  double elapsed =
      static_cast<double>(clock_.wallMs()) / 1000.0 - static_cast<double>(approvalShownAt);
  return elapsed >= kDialogTimeoutSeconds;
}

// Copies the stored settings into the editable set. Any language other than "en" selects Turkish.
// Unlike setEnglish(), this neither switches texts already shown nor calls onLanguageChanged.
void UIRenderer::loadSettingsIntoUi() {
  ui = appSettings.data;
  english = appSettings.data.language == "en" ? 1 : 0;
  setUiEnglish(english);
}

void UIRenderer::saveSettingsFromUi() {
  // The language is taken from the live english flag, not from the copy in ui, which setEnglish()
  // does not update.
  SettingsData data = ui;
  data.language = english == 1 ? "en" : "tr";
  // Secrets the UI does not edit keep their stored form.
  data.keptProtectedPassword = appSettings.data.keptProtectedPassword;
  appSettings.data = data;
  // A failed save is only logged: the new settings are already in memory, and the autostart step
  // and the callback still run.
  if (!appSettings.save()) QLOG(1, "UI", "Settings could not be saved");
  if (!setAutostart(ui.startWithWindows, executablePath)) {
    QLOG(1, "UI", "Autostart entry could not be %s", ui.startWithWindows ? "written" : "removed");
  }
  if (onSettingsSaved) onSettingsSaved();
}

std::string UIRenderer::serverHost() const { return serverHostOrDefault(ui.serverHost); }

std::string UIRenderer::serverPort() const { return serverPortOrDefault(ui.serverPort); }

bool UIRenderer::serverUsesTls() const { return webApiNeedsTls(serverHost(), serverPort()); }

// The advertisement picture and impression go to the server's web API: in clear only to this
// machine and its network (address literals; a name is not looked up on the GUI thread).
bool webApiNeedsTls(const std::string& host, const std::string& port) {
  return port == "443" || !isLocalAddress(host);
}

// True for loopback, private, link-local and unique-local address literals and "localhost":
// places a plain connection does not leave.
bool isLocalAddress(const std::string& host) {
  std::string h = host;
  // Brackets around an IPv6 literal are removed first, so "[::1]" matches like "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h == "::1") return true;
  if (h.rfind("fc", 0) == 0 || h.rfind("fd", 0) == 0 || h.rfind("fe80:", 0) == 0) {
    // The colon separates an IPv6 literal such as "fd12::1" from a host name that merely begins
    // with the same letters.
    return h.find(':') != std::string::npos;
  }
  int a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(h.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) != 4) return false;
  if (a < 0 || a > 255 || b < 0 || b > 255 || c < 0 || c > 255 || d < 0 || d > 255) return false;
  return a == 127 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254);
}

std::string UIRenderer::signalingUrl() const {
  // The link carries the password hash, which a replayer can use: it is encrypted (wss://,
  // certificates checked by the client) for every server beyond this machine and its network.
  // Port 443 always means wss://. A server on this machine or the local network (loopback,
  // private and link-local addresses, ".local" and single-label names) keeps the scheme of its
  // port; QUENDIX_SIGNALING_ALLOW_PLAIN=1 does the same for the others, with a warning.
  const std::string host = serverHost();
  std::string lower = host;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A fully qualified name may end in a dot. Dropping it lets "nas.local." match the suffix test
  // and "nas." count as a single label.
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  // Colons or nothing but digits and dots mean an address. Without this test, "2001:db8::1" or a
  // plain number, having no dot, would pass as a single-label local name.
  const bool addressLiteral = lower.find(':') != std::string::npos ||
                              lower.find_first_not_of("0123456789.") == std::string::npos;
  const bool local = isLocalAddress(host) ||
                     (lower.size() > 6 && lower.compare(lower.size() - 6, 6, ".local") == 0) ||
                     (!addressLiteral && !lower.empty() && lower.find('.') == std::string::npos);
  const bool plainAllowed =
      local || envFlagOn(platform::systemEnv().get("QUENDIX_SIGNALING_ALLOW_PLAIN"));
  const bool tls = serverPort() == "443" || !plainAllowed;
  std::string url = std::string(tls ? "wss://" : "ws://") + host + ":" + serverPort();
  // Only the last URL warned about is remembered, so repeated calls with the same server log once,
  // and changing the server logs again.
  if (!tls && !local && url != warnedPlainUrl_) {
    warnedPlainUrl_ = url;
    QLOG(1, "UI", "Signaling over plain ws:// to a public address: %s", url.c_str());
  }
  return url;
}

}  // namespace quendix::ui
