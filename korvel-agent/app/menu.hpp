#pragma once

// The menu model: what a status-bar menu holds (items with titles, marks, key equivalents, represented
// objects, submenus and an action sent to a target). Nothing is drawn; a menu can print itself and an item
// can be chosen as a click would choose it.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::app {

class Menu;
class MenuItem;

// The receiver of item actions: `selector` is the action's name ("handleQuit:"), `sender` the chosen item.
class MenuTarget {
 public:
  virtual ~MenuTarget() = default;
  virtual void perform(std::string_view selector, MenuItem& sender) = 0;
};

class MenuItem {
 public:
  std::string title;
  std::string action;  // empty: no action
  std::weak_ptr<MenuTarget> target;
  std::string key_equivalent;
  bool enabled = true;
  bool checked = false;
  bool is_separator = false;
  std::optional<std::string> represented_object;
  std::shared_ptr<Menu> submenu;

  // The menu that holds the item (null before it is added).
  Menu* menu() const { return parent_; }
  // A click: sends the action to the target. False when the item is disabled, has no action or its target
  // is gone.
  bool invoke();

 private:
  friend class Menu;
  Menu* parent_ = nullptr;
};

class Menu {
 public:
  Menu() = default;
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  void add(std::shared_ptr<MenuItem> item);
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
  // The item reached by following titles through submenus; null when there is none.
  MenuItem* find(std::initializer_list<std::string_view> path) const;
  // One line per item, submenus indented: "[x] Agent Enabled  -> handleToggle:", "----" for a separator.
  std::string dump() const;

 private:
  void dump_into(std::string& out, int depth) const;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

// An enabled item with that action, target and key equivalent.
std::shared_ptr<MenuItem> make_menu_item(std::string title, std::string action,
                                         const std::shared_ptr<MenuTarget>& target, std::string key_equivalent = {});
// An item without action that opens `submenu`.
std::shared_ptr<MenuItem> make_submenu_item(std::string title, std::shared_ptr<Menu> submenu);
// A disabled item without action.
std::shared_ptr<MenuItem> make_disabled_item(std::string title);
std::shared_ptr<MenuItem> make_separator_item();

}  // namespace korvel::app
