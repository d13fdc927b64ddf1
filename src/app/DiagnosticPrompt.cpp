/*
 * Holds the state of a small text prompt and turns keys, typed text, pastes and clicks into edits
 * or one final outcome. Typed and pasted text both end in insert, which cleans the bytes and moves
 * the caret. Erasing and the arrow keys go through the two boundary functions, so the caret steps
 * over whole characters and whole CR LF pairs. Once outcome_ has left kOpen it never changes
 * again, and text and caret are frozen with it.
 */
#include "app/DiagnosticPrompt.h"

#include "app/DiagnosticReport.h"

namespace quendix::app {
namespace {

constexpr uint32_t kVkBack = 0x08;
constexpr uint32_t kVkTab = 0x09;
constexpr uint32_t kVkReturn = 0x0D;
constexpr uint32_t kVkEscape = 0x1B;
constexpr uint32_t kVkSpace = 0x20;
constexpr uint32_t kVkEnd = 0x23;
constexpr uint32_t kVkHome = 0x24;
constexpr uint32_t kVkLeft = 0x25;
constexpr uint32_t kVkRight = 0x27;
constexpr uint32_t kVkDelete = 0x2E;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string DiagnosticPromptModel::title() const {
  return english_ ? "Report Problem" : "Hata Bildir";
}

std::string DiagnosticPromptModel::label() const {
  return english_ ? "Briefly describe the problem:" : "Sorunu kısaca açıklayın:";
}

size_t DiagnosticPromptModel::previousBoundary(size_t at) const {
  if (at == 0) return 0;
  // Steps back over UTF-8 continuation bytes to the lead byte. For "a\r\n" and at = 3, i stops at
  // 2 on the LF, then moves to 1, so Backspace removes both bytes of the break.
  size_t i = at - 1;
  while (i > 0 && continuation(text_[i])) --i;
  // A CR LF pair is one line break.
  if (i > 0 && text_[i] == '\n' && text_[i - 1] == '\r') --i;
  return i;
}

size_t DiagnosticPromptModel::nextBoundary(size_t at) const {
  if (at >= text_.size()) return text_.size();
  if (text_[at] == '\r' && at + 1 < text_.size() && text_[at + 1] == '\n') return at + 2;
  size_t i = at + 1;
  while (i < text_.size() && continuation(text_[i])) ++i;
  return i;
}

void DiagnosticPromptModel::insert(const std::string& utf8) {
  if (outcome_ != Outcome::kOpen) return;
  const std::string clean = validUtf8(utf8);
  text_.insert(caret_, clean);
  // Advances by the cleaned length, not the input's: replacing bad bytes can change the byte
  // count.
  caret_ += clean.size();
}

void DiagnosticPromptModel::onText(const std::string& utf8) {
  if (focus_ != Focus::kField) return;
  insert(utf8);
}

void DiagnosticPromptModel::paste(const std::string& utf8) {
  if (focus_ != Focus::kField) return;
  std::string converted;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (c == '\r') {
      converted += "\r\n";
      // Skips the LF of a CR LF pair, which would otherwise give a second line break.
      if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      converted += "\r\n";
    } else {
      converted += c;
    }
  }
  insert(converted);
}

void DiagnosticPromptModel::onKey(const platform::gui::KeyEvent& key) {
  if (!key.down || outcome_ != Outcome::kOpen) return;
  switch (key.vk) {
    case kVkReturn:
      if (key.modifiers.ctrl && focus_ == Focus::kField) {
        insert("\r\n");
      } else if (focus_ == Focus::kCancel) {
        cancel();
      } else {
        clickOk();
      }
      return;
    case kVkEscape:
      cancel();
      return;
    case kVkTab: {
      // Two steps forward in a ring of three is one step back: from kField (0), Shift+Tab gives 2,
      // kCancel. Subtracting 1 would make the remainder negative.
      const int step = key.modifiers.shift ? 2 : 1;
      focus_ = static_cast<Focus>((static_cast<int>(focus_) + step) % 3);
      return;
    }
    case kVkSpace:
      if (focus_ == Focus::kOk) clickOk();
      if (focus_ == Focus::kCancel) cancel();
      return;
    default:
      break;
  }
  if (focus_ != Focus::kField) return;
  switch (key.vk) {
    case kVkBack:
      if (caret_ > 0) {
        const size_t from = previousBoundary(caret_);
        text_.erase(from, caret_ - from);
        caret_ = from;
      }
      return;
    case kVkDelete:
      if (caret_ < text_.size()) text_.erase(caret_, nextBoundary(caret_) - caret_);
      return;
    case kVkLeft:
      caret_ = previousBoundary(caret_);
      return;
    case kVkRight:
      caret_ = nextBoundary(caret_);
      return;
    case kVkHome:
      caret_ = 0;
      return;
    case kVkEnd:
      caret_ = text_.size();
      return;
    default:
      return;
  }
}

void DiagnosticPromptModel::clickOk() {
  if (outcome_ == Outcome::kOpen) outcome_ = Outcome::kAccepted;
}

void DiagnosticPromptModel::cancel() {
  if (outcome_ == Outcome::kOpen) outcome_ = Outcome::kCancelled;
}

std::optional<std::string> DiagnosticPromptModel::answer() const {
  if (outcome_ != Outcome::kAccepted) return std::nullopt;
  return text_.empty() ? std::string(kDefaultReportMessage) : text_;
}

// For a reference at 100, 50 of 1000 x 700 and a 424 x 238 box, x = 100 + 576 / 2 = 388 and y = 50
// + 462 / 2 = 281. A reference smaller than the box gives a negative offset, so the box overhangs
// on both sides.
PromptPlacement centrePrompt(int refX, int refY, int refWidth, int refHeight, int width,
                             int height) {
  return {refX + (refWidth - width) / 2, refY + (refHeight - height) / 2};
}

}  // namespace quendix::app
