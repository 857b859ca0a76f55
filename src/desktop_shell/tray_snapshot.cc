/*
 * Collects what the tray menu shows and words its labels. tray_menu_snapshot reads the sources one
 * after another; one that fails leaves its fields at their defaults and the rest still run. The
 * language is read first among the fields because the recent labels are worded with it. The answer
 * about AutoRecover orphans is shared by the whole process through a memo behind its own mutex, as
 * finding it is the costly part. The label functions work only on their arguments and can be
 * called apart from a snapshot.
 */
#include "desktop_shell/tray_snapshot.h"

#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/malloc_reuse.h"
#include "base/text.h"
#include "base/utf8.h"
#include "desktop_shell/display_names.h"
#include "desktop_shell/weekly_digest.h"
#include "drives/drive_registry.h"
#include "history_commands/restore/restore_commands.h"
#include "history/index/history_index_file.h"
#include "history/index/history_listings.h"
#include "history/index/recent_files_listing.h"
#include "settings/app_preferences.h"
#include "settings/ui_locale.h"
#include "watch/save_conflicts.h"

namespace kelvo::desktop_shell {

// Relies on the items coming newest first, since the first one seen of a file is the one kept.
// Saves of a, a, b, a, c become a, b, c.
std::vector<history::RecentFileItem> tray_recent_one_per_file(std::vector<history::RecentFileItem> items) {
  std::vector<history::RecentFileItem> kept;
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& item : items) {
    if (kept.size() == kTrayRecentLimit) break;
    // The key pairs drive and name, so equal names on two drives stay two entries. emplace copies
    // both strings, which leaves the item whole for the move below.
    if (!seen.emplace(item.drive_id, item.file_name).second) continue;
    kept.push_back(std::move(item));
  }
  return kept;
}

TrayFileTarget tray_target_from_recent(const history::RecentFileItem& item) {
  TrayFileTarget target;
  target.drive_id = item.drive_id;
  target.file_name = item.file_name;
  const std::string_view id = trim_unicode_whitespace(item.id);
  // An id beginning with "path:" is not passed on as an event id; the target then has only its
  // drive, name and perhaps stable id to go by.
  if (!id.empty() && !id.starts_with("path:")) target.event_id = std::string(id);
  target.stable_file_id = item.stable_file_id;
  return target;
}

std::vector<TrayFileTarget> tray_recent_items_build(const std::vector<history::RecentFileItem>& items) {
  std::vector<TrayFileTarget> targets;
  targets.reserve(items.size());
  for (const auto& item : items) targets.push_back(tray_target_from_recent(item));
  return targets;
}

std::string tray_label_truncate(std::string_view name) {
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return "\xE2\x80\x94";  // —
  const std::string_view last = last_name_component(trimmed);
  // Falls back to the whole trimmed text when the last component is empty or not valid UTF-8.
  const std::string_view shown = last.empty() || !is_valid_utf8(last) ? trimmed : last;
  // Characters are counted, not bytes: a Korean name of 36 syllables takes 108 bytes in UTF-8 and
  // is still shown whole. One of 40 characters becomes 35 plus the ellipsis, 36 in all.
  if (utf8_char_count(shown) <= kTrayLabelMaxChars) return std::string(shown);
  return std::string(utf8_first_chars(shown, kTrayLabelMaxChars - 1)) + "\xE2\x80\xA6";  // …
}

std::string tray_recent_label(const history::RecentFileItem& item, bool english) {
  using history_commands::RestoreMade;
  std::string label = tray_label_truncate(item.file_name);
  // What a restore made is named as the History page names it, not as a backup the user made.
  switch (history_commands::restore_made_of(item.risk_detail.value_or(""))) {
    case RestoreMade::restored: return label + (english ? " · Restored from an earlier version" : " · 이전 버전으로 복원");
    case RestoreMade::restored_copy: return label + (english ? " · Restored as a new file" : " · 새 파일로 복원");
    case RestoreMade::backup: return label + (english ? " · Kept before a restore" : " · 복원 전에 남긴 내용");
    case RestoreMade::none: break;
  }
  if (item.reason == "manual_backup") label += english ? " · Manual backup" : " · 수동 백업";
  return label;
}

namespace {

// How long the AutoRecover-orphan answer of a data folder is used again. Finding it
// reads every history document, and the menu is refreshed after each capture batch and
// each thumbnail: per refresh, that would cost more the longer the history.
constexpr auto kAutoRecoverOrphansLifetime = kTrayAutoRecoverAnswerLifetime;

// Holds one answer, for one data folder at a time; asking about another root replaces it. root and
// exists mean something only while found_at is set.
struct AutoRecoverOrphansMemo {
  std::mutex lock;  // held only to read or replace the answer, never during the scan
  std::filesystem::path root;
  bool exists = false;
  std::optional<std::chrono::steady_clock::time_point> found_at;
};

AutoRecoverOrphansMemo& autorecover_orphans_memo() {
  // Never destroyed, so a snapshot still running while the process tears down its statics can go
  // on using the mutex.
  static auto* memo = new AutoRecoverOrphansMemo;  // lives to the end of the process
  return *memo;
}

// Looks for a fresh answer under the lock, scans without it, then takes it again to store the
// result. Two callers that both find the memo stale may both scan, and the later one to store
// wins; neither waits for the other's scan.
bool autorecover_orphans_exist_recently(const std::filesystem::path& root, bool& reused) {
  AutoRecoverOrphansMemo& memo = autorecover_orphans_memo();
  {
    std::lock_guard guard(memo.lock);
    if (memo.found_at && memo.root == root &&
        std::chrono::steady_clock::now() - *memo.found_at < kAutoRecoverOrphansLifetime) {
      reused = true;
      return memo.exists;
    }
  }
  reused = false;
  const bool exists = history::adobe_autorecover_orphans_exist(root);
  // The walk read every document: what it freed goes back, as after other background work.
  (void)give_back_after_background_work(0);
  std::lock_guard guard(memo.lock);
  memo.root = root;
  memo.exists = exists;
  // Stamped after the scan, so a slow walk does not use up part of the answer's lifetime.
  memo.found_at = std::chrono::steady_clock::now();
  return exists;
}

// "1,691": the thousands grouped, as the pages write numbers in both languages.
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so positions still to be visited do not shift: "1234567" becomes
  // "1234,567", then "1,234,567". Stopping at 3 or less prevents a leading comma and keeps the
  // unsigned subtraction from wrapping.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

std::string tray_status_label(uint64_t count, bool english) {
  if (!english) return grouped(count) + "개 파일 보호 중";
  if (count == 1) return "1 file protected";
  return grouped(count) + " files protected";
}

std::string tray_concern_label(const history_commands::ProtectionConcern& concern, bool english) {
  const std::string name = "\u201c" + tray_label_truncate(concern.drive_name) + "\u201d";
  if (concern.kind == "folder_unreachable") {
    return english ? name + " cannot be reached: check the folder" : name + " 폴더에 접근할 수 없어요: 폴더를 확인해 주세요";
  }
  if (concern.kind == "drive_error") {
    return english ? name + " cannot connect: check its password" : name + "에 연결하지 못했어요: 비밀번호를 확인해 주세요";
  }
  // The case for every other kind, so a kind added later shows this text until it gets a branch of
  // its own. The drive name is not used here.
  return english ? "No folder is being protected: add or resume one" : "보호하고 있는 폴더가 없어요: 폴더를 추가하거나 다시 시작해 주세요";
}

// The checks run from most to least urgent and the first match is the whole line. With nothing
// failed or unreadable, no concerns, 3 files waiting, 7 protected and a total of 10, it reads
// "Recording 3 files… 7 of 10 protected".
std::string tray_protection_label(uint64_t protected_count,
                                  const std::optional<history_commands::CaptureStatus>& capture,
                                  const std::vector<history_commands::ProtectionConcern>& concerns, bool english) {
  const std::string quiet =
      concerns.empty() ? tray_status_label(protected_count, english) : tray_concern_label(concerns.front(), english);
  if (!capture) return quiet;
  if (capture->failed > 0) {
    if (!english) return "파일 " + grouped(capture->failed) + "개를 기록하지 못했어요";
    if (capture->failed == 1) return "1 file could not be recorded";
    return grouped(capture->failed) + " files could not be recorded";
  }
  if (capture->unreadable > 0) {
    if (!english) return "파일 " + grouped(capture->unreadable) + "개를 읽을 수 없어요";
    if (capture->unreadable == 1) return "1 file cannot be read";
    return grouped(capture->unreadable) + " files cannot be read";
  }
  // From here on the list is known to be empty, so the quiet text returned at the end is the plain
  // count.
  if (!concerns.empty()) return quiet;
  if (capture->waiting > 0) {
    const std::string waiting = grouped(capture->waiting), done = grouped(protected_count),
                      total = grouped(capture->total);
    if (!english) return "파일 " + waiting + "개 기록 중… " + total + "개 중 " + done + "개 보호됨";
    const std::string files = capture->waiting == 1 ? " file" : " files";
    return "Recording " + waiting + files + "… " + done + " of " + total + " protected";
  }
  if (capture->checking) return english ? "Checking files…" : "파일 확인 중…";
  return quiet;
}

std::string tray_weekly_digest_label(uint32_t files, uint32_t versions, bool english) {
  // The version count alone decides: with 0 versions the file count is not shown, whatever it is.
  if (versions == 0) return english ? "Weekly protection report…" : "주간 보호 리포트 보기…";
  if (english) {
    return "Weekly report · " + std::to_string(files) + " files · " + std::to_string(versions) + " versions…";
  }
  return "주간 보호 리포트 · " + std::to_string(files) + "파일 · " + std::to_string(versions) + "번…";
}

TrayMenuSnapshot tray_menu_snapshot(const AppState& state) {
  const std::filesystem::path& root = state.root;
  (void)history::history_index_ensure(root);
  (void)ensure_drives_file(root);

  TrayMenuSnapshot snapshot;
  snapshot.english = normalize_ui_locale(app_preferences_load(root).ui_locale) == "en";
  // On failure the count stays 0 and there is no capture and no concern, which the tray words as a
  // plain "0 files protected".
  if (auto status = history_commands::protection_status_now(state); status.ok()) {
    snapshot.protected_file_count = status->protected_file_count;
    snapshot.capture = std::move(status->capture);
    snapshot.concerns = std::move(status->concerns);
  }

  const WeeklyDigest week = weekly_digest_compute(state, unix_ms_from(state.services->clock->wall_now()));
  snapshot.week_versions_added = week.versions_added;
  snapshot.week_protected_files = week.protected_file_count;

  // Several saves of one file are one line: when the five newest saves are fewer files,
  // more saves are read (at most 40) to find five.
  auto recent = history::history_list_recent_files_core(state, std::nullopt, kTrayRecentLimit);
  // A first read with fewer than 5 saves has nothing more to offer, so only a full one is widened.
  // Saves of a, a, a, b, c fill the 5 but are 3 files, so 40 are read. The count is taken on a
  // copy, leaving the list itself untouched.
  if (recent.ok() && recent->size() == kTrayRecentLimit &&
      tray_recent_one_per_file(*recent).size() < kTrayRecentLimit) {
    recent = history::history_list_recent_files_core(state, std::nullopt, kTrayRecentLimit * 8);
  }
  if (recent.ok()) *recent = tray_recent_one_per_file(std::move(*recent));
  if (recent.ok()) {
    snapshot.recent_targets = tray_recent_items_build(*recent);
    // Labels follow the same list in the same order as the targets, which the index in the menu
    // ids depends on.
    for (const auto& item : *recent) snapshot.recent_labels.push_back(tray_recent_label(item, snapshot.english));
    if (!snapshot.recent_targets.empty()) snapshot.restore_target = snapshot.recent_targets.front();
  }

  if (auto drives = load_drives(root); drives.ok()) {
    for (auto& drive : *drives) {
      if (!ascii_equal_ignoring_case(drive.type, "local")) continue;
      // A local drive without a folder, or with a blank one, has nothing to open and is passed
      // over.
      if (!drive.local_mount_path || trim_unicode_whitespace(*drive.local_mount_path).empty()) continue;
      snapshot.reveal_drives.push_back(std::move(drive));
    }
  }

  if (auto conflict = watch::peek_pending_save_conflict(*state.services)) {
    snapshot.pending_save_conflict =
        TrayFileTarget{conflict->drive_id, conflict->file_name, conflict->event_id, conflict->stable_file_id};
  }
  // AutoRecover copies recorded for a document told by name alone ask to be checked.
  snapshot.autorecover_orphans = autorecover_orphans_exist_recently(root, snapshot.autorecover_answer_reused);
  return snapshot;
}

void tray_autorecover_orphans_memo_clear() {
  AutoRecoverOrphansMemo& memo = autorecover_orphans_memo();
  std::lock_guard guard(memo.lock);
  // Clearing the time is enough, since the memo is not read without it; the next snapshot to look
  // scans again.
  memo.found_at.reset();
}

}  // namespace kelvo::desktop_shell
