// LocalHistory: a tracked file's history document (History/local/<drive>/<file>/
// history.json), with its branch table (LocalHistoryBranch) and its versions.
//
// Read and written with the record kit (record_io.h): kit::read_json_text<LocalHistory>,
// kit::to_json_pretty (the file) and kit::to_json_compact (command results). The
// declared load limits are the loader's clamp (kit::apply_load_limits, load_limits.h):
// strings cut, blank optional strings made absent, at most 4096 branches (the first)
// and 50000 versions (the first of the list, which is newest first: the oldest are left out).
// A document read to that bound says so (loaded_at_bound): a save writes it whole only
// with the stored versions it left out (document_persist.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "history/records/local_history_version.h"

namespace kelvo::history {

struct LocalHistoryBranch {
  std::string branch_id;    // "main", "take/..." or an experiment's id
  std::string branch_type;  // "main", "take" or "experiment"
  std::optional<std::string> base_version_id;
  std::optional<std::string> head_version_id;
  std::optional<std::string> title;
  std::optional<std::string> note;

  bool operator==(const LocalHistoryBranch&) const = default;
};

// The most versions a loaded document keeps (its newest).
inline constexpr size_t kLocalHistoryMaxLoadedVersions = 50000;

struct LocalHistory {
  uint32_t v = 1;
  std::string drive_id;
  std::string file_name;  // the file-name key within the drive
  std::optional<std::string> active_branch_id;
  std::vector<LocalHistoryBranch> branches;
  LocalHistoryVersions versions;  // in the order they were added
  std::optional<uint32_t> thumb_frame_w;      // the canvas every preview is laid out on; set once
  std::optional<uint32_t> thumb_frame_h;
  // Not stored: set by the loader's clamp when the document held more versions than it
  // keeps (kLocalHistoryMaxLoadedVersions), so older versions lie beyond those read.
  // Copies carry it; a whole write then keeps the stored versions it left out.
  bool loaded_at_bound = false;
  // Not stored: for a document read to that bound, the ids of its versions that a stored
  // version it left out names as a parent (sorted, each once), as the clamp found them;
  // none when not known (a save then takes every removal for one of those). A save that
  // removes none of these needs no look at the versions left out.
  std::optional<std::vector<std::string>> ids_named_past_bound;

  bool operator==(const LocalHistory&) const = default;
};

using LocalHistoryDocument = LocalHistory;

// The document of a file without history yet: v 1, active branch "main", nothing else
// (normalisation adds the "main" branch before it is saved).
LocalHistory new_local_history(std::string drive_id, std::string file_name);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::LocalHistoryBranch> {
  using R = history::LocalHistoryBranch;
  static constexpr std::string_view name = "LocalHistoryBranch";
  static constexpr auto fields = std::tuple{
      field("branchId", &R::branch_id).required().cut_to(8192),
      field("branchType", &R::branch_type).required().cut_to(64),
      field("baseVersionId", &R::base_version_id).when_present().cut_to(8192).blank_becomes_absent(),
      field("headVersionId", &R::head_version_id).when_present().cut_to(8192).blank_becomes_absent(),
      field("title", &R::title).when_present().cut_to(2048).blank_becomes_absent(),
      field("note", &R::note).when_present().cut_to(65536).blank_becomes_absent(),
  };
};

template <>
struct RecordSpec<history::LocalHistory> {
  using R = history::LocalHistory;
  static constexpr std::string_view name = "LocalHistory";
  static constexpr auto fields = std::tuple{
      field("v", &R::v).required(),
      field("driveId", &R::drive_id).required().cut_to(8192),
      field("fileName", &R::file_name).required().cut_to(262144),
      field("activeBranchId", &R::active_branch_id).when_present().cut_to(8192).blank_becomes_absent(),
      field("branches", &R::branches).when_not_empty().keep_first(4096),
      field("versions", &R::versions).required().keep_first(history::kLocalHistoryMaxLoadedVersions),  // newest first
      field("thumbFrameW", &R::thumb_frame_w).when_present(),
      field("thumbFrameH", &R::thumb_frame_h).when_present(),
  };
};

}  // namespace kelvo::kit

// Read and written in one unit (local_history_document.cc).
KELVO_RECORD_IO_EXTERN(kelvo::history::LocalHistory)
