#pragma once
// A menu bar as plain data: popups, command items and separators with their check and grey
// states. Built fresh whenever something it shows changes and drawn by the strip and popup
// code; nothing here touches a window. Any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace quendix::platform::gui {

struct MenuItem {
  enum class Kind { Command, Separator, Submenu };
  Kind kind = Kind::Command;
  std::string label;        // UTF-8
  std::string accelerator;  // drawn right-aligned ("F11"); never a key binding of its own
  // The command sent when chosen; 0 for an item that is shown but does nothing.
  int id = 0;
  bool checked = false;
  bool greyed = false;
  std::vector<MenuItem> children;  // Submenu only

  [[nodiscard]] static MenuItem command(std::string label, int id, bool checked = false,
                                        bool greyed = false);
  [[nodiscard]] static MenuItem separator();
  [[nodiscard]] static MenuItem submenu(std::string label, std::vector<MenuItem> children,
                                        bool greyed = false);
  // Chosen with the mouse: a command item with an id that is not greyed.
  [[nodiscard]] bool choosable() const { return kind == Kind::Command && id != 0 && !greyed; }
  // Opens on hover: a submenu that is not greyed.
  [[nodiscard]] bool opens() const { return kind == Kind::Submenu && !greyed; }
};

struct MenuModel {
  // The bar's entries, each a Submenu.
  std::vector<MenuItem> bar;

  // The item at `path` (indices from the bar down); null when the path leaves the tree.
  [[nodiscard]] const MenuItem* at(const std::vector<int>& path) const;
  // The first item carrying `id`, depth first; null when none does.
  [[nodiscard]] const MenuItem* findCommand(int id) const;
  // One line per item, two blanks of indent per level: "Label\tF11 [40001] (checked) (greyed)",
  // "-" for a separator, "Label >" for a submenu. For tests and logs.
  [[nodiscard]] std::string describe() const;
};

}  // namespace quendix::platform::gui
