// The application menu bar's layout in both languages: five submenus, the ids and
// accelerators that stay the same, the standard items with and without labels.
#include "desktop_shell/app_menu_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::desktop_shell {
namespace {

using desktop::MenuItem;
using desktop::MenuItemKind;
using desktop::StandardAction;

// "label" of a submenu, then per entry: "id accelerator" for own entries, "=N label"
// for standard ones (N the action's number), "-" for a separator.
std::vector<std::string> menu_bar_outline(const std::vector<MenuItem>& menus) {
  // Flattens the bar to one level of text rows, so a wrong order, label or id shows up as a plain
  // difference between two lists. Kinds and enabled flags are checked on the way and do not appear
  // in the rows.
  std::vector<std::string> out;
  for (const MenuItem& menu : menus) {
    EXPECT_EQ(menu.kind, MenuItemKind::submenu);
    EXPECT_TRUE(menu.enabled);
    out.push_back("[" + menu.label + "]");
    for (const MenuItem& item : menu.children) {
      EXPECT_TRUE(item.enabled);
      switch (item.kind) {
        case MenuItemKind::separator: out.push_back("-"); break;
        case MenuItemKind::standard:
          out.push_back("=" + std::to_string(static_cast<int>(item.standard)) + " " + item.label);
          break;
        // An entry without an accelerator keeps the space before it, which is why "about About
        // KELVO " ends in one below.
        default: out.push_back(item.id + " " + item.label + " " + item.accelerator); break;
      }
    }
  }
  return out;
}

// Must give the same text as the standard case above. The number comes from the enum on both
// sides, so reordering the actions does not break the expected lists.
std::string standard_row(StandardAction action, const std::string& label) {
  return "=" + std::to_string(static_cast<int>(action)) + " " + label;
}

TEST(AppMenuLayout, KoreanAndEnglishShareIdsAndAccelerators) {
  using A = StandardAction;
  // The rows are compared in full and in order, separators included. An id or accelerator that
  // changes must be changed in both lists, as only the labels may differ between the languages.
  const std::vector<std::string> english = {
      "[KELVO]", "about About KELVO ", "-", "preferences Settings… CmdOrCtrl+,", "-",
      "app_quit Quit KELVO CmdOrCtrl+Q",
      "[File]", standard_row(A::close_window, "Close Window"),
      "[Edit]", standard_row(A::undo, "Undo"), standard_row(A::redo, "Redo"), "-", standard_row(A::cut, "Cut"),
      standard_row(A::copy, "Copy"), standard_row(A::paste, "Paste"), standard_row(A::select_all, "Select All"),
      "[View]", "nav_safety History CmdOrCtrl+1", "nav_drives Protection CmdOrCtrl+2",
      "nav_activity Activity CmdOrCtrl+3", "nav_settings Settings CmdOrCtrl+4", "-",
      "weekly_digest Weekly Protection Report ", "-", standard_row(A::fullscreen, "Enter Full Screen"),
      "[Window]", "show_main KELVO ", "-", standard_row(A::minimize, "Minimize"), standard_row(A::maximize, "Maximize"),
  };
  // The first submenu is named KELVO here too, and show_main has the same label in both languages.
  const std::vector<std::string> korean = {
      "[KELVO]", "about KELVO에 관하여 ", "-", "preferences 환경설정… CmdOrCtrl+,", "-",
      "app_quit 종료 CmdOrCtrl+Q",
      "[파일]", standard_row(A::close_window, "창 닫기"),
      "[편집]", standard_row(A::undo, "실행 취소"), standard_row(A::redo, "다시 실행"), "-",
      standard_row(A::cut, "잘라내기"), standard_row(A::copy, "복사"), standard_row(A::paste, "붙여넣기"),
      standard_row(A::select_all, "전체 선택"),
      "[보기]", "nav_safety 기록 CmdOrCtrl+1", "nav_drives 보호 CmdOrCtrl+2", "nav_activity 활동 CmdOrCtrl+3",
      "nav_settings 설정 CmdOrCtrl+4", "-", "weekly_digest 주간 보호 리포트 ", "-", standard_row(A::fullscreen, "전체 화면"),
      "[윈도우]", "show_main KELVO ", "-", standard_row(A::minimize, "최소화"), standard_row(A::maximize, "최대화"),
  };
  // The argument chooses English when true and Korean when false.
  EXPECT_EQ(menu_bar_outline(app_menu_layout(true)), english);
  EXPECT_EQ(menu_bar_outline(app_menu_layout(false)), korean);
}

}  // namespace
}  // namespace kelvo::desktop_shell
