// The application menu bar: five submenus (KELVO, File, Edit, View, Window) of the
// toolkit's standard items and the program's own entries (the About box among them, so
// that it speaks the interface's language), in Korean or English.
#pragma once

#include <string_view>
#include <vector>

#include "core/menu_model.h"

namespace kelvo::desktop_shell {

// Ids of the menu bar's own entries (what they do: menu_actions.h).
inline constexpr std::string_view kMenuPreferences = "preferences";
inline constexpr std::string_view kMenuAppQuit = "app_quit";
inline constexpr std::string_view kMenuNavDrives = "nav_drives";
inline constexpr std::string_view kMenuNavSafety = "nav_safety";
inline constexpr std::string_view kMenuNavActivity = "nav_activity";
inline constexpr std::string_view kMenuNavSettings = "nav_settings";
// Opens the week report over the page shown (the tray's report entry does the same).
inline constexpr std::string_view kMenuWeeklyDigest = "weekly_digest";
inline constexpr std::string_view kMenuShowMain = "show_main";
inline constexpr std::string_view kMenuAbout = "about";

// The menu bar in English when `english`, else Korean. Ids and accelerators are the
// same in both languages; every entry is enabled.
std::vector<desktop::MenuItem> app_menu_layout(bool english);

}  // namespace kelvo::desktop_shell
