/*
 * Builds menu items and searches or prints the tree they form. The three factories fill in the
 * fields their kind uses and leave the rest at the defaults; at() walks down by index, while
 * findCommand and describe recurse through the children. Returned pointers point into the model's
 * own vectors, so they last only until the model is changed or destroyed.
 */
#include "platform/gui/MenuModel.h"

#include <utility>

namespace quendix::platform::gui {

MenuItem MenuItem::command(std::string label, int id, bool checked, bool greyed) {
  MenuItem item;
  item.kind = Kind::Command;
  // "Label\tAccel": the part after the tab is drawn right-aligned.
  if (const size_t tab = label.find('\t'); tab != std::string::npos) {
    // Copied out before the resize cuts it off: "Full screen\tF11" becomes label "Full screen" and
    // accelerator "F11". Only the first tab splits.
    item.accelerator = label.substr(tab + 1);
    label.resize(tab);
  }
  item.label = std::move(label);
  item.id = id;
  item.checked = checked;
  item.greyed = greyed;
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  item.kind = Kind::Separator;
  return item;
}

MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> children, bool greyed) {
  MenuItem item;
  item.kind = Kind::Submenu;
  item.label = std::move(label);
  item.children = std::move(children);
  item.greyed = greyed;
  return item;
}

// An empty path gives null, since no item has been stepped onto. Each index is checked against its
// own level before use, so {1, 2} means the third child of the second bar entry.
const MenuItem* MenuModel::at(const std::vector<int>& path) const {
  const std::vector<MenuItem>* level = &bar;
  const MenuItem* item = nullptr;
  for (int index : path) {
    if (index < 0 || static_cast<size_t>(index) >= level->size()) return nullptr;
    item = &(*level)[static_cast<size_t>(index)];
    level = &item->children;
  }
  return item;
}

namespace {

const MenuItem* findIn(const std::vector<MenuItem>& items, int id) {
  for (const MenuItem& item : items) {
    // The kind is tested too, because separators and submenus keep the default id 0 and would
    // otherwise match a search for 0.
    if (item.kind == MenuItem::Kind::Command && item.id == id) return &item;
    if (const MenuItem* found = findIn(item.children, id)) return found;
  }
  return nullptr;
}

void describeInto(const std::vector<MenuItem>& items, int depth, std::string& out) {
  for (const MenuItem& item : items) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        out += "-";
        break;
      case MenuItem::Kind::Submenu:
        out += item.label + " >";
        break;
      case MenuItem::Kind::Command:
        out += item.label;
        // Writes a backslash and a "t", not a real tab.
        if (!item.accelerator.empty()) out += "\\t" + item.accelerator;
        out += " [" + std::to_string(item.id) + "]";
        if (item.checked) out += " (checked)";
        break;
    }
    if (item.greyed) out += " (greyed)";
    out += "\n";
    describeInto(item.children, depth + 1, out);
  }
}

}  // namespace

const MenuItem* MenuModel::findCommand(int id) const { return findIn(bar, id); }

std::string MenuModel::describe() const {
  std::string out;
  describeInto(bar, 0, out);
  return out;
}

}  // namespace quendix::platform::gui
