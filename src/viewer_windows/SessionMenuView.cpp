/*
 * Runs the menu strip above the video and the popup that opens from it. setModel lays out the
 * strip and attaches it; redrawStrip then renders it into the shared strip_ source and announces
 * it through the stripChanged hook, while attaching and detaching also report a changed video
 * area. The mouse and key handlers return whether the menu took the event. Without a model there
 * is no strip and no popup to open.
 */
#include "viewer_windows/SessionMenuView.h"

#include <utility>

namespace quendix::viewer_windows {

namespace gui = platform::gui;

SessionMenuView::SessionMenuView(gui::EventLoop& loop, gui::Window& window, Hooks hooks)
    : window_(window),
      hooks_(std::move(hooks)),
      popup_(loop),
      strip_(std::make_shared<gui::MenuStripSource>()) {
  width_ = window_.clientSize().width;
  popup_.setChangedHandler([this] { redrawStrip(); });
}

// The handler captures this; clearing it first keeps popup_ from calling into the view while its
// members are destroyed.
SessionMenuView::~SessionMenuView() { popup_.setChangedHandler({}); }

void SessionMenuView::setModel(gui::MenuModel model) {
  popup_.close();
  model_ = std::move(model);
  layout_ = gui::layoutMenuStrip(*model_);
  shownByHover_ = false;
  if (attached_) {
    redrawStrip();
  } else {
    attach();
  }
}

int SessionMenuView::stripHeight() const { return attached_ ? gui::kMenuBarHeight : 0; }

void SessionMenuView::attach() {
  if (attached_ || !model_) return;
  // Set before redrawStrip, which clears the image while attached_ is false, and before the hook,
  // so that stripHeight already reports the new height.
  attached_ = true;
  redrawStrip();
  if (hooks_.videoAreaChanged) hooks_.videoAreaChanged();
}

void SessionMenuView::detach() {
  popup_.close();
  shownByHover_ = false;
  if (!attached_) return;
  attached_ = false;
  strip_->set(nullptr);
  if (hooks_.videoAreaChanged) hooks_.videoAreaChanged();
  if (hooks_.stripChanged) hooks_.stripChanged();
}

void SessionMenuView::redrawStrip() {
  if (!attached_ || !model_ || width_ <= 0) {
    strip_->set(nullptr);
  } else {
    strip_->set(std::make_shared<const gui::BgraImage>(
        gui::renderMenuStrip(*model_, width_, popup_.openEntry())));
  }
  if (hooks_.stripChanged) hooks_.stripChanged();
}

void SessionMenuView::openEntry(int entry) {
  // onButton passes entryAt's result unchecked; a negative entry ends here.
  if (!model_ || entry < 0) return;
  const gui::Window::Rect where = window_.geometry();
  const gui::StripLayout::Span span = layout_.entries[static_cast<size_t>(entry)];
  (void)popup_.open(*model_, entry, {where.x + span.left, where.y + gui::kMenuBarHeight},
                    [this](int id) {
                      if (hooks_.command) hooks_.command(id);
                    });
}

bool SessionMenuView::onMouseMove(int x, int y) {
  // The hover rule of a window without its strip (full screen).
  if (!attached_ && model_ && y <= kHoverShowY && !shownByHover_) {
    attach();
    shownByHover_ = true;
  } else if (shownByHover_ && y > gui::kMenuBarHeight + kHoverHideMargin && !popup_.isOpen()) {
    // An open popup keeps the strip in place, and so does the margin below it, so a small slip of
    // the pointer does not hide it.
    detach();
  }
  if (popup_.isOpen()) {
    // Sliding along the strip moves the open menu to the entry under the pointer.
    if (attached_ && y >= 0 && y < gui::kMenuBarHeight) {
      const int entry = layout_.entryAt(x);
      if (entry >= 0 && entry != popup_.openEntry()) openEntry(entry);
    }
    return true;
  }
  return attached_ && y >= 0 && y < gui::kMenuBarHeight;
}

bool SessionMenuView::onButton(int button, bool down, int x, int y) {
  const bool inStrip = attached_ && y >= 0 && y < gui::kMenuBarHeight;
  if (popup_.isOpen()) {
    // A click outside the popups closes them and goes nowhere else; on another strip entry it
    // opens that one.
    if (down) {
      const int entry = inStrip ? layout_.entryAt(x) : -1;
      // Read before close(), so that a click on the entry already open just closes it instead of
      // opening it again.
      const int open = popup_.openEntry();
      popup_.close();
      if (entry >= 0 && entry != open) openEntry(entry);
    }
    return true;
  }
  if (!inStrip) return false;
  if (down && button == 0) openEntry(layout_.entryAt(x));
  return true;
}

bool SessionMenuView::onKey(uint32_t vk, bool down) { return popup_.handleKey(vk, down); }

void SessionMenuView::onResize(int width) {
  // The layout is computed from the model alone, so a new width needs just a new image.
  if (width == width_) return;
  width_ = width;
  redrawStrip();
}

// An open popup takes the keyboard itself, so losing it says nothing about the menu.
void SessionMenuView::onFocusLost() {}

}  // namespace quendix::viewer_windows
