// The "Report Problem" prompt's window: label, a multi-line field with a vertical scroll, OK and
// Cancel, drawn on a Canvas with the main window's fonts and palette and shown through the
// window's GL context. The window never runs a loop of its own: the answer is posted.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/CanvasPresent.h"
#include "app/DiagnosticPrompt.h"
#include "foundation/Logger.h"
#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/VideoPresenter.h"
#include "platform/gui/Window.h"
#include "ui/Palette.h"

namespace quendix::app {
namespace {

using platform::draw::Align;
using platform::draw::Canvas;
using platform::draw::Colour;
using platform::draw::RectF;
using platform::draw::TextFormat;
namespace palette = ui::palette;

constexpr const char* kTag = "Diagnostics";

// Layout rectangle in window pixels, used both for drawing and for hit tests, so what is seen and
// what is clicked cannot drift apart.
struct Box {
  int x, y, width, height;
  [[nodiscard]] bool contains(int px, int py) const {
    // Right and bottom edges are exclusive: kOk takes x from 222 to 309, and 310 already lies in
    // the gap before kCancel.
    return px >= x && px < x + width && py >= y && py < y + height;
  }
  [[nodiscard]] RectF rect() const {
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + width),
            static_cast<float>(y + height)};
  }
};
constexpr Box kLabel{16, 16, 392, 22};
constexpr Box kField{16, 44, 392, 112};
constexpr Box kOk{222, 170, 88, 30};
constexpr Box kCancel{320, 170, 88, 30};
constexpr int kPadding = 4;
constexpr int kLineHeight = 18;
constexpr int kScrollBarWidth = 6;
constexpr uint32_t kVkV = 'V';

// Draws the four one-pixel edges inside the rectangle, so a frame covers the rim of a fill of the
// same size and a later frame replaces an earlier one.
void drawFrame(Canvas& c, const RectF& r, Colour colour) {
  c.fillRect({r.left, r.top, r.right, r.top + 1}, colour);
  c.fillRect({r.left, r.bottom - 1, r.right, r.bottom}, colour);
  c.fillRect({r.left, r.top, r.left + 1, r.bottom}, colour);
  c.fillRect({r.right - 1, r.top, r.right, r.bottom}, colour);
}

// The field's lines (split at CR LF) and where the caret is among them.
struct Lines {
  std::vector<std::string> text;
  size_t caretLine = 0;
  std::string caretPrefix;  // the caret line's text before the caret
};
// Yields at least one line: empty text gives one empty line, and a trailing CR LF gives an empty
// last line for the caret to stand on. For "ab\r\ncd" with the caret at 4, the first pass covers 0
// to 2 and misses it; the second starts at 4, so caretLine is 1 and caretPrefix is empty.
Lines splitLines(const std::string& text, size_t caret) {
  Lines lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n", start);
    const size_t stop = end == std::string::npos ? text.size() : end;
    // Both ends count, since the caret may stand before the first or after the last character of a
    // line. Two lines never claim the same offset because the two break bytes lie between them.
    if (caret >= start && caret <= stop) {
      lines.caretLine = lines.text.size();
      lines.caretPrefix = text.substr(start, caret - start);
    }
    lines.text.push_back(text.substr(start, stop - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

}  // namespace

// Everything that belongs to one showing of the prompt. The window's handlers keep a raw pointer
// to it, so it has to stay at one address and live as long as its window.
struct DiagnosticPromptWindow::Open {
  explicit Open(bool english) : model(english) {}
  // Gives the owner its input back, then drops the GL objects before destroying the window they
  // were made for. The window is null when its creation failed.
  ~Open() {
    releaseOwner();
    releaseGl();
    if (window) window->destroy();
  }
  void releaseOwner() {
    if (loop != nullptr && ownerHold != 0) loop->releaseInput(ownerHold);
    // Zero means nothing is held, so a second call, from close and then from the destructor, does
    // not release the hold twice.
    ownerHold = 0;
  }
  // Reached from both the destructor and the window's onDestroy handler, so it can run more than
  // once for the same prompt.
  void releaseGl() { releasePresenter(gl, presenter); }

  DiagnosticPromptModel model;
  Answer answer;
  std::unique_ptr<platform::gui::Window> window;
  std::unique_ptr<platform::draw::CairoCanvas> canvas;
  std::unique_ptr<platform::gui::GlContext> gl;
  std::unique_ptr<platform::gui::VideoPresenter> presenter;
  TextFormat normal;
  size_t scroll = 0;  // first visible line of the field
  // The owner's input, held while the prompt is up.
  platform::gui::EventLoop* loop = nullptr;
  uint32_t ownerHold = 0;
  bool dirty = true;
  // True while a repaint task waits in the loop; it lets invalidate fold many requests into one
  // frame.
  bool repaintPosted = false;
};

DiagnosticPromptWindow::DiagnosticPromptWindow(platform::gui::EventLoop& loop, Options options)
    : loop_(loop), options_(std::move(options)) {}

DiagnosticPromptWindow::~DiagnosticPromptWindow() {
  // Goes first: handlers and posted tasks test this token, so those that check it do nothing while
  // the window is torn down by the next line, or afterwards.
  alive_.reset();
  open_.reset();
}

// Turns false as soon as close has released open_, although the hidden window lives on until the
// posted task runs. A new prompt can be opened in between.
bool DiagnosticPromptWindow::isOpen() const { return open_ && open_->window; }

platform::gui::Window* DiagnosticPromptWindow::window() const {
  return open_ ? open_->window.get() : nullptr;
}

const DiagnosticPromptModel* DiagnosticPromptWindow::model() const {
  return open_ ? &open_->model : nullptr;
}

int DiagnosticPromptWindow::renderCount() const { return renderCount_; }

void DiagnosticPromptWindow::raise() {
  if (!isOpen()) return;
  // Mapped already, showing it does not bring it forward: it may lie behind its owner.
  open_->window->show();
  open_->window->raise();
}

void showDiagnosticPrompt(DiagnosticPromptWindow& prompt, platform::gui::Window* owner,
                          bool english, DiagnosticPromptWindow::Answer answer) {
  prompt.show(owner, english, std::move(answer));
}

void DiagnosticPromptWindow::show(platform::gui::Window* owner, bool english, Answer answer,
                                  OwnerInput ownerInput) {
  // Posted tasks and handlers may run after this object is gone. They hold only a weak reference,
  // so they can notice that without keeping the token alive.
  std::weak_ptr<bool> alive = alive_;
  if (isOpen()) {
    // The second caller's empty answer is posted, not called here, so an answer never arrives
    // before show has returned.
    raise();
    (void)loop_.post([alive, answer = std::move(answer)] {
      if (!alive.expired() && answer) answer(std::nullopt);
    });
    return;
  }
  // Stays local until the window and its drawing objects are set up. An event delivered during
  // creation finds open_ null, so invalidate and afterInput return at once.
  auto open = std::make_unique<Open>(english);
  open->answer = std::move(answer);

  int refX = 0, refY = 0, refWidth = 0, refHeight = 0;
  if (owner != nullptr && owner->isAlive()) {
    const platform::gui::Window::Rect g = owner->geometry();
    refX = g.x;
    refY = g.y;
    refWidth = g.width;
    refHeight = g.height;
  } else {
    const platform::gui::ScreenSize screen = loop_.primaryScreenSize();
    refWidth = screen.width;
    refHeight = screen.height;
  }
  const PromptPlacement at =
      centrePrompt(refX, refY, refWidth, refHeight, DiagnosticPromptModel::kWidth,
                   DiagnosticPromptModel::kHeight);
  platform::gui::WindowSpec spec;
  spec.title = open->model.title();
  spec.x = at.x;
  spec.y = at.y;
  spec.width = DiagnosticPromptModel::kWidth;
  spec.height = DiagnosticPromptModel::kHeight;
  spec.resizable = false;
  spec.opengl = true;
  spec.dialog = true;

  // Stays valid when the unique_ptr is moved into open_ and later into the shared pointer in
  // close: only ownership moves, not the object.
  Open* state = open.get();
  platform::gui::WindowHandlers handlers;
  // Every handler checks that this object still exists: a closing window lives on in a posted
  // task for one more turn of the loop.
  // The close box is Cancel.
  handlers.onCloseRequest = [this, alive, state](platform::gui::Window&) {
    if (alive.expired()) return;
    state->model.cancel();
    afterInput();
  };
  // Needs no alive check, as it touches only the prompt's own state and not the
  // DiagnosticPromptWindow.
  handlers.onDestroy = [state](platform::gui::Window&) { state->releaseGl(); };
  handlers.onExpose = [this, alive](platform::gui::Window&) {
    if (!alive.expired()) invalidate();
  };
  handlers.onResize = [this, alive](platform::gui::Window&, int, int) {
    if (!alive.expired()) invalidate();
  };
  handlers.onKey = [this, alive, state](platform::gui::Window&,
                                        const platform::gui::KeyEvent& key) {
    if (alive.expired()) return;
    // Alt is ruled out because AltGr is commonly reported as Ctrl+Alt and may type a character.
    // The shortcut is consumed here even when the clipboard has no text.
    if (key.down && key.modifiers.ctrl && !key.modifiers.alt && key.vk == kVkV) {
      if (options_.clipboardText) {
        if (std::optional<std::string> text = options_.clipboardText()) state->model.paste(*text);
      }
    } else {
      state->model.onKey(key);
    }
    afterInput();
  };
  handlers.onText = [this, alive, state](platform::gui::Window&, const std::string& utf8) {
    if (alive.expired()) return;
    state->model.onText(utf8);
    afterInput();
  };
  handlers.onButton = [this, alive, state](platform::gui::Window&, int button, bool down, int x,
                                           int y, int) {
    // Buttons act on the press, not on the release.
    if (alive.expired() || button != 0 || !down) return;
    if (kOk.contains(x, y)) {
      state->model.setFocus(DiagnosticPromptModel::Focus::kOk);
      state->model.clickOk();
    } else if (kCancel.contains(x, y)) {
      state->model.setFocus(DiagnosticPromptModel::Focus::kCancel);
      state->model.cancel();
    } else if (kField.contains(x, y)) {
      state->model.setFocus(DiagnosticPromptModel::Focus::kField);
    }
    afterInput();
  };
  open->window = platform::gui::Window::create(loop_, spec, std::move(handlers));
  // No owner input has been held yet, so only the caller needs telling. The answer is moved out of
  // the local Open, which is destroyed on return.
  if (!open->window) {
    QLOG(1, kTag, "Report prompt could not be created");
    (void)loop_.post([alive, answer = std::move(open->answer)] {
      if (!alive.expired() && answer) answer(std::nullopt);
    });
    return;
  }

  platform::draw::FontSystem* fonts = options_.fonts;
  if (fonts == nullptr) {
    // Made once and kept in this object, so later prompts reuse it.
    if (!ownFonts_) ownFonts_ = platform::draw::FontSystem::create();
    fonts = ownFonts_.get();
  }
  const std::string family =
      fonts != nullptr && fonts->hasFamily("Inter") ? "Inter" : "DejaVu Sans";
  open->normal = {1, family, 400, 13, Align::Leading};
  open->canvas = std::make_unique<platform::draw::CairoCanvas>(fonts, DiagnosticPromptModel::kWidth,
                                                               DiagnosticPromptModel::kHeight);
  std::string glError;
  open->gl = platform::gui::GlContext::createFor(*open->window, &glError);
  // Not fatal: the prompt still opens and still takes input.
  if (!open->gl) QLOG(1, kTag, "Report prompt has no GL context: %s", glError.c_str());
  if (owner != nullptr && owner->isAlive()) {
    // Above its owner, and the owner does nothing under it (no pointer moves sent to a host).
    open->window->setModalFor(*owner);
    if (ownerInput == OwnerInput::kHold) {
      open->loop = &loop_;
      open->ownerHold = loop_.holdInput(*owner, open->window.get());
    }
  }
  // From here on isOpen is true and events reach the prompt. It has to come before invalidate,
  // which does nothing while open_ is null.
  open_ = std::move(open);
  open_->window->show();
  open_->window->raise();
  invalidate();
}

// Common last step of the input handlers: repaints while the prompt is open, else closes it. After
// close, open_ is null, so a handler must not use it once this returns.
void DiagnosticPromptWindow::afterInput() {
  if (!open_) return;  // a closing window's late event
  if (open_->model.outcome() == DiagnosticPromptModel::Outcome::kOpen) {
    invalidate();
    return;
  }
  close(open_->model.outcome() == DiagnosticPromptModel::Outcome::kAccepted);
}

void DiagnosticPromptWindow::close(bool accepted) {
  // The window goes on a later turn of the loop: this runs inside one of its handlers.
  std::shared_ptr<Open> closing(open_.release());
  // The owner gets its input back now and not with the posted task, so it can already react when
  // the answer arrives.
  closing->releaseOwner();
  closing->window->hide();
  std::optional<std::string> text;
  if (accepted) text = closing->model.answer();
  std::weak_ptr<bool> alive = alive_;
  (void)loop_.post([alive, closing, text = std::move(text)]() mutable {
    // Taken out before the reset, because dropping the last reference destroys the Open that holds
    // it, together with the window. The callback then runs with the old prompt gone. If the
    // DiagnosticPromptWindow was destroyed meanwhile, the answer is dropped.
    Answer answer = std::move(closing->answer);
    closing.reset();
    if (!alive.expired() && answer) answer(std::move(text));
  });
}

// Marks the frame stale and posts at most one repaint, so a burst of key and expose events costs
// one drawing.
void DiagnosticPromptWindow::invalidate() {
  if (!open_) return;
  open_->dirty = true;
  if (open_->repaintPosted) return;
  open_->repaintPosted = true;
  std::weak_ptr<bool> alive = alive_;
  Open* state = open_.get();
  (void)loop_.post([this, alive, state] {
    // The token is tested first, since open_ may be read only while this object exists. The
    // pointer test drops a repaint whose prompt has closed or given way to another.
    if (alive.expired() || open_.get() != state) return;
    // Cleared before drawing, so a request made during render posts a new task instead of being
    // lost.
    state->repaintPosted = false;
    render();
  });
}

void DiagnosticPromptWindow::render() {
  if (!isOpen() || !open_->dirty || !open_->window->isAlive()) return;
  Open& o = *open_;
  o.dirty = false;
  Canvas& c = *o.canvas;
  const DiagnosticPromptModel& m = o.model;

  c.clear(palette::kContent);
  c.drawText(m.label(), kLabel.rect(), &o.normal, palette::kText, Align::Leading);

  // The field: as many lines as fit, scrolled so that the caret's line shows.
  const bool fieldFocused = m.focus() == DiagnosticPromptModel::Focus::kField;
  c.fillRect(kField.rect(), palette::kInput);
  drawFrame(c, kField.rect(), fieldFocused ? palette::kAccent : palette::kOutline);
  const Lines lines = splitLines(m.text(), m.caret());
  // (112 - 8) / 18 gives 5 whole lines.
  const size_t visible = static_cast<size_t>((kField.height - 2 * kPadding) / kLineHeight);
  if (lines.caretLine < o.scroll) o.scroll = lines.caretLine;
  if (lines.caretLine >= o.scroll + visible) o.scroll = lines.caretLine + 1 - visible;
  const float textLeft = static_cast<float>(kField.x + kPadding);
  const float textRight = static_cast<float>(kField.x + kField.width - kPadding - kScrollBarWidth);
  c.pushClipRect({textLeft, static_cast<float>(kField.y + 1), textRight,
                  static_cast<float>(kField.y + kField.height - 1)});
  for (size_t i = 0; i < visible && o.scroll + i < lines.text.size(); ++i) {
    const float top = static_cast<float>(kField.y + kPadding) + static_cast<float>(i * kLineHeight);
    // The right edge lies far outside the field, so that a long line is cut by the clip rectangle.
    // There is no horizontal scrolling.
    c.drawText(lines.text[o.scroll + i], {textLeft, top, 100000.0F, top + kLineHeight}, &o.normal,
               palette::kText, Align::Leading);
    if (fieldFocused && o.scroll + i == lines.caretLine) {
      const float x =
          textLeft + (lines.caretPrefix.empty()
                          ? 0.0F
                          : c.textWidth(lines.caretPrefix, &o.normal, 100000.0F, 100000.0F));
      c.fillRect({x, top + 2, x + 1, top + kLineHeight - 2}, palette::kText);
    }
  }
  c.popClip();
  if (lines.text.size() > visible) {
    const float trackTop = static_cast<float>(kField.y + 2);
    const float trackHeight = static_cast<float>(kField.height - 4);
    // The thumb is to the track as the visible lines are to all lines. With 10 lines and scroll 5,
    // it is 108 * 5 / 10 = 54 high and starts at 46 + 54 = 100, so it ends at 154, the bottom of
    // the track.
    const float thumb =
        trackHeight * static_cast<float>(visible) / static_cast<float>(lines.text.size());
    const float thumbTop = trackTop + trackHeight * static_cast<float>(o.scroll) /
                                          static_cast<float>(lines.text.size());
    const float right = static_cast<float>(kField.x + kField.width - 2);
    c.fillRect({right - kScrollBarWidth + 2, thumbTop, right, thumbTop + thumb},
               palette::kTextMuted);
  }

  // OK is the default button.
  c.fillRect(kOk.rect(), palette::kAccent);
  c.drawText("OK", kOk.rect(), &o.normal, palette::kText, Align::Centre);
  c.fillRect(kCancel.rect(), palette::kSidebar);
  drawFrame(c, kCancel.rect(), palette::kOutline);
  c.drawText("Cancel", kCancel.rect(), &o.normal, palette::kText, Align::Centre);
  // The focus frame comes last, so it lies over the button's fill and, for Cancel, over its
  // outline.
  if (m.focus() == DiagnosticPromptModel::Focus::kOk) drawFrame(c, kOk.rect(), palette::kText);
  if (m.focus() == DiagnosticPromptModel::Focus::kCancel) {
    drawFrame(c, kCancel.rect(), palette::kText);
  }
  // Counts frames drawn on the canvas, before presentation, so it rises without a GL context too.
  ++renderCount_;

  platform::gui::BgraImage image;
  packCanvas(*o.canvas, image);
  presentFrame(o.gl.get(), o.presenter, image);
}

}  // namespace quendix::app
