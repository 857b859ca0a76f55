/*
 * Turns picked layers and groups into JSON operations, and turns such operations back into typed
 * records and the JSON handed on from them. The builders append to one shared list, where "opType"
 * tells the two kinds apart, and the parsers use it to pick out their own. Writing trims texts and
 * limits percentages; reading does so again and treats malformed optional values as absent, so
 * only a missing id, label or group path makes an operation unusable. The keys are spelled out
 * separately in the builders, parsers and value functions, so renaming one means changing it in
 * each place.
 */
#include "semantic_merge/selection_operations.h"

#include <algorithm>

#include "analysis/psd/adapter_hint_operations.h"
#include "base/utf8.h"

namespace kelvo::semantic_merge {
namespace {

using analysis::psd::adapter_layer_bounds_value;
using analysis::psd::sibling_context_hint_item_value;

// Written by the builders and matched exactly by has_op_type, so changing either text makes
// operations already stored under the old one invisible to the parsers.
constexpr std::string_view kLayerOpType = "merge_layer_selection";
constexpr std::string_view kGroupOpType = "merge_group_placement";
constexpr std::string_view kLayerLabelPrefix = "change:선택 레이어 · ";
constexpr std::string_view kGroupLabelPrefix = "change:선택 그룹 위치 · ";

std::string cleaned(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Folds blank text into "absent", so the callers have one case to handle: "  " and no value at all
// both come out as none.
std::optional<std::string> cleaned_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out = cleaned(*text);
  if (out.empty()) return std::nullopt;
  return out;
}

// Takes 64 bits so that the limit applies before narrowing: 4294967297 becomes 100, where a plain
// cast to 32 bits would give 1.
uint32_t clamp_pct(uint64_t v) { return uint32_t(std::min<uint64_t>(v, 100)); }

// Absent values are written as an explicit null, so an operation carries the same set of keys
// whatever the candidate had.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  const auto c = cleaned_opt(text);
  return c ? nlohmann::json(*c) : nlohmann::json(nullptr);
}

nlohmann::json pct_or_null(const std::optional<uint32_t>& pct) {
  return pct ? nlohmann::json(clamp_pct(*pct)) : nlohmann::json(nullptr);
}

nlohmann::json bounds_or_null(const std::optional<AdapterLayerBounds>& b) {
  return b ? adapter_layer_bounds_value(*b) : nlohmann::json(nullptr);
}

// No items give an empty array and not null, unlike the single optional values.
nlohmann::json context_value(const std::vector<SiblingContextHintItem>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(sibling_context_hint_item_value(item));
  return out;
}

// Writes the value as it stands, without trimming or limiting; it suits run ids and the fields of
// parsed records, which were cleaned on reading.
template <class N>
nlohmann::json value_or_null(const std::optional<N>& n) {
  return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
}

// Reading stored operations: tolerant, a malformed optional value is absent.
const nlohmann::json* member(const nlohmann::json& op, std::string_view key) {
  auto it = op.find(key);
  return it == op.end() ? nullptr : &*it;
}

std::optional<std::string> read_text(const nlohmann::json& op, std::string_view key) {
  const nlohmann::json* v = member(op, key);
  // Numbers and other types are not converted to text. The text is trimmed again, so a stored
  // blank counts as absent.
  if (!v || !v->is_string()) return std::nullopt;
  return cleaned_opt(v->get<std::string>());
}

std::optional<uint64_t> read_count(const nlohmann::json& op, std::string_view key) {
  const nlohmann::json* v = member(op, key);
  if (!v) return std::nullopt;
  // nlohmann::json keeps unsigned and signed integers as separate kinds, and a non-negative value
  // may be held as either, so both are accepted. Negative numbers and floating-point ones, even
  // 3.0, read as absent.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return uint64_t(v->get<int64_t>());
  return std::nullopt;
}

// A stored 250 reads as 100, while -5 is refused by read_count and so reads as absent, not as 0.
std::optional<uint32_t> read_pct(const nlohmann::json& op, std::string_view key) {
  const auto n = read_count(op, key);
  if (!n) return std::nullopt;
  return clamp_pct(*n);
}

std::optional<AdapterLayerBounds> read_bounds(const nlohmann::json& op, std::string_view key) {
  const nlohmann::json* v = member(op, key);
  if (!v) return std::nullopt;
  auto b = analysis::psd::read_optional_adapter_layer_bounds(*v);
  // A failed read is swallowed here, so broken bounds cost the operation its bounds and not its
  // place in the result.
  if (!b) return std::nullopt;
  return *b;
}

std::vector<SiblingContextHintItem> read_context(const nlohmann::json& op, std::string_view key) {
  const nlohmann::json* v = member(op, key);
  if (!v || !v->is_array()) return {};
  auto items = analysis::psd::read_sibling_context_hint_items(*v);
  // All or nothing: when the reader refuses the array, the whole context is left empty and the
  // operation is still used.
  if (!items) return {};
  return std::move(*items);
}

// The entries come as json_string_values_collect yields them; the trimming and length limit of
// clean_group_path are not applied on reading.
std::vector<std::string> read_path(const nlohmann::json& op, std::string_view key) {
  const nlohmann::json* v = member(op, key);
  if (!v) return {};
  return analysis::psd::json_string_values_collect(*v);
}

bool has_op_type(const nlohmann::json& op, std::string_view type) {
  // Any JSON value may stand in the list, so the object check comes before the key lookup, and the
  // string check before get_ref, which throws on another type.
  if (!op.is_object()) return false;
  const nlohmann::json* v = member(op, "opType");
  return v && v->is_string() && v->get_ref<const std::string&>() == type;
}

}  // namespace

std::vector<std::string> clean_group_path(const std::vector<std::string>& path) {
  std::vector<std::string> out;
  for (const std::string& entry : path) {
    // The limit counts kept entries, so blank ones use up no room: "A", " ", "B " gives "A", "B".
    // Once it is reached, the rest of the path is dropped.
    if (out.size() >= kCleanGroupPathMax) break;
    std::string c = cleaned(entry);
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

// Appends one operation for each usable candidate in list order and leaves what `ops` already
// holds untouched, so it can share a list with build_group_placement_ops.
void build_layer_selection_ops(std::vector<nlohmann::json>& ops,
                               const std::vector<MergeSemanticLayerSelectionInput>& candidates) {
  // The limit counts the candidates looked at, not the operations made: a skipped one among the
  // first still uses up a place.
  const size_t n = std::min(candidates.size(), kLayerSelectionOpsMax);
  for (size_t i = 0; i < n; ++i) {
    const MergeSemanticLayerSelectionInput& c = candidates[i];
    const std::string layer_id = cleaned(c.layer_id);
    const std::string label = cleaned(c.label);
    // parse_layer_selection_op demands the same two texts, so whatever passes here can be read
    // back later.
    if (layer_id.empty() || label.empty()) continue;
    // A missing or blank name falls back to the label, which is known to be non-blank by now, so
    // "layerName" is never empty.
    const std::string layer_name = cleaned_opt(c.layer_name).value_or(label);
    std::string kind = cleaned(c.kind);
    if (kind.empty()) kind = "layer";
    // A default nlohmann::json object sorts its keys, so the order of these assignments does not
    // show in the output.
    nlohmann::json op = nlohmann::json::object();
    op["adapterType"] = "psd";
    op["bounds"] = bounds_or_null(c.bounds);
    // An unknown coverage of the layer itself is stored as 0 and cannot be told from a real 0
    // afterwards; for the neighbours below it stays null.
    op["coveragePct"] = clamp_pct(c.coverage_pct.value_or(0));
    op["groupPath"] = clean_group_path(c.group_path);
    op["kind"] = kind;
    // "label" carries the prefix and "layerLabel" the bare text. The parser reads only the latter,
    // so the prefix does not find its way into the records.
    op["label"] = std::string(kLayerLabelPrefix) + label;
    op["layerId"] = layer_id;
    op["layerLabel"] = label;
    op["layerName"] = layer_name;
    op["nextSiblingContext"] = context_value(c.next_sibling_context);
    op["nextSiblingLayerBounds"] = bounds_or_null(c.next_sibling_layer_bounds);
    op["nextSiblingLayerCoveragePct"] = pct_or_null(c.next_sibling_layer_coverage_pct);
    op["nextSiblingLayerId"] = text_or_null(c.next_sibling_layer_id);
    op["nextSiblingLayerKind"] = text_or_null(c.next_sibling_layer_kind);
    op["nextSiblingLayerLabel"] = text_or_null(c.next_sibling_layer_label);
    op["nextSiblingLayerName"] = text_or_null(c.next_sibling_layer_name);
    op["opType"] = kLayerOpType;
    op["prevSiblingContext"] = context_value(c.prev_sibling_context);
    op["prevSiblingLayerBounds"] = bounds_or_null(c.prev_sibling_layer_bounds);
    op["prevSiblingLayerCoveragePct"] = pct_or_null(c.prev_sibling_layer_coverage_pct);
    op["prevSiblingLayerId"] = text_or_null(c.prev_sibling_layer_id);
    op["prevSiblingLayerKind"] = text_or_null(c.prev_sibling_layer_kind);
    op["prevSiblingLayerLabel"] = text_or_null(c.prev_sibling_layer_label);
    op["prevSiblingLayerName"] = text_or_null(c.prev_sibling_layer_name);
    op["schema"] = 1;
    op["selectionRunId"] = value_or_null(c.selection_run_id);
    op["source"] = "merge_workspace";
    // As with the coverage, a missing index is stored as 0 and looks the same as a real first
    // position.
    op["stackIndex"] = c.stack_index.value_or(0);
    ops.push_back(std::move(op));
  }
}

// Works like the layer builder, with the group's path in place of an id. A neighbour may be
// described by layer fields, group fields or both; all are written, and the item type is passed on
// as text without being checked against them.
void build_group_placement_ops(std::vector<nlohmann::json>& ops, const std::vector<GroupPlacementCandidate>& groups) {
  const size_t n = std::min(groups.size(), kGroupPlacementOpsMax);
  for (size_t i = 0; i < n; ++i) {
    const GroupPlacementCandidate& g = groups[i];
    std::vector<std::string> path = clean_group_path(g.group_path);
    // The path is what identifies a group, so a path with nothing but blank entries yields no
    // operation.
    if (path.empty()) continue;
    // The last cleaned entry names the group, so "Page", "Header " gives "Header". It is a copy,
    // since `path` is moved into the operation below.
    const std::string name = path.back();
    nlohmann::json op = nlohmann::json::object();
    op["adapterType"] = "psd";
    op["groupBounds"] = bounds_or_null(g.group_bounds);
    // Unlike a layer's own coverage, an unknown group coverage stays null and so remains distinct
    // from 0.
    op["groupCoveragePct"] = pct_or_null(g.group_coverage_pct);
    op["groupName"] = name;
    op["groupPath"] = std::move(path);
    op["label"] = std::string(kGroupLabelPrefix) + name;
    op["nextSiblingContext"] = context_value(g.next_sibling_context);
    op["nextSiblingGroupBounds"] = bounds_or_null(g.next_sibling_group_bounds);
    op["nextSiblingGroupCoveragePct"] = pct_or_null(g.next_sibling_group_coverage_pct);
    op["nextSiblingGroupName"] = text_or_null(g.next_sibling_group_name);
    // Written as given, without the cleaning that "groupPath" had; a neighbour without a group
    // path shows as an empty array.
    op["nextSiblingGroupPath"] = g.next_sibling_group_path;
    op["nextSiblingItemType"] = text_or_null(g.next_sibling_item_type);
    op["nextSiblingLayerBounds"] = bounds_or_null(g.next_sibling_layer_bounds);
    op["nextSiblingLayerCoveragePct"] = pct_or_null(g.next_sibling_layer_coverage_pct);
    op["nextSiblingLayerId"] = text_or_null(g.next_sibling_layer_id);
    op["nextSiblingLayerKind"] = text_or_null(g.next_sibling_layer_kind);
    op["nextSiblingLayerLabel"] = text_or_null(g.next_sibling_layer_label);
    op["nextSiblingLayerName"] = text_or_null(g.next_sibling_layer_name);
    op["opType"] = kGroupOpType;
    op["prevSiblingContext"] = context_value(g.prev_sibling_context);
    op["prevSiblingGroupBounds"] = bounds_or_null(g.prev_sibling_group_bounds);
    op["prevSiblingGroupCoveragePct"] = pct_or_null(g.prev_sibling_group_coverage_pct);
    op["prevSiblingGroupName"] = text_or_null(g.prev_sibling_group_name);
    op["prevSiblingGroupPath"] = g.prev_sibling_group_path;
    op["prevSiblingItemType"] = text_or_null(g.prev_sibling_item_type);
    op["prevSiblingLayerBounds"] = bounds_or_null(g.prev_sibling_layer_bounds);
    op["prevSiblingLayerCoveragePct"] = pct_or_null(g.prev_sibling_layer_coverage_pct);
    op["prevSiblingLayerId"] = text_or_null(g.prev_sibling_layer_id);
    op["prevSiblingLayerKind"] = text_or_null(g.prev_sibling_layer_kind);
    op["prevSiblingLayerLabel"] = text_or_null(g.prev_sibling_layer_label);
    op["prevSiblingLayerName"] = text_or_null(g.prev_sibling_layer_name);
    op["schema"] = 1;
    op["selectionRunId"] = value_or_null(g.selection_run_id);
    op["source"] = "merge_workspace";
    ops.push_back(std::move(op));
  }
}

// Gives none for another operation type or when the id or label is missing or blank. Everything
// else has a default or stays absent, so an incomplete operation still yields a record.
std::optional<HostLayerSelection> parse_layer_selection_op(const nlohmann::json& op) {
  if (!has_op_type(op, kLayerOpType)) return std::nullopt;
  HostLayerSelection s;
  auto id = read_text(op, "layerId");
  auto label = read_text(op, "layerLabel");
  if (!id || !label) return std::nullopt;
  s.layer_id = std::move(*id);
  s.layer_label = std::move(*label);
  // Uses the label already moved into `s`, so this has to stay below that assignment; `label`
  // itself has been moved from.
  s.layer_name = read_text(op, "layerName").value_or(s.layer_label);
  // The same default as in build_layer_selection_ops, so an absent kind means the same whether it
  // was lost before or after storing.
  s.kind = read_text(op, "kind").value_or("layer");
  s.group_path = read_path(op, "groupPath");
  // A negative, fractional or missing index ends as 0, since read_count reports all of them as
  // absent.
  s.stack_index = read_count(op, "stackIndex").value_or(0);
  s.coverage_pct = read_pct(op, "coveragePct").value_or(0);
  // Kept optional so that a run id of 0 stays distinct from none.
  s.selection_run_id = read_count(op, "selectionRunId");
  s.bounds = read_bounds(op, "bounds");
  s.prev_sibling_layer_id = read_text(op, "prevSiblingLayerId");
  s.prev_sibling_layer_name = read_text(op, "prevSiblingLayerName");
  s.prev_sibling_layer_label = read_text(op, "prevSiblingLayerLabel");
  s.prev_sibling_layer_kind = read_text(op, "prevSiblingLayerKind");
  s.prev_sibling_layer_bounds = read_bounds(op, "prevSiblingLayerBounds");
  s.prev_sibling_layer_coverage_pct = read_pct(op, "prevSiblingLayerCoveragePct");
  s.prev_sibling_context = read_context(op, "prevSiblingContext");
  s.next_sibling_layer_id = read_text(op, "nextSiblingLayerId");
  s.next_sibling_layer_name = read_text(op, "nextSiblingLayerName");
  s.next_sibling_layer_label = read_text(op, "nextSiblingLayerLabel");
  s.next_sibling_layer_kind = read_text(op, "nextSiblingLayerKind");
  s.next_sibling_layer_bounds = read_bounds(op, "nextSiblingLayerBounds");
  s.next_sibling_layer_coverage_pct = read_pct(op, "nextSiblingLayerCoveragePct");
  s.next_sibling_context = read_context(op, "nextSiblingContext");
  return s;
}

// Only the path is required here. The result shares its sibling fields with the layer record and
// adds the group ones, each of them read independently of the stored item type.
std::optional<HostGroupPlacement> parse_group_placement_op(const nlohmann::json& op) {
  if (!has_op_type(op, kGroupOpType)) return std::nullopt;
  HostGroupPlacement g;
  g.group_path = read_path(op, "groupPath");
  // Must come before the fallback on the next line, because back() on an empty vector is undefined
  // behaviour.
  if (g.group_path.empty()) return std::nullopt;
  g.group_name = read_text(op, "groupName").value_or(g.group_path.back());
  g.group_bounds = read_bounds(op, "groupBounds");
  g.group_coverage_pct = read_pct(op, "groupCoveragePct");
  g.selection_run_id = read_count(op, "selectionRunId");
  g.prev_sibling_item_type = read_text(op, "prevSiblingItemType");
  g.prev_sibling_layer_id = read_text(op, "prevSiblingLayerId");
  g.prev_sibling_layer_name = read_text(op, "prevSiblingLayerName");
  g.prev_sibling_layer_label = read_text(op, "prevSiblingLayerLabel");
  g.prev_sibling_layer_kind = read_text(op, "prevSiblingLayerKind");
  g.prev_sibling_layer_bounds = read_bounds(op, "prevSiblingLayerBounds");
  g.prev_sibling_layer_coverage_pct = read_pct(op, "prevSiblingLayerCoveragePct");
  // A path has no separate "absent" state: a missing key and an empty array both give an empty
  // vector.
  g.prev_sibling_group_path = read_path(op, "prevSiblingGroupPath");
  g.prev_sibling_group_name = read_text(op, "prevSiblingGroupName");
  g.prev_sibling_group_bounds = read_bounds(op, "prevSiblingGroupBounds");
  g.prev_sibling_group_coverage_pct = read_pct(op, "prevSiblingGroupCoveragePct");
  g.prev_sibling_context = read_context(op, "prevSiblingContext");
  g.next_sibling_item_type = read_text(op, "nextSiblingItemType");
  g.next_sibling_layer_id = read_text(op, "nextSiblingLayerId");
  g.next_sibling_layer_name = read_text(op, "nextSiblingLayerName");
  g.next_sibling_layer_label = read_text(op, "nextSiblingLayerLabel");
  g.next_sibling_layer_kind = read_text(op, "nextSiblingLayerKind");
  g.next_sibling_layer_bounds = read_bounds(op, "nextSiblingLayerBounds");
  g.next_sibling_layer_coverage_pct = read_pct(op, "nextSiblingLayerCoveragePct");
  g.next_sibling_group_path = read_path(op, "nextSiblingGroupPath");
  g.next_sibling_group_name = read_text(op, "nextSiblingGroupName");
  g.next_sibling_group_bounds = read_bounds(op, "nextSiblingGroupBounds");
  g.next_sibling_group_coverage_pct = read_pct(op, "nextSiblingGroupCoveragePct");
  g.next_sibling_context = read_context(op, "nextSiblingContext");
  return g;
}

// Writes a record for the host without "opType", "schema", "source", "adapterType" or the prefixed
// label, so the result is not an operation: parse_layer_selection_op would refuse it.
nlohmann::json host_layer_selection_value(const HostLayerSelection& s) {
  nlohmann::json out = nlohmann::json::object();
  out["layerId"] = s.layer_id;
  out["layerName"] = s.layer_name;
  out["layerLabel"] = s.layer_label;
  out["groupPath"] = s.group_path;
  out["stackIndex"] = s.stack_index;
  // A plain value_or_null is enough because the parser has already trimmed texts and limited
  // percentages; a record filled in another way would be written unchecked.
  out["prevSiblingLayerId"] = value_or_null(s.prev_sibling_layer_id);
  out["prevSiblingLayerName"] = value_or_null(s.prev_sibling_layer_name);
  out["prevSiblingLayerLabel"] = value_or_null(s.prev_sibling_layer_label);
  out["prevSiblingLayerKind"] = value_or_null(s.prev_sibling_layer_kind);
  out["prevSiblingLayerBounds"] = bounds_or_null(s.prev_sibling_layer_bounds);
  out["prevSiblingLayerCoveragePct"] = value_or_null(s.prev_sibling_layer_coverage_pct);
  out["prevSiblingContext"] = context_value(s.prev_sibling_context);
  out["nextSiblingLayerId"] = value_or_null(s.next_sibling_layer_id);
  out["nextSiblingLayerName"] = value_or_null(s.next_sibling_layer_name);
  out["nextSiblingLayerLabel"] = value_or_null(s.next_sibling_layer_label);
  out["nextSiblingLayerKind"] = value_or_null(s.next_sibling_layer_kind);
  out["nextSiblingLayerBounds"] = bounds_or_null(s.next_sibling_layer_bounds);
  out["nextSiblingLayerCoveragePct"] = value_or_null(s.next_sibling_layer_coverage_pct);
  out["nextSiblingContext"] = context_value(s.next_sibling_context);
  out["selectionRunId"] = value_or_null(s.selection_run_id);
  out["kind"] = s.kind;
  out["bounds"] = bounds_or_null(s.bounds);
  out["coveragePct"] = s.coverage_pct;
  return out;
}

// The group counterpart of host_layer_selection_value, likewise without "opType", so its output
// cannot be fed back to parse_group_placement_op.
nlohmann::json host_group_placement_value(const HostGroupPlacement& g) {
  nlohmann::json out = nlohmann::json::object();
  out["groupPath"] = g.group_path;
  out["groupName"] = g.group_name;
  out["groupBounds"] = bounds_or_null(g.group_bounds);
  out["groupCoveragePct"] = value_or_null(g.group_coverage_pct);
  out["prevSiblingItemType"] = value_or_null(g.prev_sibling_item_type);
  out["prevSiblingLayerId"] = value_or_null(g.prev_sibling_layer_id);
  out["prevSiblingLayerName"] = value_or_null(g.prev_sibling_layer_name);
  out["prevSiblingLayerLabel"] = value_or_null(g.prev_sibling_layer_label);
  out["prevSiblingLayerKind"] = value_or_null(g.prev_sibling_layer_kind);
  out["prevSiblingLayerBounds"] = bounds_or_null(g.prev_sibling_layer_bounds);
  out["prevSiblingLayerCoveragePct"] = value_or_null(g.prev_sibling_layer_coverage_pct);
  // An empty path is written as an empty array, while the absent name, bounds and coverage beside
  // it become null; a reader has to test for both.
  out["prevSiblingGroupPath"] = g.prev_sibling_group_path;
  out["prevSiblingGroupName"] = value_or_null(g.prev_sibling_group_name);
  out["prevSiblingGroupBounds"] = bounds_or_null(g.prev_sibling_group_bounds);
  out["prevSiblingGroupCoveragePct"] = value_or_null(g.prev_sibling_group_coverage_pct);
  out["prevSiblingContext"] = context_value(g.prev_sibling_context);
  out["nextSiblingItemType"] = value_or_null(g.next_sibling_item_type);
  out["nextSiblingLayerId"] = value_or_null(g.next_sibling_layer_id);
  out["nextSiblingLayerName"] = value_or_null(g.next_sibling_layer_name);
  out["nextSiblingLayerLabel"] = value_or_null(g.next_sibling_layer_label);
  out["nextSiblingLayerKind"] = value_or_null(g.next_sibling_layer_kind);
  out["nextSiblingLayerBounds"] = bounds_or_null(g.next_sibling_layer_bounds);
  out["nextSiblingLayerCoveragePct"] = value_or_null(g.next_sibling_layer_coverage_pct);
  out["nextSiblingGroupPath"] = g.next_sibling_group_path;
  out["nextSiblingGroupName"] = value_or_null(g.next_sibling_group_name);
  out["nextSiblingGroupBounds"] = bounds_or_null(g.next_sibling_group_bounds);
  out["nextSiblingGroupCoveragePct"] = value_or_null(g.next_sibling_group_coverage_pct);
  out["nextSiblingContext"] = context_value(g.next_sibling_context);
  out["selectionRunId"] = value_or_null(g.selection_run_id);
  return out;
}

// Operations of the other type and unusable ones are skipped in silence. Order is kept, but the
// result may be shorter than `ops`, so indexes into the two do not correspond.
std::vector<HostLayerSelection> host_layer_selections(const std::vector<nlohmann::json>& ops) {
  std::vector<HostLayerSelection> out;
  for (const nlohmann::json& op : ops) {
    if (auto s = parse_layer_selection_op(op)) out.push_back(std::move(*s));
  }
  return out;
}

// Can run over the same mixed list as host_layer_selections; since the two types differ, an
// operation ends up in at most one of the two results.
std::vector<HostGroupPlacement> host_group_placements(const std::vector<nlohmann::json>& ops) {
  std::vector<HostGroupPlacement> out;
  for (const nlohmann::json& op : ops) {
    if (auto g = parse_group_placement_op(op)) out.push_back(std::move(*g));
  }
  return out;
}

}  // namespace kelvo::semantic_merge
