/*
 * Keeps an append-only list of folders and turns a folder into a pool id and back, the id being
 * the folder's position in the list. Both directions take the same lock and read the whole list
 * from disk on each call; nothing is cached. Since stored ids depend on positions, entries must
 * not be reordered, dropped or skipped.
 */
#include "history/location/spillover_folders.h"

#include <charconv>
#include <mutex>
#include <vector>

#include "base/file_lock.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/data_files.h"
#include "core/data_locks.h"

namespace kelvo::history {
namespace {

std::mutex& folders_mutex() {
  static auto* mutex = new std::mutex;  // lives to the end of the process
  return *mutex;
}

// The list as stored: empty for no file; none when it cannot be read or is not an
// array of texts (it is then never written over).
std::optional<std::vector<std::string>> read_folders(const std::filesystem::path& data_root) {
  auto bytes = read_file_capped(data_root, kSpilloverFoldersRel);
  if (!bytes.ok()) {
    if (bytes.error().kind == IoErrorKind::not_found) return std::vector<std::string>{};
    return std::nullopt;
  }
  // Parsing without exceptions gives a discarded value for broken text, which is not an array and
  // so ends at the next check.
  const nlohmann::json parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> folders;
  for (const auto& item : parsed) {
    // One bad item refuses the whole list: skipping it would shift the later folders and make
    // their ids name the wrong ones.
    if (!item.is_string()) return std::nullopt;
    folders.push_back(item.get<std::string>());
  }
  return folders;
}

}  // namespace

bool is_spillover_pool_id(std::string_view pool_id) {
  const std::string_view id = trim_unicode_whitespace(pool_id);
  // What follows the colon is not checked here, so "cloud_spillover:x" passes although no folder
  // can be found for it.
  return id == "cloud_spillover" || id.starts_with(kSpilloverFolderIdPrefix);
}

std::optional<std::string> spillover_pool_id_for_folder(const std::filesystem::path& data_root,
                                                        const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return std::nullopt;
  // Held from the read through the write, so two callers can't give the same new position to
  // different folders.
  auto lock = ProcessFileLock::acquire(folders_mutex(), data_lock_file(data_root, "cloud_spillover_folders.json"));
  if (!lock.ok()) return std::nullopt;
  auto folders = read_folders(data_root);
  if (!folders) return std::nullopt;
  // Normalised by text only: /m/./a and /m/b/../a both become /m/a, but links are not resolved.
  const std::string wanted = folder.lexically_normal().string();
  for (size_t i = 0; i < folders->size(); ++i) {
    if ((*folders)[i] == wanted) return std::string(kSpilloverFolderIdPrefix) + std::to_string(i);
  }
  folders->push_back(wanted);
  if (!write_file_atomic(data_root, kSpilloverFoldersRel, nlohmann::json(*folders).dump(2)).ok()) return std::nullopt;
  // The new folder is last, so a list that grew from two entries to three gives
  // "cloud_spillover:2".
  return std::string(kSpilloverFolderIdPrefix) + std::to_string(folders->size() - 1);
}

std::optional<std::filesystem::path> spillover_folder_of_pool_id(const std::filesystem::path& data_root,
                                                                 std::string_view pool_id) {
  if (!pool_id.starts_with(kSpilloverFolderIdPrefix)) return std::nullopt;
  const std::string_view digits = pool_id.substr(kSpilloverFolderIdPrefix.size());
  size_t index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // The whole rest must be one number: "3x" stops before the x, and a number too large for size_t
  // sets `ec`.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  auto lock = ProcessFileLock::acquire(folders_mutex(), data_lock_file(data_root, "cloud_spillover_folders.json"));
  if (!lock.ok()) return std::nullopt;
  auto folders = read_folders(data_root);
  if (!folders || index >= folders->size()) return std::nullopt;
  return std::filesystem::path((*folders)[index]);
}

}  // namespace kelvo::history
