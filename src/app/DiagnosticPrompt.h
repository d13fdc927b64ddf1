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
namespace quendix::platform::draw {
class FontSystem;
}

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
  // A click on the field or a button moves the focus there.
  void setFocus(Focus focus) { focus_ = focus; }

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

// The prompt's window (DiagnosticPromptView.cpp): one at a time per owner of this object, which
// the main window holds. GUI thread only.
class DiagnosticPromptWindow {
 public:
  // The text, or nothing when the user cancelled (or another prompt was already open).
  using Answer = std::function<void(std::optional<std::string>)>;
  struct Options {
    // The main window's fonts; must outlive this object. Null: the prompt makes its own.
    platform::draw::FontSystem* fonts = nullptr;
    // Ctrl+V: the clipboard's text, nothing when there is none.
    std::function<std::optional<std::string>()> clipboardText;
  };

  DiagnosticPromptWindow(platform::gui::EventLoop& loop, Options options);
  // Closes an open prompt without answering: whoever asked is going away.
  ~DiagnosticPromptWindow();
  DiagnosticPromptWindow(const DiagnosticPromptWindow&) = delete;
  DiagnosticPromptWindow& operator=(const DiagnosticPromptWindow&) = delete;

  // Whether the owner's input is dropped while the prompt is up (kLeave: the owner guards its
  // own input, as the main window does).
  enum class OwnerInput { kHold, kLeave };
  // Opens the prompt centred on `owner` (else on the primary display), transient for it. The
  // answer is posted to the GUI thread once the prompt closes. While one is open, a second
  // request raises it and gets nothing.
  void show(platform::gui::Window* owner, bool english, Answer answer,
            OwnerInput ownerInput = OwnerInput::kHold);
  [[nodiscard]] bool isOpen() const;
  void raise();

  // Tests: the open prompt's window and model (null when closed), and frames drawn.
  [[nodiscard]] platform::gui::Window* window() const;
  [[nodiscard]] const DiagnosticPromptModel* model() const;
  [[nodiscard]] int renderCount() const;

 private:
  struct Open;
  void close(bool answer);
  void afterInput();
  void invalidate();
  void render();

  platform::gui::EventLoop& loop_;
  Options options_;
  std::unique_ptr<platform::draw::FontSystem> ownFonts_;
  std::unique_ptr<Open> open_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int renderCount_ = 0;
};

// The prompt of a report: opens `prompt` with the given owner and language.
void showDiagnosticPrompt(DiagnosticPromptWindow& prompt, platform::gui::Window* owner,
                          bool english, DiagnosticPromptWindow::Answer answer);

}  // namespace quendix::app
