#pragma once

// The ids of the main window's hit rectangles: the only link between what a page draws and
// what a click does. Several controls of different pages once shared ids; each has its own
// range here, so a click acts on the control that was drawn and nothing else.
namespace quendix::ui::hit {

inline constexpr int kNone = 0;
inline constexpr int kNavFirst = 100;  // 100 + page index (107 is never drawn)
inline constexpr int kNavLast = 109;
inline constexpr int kConnect = 200;
inline constexpr int kApprove = 202;
inline constexpr int kReject = 203;
inline constexpr int kCopyOwnId = 204;
inline constexpr int kAdOrViewSwitch = 206;  // the approval dialog's ad; else Recent's view switch
inline constexpr int kPartnerIdField = 301;
inline constexpr int kServerHostField = 310;
inline constexpr int kServerPortField = 312;
inline constexpr int kProxyHostField = 313;
inline constexpr int kProxyPortField = 314;
inline constexpr int kShowRemoteCursor = 315;
inline constexpr int kMatchRemoteResolution = 316;
inline constexpr int kClipboardSync = 317;
inline constexpr int kBlockRemoteInput = 318;
inline constexpr int kAutoLockOnDisconnect = 319;
inline constexpr int kBlankScreen = 320;
inline constexpr int kIpWhitelistField = 321;
inline constexpr int kStartWithSystem = 322;
inline constexpr int kAutoRecord = 327;
inline constexpr int kRecordingPathField = 328;
inline constexpr int kAudioStreaming = 329;
inline constexpr int kAddDevice = 350;
inline constexpr int kUnattendedEnabled = 380;
inline constexpr int kUnattendedPasswordField = 381;
inline constexpr int kLanguageSwitch = 400;
inline constexpr int kDeviceLabelField = 410;
inline constexpr int kDeviceIdField = 411;
inline constexpr int kDevicePasswordField = 414;
inline constexpr int kDeviceSave = 420;
inline constexpr int kDeviceCancel = 421;
inline constexpr int kDeviceDelete = 422;
inline constexpr int kDisconnectViewerFirst = 470;  // + viewer index 0..9
inline constexpr int kToggleInputFirst = 480;
inline constexpr int kToggleVideoFirst = 490;
inline constexpr int kCancelConnect = 498;
inline constexpr int kPasswordField = 499;
inline constexpr int kMinimize = 500;
inline constexpr int kMaximize = 501;
inline constexpr int kClose = 502;
// The Connecting dialog's submit button; it once shared 500 with the minimize button.
inline constexpr int kSubmitPassword = 505;
inline constexpr int kToggleAudioFirst = 510;
inline constexpr int kToggleFileTransferFirst = 520;
inline constexpr int kApproveAudio = 530;  // 530..533: the approval dialog's four toggles
inline constexpr int kThumbSessionLog = 550;
inline constexpr int kThumbAddressBook = 551;
inline constexpr int kThumbSettings = 552;
inline constexpr int kThumbAccount = 553;
inline constexpr int kThumbRecent = 554;
inline constexpr int kThumbDashboard = 555;
inline constexpr int kUpdate = 560;
inline constexpr int kBetaChannel = 563;
// Shown on the Dashboard while the host user's escape chord keeps viewers from blocking input.
inline constexpr int kAllowInputBlock = 566;
inline constexpr int kLanguageDropdown = 600;
inline constexpr int kKeyboardModeDropdown = 601;
inline constexpr int kLoggingLevelDropdown = 602;
inline constexpr int kDisplayNameModeDropdown = 603;
inline constexpr int kDropdownItemFirst = 610;  // + item index 0..9
inline constexpr int kMultiMonitor = 630;
inline constexpr int kRecordingFolder = 631;
inline constexpr int kOpenLogs = 632;
inline constexpr int kAllowResolutionChange = 633;
inline constexpr int kReportProblem = 634;
inline constexpr int kNicknameField = 640;
inline constexpr int kChooseProfilePicture = 641;
inline constexpr int kRemoveProfilePicture = 642;
inline constexpr int kRecordingDisplayDropdown = 650;
inline constexpr int kRecentRowFirst = 700;
inline constexpr int kRecentConnectFirst = 800;  // + partner index 0..99
inline constexpr int kRecentRemoveFirst = 900;
// Session Log rows: 700 + record index, up to 1699 for a full history (hover look only).
inline constexpr int kSessionLogRowLast = 1699;
// Address Book cards (hover look only), connect and edit buttons: + entry index 0..99. Above
// the Session Log rows, so a click on a log row never reaches an address-book action.
inline constexpr int kAddressCardFirst = 2000;
inline constexpr int kAddressConnectFirst = 2100;
inline constexpr int kAddressEditFirst = 2200;
inline constexpr int kAddressRows = 100;

}  // namespace quendix::ui::hit
