// The History page's read of one tracked file's whole history document, with the
// file's stable id: the full read and the quick one that leaves out the repair from
// the history index and the storage-pool resolution.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"
#include "history/documents/version_texts.h"
#include "history/records/local_history_document.h"

namespace kelvo::history_commands {

struct LocalHistoryResponse {
  // The history as loaded, shared with the kept view it may come from (never null in
  // a reply; written as the document itself), with its versions' texts kept with the
  // view when it is kept.
  history::HistoryViewReply history;
  bool nas_fallback_used = false;  // no loader falls back to another store: always false
  std::optional<std::string> stable_file_id;
};

// The file's history as local_history_get loads it with the index repair and the pool
// resolution on, its versions as the timeline lists them (near-duplicates folded,
// near_duplicate_versions.h), and its stable id when one is recorded. The arguments are trimmed
// (validate_drive_file_args: "invalid_input" before any lock); the I/O lock is held
// only while the history index is ensured ("io_error" when broken, the ensure's code);
// the load's code when the document cannot be loaded.
Result<LocalHistoryResponse> get_local_history(AppState& state, std::string drive_id, std::string file_name);

// As get_local_history with both load steps off: the versions only the history index
// knows are not added and references are given as stored.
Result<LocalHistoryResponse> get_local_history_quick(AppState& state, std::string drive_id, std::string file_name);

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::LocalHistoryResponse> {
  using R = history_commands::LocalHistoryResponse;
  static constexpr std::string_view name = "LocalHistoryResponse";
  static constexpr auto fields = std::tuple{
      field("history", &R::history),
      field("nasFallbackUsed", &R::nas_fallback_used),
      field("stableFileId", &R::stable_file_id).when_present(),
  };
};

}  // namespace kelvo::kit
