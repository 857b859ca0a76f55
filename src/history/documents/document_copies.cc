#include "history/documents/document_copies.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "core/history_root.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pool_resolution.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// The file's document under `root`, none when there is none of this file there; sets
// `unreadable` when the current path holds a document that cannot be read.
std::optional<HistoryDocumentCopy> copy_under(const fs::path& root, std::string_view drive_id,
                                              std::string_view file_name, const LocalHistory* written,
                                              const fs::path* written_at, bool& unreadable) {
  std::vector<std::string> tried;
  for (std::string rel : {local_history_rel_path(drive_id, file_name),
                          local_history_unsuffixed_rel_path(drive_id, file_name),
                          local_history_legacy_rel_path(drive_id, file_name)}) {
    if (std::find(tried.begin(), tried.end(), rel) != tried.end()) continue;
    const bool current = tried.empty();
    tried.push_back(rel);
    auto path = history_rel_to_abs(root, rel);
    if (!path.ok()) continue;
    // A document read to the loader's bound is read whole: what the versions it left out
    // refer to is as much the file's as the rest.
    const bool is_written = written != nullptr && written_at != nullptr &&
                            path->lexically_normal() == written_at->lexically_normal();
    if (is_written && !written->loaded_at_bound) return HistoryDocumentCopy{root, std::move(path).value(), {}, written};
    // The document just written read to the bound is read whole at once.
    auto doc = is_written ? local_history_read_abs_whole(*path) : local_history_read_abs(*path);
    if (!is_written && doc.ok() && doc->loaded_at_bound) doc = local_history_read_abs_whole(*path);
    if (!doc.ok()) {
      if (current && !local_history_is_absent(doc.error())) {
        unreadable = true;
        return std::nullopt;
      }
      continue;
    }
    if (local_history_names_file(*doc, drive_id, file_name)) {
      return HistoryDocumentCopy{root, std::move(path).value(), std::move(doc).value(), nullptr};
    }
    auto named = history_rel_to_abs(root, local_history_rel_path(doc->drive_id, doc->file_name));
    if (current && named.ok() && !local_history_same_document_file(*path, *named)) {
      // No other file's document lies at this file's own path unless both names reach
      // one folder: it is this file's, with a damaged name, and what it refers to is
      // unknown.
      unreadable = true;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

HistoryDocumentCopies find_history_document_copies(const fs::path& data_root,
                                                   const HistoryStoragePoolsConfig& config,
                                                   std::string_view drive_id, std::string_view file_name,
                                                   const LocalHistory* written, const fs::path* written_at) {
  HistoryDocumentCopies out;
  std::set<fs::path> seen;
  auto add_root = [&](const fs::path& root) {
    if (!root.empty() && seen.insert(pool_root_key(root)).second) out.pool_roots.push_back(root);
  };
  add_root(history_root(data_root));
  add_root(default_history_root(data_root));
  for (size_t i : pools_in_priority_order(config.secondary_pools)) {
    add_root(storage_pool_root(data_root, config, config.secondary_pools[i].pool_id));
  }
  // Roots named by versions of copies found so far join the list as they appear; the
  // walk ends when a pass over the list adds none.
  for (size_t next = 0; next < out.pool_roots.size(); ++next) {
    auto copy = copy_under(out.pool_roots[next], drive_id, file_name, written, written_at, out.any_unreadable);
    if (!copy) continue;
    for (const auto& v : copy->doc().versions) {
      if (v.storage_pool_id) add_root(storage_pool_root(data_root, config, v.storage_pool_id));
    }
    out.copies.push_back(std::move(*copy));
  }
  return out;
}

}  // namespace kelvo::history
