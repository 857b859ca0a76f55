// What the merge-hints command answers: the differences a semantic merge between two
// versions could use, and the layers found only on the source side. Written as compact
// JSON text, every key always present, never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/psd/merge_hint_records.h"

namespace kelvo::analysis::psd {

struct AdapterLayerCandidate {
  std::string id;
  std::string label;
  std::string layer_name;
  std::vector<std::string> group_path;
  uint64_t stack_index = 0;
  std::string kind;
  std::string change;  // "source_only"
  AdapterLayerBounds bounds;
  uint32_t coverage_pct = 0;
};

struct AdapterMergeHints {
  std::string adapter_type;
  std::string suggestion;
  std::vector<std::string> added_text_snippets;
  std::vector<std::string> removed_text_snippets;
  std::vector<std::string> added_fonts;
  std::vector<std::string> removed_fonts;
  std::vector<std::string> added_linked_assets;
  std::vector<std::string> removed_linked_assets;
  std::vector<AdapterLayerCandidate> layer_candidates;
};

// One candidate as compact JSON text, keys in declaration order ("id", "label",
// "layerName", "groupPath", "stackIndex", "kind", "change", "bounds", "coveragePct").
std::string adapter_layer_candidate_text(const AdapterLayerCandidate& candidate);

// The hints as compact JSON text, keys in declaration order, empty lists as "[]".
std::string adapter_merge_hints_text(const AdapterMergeHints& hints);

// The command's answer: "null" without hints, else the hints' text.
std::string adapter_merge_hints_result_text(const std::optional<AdapterMergeHints>& hints);

}  // namespace kelvo::analysis::psd
