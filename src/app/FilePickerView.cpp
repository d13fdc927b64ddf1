// The picker's window and drawing, and the modal entry point around it.
#include "app/FilePickerView.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/CanvasPresent.h"
#include "channels/FileTransferWindowModel.h"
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

// Draws the picker into a CPU canvas and turns window input into calls on the `FilePicker` model,
// which holds the folder, the selection and the answer. Handlers that change the model or the
// focus mostly end in afterChange(), which corrects the scroll offset and calls invalidate(); that
// keeps at most one render() waiting in the loop, however many events arrive. Drawing and hit
// tests both take their rectangles from layoutFor(), so a control is clicked where it is drawn.
// `pathFocused_` and `nameFocused_` say where keys go and are never both set; with neither, the
// list has them. runFilePicker() shows the window, runs the loop until finished() holds and then
// reads the answer.
constexpr const char* kTag = "UI";

// Compared with `KeyEvent::vk`. Typed characters do not pass through these codes; they arrive as
// UTF-8 in onText().
constexpr uint32_t kVkBack = 0x08;
constexpr uint32_t kVkTab = 0x09;
constexpr uint32_t kVkReturn = 0x0D;
constexpr uint32_t kVkEscape = 0x1B;
constexpr uint32_t kVkPrior = 0x21;
constexpr uint32_t kVkNext = 0x22;
constexpr uint32_t kVkEnd = 0x23;
constexpr uint32_t kVkHome = 0x24;
constexpr uint32_t kVkUp = 0x26;
constexpr uint32_t kVkDown = 0x28;
constexpr uint32_t kVkA = 'A';

// Long enough for any file name; keeps a held key from growing the box without end.
constexpr size_t kMaxNameBytes = 1024;

constexpr Colour kFolderText = Colour::fromHex(0xE6C255);
constexpr Colour kSelectedRow = Colour::fromHex(0x4A3A52);

// Goes from position and size to edges: {8, 48, 28, 24} becomes left 8, top 48, right 36, bottom
// 72.
RectF toRectF(const FilePickerWindow::Rect& r) {
  return {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.x + r.width),
          static_cast<float>(r.y + r.height)};
}

// Length of a UTF-8 sequence from its first byte, e.g. 0xC5 & 0xE0 is 0xC0, so 2. A stray
// continuation byte or an invalid lead counts as 1, so a walk over malformed text still moves
// forward.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Byte offsets where code points start, and the end.
std::vector<size_t> codePointStarts(const std::string& text) {
  std::vector<size_t> starts;
  // A sequence cut off at the end of the text may step past size(); the loop then simply ends. For
  // "aş" (bytes 61 C5 9F) the starts are 0 and 1, and the end adds 3.
  for (size_t i = 0; i < text.size(); i += sequenceLength(static_cast<unsigned char>(text[i]))) {
    starts.push_back(i);
  }
  // The end is added even for empty text, so the result has at least one element, and at least two
  // for text that is not empty. The Backspace code relies on that when it reads the last but one.
  starts.push_back(text.size());
  return starts;
}

// `text` shortened with "…" to fit `width`: its end is kept (paths) or its start (names).
std::string ellipsize(Canvas& c, const std::string& text, const TextFormat& format, float width,
                      bool keepEnd) {
  // The box to measure in is far larger than any width asked for here, so that `width` is the
  // limit being tested.
  constexpr float kUnbounded = 100000;
  auto fits = [&](const std::string& s) {
    return c.textWidth(s, &format, kUnbounded, kUnbounded) <= width;
  };
  if (text.empty() || fits(text)) return text;
  const std::vector<size_t> starts = codePointStarts(text);
  // The last offset is the end of the text, not a code point, hence the minus one.
  const size_t points = starts.size() - 1;
  auto candidate = [&](size_t kept) {
    // Cuts fall on code point starts, so no UTF-8 sequence is split. With 5 points and 2 kept, the
    // end is cut from starts[3] on, the start up to starts[2].
    const size_t cut = std::min(starts[keepEnd ? points - kept : kept], text.size());
    return keepEnd ? "…" + text.substr(cut) : text.substr(0, cut) + "…";
  };
  // Binary search for the largest number of code points that fits beside the "…", taking more text
  // to be wider.
  size_t lo = 0, hi = points;
  while (lo < hi) {
    // Rounded up so that the range shrinks each time: with lo 0 and hi 1, rounding down would give
    // 0 and `lo = mid` would loop for ever.
    const size_t mid = (lo + hi + 1) / 2;
    if (fits(candidate(mid))) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // When not even one code point fits, this is the "…" alone, unmeasured; drawLine() clips it.
  return candidate(lo);
}

void drawLine(Canvas& c, const std::string& text, const RectF& r, const TextFormat& format,
              Colour colour, Align align = Align::Leading, bool keepEnd = false) {
  // A narrow or low window can make a rectangle's size zero or negative; there is nothing to draw
  // then.
  if (r.width() <= 0 || r.height() <= 0) return;
  c.pushClipRect(r);
  c.drawText(ellipsize(c, text, format, r.width(), keepEnd), r, &format, colour, align);
  c.popClip();
}

// The four one-pixel edges lie inside `r`, so content has to keep a pixel's distance from it, as
// the list does.
void drawFrame(Canvas& c, const RectF& r, Colour colour) {
  c.fillRect({r.left, r.top, r.right, r.top + 1}, colour);
  c.fillRect({r.left, r.bottom - 1, r.right, r.bottom}, colour);
  c.fillRect({r.left, r.top, r.left + 1, r.bottom}, colour);
  c.fillRect({r.right - 1, r.top, r.right, r.bottom}, colour);
}

// Whether the row above the buttons exists. layoutFor() leaves `box` at zero width without it,
// which drawing and clicks take as "no box".
bool hasBox(const FilePickerOptions& options) {
  return options.mode == FilePickerMode::kSave ||
         (options.mode == FilePickerMode::kOpen && !options.filters.empty());
}

// Set while a picker is open: the process shows one at a time.
bool pickerOpen = false;

}  // namespace

// Members are destroyed in reverse order, so the presenter goes before its context, and the canvas
// before the font system whose raw pointer it was given. The header only declares this type, so
// the window's destructor has to be defined after this point.
struct FilePickerWindow::Resources {
  std::unique_ptr<platform::draw::FontSystem> fonts;
  std::unique_ptr<platform::draw::CairoCanvas> canvas;
  std::unique_ptr<platform::gui::GlContext> gl;
  std::unique_ptr<platform::gui::VideoPresenter> presenter;
  TextFormat normal, bold, title;
};

// The title and path rows hang from the top, the box and buttons from the bottom, and the list
// takes the height between. At 640 × 440 when saving, the list runs from 80 to 328, the error line
// from 332 to 352, the box from 358 to 382 and the buttons from 396 to 426.
FilePickerWindow::Layout FilePickerWindow::layoutFor(const FilePickerOptions& options, int w,
                                                     int h) {
  Layout l;
  // Space kept under the list for the error line and buttons, with 36 more pixels when there is a
  // box row.
  const int listBottom = h - (hasBox(options) ? 112 : 76);
  l.title = {16, 0, w - 32, 40};
  l.up = {8, 48, 28, 24};
  l.path = {42, 48, w - 50, 24};
  l.list = {8, 80, w - 16, std::max(0, listBottom - 80)};
  l.error = {12, listBottom + 4, w - 24, 20};
  if (hasBox(options)) {
    l.boxLabel = {12, h - 82, 104, 24};
    l.box = {120, h - 82, w - 128, 24};
  }
  l.ok = {w - 200, h - 44, 88, 30};
  l.cancel = {w - 104, h - 44, 88, 30};
  return l;
}

FilePickerWindow::FilePickerWindow(platform::gui::EventLoop& loop, FilePickerOptions options)
    : loop_(loop), model_(std::move(options)) {
  // When saving, typing goes to the name box from the start; in the other modes the list has the
  // keys.
  nameFocused_ = model_.mode() == FilePickerMode::kSave;
  shownFolder_ = model_.folder();
}

FilePickerWindow::~FilePickerWindow() {
  // Goes first: posted repaints and the onDestroy handler hold weak references to it and turn into
  // no-ops, so none of them touches a window object that is being taken apart.
  alive_.reset();
  // The GL objects are released while their window still exists, hence before destroy().
  releaseGl();
  if (window_) window_->destroy();
  resources_.reset();
  window_.reset();
}

void FilePickerWindow::releaseGl() {
  // `resources_` is null when the window could not be created. This may also run twice, from
  // onDestroy and again from the destructor.
  if (resources_) releasePresenter(resources_->gl, resources_->presenter);
}

std::string FilePickerWindow::text(const char* english, const char* turkish) const {
  return model_.options().english ? english : turkish;
}

// The condition runFilePicker() waits for. The button, key and text handlers test it too, so input
// still queued after the answer cannot change it.
bool FilePickerWindow::finished() const {
  return closed_ || model_.state() != FilePicker::State::kOpen;
}

bool FilePickerWindow::show(const platform::gui::Window* owner) {
  // An owner that is already gone counts as none, so the picker is centred on the display instead.
  if (owner != nullptr && !owner->isAlive()) owner = nullptr;
  platform::gui::WindowSpec spec;
  spec.title = model_.options().title;
  spec.width = kWidth;
  spec.height = kHeight;
  if (owner != nullptr) {
    const platform::gui::Window::Rect g = owner->geometry();
    spec.x = g.x + (g.width - kWidth) / 2;
    // Kept at 0 or below the top edge, so a picker taller than its owner does not start above the
    // screen: an owner at y 50 with height 300 would give -20.
    spec.y = std::max(0, g.y + (g.height - kHeight) / 2);
  } else {
    const platform::gui::ScreenSize screen = loop_.primaryScreenSize();
    spec.x = screen.width > kWidth ? (screen.width - kWidth) / 2 : 0;
    spec.y = screen.height > kHeight ? (screen.height - kHeight) / 2 : 0;
  }
  spec.resizable = true;
  spec.opengl = true;
  // A dialog kept above the window it was opened from: never lost behind it.
  spec.dialog = true;

  platform::gui::WindowHandlers handlers;
  // Only marks the picker as closed. The window object stays until the destructor, after the loop
  // has seen finished(), and the model is left without an answer.
  handlers.onCloseRequest = [this](platform::gui::Window&) {
    closed_ = true;
    invalidate();
  };
  std::weak_ptr<bool> alive = alive_;
  handlers.onDestroy = [this, alive](platform::gui::Window&) {
    // Tested before any member is touched, since the window may report its end while the picker is
    // being destroyed.
    if (alive.expired()) return;
    closed_ = true;
    releaseGl();
  };
  // A new height changes the number of visible rows, so the scroll offset has to be corrected as
  // well as the picture.
  handlers.onResize = [this](platform::gui::Window&, int, int) { afterChange(); };
  handlers.onExpose = [this](platform::gui::Window&) { invalidate(); };
  handlers.onButton = [this](platform::gui::Window&, int button, bool down, int x, int y,
                             int clicks) { onButton(button, down, x, y, clicks); };
  handlers.onWheel = [this](platform::gui::Window&, int delta, int x, int y) {
    onWheel(delta, x, y);
  };
  handlers.onKey = [this](platform::gui::Window&, const platform::gui::KeyEvent& key) {
    onKey(key);
  };
  handlers.onText = [this](platform::gui::Window&, const std::string& utf8) { onText(utf8); };
  window_ = platform::gui::Window::create(loop_, spec, std::move(handlers));
  if (!window_) {
    QLOG(1, kTag, "File picker window could not be created");
    return false;
  }

  resources_ = std::make_unique<Resources>();
  resources_->fonts = platform::draw::FontSystem::create();
  const std::string family = registerTextFonts(resources_->fonts.get());
  resources_->normal = {1, family, 400, 13, Align::Leading};
  resources_->bold = {2, family, 700, 13, Align::Leading};
  resources_->title = {3, family, 700, 15, Align::Leading};
  // The size is only a start; render() resizes the canvas to the client area.
  resources_->canvas =
      std::make_unique<platform::draw::CairoCanvas>(resources_->fonts.get(), kWidth, kHeight);
  std::string glError;
  resources_->gl = platform::gui::GlContext::createFor(*window_, &glError);
  // Not fatal: the window is shown and takes input all the same, and presentFrame() is handed a
  // null context.
  if (!resources_->gl) QLOG(1, kTag, "File picker has no GL context: %s", glError.c_str());
  if (owner != nullptr) window_->setModalFor(*owner);
  window_->show();
  window_->raise();
  invalidate();
  return true;
}

// Marks the picture as stale and posts one repaint. Calls made while that is waiting only set the
// flag, so a burst of input costs one drawing.
void FilePickerWindow::invalidate() {
  dirty_ = true;
  if (repaintPosted_) return;
  repaintPosted_ = true;
  // The posted task may run after the picker is gone; the weak reference tells it so.
  std::weak_ptr<bool> alive = alive_;
  (void)loop_.post([this, alive] {
    if (alive.expired()) return;
    // Cleared before render(), so that an invalidate() during drawing posts a new repaint instead
    // of being swallowed.
    repaintPosted_ = false;
    render();
  });
}

void FilePickerWindow::render() {
  if (!window_ || !window_->isAlive() || !resources_ || !dirty_) return;
  const platform::gui::Size size = window_->clientSize();
  // An area without size keeps `dirty_` set, so the picture is still drawn by a later repaint.
  if (size.width <= 0 || size.height <= 0) return;
  platform::draw::CairoCanvas& canvas = *resources_->canvas;
  if (canvas.width() != size.width || canvas.height() != size.height) {
    canvas.resize(size.width, size.height);
  }
  dirty_ = false;
  draw();
  ++renderCount_;
  packCanvas(canvas, frame_);
  presentFrame(resources_->gl.get(), resources_->presenter, frame_);
}

void FilePickerWindow::draw() {
  Canvas& c = *resources_->canvas;
  const float w = static_cast<float>(c.width());
  // Taken from the canvas, which render() has just matched to the client area.
  const Layout l = layoutFor(model_.options(), c.width(), c.height());
  const TextFormat& normal = resources_->normal;
  const TextFormat& bold = resources_->bold;

  c.clear(palette::kContent);
  c.fillRect({0, 0, w, 40}, palette::kSidebar);
  c.fillRect({0, 39, w, 40}, palette::kBorder);
  drawLine(c, model_.options().title, toRectF(l.title), resources_->title, palette::kText);

  auto button = [&](const Rect& r, const std::string& label, bool primary) {
    const RectF rect = toRectF(r);
    c.fillRect(rect, primary ? palette::kAccent : palette::kSidebar);
    drawFrame(c, rect, primary ? palette::kAccent : palette::kOutline);
    c.drawText(label, rect, &bold, palette::kText, Align::Centre);
  };
  button(l.up, "\u2191", false);
  const RectF path = toRectF(l.path);
  c.fillRect(path, palette::kInput);
  drawFrame(c, path, pathFocused_ ? palette::kAccent : palette::kOutline);
  const RectF pathText{path.left + 6, path.top, path.right - 6, path.bottom};
  if (pathSelected_) {
    // The selected path on the accent, as a selection is drawn.
    const std::string shown =
        ellipsize(c, FilePicker::displayName(pathText_), normal, pathText.width(), true);
    // Measured on the shortened text, so the highlight covers what is visible and not the full
    // path.
    const float textWidth = c.textWidth(shown, &normal, pathText.width(), pathText.height());
    c.fillRect({pathText.left - 1, path.top + 4,
                std::min(pathText.right, pathText.left + textWidth + 1), path.bottom - 4},
               palette::kAccent);
    drawLine(c, shown, pathText, normal, palette::kText, Align::Leading, true);
  } else {
    // With the focus, the text being typed and a "|" as caret; without it, the model's folder. The
    // end is kept when it is too long, so the caret and the last characters stay in sight.
    drawLine(c,
             pathFocused_ ? FilePicker::displayName(pathText_) + "|"
                          : FilePicker::displayName(model_.folder()),
             pathText, normal, palette::kText, Align::Leading, true);
  }

  const RectF list = toRectF(l.list);
  if (list.width() > 2 && list.height() > 2) {
    c.fillRect(list, palette::kInput);
    drawFrame(c, list, nameFocused_ ? palette::kBorder : palette::kOutline);
    c.pushClipRect({list.left + 1, list.top + 1, list.right - 1, list.bottom - 1});
    const auto& entries = model_.entries();
    // One row more than fits whole, for the partly visible one at the bottom: a height of 248
    // gives 246 / 22 = 11, so 12 are drawn and the clip cuts the last.
    const int rows = static_cast<int>((list.height() - 2) / kRowHeight) + 1;
    for (int i = 0; i < rows; ++i) {
      const size_t index = static_cast<size_t>(scroll_ + i);
      if (index >= entries.size()) break;
      const FilePicker::Entry& e = entries[index];
      const float top = list.top + 1 + static_cast<float>(i * kRowHeight);
      if (static_cast<int>(index) == model_.selection()) {
        c.fillRect({list.left + 1, top, list.right - 1, top + kRowHeight}, kSelectedRow);
      }
      const Colour colour = e.isFolder ? kFolderText : palette::kText;
      // The name stops 110 pixels before the right edge and the detail starts at 104, so the two
      // columns never touch.
      drawLine(c, FilePicker::displayName(e.name),
               {list.left + 8, top, list.right - 110, top + kRowHeight}, normal, colour);
      const std::string detail = e.isUp       ? std::string()
                                 : e.isFolder ? text("Folder", "Klasör")
                                              : channels::formatByteSize(e.size);
      drawLine(c, detail, {list.right - 104, top, list.right - 8, top + kRowHeight}, normal,
               palette::kTextSecondary, Align::Trailing);
    }
    c.popClip();
  }
  drawLine(c, model_.error(), toRectF(l.error), normal, palette::kDanger);

  if (l.box.width > 0) {
    const bool save = model_.mode() == FilePickerMode::kSave;
    drawLine(c, save ? text("File name:", "Dosya adı:") : text("Files of type:", "Dosya türü:"),
             toRectF(l.boxLabel), normal, palette::kTextSecondary);
    const RectF box = toRectF(l.box);
    c.fillRect(box, palette::kInput);
    drawFrame(c, box, save && nameFocused_ ? palette::kAccent : palette::kOutline);
    const auto& filters = model_.options().filters;
    std::string content;
    if (save) {
      content = FilePicker::displayName(model_.name()) + (nameFocused_ ? "|" : "");
    } else if (model_.filterIndex() < filters.size()) {
      content = filters[model_.filterIndex()].label + "  \u25BE";
    }
    // A file name keeps its end, where the caret is; a type label keeps its start.
    drawLine(c, content, {box.left + 6, box.top, box.right - 6, box.bottom}, normal, palette::kText,
             Align::Leading, save);
  }
  button(l.ok, text("OK", "Tamam"), true);
  button(l.cancel, text("Cancel", "İptal"), false);
}

// The live client size, or the initial one before show() and after the window is gone.
FilePickerWindow::Layout FilePickerWindow::currentLayout() const {
  platform::gui::Size size{kWidth, kHeight};
  if (window_ && window_->isAlive()) size = window_->clientSize();
  return layoutFor(model_.options(), size.width, size.height);
}

// Whole rows only, less the frame's two pixels, and at least 1, so Page Up and Page Down move even
// in a very low window.
int FilePickerWindow::visibleRows() const {
  return std::max(1, (currentLayout().list.height - 2) / kRowHeight);
}

// Scrolls just far enough to show the selection: with 11 rows and offset 0, selecting entry 11
// gives offset 1.
void FilePickerWindow::keepVisible() {
  const int selection = model_.selection();
  const int rows = visibleRows();
  if (selection >= 0) {
    if (selection < scroll_) scroll_ = selection;
    if (selection >= scroll_ + rows) scroll_ = selection - rows + 1;
  }
  const int count = static_cast<int>(model_.entries().size());
  // Takes back an offset left too large by a shorter listing or a higher window; 5 entries in 11
  // rows always start at 0.
  scroll_ = std::clamp(scroll_, 0, std::max(0, count - rows));
}

void FilePickerWindow::afterChange() {
  // A different folder starts at its top. This comes before keepVisible(), which may then scroll
  // down again to a selection in the new listing.
  if (model_.folder() != shownFolder_) {
    shownFolder_ = model_.folder();
    scroll_ = 0;
  }
  keepVisible();
  invalidate();
}

void FilePickerWindow::focusPath(std::string text) {
  pathFocused_ = true;
  nameFocused_ = false;
  pathSelected_ = false;
  pathText_ = std::move(text);
}

// Drops the typed text without going anywhere. `nameFocused_` is left alone, so the caller decides
// between the list and the name box.
void FilePickerWindow::leavePath() {
  pathFocused_ = false;
  pathSelected_ = false;
  pathText_.clear();
}

void FilePickerWindow::moveSelection(int delta) {
  const int count = static_cast<int>(model_.entries().size());
  if (count == 0) return;
  const int current = model_.selection();
  // With nothing selected, a step down starts at the first entry and a step up at the last.
  // Otherwise the move stops at the ends: from 15 by 11 in 20 entries gives 19.
  model_.select(
      std::clamp(current < 0 ? (delta > 0 ? 0 : count - 1) : current + delta, 0, count - 1));
  afterChange();
}

void FilePickerWindow::onButton(int button, bool down, int x, int y, int clicks) {
  if (button != 0 || finished()) return;
  const Layout l = currentLayout();
  if (down) {
    if (l.path.contains(x, y)) {
      // The path as it stands, to be edited from its end; a double click selects it whole, to
      // be typed over.
      if (!pathFocused_) focusPath(model_.folder());
      // A single click in a selected path takes the selection off again.
      pathSelected_ = clicks >= 2 && !pathText_.empty();
      return afterChange();
    }
    if (l.list.contains(x, y)) {
      nameFocused_ = false;
      leavePath();
      const int offset = y - l.list.y - 1;
      if (offset < 0) return;
      // With the list at y 80, a click at y 130 has offset 49, which is row 2; scrolled by 3, that
      // is entry 5. The index can lie past the last entry when the space below is clicked.
      const int index = scroll_ + offset / kRowHeight;
      model_.select(index);
      // Asks the model what is selected instead of using `index`, which need not name an entry.
      if (clicks >= 2 && model_.selection() >= 0) model_.activate(model_.selection());
      return afterChange();
    }
    if (l.box.width > 0 && l.box.contains(x, y)) {
      leavePath();
      if (model_.mode() == FilePickerMode::kSave) {
        nameFocused_ = true;
      } else if (!model_.options().filters.empty()) {
        // Each click moves on to the next type and from the last back to the first: with 2 types,
        // 0, 1, 0.
        model_.setFilter((model_.filterIndex() + 1) % model_.options().filters.size());
      }
      return afterChange();
    }
    return;
  }
  // Buttons act on release, as the system's buttons do.
  if (l.up.contains(x, y)) {
    leavePath();
    model_.up();
  } else if (l.ok.contains(x, y)) {
    // OK with a typed path goes there first, as Return does; the folder it names is the answer.
    if (pathFocused_) {
      // On failure the typed path and the focus stay, so it can be corrected, and nothing is
      // accepted.
      if (!model_.goTo(pathText_)) return afterChange();
      leavePath();
      // goTo() may already have answered, when the path names a file to open; accept() must not
      // run on top of that.
      if (model_.state() != FilePicker::State::kOpen) return afterChange();
    }
    model_.accept();
  } else if (l.cancel.contains(x, y)) {
    model_.cancel();
  } else {
    return;
  }
  afterChange();
}

void FilePickerWindow::onWheel(int delta120, int x, int y) {
  const Layout l = currentLayout();
  if (!l.list.contains(x, y)) return;
  const int count = static_cast<int>(model_.entries().size());
  // A delta of 120 moves three rows, towards the top when positive.
  scroll_ = std::clamp(scroll_ - delta120 / 40, 0, std::max(0, count - visibleRows()));
  // Not afterChange(): its keepVisible() would pull the list back to the selection and undo the
  // scrolling.
  invalidate();
}

void FilePickerWindow::onPathKey(const platform::gui::KeyEvent& key) {
  // Ctrl+A without Alt, so that a Ctrl+Alt combination is not taken for it.
  if (key.modifiers.ctrl && !key.modifiers.alt && key.vk == kVkA) {
    pathSelected_ = !pathText_.empty();
    return afterChange();
  }
  switch (key.vk) {
    case kVkReturn:
      // The typed path, not the folder shown: there the picker goes, or it says why not.
      if (model_.goTo(pathText_)) leavePath();
      // Repaints on failure as well, since the error line has changed.
      return afterChange();
    // Leaves only the path bar; the picker stays open, and a second Escape cancels it through
    // onKey().
    case kVkEscape:
      leavePath();
      return afterChange();
    case kVkBack:
      if (pathSelected_) {
        pathText_.clear();
        pathSelected_ = false;
      } else if (!pathText_.empty()) {
        const std::vector<size_t> starts = codePointStarts(pathText_);
        // Removes a whole code point: "aş" has offsets 0, 1, 3, and cutting at the last but one
        // leaves "a".
        pathText_.resize(starts[starts.size() - 2]);
      }
      return afterChange();
    case kVkTab:
      leavePath();
      nameFocused_ = model_.mode() == FilePickerMode::kSave;
      return afterChange();
    default:
      return;  // the list's keys wait until the path is left
  }
}

void FilePickerWindow::onKey(const platform::gui::KeyEvent& key) {
  if (!key.down || finished()) return;
  // The path bar takes every key while it has the focus, so Return and Escape mean the path there
  // and not the picker.
  if (pathFocused_) return onPathKey(key);
  const bool editing = nameFocused_ && model_.mode() == FilePickerMode::kSave;
  switch (key.vk) {
    case kVkUp:
      return moveSelection(-1);
    case kVkDown:
      return moveSelection(1);
    case kVkPrior:
      return moveSelection(-visibleRows());
    case kVkNext:
      return moveSelection(visibleRows());
    case kVkHome:
      // Home and End do nothing while a name is being edited, whereas the arrow and page keys
      // still move through the list.
      if (editing) return;
      return moveSelection(-static_cast<int>(model_.entries().size()));
    case kVkEnd:
      if (editing) return;
      return moveSelection(static_cast<int>(model_.entries().size()));
    case kVkReturn:
      model_.enter();
      return afterChange();
    case kVkEscape:
      model_.cancel();
      return afterChange();
    case kVkBack:
      if (editing) {
        std::string name = model_.name();
        // Needed before the cut: empty text has a single offset, and `size() - 2` would wrap
        // around.
        if (name.empty()) return;
        const std::vector<size_t> starts = codePointStarts(name);
        name.resize(starts[starts.size() - 2]);
        model_.setName(std::move(name));
      } else {
        // Outside the name box, Backspace goes to the parent folder.
        model_.up();
      }
      return afterChange();
    case kVkTab:
      // The list, then the path bar, then (saving) the name box.
      if (nameFocused_) {
        nameFocused_ = false;
      } else {
        focusPath(model_.folder());
      }
      return afterChange();
    default:
      return;
  }
}

void FilePickerWindow::onText(const std::string& utf8) {
  if (finished()) return;
  // Typing a path's start outside the name box begins a path in the path bar.
  if (!pathFocused_ && !nameFocused_ && (utf8 == "/" || utf8 == "~")) {
    // Starts empty; the "/" or "~" itself is added by the branch below.
    focusPath(std::string());
  }
  if (pathFocused_) {
    if (pathSelected_) {
      pathText_.clear();
      pathSelected_ = false;
    }
    // Input that would pass the limit is refused whole rather than cut, which could split a UTF-8
    // sequence.
    if (pathText_.size() + utf8.size() > kMaxNameBytes * 4) return;
    pathText_ += utf8;
    return afterChange();
  }
  if (model_.mode() != FilePickerMode::kSave) return;
  // Typing while the list has the keys moves on to the name box and adds to the name already
  // there.
  nameFocused_ = true;
  if (model_.name().size() + utf8.size() > kMaxNameBytes) return;
  model_.setName(model_.name() + utf8);
  afterChange();
}

std::optional<std::string> runFilePicker(platform::gui::EventLoop& loop,
                                         const FilePickerOptions& options) {
  if (pickerOpen || !loop.isGuiThread()) return std::nullopt;
  pickerOpen = true;
  // Clears the flag on every way out. Declared before `picker`, it is destroyed after it, so
  // another picker can open only once this window is gone.
  struct Reset {
    ~Reset() { pickerOpen = false; }
  } reset;
  FilePickerWindow picker(loop, options);
  // The window the user asked from: the one with the keyboard, or the modal window below.
  const platform::gui::Window* owner = loop.focusedWindow();
  if (owner == nullptr) owner = loop.modalWindow();
  // Nothing has been made modal yet, so there is nothing to restore.
  if (!picker.show(owner)) return std::nullopt;
  const platform::gui::Window* previousModal = loop.modalWindow();
  loop.setModalWindow(picker.window());
  const bool answered = loop.runUntil([&picker] { return picker.finished(); });
  // Put back before `picker` is destroyed at the return, so the loop does not keep a pointer to a
  // window that no longer exists. A window that was modal before is modal again.
  loop.setModalWindow(previousModal);
  // A quit asked for meanwhile closes the picker without an answer.
  if (!answered) return std::nullopt;
  return picker.result();
}

}  // namespace quendix::app
