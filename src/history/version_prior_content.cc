/*
 * Returns no content whatever version is asked for, reading neither pools nor cloud, so callers
 * must handle the absent result.
 */
#include "history/version_prior_content.h"

namespace kelvo::history {

std::optional<std::string> fetch_cloud_parent_prior(const AppState&, const HistoryStoragePoolsConfig&,
                                                    const LocalHistory&, std::string_view, std::string_view,
                                                    const LocalHistoryVersion&) {
  return std::nullopt;
}

}  // namespace kelvo::history
