#include "history/chunks/chunk_gc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/json.h"

#include "history/chunks/chunk_address.h"
#include "history/chunks/delta_manifest.h"
#include "history/documents/document_copies.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

enum class EntryType { missing, file, folder, other };

// The entry itself, a final link not followed.
EntryType entry_type(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryType::missing;
  if (S_ISREG(st.st_mode)) return EntryType::file;
  if (S_ISDIR(st.st_mode)) return EntryType::folder;
  return EntryType::other;
}

struct RootLive {
  fs::path root;
  std::unordered_set<std::string> hashes;
  bool has_manifest = false;
  bool suppressed = false;
};

// The live set of every root, keyed by the root's canonical path.
class LiveSets {
 public:
  RootLive& at(const fs::path& root) {
    auto [it, fresh] = roots_.try_emplace(pool_root_key(root));
    if (fresh) it->second.root = root;
    return it->second;
  }

  // The chunks of the manifest file at `path` join the root's live set; a manifest
  // that exists but cannot be loaded suppresses the root. A missing one protects
  // nothing and suppresses nothing.
  void add_manifest(const fs::path& root, const fs::path& path) {
    if (entry_type(path) == EntryType::missing) return;
    RootLive& live = at(root);
    if (!loaded_.insert(path.lexically_normal()).second) return;
    auto manifest = load_local_delta_manifest(path);
    if (!manifest.ok()) {
      std::cerr << "[history] chunk collection: manifest " << path.filename().string() << " cannot be used ("
                << manifest.error().message << "); its pool is not collected" << std::endl;
      live.suppressed = true;
      return;
    }
    live.has_manifest = true;
    for (const ChunkEntry& chunk : manifest->chunks) live.hashes.insert(chunk.hash);
  }

  // A version's stored snapshotRel: only a path ending ".manifest.json" that
  // history_rel_to_abs accepts and that lies inside the root is read.
  void add_version(const fs::path& root, std::string_view snapshot_rel) {
    if (!snapshot_rel.ends_with(kManifestSuffix)) return;
    auto path = history_rel_to_abs(root, snapshot_rel);
    if (!path.ok() || entry_type(*path) == EntryType::missing) return;
    if (!check_path_inside_root(root, *path).ok()) return;
    add_manifest(root, *path);
  }

  // Every manifest file directly in the file's folder under `root`; a folder that
  // cannot be listed suppresses the root.
  void add_present(const fs::path& root, std::string_view file_dir_rel) {
    auto folder = history_rel_to_abs(root, file_dir_rel);
    if (!folder.ok() || entry_type(*folder) != EntryType::folder) return;
    if (!check_path_inside_root(root, *folder).ok()) return;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.filename().string().ends_with(kManifestSuffix) && entry_type(path) == EntryType::file) {
        add_manifest(root, path);
      }
    }
    if (ec) at(root).suppressed = true;
  }

  std::map<fs::path, RootLive>& roots() { return roots_; }

 private:
  std::map<fs::path, RootLive> roots_;
  std::set<fs::path> loaded_;
};

bool has_plain_file(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (entry_type(it->path()) == EntryType::file) return true;
  }
  return false;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True for the temporary name a chunk write uses before its rename: the chunk's name,
// ".tmp.", the writer's pid, ".", its milliseconds, and maybe "." and an attempt number.
bool is_chunk_temp_name(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp.";
  if (name.size() <= 64 + kTmp.size() || !is_valid_chunk_hash(name.substr(0, 64))) return false;
  if (name.substr(64, kTmp.size()) != kTmp) return false;
  std::string_view rest = name.substr(64 + kTmp.size());
  size_t parts = 0;
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    if (!all_digits(rest.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
    if (rest.empty()) return false;
  }
  return parts == 2 || parts == 3;
}

// Deletes the unreferenced chunk files of one prefix folder, and the temporary files
// of chunk writes that never finished (a writer killed before its rename: the caller
// holds the file's stripe, so no write of this file's chunks is under way); an
// unreadable listing or entry ends the work on it. Removes the folder when it is left
// empty.
void collect_prefix_folder(const fs::path& root, const fs::path& prefix, const std::unordered_set<std::string>& live) {
  std::error_code ec;
  for (fs::directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    const bool leftover = is_chunk_temp_name(name);
    if (!leftover && (!is_valid_chunk_hash(name) || live.contains(name))) continue;
    if (entry_type(path) != EntryType::file) continue;
    if (!check_path_inside_root(root, path).ok()) continue;
    (void)::unlink(path.c_str());
  }
  if (!has_plain_file(prefix)) (void)::rmdir(prefix.c_str());  // only an empty folder goes
}

// Collects the chunk folder `chunk_dir_rel` under one root.
IoStatus collect_root(const RootLive& live, std::string_view chunk_dir_rel) {
  auto folder = history_rel_to_abs(live.root, chunk_dir_rel);
  if (!folder.ok() || entry_type(*folder) != EntryType::folder) return {};
  if (!check_path_inside_root(live.root, *folder).ok()) {
    std::cerr << "[history] chunk collection: a chunk folder lies outside its pool; left alone" << std::endl;
    return {};
  }
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  std::vector<fs::path> prefixes;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return failure(IoError::from_errno(ec.value()));
    if (entry_type(it->path()) == EntryType::folder) prefixes.push_back(it->path());
  }
  if (ec) return failure(IoError::from_errno(ec.value()));
  for (const fs::path& prefix : prefixes) collect_prefix_folder(live.root, prefix, live.hashes);
  return {};
}

}  // namespace

IoStatus delta_gc_local_chunks(const AppState& state, const HistoryStoragePoolsConfig& config,
                               std::string_view drive_id, std::string_view file_name) {
  return delta_gc_local_chunks(state, config, drive_id, file_name,
                               find_history_document_copies(state.root, config, drive_id, file_name));
}

IoStatus delta_gc_local_chunks(const AppState& state, const HistoryStoragePoolsConfig& config,
                               std::string_view drive_id, std::string_view file_name,
                               const HistoryDocumentCopies& found) {
  if (found.any_unreadable) {
    std::cerr << "[history] chunk collection skipped: a copy of a history document cannot be read" << std::endl;
    return {};
  }
  if (found.copies.empty()) return {};

  LiveSets sets;
  for (const HistoryDocumentCopy& copy : found.copies) {
    for (const LocalHistoryVersion& v : copy.doc().versions) {
      sets.add_version(storage_pool_root(state.root, config, v.storage_pool_id), v.snapshot_rel);
    }
  }
  const std::string file_dir_rel = local_history_dir_rel_path(drive_id, file_name);
  for (const fs::path& root : found.pool_roots) sets.add_present(root, file_dir_rel);

  size_t suppressed = 0;
  for (const auto& [key, live] : sets.roots()) suppressed += live.suppressed ? 1 : 0;
  if (suppressed > 0 && state.services->record_activity) {
    state.services->record_activity(state.root, std::string(kGcSkippedUnreadableManifestActivity),
                                    {{"driveId", drive_id}, {"fileName", file_name}, {"suppressedPoolRoots", suppressed}});
  }

  const std::string chunk_dir_rel = local_chunk_dir_rel_for_file(drive_id, file_name);
  for (const auto& [key, live] : sets.roots()) {
    if (live.suppressed || !live.has_manifest) continue;
    auto collected = collect_root(live, chunk_dir_rel);
    if (!collected.ok()) return collected;
  }
  return {};
}

}  // namespace kelvo::history
