// Adapter diff hints of a layered document's (PSD, PSB) history: the hints computed
// from a version's content, and their differences from the version before it.
//
// The layer analysis belongs to the semantic merge, which lies above this layer and
// installs it in the services (Services::provide<AdapterHintAnalysis>). Without it no
// hints can be computed and the pass changes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "history/records/semantic_operations.h"

namespace kelvo::history {

class AdapterHintAnalysis {
 public:
  virtual ~AdapterHintAnalysis() = default;
  // True when the version of `file_name` with the operations `operations` points to
  // (null: none) still needs adapter hints computed from its content (always false
  // unless the extension is psd or psb). It depends on those two alone: a pass asks it
  // once for each version's operations.
  virtual bool needs_adapter_hints(std::string_view file_name, const SemanticOperations* operations) const = 0;
  // True when the operations `operations` points to (null: none) already hold hints
  // computed from their version's content, whatever the analysis found there (a
  // document it cannot read gives hints that still "need" more). A version's content
  // does not change: such a version is not read again for its hints.
  virtual bool holds_content_hints(std::string_view file_name, const SemanticOperations* operations) const = 0;
  // The adapter hint operations of one version's content, with the differences from
  // `previous` operations when given; none when no hints can be built.
  virtual std::optional<SemanticOperations> compute_adapter_diff_hints(
      std::string_view file_name, std::string_view content,
      const std::optional<std::vector<std::string>>& fonts_snapshot,
      const std::optional<std::vector<LinkedAssetInfo>>& linked_assets,
      const std::optional<SemanticOperations>& previous) const = 0;
  // The difference operations between two versions' stored adapter hints; none when
  // either list yields no analysis, an empty list when nothing differs.
  virtual std::optional<SemanticOperations> diff_adapter_hint_operations(
      std::string_view file_name, const SemanticOperations& current, const SemanticOperations& previous) const = 0;
};

// Fills adapter hints into the versions of a psd or psb file's history (extension in
// any case), oldest first. A version that still needs hints, has a stored snapshot
// and holds no hints computed from its content yet has its content resolved and read
// (64 MiB at most; six resolutions per call, failed ones included) and gets the
// computed hints after its own change operations, with semanticMode "adapter"; any
// other version whose hints are complete and carry no "adapter_diff_hint" yet gets the
// differences from the version just before it in time. Without an installed
// AdapterHintAnalysis nothing is read and nothing changes. True when a version's
// operations or mode now differ from what it held (hints computed again the same are
// no change); their positions in doc.versions are appended to `changed_positions` when
// given. Nothing is written (the caller saves the document). Never fails.
// Whether local_history_fill_adapter_diff_hints can change anything in a history of
// `file_name`: a psd or psb file with an installed AdapterHintAnalysis.
bool adapter_diff_hints_can_apply(const AppState& state, std::string_view file_name);

// With `end`, where the pass ended goes there (six reads left when it cannot apply).
struct AdapterHintPassEnd {
  int reads_left = 6;  // the content reads it had left after its last version
  bool has_last = false;  // it reached a version: the last in time, whose operations follow
  std::optional<SemanticOperations> last_operations;
};
bool local_history_fill_adapter_diff_hints(const AppState& state, LocalHistory& doc,
                                           const HistoryStoragePoolsConfig& config,
                                           std::vector<size_t>* changed_positions = nullptr,
                                           AdapterHintPassEnd* end = nullptr);

// True when the pass is known to change nothing in a history of `drive_id` /
// `file_name` it changed nothing in and ended at `end`, once `newest` is added to it,
// strictly later than every other version (it comes last in time, so the pass reaches
// the others as before): the pass's step for it, a content read where it takes one
// (which then fails: nothing could be read), else the differences of its change
// operations from the last version's (none to add). `end` is then where that pass
// ends. False when it might change something.
bool adapter_diff_hints_leave_newest(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                     const LocalHistoryVersion& newest, const HistoryStoragePoolsConfig& config,
                                     AdapterHintPassEnd& end);

}  // namespace kelvo::history
