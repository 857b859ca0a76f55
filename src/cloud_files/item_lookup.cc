/*
 * Resolves a queue entry to its item record and a path on the server. A hit in the item store
 * settles the lookup either way: an error found there is returned without consulting the cached
 * listings. The listings are searched just when the store loaded but lacks the id, and a listing
 * file that does not read is passed over for the next one. The result owns its record and path, so
 * it outlives the loaded map.
 */
#include "cloud_files/item_lookup.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "webdav/items/item_store.h"

namespace kelvo::cloud_files {

namespace {

IoError lookup_error(IoErrorKind kind, std::string text) { return IoError::with_message(kind, std::move(text)); }

IoError not_in_items() { return lookup_error(IoErrorKind::not_found, "item_not_in_items"); }

std::string without_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

// Collects names from the item upwards and joins them in reverse: "c.txt" in "b" in "a" under the
// root is collected as c.txt, b, a and becomes "a/b/c.txt". The names are views into the strings
// of the map and the record, so neither may change during the walk.
IoResult<std::string> path_from_parents(const webdav::ItemMap& map, const webdav::ItemRecord& record) {
  std::vector<std::string_view> names{record.name};
  std::unordered_set<std::string_view> seen{record.item_id};
  const webdav::ItemRecord* current = &record;
  while (true) {
    const std::string& parent = current->parent_id;
    if (parent == webdav::kRootContainerId) break;
    auto it = map.find(parent);
    if (it == map.end()) break;
    // `seen` starts with the item's own id, so a loop of parents ends at its first repeat. The
    // size is tested before the next name is added, so a path has at most 64 names, the item's
    // included.
    if (!seen.insert(parent).second || names.size() >= kParentWalkMaxLevels) {
      return failure(lookup_error(IoErrorKind::invalid_data, "empty_path"));
    }
    names.push_back(it->second.name);
    current = &it->second;
  }
  std::string path;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    if (!path.empty() || n != names.rbegin()) path.push_back('/');
    path.append(*n);
  }
  if (path.empty()) return failure(lookup_error(IoErrorKind::invalid_data, "empty_path"));
  return path;
}

// The listing file at `file` read as records, or none when it does not read.
std::optional<std::vector<webdav::ItemRecord>> read_listing(const std::filesystem::path& file) {
  auto bytes = read_file_capped_at(file, kListingFileMaxBytes);
  if (!bytes.ok()) return std::nullopt;
  auto records = kit::read_json_text<std::vector<webdav::ItemRecord>>(*bytes);
  if (!records.ok()) return std::nullopt;
  return std::move(records).value();
}

}  // namespace

IoResult<FoundItem> queue_listing_lookup(const std::filesystem::path& data_root, const QueueEntry& entry) {
  auto map = webdav::items_store_load_for(data_root, entry.domain_id);
  if (!map.ok()) return std::move(map).take_failure();
  if (auto it = map->find(entry.item_id); it != map->end()) {
    const webdav::ItemRecord& record = it->second;
    if (record.is_dir) return failure(lookup_error(IoErrorKind::invalid_input, "is_directory"));
    if (record.path) {
      std::string path = without_leading_slashes(*record.path);
      if (path.empty()) return failure(lookup_error(IoErrorKind::invalid_data, "empty_path"));
      return FoundItem{record, std::move(path)};
    }
    auto path = path_from_parents(*map, record);
    if (!path.ok()) return std::move(path).take_failure();
    return FoundItem{record, std::move(path).value()};
  }

  const std::filesystem::path folder = data_root / "Metadata" / "Listings" / entry.domain_id;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return failure(not_in_items());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(not_in_items());
    const std::filesystem::path& file = it->path();
    if (file.extension() != ".json") continue;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<uint64_t>(st.st_size) > kListingFileMaxBytes) continue;
    auto records = read_listing(file);
    if (!records) continue;
    if (records->size() > kListingFileMaxRecords) records->resize(kListingFileMaxRecords);
    for (webdav::ItemRecord& r : *records) {
      // Clamped before the comparison, so the id matched and the record returned are the clamped
      // ones.
      webdav::item_record_clamp(r);
      if (r.item_id != entry.item_id) continue;
      // A folder record ends the whole search, while a file record without a usable path ends just
      // this listing, since another one may hold the item with its path.
      if (r.is_dir) return failure(not_in_items());
      if (!r.path) break;
      std::string path = without_leading_slashes(*r.path);
      if (path.empty()) break;
      return FoundItem{std::move(r), std::move(path)};
    }
  }
  return failure(not_in_items());
}

}  // namespace kelvo::cloud_files
