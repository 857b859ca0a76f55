/*
 * Puts a version at the end of an in-memory document's list, while the append and patch calls
 * return a "not_implemented" failure without using their arguments.
 */
#include "history/version_append.h"

namespace kelvo::history {

IoStatus local_history_append_version(const AppState&, std::string_view, std::string_view, std::string_view,
                                      uint64_t, std::string_view, std::string_view,
                                      const std::optional<HistoryStoragePoolsConfig>&) {
  return failure(IoError::with_message(IoErrorKind::other, "not_implemented"));
}

void local_history_upsert_version(LocalHistory& doc, LocalHistoryVersion version) {
  // The push may reallocate the list, so pointers and references to versions of `doc` taken
  // earlier must not be used afterwards.
  doc.versions.push_back(std::move(version));
}

IoResult<LocalHistoryVersion> history_version_patch_core(const AppState&, std::string_view, std::string_view,
                                                         std::string_view, const VersionPatch&,
                                                         const std::optional<HistoryStoragePoolsConfig>&) {
  return failure(IoError::with_message(IoErrorKind::other, "not_implemented"));
}

}  // namespace kelvo::history
