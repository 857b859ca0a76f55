// The checks a menu tree (core/menu_model.h) passes before the toolkit builds it, and
// the toolkit's form of an accelerator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/menu_model.h"

namespace kelvo::desktop {

// Checks a tree before it is built: action items need a non-empty id, unique in the
// tree; labels are valid UTF-8 of at most kMenuMaxLabelBytes; accelerators parse; at
// most kMenuMaxItems items nested at most kMenuMaxDepth deep. Error: "invalid_input".
Status validate_menu(const std::vector<MenuItem>& items);

// An accelerator as written in menus, "Modifier+...+Key", turned into the toolkit's
// accelerator text. Modifiers (any case): CmdOrCtrl, CommandOrControl, Ctrl, Control
// -> <Control>; Shift -> <Shift>; Alt, Option -> <Alt>; Super, Meta, Cmd, Command ->
// <Super>. The key: one character (letters lower-cased, "," for comma), a digit, F1-F24,
// or one of Enter, Return, Escape, Esc, Tab, Space, Backspace, Delete, Insert, Home,
// End, PageUp, PageDown, Up, Down, Left, Right, Plus, Minus. Modifiers come out in the
// order Control, Shift, Alt, Super: "CmdOrCtrl+Shift+K" -> "<Control><Shift>k".
// Error: "invalid_input" (no key, an unknown name, a key twice).
Result<std::string> parse_accelerator(std::string_view accelerator);

}  // namespace kelvo::desktop
