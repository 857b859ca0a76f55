/*
 * Turns the id of a clicked menu entry into calls on MenuActionHost. handle_menu_event offers the
 * id to tray_handle_action first and compares the menu bar's ids only when that returns false.
 * Tray actions show the window and emit a JSON payload; navigation emits an event and then runs a
 * script hook in the main window. Recent entries and the save conflict come from TrayMenuMemory,
 * so a click acts on what the menu showed, while drives, preferences and the latest file are
 * looked up at the click. An action that lacks its state, memory or target ends quietly.
 */
#include "desktop_shell/menu_actions.h"

#include <charconv>

#include "base/record_kit/record_io.h"
#include "drives/drive_registry.h"
#include "history/index/recent_files_listing.h"
#include "settings/app_preferences.h"
#include "settings/ui_locale.h"
#include "watch/save_conflicts.h"

namespace kelvo::desktop_shell {

namespace detail {

// The JSON form of "tray:action" ("path" is part of the event but no tray entry sets it).
struct TrayActionPayload {
  std::string kind;
  std::optional<std::string> drive_id;
  std::optional<std::string> file_name;
  std::optional<std::string> event_id;
  std::optional<std::string> stable_file_id;
  std::optional<std::string> path;
};

}  // namespace detail
}  // namespace kelvo::desktop_shell

namespace kelvo::kit {

// The specialization must stand in namespace kit and ahead of tray_action_payload_json, which
// serializes the payload. Unset optionals are left out, so an action without a target gives
// {"kind":"drive_add"}.
template <>
struct RecordSpec<desktop_shell::detail::TrayActionPayload> {
  using P = desktop_shell::detail::TrayActionPayload;
  static constexpr std::string_view name = "TrayActionPayload";
  static constexpr auto fields = std::tuple{
      field("kind", &P::kind).required(),
      field("driveId", &P::drive_id).when_present(),
      field("fileName", &P::file_name).when_present(),
      field("eventId", &P::event_id).when_present(),
      field("stableFileId", &P::stable_file_id).when_present(),
      field("path", &P::path).when_present(),
  };
};

}  // namespace kelvo::kit

namespace kelvo::desktop_shell {

namespace {

// The typeof test makes the script do nothing in a page that has not defined the hook, and the
// catch in kScriptSuffix swallows whatever the hook throws. The prefix ends at the open
// parenthesis, so the caller adds a quoted argument between the two.
constexpr std::string_view kNavScriptPrefix = "try{if(typeof window.__KELVO_NAV__==='function')window.__KELVO_NAV__(";
constexpr std::string_view kPanelScriptPrefix =
    "try{if(typeof window.__KELVO_OPEN_EDGE_PANEL__==='function')window.__KELVO_OPEN_EDGE_PANEL__(";
constexpr std::string_view kScriptSuffix = ");}catch(e){}";

// Plain ranges do not depend on the C locale and accept negative char values, for which isalpha is
// undefined.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Event payloads are JSON text, so a bare string has to be quoted and escaped before it is
// emitted.
std::string json_string(std::string_view text) { return kit::to_json_compact(std::string(text)); }

// Preferences are loaded at each call rather than remembered, so the next dialog follows a changed
// language. Before setup there is no state and the answer is Korean.
bool interface_is_english(const MenuActionContext& context) {
  if (!context.state) return false;
  return normalize_ui_locale(app_preferences_load(context.state->root).ui_locale) == "en";
}

void emit_tray_action(MenuActionHost& host, std::string_view kind, const std::optional<TrayFileTarget>& target = {}) {
  host.show_main_window();
  host.emit(kTrayActionEvent, tray_action_payload_json(kind, target));
}

// The newest recent file now (not the one the menu showed).
std::optional<TrayFileTarget> latest_file_target(const MenuActionContext& context) {
  if (!context.state) return std::nullopt;
  auto recent = history::history_list_recent_files_core(*context.state, std::nullopt, kTrayRecentLimit);
  // A failed listing and an empty history end alike: with no target, the restore and backup
  // entries emit nothing and leave the window as it is.
  if (!recent.ok() || recent->empty()) return std::nullopt;
  return tray_target_from_recent(recent->front());
}

// "+"? digits, fitting 64 bits.
std::optional<uint64_t> recent_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // "+7" passes as 7, while "7a", "-7" and a lone "+" give nothing.
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone may still not fit: 18446744073709551616 is one past the 64-bit maximum, and
  // from_chars reports it as out of range instead of wrapping.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void open_recent(MenuActionHost& host, const MenuActionContext& context, std::string_view index_text) {
  const std::optional<uint64_t> index = recent_index(index_text);
  if (!index || !context.memory) return;
  // The index counts into the menu as last built, so files saved since then do not shift which one
  // opens.
  if (std::optional<TrayFileTarget> target = context.memory->recent_target(*index)) {
    emit_tray_action(host, "open_recent", target);
  }
}

void reveal_drive(MenuActionHost& host, const MenuActionContext& context, std::string_view drive_id) {
  if (drive_id.empty() || !context.state) return;
  auto drives = load_drives(context.state->root);
  if (!drives.ok()) return;
  // The list is loaded at the click, so a drive removed after the menu was built matches nothing.
  // The first match ends the search even when it has no local path to reveal.
  for (const Drive& drive : *drives) {
    if (drive.id != drive_id) continue;
    if (drive.local_mount_path) host.reveal_in_file_manager(std::filesystem::path(*drive.local_mount_path));
    return;
  }
}

void resolve_save_conflict(MenuActionHost& host, const MenuActionContext& context) {
  if (!context.memory) return;
  std::optional<TrayFileTarget> conflict = context.memory->pending_save_conflict();
  if (!conflict) return;
  // The returned value is dropped because the event below carries the conflict the menu showed,
  // copied out of the memory before this call.
  if (context.state) (void)watch::take_pending_save_conflict(*context.state->services);
  emit_tray_action(host, "save_conflict", conflict);
}

}  // namespace

AboutTexts about_texts(bool english, std::string_view version) {
  if (english) {
    // The initializers are positional and must follow the member order of AboutTexts; all are
    // strings, so a swapped pair would still compile.
    return {"About KELVO", "KELVO", "Version " + std::string(version),
            "KELVO keeps a version of your work every time you save, so you can always go back to an earlier state.",
            "Close"};
  }
  return {"KELVO에 관하여", "KELVO", "버전 " + std::string(version),
          "KELVO는 작업 파일을 저장할 때마다 버전을 자동으로 남겨서, 언제든 이전 상태로 되돌릴 수 있게 해 줘요.", "닫기"};
}

QuitConfirmation quit_confirmation_texts(bool english) {
  if (english) {
    return {"Quit KELVO?",
            "While KELVO is not running, saves are not kept as versions: only each file's last state is recorded "
            "when it starts again.\n"
            "Closing the window instead keeps KELVO protecting your files in the background.",
            "Quit", "Cancel"};
  }
  return {"KELVO를 끝낼까요?",
          "KELVO가 꺼져 있는 동안에는 저장해도 버전이 남지 않고, 다시 시작할 때 파일마다 마지막 상태만 기록돼요.\n"
          "창만 닫으면 KELVO가 백그라운드에서 계속 파일을 보호해요.",
          "종료", "취소"};
}

CloseNotice close_notice_texts(bool english, bool tray_icon) {
  if (english) {
    // The tray is named only when there is an icon to point at; otherwise the launcher is the one
    // way back given.
    return {"KELVO keeps protecting your files",
            tray_icon ? "The window is closed, but every save is still kept as a version. Open KELVO again from the "
                        "app launcher or from its icon in the tray."
                      : "The window is closed, but every save is still kept as a version. Open KELVO again from the "
                        "app launcher."};
  }
  return {"KELVO가 계속 파일을 보호하고 있어요",
          tray_icon ? "창을 닫아도 저장할 때마다 버전이 남아요. 앱 목록이나 알림 영역의 KELVO 아이콘에서 다시 열 수 있어요."
                    : "창을 닫아도 저장할 때마다 버전이 남아요. 앱 목록에서 KELVO를 다시 열 수 있어요."};
}

std::string tray_action_payload_json(std::string_view kind, const std::optional<TrayFileTarget>& target) {
  detail::TrayActionPayload payload;
  payload.kind = std::string(kind);
  if (target) {
    payload.drive_id = target->drive_id;
    payload.file_name = target->file_name;
    payload.event_id = target->event_id;
    payload.stable_file_id = target->stable_file_id;
  }
  return kit::to_json_compact(payload);
}

// Quotes, backslashes and parentheses are outside the allowed set, so a route that passes
// unchanged cannot end the quoted script literal it is placed in. "/a b" becomes "/ab", and the
// difference tells the caller to refuse it.
std::string route_filter(std::string_view route) {
  std::string out;
  for (char c : route) {
    if (is_ascii_letter(c) || is_ascii_digit(c) || std::string_view("&-./=?_").find(c) != std::string_view::npos) {
      out.push_back(c);
    }
  }
  return out;
}

std::string panel_name_filter(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (is_ascii_letter(c) || c == '_') out.push_back(c);
  }
  return out;
}

void emit_menu_navigate(MenuActionHost& host, std::string_view route) {
  if (!host.has_main_window()) return;
  // The event takes the route as given, since json_string escapes it; only the script below needs
  // the filtered form.
  host.emit(kMenuNavigateEvent, json_string(route));
  const std::string filtered = route_filter(route);
  // A changed route is not run in its shortened form, which could name another page. An empty
  // route equals its filtered form, hence the separate test.
  if (filtered.empty() || filtered != route) return;
  host.evaluate_in_main_window(std::string(kNavScriptPrefix) + "\"" + filtered + "\"" + std::string(kScriptSuffix));
}

void emit_menu_open_edge_panel(MenuActionHost& host, std::string_view panel) {
  if (panel != "activity" && panel != "settings" && panel != "drives") return;
  if (!host.has_main_window()) return;
  host.emit(kMenuOpenEdgePanelEvent, json_string(panel));
  const std::string filtered = panel_name_filter(panel);
  // The three names accepted above are plain letters and pass; the test matters for a name added
  // to that list later.
  if (filtered.empty() || filtered != panel) return;
  host.evaluate_in_main_window(std::string(kPanelScriptPrefix) + "\"" + filtered + "\"" + std::string(kScriptSuffix));
}

bool tray_handle_action(MenuActionHost& host, const MenuActionContext& context, std::string_view id) {
  if (id == kTrayShow) {
    host.show_main_window();
  } else if (id == kTrayQuit) {
    host.ask_to_quit(quit_confirmation_texts(interface_is_english(context)));
  } else if (id == kTrayNavSafety || id == kTrayRecentMore) {
    host.show_main_window();
    emit_menu_navigate(host, "/safety");
  } else if (id == kTrayNavSettings) {
    host.show_main_window();
    emit_menu_open_edge_panel(host, "settings");
  } else if (id == kTrayDriveAdd) {
    // Adding a drive sends two events in order: the panel opens first, then "tray:action" with
    // kind "drive_add" follows.
    host.show_main_window();
    emit_menu_open_edge_panel(host, "drives");
    emit_tray_action(host, "drive_add");
  } else if (id == kTrayWeeklyDigest) {
    emit_tray_action(host, "weekly_digest");
  } else if (id == kTrayUrgentAutorecover) {
    emit_tray_action(host, "autorecover");
  } else if (id == kTrayRestore || id == kTrayManualBackup) {
    if (std::optional<TrayFileTarget> target = latest_file_target(context)) {
      emit_tray_action(host, id == kTrayRestore ? "restore" : "manual_backup", target);
    }
  } else if (id == kTrayUrgentSaveConflict) {
    resolve_save_conflict(host, context);
  } else if (id == kTrayCheckUpdate) {
    host.show_main_window();
    // The payload is the JSON text null: the event carries no data.
    host.emit(kTrayCheckUpdateEvent, "null");
  } else if (id.starts_with(kTrayRecentPrefix)) {
    open_recent(host, context, id.substr(kTrayRecentPrefix.size()));
  } else if (id.starts_with(kTrayRevealDrivePrefix)) {
    reveal_drive(host, context, id.substr(kTrayRevealDrivePrefix.size()));
  } else {
    // Only this path lets handle_menu_event go on to the menu bar's ids.
    return false;
  }
  return true;
}

void handle_menu_event(MenuActionHost& host, const MenuActionContext& context, std::string_view id) {
  // Tray ids win, so a menu bar id must not equal one or begin with a tray prefix, or its branch
  // below is never reached.
  if (tray_handle_action(host, context, id)) return;
  if (id == kMenuAppQuit) {
    host.ask_to_quit(quit_confirmation_texts(interface_is_english(context)));
  } else if (id == kMenuShowMain) {
    host.show_main_window();
  } else if (id == kMenuAbout) {
    host.show_about(about_texts(interface_is_english(context), context.version));
  } else if (id == kMenuNavDrives) {
    emit_menu_navigate(host, "/drives");
  } else if (id == kMenuNavSafety) {
    // Unlike the tray's entry for the same page, this one does not bring the window forward.
    emit_menu_navigate(host, "/safety");
  } else if (id == kMenuNavActivity) {
    emit_menu_navigate(host, "/activity");
  } else if (id == kMenuNavSettings || id == kMenuPreferences) {
    emit_menu_open_edge_panel(host, "settings");
  } else if (id == kMenuWeeklyDigest) {
    emit_tray_action(host, "weekly_digest");
  }
}

}  // namespace kelvo::desktop_shell
