/*
 * Connects the abstract MenuController, on which runMenuCommand works, to a live session, so that
 * the commands themselves need no knowledge of the real controller.
 */
#pragma once
// The session's ViewerController as the menu commands see it.
#include "viewer_windows/MenuCommands.h"

namespace quendix::viewer_windows {

// Holds only a reference and owns nothing, so destroying a target leaves the session untouched,
// and several targets may stand for the same controller.
class ControllerMenuTarget final : public MenuController {
 public:
  // `controller` must outlive this object.
  explicit ControllerMenuTarget(viewer::ViewerController& controller) : c_(controller) {}

  [[nodiscard]] bool connected() const override;
  [[nodiscard]] bool canSendRemoteInput() const override;
  [[nodiscard]] bool isFileTransferAllowed() const override;
  [[nodiscard]] bool matchResolutionOn() const override;
  void setMatchResolution(bool on) override;
  [[nodiscard]] bool showRemoteCursor() const override;
  void setShowCursor(bool show) override;
  [[nodiscard]] bool blockRemoteInput() const override;
  void setBlockInput(bool enable) override;
  [[nodiscard]] bool blankScreen() const override;
  void setBlankScreen(bool enable) override;
  void switchScreen(int displayIndex) override;
  void sendJson(const nlohmann::json& message) override;
  void sendSpecialKey(const std::string& key) override;
  void sendKey(bool down, uint32_t vk, const std::string& code) override;
  void disconnect() override;
  // Replaces the null default of the base class; the file-transfer, clipboard and report seams are
  // handed this pointer.
  [[nodiscard]] viewer::ViewerController* native() override { return &c_; }

 private:
  viewer::ViewerController& c_;
};

}  // namespace quendix::viewer_windows
