/*
 * Carries a file's rename into the stored history index, one function for the recent list and one
 * for the single guard slot. Both turn the names into keys, stop before loading if those are
 * unusable, then edit a loaded copy and write it back only after a match. They share no state, so
 * calling both for one rename loads the index twice.
 */
#include "watch/history_index_renames.h"

#include <string>

#include "base/text.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_file.h"

namespace kelvo::watch {

namespace {

struct RenameKeys {
  std::string old_key;
  std::string new_key;
  // Names that differ but normalize to the same key count as no rename, so not even a new stable
  // id is stored then.
  bool usable() const { return !old_key.empty() && !new_key.empty() && old_key != new_key; }
};

RenameKeys rename_keys(std::string_view old_name, std::string_view new_name) {
  return {history::normalize_file_key(old_name), history::normalize_file_key(new_name)};
}

}  // namespace

IoResult<size_t> history_index_rename_recent_items(const std::filesystem::path& data_root,
                                                   std::string_view drive_id, std::string_view old_name,
                                                   std::string_view new_name) {
  const RenameKeys keys = rename_keys(old_name, new_name);
  if (!keys.usable()) return size_t{0};
  auto index = history::history_index_load(data_root);
  if (!index.ok()) return std::move(index).take_failure();
  size_t changed = 0;
  for (auto& item : index->recent) {
    // The stored name is compared as it stands; only the arguments were normalized.
    if (item.drive_id != drive_id || item.file_name != keys.old_key) continue;
    item.file_name = keys.new_key;
    ++changed;
  }
  if (changed == 0) return changed;
  if (auto written = history::history_index_json_write(data_root, *index); !written.ok())
    return std::move(written).take_failure();
  return changed;
}

IoResult<bool> history_index_rename_live_guard_slot(const std::filesystem::path& data_root,
                                                    std::string_view drive_id, std::string_view old_name,
                                                    std::string_view new_name,
                                                    const std::optional<std::string>& stable_file_id) {
  const RenameKeys keys = rename_keys(old_name, new_name);
  if (!keys.usable()) return false;
  auto index = history::history_index_load(data_root);
  if (!index.ok()) return std::move(index).take_failure();
  auto& slot = index->live_guard;
  // The empty slot must be ruled out first, since the other tests dereference it.
  if (!slot || slot->drive_id != drive_id || slot->file_name != keys.old_key) return false;
  slot->file_name = keys.new_key;
  // An absent or blank id leaves the slot's earlier one in place.
  if (stable_file_id && !is_blank(*stable_file_id)) slot->stable_file_id = *stable_file_id;
  if (auto written = history::history_index_json_write(data_root, *index); !written.ok())
    return std::move(written).take_failure();
  return true;
}

}  // namespace kelvo::watch
