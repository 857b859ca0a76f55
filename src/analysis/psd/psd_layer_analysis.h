// The description of one version of a Photoshop document (PSD or PSB) that the
// semantic merge compares: its text snippets, fonts and linked assets, and up to 48
// visible layers, each with a stable identifier, a kind, a label, its group path, its
// place on the canvas as fractions and a few appearance facts. Pure: the analysis
// reports no error, a document it cannot read simply yields fewer facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/psd/psd_byte_source.h"
#include "analysis/psd/psd_descriptor.h"
#include "analysis/psd/psd_layer_records.h"
#include "analysis/psd/merge_hint_records.h"

namespace kelvo::analysis::psd {

inline constexpr size_t kPsdAnalysisListMax = 24;
inline constexpr size_t kPsdAnalysisLayersMax = 48;
inline constexpr size_t kPsdGroupPathMax = 12;
inline constexpr size_t kPsdDescriptorSnippetsMax = 3;

struct PsdLayerHint {
  std::string layer_id;     // "psd-layer-" and 12 lower-case hex digits
  std::string layer_label;  // the name, or the name, " · " and its first descriptor snippet
  std::string layer_name;   // trimmed, never empty
  std::vector<std::string> group_path;  // outermost first, at most 12, no empty names
  std::string kind;         // "text", "adjustment", "asset" or "layer"
  std::optional<std::string> color_hex;
  std::optional<std::string> blend_mode;
  std::optional<uint32_t> opacity_pct;  // only below 100
  uint64_t stack_index = 0;
  AdapterLayerBounds bounds;
  uint32_t coverage_pct = 1;
  bool has_effects = false;
  bool has_mask = false;
  bool operator==(const PsdLayerHint&) const = default;
};

struct PsdLayerAnalysis {
  std::string adapter_type;  // "psd" or "psb"
  std::vector<std::string> text_snippets;
  std::vector<std::string> fonts;
  std::vector<std::string> linked_assets;
  std::vector<PsdLayerHint> layers;
  bool operator==(const PsdLayerAnalysis&) const = default;
};

// The analysis of the document `bytes` named `file_name`, with the fonts and linked
// asset paths recorded for the version (absent counts as empty). None exactly when the
// file name's extension is neither psd nor psb (any case); the bytes are then not
// looked at.
std::optional<PsdLayerAnalysis> analyze_psd_layers(std::string_view file_name, std::string_view bytes,
                                                   const std::optional<std::vector<std::string>>& fonts,
                                                   const std::optional<std::vector<std::string>>& linked_assets);

// The same over a byte source (an open file): the layer records are read through it,
// and the text scanners look at its first kPsdScanWindowBytes, read once. When given,
// `reader_code` receives the layer reader's code (psd_layer_records.h; empty when all
// was read).
std::optional<PsdLayerAnalysis> analyze_psd_layers(std::string_view file_name, PsdByteSource& source,
                                                   const std::optional<std::vector<std::string>>& fonts,
                                                   const std::optional<std::vector<std::string>>& linked_assets,
                                                   std::string* reader_code = nullptr);

// `v` rounded half away from zero and converted with saturation; NaN gives 0 (and,
// unsigned, so does anything negative).
uint32_t psd_round_u32(float v);
int32_t psd_round_i32(float v);

// The format word of a file name: its extension, ASCII letters lower-cased; "psd" when
// it has none.
std::string psd_document_format(std::string_view file_name);

// Whether the file name's extension is psd or psb in any case.
bool is_psd_adapter_file(std::string_view file_name);

// The texts trimmed of Unicode white space, empty results and exact repeats of an
// earlier kept text dropped, at most 24, in order.
std::vector<std::string> trimmed_unique_strings(const std::vector<std::string>& texts);

// "psd-layer-" and the first 12 hex digits of the SHA-256 of `signature`.
std::string psd_layer_id(std::string_view signature);

// Adds the snippets of `value` to `snippets` (at most 3 in all): texts with their white
// space runs made one space, cut to 69 characters and "..." beyond 72, kept when 2 to
// 72 characters with a letter or digit and not yet listed; Photoshop's resource strings
// (beginning "$$$/") are never snippets; descriptors and lists are walked in order.
void collect_descriptor_snippets(const PsdDescriptorValue& value, std::vector<std::string>& snippets);

// The blend-mode key trimmed and ASCII-lower-cased; none for empty, "norm" and "pass".
std::optional<std::string> normalize_blend_mode(std::string_view key);

// Sorts hints into the analysis layer order (stable): kind "text" first, then coverage
// descending, group path ascending (as lists), layer name ascending; keeps 48.
void sort_psd_layer_hints(std::vector<PsdLayerHint>& layers);

}  // namespace kelvo::analysis::psd
