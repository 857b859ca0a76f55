/*
 * Keeps a table from a file's drive and name to a lasting id, held as one JSON file that is loaded
 * afresh whenever an operation needs it; no copy stays in memory. Changes take the table lock,
 * load, alter the map and save it whole, so a load made before the lock could bring back old
 * entries. Lookups go without the lock and rely on the save replacing the file atomically. Export
 * and import carry the same JSON form to and from another folder, import through the same lock,
 * load and save.
 */
#include "history/location/stable_file_ids.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "base/json.h"

#include "base/file_lock.h"
#include "core/data_files.h"
#include "core/data_locks.h"
#include "base/move_aside.h"
#include "base/random_uuid.h"
#include "base/text.h"
#include "base/utf8.h"
#include "history/documents/file_key.h"

namespace kelvo::history {

namespace {

constexpr size_t kMaxDrivePartBytes = 8192;
constexpr size_t kMaxFilePartBytes = 262144;
constexpr size_t kMaxIdBytes = 256;

// Serialises every read-modify-write of the table, paired with the flock of the
// table's lock file so that other processes on the data root are excluded too.
std::mutex g_operation_lock;

// The returned lock must be kept in a variable until the save is done; dropping it early would let
// another writer in between load and save.
IoResult<ProcessFileLock> lock_table(const std::filesystem::path& data_root) {
  return ProcessFileLock::acquire(g_operation_lock, data_lock_file(data_root, "cloud_history_file_ids.json"));
}

bool entry_is_valid(std::string_view key, std::string_view id) {
  if (key.size() > kMaxDrivePartBytes + 1 + kMaxFilePartBytes) return false;
  if (id.size() > kMaxIdBytes || is_blank(id)) return false;
  // The first U+0000 divides the key, and both sides must be non-empty: "d", U+0000, "f" has size
  // 3 and separator 1 and passes, while "d", U+0000 fails since 1 + 1 is not below 2.
  size_t separator = key.find('\0');
  return separator != std::string_view::npos && separator > 0 && separator + 1 < key.size();
}

std::string to_pretty_json(const CloudHistoryFileIds& ids) {
  // Members go in by the map's key order and ordered_json keeps it, so equal tables give equal
  // text. Bytes that are not valid UTF-8 are written as the replacement character, where the
  // default handler would throw.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, id] : ids) object[key] = id;
  return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

IoResult<std::string> read_whole(const std::filesystem::path& file, uint64_t cap) {
  return read_file_capped(file.parent_path(), file.filename().string(), cap);
}

std::optional<std::pair<std::string, std::string>> split_key(std::string_view key) {
  size_t separator = key.find('\0');
  if (separator == std::string_view::npos || separator == 0 || separator + 1 >= key.size()) return std::nullopt;
  return std::pair{std::string(key.substr(0, separator)), std::string(key.substr(separator + 1))};
}

}  // namespace

std::string stable_file_id_key(std::string_view drive_id, std::string_view file_name) {
  // The separator is built by count because a "\0" literal would be taken as an empty C string and
  // add nothing.
  return normalize_file_key(drive_id) + std::string(1, '\0') + normalize_file_key(file_name);
}

std::optional<std::string> stable_file_id_get(const std::filesystem::path& data_root, std::string_view drive_id,
                                              std::string_view file_name) {
  CloudHistoryFileIds ids = load_cloud_history_file_ids(data_root);
  auto it = ids.find(stable_file_id_key(drive_id, file_name));
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

IoResult<std::string> set_stable_file_id(const std::filesystem::path& data_root, std::string_view drive_id,
                                         std::string_view file_name, std::string_view stable_id) {
  std::string id(trim_unicode_whitespace(stable_id));
  if (id.empty()) return failure(IoError::with_message(IoErrorKind::invalid_input, "empty_stable_file_id"));
  std::string key = stable_file_id_key(drive_id, file_name);
  bool virtual_drive = trim_unicode_whitespace(drive_id) == kCloudHistoryServerDriveId;
  auto lock = lock_table(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  CloudHistoryFileIds ids = load_cloud_history_file_ids(data_root);
  auto it = ids.find(key);
  // A caller must go on with the returned id, not its own: for a local file holding "a", setting
  // "b" returns "a" and writes nothing, while the cloud-only drive's entry becomes "b". An id
  // equal to the recorded one also skips the save.
  if (it != ids.end() && (it->second == id || !virtual_drive)) return it->second;
  ids[key] = id;
  IoStatus saved = save_cloud_history_file_ids(data_root, ids);
  if (!saved.ok()) return std::move(saved).take_failure();
  return id;
}

IoResult<std::string> get_or_create_stable_file_id(const std::filesystem::path& data_root, std::string_view drive_id,
                                                   std::string_view file_name) {
  std::string key = stable_file_id_key(drive_id, file_name);
  auto lock = lock_table(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  CloudHistoryFileIds ids = load_cloud_history_file_ids(data_root);
  // Looked up under the lock, so two callers asking at once for a new file get the same id: the
  // second finds what the first saved.
  if (auto it = ids.find(key); it != ids.end()) return it->second;
  std::string id = random_uuid_v4();
  ids.emplace(key, id);
  IoStatus saved = save_cloud_history_file_ids(data_root, ids);
  if (!saved.ok()) return std::move(saved).take_failure();
  return id;
}

IoResult<std::optional<std::string>> move_stable_file_id(const std::filesystem::path& data_root,
                                                         std::string_view drive_id, std::string_view old_name,
                                                         std::string_view new_name) {
  std::string old_key = stable_file_id_key(drive_id, old_name);
  std::string new_key = stable_file_id_key(drive_id, new_name);
  if (old_key == new_key) return stable_file_id_get(data_root, drive_id, new_name);
  auto lock = lock_table(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  CloudHistoryFileIds ids = load_cloud_history_file_ids(data_root);
  auto old_it = ids.find(old_key);
  auto new_it = ids.find(new_key);
  // With no old entry the new name's id is the answer, so repeating a move that already went
  // through gives the same result.
  if (old_it == ids.end()) {
    if (new_it == ids.end()) return std::optional<std::string>();
    return std::optional<std::string>(new_it->second);
  }
  // Copied out first, since erasing the entry below ends the life of the string it points to.
  std::string id = old_it->second;
  if (new_it != ids.end() && new_it->second != id) {
    return failure(IoError::with_message(IoErrorKind::already_exists, "stable_file_id_collision"));
  }
  // Both changes are made in memory and reach the disk in one save, so a failed save leaves the
  // old entry in the file.
  ids.erase(old_it);
  ids[new_key] = id;
  IoStatus saved = save_cloud_history_file_ids(data_root, ids);
  if (!saved.ok()) return std::move(saved).take_failure();
  return std::optional<std::string>(id);
}

std::optional<std::pair<std::string, std::string>> stable_file_id_lookup_by_id(const std::filesystem::path& data_root,
                                                                              std::string_view stable_id) {
  std::string_view wanted = trim_unicode_whitespace(stable_id);
  if (wanted.empty()) return std::nullopt;
  for (const auto& [key, id] : load_cloud_history_file_ids(data_root)) {
    if (trim_unicode_whitespace(id) != wanted) continue;
    if (auto parts = split_key(key)) return parts;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> stable_file_id_lookup_unique(const std::filesystem::path& data_root,
                                                                               std::string_view stable_id) {
  std::string_view wanted = trim_unicode_whitespace(stable_id);
  if (wanted.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& [key, id] : load_cloud_history_file_ids(data_root)) {
    if (id != wanted) continue;
    if (auto parts = split_key(key)) found.push_back(std::move(*parts));
  }
  if (found.size() == 1) return found.front();
  // Picking one of several could tie the id to the wrong file, so the caller gets none.
  if (found.size() > 1) {
    std::string refs;
    for (const auto& [drive, file] : found) refs += (refs.empty() ? "\"" : ", \"") + drive + "/" + file + "\"";
    std::fprintf(stderr, "[cloud_history_map] stable_file_id=%s maps to %zu local refs; ambiguous — refusing to pick. refs=[%s]\n",
                 std::string(wanted).c_str(), found.size(), refs.c_str());
  }
  return std::nullopt;
}

CloudHistoryFileIds parse_cloud_history_file_ids(std::string_view text) {
  CloudHistoryFileIds ids;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return ids;
  // One member that is not a string voids the whole table, so this pass runs before any entry is
  // taken; an entry that merely breaks the limits is dropped alone in the second pass.
  for (const auto& [key, id] : value.items()) {
    if (!id.is_string()) return {};
  }
  for (const auto& [key, id] : value.items()) {
    const auto& text_id = id.get_ref<const std::string&>();
    if (entry_is_valid(key, text_id)) ids.emplace(key, text_id);
  }
  return ids;
}

CloudHistoryFileIds load_cloud_history_file_ids(const std::filesystem::path& data_root) {
  auto bytes = read_file_capped(data_root, kCloudHistoryFileIdsRel, kCloudHistoryFileIdsMaxBytes);
  if (!bytes.ok()) {
    // Moved aside because the empty table returned here may soon be saved over the file, which
    // would destroy its old bytes.
    if (bytes.error().message == "file_too_large") {
      (void)move_aside(data_root / kCloudHistoryFileIdsRel, "oversized");
      std::fprintf(stderr, "[cloud-history] cloud_history_file_ids.json is too large; moved aside\n");
    } else if (is_not_a_regular_file(bytes.error())) {
      (void)move_aside(data_root / kCloudHistoryFileIdsRel, "corrupt");
      std::fprintf(stderr, "[cloud-history] cloud_history_file_ids.json is not a regular file; moved aside\n");
    }
    return {};
  }
  if (bytes->empty()) return {};
  auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (!parsed.is_object()) {
    (void)move_aside(data_root / kCloudHistoryFileIdsRel, "corrupt");
    std::fprintf(stderr, "[cloud-history] cloud_history_file_ids.json cannot be read; moved aside\n");
    return {};
  }
  return parse_cloud_history_file_ids(*bytes);
}

// Takes no lock itself: a caller that changes the table must hold it from its load to this save.
IoStatus save_cloud_history_file_ids(const std::filesystem::path& data_root,
                                     const CloudHistoryFileIds& ids) {
  return write_file_atomic(data_root, kCloudHistoryFileIdsRel, to_pretty_json(ids));
}

IoStatus export_stable_file_ids_to_workspace(const std::filesystem::path& data_root,
                                             const std::filesystem::path& destination) {
  auto lock = lock_table(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  CloudHistoryFileIds ids = load_cloud_history_file_ids(data_root);
  return write_file_atomic(destination.parent_path(), destination.filename().string(),
                           to_pretty_json(ids));
}

IoStatus import_stable_file_ids_from_workspace(const std::filesystem::path& data_root,
                                               const std::filesystem::path& source,
                                               std::string_view drive_id) {
  auto bytes = read_whole(source, kCloudHistoryFileIdsMaxBytes);
  if (!bytes.ok()) return std::move(bytes).take_failure();
  if (bytes->empty()) return {};
  CloudHistoryFileIds copy = parse_cloud_history_file_ids(*bytes);
  // The drive is compared byte for byte with the key's first part, which is in normalised form, so
  // drive_id has to be given in that form.
  std::erase_if(copy, [&](const auto& entry) {
    std::string_view key = entry.first;
    return key.substr(0, key.find('\0')) != drive_id;
  });
  if (copy.empty()) return {};
  auto lock = lock_table(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  CloudHistoryFileIds ids = load_cloud_history_file_ids(data_root);
  size_t before = ids.size();
  ids.insert(copy.begin(), copy.end());  // keeps the ids of keys already present
  // Insertion skips keys already present, so an unchanged size means nothing was added and the
  // save can be left out.
  if (ids.size() == before) return {};
  return save_cloud_history_file_ids(data_root, ids);
}

}  // namespace kelvo::history
