#pragma once
// What the session menu commands reach beyond the session's controller: the file-transfer
// window, clipboard synchronisation, the process-wide remote-audio choice and the problem
// report. The application wires them; tests and not-yet-built features use fakes. GUI thread.
#include <string>
#include <vector>

namespace quendix::viewer {
class ViewerController;
}
namespace quendix::platform::gui {
class Window;
}

namespace quendix::viewer_windows {

// The one file-transfer window of the process.
class FileTransferWindows {
 public:
  virtual ~FileTransferWindows() = default;
  // Deletes the open window, whichever controller it belongs to.
  virtual void closeAny() = 0;
  // Shows the window for `controller` (another controller's is deleted first, an open one of
  // this controller is brought to the front) with `owner` as its owner.
  virtual void show(viewer::ViewerController* controller, platform::gui::Window* owner,
                    bool english) = 0;
};

// The per-session clipboard synchronisation switch.
class ClipboardSync {
 public:
  virtual ~ClipboardSync() = default;
  [[nodiscard]] virtual bool on(viewer::ViewerController* controller) const = 0;
  virtual void set(viewer::ViewerController* controller, bool on) = 0;
};

// The process-wide remote-audio state of the viewer sessions.
class RemoteAudioChoice {
 public:
  struct Device {
    std::string id;
    std::string name;  // UTF-8
    bool isDefault = false;
  };
  virtual ~RemoteAudioChoice() = default;
  [[nodiscard]] virtual std::vector<Device> devices() const = 0;
  [[nodiscard]] virtual std::string chosenDeviceId() const = 0;
  [[nodiscard]] virtual bool active() const = 0;
  // Remote audio runs from `deviceId`; an empty id with false turns it off.
  virtual void setChoice(bool active, std::string deviceId) = 0;
};

// The user's problem report from a viewer window.
class ProblemReport {
 public:
  virtual ~ProblemReport() = default;
  // The modal prompt; the user's text, empty when cancelled.
  [[nodiscard]] virtual std::string prompt(platform::gui::Window* owner, bool english) = 0;
  // Builds and sends the report with the connection facts of `controller` (may be null).
  virtual void start(platform::gui::Window* owner, const std::string& role,
                     const std::string& source, const std::string& text, bool english,
                     viewer::ViewerController* controller) = 0;
};

// The seams one command run reaches; any may be null (the command then does its other steps).
struct MenuSeams {
  FileTransferWindows* fileTransfer = nullptr;
  ClipboardSync* clipboard = nullptr;
  RemoteAudioChoice* audio = nullptr;
  ProblemReport* report = nullptr;
};

}  // namespace quendix::viewer_windows
