#include "archive/catalog_rebuild.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_file_facts.h"
#include "archive/archive_repair.h"
#include "archive/archive_transaction.h"
#include "archive/archive_writers.h"
#include "archive/catalog_lock.h"
#include "base/json.h"
#include "base/sub_folders.h"
#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "history/documents/internal_paths.h"
#include "history/documents/near_duplicate_versions.h"
#include "history/index/archive_catalog_file.h"
#include "history/location/storage_pool_resolution.h"

namespace kelvo::archive {
namespace {

namespace fs = std::filesystem;

bool rebuild_is_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool rebuild_is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class RebuildWalk {
 public:
  RebuildWalk(const AppState& state, ArchiveConnection& conn, ArchiveRebuildBudget budget, bool after_damage)
      : state_(state),
        conn_(conn),
        budget_(budget),
        after_damage_(after_damage),
        start_(state.services->clock->steady_now()) {}

  // Walks every history folder; the first insert failure.
  IoStatus run() {
    for (const auto& root : history::history_local_roots_with_recovery(state_.root)) {
      if (!rebuild_is_folder(root)) continue;
      auto drives = list_sub_folders(root);
      if (!drives.ok()) {
        ++result_.folders_skipped;
        continue;
      }
      for (const auto& drive : *drives) {
        if (over_budget()) return {};
        auto files = list_sub_folders(drive);
        if (!files.ok()) {
          ++result_.folders_skipped;
          continue;
        }
        for (const auto& file : *files) {
          if (over_budget()) return {};
          if (auto indexed = index_document(file / "history.json"); !indexed.ok()) return indexed;
        }
      }
    }
    return {};
  }

  const ArchiveRebuildResult& result() const { return result_; }

  // Sends the progress event (see the header).
  void report(bool done) const {
    nlohmann::json payload = {{"filesScanned", result_.files_scanned},
                              {"versionsIndexed", result_.versions_indexed},
                              {"done", done},
                              {"afterDamage", after_damage_}};
    state_.services->emit(kArchiveRebuildProgressEvent, payload.dump());
  }

 private:
  bool over_budget() {
    if (result_.partial) return true;
    if (result_.files_scanned >= budget_.max_files || state_.services->clock->steady_now() - start_ > budget_.time) {
      result_.partial = true;
    }
    return result_.partial;
  }

  IoStatus index_document(const fs::path& path) {
    if (!rebuild_is_plain_file(path)) return {};
    ++result_.files_scanned;
    if (result_.files_scanned % kArchiveRebuildProgressEvery == 0) report(false);
    auto doc = history::local_history_read_abs(path);
    if (!doc.ok() || history::is_internal_history_path(doc->file_name)) return {};
    const ArchiveFileInfo file = archive_file_info(state_, doc->drive_id, doc->file_name);
    // The versions the timeline lists, as every sync writes them.
    const history::TimelineListing listing = history::timeline_listing(doc->versions, doc->drive_id);
    for (size_t i = 0; i < listing.newest_first.size(); ++i) {
      if (!listing.listed[i]) continue;
      const history::LocalHistoryVersion& version = doc->versions[listing.newest_first[i]];
      if (auto written = timeline_archive_insert_version(conn_, file, version); !written.ok()) return written;
      ++result_.versions_indexed;
      if (archive_version_annotated(version.pinned, version.note, archive_tags_json(version.tags))) {
        ++result_.annotated_count;
      }
    }
    // A file met in two folders (the history and a parked copy, two path forms) has
    // rows from both: which document a read would take is not known here, so its
    // reads go to the documents.
    if (!met_.emplace(doc->drive_id, doc->file_name).second) {
      return timeline_archive_forget_file_facts(conn_, doc->drive_id, doc->file_name);
    }
    return timeline_archive_write_file_facts(conn_, *doc);
  }

  const AppState& state_;
  ArchiveConnection& conn_;
  ArchiveRebuildBudget budget_;
  bool after_damage_ = false;
  std::chrono::steady_clock::time_point start_;
  ArchiveRebuildResult result_;
  std::set<std::pair<std::string, std::string>> met_;  // drive id and file name of each document indexed
};

}  // namespace

void archive_catalog_delete_file(const AppState& state) {
  auto lock = archive_catalog_lock(state.root);  // released before the archive lock
  (void)history::remove_archive_catalog_file(state.root, history::kArchiveActivityCatalogRel);
  auto parts = resolve_data_path(state.root, history::kArchiveActivityCatalogPartsRel);
  if (!parts.ok()) return;
  std::error_code ignored;
  std::filesystem::remove_all(*parts, ignored);
}

IoResult<ArchiveRebuildResult> archive_catalog_rebuild_locked(const AppState& state, ArchiveRebuildBudget budget,
                                                              bool after_damage) {
  if (auto reset = timeline_archive_reset(state.root); !reset.ok()) return std::move(reset).take_failure();
  auto conn = timeline_archive_connection(state.root);
  if (!conn.ok()) return std::move(conn).take_failure();
  RebuildWalk walk(state, *conn, budget, after_damage);
  auto walked = in_archive_transaction(*conn, [&]() -> IoStatus {
    if (auto ran = walk.run(); !ran.ok()) return ran;
    if (!walk.result().partial) return {};
    return timeline_archive_mark_incomplete(*conn);
  });
  walk.report(true);
  if (!walked.ok()) return std::move(walked).take_failure();
  return walk.result();
}

IoResult<ArchiveRebuildResult> archive_catalog_rebuild(const AppState& state, ArchiveRebuildBudget budget) {
  archive_catalog_delete_file(state);
  auto guard = timeline_archive_lock(state);
  if (!guard.ok()) return std::move(guard).take_failure();
  return archive_catalog_rebuild_locked(state, budget, false);
}

}  // namespace kelvo::archive
