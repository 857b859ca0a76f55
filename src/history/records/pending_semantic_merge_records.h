// The two records of the semantic merge kept beside the history store, one per file,
// in the pretty form with every key always written:
//  - PendingSemanticSaveOps in Metadata/pending_semantic_save_ops.json;
//  - PendingSemanticMergeSession in Metadata/pending_semantic_merge.json
//    (kPendingSemanticMergeRel; clear_pending_semantic_merge removes it).
// Read with kit::read_json_text, written with kit::to_json_pretty.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "history/documents/pending_semantic_merge_file.h"
#include "base/record_kit/fields.h"
#include "history/records/semantic_operations.h"

namespace kelvo::history {

inline constexpr std::string_view kPendingSemanticSaveOpsRel = "Metadata/pending_semantic_save_ops.json";

// Operations the host plug-in reported for the next save of a document.
struct PendingSemanticSaveOps {
  std::string drive_id;
  std::string file_name;
  SemanticOperations semantic_operations;
  uint64_t prepared_at_ms = 0;

  bool operator==(const PendingSemanticSaveOps&) const = default;
};

// The one merge session prepared and not yet finished.
struct PendingSemanticMergeSession {
  std::string drive_id;
  std::string file_name;
  std::string source_version_id;
  std::string target_version_id;
  std::string reference_path;
  std::string reference_file_name;
  std::string save_mode;
  std::string branch_id;
  std::vector<std::string> parent_ids;
  std::string summary;
  SemanticOperations semantic_operations;
  std::string apply_source;
  uint64_t apply_reported_at_ms = 0;
  uint64_t matched_layer_count = 0;
  uint64_t applied_layer_count = 0;
  std::vector<std::string> applied_layer_names;
  std::vector<std::string> missing_layer_names;
  bool auto_apply_requested = false;
  uint64_t prepared_at_ms = 0;

  bool operator==(const PendingSemanticMergeSession&) const = default;
};

// A session's layer counts are kept to at most this on loading.
inline constexpr uint64_t kPendingSemanticMergeMaxLayerCount = 1'000'000;
inline void clamp_layer_count(uint64_t& count) { count = std::min(count, kPendingSemanticMergeMaxLayerCount); }
// A session's operations on loading: json_object_list_bounded, or empty when it keeps none.
void bound_session_operations(SemanticOperations& operations);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::PendingSemanticSaveOps> {
  using R = history::PendingSemanticSaveOps;
  static constexpr std::string_view name = "PendingSemanticSaveOps";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
      field("semanticOperations", &R::semantic_operations),
      field("preparedAtMs", &R::prepared_at_ms).required(),
  };
};

template <>
struct RecordSpec<history::PendingSemanticMergeSession> {
  using R = history::PendingSemanticMergeSession;
  static constexpr std::string_view name = "PendingSemanticMergeSession";
  // The load limits are what load_pending_semantic_merge applies after reading.
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required().cut_to(8192),
      field("fileName", &R::file_name).required().cut_to(262144),
      field("sourceVersionId", &R::source_version_id).required().cut_to(8192),
      field("targetVersionId", &R::target_version_id).required().cut_to(8192),
      field("referencePath", &R::reference_path).cut_to(262144),
      field("referenceFileName", &R::reference_file_name).cut_to(262144),
      field("saveMode", &R::save_mode).required().cut_to(64),
      field("branchId", &R::branch_id).required().cut_to(8192),
      field("parentIds", &R::parent_ids).keep_first(128).cut_to(8192),
      field("summary", &R::summary).cut_to(2048),
      field("semanticOperations", &R::semantic_operations).on_load(&history::bound_session_operations),
      field("applySource", &R::apply_source).cut_to(512),
      field("applyReportedAtMs", &R::apply_reported_at_ms),
      field("matchedLayerCount", &R::matched_layer_count).on_load(&history::clamp_layer_count),
      field("appliedLayerCount", &R::applied_layer_count).on_load(&history::clamp_layer_count),
      field("appliedLayerNames", &R::applied_layer_names).keep_first(500).cut_to(500),
      field("missingLayerNames", &R::missing_layer_names).keep_first(500).cut_to(500),
      field("autoApplyRequested", &R::auto_apply_requested),
      field("preparedAtMs", &R::prepared_at_ms).required(),
  };
};

}  // namespace kelvo::kit
