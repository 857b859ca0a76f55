/*
 * Wipes the archive database alone, or together with the activity catalog, the history index and
 * the local history folder. Both wipes check the permission before they lock or delete anything,
 * and reset the database under the archive lock. The full wipe stops at its first failure; what it
 * had removed by then stays removed.
 */
#include <cstdlib>
#include <system_error>

#include "archive/archive_database.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "history/index/archive_catalog_file.h"

namespace kelvo::archive {

namespace {

IoError timeline_wipe_refusal() {
  return IoError::with_message(IoErrorKind::permission_denied, std::string(kTimelineWipeRefused));
}

// Removes what lies at `rel` under the data root (a folder with everything inside);
// nothing there is fine.
IoStatus remove_data_entry(const std::filesystem::path& data_root, std::string_view rel, bool recursive) {
  auto path = resolve_data_path(data_root, rel);
  if (!path.ok()) return std::move(path).take_failure();
  std::error_code ec;
  // Looks at the entry itself rather than a link's target, so a dangling link is still found and
  // removed.
  auto status = std::filesystem::symlink_status(*path, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  if (recursive) {
    std::filesystem::remove_all(*path, ec);
  } else {
    // Unlike remove_all, this fails on a folder that is not empty, so a plain file's path never
    // takes a filled folder with it.
    std::filesystem::remove(*path, ec);
  }
  if (ec) return failure(IoError::from_errno(ec.value()));
  return {};
}

}  // namespace

bool timeline_wipe_debug_build() {
#ifdef KELVO_ARCHIVE_DEBUG_BUILD
  return true;
#else
  return false;
#endif
}

bool timeline_wipe_env_allows(const char* value) {
  if (!value) return false;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return false;
  if (text == "1") return true;
  // The length check keeps the index below within both texts. "TRUE" and "True" pass; "yes" and
  // "true " do not.
  if (text.size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (size_t i = 0; i < 4; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

bool timeline_wipe_allowed() {
  // In a debug build the environment is not read at all; otherwise it is read again at each call.
  return timeline_wipe_debug_build() || timeline_wipe_env_allows(std::getenv(kTimelineWipeEnv));
}

IoStatus timeline_archive_wipe_db(const AppState& state) {
  if (!timeline_wipe_allowed()) return failure(timeline_wipe_refusal());
  // The guard lives until the function returns, so the reset runs entirely under the lock.
  auto guard = timeline_archive_lock(state);
  if (!guard.ok()) return std::move(guard).take_failure();
  return timeline_archive_reset(state.root);
}

IoStatus timeline_archive_wipe_full(const AppState& state) {
  if (!timeline_wipe_allowed()) return failure(timeline_wipe_refusal());
  {
    // The enclosing block releases the lock once the database is reset; the deletions below run
    // without it.
    auto guard = timeline_archive_lock(state);
    if (!guard.ok()) return std::move(guard).take_failure();
    if (auto reset = timeline_archive_reset(state.root); !reset.ok()) return reset;
  }
  if (auto removed = remove_data_entry(state.root, history::kArchiveActivityCatalogRel, false); !removed.ok()) {
    return removed;
  }
  if (auto removed = remove_data_entry(state.root, history::kArchiveActivityCatalogPartsRel, true); !removed.ok()) {
    return removed;
  }
  if (auto removed = remove_data_entry(state.root, "History/history_index.json", false); !removed.ok()) return removed;
  if (auto removed = remove_data_entry(state.root, "History/local", true); !removed.ok()) return removed;
  // Must come after the deletions, which would otherwise take away folders it had just prepared;
  // its error becomes the wipe's result.
  return ensure_data_layout(state.root);
}

}  // namespace kelvo::archive
