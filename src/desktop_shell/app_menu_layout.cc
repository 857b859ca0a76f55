/*
 * Builds the menu bar as plain MenuItem values without touching a toolkit or keeping state, so
 * each call gives a fresh tree. The language flag only picks labels; ids, accelerators and order
 * are written once for both languages. The program's own entries carry an id that comes back
 * through handle_menu_event when clicked, while standard items carry a StandardAction instead.
 */
#include "desktop_shell/app_menu_layout.h"

#include <string>

namespace kelvo::desktop_shell {

using desktop::MenuItem;
using desktop::StandardAction;

std::vector<MenuItem> app_menu_layout(bool english) {
  // Korean comes first at each call: text("파일", "File") gives "File" when `english` is true.
  // Swapped arguments would still compile and show the wrong language.
  auto text = [english](const char* korean, const char* en) { return std::string(english ? en : korean); };
  // The label may be left out, but each standard entry below passes one, so its wording follows
  // `english`.
  auto standard = [](StandardAction action, std::string label = {}) {
    return MenuItem::standard_item(action, std::move(label));
  };
  // An empty accelerator means the entry has no shortcut, as for About and the weekly report.
  auto own = [](std::string_view id, std::string label, const char* accelerator = "") {
    return MenuItem::action(std::string(id), std::move(label), true, accelerator);
  };
  // An id used here needs a branch in handle_menu_event, or the click does nothing. Labels and ids
  // do not match word for word: "History" sends nav_safety and "Protection" sends nav_drives.
  // CmdOrCtrl+1 to 4 follow the order of the View entries, so moving one means renumbering.
  return {
      MenuItem::submenu("KELVO",
                        {
                            own(kMenuAbout, text("KELVO에 관하여", "About KELVO")),
                            MenuItem::separator(),
                            own(kMenuPreferences, text("환경설정…", "Settings…"), "CmdOrCtrl+,"),
                            MenuItem::separator(),
                            own(kMenuAppQuit, text("종료", "Quit KELVO"), "CmdOrCtrl+Q"),
                        }),
      MenuItem::submenu(text("파일", "File"), {standard(StandardAction::close_window, text("창 닫기", "Close Window"))}),
      MenuItem::submenu(text("편집", "Edit"),
                        {
                            standard(StandardAction::undo, text("실행 취소", "Undo")),
                            standard(StandardAction::redo, text("다시 실행", "Redo")),
                            MenuItem::separator(),
                            standard(StandardAction::cut, text("잘라내기", "Cut")),
                            standard(StandardAction::copy, text("복사", "Copy")),
                            standard(StandardAction::paste, text("붙여넣기", "Paste")),
                            standard(StandardAction::select_all, text("전체 선택", "Select All")),
                        }),
      MenuItem::submenu(text("보기", "View"),
                        {
                            own(kMenuNavSafety, text("기록", "History"), "CmdOrCtrl+1"),
                            own(kMenuNavDrives, text("보호", "Protection"), "CmdOrCtrl+2"),
                            own(kMenuNavActivity, text("활동", "Activity"), "CmdOrCtrl+3"),
                            own(kMenuNavSettings, text("설정", "Settings"), "CmdOrCtrl+4"),
                            MenuItem::separator(),
                            own(kMenuWeeklyDigest, text("주간 보호 리포트", "Weekly Protection Report")),
                            MenuItem::separator(),
                            standard(StandardAction::fullscreen, text("전체 화면", "Enter Full Screen")),
                        }),
      MenuItem::submenu(text("윈도우", "Window"),
                        {
                            own(kMenuShowMain, "KELVO"),
                            MenuItem::separator(),
                            standard(StandardAction::minimize, text("최소화", "Minimize")),
                            standard(StandardAction::maximize, text("최대화", "Maximize")),
                        }),
  };
}

}  // namespace kelvo::desktop_shell
