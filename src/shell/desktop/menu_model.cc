/*
 * Checks menu trees and translates written accelerators into the text GTK parses. validate_menu
 * walks the tree through check_items, which carries one item count and one set of ids across all
 * levels. It calls parse_accelerator for action items, so an accelerator is accepted there exactly
 * when it can be translated. parse_accelerator splits the text at plus signs, reads all parts but
 * the last as modifiers, and leaves the last to key_name.
 */
#include "shell/desktop/menu_model.h"

#include <array>
#include <cctype>
#include <set>
#include <utility>

#include "base/utf8.h"

namespace kelvo::desktop {

namespace {

std::string accel_lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which plain char can give for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The toolkit's (X's) name of the key of a printable ASCII character other than a
// space: the letter or digit itself, the punctuation by its keysym name.
std::string printable_key_name(char c) {
  static constexpr std::string_view kPunctuation[] = {
      "exclam",      "quotedbl",  "numbersign",   "dollar",     "percent",    "ampersand", "apostrophe",
      "parenleft",   "parenright", "asterisk",    "plus",       "comma",      "minus",     "period",
      "slash",       // '!' .. '/'
  };
  static constexpr std::string_view kBetweenDigitsAndLetters[] = {
      "colon", "semicolon", "less", "equal", "greater", "question", "at",  // ':' .. '@'
  };
  static constexpr std::string_view kBetweenLetters[] = {
      "bracketleft", "backslash", "bracketright", "asciicircum", "underscore", "grave",  // '[' .. '`'
  };
  static constexpr std::string_view kAfterLetters[] = {
      "braceleft", "bar", "braceright", "asciitilde",  // '{' .. '~'
  };
  if (std::isalnum(static_cast<unsigned char>(c))) return std::string(1, c);
  // The tables follow ASCII order without gaps, so the distance from the first character is the
  // index: '+' - '!' is 10, which picks "plus". Adding or moving an entry would shift all names
  // after it.
  if (c >= '!' && c <= '/') return std::string(kPunctuation[c - '!']);
  if (c >= ':' && c <= '@') return std::string(kBetweenDigitsAndLetters[c - ':']);
  if (c >= '[' && c <= '`') return std::string(kBetweenLetters[c - '[']);
  if (c >= '{' && c <= '~') return std::string(kAfterLetters[c - '{']);
  return {};
}

// The toolkit's name of a key written in an accelerator, or empty.
std::string key_name(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kNamed = {{
      {"enter", "Return"},     {"return", "Return"},       {"escape", "Escape"},
      {"esc", "Escape"},       {"tab", "Tab"},             {"space", "space"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},    {"insert", "Insert"},
      {"home", "Home"},        {"end", "End"},             {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"}, {"up", "Up"},             {"down", "Down"},
      {"left", "Left"},        {"right", "Right"},         {"plus", "plus"},
      {"minus", "minus"},
  }};
  const std::string lower = accel_lower_ascii(key);
  for (const auto& [written, name] : kNamed) {
    if (lower == written) return std::string(name);
  }
  // Function keys: "f12" gives n = 1, then 12, and returns "F12". "f0", "f05" and "f25" are
  // refused. A lone "f" is too short for this branch and is handled as a letter below.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < lower.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(lower[i]))) return {};
      n = n * 10 + (lower[i] - '0');
    }
    if (n >= 1 && n <= 24 && lower[1] != '0') return "F" + std::to_string(n);
    return {};
  }
  // Accepts one printable ASCII character. A space is excluded and has to be written as "Space".
  if (key.size() == 1 && static_cast<unsigned char>(key[0]) > 0x20 &&
      static_cast<unsigned char>(key[0]) < 0x7f) {
    return printable_key_name(lower[0]);
  }
  return {};
}

bool check_items(const std::vector<MenuItem>& items, size_t depth, size_t& count,
                 std::set<std::string, std::less<>>& ids) {
  // Tested on entry, with the top level at depth 1. A submenu sitting at the deepest allowed level
  // is therefore refused even when it has no children.
  if (depth > kMenuMaxDepth) return false;
  for (const auto& item : items) {
    // Separators and submenus count too, and the count is shared with the nested calls, so the
    // limit covers the whole tree.
    if (++count > kMenuMaxItems) return false;
    if (item.label.size() > kMenuMaxLabelBytes || !is_valid_utf8(item.label)) return false;
    switch (item.kind) {
      case MenuItemKind::action:
        // insert() reports false for an id already seen anywhere in the tree, which catches
        // duplicates across submenus.
        if (item.id.empty() || !ids.insert(item.id).second) return false;
        if (!item.accelerator.empty() && !parse_accelerator(item.accelerator).ok()) return false;
        break;
      case MenuItemKind::submenu:
        if (!check_items(item.children, depth + 1, count, ids)) return false;
        break;
      case MenuItemKind::separator:
      case MenuItemKind::standard:
        break;
    }
  }
  return true;
}

}  // namespace

Status validate_menu(const std::vector<MenuItem>& items) {
  size_t count = 0;
  std::set<std::string, std::less<>> ids;
  if (!check_items(items, 1, count, ids)) return failure("invalid_input");
  return {};
}

Result<std::string> parse_accelerator(std::string_view accelerator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part is stored as well. Empty text yields one
  // empty part, which is refused below.
  for (size_t i = 0; i <= accelerator.size(); ++i) {
    if (i == accelerator.size() || accelerator[i] == '+') {
      parts.push_back(accelerator.substr(start, i - start));
      start = i + 1;
    }
  }
  // "Ctrl++": the key is the plus sign itself.
  if (parts.size() >= 3 && parts.back().empty() && parts[parts.size() - 2].empty()) {
    parts.pop_back();
    parts.back() = "+";
  }
  if (parts.empty() || parts.back().empty()) return failure("invalid_input");
  bool control = false, shift = false, alt = false, super = false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = accel_lower_ascii(parts[i]);
    bool* flag = nullptr;
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") flag = &control;
    else if (m == "shift") flag = &shift;
    else if (m == "alt" || m == "option") flag = &alt;
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command") flag = &super;
    // Refuses unknown modifiers and repeated ones, also under different names: "Ctrl+Control+K"
    // sets the same flag twice.
    if (flag == nullptr || *flag) return failure("invalid_input");
    *flag = true;
  }
  const std::string key = key_name(parts.back());
  if (key.empty()) return failure("invalid_input");
  std::string out;
  if (control) out += "<Control>";
  if (shift) out += "<Shift>";
  if (alt) out += "<Alt>";
  if (super) out += "<Super>";
  return out + key;
}

}  // namespace kelvo::desktop
