/*
 * Builds the JSON answer by joining strings by hand, so the keys come out in the order written
 * here; a default nlohmann::json object would sort them by name. Strings and string lists still go
 * through the library for quoting and escaping, while numbers use std::to_string. The result
 * function hands present hints to the hints function, which calls the candidate function for each
 * layer and joins the pieces.
 */
#include "analysis/psd/merge_hints_result.h"

#include "base/json.h"

namespace kelvo::analysis::psd {
namespace {

// dump() adds the outer quotes and escapes inner quotes, backslashes and control characters, so a
// layer name can't end the JSON string early. Text that isn't valid UTF-8 makes it throw.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

std::string list_text(const std::vector<std::string>& texts) { return nlohmann::json(texts).dump(); }

}  // namespace

std::string adapter_layer_candidate_text(const AdapterLayerCandidate& c) {
  return "{\"id\":" + quoted(c.id) + ",\"label\":" + quoted(c.label) + ",\"layerName\":" + quoted(c.layer_name) +
         ",\"groupPath\":" + list_text(c.group_path) + ",\"stackIndex\":" + std::to_string(c.stack_index) +
         ",\"kind\":" + quoted(c.kind) + ",\"change\":" + quoted(c.change) +
         ",\"bounds\":" + adapter_layer_bounds_text(c.bounds) + ",\"coveragePct\":" + std::to_string(c.coverage_pct) +
         "}";
}

std::string adapter_merge_hints_text(const AdapterMergeHints& h) {
  std::string candidates = "[";
  for (size_t i = 0; i < h.layer_candidates.size(); ++i) {
    if (i > 0) candidates.push_back(',');
    candidates += adapter_layer_candidate_text(h.layer_candidates[i]);
  }
  candidates.push_back(']');
  return "{\"adapterType\":" + quoted(h.adapter_type) + ",\"suggestion\":" + quoted(h.suggestion) +
         ",\"addedTextSnippets\":" + list_text(h.added_text_snippets) +
         ",\"removedTextSnippets\":" + list_text(h.removed_text_snippets) +
         ",\"addedFonts\":" + list_text(h.added_fonts) + ",\"removedFonts\":" + list_text(h.removed_fonts) +
         ",\"addedLinkedAssets\":" + list_text(h.added_linked_assets) +
         ",\"removedLinkedAssets\":" + list_text(h.removed_linked_assets) + ",\"layerCandidates\":" + candidates +
         "}";
}

std::string adapter_merge_hints_result_text(const std::optional<AdapterMergeHints>& hints) {
  return hints ? adapter_merge_hints_text(*hints) : "null";
}

}  // namespace kelvo::analysis::psd
