#include "capture/oldest_prunable_version.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "core/data_paths.h"
#include "history/document_load.h"
#include "history/version_protection.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalHistoryRel = "History/local";

IoError listing_error(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// The names of the folders directly in `dir` (not links to folders), in listing order.
IoResult<std::vector<fs::path>> list_subfolders(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return failure(listing_error(ec));
  std::vector<fs::path> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(listing_error(ec));
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return failure(listing_error(ec));
    if (fs::is_directory(status)) names.push_back(it->path().filename());
  }
  if (ec) return failure(listing_error(ec));
  return names;
}

// Keeps the document's oldest prunable version in `best` when it is strictly older.
void consider_document(const history::LocalHistory& doc, std::optional<PrunableVersion>& best) {
  for (const history::LocalHistoryVersion& v : doc.versions) {
    if (history::version_is_protected(v)) continue;
    if (best && v.timestamp_ms >= best->timestamp_ms) continue;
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

  auto drives = list_subfolders(*root);
  if (!drives.ok()) return std::move(drives).take_failure();
  for (const fs::path& drive : *drives) {
    auto files = list_subfolders(*root / drive);
    if (!files.ok()) return std::move(files).take_failure();
    for (const fs::path& file : *files) {
      // The folder names as text, invalid bytes replaced, as the document path takes them.
      const std::string rel = std::string(kLocalHistoryRel) + "/" + utf8_lossy(drive.native()) + "/" +
                              utf8_lossy(file.native()) + "/history.json";
      auto doc = history::local_history_load_rel(state.root, rel);
      if (doc.ok()) consider_document(*doc, best);
    }
  }
  return best;
}

}  // namespace kelvo::capture
