#include "history/index/retention_dropped_items.h"

#include <algorithm>
#include <unordered_set>

#include "history/documents/document_load.h"
#include "history/documents/file_history.h"
#include "history/index/history_index_file.h"
#include "history/index/history_index_lock.h"

namespace kelvo::history {
namespace {

// Adds the ids of `doc`'s versions to `ids`.
void note_version_ids(const LocalHistory& doc, std::unordered_set<std::string>& ids) {
  for (const LocalHistoryVersion& v : doc.versions) ids.insert(v.id);
}

// The ids of the versions the file's history holds now (its current document and the
// located copy); none when either exists and cannot be read.
std::optional<std::unordered_set<std::string>> held_version_ids(const AppState& state, std::string_view drive_id,
                                                                std::string_view file_name,
                                                                const std::optional<std::filesystem::path>& located) {
  std::unordered_set<std::string> ids;
  auto current = FileHistory::open_for_read(state, drive_id, FileKey::of(file_name));
  if (!current.ok()) return std::nullopt;
  note_version_ids(current->doc(), ids);
  if (located && *located != current->loaded_from()) {
    auto copy = local_history_read_abs(*located);
    if (!copy.ok()) return std::nullopt;
    note_version_ids(*copy, ids);
  }
  return ids;
}

}  // namespace

void history_index_forget_dropped_versions(const AppState& state, std::string_view drive_id,
                                           std::string_view file_name, std::span<const std::string> dropped_ids,
                                           const std::optional<std::filesystem::path>& located) {
  if (dropped_ids.empty()) return;
  auto lock = history_index_lock(state.root);
  if (!lock.ok()) return;
  auto index = history_index_load(state.root);
  if (!index.ok()) return;
  const std::unordered_set<std::string_view> dropped(dropped_ids.begin(), dropped_ids.end());
  const auto names_dropped = [&](const RecentFileItem& item) {
    return item.drive_id == drive_id && item.file_name == file_name && dropped.contains(item.id);
  };
  if (std::none_of(index->recent.begin(), index->recent.end(), names_dropped)) return;
  // Read again under the index lock: a writer may have put a dropped version back.
  const auto held = held_version_ids(state, drive_id, file_name, located);
  if (!held) return;
  const size_t before = index->recent.size();
  std::erase_if(index->recent, [&](const RecentFileItem& item) { return names_dropped(item) && !held->contains(item.id); });
  if (index->recent.size() != before) (void)history_index_json_write(state.root, *index);
}

}  // namespace kelvo::history
