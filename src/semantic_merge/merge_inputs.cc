/*
 * Turns away oversized pick lists and unknown save modes with error codes, and tells file kinds
 * apart by name. The list check first walks each record's texts, paths and context lists, and only
 * then serialises the whole list, so the text it builds for the last limit comes from parts
 * already known to be bounded. The functions keep no state between calls.
 */
#include "semantic_merge/merge_inputs.h"

#include "analysis/file_extension.h"
#include "base/utf8.h"
#include "semantic_merge/region_geometry.h"

namespace kelvo::semantic_merge {
namespace {

// The limit counts bytes, not characters: at three UTF-8 bytes per Korean syllable, 2730 syllables
// (8190 bytes) fit and 2731 (8193) do not.
bool text_fits(const std::string& text) { return text.size() <= kLayerCandidateTextMax; }

bool text_fits(const std::optional<std::string>& text) { return !text || text_fits(*text); }

bool path_fits(const std::vector<std::string>& path) {
  if (path.size() > kLayerCandidatePathMax) return false;
  for (const std::string& entry : path) {
    if (!text_fits(entry)) return false;
  }
  return true;
}

bool context_fits(const std::vector<SiblingContextHintItem>& items) {
  if (items.size() > kLayerCandidateContextMax) return false;
  for (const SiblingContextHintItem& i : items) {
    if (!text_fits(i.item_type) || !text_fits(i.layer_id) || !text_fits(i.layer_name) || !text_fits(i.layer_label) ||
        !text_fits(i.layer_kind) || !text_fits(i.group_name) || !path_fits(i.group_path)) {
      return false;
    }
  }
  return true;
}

// Numbers and rectangles are not checked here, since they cannot grow without limit; they count
// towards the size of the serialised list.
bool candidate_fits(const MergeSemanticLayerSelectionInput& c) {
  return text_fits(c.layer_id) && text_fits(c.label) && text_fits(c.kind) && text_fits(c.layer_name) &&
         text_fits(c.prev_sibling_layer_id) && text_fits(c.prev_sibling_layer_name) &&
         text_fits(c.prev_sibling_layer_label) && text_fits(c.prev_sibling_layer_kind) &&
         text_fits(c.next_sibling_layer_id) && text_fits(c.next_sibling_layer_name) &&
         text_fits(c.next_sibling_layer_label) && text_fits(c.next_sibling_layer_kind) && path_fits(c.group_path) &&
         context_fits(c.prev_sibling_context) && context_fits(c.next_sibling_context);
}

}  // namespace

Status check_layer_selection_inputs(const std::optional<std::vector<MergeSemanticLayerSelectionInput>>& inputs) {
  if (!inputs) return {};
  if (inputs->size() > kLayerCandidatesMax) return failure("invalid_input");
  for (const MergeSemanticLayerSelectionInput& c : *inputs) {
    if (!candidate_fits(c)) return failure("invalid_input");
  }
  // Catches lists whose parts all fit but add up to too much: 64 records with a full 8192-byte
  // label each already hold 524288 bytes before any key is counted.
  const auto text = layer_selection_inputs_text(*inputs);
  if (!text) return failure("invalid_data");
  if (text->size() > kLayerCandidatesTextMax) return failure("invalid_input");
  return {};
}

Result<std::string> semantic_merge_save_mode_parse(const std::optional<std::string>& text) {
  if (!text) return std::string("new_version");
  if (text->size() > kSaveModeMax) return failure("invalid_input");
  const std::string_view mode = trim_unicode_whitespace(*text);
  if (mode.empty() || mode == "new_version") return std::string("new_version");
  if (mode == "continue") return std::string("continue");
  return failure("invalid_input");
}

bool is_psd_file_name(std::string_view file_name) {
  const auto ext = analysis::file_name_extension(file_name);
  // The comparison is exact, so accepting "PSD" depends on file_name_extension returning lower
  // case.
  return ext && (*ext == "psd" || *ext == "psb");
}

bool is_raster_merge_file(std::string_view file_name) { return raster_merge_format(file_name).has_value(); }

}  // namespace kelvo::semantic_merge
