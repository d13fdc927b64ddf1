#pragma once
// The "Report Problem" prompt: a label, a multi-line field and OK / Cancel. The model holds
// the text, the caret and the focus and turns keys into a result; the window draws it with
// the main window's Canvas. Modal without a nested loop: the owner ignores input while the
// prompt is open and keeps painting; the answer comes back by callback on the GUI thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gui/KeyTranslator.h"

namespace quendix::platform::gui {
class EventLoop;
class Window;
}  // namespace quendix::platform::gui

namespace quendix::app {

class DiagnosticPromptModel {
 public:
  enum class Focus { kField, kOk, kCancel };
  enum class Outcome { kOpen, kAccepted, kCancelled };

  static constexpr int kWidth = 424;
  static constexpr int kHeight = 238;

  explicit DiagnosticPromptModel(bool english) : english_(english) {}

  // Typed text at the caret (the field has the focus).
  void onText(const std::string& utf8);
  // Pasted text: line breaks become CR LF, as the field keeps them.
  void paste(const std::string& utf8);
  // Enter = OK, Ctrl+Enter = line break, Esc = Cancel, Tab cycles field / OK / Cancel, Space
  // presses a focused button, Backspace / Delete / arrows / Home / End edit the field.
  void onKey(const platform::gui::KeyEvent& key);
  void clickOk();
  void cancel();  // Cancel button or the close box

  [[nodiscard]] Outcome outcome() const { return outcome_; }
  // The answer once accepted: the text unchanged, "Manual diagnostic report" when empty.
  [[nodiscard]] std::optional<std::string> answer() const;
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] size_t caret() const { return caret_; }
  [[nodiscard]] Focus focus() const { return focus_; }
  [[nodiscard]] bool english() const { return english_; }
  [[nodiscard]] std::string title() const;
  [[nodiscard]] std::string label() const;

 private:
  void insert(const std::string& utf8);
  size_t previousBoundary(size_t at) const;
  size_t nextBoundary(size_t at) const;

  bool english_;
  std::string text_;
  size_t caret_ = 0;  // byte offset, always on a character boundary
  Focus focus_ = Focus::kField;
  Outcome outcome_ = Outcome::kOpen;
};

// Centres a width × height box on the reference rectangle (integer halves).
struct PromptPlacement {
  int x = 0;
  int y = 0;
};
PromptPlacement centrePrompt(int refX, int refY, int refWidth, int refHeight, int width,
                             int height);

}  // namespace quendix::app
