#include "capture/checkpoint_decisions.h"

namespace kelvo::capture {

std::string_view checkpoint_reason_for_size_change(bool, uint64_t, uint64_t) { return "saved"; }
std::optional<std::string_view> risk_detail_for_size_change(bool, uint64_t, uint64_t) { return std::nullopt; }
std::optional<std::string> checkpoint_parent_from_open_context(const AppState&, history::LocalHistory&, uint64_t) {
  return std::nullopt;
}
const history::LocalHistoryVersion* active_branch_head_version(const history::LocalHistory&) { return nullptr; }
std::optional<history::RecentFileItem> recent_item_find_previous_for_dedupe(
    const AppState&, const history::HistoryStoragePoolsConfig&, const std::vector<history::RecentFileItem>&,
    const DedupeCandidateQuery&) {
  return std::nullopt;
}
std::optional<std::string> checkpoint_needs_prior(const AppState&, const history::HistoryStoragePoolsConfig&,
                                                  const history::LocalHistory&, std::string_view, std::string_view) {
  return std::nullopt;
}
std::optional<std::vector<std::string>> version_fonts_snapshot(std::string_view, std::string_view) {
  return std::nullopt;
}
void version_mark_upload_pending(history::LocalHistoryVersion&, bool) {}
void recent_item_from_version(const AppState&, history::RecentFileItem&) {}

}  // namespace kelvo::capture
