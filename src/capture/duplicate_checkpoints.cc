#include "capture/duplicate_checkpoints.h"

namespace kelvo::capture {

const history::RecentFileItem* history_index_find_recent_item(const std::vector<history::RecentFileItem>&,
                                                              std::string_view, std::string_view) {
  return nullptr;
}
bool version_has_content(const AppState&, const history::HistoryStoragePoolsConfig&,
                         const history::LocalHistoryVersion&, const CheckpointContentIdentity&) {
  return false;
}
IoResult<std::optional<history::RecentFileItem>> duplicate_of_recent_head(const AppState&,
                                                                          const history::HistoryStoragePoolsConfig&,
                                                                          std::string_view, std::string_view,
                                                                          const CheckpointContentIdentity&) {
  return std::optional<history::RecentFileItem>{};
}
IoResult<std::optional<history::RecentFileItem>> duplicate_of_branch_head(const AppState&,
                                                                          const history::HistoryStoragePoolsConfig&,
                                                                          std::string_view, std::string_view,
                                                                          const CheckpointContentIdentity&, bool) {
  return std::optional<history::RecentFileItem>{};
}
std::optional<history::RecentFileItem> late_auto_saved_duplicate(const AppState&,
                                                                 const history::HistoryStoragePoolsConfig&,
                                                                 const std::vector<history::RecentFileItem>&,
                                                                 const history::RecentFileItem&,
                                                                 const CheckpointContentIdentity&) {
  return std::nullopt;
}
std::string late_duplicate_rollback_failure_line(std::string_view, std::string_view) { return {}; }

}  // namespace kelvo::capture
