#include "korvel-agent/app/menu.hpp"

namespace korvel::app {

bool MenuItem::invoke() {
  if (!enabled || action.empty() || is_separator) return false;
  auto receiver = target.lock();
  if (!receiver) return false;
  receiver->perform(action, *this);
  return true;
}

void Menu::add(std::shared_ptr<MenuItem> item) {
  item->parent_ = this;
  items_.push_back(std::move(item));
}

MenuItem* Menu::find(std::initializer_list<std::string_view> path) const {
  const Menu* menu = this;
  MenuItem* found = nullptr;
  for (std::string_view title : path) {
    if (!menu) return nullptr;
    found = nullptr;
    for (const auto& item : menu->items_) {
      if (!item->is_separator && item->title == title) {
        found = item.get();
        break;
      }
    }
    if (!found) return nullptr;
    menu = found->submenu.get();
  }
  return found;
}

std::string Menu::dump() const {
  std::string out;
  dump_into(out, 0);
  return out;
}

void Menu::dump_into(std::string& out, int depth) const {
  for (const auto& item : items_) {
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
    if (item->is_separator) {
      out += "----\n";
      continue;
    }
    out += item->checked ? "[x] " : "[ ] ";
    out += item->title;
    if (!item->enabled) out += "  (disabled)";
    if (!item->action.empty()) out += "  -> " + item->action;
    if (!item->key_equivalent.empty()) out += "  key " + item->key_equivalent;
    if (item->submenu) out += "  >";
    out += '\n';
    if (item->submenu) item->submenu->dump_into(out, depth + 1);
  }
}

std::shared_ptr<MenuItem> make_menu_item(std::string title, std::string action,
                                         const std::shared_ptr<MenuTarget>& target, std::string key_equivalent) {
  auto item = std::make_shared<MenuItem>();
  item->title = std::move(title);
  item->action = std::move(action);
  item->target = target;
  item->key_equivalent = std::move(key_equivalent);
  return item;
}

std::shared_ptr<MenuItem> make_submenu_item(std::string title, std::shared_ptr<Menu> submenu) {
  auto item = std::make_shared<MenuItem>();
  item->title = std::move(title);
  item->submenu = std::move(submenu);
  return item;
}

std::shared_ptr<MenuItem> make_disabled_item(std::string title) {
  auto item = std::make_shared<MenuItem>();
  item->title = std::move(title);
  item->enabled = false;
  return item;
}

std::shared_ptr<MenuItem> make_separator_item() {
  auto item = std::make_shared<MenuItem>();
  item->is_separator = true;
  return item;
}

}  // namespace korvel::app
