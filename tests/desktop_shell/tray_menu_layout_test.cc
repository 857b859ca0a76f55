// The tray menu laid out from snapshots: all 19 entries in both languages with their
// enabled flags, what a bare snapshot leaves out, and the texts made from the figures.
#include "desktop_shell/tray_menu.h"

#include <gtest/gtest.h>

#include "history_commands/restore/restore_commands.h"
#include "history_commands/restore/restore_steps.h"

#include <string>
#include <vector>

namespace kelvo::desktop_shell {
namespace {

using desktop::MenuItem;
using desktop::MenuItemKind;

// One entry of a flattened menu: submenu children are indented by "> ".
struct TrayRow {
  std::string kind;  // "item", "sep", "sub"
  // Empty for separators and submenus; only plain entries carry their id into the row.
  std::string id;
  std::string label;
  // Separators are written as enabled whatever their own flag says, so the expected lists always
  // show true for them.
  bool enabled = true;
  // Compares all four fields, which lets one EXPECT_EQ on two row lists check kind, nesting, id,
  // text, enabled flag and order together.
  bool operator==(const TrayRow&) const = default;
};

// Walks the menu depth first: a submenu's own row comes first, then its children with "> " added
// to the indent, then the entries after it. An entry inside a submenu becomes "> item", and one
// level deeper it would be "> > item". Rows are appended to `out`, which the caller starts empty.
void flatten_tray_rows(const std::vector<MenuItem>& items, const std::string& indent, std::vector<TrayRow>& out) {
  for (const MenuItem& item : items) {
    switch (item.kind) {
      case MenuItemKind::separator: out.push_back({indent + "sep", "", "", true}); break;
      case MenuItemKind::submenu:
        out.push_back({indent + "sub", "", item.label, item.enabled});
        flatten_tray_rows(item.children, indent + "> ", out);
        break;
      // Every kind that is neither a separator nor a submenu ends up here as "item", so a new kind
      // would not stand out by its row's kind.
      default: out.push_back({indent + "item", item.id, item.label, item.enabled}); break;
    }
  }
}

// Uses the layout alone, without a TrayMenuMemory; what building a menu remembers is tested
// separately below.
std::vector<TrayRow> tray_rows(const TrayMenuSnapshot& snapshot) {
  std::vector<TrayRow> rows;
  flatten_tray_rows(tray_menu_layout(snapshot), "", rows);
  return rows;
}

// A snapshot with every optional part filled in, so the layout shows all its entries. The language
// changes the flag and the one label that is handed over as finished text; ids, names and figures
// stay the same for both.
TrayMenuSnapshot full_snapshot(bool english) {
  TrayMenuSnapshot s;
  // The fields of a target are drive id, file name, event id and stable file id. The first has
  // only an event id and the second only a stable file id, so both forms go through the layout and
  // the memory.
  s.recent_targets = {{"local_1", "a.psd", "v1", std::nullopt}, {"local_1", "b.ai", std::nullopt, "sf"}};
  // One label for each target, in the same order. The layout shows them as they are, so the backup
  // note must already be in the menu's language.
  s.recent_labels = {"a.psd", english ? "b.ai · Manual backup" : "b.ai · 수동 백업"};
  Drive drive;
  // The id becomes the end of the entry's id, "tray_reveal_drive_local_1", and the name becomes
  // its label.
  drive.id = "local_1";
  drive.name = "Work";
  drive.type = "local";
  drive.local_mount_path = "/home/u/Work";
  s.reveal_drives = {drive};
  // Having a target here goes with an enabled "Restore…" entry; the bare snapshot has none and its
  // entry is disabled.
  s.restore_target = s.recent_targets.front();
  s.pending_save_conflict = TrayFileTarget{"local_1", "a.psd", std::nullopt, std::nullopt};
  // This count feeds the status line, "12 files protected"; the two week figures below feed the
  // report line, "12 files · 30 versions".
  s.protected_file_count = 12;
  s.week_versions_added = 30;
  s.week_protected_files = 12;
  s.english = english;
  // Brings in the "Check AutoRecover" entry, which the bare snapshot lacks.
  s.autorecover_orphans = true;
  return s;
}

TEST(TrayMenuLayout, EveryEntryInKorean) {
  // 23 rows: 19 entries at the top level and four inside the two submenus. The status line is the
  // only disabled one.
  const std::vector<TrayRow> expected = {
      {"item", "tray_show", "KELVO 열기", true},
      {"sep", "", "", true},
      {"item", "tray_status", "12개 파일 보호 중", false},
      {"item", "tray_weekly_digest", "주간 보호 리포트 · 12파일 · 30번…", true},
      {"item", "tray_urgent_save_conflict", "저장 충돌 해결", true},
      {"item", "tray_urgent_autorecover", "AutoRecover 확인", true},
      {"sep", "", "", true},
      {"item", "tray_action_manual_backup", "수동 백업…", true},
      {"item", "tray_action_restore", "복구하기…", true},
      {"sub", "", "최근 작업", true},
      {"> item", "tray_recent_0", "a.psd", true},
      {"> item", "tray_recent_1", "b.ai · 수동 백업", true},
      {"> item", "tray_recent_more", "더 보기", true},
      {"sep", "", "", true},
      {"item", "tray_drive_add", "보호 폴더 추가…", true},
      {"sub", "", "보호 폴더 열기", true},
      {"> item", "tray_reveal_drive_local_1", "Work", true},
      {"sep", "", "", true},
      {"item", "tray_nav_safety", "보호 & 기록", true},
      {"item", "tray_nav_settings", "설정", true},
      {"item", "tray_check_update", "업데이트 확인", true},
      {"sep", "", "", true},
      {"item", "tray_quit", "종료", true},
  };
  EXPECT_EQ(tray_rows(full_snapshot(false)), expected);
}

TEST(TrayMenuLayout, EveryEntryInEnglish) {
  // The same ids, order and flags as the Korean list. Only the labels differ, while the file names
  // and the drive's name are left untranslated.
  const std::vector<TrayRow> expected = {
      {"item", "tray_show", "Open KELVO", true},
      {"sep", "", "", true},
      {"item", "tray_status", "12 files protected", false},
      {"item", "tray_weekly_digest", "Weekly report · 12 files · 30 versions…", true},
      {"item", "tray_urgent_save_conflict", "Resolve save conflict", true},
      {"item", "tray_urgent_autorecover", "Check AutoRecover", true},
      {"sep", "", "", true},
      {"item", "tray_action_manual_backup", "Manual backup…", true},
      {"item", "tray_action_restore", "Restore…", true},
      {"sub", "", "Recent work", true},
      {"> item", "tray_recent_0", "a.psd", true},
      {"> item", "tray_recent_1", "b.ai · Manual backup", true},
      {"> item", "tray_recent_more", "Show more", true},
      {"sep", "", "", true},
      {"item", "tray_drive_add", "Add protected folder…", true},
      {"sub", "", "Open protected folder", true},
      {"> item", "tray_reveal_drive_local_1", "Work", true},
      {"sep", "", "", true},
      {"item", "tray_nav_safety", "Protection & History", true},
      {"item", "tray_nav_settings", "Settings", true},
      {"item", "tray_check_update", "Check for updates", true},
      {"sep", "", "", true},
      {"item", "tray_quit", "Quit", true},
  };
  EXPECT_EQ(tray_rows(full_snapshot(true)), expected);
}

TEST(TrayMenuLayout, ABareSnapshotDisablesTheFileActionsAndLeavesOutWhatItLacks) {
  // Apart from the language everything keeps its default: no files, drives, targets, conflict or
  // figures.
  TrayMenuSnapshot bare;
  bare.english = true;
  // Six rows fewer than the full menu: the two urgent entries, the two recent files, and the
  // protected folder submenu with its one drive. The recent work submenu stays because "Show more"
  // is always in it, and with no versions this week the report line carries no figures.
  const std::vector<TrayRow> expected = {
      {"item", "tray_show", "Open KELVO", true},
      {"sep", "", "", true},
      {"item", "tray_status", "0 files protected", false},
      {"item", "tray_weekly_digest", "Weekly protection report…", true},
      {"sep", "", "", true},
      {"item", "tray_action_manual_backup", "Manual backup…", false},
      {"item", "tray_action_restore", "Restore…", false},
      {"sub", "", "Recent work", true},
      {"> item", "tray_recent_more", "Show more", true},
      {"sep", "", "", true},
      {"item", "tray_drive_add", "Add protected folder…", true},
      {"sep", "", "", true},
      {"item", "tray_nav_safety", "Protection & History", true},
      {"item", "tray_nav_settings", "Settings", true},
      {"item", "tray_check_update", "Check for updates", true},
      {"sep", "", "", true},
      {"item", "tray_quit", "Quit", true},
  };
  EXPECT_EQ(tray_rows(bare), expected);
}

// The memory is what turns a position in the menu, such as the 1 in "tray_recent_1", back into the
// file it stood for. It must match the menu built last, so each build replaces everything the one
// before it stored.
TEST(TrayMenuLayout, BuildingRemembersWhatTheMenuShows) {
  TrayMenuMemory memory;
  TrayMenuSnapshot snapshot = full_snapshot(false);
  (void)tray_menu_build(memory, snapshot);
  EXPECT_EQ(memory.recent_target(1), snapshot.recent_targets[1]);
  // The snapshot has two recent files, so position 2 is past the end and gives no target instead
  // of failing.
  EXPECT_EQ(memory.recent_target(2), std::nullopt);
  EXPECT_EQ(memory.pending_save_conflict(), snapshot.pending_save_conflict);
  (void)tray_menu_build(memory, TrayMenuSnapshot{});
  // Position 0 held a file after the first build; an empty snapshot must clear it, or an entry no
  // longer shown could still lead to a file.
  EXPECT_EQ(memory.recent_target(0), std::nullopt);
  EXPECT_EQ(memory.pending_save_conflict(), std::nullopt);
}

TEST(TrayMenuTexts, StatusAndWeeklyReportTexts) {
  // Only a count of exactly 1 takes the singular in English, so 0 reads "0 files". The Korean text
  // has a single form.
  EXPECT_EQ(tray_status_label(1, true), "1 file protected");
  EXPECT_EQ(tray_status_label(0, true), "0 files protected");
  EXPECT_EQ(tray_status_label(1, false), "1개 파일 보호 중");
  // The arguments are files, then versions. With 0 versions the figures are dropped even though 4
  // files are protected.
  EXPECT_EQ(tray_weekly_digest_label(4, 0, false), "주간 보호 리포트 보기…");
  EXPECT_EQ(tray_weekly_digest_label(4, 9, true), "Weekly report · 4 files · 9 versions…");
}

// While the watcher still has files to record the tray says how many and how many of
// how many are protected; a failed capture is said first; "protected" alone only once
// nothing waits (and without a watcher).
TEST(TrayMenuTexts, TheStatusSaysWhatStillWaits) {
  using history_commands::CaptureStatus;
  // The figures add up: 319 protected and 1,691 waiting make 2,010. Checking is set as well, yet
  // the text speaks of the waiting files, so waiting comes before "Checking files…".
  const CaptureStatus waiting{.checking = true, .waiting = 1691, .waiting_new = 1691, .total = 2010};
  // The protected figure is the first argument and the total comes from the capture status;
  // numbers of four digits get a thousands separator.
  EXPECT_EQ(tray_protection_label(319, waiting, {}, true), "Recording 1,691 files… 319 of 2,010 protected");
  EXPECT_EQ(tray_protection_label(319, waiting, {}, false), "파일 1,691개 기록 중… 2,010개 중 319개 보호됨");
  EXPECT_EQ(tray_protection_label(0, CaptureStatus{.waiting = 1, .waiting_new = 1, .total = 1}, {}, true),
            "Recording 1 file… 0 of 1 protected");
  // Three files wait as well, but the text names only the two that failed.
  const CaptureStatus failed{.waiting = 3, .failed = 2, .total = 5};
  EXPECT_EQ(tray_protection_label(2, failed, {}, true), "2 files could not be recorded");
  EXPECT_EQ(tray_protection_label(2, failed, {}, false), "파일 2개를 기록하지 못했어요");
  EXPECT_EQ(tray_protection_label(2, CaptureStatus{.failed = 1}, {}, true), "1 file could not be recorded");
  // Files that cannot be read are named as such, before the files that wait.
  const CaptureStatus unreadable{.waiting = 3, .unreadable = 2, .total = 5};
  EXPECT_EQ(tray_protection_label(2, unreadable, {}, true), "2 files cannot be read");
  EXPECT_EQ(tray_protection_label(2, unreadable, {}, false), "파일 2개를 읽을 수 없어요");
  EXPECT_EQ(tray_protection_label(2, CaptureStatus{.unreadable = 1}, {}, true), "1 file cannot be read");
  // Nothing waits, so the check itself is reported, and the 5 protected files are not mentioned.
  EXPECT_EQ(tray_protection_label(5, CaptureStatus{.checking = true}, {}, true), "Checking files…");
  EXPECT_EQ(tray_protection_label(5, CaptureStatus{.checking = true}, {}, false), "파일 확인 중…");
  // A status with nothing waiting, failed or being checked gives the plain count, just as having
  // no status at all does on the next line.
  EXPECT_EQ(tray_protection_label(2010, CaptureStatus{.total = 2010}, {}, true), "2,010 files protected");
  EXPECT_EQ(tray_protection_label(2010, std::nullopt, {}, false), "2,010개 파일 보호 중");
}

// Nothing protected, a folder gone, a drive that cannot connect: the tray says which
// and what to do instead of the protected count, after the failures, before the files
// that wait.
TEST(TrayMenuTexts, TheStatusNamesWhatKeepsTheProtectionFromBeingSafe) {
  using history_commands::CaptureStatus;
  using history_commands::ProtectionConcern;
  // The fields are the kind of concern, the drive's id and its name. Only the name appears in the
  // text, and this kind needs none.
  const std::vector<ProtectionConcern> none{{"no_folders", "", ""}};
  // Two concerns but room for one text: the unreachable folder, listed first, is named and the NAS
  // is not.
  const std::vector<ProtectionConcern> gone{{"folder_unreachable", "d1", "작업"}, {"drive_error", "d2", "NAS"}};
  const std::vector<ProtectionConcern> password{{"drive_error", "d2", "NAS"}};
  EXPECT_EQ(tray_protection_label(0, std::nullopt, none, true), "No folder is being protected: add or resume one");
  EXPECT_EQ(tray_protection_label(0, std::nullopt, none, false), "보호하고 있는 폴더가 없어요: 폴더를 추가하거나 다시 시작해 주세요");
  EXPECT_EQ(tray_protection_label(7, CaptureStatus{}, gone, true), "\u201c작업\u201d cannot be reached: check the folder");
  EXPECT_EQ(tray_protection_label(7, CaptureStatus{}, gone, false),
            "\u201c작업\u201d 폴더에 접근할 수 없어요: 폴더를 확인해 주세요");
  EXPECT_EQ(tray_protection_label(7, CaptureStatus{}, password, true), "\u201cNAS\u201d cannot connect: check its password");
  EXPECT_EQ(tray_protection_label(7, CaptureStatus{}, password, false),
            "\u201cNAS\u201d에 연결하지 못했어요: 비밀번호를 확인해 주세요");
  // Two files wait here, and the text still names the drive instead of "Recording 2 files…".
  EXPECT_EQ(tray_protection_label(7, CaptureStatus{.waiting = 2, .total = 9}, password, true),
            "\u201cNAS\u201d cannot connect: check its password");
  // The same drive concern gives way as soon as one file has failed.
  EXPECT_EQ(tray_protection_label(7, CaptureStatus{.failed = 1}, password, true), "1 file could not be recorded");
}

// Three saves of one file are one line of the recent files: the newest.
TEST(TrayMenuTexts, TheRecentFilesListEachFileOnce) {
  // Sets only the id, which tells the saves apart in the result, and the drive and name, which
  // tell the files apart.
  const auto item = [](std::string id, std::string drive, std::string name) {
    history::RecentFileItem i;
    i.id = id;
    i.drive_id = drive;
    i.file_name = name;
    return i;
  };
  // Newest first. "2" and "1" repeat the file of "3" and are dropped, while "x" has the same name
  // on another drive and counts as a file of its own.
  std::vector<history::RecentFileItem> saves{item("3", "d", "a.psd"), item("2", "d", "a.psd"), item("x", "e", "a.psd"),
                                             item("1", "d", "a.psd"), item("b", "d", "b.png")};
  // Eight more files bring the list to 11 different ones, more than the menu keeps.
  for (int i = 0; i < 8; ++i) saves.push_back(item("m" + std::to_string(i), "d", "more" + std::to_string(i)));
  const auto kept = tray_recent_one_per_file(saves);
  std::vector<std::string> ids;
  for (const auto& k : kept) ids.push_back(k.id);
  // Five are kept in their original order. Repeats do not use up places: after "3", "x" and "b"
  // there is still room for "m0" and "m1".
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "x", "b", "m0", "m1"}));
}

TEST(TrayMenuTexts, FileNamesAreShortenedForTheMenu) {
  // The last character takes three bytes in UTF-8, so the name is 38 bytes long. It must stay
  // whole, which shows that characters are counted and not bytes.
  const std::string name36 = std::string(35, 'a') + "한";  // 36 characters
  const struct {
    std::string name;
    // A name of 37 characters keeps its first 35 plus the ellipsis, 36 in all. Outer spaces and
    // folders are removed, with either kind of slash; a slash at the end does not leave an empty
    // name, and a blank name becomes a dash.
    std::string shown;
  } cases[] = {
      {name36, name36},
      {std::string(36, 'b') + "c", std::string(35, 'b') + "…"},
      {"   ", "—"},
      {" C:\\Users\\u\\poster.psd ", "poster.psd"},
      {"folder/sub/logo.ai", "logo.ai"},
      {"trailing/", "trailing"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_label_truncate(c.name), c.shown) << c.name;
}

TEST(TrayMenuTexts, RecentItemsBecomeTargetsAndLabels) {
  history::RecentFileItem item;
  item.id = "  v_1  ";
  item.drive_id = "d";
  item.file_name = "x/y.psd";
  item.reason = "manual_backup";
  item.stable_file_id = "sf";
  // The id is trimmed to "v_1" and becomes the event id, while the file name keeps its folder.
  // Only labels shorten it to "y.psd".
  EXPECT_EQ(tray_target_from_recent(item), (TrayFileTarget{"d", "x/y.psd", "v_1", "sf"}));
  // An id that starts with "path:" does not name an event, so the target has none; a blank id,
  // below, is treated the same way.
  item.id = "path:/a";
  EXPECT_EQ(tray_target_from_recent(item).event_id, std::nullopt);
  item.id = "  ";
  EXPECT_EQ(tray_target_from_recent(item).event_id, std::nullopt);
}

TEST(TrayMenuTexts, ARecentManualBackupSaysSoInTheInterfaceLanguage) {
  const struct {
    // Compared exactly: with a space in front, "manual_backup" no longer matches and only the file
    // name is shown.
    const char* reason;
    bool english;
    const char* label;
  } cases[] = {
      {"manual_backup", false, "y.psd · 수동 백업"},
      {"manual_backup", true, "y.psd · Manual backup"},
      {" manual_backup", false, "y.psd"},
      {" manual_backup", true, "y.psd"},
      {"auto_saved", true, "y.psd"},
  };
  for (const auto& c : cases) {
    history::RecentFileItem item;
    item.file_name = "x/y.psd";
    item.reason = c.reason;
    EXPECT_EQ(tray_recent_label(item, c.english), c.label) << c.reason << " english=" << c.english;
  }
}

// What a restore recorded (the texts the restore writes, in either language) is named as
// the History page names it, never "수동 백업"; a manual backup of the user's stays one.
TEST(TrayMenuTexts, WhatARestoreMadeIsNotCalledAManualBackup) {
  const struct {
    const char* reason;
    // Made by the restore code's own functions and constant where there is one, so a change of
    // those texts reaches this test too. The last handwritten backup text only resembles a
    // restore's and must still be called a manual backup.
    std::string detail;
    // The language of the menu, not of the recorded text. Several cases mix the two, because a
    // text recorded in Korean must still be recognized after the interface is switched to English,
    // and the other way round.
    bool english;
    const char* label;
  } cases[] = {
      {"manual_backup", history_commands::restore_working_file_text("v_1", "ko"), false, "y.psd · 이전 버전으로 복원"},
      {"manual_backup", history_commands::restore_working_file_text("v_1", "en"), true,
       "y.psd · Restored from an earlier version"},
      {"manual_backup", history_commands::restore_saved_as_new_text("v_1", "en"), false, "y.psd · 새 파일로 복원"},
      {"manual_backup", history_commands::restore_saved_as_new_text("v_1", "ko"), true, "y.psd · Restored as a new file"},
      {"risk_checkpoint", std::string(history_commands::detail::kOverwriteBackupDetail), false,
       "y.psd · 복원 전에 남긴 내용"},
      {"risk_checkpoint", std::string(history_commands::detail::kOverwriteBackupDetail), true,
       "y.psd · Kept before a restore"},
      {"manual_backup", "", false, "y.psd · 수동 백업"},
      {"manual_backup", "작업 파일을 버전()으로 복구했어요. 아님", false, "y.psd · 수동 백업"},
      {"large_change", "파일 크기가 80% 이상 변경됐어요.", true, "y.psd"},
  };
  for (const auto& c : cases) {
    history::RecentFileItem item;
    item.file_name = "x/y.psd";
    item.reason = c.reason;
    // An empty detail leaves the field unset, as for a backup recorded without one.
    if (!c.detail.empty()) item.risk_detail = c.detail;
    EXPECT_EQ(tray_recent_label(item, c.english), c.label) << c.detail << " english=" << c.english;
  }
}

}  // namespace
}  // namespace kelvo::desktop_shell
