// The message box: a window of the loop, drawn with Cairo into a picture shown through its GL
// context, answered inside a nested loop. Never the system's own box: that one blocks the GUI
// thread and is shown from a forked copy of this (threaded) process, which may never draw it and
// keeps our display connection alive after we are killed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/draw/CairoCanvas.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/GlContext.h"
#include "platform/gui/MessageBox.h"
#include "platform/gui/VideoPresenter.h"

namespace quendix::platform::gui {
namespace {

namespace draw = platform::draw;

// Windows virtual keys, as KeyEvent::vk carries them.
constexpr uint32_t kVkTab = 0x09;
constexpr uint32_t kVkReturn = 0x0D;
constexpr uint32_t kVkEscape = 0x1B;
constexpr uint32_t kVkSpace = 0x20;

constexpr int kWidth = 420;
constexpr int kHeader = 40;
constexpr int kPadding = 20;
constexpr int kIconSize = 36;
// 20 + 36 + 16 = 72: the text starts to the right of the sign.
constexpr int kTextLeft = kPadding + kIconSize + 16;
constexpr int kLineHeight = 18;
constexpr int kButtonHeight = 30;
constexpr int kButtonMinWidth = 88;
constexpr int kButtonGap = 10;
// Keeps a peer's or a file's long text from making a box taller than any screen.
constexpr int kMaxTextLines = 30;

constexpr draw::Colour kBackground = draw::Colour::fromHex(0x2B2B3C);
constexpr draw::Colour kHeaderBackground = draw::Colour::fromHex(0x1E1E2E);
constexpr draw::Colour kRule = draw::Colour::fromHex(0x47475C);
constexpr draw::Colour kText = draw::Colour::fromHex(0xFFFFFF);
constexpr draw::Colour kPrimary = draw::Colour::fromHex(0xFF2D55);
constexpr draw::Colour kSecondary = draw::Colour::fromHex(0x1E1E2E);
constexpr draw::Colour kOutline = draw::Colour::fromHex(0x525266);
constexpr draw::Colour kWarningSign = draw::Colour::fromHex(0xF1C40F);
constexpr draw::Colour kInformationSign = draw::Colour::fromHex(0x3498DB);
constexpr draw::Colour kSignMark = draw::Colour::fromHex(0x1E1E2E);

// Built on first use and kept for the life of the process, so the pointers given to the canvas
// stay valid. The same holds for the two fonts below.
const draw::TextFormat& bodyFont() {
  static const draw::TextFormat format{1, "Inter", 400, 13.0f, draw::Align::Leading};
  return format;
}
const draw::TextFormat& boldFont() {
  static const draw::TextFormat format{2, "Inter", 700, 13.0f, draw::Align::Leading};
  return format;
}
const draw::TextFormat& signFont() {
  static const draw::TextFormat format{3, "Inter", 700, 22.0f, draw::Align::Centre};
  return format;
}

draw::RectF toRectF(const Window::Rect& r) {
  return {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.x + r.width),
          static_cast<float>(r.y + r.height)};
}

bool contains(const Window::Rect& r, int x, int y) {
  // The right and bottom edges are outside, so a point on the border between two touching
  // rectangles belongs to only one.
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// Four strips one pixel thick, all inside `r`, so a frame does not enlarge what it surrounds.
void drawFrame(draw::Canvas& c, const draw::RectF& r, draw::Colour colour) {
  c.fillRect({r.left, r.top, r.right, r.top + 1}, colour);
  c.fillRect({r.left, r.bottom - 1, r.right, r.bottom}, colour);
  c.fillRect({r.left, r.top, r.left + 1, r.bottom}, colour);
  c.fillRect({r.right - 1, r.top, r.right, r.bottom}, colour);
}

// The message's paragraphs, each with the lines it takes when wrapped to `width`.
struct Paragraph {
  std::string text;
  int lines = 1;
};

// One message box. show() lays it out, makes the window and draws it; after that the window's
// handlers record an answer or a close, and showMessageBox runs the loop until finished() is true.
// The handlers capture `this`, so a Box must stay at one address while its window lives, and
// copying is disabled.
class Box {
 public:
  Box(EventLoop& loop, const MessageBoxSpec& spec) : loop_(loop), spec_(spec) {}
  ~Box() {
    if (gl_) {
      // Teardown runs backwards: presenter, context, window. The presenter was made from the
      // context and is destroyed while that is current; the context must be gone before its window
      // is.
      if (presenter_ && gl_->makeCurrent()) {
        presenter_.reset();
        gl_->release();
      }
      presenter_.reset();
      gl_.reset();
    }
    if (window_) window_->destroy();
  }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  bool show(const Window* owner) {
    // The height of 100 is provisional. layOut needs a canvas to measure text with, and only its
    // result gives the real height, which resize() applies once the window exists.
    canvas_ = std::make_unique<draw::CairoCanvas>(nullptr, kWidth, 100);
    layOut();
    WindowSpec spec;
    spec.title = spec_.title;
    spec.width = kWidth;
    spec.height = height_;
    spec.resizable = false;
    spec.opengl = true;
    spec.dialog = true;
    if (owner != nullptr && owner->isAlive()) {
      const Window::Rect g = owner->geometry();
      // Centred on the owner: one at x 100 and 1000 wide puts the box at 100 + (1000 - 420) / 2 =
      // 390.
      spec.x = g.x + (g.width - kWidth) / 2;
      spec.y = g.y + (g.height - height_) / 2;
    } else {
      const ScreenSize screen = loop_.primaryScreenSize();
      // On a screen smaller than the box the offset would be negative; 0 keeps the top left corner
      // visible.
      spec.x = std::max(0, (screen.width - kWidth) / 2);
      spec.y = std::max(0, (screen.height - height_) / 2);
    }
    WindowHandlers handlers;
    // Closing only sets a flag. The window is destroyed later by ~Box, not from inside its own
    // handler.
    handlers.onCloseRequest = [this](Window&) { closed_ = true; };
    handlers.onExpose = [this](Window&) { render(); };
    handlers.onResize = [this](Window&, int, int) { render(); };
    handlers.onKey = [this](Window&, const KeyEvent& key) { onKey(key); };
    handlers.onButton = [this](Window&, int button, bool down, int x, int y, int) {
      onButton(button, down, x, y);
    };
    window_ = Window::create(loop_, spec, std::move(handlers));
    if (!window_) return false;
    canvas_->resize(kWidth, height_);
    gl_ = GlContext::createFor(*window_);
    if (owner != nullptr && owner->isAlive()) window_->setModalFor(*owner);
    window_->show();
    window_->raise();
    render();
    return true;
  }

  // The condition of the nested loop. Closing the box leaves answer_ empty, which showMessageBox
  // turns into `failed`.
  [[nodiscard]] bool finished() const { return closed_ || answer_.has_value(); }
  [[nodiscard]] std::optional<int> answer() const { return answer_; }
  [[nodiscard]] Window* window() const { return window_.get(); }
  [[nodiscard]] OpenMessageBox view() const {
    OpenMessageBox open;
    open.window = window_.get();
    open.warningIcon = spec_.warning;
    open.icon = icon_;
    open.buttons = buttons_;
    return open;
  }

 private:
  // Fixes every size and position before the window exists: the message is split into paragraphs,
  // their line counts give the height, and the buttons go below. It runs once per Box, as it
  // appends to paragraphs_.
  void layOut() {
    const float textWidth = static_cast<float>(kWidth - kTextLeft - kPadding);
    int lines = 0;
    size_t start = 0;
    for (;;) {
      const size_t end = spec_.message.find('\n', start);
      Paragraph p;
      // npos as the length takes the rest of the message when no newline follows. An empty
      // paragraph keeps its one line, so blank lines still take up space.
      p.text = spec_.message.substr(start, end == std::string::npos ? end : end - start);
      if (!p.text.empty()) {
        // The huge limits give the width of the text unwrapped. The text column is 420 - 72 - 20 =
        // 328 wide, of which 85% is 278.8, so a paragraph 600 wide gets ceil(2.15) = 3 lines.
        const float width = canvas_->textWidth(p.text, &bodyFont(), 100000.0f, 100000.0f);
        // Wrapping at words leaves the ends of lines short: room for that, never too little.
        p.lines = std::max(1, static_cast<int>(std::ceil(width / (textWidth * 0.85f))));
      }
      // Grants only the lines still left of kMaxTextLines. Once they are used up this gives 0 and
      // the remaining paragraphs are dropped.
      p.lines = std::min(p.lines, kMaxTextLines - lines);
      if (p.lines <= 0) break;
      lines += p.lines;
      paragraphs_.push_back(std::move(p));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // At least as tall as the sign. For one line of text that is 36, so the buttons start at 40 +
    // 20 + 36 + 20 = 116 and the box is 116 + 30 + 16 = 162 high.
    const int textHeight = std::max(kIconSize, lines * kLineHeight);
    const int buttonsTop = kHeader + kPadding + textHeight + kPadding;
    height_ = buttonsTop + kButtonHeight + 16;
    icon_ = {kPadding, kHeader + kPadding, kIconSize, kIconSize};

    int right = kWidth - kPadding;
    buttons_.assign(spec_.buttons.size(), {});
    // Placed from the last button leftwards, so the row ends at the right margin while keeping the
    // spec's order. A label 50 wide gives max(88, 74) = 88: the last button starts at 400 - 88 =
    // 312 and the next one ends at 302.
    for (size_t i = spec_.buttons.size(); i-- > 0;) {
      const int labelWidth = static_cast<int>(
          canvas_->textWidth(spec_.buttons[i].text, &boldFont(), 100000.0f, 100000.0f));
      const int width = std::min(std::max(kButtonMinWidth, labelWidth + 24), kWidth / 2);
      buttons_[i] = {right - width, buttonsTop, width, kButtonHeight};
      right -= width + kButtonGap;
    }
    for (size_t i = 0; i < spec_.buttons.size(); ++i) {
      // The default button starts with the focus, the last one if several are marked. With none,
      // focus_ stays -1 and Space does nothing until Tab has moved it.
      if (spec_.buttons[i].isDefault) focus_ = static_cast<int>(i);
    }
  }

  void choose(size_t index) {
    // The first answer stands: later choices, or one after a close request, are ignored.
    if (!finished() && index < spec_.buttons.size()) answer_ = spec_.buttons[index].id;
  }

  void onKey(const KeyEvent& key) {
    // A key held since before the box came up repeats: it answers nothing.
    if (!key.down || key.repeat || finished()) return;
    // Return goes to the default button even when Tab has moved the focus elsewhere; Space is the
    // key that follows the focus.
    for (size_t i = 0; i < spec_.buttons.size(); ++i) {
      const MessageBoxButton& b = spec_.buttons[i];
      if ((key.vk == kVkReturn && b.isDefault) || (key.vk == kVkEscape && b.isCancel)) {
        return choose(i);
      }
    }
    if (key.vk == kVkSpace && focus_ >= 0) return choose(static_cast<size_t>(focus_));
    if (key.vk == kVkTab && !spec_.buttons.empty()) {
      const int count = static_cast<int>(spec_.buttons.size());
      // Shift+Tab steps back by adding count - 1. With three buttons, Tab from 2 gives (2 + 1 + 3)
      // % 3 = 0 and Shift+Tab from 0 gives (0 + 2 + 3) % 3 = 2. The extra count keeps the sum from
      // going negative when focus_ is -1.
      focus_ = (focus_ + (key.modifiers.shift ? count - 1 : 1) + count) % count;
      render();
    }
  }

  void onButton(int button, bool down, int x, int y) {
    if (button != 0 || finished()) return;
    int at = -1;
    for (size_t i = 0; i < buttons_.size(); ++i) {
      if (contains(buttons_[i], x, y)) at = static_cast<int>(i);
    }
    // A button acts on release over the button it was pressed on.
    if (down) {
      pressed_ = at;
      return;
    }
    // The test for at >= 0 matters: a press and release both outside the buttons leave the two
    // values equal at -1.
    if (at >= 0 && at == pressed_) choose(static_cast<size_t>(at));
    pressed_ = -1;
  }

  void drawSign(draw::Canvas& c) {
    const float left = static_cast<float>(icon_.x);
    const float top = static_cast<float>(icon_.y);
    const float size = static_cast<float>(icon_.width);
    if (spec_.warning) {
      // A triangle, row by row, with "!" in it.
      for (int row = 0; row < icon_.height; ++row) {
        // Widens evenly downwards: with a 36 pixel icon the half width is 0.5 in the first row and
        // 18 in the last, where the triangle spans the whole icon.
        const float half =
            size / 2 * static_cast<float>(row + 1) / static_cast<float>(icon_.height);
        const float y = top + static_cast<float>(row);
        c.fillRect({left + size / 2 - half, y, left + size / 2 + half, y + 1}, kWarningSign);
      }
      c.drawText("!", {left, top + 8, left + size, top + size}, &signFont(), kSignMark,
                 draw::Align::Centre);
    } else {
      c.fillEllipse({left + size / 2, top + size / 2}, size / 2, size / 2, kInformationSign);
      c.drawText("i", toRectF(icon_), &signFont(), kText, draw::Align::Centre);
    }
  }

  // Repaints the whole box from its current state and shows it. Called by show(), on expose and
  // resize, and when Tab moves the focus; the guard covers a call after the window has died.
  void render() {
    if (!window_ || !window_->isAlive() || !canvas_) return;
    draw::Canvas& c = *canvas_;
    const float w = static_cast<float>(kWidth);
    c.clear(kBackground);
    c.fillRect({0, 0, w, static_cast<float>(kHeader)}, kHeaderBackground);
    c.fillRect({0, static_cast<float>(kHeader - 1), w, static_cast<float>(kHeader)}, kRule);
    // The title's rectangle runs far beyond the box, so the clip is what ends a long title at the
    // right padding.
    c.pushClipRect({static_cast<float>(kPadding), 0, w - kPadding, static_cast<float>(kHeader)});
    c.drawText(spec_.title,
               {static_cast<float>(kPadding), 0, 100000.0f, static_cast<float>(kHeader)},
               &boldFont(), kText, draw::Align::Leading);
    c.popClip();
    drawSign(c);
    float top = static_cast<float>(kHeader + kPadding);
    for (const Paragraph& p : paragraphs_) {
      const float height = static_cast<float>(p.lines * kLineHeight);
      const draw::RectF rect{static_cast<float>(kTextLeft), top, w - kPadding, top + height};
      // Line counts are estimates, so the clip keeps a paragraph that needs more from running into
      // the next one or the buttons.
      c.pushClipRect(rect);
      c.drawText(p.text, rect, &bodyFont(), kText, draw::Align::Leading);
      c.popClip();
      top += height;
    }
    for (size_t i = 0; i < buttons_.size(); ++i) {
      const draw::RectF r = toRectF(buttons_[i]);
      const bool primary = spec_.buttons[i].isDefault;
      c.fillRect(r, primary ? kPrimary : kSecondary);
      drawFrame(c, r, primary ? kPrimary : kOutline);
      // The focus ring sits two pixels inside the button's own frame, so both stay visible.
      if (static_cast<int>(i) == focus_) {
        drawFrame(c, {r.left + 2, r.top + 2, r.right - 2, r.bottom - 2}, kText);
      }
      c.drawText(spec_.buttons[i].text, r, &boldFont(), kText, draw::Align::Centre);
    }
    present();
  }

  // Copies the canvas into a tightly packed image and shows it through the context, which is bound
  // only for the length of this call.
  void present() {
    if (!gl_ || !gl_->makeCurrent()) return;
    BgraImage image;
    image.width = canvas_->width();
    image.height = canvas_->height();
    const size_t row = static_cast<size_t>(image.width) * 4;
    image.pixels.resize(row * static_cast<size_t>(image.height));
    const uint8_t* source = canvas_->pixels();
    const auto stride = static_cast<size_t>(canvas_->stride());
    // Row by row, because the canvas's stride may be larger than the 4 bytes per pixel the image
    // uses.
    for (int y = 0; y < image.height; ++y) {
      std::memcpy(image.pixels.data() + row * static_cast<size_t>(y),
                  source + stride * static_cast<size_t>(y), row);
    }
    if (!presenter_) {
      // Made on the first frame, when the context is current. Interval 0 is asked for so that
      // showing a frame does not hold up the GUI thread until the next vertical blank.
      presenter_ = VideoPresenter::createGl(*gl_);
      (void)gl_->setSwapInterval(0);
    }
    if (presenter_ && presenter_->ensureTarget(image.width, image.height)) {
      (void)presenter_->presentImage(image);
    }
    gl_->release();
  }

  EventLoop& loop_;
  // A reference to the caller's spec, which must outlive the Box; showMessageBox ensures this by
  // not returning before its Box is gone.
  const MessageBoxSpec& spec_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<draw::CairoCanvas> canvas_;
  std::unique_ptr<GlContext> gl_;
  std::unique_ptr<VideoPresenter> presenter_;
  std::vector<Paragraph> paragraphs_;
  std::vector<Window::Rect> buttons_;
  Window::Rect icon_;
  int height_ = 0;
  // An index into the buttons, -1 for none; pressed_ works the same way.
  int focus_ = -1;
  int pressed_ = -1;
  bool closed_ = false;
  std::optional<int> answer_;
};

// The boxes up now, innermost last. GUI thread only.
std::vector<Box*>& openBoxes() {
  // Points at Box objects on the stack of running showMessageBox calls. Each call removes its
  // entry before its Box is destroyed.
  static std::vector<Box*> boxes;
  return boxes;
}

// One box at a time; the picker's question may come up over a box it was opened above.
constexpr size_t kMaxOpenBoxes = 2;

}  // namespace

// Decides whether a box may open and whose it is, blocks input to the windows behind it, then runs
// the loop nested. The Box lives on this call's stack, so its window is gone when the call
// returns.
int showMessageBox(EventLoop& loop, const Window* owner, const MessageBoxSpec& spec, int failed) {
  if (!loop.isGuiThread()) return failed;
  std::vector<Box*>& open = openBoxes();
  const Window* modal = loop.modalWindow();
  if (!open.empty()) {
    // A box can itself be the loop's modal window. Only a different live one counts as having come
    // up above it, so a second call over the same box is refused.
    const bool modalAboveBox =
        modal != nullptr && modal->isAlive() && modal != open.back()->window();
    if (!modalAboveBox || open.size() >= kMaxOpenBoxes) return failed;
  }
  if (owner != nullptr && !owner->isAlive()) owner = nullptr;
  // Over another modal window (the picker), the box belongs to it: that one is its owner.
  const bool overModal = modal != nullptr && modal->isAlive();
  if (overModal) owner = modal;

  Box box(loop, spec);
  if (!box.show(owner)) return failed;
  open.push_back(&box);
  uint32_t hold = 0;
  // Being modal shuts out all other windows, while holdInput silences just the owner. The same
  // condition picks the matching undo below, so `owner` and `overModal` must not change in
  // between.
  if (overModal || owner == nullptr) {
    loop.setModalWindow(box.window());
  } else {
    hold = loop.holdInput(*owner, box.window());
  }
  const bool done = loop.runUntil([&box] { return box.finished(); });
  if (overModal || owner == nullptr) {
    // Puts back the modal window found on entry, so a picker below regains its hold on input; null
    // when there was none.
    loop.setModalWindow(modal);
  } else {
    loop.releaseInput(hold);
  }
  open.pop_back();
  // The loop ended without the box being finished, as when it is told to quit.
  if (!done) return failed;
  return box.answer().value_or(failed);
}

std::optional<OpenMessageBox> openMessageBox() {
  const std::vector<Box*>& open = openBoxes();
  if (open.empty()) return std::nullopt;
  return open.back()->view();
}

}  // namespace quendix::platform::gui
