// The notice of damaged history documents (records/history_damage_notice.h) as a file:
// adding a file to it, reading it, clearing it, and the protection summary it gives.
//
// The notice lock (an in-process mutex paired with the flock of
// ".locks/history_damage_notice.json.lock") is held from each read to its write. It
// is innermost: nothing else is taken while it is held, so a document's repair adds to
// it while holding the file's stripe, and a capture clears it under the history index
// lock. Readers take no lock (the file is only ever replaced whole, or deleted).
#pragma once

#include <filesystem>
#include <optional>

#include "base/io_error.h"
#include "history/records/history_damage_notice.h"
#include "history/records/history_index.h"

namespace kelvo::history {

// Appends `file` to the notice (the newest kHistoryDamageNoticeMaxFiles kept; an
// unreadable notice starts afresh). A failure writes "[history] damage notice not
// saved: <code>" to standard error and is otherwise dropped.
void history_damage_notice_add(const std::filesystem::path& data_root, DamagedHistoryFile file);

// The notice; none when there is none, it lists no file, or it cannot be read.
std::optional<HistoryDamageNotice> history_damage_notice_load(const std::filesystem::path& data_root);

// Deletes the notice when there is one (failures dropped).
void history_damage_notice_clear(const std::filesystem::path& data_root);

// `status` as the notice leaves it: with a notice, a "safe" level becomes "risky" (a
// graver one stays), the subtitle is kDamagedHistorySubtitle and lastUpdatedMs the
// newest listed file's time when later; without one, unchanged.
SafetyStatus safety_with_damage_notice(SafetyStatus status, const std::optional<HistoryDamageNotice>& notice);

}  // namespace kelvo::history
