#pragma once
// The session menu of the viewer window and the SubViewer windows: command ids, the send-key
// table and buildViewerMenu, a pure function of a snapshot of the state the menu shows.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/MenuModel.h"

namespace quendix::viewer {
class ViewerController;
}

namespace quendix::viewer_windows {

namespace menu_id {
inline constexpr int kFullscreen = 40001;
inline constexpr int kDisconnect = 40003;
inline constexpr int kFileTransfer = 40004;
inline constexpr int kMatchResolution = 40005;
inline constexpr int kCtrlAltDel = 40006;
inline constexpr int kShowRemoteCursor = 40007;
inline constexpr int kBlockRemoteInput = 40008;
inline constexpr int kBlankRemoteScreen = 40009;
inline constexpr int kClipboardSync = 40010;
inline constexpr int kRemoteAudioOff = 40011;
inline constexpr int kKeyboardTranslate = 40012;
inline constexpr int kKeyboardCombinations = 40013;
inline constexpr int kReportProblem = 40014;
inline constexpr int kDisplayFirst = 40100;
// Display items past this many are shown but carry no command: their ids would run into the
// send-key and audio ranges.
inline constexpr int kDisplayCommands = 32;
inline constexpr int kSendKeyFirst = 40200;
inline constexpr int kAudioDeviceFirst = 40300;
}  // namespace menu_id

// One row of the Send Key popup; a row without a label is a separator.
struct SendKeyRow {
  const char* label = nullptr;
  uint32_t vk = 0;
  const char* code = nullptr;
};
inline constexpr std::array<SendKeyRow, 18> kSendKeyTable{{
    {"Home", 0x24, "Home"},
    {"End", 0x23, "End"},
    {"Forward Delete", 0x2E, "Delete"},
    {nullptr, 0, nullptr},
    {"Num Lock", 0x90, "NumLock"},
    {"Scroll Lock", 0x91, "ScrollLock"},
    {"Print Scrn", 0x2C, "PrintScreen"},
    {"Pause", 0x13, "Pause"},
    {"Break", 0x03, "Pause"},
    {"Insert", 0x2D, "Insert"},
    {nullptr, 0, nullptr},
    {"F10", 0x79, "F10"},
    {"F11", 0x7A, "F11"},
    {"F12", 0x7B, "F12"},
    {"F13", 0x7C, "F13"},
    {"F14", 0x7D, "F14"},
    {"F15", 0x7E, "F15"},
    {"F16", 0x7F, "F16"},
}};

// What the menu shows, read on the GUI thread just before building.
struct MenuSnapshot {
  bool english = true;
  // The bar of a SubViewer window, or the session in multi-monitor mode: no display list.
  bool multiMonitor = false;

  // The current session's controller (or the current controller without a session).
  struct Current {
    struct Display {
      int width = 0;
      int height = 0;
    };
    std::vector<Display> displays;
    int activeDisplay = 0;
    bool matchResolutionOn = false;
    // From the host's last "resolution-state".
    bool resolutionEnabled = false;
    bool ownerSession = false;
    bool canControlResolution = false;
    bool canRestoreResolution = false;
    std::string ownerViewerName;
    // The host's "reason": "host-policy-disabled" when its user does not allow changes.
    std::string resolutionReason;
    int currentWidth = 0;
    bool showRemoteCursor = false;
    bool clipboardSyncOn = false;
  };
  std::optional<Current> current;

  // The controller the permission-dependent items act on: the SubViewer's session's for a
  // SubViewer bar, else the current one. Without one, input counts as permitted.
  struct Target {
    bool canSendRemoteInput = true;
    bool fileTransferAllowed = true;
    bool blockRemoteInput = false;
    bool blankScreen = false;
    // The host's standing refusals to block its input or blank its screen, one per type; each
    // reason is shown under its item while the item is off.
    struct Refusal {
      std::string type;   // "block-input" or "blank-screen"
      std::string error;  // the host's reason
    };
    std::vector<Refusal> refusals{};
  };
  std::optional<Target> target;
  // A refusal's reason in the bar's language; without it the refusal is not shown.
  std::function<std::string(const std::string& error)> refusalText;

  struct AudioDevice {
    std::string id;
    std::string name;  // UTF-8
    bool isDefault = false;
  };
  std::vector<AudioDevice> audioDevices;
  std::string audioDeviceId;
  bool audioActive = false;

  // The bar's own keyboard mode when 0 or more (a SubViewer's session), else the current
  // session's when there is one, else 0.
  int keyboardModeArg = -1;
  std::optional<int> sessionKeyboardMode;
};

[[nodiscard]] platform::gui::MenuModel buildViewerMenu(const MenuSnapshot& snapshot);

// The controller's standing refusals as the menu shows them.
[[nodiscard]] std::vector<MenuSnapshot::Target::Refusal> menuRefusals(
    viewer::ViewerController& controller);

}  // namespace quendix::viewer_windows
