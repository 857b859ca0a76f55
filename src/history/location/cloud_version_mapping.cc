/*
 * Converts a cloud version row into the history item used for local versions, and parses the row's
 * timestamp. The mapping first rejects rows whose manifest id contradicts their kind, then settles
 * which drive and file the item belongs to, and finally normalises the texts, tags, storage and
 * branch. Text cleaning goes through shared trimming, so a blank value and an absent one end up
 * alike in the optional fields. An unreadable timestamp does not reject the row, unlike a bad
 * manifest id.
 */
#include "history/location/cloud_version_mapping.h"

#include <cctype>
#include <chrono>
#include <utility>

#include "base/json_object_list.h"
#include "base/text.h"
#include "base/utf8.h"
#include "history/branches/branch_ids.h"
#include "history/location/stable_file_ids.h"
#include "history/versions/save_reasons.h"

namespace kelvo::history {
namespace {

constexpr size_t kNoteMaxBytes = 65536;
constexpr size_t kTagsConsidered = 128;
constexpr size_t kTagMaxBytes = 256;

IoError cloud_row_invalid() { return IoError::with_message(IoErrorKind::invalid_data, "invalid_data"); }

std::optional<std::string> cloud_row_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// No trimming and no case folding: an upper-case digit or a surrounding space makes the id
// invalid.
bool cloud_row_manifest_id_ok(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Reads `count` rfc3339_digits at `at`; none when one is not a digit.
std::optional<int> rfc3339_digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<uint64_t> rfc3339_to_unix_ms(std::string_view text) {
  // YYYY-MM-DD?HH:MM:SS[.f+](Z|±HH:MM)
  if (text.size() < 20) return std::nullopt;
  auto year = rfc3339_digits(text, 0, 4), month = rfc3339_digits(text, 5, 2), day = rfc3339_digits(text, 8, 2);
  auto hour = rfc3339_digits(text, 11, 2), minute = rfc3339_digits(text, 14, 2), second = rfc3339_digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Rejects days the calendar lacks, such as 30 February, or 29 February outside a leap year.
  if (!date.ok()) return std::nullopt;
  // Second 60 is let through for leap seconds and is folded into the next minute below.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const size_t start = at;
    // The first fraction digit is worth 100,000,000 ns, so ".5" gives 500,000,000 ns, or 500 ms.
    // After nine digits the scale reaches 0, so further digits are consumed without changing the
    // value or overflowing it.
    int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  int64_t offset_seconds = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    const int sign = text[at] == '+' ? 1 : -1;
    auto oh = rfc3339_digits(text, at + 1, 2), om = rfc3339_digits(text, at + 4, 2);
    if (!oh || !om || at + 3 >= text.size() || text[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // "+09:00" gives 32400 and "-01:30" gives -5400.
    offset_seconds = sign * (*oh * 3600 + *om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, even a space, makes the text unreadable.
  if (at != text.size()) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted because local time east of Greenwich runs ahead of UTC:
  // 1970-01-01T09:00:00+09:00 gives 32400 - 32400 = 0, while midnight with that offset gives
  // -32400 and is refused. A second of 60 counts as 59 + 1, so 23:59:60 equals the following
  // midnight.
  const int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 +
                          std::min(*second, 59) + (*second == 60 ? 1 : 0) - offset_seconds;
  if (seconds < 0) return std::nullopt;
  // The cast needs the sign check above. The fraction is cut, not rounded: 123,900,000 ns adds 123
  // ms.
  return static_cast<uint64_t>(seconds) * 1000 + static_cast<uint64_t>(nanos / 1'000'000);
}

IoResult<RecentFileItem> map_cloud_versions_to_virtual_drive(const std::filesystem::path& data_root,
                                                             CloudTimelineVersionDto row) {
  // The checks first: a row that fails them produces nothing.
  if (row.manifest_id && !cloud_row_manifest_id_ok(*row.manifest_id)) return failure(cloud_row_invalid());
  const bool has_manifest = row.manifest_id.has_value();
  if (row.kind) {
    const std::string kind = ascii_lower(trim_unicode_whitespace(*row.kind));
    // A kind that is present decides alone, even a blank or unknown one; the commit kind is
    // consulted only when the kind is absent.
    if ((kind == "delta" && !has_manifest) || (kind == "full_snapshot" && has_manifest)) return failure(cloud_row_invalid());
  } else if (row.commit_kind && ascii_lower(trim_unicode_whitespace(*row.commit_kind)) == "delta" && !has_manifest) {
    return failure(cloud_row_invalid());
  }

  RecentFileItem item;
  const auto local = stable_file_id_lookup_unique(data_root, row.stable_file_id);
  if (local) {
    item.drive_id = local->first;
    item.file_name = local->second;
  } else {
    item.drive_id = std::string(kCloudHistoryServerDriveId);
    item.drive_name = std::string(kCloudHistoryDriveName);
    // The blank test only chooses the source; the chosen name is stored as sent, with its outer
    // white space.
    if (row.relative_path && !is_blank(*row.relative_path)) {
      item.file_name = *row.relative_path;
    } else if (row.display_name && !is_blank(*row.display_name)) {
      item.file_name = *row.display_name;
    } else {
      item.file_name = row.stable_file_id;
    }
  }
  const std::string_view reason = trim_unicode_whitespace(row.reason);
  item.reason = reason.empty() ? "saved" : std::string(reason);
  // Uses the item's reason, so a blank reason gets its label from "saved".
  item.reason_label = reason_label_or_default(item.reason, row.reason_label.value_or(""));
  // The trimmed view points into the temporary made by value_or, which lives until this statement
  // ends; splitting the expression would leave the view dangling.
  item.note = truncate_utf8_to(trim_unicode_whitespace(row.note.value_or("")), kNoteMaxBytes);
  if (row.tags) {
    // The limit counts positions in the row, not kept tags: 128 blank tags followed by a real one
    // yield none.
    for (size_t i = 0; i < row.tags->size() && i < kTagsConsidered; ++i) {
      const std::string_view tag = trim_unicode_whitespace((*row.tags)[i]);
      if (!tag.empty()) item.tags.push_back(truncate_utf8_to(tag, kTagMaxBytes));
    }
  }
  item.id = row.version_id;
  item.cloud_version_id = row.version_id;
  item.stable_file_id = row.stable_file_id;
  item.timestamp_ms = rfc3339_to_unix_ms(row.created_at).value_or(0);
  RecentItemStorage storage;
  storage.type = row.storage && !is_blank(row.storage->type) ? row.storage->type : "cloud";
  // The descriptor's device id wins over the row's own; the tier below has no such fallback.
  storage.device_id = row.storage && row.storage->device_id ? row.storage->device_id : row.device_id;
  if (row.storage) storage.tier = row.storage->tier;
  item.storage = std::move(storage);
  item.source = "cloud";
  item.semantic_mode = cloud_row_text(row.semantic_mode);
  item.milestone_title = cloud_row_text(row.milestone_title);
  item.branch_id = cloud_row_text(row.branch_id);
  item.commit_kind = cloud_row_text(row.commit_kind);
  item.status = cloud_row_text(row.status);
  item.kind = cloud_row_text(row.kind);
  item.client_label = cloud_row_text(row.client_label);
  item.storage_tier = cloud_row_text(row.storage_tier);
  item.summary = cloud_row_text(row.summary);
  // Compared after trimming, so a padded reason code is dropped as well.
  if (item.summary && is_known_save_reason(*item.summary)) item.summary.reset();
  // The row was taken by value, so its operations can be moved out without touching the caller's
  // copy.
  if (row.semantic_operations && !row.semantic_operations->empty())
    item.semantic_operations = json_object_list_bounded(std::move(*row.semantic_operations));
  for (const std::string& parent : row.parent_ids) {
    const std::string_view p = trim_unicode_whitespace(parent);
    if (!p.empty()) item.parent_ids.emplace_back(p);
  }
  // Must follow the branch id's assignment above, since the fallback derives the type from the
  // trimmed id, with a blank one treated as "main".
  if (auto type = cloud_row_text(row.branch_type)) {
    item.branch_type = std::move(*type);
  } else {
    item.branch_type = std::string(branch_type_of(item.branch_id.value_or("main")));
  }
  item.is_milestone = row.is_milestone;
  item.pinned = row.pinned;
  item.byte_length = row.byte_length;
  item.manifest_id = row.manifest_id;
  return item;
}

}  // namespace kelvo::history
