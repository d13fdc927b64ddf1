/*
 * Lays out, paints and runs cascading popup menus in SDL windows, and renders the strip of bar
 * entries as an image. An event watch copies the popups' events into a queue, and a task posted to
 * the loop drains it, so they are handled outside SDL's callback. Pointer moves open and close
 * submenus, while a click or Enter chooses an item after closing everything. The shared state is
 * `levels`, outermost first, where a level's `openedItem` names the row whose submenu is the next
 * level.
 */
#include "platform/gui/PopupMenu.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>

#include "platform/draw/CairoCanvas.h"
#include "platform/gui/EventLoop.h"
#include "platform/gui/EventLoopState.h"

namespace quendix::platform::gui {
namespace {

namespace draw = platform::draw;

// Pixel sizes shared by layoutLevel and drawLevel: the check and arrow columns added to the width
// there are the ones kept clear of labels here.
constexpr int kItemHeight = 22;
constexpr int kSeparatorHeight = 9;
constexpr int kCheckColumn = 24;
constexpr int kArrowColumn = 22;
constexpr int kAcceleratorGap = 24;
constexpr int kPopupPadding = 3;
constexpr int kStripPadding = 8;
constexpr uint32_t kVkEscape = 0x1B;
constexpr uint32_t kVkReturn = 0x0D;
// While the pointer heads for an open submenu across other rows, the submenu stays this long
// after the last move (the pointer resting on a row then opens that row).
constexpr std::chrono::milliseconds kAimGrace{300};

// Whether `p` lies inside the triangle a, b, c (edges included).
bool inTriangle(Point p, Point a, Point b, Point c) {
  // The sign of the cross product tells on which side of the line `from`–`to` the point lies; zero
  // means on it. The casts widen before multiplying.
  const auto side = [](Point from, Point to, Point at) {
    return static_cast<long long>(to.x - from.x) * (at.y - from.y) -
           static_cast<long long>(to.y - from.y) * (at.x - from.x);
  };
  const long long d1 = side(a, b, p), d2 = side(b, c, p), d3 = side(c, a, p);
  // Only mixed signs mean outside, so the corners may run either way round. For (0,0), (10,0),
  // (0,10), the point (2,2) gives 20, 60, 20 and is inside; (20,2) gives 20, −120, 200 and is not.
  const bool negative = d1 < 0 || d2 < 0 || d3 < 0;
  const bool positive = d1 > 0 || d2 > 0 || d3 > 0;
  return !(negative && positive);
}

// Timer ids of the menus' aim grace, one per menu.
EventLoop::TimerId nextAimTimer() {
  // A plain counter without a lock, which relies on menus being made on one thread.
  static EventLoop::TimerId next = 0x504D4E00;
  return next++;
}

constexpr draw::Colour kStripBackground = draw::Colour::fromHex(0xF3F3F3);
constexpr draw::Colour kPopupBackground = draw::Colour::fromHex(0xFBFBFB);
constexpr draw::Colour kBorder = draw::Colour::fromHex(0xC8C8C8);
constexpr draw::Colour kHighlight = draw::Colour::fromHex(0xD6E4F5);
constexpr draw::Colour kText = draw::Colour::fromHex(0x1A1A1A);
constexpr draw::Colour kGreyText = draw::Colour::fromHex(0xA0A0A0);
constexpr draw::Colour kSeparator = draw::Colour::fromHex(0xDADADA);

// Measuring and drawing share this one format, so the widths found in layout match the text drawn.
const draw::TextFormat& menuFont() {
  static const draw::TextFormat format{0, "Inter", 400, 12.0f, draw::Align::Leading};
  return format;
}

// A canvas that only measures.
draw::CairoCanvas& measurer() {
  // Made on first use and kept, so measuring a label needs no new canvas; one pixel is enough
  // since nothing is drawn on it.
  static draw::CairoCanvas canvas(nullptr, 1, 1);
  return canvas;
}

int textWidth(const std::string& text) {
  if (text.empty()) return 0;
  return static_cast<int>(measurer().textWidth(text, &menuFont(), 4000.0f, 100.0f));
}

// Copies the rows without stride padding, so the image stays valid after the canvas is gone.
BgraImage toImage(draw::CairoCanvas& canvas) {
  BgraImage image;
  image.width = canvas.width();
  image.height = canvas.height();
  const uint8_t* pixels = canvas.pixels();
  const int stride = canvas.stride();
  image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.pixels.data() + static_cast<size_t>(y) * image.width * 4,
                pixels + static_cast<size_t>(y) * stride, static_cast<size_t>(image.width) * 4);
  }
  return image;
}

// `tops` and `heights` run parallel to the items they were made from. Drawing, hit testing and
// submenu placement all index them by item, so a changed item list needs a new layout.
struct LevelLayout {
  std::vector<int> tops;  // per item
  std::vector<int> heights;
  int width = 0;
  int height = 0;
};

// Stacks the rows between the paddings: item, separator, item get tops 3, 25 and 34 and a height
// of 59. A label of 60 with an accelerator of 40 needs 60 + 24 + 40 = 124, making the popup 24 +
// 124 + 22 = 170 wide. The floor of 80 keeps it at least 126.
LevelLayout layoutLevel(const std::vector<MenuItem>& items) {
  LevelLayout layout;
  int y = kPopupPadding;
  int widest = 80;
  for (const MenuItem& item : items) {
    const int h = item.kind == MenuItem::Kind::Separator ? kSeparatorHeight : kItemHeight;
    layout.tops.push_back(y);
    layout.heights.push_back(h);
    y += h;
    int w = textWidth(item.label);
    if (!item.accelerator.empty()) w += kAcceleratorGap + textWidth(item.accelerator);
    widest = std::max(widest, w);
  }
  layout.width = kCheckColumn + widest + kArrowColumn;
  layout.height = y + kPopupPadding;
  return layout;
}

void drawLevel(draw::CairoCanvas& canvas, const std::vector<MenuItem>& items,
               const LevelLayout& layout, int hover) {
  const auto w = static_cast<float>(layout.width);
  const auto h = static_cast<float>(layout.height);
  canvas.clear(kPopupBackground);
  // Rectangles are given as left, top, right, bottom, so these four are one-pixel lines along the
  // edges.
  canvas.fillRect({0, 0, w, 1}, kBorder);
  canvas.fillRect({0, h - 1, w, h}, kBorder);
  canvas.fillRect({0, 0, 1, h}, kBorder);
  canvas.fillRect({w - 1, 0, w, h}, kBorder);
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    const auto top = static_cast<float>(layout.tops[i]);
    const auto bottom = top + static_cast<float>(layout.heights[i]);
    if (item.kind == MenuItem::Kind::Separator) {
      // Rounded down to a whole pixel so the line fills one row: 25 to 34 has its middle at 29.5
      // and draws at 29.
      const float mid = std::floor((top + bottom) / 2);
      canvas.fillRect({6, mid, w - 6, mid + 1}, kSeparator);
      continue;
    }
    // `hover` may rest on a greyed row; it is then tracked but not highlighted.
    const bool active = static_cast<int>(i) == hover && !item.greyed;
    if (active) canvas.fillRect({2, top, w - 2, bottom}, kHighlight);
    const draw::Colour colour = item.greyed ? kGreyText : kText;
    if (item.checked) {
      canvas.drawText("\u2713", {6, top, static_cast<float>(kCheckColumn), bottom}, &menuFont(),
                      colour, draw::Align::Leading);
    }
    canvas.drawText(item.label, {static_cast<float>(kCheckColumn), top, w - kArrowColumn, bottom},
                    &menuFont(), colour, draw::Align::Leading);
    if (!item.accelerator.empty()) {
      // Shares the row with the label but is aligned to the right; the gap added in layoutLevel
      // keeps the two apart.
      canvas.drawText(item.accelerator, {static_cast<float>(kCheckColumn), top, w - 10, bottom},
                      &menuFont(), colour, draw::Align::Trailing);
    }
    if (item.kind == MenuItem::Kind::Submenu) {
      canvas.drawText("\u25B8", {w - kArrowColumn, top, w - 6, bottom}, &menuFont(), colour,
                      draw::Align::Trailing);
    }
  }
}

}  // namespace

int StripLayout::entryAt(int x) const {
  for (size_t i = 0; i < entries.size(); ++i) {
    // The right end is exclusive, so the pixel where two entries meet belongs to the right one
    // alone.
    if (x >= entries[i].left && x < entries[i].right) return static_cast<int>(i);
  }
  return -1;
}

// Entries touch with no gap: labels 30 and 40 wide give spans 2–48 and 48–104. Rendering uses this
// same layout, so entryAt agrees with what is drawn.
StripLayout layoutMenuStrip(const MenuModel& model) {
  StripLayout layout;
  int x = 2;
  for (const MenuItem& entry : model.bar) {
    const int w = textWidth(entry.label) + 2 * kStripPadding;
    layout.entries.push_back({x, x + w});
    x += w;
  }
  return layout;
}

BgraImage renderMenuStrip(const MenuModel& model, int width, int highlight) {
  if (width <= 0) return {};
  draw::CairoCanvas canvas(nullptr, width, kMenuBarHeight);
  canvas.clear(kStripBackground);
  const auto h = static_cast<float>(kMenuBarHeight);
  canvas.fillRect({0, h - 1, static_cast<float>(width), h}, kBorder);
  const StripLayout layout = layoutMenuStrip(model);
  for (size_t i = 0; i < model.bar.size(); ++i) {
    const auto left = static_cast<float>(layout.entries[i].left);
    const auto right = static_cast<float>(layout.entries[i].right);
    // The fill stops one pixel short of the bottom, leaving the border line visible under an open
    // entry.
    if (static_cast<int>(i) == highlight) canvas.fillRect({left, 0, right, h - 1}, kHighlight);
    canvas.drawText(model.bar[i].label, {left, 0, right, h - 1}, &menuFont(),
                    model.bar[i].greyed ? kGreyText : kText, draw::Align::Centre);
  }
  return toImage(canvas);
}

// One open level: a borderless popup window showing `items`.
struct Level {
  // Owned, but Level has no destructor for it: closeFrom must destroy the window before the level
  // is dropped.
  SDL_Window* window = nullptr;
  uint32_t id = 0;
  std::vector<MenuItem> items;
  LevelLayout layout;
  Point origin;  // screen
  int hover = -1;
  int openedItem = -1;  // the item whose submenu is the next level
};

// Held by a shared_ptr so that posted tasks and timer callbacks can keep a weak reference and do
// nothing once the menu is gone.
struct PopupMenu::Impl {
  explicit Impl(EventLoop& l) : loop(l), poster(l.poster()), aimTimer(nextAimTimer()) {}
  EventLoop& loop;
  Poster poster;
  // The pointer's last screen position over a level, and a row change held back while the
  // pointer heads for the submenu (level, row).
  std::optional<Point> lastPointer;
  std::optional<std::pair<size_t, int>> heldHover;
  const EventLoop::TimerId aimTimer;
  std::vector<Level> levels;
  int entry = -1;
  ChooseFn onChoose;
  std::function<void()> changed;
  // Events of the popup windows, copied by the event watch and handled from a posted task.
  std::deque<SDL_Event> events;
  // True while a drain task is outstanding, so a burst of events posts only one.
  bool drainPosted = false;
  // Set by the PopupMenu constructor, since it can't be had before the shared_ptr exists.
  std::weak_ptr<Impl> self;

  // Picks out mouse and window events that belong to an open level. SDL ignores a watch's return
  // value, so events take their normal course as well.
  static int watch(void* data, SDL_Event* event) {
    auto* impl = static_cast<Impl*>(data);
    uint32_t id = 0;
    switch (event->type) {
      case SDL_MOUSEMOTION:
        id = event->motion.windowID;
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        id = event->button.windowID;
        break;
      case SDL_WINDOWEVENT:
        id = event->window.windowID;
        break;
      default:
        return 1;
    }
    if (id == 0 || impl->levelOf(id) < 0) return 1;
    // Copied because SDL's pointer is good only during this call.
    impl->events.push_back(*event);
    if (!impl->drainPosted) {
      impl->drainPosted = true;
      std::weak_ptr<Impl> weak = impl->self;
      if (!impl->poster.post([weak] {
            // The lock keeps Impl alive through the whole drain, even when a chosen command
            // destroys the menu.
            if (auto s = weak.lock()) s->drain();
          })) {
        // With no task coming, the queued events are dropped and the flag is cleared, so the next
        // event tries to post again.
        impl->drainPosted = false;
        impl->events.clear();
      }
    }
    return 1;
  }

  [[nodiscard]] int levelOf(uint32_t id) const {
    for (size_t i = 0; i < levels.size(); ++i) {
      if (levels[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }

  void drain() {
    // Cleared before handling, so an event that arrives meanwhile can post a new task.
    drainPosted = false;
    while (!events.empty()) {
      // Taken by value and popped first, because handling it may close the menu and clear the
      // queue.
      const SDL_Event event = events.front();
      events.pop_front();
      handle(event);
    }
  }

  // Separators count as rows here; the padding above and below the rows gives -1.
  [[nodiscard]] int itemAt(const Level& level, int y) const {
    for (size_t i = 0; i < level.items.size(); ++i) {
      if (y >= level.layout.tops[i] && y < level.layout.tops[i] + level.layout.heights[i]) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  void handle(const SDL_Event& event) {
    if (event.type == SDL_WINDOWEVENT) {
      // Looked up again, as the level may have closed since the event was queued.
      const int index = levelOf(event.window.windowID);
      if (index >= 0 && event.window.event == SDL_WINDOWEVENT_EXPOSED) paint(levels[index]);
      return;
    }
    if (event.type == SDL_KEYDOWN) {
      if (event.key.keysym.sym == SDLK_ESCAPE) key(kVkEscape);
      if (event.key.keysym.sym == SDLK_RETURN || event.key.keysym.sym == SDLK_KP_ENTER) {
        key(kVkReturn);
      }
      return;
    }
    const bool motion = event.type == SDL_MOUSEMOTION;
    const uint32_t id = motion ? event.motion.windowID : event.button.windowID;
    const int index = levelOf(id);
    if (index < 0) return;
    const int y = motion ? event.motion.y : event.button.y;
    const int x = motion ? event.motion.x : event.button.x;
    const size_t level = static_cast<size_t>(index);
    const int item = itemAt(levels[level], y);
    // Levels are compared in screen coordinates: (10,30) in a popup at (100,200) becomes
    // (110,230).
    const Point at{levels[level].origin.x + x, levels[level].origin.y + y};
    if (motion) {
      // The pointer leaving a popup is reported to it at its edge (or outside); once it is over
      // a deeper popup, that one reports the move itself.
      const LevelLayout& layout = levels[level].layout;
      if (x < 0 || y < 0 || x >= layout.width || y >= layout.height) return;
      // The event may be older than the pointer's real place, so both are tested; otherwise a late
      // move could close the submenu just reached.
      if (overDeeperLevel(level, at) || overDeeperLevel(level, Window::pointerGlobal())) return;
      pointerMoved(level, item, at);
    } else if (event.type == SDL_MOUSEBUTTONUP && event.button.button == SDL_BUTTON_LEFT) {
      dropHeldHover();
      lastPointer = at;
      // A click acts without the grace. hoverItem closes only deeper levels, so `level` is still
      // valid for activate.
      hoverItem(level, item);
      activate(level, item);
    }
  }

  [[nodiscard]] bool overDeeperLevel(size_t index, Point p) const {
    for (size_t i = index + 1; i < levels.size(); ++i) {
      const Level& l = levels[i];
      if (p.x >= l.origin.x && p.y >= l.origin.y && p.x < l.origin.x + l.layout.width &&
          p.y < l.origin.y + l.layout.height) {
        return true;
      }
    }
    return false;
  }

  // Whether the pointer, now at `at`, moves from where it was toward the open submenu of level
  // `index`: inside the triangle between its last place and the submenu's near edge.
  [[nodiscard]] bool headsForSubmenu(size_t index, Point at) const {
    if (!lastPointer || levels.size() <= index + 1) return false;
    const Level& sub = levels[index + 1];
    const Point from = *lastPointer;
    // The near edge is the left one for a submenu to the right of the pointer, else the right one:
    // from x = 100, a submenu at 250 gives 250, and one at 20, 60 wide, gives 80.
    const int edge = sub.origin.x >= from.x ? sub.origin.x : sub.origin.x + sub.layout.width;
    // Standing still is not heading anywhere, and a negative product means the pointer has crossed
    // the edge.
    if (at == from || (edge - at.x) * (edge - from.x) < 0) return false;
    // From (100,50) toward an edge at x = 250 spanning y 40 to 140, a move to (110,55) is inside
    // and one to (110,60) is not.
    return inTriangle(at, from, {edge, sub.origin.y}, {edge, sub.origin.y + sub.layout.height});
  }

  // A move over level `index`, on `item`, at screen `at`. Heading for its open submenu across
  // other rows keeps the submenu (for a short grace after the last such move), as desktop
  // menus do; any other move acts at once.
  void pointerMoved(size_t index, int item, Point at) {
    const bool aiming = levels.size() > index + 1 && levels[index].openedItem >= 0 &&
                        item != levels[index].openedItem && headsForSubmenu(index, at);
    // Updated only after headsForSubmenu has compared against the previous place.
    lastPointer = at;
    if (aiming) {
      // Each such move replaces the held row, so the grace ends on the newest one.
      heldHover = std::pair{index, item};
      std::weak_ptr<Impl> weak = self;
      loop.setTimer(aimTimer, kAimGrace, [weak] {
        if (auto s = weak.lock()) s->graceOver();
      });
      return;
    }
    dropHeldHover();
    hoverItem(index, item);
  }

  // The timer matters only while a row is held, so the two are always dropped together.
  void dropHeldHover() {
    if (!heldHover) return;
    heldHover.reset();
    loop.killTimer(aimTimer);
  }

  // The pointer stopped short of the submenu: the row it rests on takes over.
  void graceOver() {
    loop.killTimer(aimTimer);
    if (!heldHover) return;
    // Copied out before the reset, since hoverItem may itself alter the held state.
    const auto [index, item] = *heldHover;
    heldHover.reset();
    if (index < levels.size()) hoverItem(index, item);
  }

  void hoverItem(size_t index, int item) {
    if (levels[index].hover != item) {
      levels[index].hover = item;
      paint(levels[index]);
    }
    // A submenu opens on hover; moving to another item of this level closes deeper ones.
    if (levels.size() > index + 1 && levels[index].openedItem == item) return;
    closeFrom(index + 1);
    levels[index].openedItem = -1;
    if (item < 0) return;
    const MenuItem& chosen = levels[index].items[static_cast<size_t>(item)];
    if (!chosen.opens()) return;
    const Level& level = levels[index];
    // Overlaps the parent by 2 pixels and rises by the padding, so the submenu's first row lines
    // up with its parent row. A parent at (100,200), 126 wide, with the row at 25 gives (224,222),
    // and 222 + 3 = 225.
    const Point at{level.origin.x + level.layout.width - 2,
                   level.origin.y + level.layout.tops[static_cast<size_t>(item)] - kPopupPadding};
    const std::vector<MenuItem> children = chosen.children;
    // openLevel may reallocate `levels`, so `level` must not be used afterwards and the result is
    // stored by index. On failure `openedItem` stays -1, and the next move on the row tries again.
    if (openLevel(children, at)) levels[index].openedItem = item;
  }

  void key(uint32_t vk) {
    if (levels.empty()) return;
    if (vk == kVkEscape) {
      if (levels.size() > 1) {
        closeFrom(levels.size() - 1);
        // closeFrom leaves the parent's `openedItem` alone, so each caller that keeps the parent
        // resets it.
        levels.back().openedItem = -1;
      } else {
        closeAll();
      }
    } else if (vk == kVkReturn) {
      activate(levels.size() - 1, levels.back().hover);
    }
  }

  void activate(size_t index, int item) {
    if (item < 0) return;
    const MenuItem& chosen = levels[index].items[static_cast<size_t>(item)];
    if (!chosen.choosable()) return;
    // The id and the callback are copied first, because closeAll destroys the item and clears
    // `onChoose`.
    const int id = chosen.id;
    ChooseFn choose = onChoose;
    closeAll();
    // Run after the popups are gone: a command may destroy the window that owns this menu.
    if (choose) choose(id);
  }

  bool openLevel(const std::vector<MenuItem>& items, Point at) {
    Level level;
    level.items = items;
    level.layout = layoutLevel(items);
    level.origin = at;
    // Created hidden: shown by the library at creation, it would wait for the server's word
    // that it is mapped without bound (see showWindow).
    level.window = SDL_CreateWindow("", at.x, at.y, level.layout.width, level.layout.height,
                                    SDL_WINDOW_HIDDEN | SDL_WINDOW_POPUP_MENU |
                                        SDL_WINDOW_BORDERLESS | SDL_WINDOW_SKIP_TASKBAR);
    // Nothing has been pushed yet, so a failure leaves the open levels unchanged.
    if (level.window == nullptr) return false;
    level.id = SDL_GetWindowID(level.window);
    // Pushed before the window is shown, so that events from showing it already find their level.
    levels.push_back(std::move(level));
    showWindow(loop, levels.back().window);
    paint(levels.back());
    return true;
  }

  static void paint(Level& level) {
    SDL_Surface* surface = SDL_GetWindowSurface(level.window);
    // Skipped without a surface; a later expose event or hover change paints again.
    if (surface == nullptr) return;
    draw::CairoCanvas canvas(nullptr, level.layout.width, level.layout.height);
    drawLevel(canvas, level.items, level.layout, level.hover);
    const uint8_t* pixels = canvas.pixels();
    const int stride = canvas.stride();
    // This surface borrows the canvas's pixels, so the canvas must outlive it. The blit converts
    // them to the window's own format.
    SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint8_t*>(pixels), level.layout.width, level.layout.height, 32, stride,
        SDL_PIXELFORMAT_ARGB8888);
    if (source == nullptr) return;
    SDL_BlitSurface(source, nullptr, surface, nullptr);
    SDL_FreeSurface(source);
    SDL_UpdateWindowSurface(level.window);
  }

  void closeFrom(size_t index) {
    // A row held for a level about to close must not be hovered when the grace ends.
    if (heldHover && heldHover->first >= index) dropHeldHover();
    // Closes from the innermost level outwards, so a submenu goes before its parent.
    while (levels.size() > index) {
      SDL_DestroyWindow(levels.back().window);
      levels.pop_back();
    }
  }

  void closeAll() {
    const bool wasOpen = !levels.empty();
    closeFrom(0);
    dropHeldHover();
    lastPointer.reset();
    events.clear();
    entry = -1;
    onChoose = nullptr;
    // Called last, so the handler sees a fully closed menu, and only if one was open.
    if (wasOpen && changed) changed();
  }
};

PopupMenu::PopupMenu(EventLoop& loop) : impl_(std::make_shared<Impl>(loop)) {
  impl_->self = impl_;
  SDL_AddEventWatch(&Impl::watch, impl_.get());
}

PopupMenu::~PopupMenu() {
  // The watch holds a raw pointer to Impl, so it is removed before anything is torn down.
  SDL_DelEventWatch(&Impl::watch, impl_.get());
  // Cleared so that closing here doesn't call back into an owner that may itself be going away.
  impl_->changed = nullptr;
  impl_->closeAll();
}

bool PopupMenu::open(const MenuModel& model, int entry, Point at, ChooseFn onChoose) {
  // Closes the old windows without calling `changed`, so a successful switch between entries
  // reports one change, at the end.
  impl_->closeFrom(0);
  impl_->events.clear();
  if (entry < 0 || static_cast<size_t>(entry) >= model.bar.size() ||
      !model.bar[static_cast<size_t>(entry)].opens()) {
    impl_->closeAll();
    return false;
  }
  if (!impl_->openLevel(model.bar[static_cast<size_t>(entry)].children, at)) {
    impl_->closeAll();
    return false;
  }
  impl_->entry = entry;
  impl_->onChoose = std::move(onChoose);
  // Called after `entry` is set, so the owner can read the new openEntry while redrawing.
  if (impl_->changed) impl_->changed();
  return true;
}

void PopupMenu::close() { impl_->closeAll(); }

bool PopupMenu::isOpen() const { return !impl_->levels.empty(); }

int PopupMenu::openEntry() const { return impl_->entry; }

bool PopupMenu::handleKey(uint32_t vk, bool down) {
  if (!isOpen()) return false;
  // Releases are consumed but do nothing. A chosen command may destroy this menu, so no member is
  // read after this call.
  if (down) impl_->key(vk);
  return true;
}

void PopupMenu::setChangedHandler(std::function<void()> changed) {
  impl_->changed = std::move(changed);
}

std::vector<Window::Rect> PopupMenu::levelRects() const {
  std::vector<Window::Rect> rects;
  for (const Level& level : impl_->levels) {
    rects.push_back({level.origin.x, level.origin.y, level.layout.width, level.layout.height});
  }
  return rects;
}

std::optional<Point> PopupMenu::itemCentre(size_t level, int index) const {
  if (level >= impl_->levels.size()) return std::nullopt;
  const Level& l = impl_->levels[level];
  if (index < 0 || static_cast<size_t>(index) >= l.items.size()) return std::nullopt;
  const auto i = static_cast<size_t>(index);
  // For a popup at (100,200), 126 wide, the first item (top 3, height 22) gives (163,214).
  return Point{l.origin.x + l.layout.width / 2,
               l.origin.y + l.layout.tops[i] + l.layout.heights[i] / 2};
}

}  // namespace quendix::platform::gui
