/*
 * Builds the lists of recent saves, event annotations and file summaries. The recent list passes
 * through stages: the index's items and the drive registry are read inside a command frame, then
 * cloud versions and logged automatic saves are added, twins merged, and the result sorted, cut
 * and named. The naming data taken from the registry also tells which drives' log entries to leave
 * out. The two batch reads filter their input and drop repeats before they ensure the index, then
 * load file by file; one failed load discards the rows gathered so far.
 */
#include "history_commands/reads/recent_commands.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "activity/activity_log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "drives/drive_commands.h"
#include "drives/drive_registry.h"
#include "history/documents/document_get.h"
#include "history/hooks/cloud_recent_versions.h"
#include "history/index/history_index_file.h"
#include "history/index/history_listings.h"
#include "history/index/recent_files_listing.h"
#include "history/index/recent_item_identity.h"
#include "history/index/recent_item_upkeep.h"
#include "history/versions/version_lookups.h"

namespace kelvo::history_commands {

using history::RecentFileItem;

namespace {

constexpr size_t kIdMaxBytes = 8192;
constexpr size_t kNameMaxBytes = 262144;
constexpr std::string_view kAutoSavedKind = "history.auto_saved";

// What the drive registry tells the listing.
struct DriveNaming {
  std::map<std::string, std::string> display_names;  // drive id → drive_display_name
  std::optional<std::string> fallback_name;          // the only local drive's real name
  std::set<std::string> cloud_history_ids;
};

DriveNaming drive_naming(const std::vector<Drive>& drives) {
  DriveNaming naming;
  const Drive* only_local = nullptr;
  size_t local_drives = 0;
  for (const Drive& drive : drives) {
    naming.display_names.emplace(drive.id, drive_display_name(drive));
    if (ascii_equal_ignoring_case(drive.type, "local")) {
      ++local_drives;
      // Holds the latest local drive seen, so it is the only one just when the count ends at 1. It
      // points into drives and is not kept beyond this function.
      only_local = &drive;
    }
  }
  // With two local drives, neither name could stand for an item of an unknown drive, so there is
  // no fallback. A name beginning with "drive_local_" is not used as one either.
  if (local_drives == 1) {
    std::string name = drive_display_name(*only_local);
    if (!name.starts_with("drive_local_")) naming.fallback_name = std::move(name);
  }
  naming.cloud_history_ids = history::cloud_history_drive_ids(drives);
  return naming;
}

// Gives null both for a missing key and for a value that is not a string, so callers need a single
// test. The pointer leads into meta and is valid only while meta lives unchanged.
const std::string* meta_string(const nlohmann::json& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The item an automatic save of the activity log adds.
RecentFileItem auto_saved_item(const ActivityItem& entry, const std::string& event_id, const std::string& drive_id,
                               const std::string& file_name) {
  RecentFileItem item;
  item.id = event_id;
  item.drive_id = drive_id;
  item.file_name = file_name;
  const std::string* reason = meta_string(entry.meta, "reason");
  item.reason = reason ? *reason : std::string("auto_saved");
  item.source = "local";
  item.storage = history::RecentItemStorage{.type = "local"};
  item.timestamp_ms = entry.at_ms;
  return item;
}

// Adds the activity log's automatic saves that the list does not already hold.
void add_auto_saves(const AppState& state, std::vector<RecentFileItem>& items, uint32_t limit,
                    const std::optional<std::string>& drive_filter, const std::set<std::string>& cloud_history_ids) {
  // Four entries are read per wanted item because many may be of other kinds or already listed. A
  // limit of 5 gives 20, raised to 40; 50 gives 200; 8000 gives 32000, cut to 600. The product is
  // computed in 64 bits so it cannot wrap, and after the clamp the cast back loses nothing.
  const uint64_t window = std::clamp<uint64_t>(uint64_t{4} * limit, kRecentActivityWindowMin, kRecentActivityWindowMax);
  auto entries = activity_log_list(state.root, static_cast<uint32_t>(window));
  if (!entries.ok()) return;  // an unreadable log adds nothing
  // Starts from the items already listed and grows with each one added below, so an event logged
  // twice is added once.
  std::set<std::string> keys = history::recent_items_key_set(items);
  for (const ActivityItem& entry : *entries) {
    if (entry.kind != kAutoSavedKind || !entry.meta.is_object()) continue;
    const std::string* event_id = meta_string(entry.meta, "historyEventId");
    if (!event_id || keys.contains(*event_id)) continue;
    const std::string* drive_id = meta_string(entry.meta, "driveId");
    if (!drive_id || cloud_history_ids.contains(*drive_id)) continue;
    if (drive_filter && *drive_id != *drive_filter) continue;
    const std::string* file_name = meta_string(entry.meta, "fileName");
    if (!file_name) continue;
    // The id test above is not enough alone: this check also gets the drive, file and time, and a
    // true answer means the entry is skipped.
    if (history::recent_items_dedupe(items, keys, *drive_id, *file_name, *event_id, entry.at_ms)) continue;
    items.push_back(auto_saved_item(entry, *event_id, *drive_id, *file_name));
    keys.insert(*event_id);
  }
  // The log's items were appended at the end, so the cut needs the sort before it. With a limit of
  // 10, ten listed items and three added ones, the sort lets a new save push out an old one;
  // without it the three added ones would be lost whatever their time.
  std::stable_sort(items.begin(), items.end(), history::recent_item_shown_before);
  if (items.size() > limit) items.resize(limit);
}

void name_drives(std::vector<RecentFileItem>& items, const DriveNaming& naming) {
  for (RecentFileItem& item : items) {
    auto it = naming.display_names.find(item.drive_id);
    // A display name with one of these prefixes is treated as no name. Such an item, like one
    // whose drive is not in the registry, takes the fallback; without a fallback it keeps the
    // drive_name it came with.
    if (it != naming.display_names.end() && !it->second.starts_with("drive_local_") &&
        !it->second.starts_with("drive_webdav_")) {
      item.drive_name = it->second;
    } else if (naming.fallback_name) {
      item.drive_name = *naming.fallback_name;
    }
  }
}

// The length counts bytes, not characters, and a text of exactly max_bytes still passes.
bool within(std::string_view text, size_t max_bytes) { return !text.empty() && text.size() <= max_bytes; }

}  // namespace

Result<std::vector<RecentFileItem>> history_list_recent_files(AppState& state, std::optional<std::string> drive_id,
                                                              std::optional<uint32_t> limit_arg) {
  auto drive_filter = optional_trimmed_arg(drive_id, kIdMaxBytes);
  if (!drive_filter.ok()) return std::move(drive_filter).take_failure();
  const uint32_t limit = std::min(limit_arg.value_or(kRecentFilesDefaultLimit), kRecentFilesMaxLimit);

  // The index's list writes the index (under the history index lock): the I/O lock
  // is held until it is read, as for every writer of the index.
  auto frame = CommandFrame::enter(state, {history::history_index_ensure, ensure_drives_file, activity_log_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto drives = load_drives(state.root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));
  const DriveNaming naming = drive_naming(*drives);
  auto listed = history::history_list_recent_files_core(state, *drive_filter, limit);
  if (!listed.ok()) return failure(io_error_code(listed.error()));
  // The index's rows are in listed and the drive data is in naming by now, so the steps below work
  // from these two after the frame is finished.
  frame->finish();

  std::vector<RecentFileItem> items = history::cloud_history_recent(state, std::move(listed).value(), limit);
  add_auto_saves(state, items, limit, *drive_filter, naming.cloud_history_ids);
  // Twins are found in capture order; the list is shown in the order of its shown times.
  items = history::recent_items_merge_cloud(std::move(items));
  // Items that the comparison ranks equal stay in the order the merge left them.
  std::stable_sort(items.begin(), items.end(), history::recent_item_shown_before);
  if (items.size() > limit) items.resize(limit);
  // Naming runs after the cut, so it touches just the items that are returned.
  name_drives(items, naming);
  return items;
}

Result<std::vector<RecentEventMeta>> history_get_recent_event_meta(AppState& state, std::vector<RecentEventRef> events) {
  // The kept events, grouped by file in order of first appearance.
  std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::string>>> groups;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const RecentEventRef& event : events) {
    const std::string id(trim_unicode_whitespace(event.id));
    const std::string drive_id(trim_unicode_whitespace(event.drive_id));
    const std::string& file_name = event.file_name;  // a key: never trimmed
    if (!within(id, kNameMaxBytes) || !within(drive_id, kIdMaxBytes) || !within(file_name, kNameMaxBytes)) continue;
    // Repeats are tested before the cap, so they use up no place. After 400 distinct events,
    // further repeats are passed over and the next new event ends the loop; what follows it is not
    // looked at.
    if (seen.contains({id, drive_id, file_name})) continue;
    if (seen.size() == kRecentEventMetaMax) break;
    seen.insert({id, drive_id, file_name});
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      return g.first.first == drive_id && g.first.second == file_name;
    });
    // Inserting may reallocate the vector, so group is set to the iterator that insert returns,
    // which makes the push_back below valid in both cases.
    if (group == groups.end()) group = groups.insert(groups.end(), {{drive_id, file_name}, {}});
    group->second.push_back(id);
  }
  std::vector<RecentEventMeta> metas;
  if (groups.empty()) return metas;
  if (Status ensured = ensure_under_io_lock(state, {history::history_index_ensure}); !ensured.ok()) {
    return std::move(ensured).take_failure();
  }

  for (const auto& [file, ids] : groups) {
    const auto& [drive_id, file_name] = file;
    auto doc = history::local_history_get(state, drive_id, file_name,
                                          {.backfill_from_index = true, .resolve_pool_refs = true});
    if (!doc.ok()) return failure(io_error_code(doc.error()));
    const bool webdav = history::drive_is_webdav(state.root, drive_id);
    // The keys and pointers lead into doc->versions, so the map must not outlive doc; both are
    // made anew for each file.
    std::map<std::string_view, const history::LocalHistoryVersion*> by_id;
    for (const history::LocalHistoryVersion& v : doc->versions) by_id.emplace(v.id, &v);  // the first of an id
    for (const std::string& id : ids) {
      // Filled from the request before the lookup, so an id without a version still gives a row
      // with default values, and each kept event has exactly one row.
      RecentEventMeta meta{.id = id, .drive_id = drive_id, .file_name = file_name};
      if (auto it = by_id.find(id); it != by_id.end()) {
        const history::LocalHistoryVersion& v = *it->second;
        meta.pinned = v.pinned;
        meta.note = v.note;
        meta.tags = v.tags;
        meta.has_snapshot = !is_blank(v.snapshot_rel) || !is_blank(v.thumb_rel);
        meta.restorable_indicator = history::version_is_restorable(v, webdav);
        if (v.storage_pool_id) meta.storage_pool_id = *v.storage_pool_id;
      }
      metas.push_back(std::move(meta));
    }
  }
  return metas;
}

Result<std::vector<history::LocalHistoryFileSummaryRecord>> history_get_local_history_summaries(
    AppState& state, std::vector<LocalHistorySummaryRef> files) {
  std::vector<std::pair<std::string, std::string>> kept;
  std::set<std::pair<std::string, std::string>> seen;
  for (const LocalHistorySummaryRef& file : files) {
    // A bad entry fails the whole call here, whereas the event batch skips it. The check runs
    // before the repeat and cap tests, so the 201st distinct file can still fail the call, while
    // entries after it are not looked at. Repeats are compared in checked form, so two spellings
    // that trim to the same pair count once.
    auto checked = validate_drive_file_args(file.drive_id, file.file_name);
    if (!checked.ok()) return std::move(checked).take_failure();
    if (seen.contains(*checked)) continue;
    if (seen.size() == kFileSummariesMax) break;
    // The set takes its copy first, because the next line moves the pair out of checked.
    seen.insert(*checked);
    kept.push_back(std::move(checked).value());
  }
  std::vector<history::LocalHistoryFileSummaryRecord> summaries;
  if (kept.empty()) return summaries;
  if (Status ensured = ensure_under_io_lock(state, {history::history_index_ensure}); !ensured.ok()) {
    return std::move(ensured).take_failure();
  }
  // kept holds the files in request order and without repeats, so the summaries come out one per
  // file in that order.
  for (const auto& [drive_id, file_name] : kept) {
    auto summary = history::local_history_file_summary(state, drive_id, file_name);
    if (!summary.ok()) return failure(io_error_code(summary.error()));
    summaries.push_back(std::move(summary).value());
  }
  return summaries;
}

}  // namespace kelvo::history_commands
