/*
 * Turns a drive's item map into its store file and the per-folder listing files derived from it. A
 * whole save normalizes the paths in a copy, stops if the cache already holds that copy, writes
 * the store, then groups the records by parent id, writes one sorted file per group and deletes
 * files no group produced. A narrower save rewrites the store and one folder's listing. The
 * functions ending in _locked and webdav_write_folder_listing expect the caller to hold the
 * drive's store lock, while the others acquire it themselves.
 */
#include "webdav/items/listing_cache.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/record_kit/json_writer.h"
#include "base/record_kit/record_io.h"
#include "base/unicode_forms.h"
#include "webdav/items/item_store.h"
#include "webdav/items/item_store_lock.h"

namespace kelvo::webdav {
namespace {

// The drive id becomes a folder name here unchecked, so both callers first pass it through
// items_store_path, which rejects ids not of the generated form.
std::filesystem::path listings_dir(const std::filesystem::path& data_root, std::string_view drive_id) {
  return data_root / "Metadata" / "Listings" / std::string(drive_id);
}

std::string store_json(const ItemMap& map) {
  std::string out;
  kit::JsonWriter w(out, kit::JsonStyle::pretty);
  w.begin_object();
  for (const auto& [id, record] : map) {
    w.key(id);
    kit::write_value(w, record);
  }
  w.end_object();
  return out;
}

// Sorts `records` in listing order, each name lower-cased once.
void sort_for_listing(std::vector<const ItemRecord*>& records) {
  std::vector<std::pair<std::string, const ItemRecord*>> keyed;
  keyed.reserve(records.size());
  for (const ItemRecord* r : records) keyed.emplace_back(to_unicode_lower(r->name), r);
  // A folder "z" comes before a file "A". Files "a" and "A" share the key "a", so the last
  // comparison decides by bytes: "A" (0x41), then "a" (0x61). This order must stay the same as in
  // listing_sort_order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second->is_dir != b.second->is_dir) return a.second->is_dir;
    if (a.first != b.first) return a.first < b.first;
    return a.second->name < b.second->name;
  });
  for (size_t i = 0; i < keyed.size(); ++i) records[i] = keyed[i].second;
}

// The vector is taken by value because sorting reorders it. The container id becomes the file
// name, so callers check it with is_listing_container_id first.
IoStatus write_listing_file(const std::filesystem::path& dir, std::string_view container_id,
                            std::vector<const ItemRecord*> records) {
  sort_for_listing(records);
  std::string out;
  kit::JsonWriter w(out, kit::JsonStyle::pretty);
  w.begin_array();
  for (const ItemRecord* r : records) kit::write_value(w, *r);
  w.end_array();
  return write_file_atomic_at(dir / (std::string(container_id) + ".json"), out);
}

// Works on a copy so that the caller's map keeps its paths as they were; records without a path
// stay without one.
ItemMap canonical_copy(const ItemMap& map) {
  ItemMap copy = map;
  for (auto& [id, record] : copy) {
    if (record.path) *record.path = remote_path_normalize(*record.path);
  }
  return copy;
}

IoError bad_container() { return IoError::with_message(IoErrorKind::invalid_input, "invalid_input"); }

}  // namespace

// Lower-cases both names on every call, which suits single comparisons; sort_for_listing computes
// the keys beforehand for whole folders.
bool listing_sort_order(const ItemRecord& a, const ItemRecord& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  std::string la = to_unicode_lower(a.name);
  std::string lb = to_unicode_lower(b.name);
  if (la != lb) return la < lb;
  return a.name < b.name;
}

namespace detail {

IoStatus webdav_write_listing_locked(const std::filesystem::path& data_root, std::string_view drive_id,
                                     const ItemMap& map) {
  auto store_file = items_store_path(data_root, drive_id);
  if (!store_file.ok()) return std::move(store_file).take_failure();
  ItemMap copy = canonical_copy(map);
  // The canonical copy is compared, not the caller's map, because a save puts that form in the
  // cache; a map differing only in path spelling therefore counts as unchanged.
  if (detail::items_store_cache_holds(*store_file, copy)) return {};
  IoStatus stored = write_file_atomic_at(*store_file, store_json(copy));
  if (!stored.ok()) return stored;
  detail::items_store_cache_put(*store_file, copy);

  const std::filesystem::path dir = listings_dir(data_root, drive_id);
  IoStatus made = create_dir_all(dir);
  if (!made.ok()) return made;
  // The keys view the parent ids inside `copy` and the values point at its records, so `copy` must
  // stay alive and unmodified until the groups are written.
  std::unordered_map<std::string_view, std::vector<const ItemRecord*>> groups;
  // Creates the root's group even when no record hangs there, so an empty root still gets a
  // listing. Another folder without children has no group, and its old file is removed below.
  groups[kRootContainerId];
  for (const auto& [id, record] : copy) groups[record.parent_id].push_back(&record);
  std::set<std::string, std::less<>> written;
  for (auto& [container, records] : groups) {
    if (!is_listing_container_id(container)) {
      std::fprintf(stderr, "[sync] listing_skipped reason=container_id_form records=%zu\n", records.size());
      continue;
    }
    IoStatus one = write_listing_file(dir, container, std::move(records));
    if (!one.ok()) return one;
    written.insert(std::string(container) + ".json");
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(IoError::from_errno(ec.value()));
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    // Leaves subfolders, links and entries whose type cannot be read; the cleanup is meant for
    // plain files not written in this pass.
    if (type_ec || std::filesystem::is_directory(status) || std::filesystem::is_symlink(status)) continue;
    if (written.contains(it->path().filename().string())) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
  // A failed increment makes the iterator equal to the end, so the loop simply stops and the error
  // has to be picked up here.
  if (ec) return failure(IoError::from_errno(ec.value()));
  return {};
}

IoStatus items_store_save_with_folder_listing_locked(const std::filesystem::path& data_root,
                                                     std::string_view drive_id, std::string_view container_id,
                                                     const ItemMap& map) {
  auto store_file = items_store_path(data_root, drive_id);
  if (!store_file.ok()) return std::move(store_file).take_failure();
  ItemMap copy = canonical_copy(map);
  if (detail::items_store_cache_holds(*store_file, copy)) return {};
  IoStatus stored = write_file_atomic_at(*store_file, store_json(copy));
  if (!stored.ok()) return stored;
  detail::items_store_cache_put(*store_file, copy);
  // Passes the canonical copy, so the listing shows the same paths as the store just written.
  return webdav_write_folder_listing(data_root, drive_id, container_id, copy);
}

}  // namespace detail

IoStatus webdav_write_listing(const std::filesystem::path& data_root, std::string_view drive_id, const ItemMap& map) {
  // The id must be checked before locking, since item_store_lock builds the lock file's name from
  // it.
  auto store_file = items_store_path(data_root, drive_id);
  if (!store_file.ok()) return std::move(store_file).take_failure();
  auto lock = item_store_lock(data_root, drive_id);
  if (!lock.ok()) return std::move(lock).take_failure();
  return detail::webdav_write_listing_locked(data_root, drive_id, map);
}

IoStatus webdav_write_folder_listing(const std::filesystem::path& data_root, std::string_view drive_id,
                                     std::string_view container_id, const ItemMap& map) {
  // Called for its check alone; the drive id names the listing folder below.
  auto store_file = items_store_path(data_root, drive_id);
  if (!store_file.ok()) return std::move(store_file).take_failure();
  if (!is_listing_container_id(container_id)) return failure(bad_container());
  const std::filesystem::path dir = listings_dir(data_root, drive_id);
  IoStatus made = create_dir_all(dir);
  if (!made.ok()) return made;
  std::vector<const ItemRecord*> children;
  // Records are written as given, without normalizing paths, so the caller supplies a map that is
  // already canonical.
  for (const auto& [id, record] : map) {
    if (record.parent_id == container_id) children.push_back(&record);
  }
  // With no matching children this still writes an empty array, whereas the whole save drops the
  // file of any childless folder but the root.
  return write_listing_file(dir, container_id, std::move(children));
}

IoStatus webdav_listing_cache_reset(const std::filesystem::path& data_root, std::string_view drive_id) {
  // With no records only the root group remains, so its listing becomes an empty array and the
  // other folders' files are deleted as stale.
  return webdav_write_listing(data_root, drive_id, ItemMap{});
}

IoStatus items_store_update_one(const std::filesystem::path& data_root, std::string_view drive_id,
                                std::string_view item_id, std::optional<std::string> etag) {
  // items_store_modify takes the drive's lock, so the caller must not hold it already. Answering
  // false for an unknown id skips the save.
  return items_store_modify(data_root, drive_id, [&](ItemMap& map) -> IoResult<bool> {
    auto it = map.find(std::string(item_id));
    if (it == map.end()) return false;
    it->second.etag = std::move(etag);
    return true;
  });
}

}  // namespace kelvo::webdav
