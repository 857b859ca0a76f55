/*
 * Answers yes-or-no questions about JSON operations by reading a few of their string members
 * leniently, so a malformed operation reads as empty text. The single-operation tests use
 * op_field, which makes a lowered copy; the list tests use op_field_view with equals_in_any_case,
 * which need no copy. The main psd_needs_adapter_hints collects each operation's kind and source
 * once and then runs a chain of tests whose order matters, since each return settles cases the
 * later ones rely on being gone. The overload for an optional list only forwards to it.
 */
#include "analysis/psd/adapter_operation_predicates.h"

#include <algorithm>
#include <array>
#include <string>

#include "analysis/psd/psd_layer_analysis.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::analysis::psd {
namespace {

// The trimmed, ASCII-lower-cased string member `key`; empty when it is missing or
// not a string, or when `op` is not an object.
std::string op_field(const nlohmann::json& op, const char* key) {
  if (!op.is_object()) return {};
  const auto it = op.find(key);
  if (it == op.end() || !it->is_string()) return {};
  return ascii_lower(trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

// The string member `key` trimmed of Unicode white space (op_field before its case is
// lowered), a view into `op`.
std::string_view op_field_view(const nlohmann::json& op, const char* key) {
  if (!op.is_object()) return {};
  const auto it = op.find(key);
  if (it == op.end() || !it->is_string()) return {};
  // The view points at the string inside `op`, so it holds only while that value lives and is not
  // changed.
  return trim_unicode_whitespace(it->get_ref<const std::string&>());
}

// Whether `text` with its ASCII letters lowered is `lower` (lower-case ASCII).
bool equals_in_any_case(std::string_view text, std::string_view lower) {
  // Lowering ASCII letters never changes the byte count, so texts of unequal length cannot match
  // and the loop can index both. Bytes outside A to Z are compared as they are.
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// These entries must stay lower-case, because the comparisons lower only the operation's side.
// "adapter_diff_hint" counts as a live hint but is absent from the analysis kinds below, so diff
// hints alone do not count as analysis facts.
constexpr std::array<std::string_view, 5> kLiveHintKinds = {
    "layer_object_hint", "text_snippet_hint", "adapter_diff_hint", "font_face_hint", "linked_asset_hint"};
constexpr std::array<std::string_view, 4> kAnalysisHintKinds = {"font_face_hint", "layer_object_hint",
                                                                "text_snippet_hint", "linked_asset_hint"};

template <size_t N>
bool is_one_of(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

bool is_live_layer_object_hint(const nlohmann::json& op) {
  return op_field(op, "opType") == "layer_object_hint" && op_field(op, "source") == "uxp_live";
}

bool is_adapter_hint_operation(const nlohmann::json& op) {
  return op_field(op, "source") == "uxp_live" && is_one_of(kLiveHintKinds, op_field(op, "opType"));
}

bool psd_needs_adapter_hints(std::string_view file_name, const std::vector<nlohmann::json>* operations) {
  if (!is_psd_adapter_file(file_name)) return false;
  if (operations == nullptr || operations->empty()) return true;
  // Read as op_field reads them, without a copy: trimmed, compared in any ASCII case.
  struct Facts {
    std::string_view kind;
    std::string_view source;
  };
  std::vector<Facts> facts;
  facts.reserve(operations->size());
  for (const nlohmann::json& op : *operations) facts.push_back({op_field_view(op, "opType"), op_field_view(op, "source")});
  const auto is = [](std::string_view field, std::string_view lower) { return equals_in_any_case(field, lower); };

  const auto any = [&](auto test) { return std::any_of(facts.begin(), facts.end(), test); };
  // One kind without the suffix decides for the whole list, and an operation with no readable kind
  // counts as such. The size test comes first because the subtraction would wrap for a kind
  // shorter than five bytes.
  if (any([](const Facts& f) {
        return f.kind.size() < 5 || !equals_in_any_case(f.kind.substr(f.kind.size() - 5), "_hint");
      }))
    return false;
  if (std::all_of(facts.begin(), facts.end(), [&](const Facts& f) {
        return is(f.kind, "layered_document_hint") && is(f.source, "tier_infer");
      }))
    return true;
  // The four kinds count whatever their source, but a document hint counts only from
  // "psd_adapter", so that a placeholder mixed with other hints is not taken for an analysis.
  const bool analysis_facts = any([&](const Facts& f) {
    return std::any_of(kAnalysisHintKinds.begin(), kAnalysisHintKinds.end(),
                       [&](std::string_view kind) { return is(f.kind, kind); }) ||
           (is(f.kind, "layered_document_hint") && is(f.source, "psd_adapter"));
  });
  if (!analysis_facts) return false;
  // This must precede the live test: layer hints from both "psd_adapter" and "uxp_live" give
  // false, while "uxp_live" alone gives true and a third source alone gives false.
  if (any([&](const Facts& f) { return is(f.kind, "layer_object_hint") && is(f.source, "psd_adapter"); })) return false;
  if (any([&](const Facts& f) { return is(f.kind, "layer_object_hint"); }))
    return any([&](const Facts& f) { return is(f.kind, "layer_object_hint") && is(f.source, "uxp_live"); });
  // Reached with analysis facts but no layer hint, as with a lone "font_face_hint".
  return true;
}

bool psd_holds_document_analysis(std::string_view file_name, const std::vector<nlohmann::json>* operations) {
  if (operations == nullptr || !is_psd_adapter_file(file_name)) return false;
  const std::string format = psd_document_format(file_name);
  // All three members must match within the same operation; they are not gathered from different
  // ones. `format` has to be lower-case for equals_in_any_case to match it.
  return std::any_of(operations->begin(), operations->end(), [&](const nlohmann::json& op) {
    return equals_in_any_case(op_field_view(op, "opType"), "layered_document_hint") &&
           equals_in_any_case(op_field_view(op, "source"), "psd_adapter") &&
           equals_in_any_case(op_field_view(op, "adapterType"), format);
  });
}

bool psd_needs_adapter_hints(std::string_view file_name,
                             const std::optional<std::vector<nlohmann::json>>& operations) {
  return psd_needs_adapter_hints(file_name, operations ? &*operations : nullptr);
}

}  // namespace kelvo::analysis::psd
