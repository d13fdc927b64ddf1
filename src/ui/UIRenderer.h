#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/AddressBook.h"
#include "foundation/AppSettings.h"
#include "foundation/ConnectionHistory.h"
#include "platform/Clock.h"
#include "platform/draw/Bitmap.h"
#include "platform/draw/Canvas.h"
#include "ui/Pictures.h"
#include "ui/WindowHost.h"

namespace quendix::platform::draw {
class FontSystem;
}

namespace quendix::ui {

enum class Text;

class AdService;

using platform::draw::Bitmap;
using platform::draw::Canvas;
using platform::draw::Colour;
using platform::draw::RectF;
using platform::draw::TextFormat;

// The process-wide language flag (1 English, 0 Turkish). Viewer windows read it from any
// thread; UIRenderer::setEnglish writes it together with its own copy.
int uiEnglish();
// Sets the process-wide flag; only the renderer's language changes call it.
void setUiEnglish(int english);

// A rectangle pushed while painting; a click is resolved against the last frame's list, the
// last pushed rectangle under the mouse winning.
struct HitRect {
  RectF rect;
  int id = 0;
  int kind = 0;  // kPlain, kClickable, kTextField
  static constexpr int kPlain = 0;
  static constexpr int kClickable = 1;
  static constexpr int kTextField = 2;
};

// One viewer connected to this computer (through the companion service).
struct ActiveSession {
  std::string sessionId;
  std::string viewerName;  // "Viewer" when given empty
  std::string viewerCode;
  std::string profileName;
  std::string route = "Direct";
  double mbps = 0;
  int32_t rttMs = 0;
  int32_t tier = 0;
  std::string historyTimestamp;
  std::string avatarBase64;
  std::optional<Bitmap> avatarBitmap;
  EdgeColour avatarColour;
  int64_t connectedAt = 0;  // Unix seconds
  bool inputControl = true;
  bool videoPaused = false;
  bool audioMuted = false;
  bool fileTransferAllowed = true;
};

// Loopback, private, link-local or unique-local address literal, or "localhost".
bool isLocalAddress(const std::string& host);
// Whether the server's web API at host:port is reached over https.
bool webApiNeedsTls(const std::string& host, const std::string& port);

// The name this device gives its partners: the nickname when "Display Name" says Nickname and
// one is set, otherwise the computer's name.
[[nodiscard]] std::string displayNameFor(const SettingsData& settings,
                                         const std::string& computerName);

// A partner ID as the devices have them (nine digits), not a name a viewer gave in its place.
[[nodiscard]] bool isDeviceId(std::string_view text);

// The Session Log's duration of a record: the running time while its session runs
// (`liveSince`, Unix seconds, above 0), the recorded time once it ended, and a dash for an
// attempt that never became a session.
[[nodiscard]] std::string sessionLogDuration(int32_t durationSec, int64_t liveSince,
                                             int64_t nowUnix);

// A viewer row's detail line: "Direct - P7 - 12.5 Mbps - 23 ms - 00:05:12".
std::string sessionDetailLine(const ActiveSession& session, int tier, int64_t nowUnix,
                              int english = 1);

// The advertisement that may come with an approval request; an empty id means none.
struct AdInfo {
  std::string id;
  std::string title;
  std::string imageUrl;
  std::string clickUrl;
  int32_t durationSec = 0;
};

struct SessionSummary {
  bool hasSession = false;
  std::string route;
  int32_t profileTier = 0;
  double mbps = 0;
  int32_t rttMs = 0;
};

// Scroll offset of a page and the content height its last frame measured.
struct ScrollState {
  float offset = 0;
  float content = 0;
};

// The whole client area of the main window: draws every frame onto a Canvas, keeps the hit
// rectangles, turns mouse and keyboard input into actions, and holds what the application
// controller shows through the state operations. GUI thread only; one per process.
//
// Repaints: every change sets a dirty flag and, when the flag was clear, asks the host for one
// repaint. The host calls render() while needsRender() is true; a still window is not redrawn.
class UIRenderer {
 public:
  // Callback slots, filled by the main window; a slot is called only when set.
  std::function<void(const std::string& passwordUtf8)> onPasswordSubmit;
  std::function<void(const std::string& partnerId)> onConnect;
  std::function<void()> onApprove;
  std::function<void()> onReject;
  std::function<void(const std::string& adId, const std::string& eventType,
                     const std::string& deviceCode)>
      onAdEvent;
  std::function<void(const std::string& signalingUrl)> onServerChanged;
  std::function<void()> onDisconnectAll;
  std::function<void()> onCancelConnect;
  std::function<void(const std::string& sessionId)> onDisconnectSession;
  std::function<void(const std::string& sessionId)> onToggleInput;
  std::function<void(const std::string& sessionId)> onToggleVideo;
  std::function<void(const std::string& sessionId)> onToggleAudio;
  std::function<void(const std::string& sessionId)> onToggleFileTransfer;
  std::function<void(int page)> onPageChanged;
  std::function<void()> onSettingsSaved;
  // The start (Unix seconds) of the running outgoing session whose history record has this
  // time stamp; 0 when none runs.
  std::function<int64_t(const std::string& timestamp)> outgoingSessionSince;
  // After the language switch (its new value), for the windows that draw their own texts.
  std::function<void(int english)> onLanguageChanged;
  std::function<void(bool separate)> onMultiMonitorToggled;
  std::function<void()> onUpdateClicked;
  std::function<void()> onReportProblem;
  // The Dashboard's "Allow input block again" button (shown while inputBlockEscaped).
  std::function<void()> onAllowInputBlock;

  // `host` and `clock` must outlive the renderer; `fonts` (may be null: texts then use the
  // system's fonts and nothing is registered) too. Loads the stores and the settings.
  UIRenderer(WindowHost& host, const platform::Clock& clock,
             platform::draw::FontSystem* fonts = nullptr);
  ~UIRenderer();
  UIRenderer(const UIRenderer&) = delete;
  UIRenderer& operator=(const UIRenderer&) = delete;

  // The client size; called once after construction. Always true on Linux (no factories).
  bool init(int clientWidth, int clientHeight);
  // Fonts, text formats, logo and profile picture, once; discard drops them (recreated by the
  // next frame).
  void createDeviceResources();
  void discardDeviceResources();
  [[nodiscard]] bool hasDeviceResources() const { return deviceResources_; }

  // One whole frame onto `canvas` (of the client size); clears the dirty flag.
  void render(Canvas& canvas);
  void resize(int width, int height);
  // Marks the window for a repaint (state changes, timer ticks, the main window's own needs).
  void invalidate();
  [[nodiscard]] bool needsRender() const { return dirty_; }

  void addClickRect(const RectF& rect, int id);
  void addTextFieldRect(const RectF& rect, int id);
  void addHitRect(const RectF& rect, int id);
  [[nodiscard]] const std::vector<HitRect>& hitRects() const { return hitRects_; }
  // The id under (x, y) in the last frame, 0 for none; `kind` gets its kind.
  [[nodiscard]] int hitTest(float x, float y, int* kind = nullptr) const;
  // The id a mouse-down acts on: while a dialog is open only the rectangles pushed from the
  // first overlay on count, so the dimmed page under it cannot act.
  [[nodiscard]] int clickHitTest(float x, float y) const;

  float measureTextWidth(Canvas& canvas, const std::string& text, const TextFormat* format);

  // Input, in client coordinates (signed: a captured drag may leave the window).
  void onMouseDown(int x, int y);
  void onMouseMove(int x, int y);
  void onMouseUp(int x, int y);
  void onMouseWheel(int delta);  // positive: away from the user (scroll up)
  void onDoubleClick(int x, int y);
  // One code point typed, or a control code: 1 Ctrl+A, 8 Backspace, 9 Tab, 10/13 Enter,
  // 22 Ctrl+V, 27 Escape.
  void onChar(char32_t character);

  // State operations of the application controller.
  // A text in one language stays as given; one given in both follows the language switch.
  void setStatusMessage(const std::string& text, int kind);
  void setStatusMessage(const std::string& english, const std::string& turkish, int kind);
  void setStatusText(const std::string& text);
  void setStatusText(const std::string& english, const std::string& turkish);
  // The host status line as a warning (host mode lost or unavailable): drawn in the warning
  // colour, and the status bar says "Offline" instead of "Online". Any other status text ends it.
  void setStatusWarning(const std::string& english, const std::string& turkish);
  // The host user's escape chord ended viewers' input blocking (true) or blocking is allowed
  // again (false): the Dashboard shows or hides the button that allows it again.
  void setInputBlockEscaped(bool escaped);
  // How many of this program's viewer sessions show their host: while any does, the program
  // reaches its server, so the status bar says "Online" even without the service.
  void setLiveViewerSessions(int count);
  // Presence results for partners (ID, online): kept in the history; a partner no result named
  // yet (viewer-only mode asks nobody) is drawn as unknown, not as offline.
  void setPresence(const std::vector<std::pair<std::string, bool>>& marks);
  [[nodiscard]] bool presenceKnown(const std::string& partnerId) const;
  void setOwnIdDisplay(const std::string& text);
  void setOwnId(const std::string& text);
  void setEnglish(int english);

  bool addSession(const std::string& sessionId, const std::string& viewerName,
                  const std::string& viewerCode, const std::string& avatarBase64,
                  const std::string& historyTimestamp, int64_t connectedAt);
  void removeSession(const std::string& sessionId);
  void setConnected(bool connected, const std::string& peerName, int64_t connectedSince);
  void setSessionInputControl(const std::string& sessionId, bool value);
  void setSessionVideoPaused(const std::string& sessionId, bool value);
  void setSessionAudioMuted(const std::string& sessionId, bool value);
  void setSessionFileTransferAllowed(const std::string& sessionId, bool value);
  void setSessionRoute(const std::string& sessionId, const std::string& route);
  void setSessionProfile(const std::string& sessionId, const std::string& profileName, int32_t tier,
                         double mbps, int32_t rttMs);
  [[nodiscard]] SessionSummary sessionSummary() const;
  static int routeQuality(const std::string& profileName);

  void showConnectingDialog(const std::string& partnerId);
  void setConnectingText(const std::string& text);
  void showPasswordPrompt();
  void showWrongPassword();
  void setConnectingError(bool value);
  void setPartnerAvatar(const std::string& partnerId, const std::string& avatarBase64);
  void dismissConnectingDialog();
  // The attempt is over for the reason given in both languages: the dialog stays over the page,
  // saying why, with Close in place of Cancel and without the countdown.
  void endConnectingDialog(const std::string& englishReason, const std::string& turkishReason);
  [[nodiscard]] bool connectingTimedOut() const;
  // Opens the Connection Request dialog (drawn, with its advertisement picture, by the
  // approval dialog's own code) and brings the window to the front.
  void showApprovalDialog(const std::string& viewerName, const std::string& avatarBase64,
                          const AdInfo& ad);
  void dismissApprovalDialog();
  [[nodiscard]] bool approvalTimedOut() const;
  // GUI thread: the advertisement picture of request `sequence` (empty when its download
  // failed). A stale sequence is dropped; the bytes are decoded under the picture limits.
  void onAdImageDownloaded(int32_t sequence, std::vector<std::byte> bytes);

  // Leaves the focused text field as a click elsewhere would: a settings field's text is saved
  // (and a changed server announced). The main window calls it before it closes.
  void commitFocusedField();
  // Shows page `page` (0 Dashboard .. 9 About) as its sidebar item does, leaving the focused
  // field first.
  void showPage(int page);

  void loadSettingsIntoUi();
  // Saves the settings, then writes (setting on) or removes (off) the autostart entry that
  // runs `executablePath`.
  void saveSettingsFromUi();
  std::string executablePath;  // the program the autostart entry runs

  [[nodiscard]] std::string serverHost() const;
  [[nodiscard]] std::string serverPort() const;
  [[nodiscard]] bool serverUsesTls() const;
  [[nodiscard]] std::string signalingUrl() const;

  // Timer ids armed by the state operations.
  static constexpr int kSessionClockTimer = 1;
  static constexpr int kApprovalTimer = 2;
  static constexpr int kConnectTimer = 3;
  static constexpr int kTimerPeriodMs = 1000;

  // ---- State, read by the main window and the tests; changed through the operations above.
  int clientWidth = 1000;
  int clientHeight = 800;
  int currentPage = 0;  // 0 Dashboard .. 9 About
  int hoveredNavIndex = -1;
  int hoverId = -1;
  int focusedFieldId = -1;
  bool selectAll = false;

  std::string ownIdDisplay = "---";
  std::string ownId;
  std::string statusText = "Connecting...";
  bool statusTextWarning = false;
  bool inputBlockEscaped = false;
  int32_t updateState = 0;
  std::string updateVersion;
  int32_t updateProgress = 0;
  std::string updateError;
  std::string updateNotes;

  bool connected = false;
  std::string peerName;
  int64_t connectedSince = 0;
  std::vector<ActiveSession> activeSessions;

  bool approvalShown = false;
  bool approveAudio = true, approveInput = true, approveVideo = true, approveFileTransfer = true;
  std::string approvalViewerName;
  std::optional<Bitmap> approvalAvatar;
  EdgeColour approvalAvatarColour;
  int64_t approvalShownAt = 0;
  AdInfo ad;
  bool adActive = false;
  int64_t adImpressionAt = 0;
  int32_t adRequestSeq = 0;
  std::optional<Bitmap> adBitmap;
  bool adDownloadBusy = false;  // "..." in the picture box
  bool adImageReady = false;
  // Downloads the advertisement pictures and sends the events; set by the main window, none
  // in tests that do not need it. Destroyed with the renderer (its workers joined).
  std::unique_ptr<AdService> adService;

  bool connectingShown = false;
  std::string connectingText = "Connecting...";
  // The both-language forms of the status line, the message under the ID field and the
  // Connecting dialog's text; empty when the text was given in one language only.
  std::string statusTextEnglish = "Connecting...", statusTextTurkish = "Bağlanıyor...";
  std::string statusMessageEnglish, statusMessageTurkish;
  std::string connectingTextEnglish = "Connecting...", connectingTextTurkish = "Bağlanıyor...";
  bool passwordPrompt = false;
  std::string passwordInput;
  bool wrongPassword = false;
  bool connectingError = false;
  bool connectingEnded = false;  // the attempt is over; the dialog only tells why
  int liveViewerSessions = 0;
  std::string connectingPeerId;
  int64_t connectingStartedAt = 0;

  std::string remoteIdInput;
  std::string statusMessage;
  int64_t idCopiedUntil = 0;      // steady-clock nanoseconds
  int32_t statusMessageKind = 0;  // 0 progress, 1 success, 2 error, 3 warning

  bool deviceDialogShown = false;
  int32_t deviceEditIndex = -1;
  std::string deviceLabelInput, deviceIdInput, devicePasswordInput;

  AddressBook addressBook;
  ConnectionHistory connectionHistory;
  // Partners a presence result has named (memory only).
  std::vector<std::string> presenceAnswered;
  AppSettings appSettings;
  // The UI copies of the settings (loadSettingsIntoUi / saveSettingsFromUi).
  SettingsData ui;

  std::optional<Bitmap> profilePhoto;
  EdgeColour profilePhotoColour;
  // The last file chosen as the photo was no picture: the Identity page says so until the page
  // is left or another choice is made.
  bool profilePhotoRefused = false;
  std::string lastPictureFolder;  // where the last profile picture was chosen; empty: none yet
  int english = 0;
  std::string viewerProfileName;
  int openDropdownId = -1;
  RectF dropdownAnchor;
  ScrollState dashboardScroll, settingsScroll, recentScroll, sessionLogScroll, addressBookScroll,
      accountScroll;
  bool recentGridView = true;
  std::map<std::string, Bitmap> partnerAvatars;
  std::map<std::string, EdgeColour> partnerAvatarColours;

  bool scrollDrag = false;
  float scrollDragStartY = 0;
  float scrollDragStartOffset = 0;
  ScrollState* scrollDragTarget = nullptr;
  float scrollDragViewport = 0;

  // ---- Pages and dialogs beyond the Dashboard (display cache, avatar inset flags).
  // One display the recording list offers; `index` is what "recordingDisplayIndex" stores.
  struct DisplayChoice {
    int32_t index = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool primary = false;
  };
  // Lists the attached displays; set by the main window (unset: none are offered).
  std::function<std::vector<DisplayChoice>()> displayLister;
  std::vector<DisplayChoice> displayChoices;
  int64_t displayChoicesTime = 0;  // steady ms of the last refresh
  // Whether a cached partner avatar is drawn inset on its colour (beside partnerAvatars).
  std::map<std::string, bool> partnerAvatarInset;
  // Asks `displayLister` again when the cache is empty or older than five seconds.
  void refreshDisplayChoices();
  // "2 - 1920x1080", " *" appended for the primary display.
  static std::string displayChoiceText(const DisplayChoice& display);
  // The items (text, value) of the dropdown `id`; empty for an unknown id.
  std::vector<std::pair<std::string, int>> dropdownItems(int id);

  // Text formats, made by createDeviceResources().
  struct Formats {
    TextFormat title, heading, body, small, idDisplay, icon, iconSmall, iconTiny;
  };
  [[nodiscard]] const Formats& formats() const { return formats_; }
  [[nodiscard]] const std::optional<Bitmap>& logoBitmap() const { return logo_; }

  static constexpr int kFormatTitle = 1, kFormatHeading = 2, kFormatBody = 3, kFormatSmall = 4,
                       kFormatIdDisplay = 5, kFormatIcon = 6, kFormatIconSmall = 7,
                       kFormatIconTiny = 8;

 private:
  // Drawing (UIRendererDraw.cpp, Chrome.cpp, DashboardPage.cpp, ConnectingDialog.cpp).
  void drawTitleBar(Canvas& c);
  void drawSidebar(Canvas& c);
  void drawStatusBar(Canvas& c);
  void drawDashboardPage(Canvas& c);
  void drawConnectingDialog(Canvas& c);
  void drawApprovalDialog(Canvas& c);  // ApprovalDialog.cpp
  void approvalDialogClick(int id);
  void setConnectingTexts(Text key);
  void restartConnectCountdown();
  // The start of the session that still runs under this history record; 0 when none does.
  [[nodiscard]] int64_t runningSince(const ConnectionRecord& record) const;
  void drawButton(Canvas& c, const RectF& r, const char* label, bool primary, int id);
  void drawCard(Canvas& c, const RectF& r);
  void drawTextField(Canvas& c, const RectF& r, const char* placeholder, const std::string& value,
                     int id, bool focused);
  void drawCircularBitmap(Canvas& c, const Bitmap* bitmap, float x, float y, float d,
                          Colour background, bool inset);
  void drawLanguageFlag(Canvas& c, float x, float y, float w, float h, int englishFlag);
  [[nodiscard]] bool caretVisible() const;
  // ---- Pages and dialogs beyond the Dashboard (one file each).
  void drawRecentPage(Canvas& c);
  void drawSessionLogPage(Canvas& c);
  void drawAddressBookPage(Canvas& c);
  void drawSecurityPage(Canvas& c);
  void drawSettingsPage(Canvas& c);
  void drawIdentityPage(Canvas& c);
  void drawAccountPage(Canvas& c);
  void drawUpdatesPage(Canvas& c);
  void drawAboutPage(Canvas& c);
  void drawDeviceDialog(Canvas& c);
  void drawDropdownList(Canvas& c);
  void drawDropdownField(Canvas& c, const RectF& r, const std::string& value, int id);
  // A labelled switch row 40 high; returns the switch's rectangle (the caller pushes its id).
  RectF drawToggleRow(Canvas& c, float x, float y, float width, bool on, const char* label);
  // A settings-style card: frame, section title, subtitle and divider.
  void drawSectionCard(Canvas& c, const RectF& card, const char* title, const char* subtitle);
  void drawScrollbar(Canvas& c, const ScrollState& scroll, float top, float bottom, float minThumb,
                     int id);
  void drawPartnerAvatar(Canvas& c, const std::string& partnerId, const std::string& shownName,
                         float x, float y, float d, const TextFormat* initialFormat);
  void drawIconButton(Canvas& c, const RectF& r, const char* glyph, int id);

  // Input helpers (UIRendererInput.cpp).
  void validateAndConnect(bool fromEnterKey);
  // Saves what settings field `field` holds once it has lost the focus; others need nothing.
  void leftField(int field);
  void submitPassword();
  std::string* fieldValue(int id);
  [[nodiscard]] int fieldMaxLength(int id) const;
  [[nodiscard]] static bool digitField(int id);
  void applyDropdownItem(int itemIndex);
  void actOnId(int id, bool& stop);
  [[nodiscard]] ScrollState* pageScroll(int page, float* margin);
  [[nodiscard]] std::vector<std::string> recentPartners() const;
  void openDeviceDialog(int index);
  void saveDeviceDialog();
  void deleteDeviceEntry();
  void closeDeviceDialog();
  void copyOwnId();
  void flipAndSave(bool& value);
  void chooseRecordingFolder();
  void openLogFolder();
  void chooseProfilePicture();

  [[nodiscard]] int64_t nowUnix() const { return clock_.wallMs() / 1000; }

  WindowHost& host_;
  const platform::Clock& clock_;
  platform::draw::FontSystem* fonts_;
  std::vector<HitRect> hitRects_;
  size_t overlayHitStart_ = 0;  // index of the first rectangle pushed by an overlay
  bool dirty_ = false;
  bool deviceResources_ = false;
  bool fontsRegistered_ = false;
  Formats formats_;
  std::optional<Bitmap> logo_;
  int renderCount_ = 0;
  mutable std::string warnedPlainUrl_;
};

}  // namespace quendix::ui
