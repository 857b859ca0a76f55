/*
 * Summarises a document's layers, texts, fonts and linked assets. Two kinds of input meet here: a
 * scan over raw bytes, which gives the text snippets and a set of layer names, and the structured
 * layer records. The records are walked from last to first while a stack follows the open groups,
 * and each accepted record becomes a hint with bounds relative to the canvas. Duplicates are
 * dropped during the walk; sorting and cutting to the maximum come after it, so stack indexes
 * still tell the walk order.
 */
#include "analysis/psd/psd_layer_analysis.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <unordered_set>

#include "analysis/file_extension.h"
#include "analysis/psd/psd_tagged_blocks.h"
#include "analysis/psd/psd_text_engine.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/unicode_classes.h"
#include "base/utf8.h"

namespace kelvo::analysis::psd {
namespace {

constexpr size_t kSnippetMaxChars = 72;
// The 69 characters kept plus the three dots make exactly the maximum of 72.
constexpr size_t kSnippetCutChars = 69;

std::string hex_colour(const std::array<uint8_t, 3>& rgb) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "#";
  for (uint8_t c : rgb) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Runs of whitespace, line breaks included, become one space, so a text over several lines gives a
// single line. Lengths are counted in characters, not bytes. A result of one character, or one
// without a letter or digit such as "---", gives none.
std::optional<std::string> snippet_of(std::string_view text) {
  const std::vector<std::string_view> pieces = split_unicode_whitespace(text);
  std::string joined;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
  }
  std::string snippet(trim_unicode_whitespace(joined));
  if (utf8_char_count(snippet) > kSnippetMaxChars) {
    snippet = std::string(utf8_first_chars(snippet, kSnippetCutChars)) + "...";
  }
  snippet = std::string(trim_unicode_whitespace(snippet));
  const size_t chars = utf8_char_count(snippet);
  if (chars < 2 || chars > kSnippetMaxChars) return std::nullopt;
  if (!utf8_has_char(snippet, &is_unicode_letter_or_number)) return std::nullopt;
  return snippet;
}

// The hint of one layer record, or none when the walk skips it; `seen` holds the
// signatures of the layers accepted so far.
std::optional<PsdLayerHint> layer_hint(const PsdLayerRecord& record, const std::vector<std::string>& group_stack,
                                       float canvas_w, float canvas_h, const std::set<std::string>& text_names,
                                       std::unordered_set<std::string>& seen, uint64_t accepted) {
  const std::string name(trim_unicode_whitespace(record.name));
  if (!record.visible || name.empty() || record.width == 0 || record.height == 0) return std::nullopt;
  const int64_t x = record.x;
  const int64_t y = record.y;
  float left = float(std::max<int64_t>(x, 0));
  float top = float(std::max<int64_t>(y, 0));
  // The edges are added in 64 bits and then clipped to the canvas. A layer at x -50 with width 200
  // gets left 0 and right 150, so its bounds describe just the part on the canvas.
  float right = float(std::max<int64_t>(x + int64_t(record.width), 0));
  float bottom = float(std::max<int64_t>(y + int64_t(record.height), 0));
  left = std::min(left, canvas_w);
  top = std::min(top, canvas_h);
  right = std::min(right, canvas_w);
  bottom = std::min(bottom, canvas_h);
  // A layer wholly outside the canvas has been clipped to zero width or height and is skipped
  // here.
  if (!(right > left) || !(bottom > top)) return std::nullopt;

  const std::string_view key = trim_unicode_whitespace(record.adjustment_key);
  const bool type_tool = key.size() == 4 && ascii_equal_ignoring_case(key, "tysh");
  // Only a text layer's descriptor holds texts a designer wrote; a fill's or an
  // adjustment's hold names of presets and resources.
  std::vector<std::string> snippets;
  if (record.adjustment_descriptor && type_tool) {
    for (const PsdDescriptorItem& item : record.adjustment_descriptor->items) {
      if (snippets.size() >= kPsdDescriptorSnippetsMax) break;
      collect_descriptor_snippets(item.value, snippets);
    }
  }
  // A fill under a vector mask is a shape: a layer drawn like any other.
  const bool shape = record.has_vector_mask && (key == "SoCo" || key == "GdFl" || key == "PtFl");
  PsdLayerHint hint;
  // The order decides: a type layer is text whatever else it has. A name found by the raw scan
  // comes next, so it wins over an adjustment key. That name match is exact, including case.
  if (type_tool) {
    hint.kind = "text";
  } else if (text_names.count(name) > 0) {
    hint.kind = "text";
  } else if (!key.empty() && !shape) {
    hint.kind = "adjustment";
  } else if (record.has_pixels) {
    hint.kind = "asset";
  } else {
    hint.kind = "layer";
  }
  const std::string first = snippets.empty() ? std::string() : std::string(trim_unicode_whitespace(snippets[0]));
  // The name "Title" with the first text "Hello" gives "Title · Hello"; with the text "TITLE" the
  // label stays "Title", as the text would add nothing.
  hint.layer_label = first.empty() || ascii_equal_ignoring_case(first, name) ? name : name + " · " + first;
  hint.layer_name = name;
  for (const std::string& group : group_stack) {
    const std::string_view trimmed = trim_unicode_whitespace(group);
    if (trimmed.empty()) continue;
    // The stack runs from the outermost group inwards, so a path that is too long loses its
    // innermost names.
    if (hint.group_path.size() >= kPsdGroupPathMax) break;
    hint.group_path.emplace_back(trimmed);
  }
  // On a canvas of 1000 x 500, a layer 500 wide and 250 high at x 250, y 0 gets 0.25, 0, 0.5 and
  // 0.5, and a coverage of 25. Coverage is at least 1, so a tiny layer doesn't show as 0.
  hint.bounds = {left / canvas_w, top / canvas_h, (right - left) / canvas_w, (bottom - top) / canvas_h};
  hint.coverage_pct = std::max<uint32_t>(psd_round_u32(hint.bounds.width * hint.bounds.height * 100.0f), 1);
  // Identity for both the duplicate check and the layer id, with bounds in thousandths of the
  // canvas. The layer above, named "Title" in group "Header" and of kind text, gives
  // "Header|title|text|250|0|500|500". Changing a part or its order here changes the ids.
  const std::string signature = join(
      {join(hint.group_path, "/"), ascii_lower(name), hint.kind, std::to_string(psd_round_i32(hint.bounds.x * 1000.0f)),
       std::to_string(psd_round_i32(hint.bounds.y * 1000.0f)), std::to_string(psd_round_i32(hint.bounds.width * 1000.0f)),
       std::to_string(psd_round_i32(hint.bounds.height * 1000.0f))},
      "|");
  // Of layers with equal signatures the first one met is kept. The insertion comes after the other
  // rejections, so a skipped layer can't block a later one.
  if (!seen.insert(signature).second) return std::nullopt;
  hint.stack_index = accepted;
  hint.layer_id = psd_layer_id(signature);
  if (record.colour) hint.color_hex = hex_colour(*record.colour);
  const uint32_t opacity = psd_round_u32(record.opacity * 100.0f);
  // Left unset at full opacity after rounding: 0.998 becomes 100 and isn't reported.
  if (opacity < 100) hint.opacity_pct = opacity;
  hint.blend_mode = normalize_blend_mode(record.blend_mode);
  hint.has_effects = record.has_effects;
  hint.has_mask = record.mask_channels > 0;
  return hint;
}

std::vector<PsdLayerHint> layer_hints(PsdByteSource& source, std::string_view scan_window,
                                      std::string* reader_code = nullptr) {
  const PsdLayerReading reading = read_psd_layers(source);
  // Set before the early returns, so a caller learns the reader's code even when no layers come
  // back.
  if (reader_code != nullptr) *reader_code = reading.code;
  if (!reading.header || reading.records.empty()) return {};
  if (reading.header->width == 0 || reading.header->height == 0) return {};
  const float canvas_w = float(reading.header->width);
  const float canvas_h = float(reading.header->height);
  const std::vector<std::string> names = psd_unicode_layer_names(scan_window);
  const std::set<std::string> text_names(names.begin(), names.end());
  std::vector<std::string> group_stack;
  std::unordered_set<std::string> seen;
  std::vector<PsdLayerHint> layers;
  // Going backwards meets a group's opener before its layers and its closer after them, so the
  // stack holds the groups around the current record.
  for (auto it = reading.records.rbegin(); it != reading.records.rend(); ++it) {
    if (it->group_role == PsdGroupRole::closer) {
      if (!group_stack.empty()) group_stack.pop_back();
      continue;
    }
    if (it->group_role == PsdGroupRole::opener) {
      // A blank name is pushed too, to keep openers and closers paired; layer_hint leaves it out
      // of the path.
      group_stack.emplace_back(trim_unicode_whitespace(it->name));
      continue;
    }
    if (auto hint = layer_hint(*it, group_stack, canvas_w, canvas_h, text_names, seen, layers.size())) {
      layers.push_back(std::move(*hint));
    }
  }
  sort_psd_layer_hints(layers);
  return layers;
}

PsdLayerAnalysis document_fields(std::string_view file_name, std::string_view scan_window,
                                 const std::optional<std::vector<std::string>>& fonts,
                                 const std::optional<std::vector<std::string>>& linked_assets) {
  PsdLayerAnalysis analysis;
  analysis.adapter_type = psd_document_format(file_name);
  analysis.text_snippets = psd_text_layer_snippets(scan_window);
  if (analysis.text_snippets.size() > kPsdAnalysisListMax) analysis.text_snippets.resize(kPsdAnalysisListMax);
  if (fonts) analysis.fonts = trimmed_unique_strings(*fonts);
  if (linked_assets) {
    std::vector<std::string> paths = *linked_assets;
    // Done before duplicates are removed, so that one path written with either slash counts once.
    for (std::string& path : paths) std::replace(path.begin(), path.end(), '\\', '/');
    analysis.linked_assets = trimmed_unique_strings(paths);
  }
  return analysis;
}

}  // namespace

uint32_t psd_round_u32(float v) {
  if (std::isnan(v) || v <= 0) return 0;
  const float r = std::round(v);
  // The limit is 2 to the power 32 because a float can't hold UINT32_MAX exactly. Converting a
  // float beyond the integer's range is undefined behaviour, so it is caught before the cast.
  if (r >= 4294967296.0f) return UINT32_MAX;
  return uint32_t(r);
}

int32_t psd_round_i32(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r >= 2147483648.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return int32_t(r);
}

std::string psd_document_format(std::string_view file_name) {
  return file_name_extension(file_name).value_or("psd");
}

bool is_psd_adapter_file(std::string_view file_name) {
  const auto extension = file_name_extension(file_name);
  return extension && (*extension == "psd" || *extension == "psb");
}

// Keeps the order of first appearance and compares with case. The linear search stays cheap
// because the output is capped.
std::vector<std::string> trimmed_unique_strings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    if (out.size() >= kPsdAnalysisListMax) break;
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

std::string psd_layer_id(std::string_view signature) {
  // Twelve hex digits keep 48 bits of the hash. The id follows from the signature alone, so
  // renaming a layer, other than in ASCII case, gives it a new one.
  return "psd-layer-" + sha256_hex(signature).substr(0, 12);
}

// Walks the tree depth first and adds to the caller's list, so the cap and the duplicate check
// hold across several calls. The parser's nesting limit also bounds this recursion.
void collect_descriptor_snippets(const PsdDescriptorValue& value, std::vector<std::string>& snippets) {
  if (snippets.size() >= kPsdDescriptorSnippetsMax) return;
  switch (value.kind) {
    case PsdDescriptorValue::Kind::text:
      // Photoshop's resource strings ("$$$/Key=Default text") name its own presets.
      if (value.text.starts_with("$$$/")) return;
      if (auto snippet = snippet_of(value.text);
          snippet && std::find(snippets.begin(), snippets.end(), *snippet) == snippets.end()) {
        snippets.push_back(std::move(*snippet));
      }
      return;
    case PsdDescriptorValue::Kind::descriptor:
      for (const PsdDescriptorItem& item : value.items) {
        if (snippets.size() >= kPsdDescriptorSnippetsMax) return;
        collect_descriptor_snippets(item.value, snippets);
      }
      return;
    case PsdDescriptorValue::Kind::list:
      for (const PsdDescriptorValue& element : value.values) {
        if (snippets.size() >= kPsdDescriptorSnippetsMax) return;
        collect_descriptor_snippets(element, snippets);
      }
      return;
    case PsdDescriptorValue::Kind::other: return;
  }
}

// Trimming removes the padding of short keys, so "mul " becomes "mul".
std::optional<std::string> normalize_blend_mode(std::string_view key) {
  const std::string lowered = ascii_lower(trim_unicode_whitespace(key));
  if (lowered.empty() || lowered == "norm" || lowered == "pass") return std::nullopt;
  return lowered;
}

void sort_psd_layer_hints(std::vector<PsdLayerHint>& layers) {
  // Text layers come first whatever their size: a text covering 2 percent precedes an asset
  // covering 90. The cut below therefore drops the smallest layers that aren't text first. Full
  // ties keep their walk order.
  std::stable_sort(layers.begin(), layers.end(), [](const PsdLayerHint& a, const PsdLayerHint& b) {
    const bool a_text = a.kind == "text";
    const bool b_text = b.kind == "text";
    if (a_text != b_text) return a_text;
    if (a.coverage_pct != b.coverage_pct) return a.coverage_pct > b.coverage_pct;
    if (a.group_path != b.group_path) return a.group_path < b.group_path;
    return a.layer_name < b.layer_name;
  });
  if (layers.size() > kPsdAnalysisLayersMax) layers.resize(kPsdAnalysisLayersMax);
}

std::optional<PsdLayerAnalysis> analyze_psd_layers(std::string_view file_name, std::string_view bytes,
                                                   const std::optional<std::vector<std::string>>& fonts,
                                                   const std::optional<std::vector<std::string>>& linked_assets) {
  if (!is_psd_adapter_file(file_name)) return std::nullopt;
  PsdLayerAnalysis analysis = document_fields(file_name, bytes, fonts, linked_assets);
  PsdMemorySource source(bytes);
  // The raw scan gets the whole document here, while the overload below limits it to
  // kPsdScanWindowBytes.
  analysis.layers = layer_hints(source, bytes);
  return analysis;
}

std::optional<PsdLayerAnalysis> analyze_psd_layers(std::string_view file_name, PsdByteSource& source,
                                                   const std::optional<std::vector<std::string>>& fonts,
                                                   const std::optional<std::vector<std::string>>& linked_assets,
                                                   std::string* reader_code) {
  if (!is_psd_adapter_file(file_name)) return std::nullopt;
  std::string window;
  const uint64_t scan = std::min<uint64_t>(source.size(), kPsdScanWindowBytes);
  window.reserve(size_t(scan));
  // Read in pieces: a source's window need not hold the whole scan at once.
  constexpr uint64_t kPiece = 1 << 20;
  for (uint64_t at = 0; at < scan;) {
    const size_t n = size_t(std::min(kPiece, scan - at));
    const auto bytes = source.read(at, n);
    // A failed read ends the scan, and the analysis goes on with the bytes gathered so far.
    if (bytes.empty()) break;
    // Copied because the span is valid just until the next read, and layer_hints reads from the
    // same source while it uses this window.
    window.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    at += n;
  }
  PsdLayerAnalysis analysis = document_fields(file_name, window, fonts, linked_assets);
  analysis.layers = layer_hints(source, window, reader_code);
  return analysis;
}

}  // namespace kelvo::analysis::psd
