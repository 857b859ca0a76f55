// One page of a file's local versions with the file's whole branch table, so that the
// History page can show a long history in slices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"
#include "history/records/local_history_document.h"

namespace kelvo::history_commands {

// A slice of a file's version list (newest first) and its branch table, not paged.
struct LocalHistoryVersionsPage {
  uint32_t v = 1;
  std::string drive_id;
  std::string file_name;
  std::optional<std::string> active_branch_id;
  std::vector<history::LocalHistoryBranch> branches;
  std::vector<history::LocalHistoryVersion> versions;
  uint32_t total_versions = 0;  // the versions listed, saturating
  uint32_t offset = 0;          // as requested, also beyond the end
  uint32_t limit = 0;           // after bounding
  bool has_more = false;
  bool nas_fallback_used = false;
  std::optional<std::string> stable_file_id;
};

// Drive id and file name are trimmed and checked (validate_drive_file_args:
// "invalid_input") before any lock; `offset` absent 0, not bounded; `limit` absent 200,
// bounded to 1..500. Under the I/O lock from the ensure of the history index to the
// cut: the file's history (local_history_get, repaired from the index, with pool
// references resolved and near-duplicates folded as the timeline lists them), its
// stable id (a failed lookup leaves it out), the versions from min(offset, total) up
// to min(offset + limit, total). Errors: "io_error", the ensure's and the load's
// codes.
Result<LocalHistoryVersionsPage> list_local_history_versions_page(AppState& state, std::string drive_id,
                                                                  std::string file_name,
                                                                  std::optional<uint32_t> offset,
                                                                  std::optional<uint32_t> limit);

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::LocalHistoryVersionsPage> {
  using R = history_commands::LocalHistoryVersionsPage;
  static constexpr std::string_view name = "LocalHistoryVersionsPage";
  static constexpr auto fields = std::tuple{
      field("v", &R::v),
      field("driveId", &R::drive_id),
      field("fileName", &R::file_name),
      field("activeBranchId", &R::active_branch_id).when_present(),
      field("branches", &R::branches).when_not_empty(),
      field("versions", &R::versions),
      field("totalVersions", &R::total_versions),
      field("offset", &R::offset),
      field("limit", &R::limit),
      field("hasMore", &R::has_more),
      field("nasFallbackUsed", &R::nas_fallback_used),
      field("stableFileId", &R::stable_file_id).when_present(),
  };
};

}  // namespace kelvo::kit
