/*
 * Keeps one JSON map from a drive's remote path to a file id, and hands out ids from it.
 * delta_file_id_for is the one function here that writes the map: under the lock it loads it,
 * looks for the key, adds an id if there is room and writes the whole map back.
 * load_delta_file_ids takes no lock itself and gives an empty map once an unreadable file has been
 * moved aside.
 */
#include "webdav/delta/delta_file_ids.h"

#include <iostream>
#include <mutex>
#include <vector>

#include "base/atomic_file.h"
#include "base/file_lock.h"
#include "base/move_aside.h"
#include "base/random_uuid.h"
#include "base/record_kit/record_io.h"
#include "core/data_files.h"
#include "core/data_locks.h"
#include "core/data_paths.h"

namespace kelvo::webdav {
namespace {

std::mutex& ids_mutex() {
  static std::mutex m;
  return m;
}

// Moves the stored map out of the way; its error when it cannot be moved.
IoStatus set_aside(const std::filesystem::path& file, std::string_view reason, std::string_view why) {
  auto moved = move_aside(file, reason);
  // Returning the error makes the load fail. Starting with an empty map instead would let the next
  // write replace a file that still holds its entries.
  if (!moved.ok()) {
    std::cerr << "[delta_remote] " << kDeltaFileIdsRel << " " << why << " and cannot be moved aside: "
              << io_error_code(moved.error()) << std::endl;
    return failure(std::move(moved).error());
  }
  std::cerr << "[delta_remote] " << kDeltaFileIdsRel << " " << why << "; moved aside to "
            << moved->filename().string() << std::endl;
  return {};
}

}  // namespace

std::string delta_file_id_key(std::string_view drive_id, std::string_view remote_path) {
  while (remote_path.starts_with('/')) remote_path.remove_prefix(1);
  while (remote_path.ends_with('/')) remote_path.remove_suffix(1);
  std::string key(drive_id);
  key += '_';
  key += remote_path;
  return key;
}

void apply_delta_file_id_limits(DeltaFileIds& ids) {
  // Bad entries go first, so that they take no room from good ones when the count is cut. The map
  // is sorted, so cutting from the end removes the largest keys.
  for (auto it = ids.begin(); it != ids.end();) {
    const bool key_ok = !it->first.empty() && it->first.size() <= kDeltaFileIdKeyMaxBytes;
    if (key_ok && is_uuid_v4(it->second)) {
      ++it;
    } else {
      it = ids.erase(it);
    }
  }
  while (ids.size() > kDeltaFileIdsMaxEntries) ids.erase(std::prev(ids.end()));
}

std::string delta_file_ids_json(const DeltaFileIds& ids) { return kit::to_json_pretty(ids); }

IoResult<DeltaFileIds> load_delta_file_ids(const AppState& state) {
  auto path = resolve_data_path(state.root, kDeltaFileIdsRel);
  if (!path.ok()) return std::move(path).take_failure();
  auto bytes = read_file_capped_at(*path, kDeltaFileIdsMaxBytes);
  if (!bytes.ok()) {
    const IoError& e = bytes.error();
    if (e.kind == IoErrorKind::not_found) return DeltaFileIds{};
    const bool oversized = io_error_code(e) == "file_too_large";
    auto aside = set_aside(*path, oversized ? "oversized" : "corrupt",
                           oversized ? "is over 33554432 bytes" : "cannot be read (" + io_error_code(e) + ")");
    if (!aside.ok()) return std::move(aside).take_failure();
    return DeltaFileIds{};
  }
  auto ids = kit::read_json_text<DeltaFileIds>(*bytes);
  if (!ids.ok()) {
    auto aside = set_aside(*path, "corrupt", "does not parse (" + ids.error() + ")");
    if (!aside.ok()) return std::move(aside).take_failure();
    return DeltaFileIds{};
  }
  // This trims the map in memory; the file keeps the dropped entries until a new id is written.
  apply_delta_file_id_limits(*ids);
  return std::move(ids).value();
}

IoResult<std::optional<std::string>> delta_file_id_for(const AppState& state, std::string_view key) {
  auto lock = ProcessFileLock::acquire(ids_mutex(), data_lock_file(state.root, "delta_file_ids.json"));
  if (!lock.ok()) return std::move(lock).take_failure();
  auto ids = load_delta_file_ids(state);
  if (!ids.ok()) return std::move(ids).take_failure();
  const std::string k(key);
  // The lookup comes before the limits, so a file that has an id keeps it when the map is full.
  if (auto it = ids->find(k); it != ids->end()) return std::optional<std::string>(it->second);
  if (k.empty() || k.size() > kDeltaFileIdKeyMaxBytes || ids->size() >= kDeltaFileIdsMaxEntries) {
    std::cerr << "[delta_remote] " << kDeltaFileIdsRel << " cannot take another file; stored whole" << std::endl;
    return std::optional<std::string>();
  }
  std::string id = random_uuid_v4();
  ids->emplace(k, id);
  const std::string bytes = delta_file_ids_json(*ids);
  // A larger file would be moved aside as oversized by the next load, and the map would start
  // again without its ids.
  if (bytes.size() > kDeltaFileIdsMaxBytes) {
    std::cerr << "[delta_remote] " << kDeltaFileIdsRel << " would outgrow 33554432 bytes; stored whole" << std::endl;
    return std::optional<std::string>();
  }
  // The id is returned once it is stored. An id that was used but not kept would be replaced by
  // another at the next commit, and the file's manifests would no longer share a directory.
  auto written = write_file_atomic(state.root, kDeltaFileIdsRel, bytes);
  if (!written.ok()) return std::move(written).take_failure();
  return std::optional<std::string>(std::move(id));
}

}  // namespace kelvo::webdav
