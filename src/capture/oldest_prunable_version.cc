#include "capture/oldest_prunable_version.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/sub_folders.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "history/versions/version_protection.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalHistoryRel = "History/local";

// The version's trimmed content hash; empty when it has none.
std::string_view hash_of(const history::LocalHistoryVersion& v) {
  return v.content_hash ? trim_unicode_whitespace(*v.content_hash) : std::string_view();
}

// Whether the version's content is stored (it names a snapshot or a manifest).
bool holds_content(const history::LocalHistoryVersion& v) { return !is_blank(v.snapshot_rel); }

// Keeps the document's oldest prunable version in `best` when it is strictly older.
// A version is prunable only when another version of the same document, with its
// content stored, has the same content hash: the file keeps every content it had.
void consider_document(const history::LocalHistory& doc, std::optional<PrunableVersion>& best) {
  std::unordered_map<std::string_view, size_t> holders;  // content hash -> versions storing it
  for (const history::LocalHistoryVersion& v : doc.versions) {
    if (holds_content(v) && !hash_of(v).empty()) ++holders[hash_of(v)];
  }
  for (const history::LocalHistoryVersion& v : doc.versions) {
    if (history::version_is_protected(v)) continue;
    if (best && v.timestamp_ms >= best->timestamp_ms) continue;
    const std::string_view hash = hash_of(v);
    if (hash.empty()) continue;
    auto held = holders.find(hash);
    const size_t others = held == holders.end() ? 0 : held->second - (holds_content(v) ? 1 : 0);
    if (others == 0) continue;
    best = PrunableVersion{doc.drive_id, doc.file_name, v.timestamp_ms, v};
  }
}

}  // namespace

IoResult<std::optional<PrunableVersion>> find_oldest_prunable_version(const AppState& state) {
  std::optional<PrunableVersion> best;
  auto root = resolve_data_path(state.root, kLocalHistoryRel);
  if (!root.ok()) return best;
  std::error_code ec;
  if (!fs::is_directory(*root, ec)) return best;

  auto drives = list_sub_folders(*root);
  if (!drives.ok()) return std::move(drives).take_failure();
  for (const fs::path& drive : *drives) {
    auto files = list_sub_folder_names(drive);
    if (!files.ok()) return std::move(files).take_failure();
    for (const std::string_view file_name : *files) {
      const fs::path file = drive / file_name;
      // The folder names as text, invalid bytes replaced, as the document path takes them.
      const std::string rel = std::string(kLocalHistoryRel) + "/" + utf8_lossy(drive.filename().native()) + "/" +
                              utf8_lossy(file.filename().native()) + "/history.json";
      auto doc = history::local_history_load_rel(state.root, rel);
      if (doc.ok()) consider_document(*doc, best);
    }
  }
  return best;
}

}  // namespace kelvo::capture
