#include "shell/desktop/window_protocol.h"

namespace kelvo::desktop {

namespace {

using nlohmann::json;

const char* kind_name(MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::action: return "action";
    case MenuItemKind::separator: return "separator";
    case MenuItemKind::submenu: return "submenu";
    case MenuItemKind::standard: return "standard";
  }
  return "action";
}

bool read_item(const json& in, MenuItem& item, size_t depth) {
  if (!in.is_object() || depth > kMenuMaxDepth) return false;
  const std::string kind = in.value("kind", std::string());
  if (kind == "action") item.kind = MenuItemKind::action;
  else if (kind == "separator") item.kind = MenuItemKind::separator;
  else if (kind == "submenu") item.kind = MenuItemKind::submenu;
  else if (kind == "standard") item.kind = MenuItemKind::standard;
  else return false;
  const auto text = [&](const char* key, std::string& into) {
    const auto it = in.find(key);
    if (it == in.end()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("id", item.id) || !text("label", item.label) || !text("accelerator", item.accelerator)) return false;
  const auto enabled = in.find("enabled");
  if (enabled != in.end()) {
    if (!enabled->is_boolean()) return false;
    item.enabled = enabled->get<bool>();
  }
  const auto standard = in.find("standard");
  if (standard != in.end()) {
    if (!standard->is_number_unsigned() || standard->get<unsigned>() > static_cast<unsigned>(StandardAction::maximize)) {
      return false;
    }
    item.standard = static_cast<StandardAction>(standard->get<unsigned>());
  }
  const auto children = in.find("children");
  if (children != in.end()) {
    if (!children->is_array()) return false;
    for (const json& child : *children) {
      MenuItem read;
      if (!read_item(child, read, depth + 1)) return false;
      item.children.push_back(std::move(read));
    }
  }
  return true;
}

}  // namespace

json menus_to_json(const std::vector<MenuItem>& menus) {
  json out = json::array();
  for (const MenuItem& item : menus) {
    json one = {{"kind", kind_name(item.kind)}, {"id", item.id},           {"label", item.label},
                {"enabled", item.enabled},      {"accelerator", item.accelerator},
                {"standard", static_cast<unsigned>(item.standard)}};
    if (!item.children.empty()) one["children"] = menus_to_json(item.children);
    out.push_back(std::move(one));
  }
  return out;
}

Result<std::vector<MenuItem>> menus_from_json(const json& menus) {
  if (!menus.is_array()) return failure("invalid_input");
  std::vector<MenuItem> out;
  for (const json& in : menus) {
    MenuItem item;
    if (!read_item(in, item, 1)) return failure("invalid_input");
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace kelvo::desktop
