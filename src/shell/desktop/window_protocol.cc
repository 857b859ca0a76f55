/*
 * Turns menu trees and the options of dialogs into the JSON the frames carry and back, and tests
 * an address against a list of schemes. The functions keep no state. The two kinds of reader treat
 * bad input differently: one unreadable menu item refuses the whole menu list, while a dialog's
 * options fall back to empty text or a default, so reading them yields options even from a value
 * that is no object.
 */
#include "shell/desktop/window_protocol.h"

#include <cctype>

#include "base/base64.h"

namespace kelvo::desktop {

namespace {

using nlohmann::json;

// These names are the ones read_item compares against, so a new kind needs its name in both
// places. The last return serves a value outside the enum.
const char* kind_name(MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::action: return "action";
    case MenuItemKind::separator: return "separator";
    case MenuItemKind::submenu: return "submenu";
    case MenuItemKind::standard: return "standard";
  }
  return "action";
}

// Reads one item and, through recursion, its children. `depth` is 1 for a top-level item and grows
// by one per level; past kMenuMaxDepth the item is refused, which bounds the recursion on deeply
// nested input. After false, `item` may be half filled, so the callers drop it.
bool read_item(const json& in, MenuItem& item, size_t depth) {
  if (!in.is_object() || depth > kMenuMaxDepth) return false;
  const std::string kind = in.value("kind", std::string());
  if (kind == "action") item.kind = MenuItemKind::action;
  else if (kind == "separator") item.kind = MenuItemKind::separator;
  else if (kind == "submenu") item.kind = MenuItemKind::submenu;
  else if (kind == "standard") item.kind = MenuItemKind::standard;
  else return false;
  // A missing key passes and leaves the member at its default; a key holding something other than
  // a string fails the item.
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
    // The number is checked before the cast, which would itself accept a value no enumerator has.
    // maximize serves as the upper bound, so an action numbered above it would be refused here.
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

// The standard action travels as its enum number, so both processes must number StandardAction
// alike. "children" is left out when there are none, which read_item takes as an empty list.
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

namespace {

// `in` may be any JSON value: one that is no object gives empty text, as a missing member does, so
// the readers below need no check of their own.
std::string member_text(const json& in, const char* key) {
  const auto it = in.is_object() ? in.find(key) : in.end();
  return in.is_object() && it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// For "Kelvo:open" the colon is at 5 and the scheme compared is "kelvo", which matches an entry
// "KELVO:" or "kelvo". An address without a colon, or starting with one, has no scheme and gives
// false.
bool has_handed_back_scheme(std::string_view uri, const std::vector<std::string>& schemes) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string scheme = lower(uri.substr(0, colon));
  // The view is trimmed, not the caller's string. An entry of nothing but colons trims to empty
  // and is skipped.
  for (std::string_view wanted : schemes) {
    while (!wanted.empty() && wanted.back() == ':') wanted.remove_suffix(1);
    if (!wanted.empty() && lower(wanted) == scheme) return true;
  }
  return false;
}

json message_options_to_json(const MessageDialogOptions& options) {
  const char* level = options.level == MessageLevel::warning ? "warning"
                      : options.level == MessageLevel::error ? "error"
                                                             : "info";
  return {{"title", options.title},       {"message", options.message},           {"level", level},
          {"ok_label", options.ok_label}, {"cancel_label", options.cancel_label}, {"ok_is_default", options.ok_is_default}};
}

MessageDialogOptions message_options_from_json(const json& in) {
  MessageDialogOptions options;
  options.title = member_text(in, "title");
  options.message = member_text(in, "message");
  const std::string level = member_text(in, "level");
  options.level = level == "warning" ? MessageLevel::warning : level == "error" ? MessageLevel::error : MessageLevel::info;
  options.ok_label = member_text(in, "ok_label");
  options.cancel_label = member_text(in, "cancel_label");
  const auto it = in.is_object() ? in.find("ok_is_default") : in.end();
  options.ok_is_default = in.is_object() && it != in.end() && it->is_boolean() && it->get<bool>();
  return options;
}

json about_options_to_json(const AboutBoxOptions& options) {
  return {{"title", options.title},           {"name", options.name},
          {"version_line", options.version_line}, {"description", options.description},
          {"close_label", options.close_label}, {"logo_png_base64", base64_encode(options.logo_png)}};
}

AboutBoxOptions about_options_from_json(const json& in) {
  AboutBoxOptions options;
  options.title = member_text(in, "title");
  options.name = member_text(in, "name");
  options.version_line = member_text(in, "version_line");
  options.description = member_text(in, "description");
  options.close_label = member_text(in, "close_label");
  // A picture that does not decode becomes an empty one; the texts are kept.
  options.logo_png = base64_decode(member_text(in, "logo_png_base64")).value_or(std::string());
  return options;
}

}  // namespace kelvo::desktop
