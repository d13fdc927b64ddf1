#pragma once
// The session menu on screen: the strip of bar entries drawn into a BGRA image (the owner
// hands it to its presenter) and cascading borderless popup windows for the entries' menus.
// Popups never take the keyboard: while one is open the owner window passes its keys here.
// A submenu stays open while the pointer heads for it across other rows (a short grace on the
// loop's timers). GUI thread only; the loop outlives the menu.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/gui/MenuModel.h"
#include "platform/gui/VideoPresenter.h"
#include "platform/gui/Window.h"

namespace quendix::platform::gui {

class EventLoop;

// The strip's height in pixels.
inline constexpr int kMenuBarHeight = 20;

// Where each bar entry lies along the strip, left to right, in pixels.
struct StripLayout {
  struct Span {
    int left = 0;
    int right = 0;
  };
  std::vector<Span> entries;
  // The entry at strip x, or -1.
  [[nodiscard]] int entryAt(int x) const;
};
[[nodiscard]] StripLayout layoutMenuStrip(const MenuModel& model);
// The strip `width` pixels wide, `highlight` (an entry index or -1) drawn as open.
[[nodiscard]] BgraImage renderMenuStrip(const MenuModel& model, int width, int highlight);

class PopupMenu {
 public:
  // Any command chosen, after every popup has closed.
  using ChooseFn = std::function<void(int id)>;

  explicit PopupMenu(EventLoop& loop);
  ~PopupMenu();
  PopupMenu(const PopupMenu&) = delete;
  PopupMenu& operator=(const PopupMenu&) = delete;

  // Opens the menu of bar entry `entry` of `model` with its top-left at screen `at`; an open
  // menu closes first. False when the entry has no popup or no window could be made.
  bool open(const MenuModel& model, int entry, Point at, ChooseFn onChoose);
  void close();
  [[nodiscard]] bool isOpen() const;
  // The bar entry whose menu is open, or -1.
  [[nodiscard]] int openEntry() const;
  // A key of the owner window while open (virtual key, down): Escape closes the innermost
  // level, Enter chooses the hovered item. Always consumed while open.
  bool handleKey(uint32_t vk, bool down);
  // Called when the open menu changed (opened, closed); the owner redraws its strip.
  void setChangedHandler(std::function<void()> changed);

  // For tests: the screen rectangles of the open levels, outermost first, and the screen
  // centre of item `index` of level `level`.
  [[nodiscard]] std::vector<Window::Rect> levelRects() const;
  [[nodiscard]] std::optional<Point> itemCentre(size_t level, int index) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quendix::platform::gui
