// What the tray menu shows, collected in one pass off the main thread: the recent
// files, the local folders to open, the pending save conflict, the protected-file
// count and this week's figures, and the interface language; with the texts made from
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "drives/drive_records.h"
#include "history/records/recent_file_item.h"
#include "history_commands/maintenance/safety_commands.h"

namespace kelvo::desktop_shell {

// The recent files the tray menu lists.
inline constexpr size_t kTrayRecentLimit = 5;
// A shown file name keeps this many characters; a longer one is cut (tray_label_truncate).
inline constexpr size_t kTrayLabelMaxChars = 36;

// The file a tray action refers to.
struct TrayFileTarget {
  std::string drive_id;
  std::string file_name;  // as the history index records it
  std::optional<std::string> event_id;
  std::optional<std::string> stable_file_id;

  bool operator==(const TrayFileTarget&) const = default;
};

// Everything the tray menu is built from.
struct TrayMenuSnapshot {
  std::vector<TrayFileTarget> recent_targets;  // newest first, at most kTrayRecentLimit
  std::vector<std::string> recent_labels;      // one per recent target
  std::vector<Drive> reveal_drives;            // local drives with a folder, registry order
  std::optional<TrayFileTarget> restore_target;  // the newest recent file
  std::optional<TrayFileTarget> pending_save_conflict;
  uint64_t protected_file_count = 0;
  // What the local watcher still has to record (none while no watcher runs).
  std::optional<history_commands::CaptureStatus> capture;
  // What keeps the protection from being safe although nothing waits.
  std::vector<history_commands::ProtectionConcern> concerns;
  uint32_t week_versions_added = 0;
  uint32_t week_protected_files = 0;
  bool english = false;
  // Whether versions of AutoRecover copies tied to their documents by name alone exist
  // (history::adobe_autorecover_orphans_exist).
  bool autorecover_orphans = false;
  // The AutoRecover answer is an earlier snapshot's, kept for
  // kTrayAutoRecoverAnswerLifetime: a refresh after that reads the documents again.
  bool autorecover_answer_reused = false;

  bool operator==(const TrayMenuSnapshot&) const = default;
};

// Collects the snapshot: ensures the history index and drives.json exist, reads the
// preferences' language, the protected-file count and what the watcher still has to
// record (history_commands::protection_status_now), this week's report
// (weekly_digest_compute at the services' wall-clock time), the 5 newest recent files,
// the drive registry, the pending save-conflict slot and whether AutoRecover orphan
// versions exist (every history document read in the worst case, so the answer is
// used again for 45 s, as the week's report is). Never fails: a source that cannot be
// read gives its empty value. Reads files: not on the main thread.
TrayMenuSnapshot tray_menu_snapshot(const AppState& state);

// How long one snapshot's AutoRecover-orphan answer is used again by the next ones.
inline constexpr std::chrono::seconds kTrayAutoRecoverAnswerLifetime{45};

// Forgets the AutoRecover-orphan answer kept for the snapshots (the next one reads the
// documents again).
void tray_autorecover_orphans_memo_clear();

// The newest item of each file of `items` (newest first), at most kTrayRecentLimit,
// in their order.
std::vector<history::RecentFileItem> tray_recent_one_per_file(std::vector<history::RecentFileItem> items);

// The target of a recent item: drive id and file name as they are; the event id is
// the trimmed item id unless that is empty or begins with "path:"; the stable id copied.
TrayFileTarget tray_target_from_recent(const history::RecentFileItem& item);

// The targets of `items`, in order.
std::vector<TrayFileTarget> tray_recent_items_build(const std::vector<history::RecentFileItem>& items);

// The menu label of a recent item: tray_label_truncate of its file name, followed by
// what a restore made of it (history_commands::restore_made_of its detail: " · Restored
// from an earlier version", " · Restored as a new file", " · Kept before a restore" and
// their Korean), else " · Manual backup" / " · 수동 백업" when its reason is exactly
// "manual_backup".
std::string tray_recent_label(const history::RecentFileItem& item, bool english);

// A file name for the menu: trimmed ("—" when empty); the last component by "/" or
// "\" (the whole trimmed text when there is none); over kTrayLabelMaxChars characters
// its first 35 and "…".
std::string tray_label_truncate(std::string_view name);

// "1 file protected" / "{n} files protected" in English; "{n}개 파일 보호 중" in Korean
// (numbers with their thousands grouped: "1,691").
std::string tray_status_label(uint64_t count, bool english);

// The tray's protection line: while captures fail "{n} files could not be recorded" /
// "파일 {n}개를 기록하지 못했어요"; while files wait "Recording {waiting} files… {protected}
// of {total} protected" / "파일 {waiting}개 기록 중… {total}개 중 {protected}개 보호됨";
// before the watcher has looked at every drive "Checking files…" / "파일 확인 중…";
// otherwise (and without a watcher) the first of `concerns` as tray_concern_label,
// else tray_status_label. Failures come before the concerns, the concerns before the
// waiting files.
std::string tray_protection_label(uint64_t protected_count,
                                  const std::optional<history_commands::CaptureStatus>& capture,
                                  const std::vector<history_commands::ProtectionConcern>& concerns, bool english);

// A concern as the tray says it, with what to do: "No folder is being protected: add or
// resume one" / "보호하고 있는 폴더가 없어요: 폴더를 추가하거나 다시 시작해 주세요"; "“{name}” cannot be reached: check the
// folder" / "“{name}” 폴더에 접근할 수 없어요: 폴더를 확인해 주세요"; "“{name}” cannot
// connect: check its password" / "“{name}”에 연결하지 못했어요: 비밀번호를 확인해 주세요"
// (the name cut as tray_label_truncate).
std::string tray_concern_label(const history_commands::ProtectionConcern& concern, bool english);

// The weekly report entry: "Weekly protection report…" / "주간 보호 리포트 보기…"
// without new versions, else "Weekly report · {files} files · {versions} versions…" /
// "주간 보호 리포트 · {files}파일 · {versions}번…".
std::string tray_weekly_digest_label(uint32_t files, uint32_t versions, bool english);

}  // namespace kelvo::desktop_shell
