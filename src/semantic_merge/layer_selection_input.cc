/*
 * Converts picked-layer records between JSON and their struct, in both directions. Reading sends
 * each value through one switch on the field, whether the value was found by key or by array
 * position; a helper that meets a bad value throws, and the public readers turn that into a failed
 * result. Writing builds a record in a local buffer, field by field in a fixed order, and hands it
 * over only when complete. Both directions rely on one key table whose positions equal the numeric
 * values of the field enum.
 */
#include "semantic_merge/layer_selection_input.h"

#include <array>

#include "base/record_kit/read_error.h"

namespace kelvo::semantic_merge {
namespace {

// An entry's position is its field's enum value: "stackIndex" is entry 4 and stack_index is
// enumerator 4. Insert or move a key here and in the enum together, and adjust the count. An entry
// left out at the end would still compile, leaving an empty key in the last place.
constexpr std::array<std::string_view, kLayerSelectionInputFieldCount> kKeys = {
    "layerId",
    "label",
    "layerName",
    "groupPath",
    "stackIndex",
    "prevSiblingLayerId",
    "prevSiblingLayerName",
    "prevSiblingLayerLabel",
    "prevSiblingLayerKind",
    "prevSiblingLayerBounds",
    "prevSiblingLayerCoveragePct",
    "nextSiblingLayerId",
    "nextSiblingLayerName",
    "nextSiblingLayerLabel",
    "nextSiblingLayerKind",
    "nextSiblingLayerBounds",
    "nextSiblingLayerCoveragePct",
    "prevSiblingContext",
    "nextSiblingContext",
    "selectionRunId",
    "kind",
    "bounds",
    "coveragePct",
};

// The comma goes before every key but layer_id, so layer_id has to be written first and exactly
// once for the object to be valid JSON. Keys are copied without escaping, which works because the
// table holds plain letters only.
void put_key(std::string& out, LayerSelectionInputField field) {
  if (field != LayerSelectionInputField::layer_id) out += ',';
  out += '"';
  out += layer_selection_input_key(field);
  out += "\":";
}

// dump() adds the quotes and escapes, and throws when the text is not valid UTF-8.
// serialize_layer_selection_input depends on that throw to report a text it cannot write.
void put_text(std::string& out, const std::string& text) { out += nlohmann::json(text).dump(); }

void put_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    put_text(out, *text);
  } else {
    out += "null";
  }
}

template <class N>
void put_number(std::string& out, const std::optional<N>& n) {
  out += n ? std::to_string(*n) : std::string("null");
}

void put_bounds(std::string& out, const std::optional<AdapterLayerBounds>& bounds) {
  out += bounds ? analysis::psd::adapter_layer_bounds_text(*bounds) : std::string("null");
}

void put_context(std::string& out, const std::vector<SiblingContextHintItem>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += analysis::psd::sibling_context_hint_item_text(items[i]);
  }
  out += ']';
}

using analysis::psd::json_value_description;

// Carries a message from a nested helper straight out to the public readers. It does not derive
// from std::exception, so a new entry point that calls these helpers must catch this type itself.
struct ReadFailure {
  std::string message;
};

// Being noreturn lets helpers with a return value, such as optional_u64, end in a call to it.
[[noreturn]] void fail(std::string message) { throw ReadFailure{std::move(message)}; }

std::string text(const nlohmann::json& v) {
  if (!v.is_string()) fail(kit::invalid_type(json_value_description(v), "a string"));
  return v.get<std::string>();
}

std::optional<std::string> optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return text(v);
}

std::vector<std::string> texts(const nlohmann::json& v) {
  if (!v.is_array()) fail(kit::invalid_type(json_value_description(v), "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(text(e));
  return out;
}

// The order of the tests matters, because is_number_integer also holds for unsigned numbers. A
// parsed 7 is stored unsigned and accepted, a parsed -1 reaches the second test and is an invalid
// value, and 50.0 or "7" falls through to the type error. A number built in code from a signed int
// is refused even when it is not negative.
std::optional<uint64_t> optional_u64(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) fail(kit::invalid_value(json_value_description(v), "u64"));
  fail(kit::invalid_type(json_value_description(v), "u64"));
}

// This and the next two helpers leave the parsing to the shared readers and only turn a returned
// error into a throw, so that it ends the record the same way as the local checks.
std::optional<uint32_t> optional_u32(const nlohmann::json& v) {
  auto n = analysis::psd::json_number_to_u32(v);
  if (!n) fail(n.error());
  return *n;
}

std::optional<AdapterLayerBounds> optional_bounds(const nlohmann::json& v) {
  auto b = analysis::psd::read_optional_adapter_layer_bounds(v);
  if (!b) fail(b.error());
  return *b;
}

std::vector<SiblingContextHintItem> context(const nlohmann::json& v) {
  auto items = analysis::psd::read_sibling_context_hint_items(v);
  if (!items) fail(items.error());
  return std::move(*items);
}

// Serves both the object and the array form, so a field accepts the same values in either. The
// switch has no default, which lets compiler warnings point out a field added to the enum but not
// handled here.
void read_field(MergeSemanticLayerSelectionInput& c, LayerSelectionInputField field, const nlohmann::json& v) {
  using F = LayerSelectionInputField;
  switch (field) {
    case F::layer_id: c.layer_id = text(v); break;
    case F::label: c.label = text(v); break;
    case F::layer_name: c.layer_name = optional_text(v); break;
    case F::group_path: c.group_path = texts(v); break;
    case F::stack_index: c.stack_index = optional_u64(v); break;
    case F::prev_sibling_layer_id: c.prev_sibling_layer_id = optional_text(v); break;
    case F::prev_sibling_layer_name: c.prev_sibling_layer_name = optional_text(v); break;
    case F::prev_sibling_layer_label: c.prev_sibling_layer_label = optional_text(v); break;
    case F::prev_sibling_layer_kind: c.prev_sibling_layer_kind = optional_text(v); break;
    case F::prev_sibling_layer_bounds: c.prev_sibling_layer_bounds = optional_bounds(v); break;
    case F::prev_sibling_layer_coverage_pct: c.prev_sibling_layer_coverage_pct = optional_u32(v); break;
    case F::next_sibling_layer_id: c.next_sibling_layer_id = optional_text(v); break;
    case F::next_sibling_layer_name: c.next_sibling_layer_name = optional_text(v); break;
    case F::next_sibling_layer_label: c.next_sibling_layer_label = optional_text(v); break;
    case F::next_sibling_layer_kind: c.next_sibling_layer_kind = optional_text(v); break;
    case F::next_sibling_layer_bounds: c.next_sibling_layer_bounds = optional_bounds(v); break;
    case F::next_sibling_layer_coverage_pct: c.next_sibling_layer_coverage_pct = optional_u32(v); break;
    case F::prev_sibling_context: c.prev_sibling_context = context(v); break;
    case F::next_sibling_context: c.next_sibling_context = context(v); break;
    case F::selection_run_id: c.selection_run_id = optional_u64(v); break;
    case F::kind: c.kind = text(v); break;
    case F::bounds: c.bounds = optional_bounds(v); break;
    case F::coverage_pct: c.coverage_pct = optional_u32(v); break;
    // The value is not looked at, so an unknown key may hold anything.
    case F::skip: break;
  }
}

MergeSemanticLayerSelectionInput read_one(const nlohmann::json& value) {
  MergeSemanticLayerSelectionInput c;
  if (value.is_array()) {
    // The exact length is what makes the cast below valid: indexes 0 to 22 are the real fields,
    // and 23 would be skip. The array form therefore has no absent values, only null ones where
    // the field allows them.
    if (value.size() != kLayerSelectionInputFieldCount) {
      fail(kit::invalid_length(value.size(), "struct MergeSemanticLayerSelectionInput with 23 elements"));
    }
    for (size_t i = 0; i < kLayerSelectionInputFieldCount; ++i) {
      read_field(c, static_cast<LayerSelectionInputField>(i), value[i]);
    }
    return c;
  }
  if (!value.is_object()) {
    fail(kit::invalid_type(json_value_description(value), "struct MergeSemanticLayerSelectionInput"));
  }
  // Values are read before presence is checked, so a wrong type is reported ahead of a missing
  // key: {"layerId": 5} fails on the 5, not on the absent label.
  for (const auto& [key, v] : value.items()) read_field(c, layer_selection_input_field(key), v);
  // Presence is tested on the JSON itself, because a key given as an empty text is accepted and
  // would look the same in the struct as one never read.
  for (const char* required : {"layerId", "label", "kind"}) {
    if (!value.contains(required)) fail(kit::missing_field(required));
  }
  return c;
}

}  // namespace

Result<MergeSemanticLayerSelectionInput> read_layer_selection_input(const nlohmann::json& value) {
  // Only ReadFailure becomes a failed result; other exceptions, such as a failed allocation, pass
  // through to the caller.
  try {
    return read_one(value);
  } catch (ReadFailure& f) {
    return failure(std::move(f.message));
  }
}

Result<std::optional<std::vector<MergeSemanticLayerSelectionInput>>> read_layer_selection_inputs(
    const nlohmann::json& value) {
  // Null is a success that holds no list, which callers can tell from [], a success holding an
  // empty list.
  if (value.is_null()) return std::optional<std::vector<MergeSemanticLayerSelectionInput>>{};
  try {
    if (!value.is_array()) fail(kit::invalid_type(json_value_description(value), "a sequence"));
    std::vector<MergeSemanticLayerSelectionInput> out;
    // A throw from any element leaves the loop and drops the records read so far.
    for (const auto& element : value) out.push_back(read_one(element));
    return std::optional<std::vector<MergeSemanticLayerSelectionInput>>(std::move(out));
  } catch (ReadFailure& f) {
    return failure(std::move(f.message));
  }
}

// The range check is what gives skip its empty key, as its value 23 equals the table's size. The
// returned view points at static text and stays valid.
std::string_view layer_selection_input_key(LayerSelectionInputField field) {
  const auto i = static_cast<size_t>(field);
  return i < kKeys.size() ? kKeys[i] : std::string_view();
}

LayerSelectionInputField layer_selection_input_field(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<LayerSelectionInputField>(i);
  }
  return LayerSelectionInputField::skip;
}

bool serialize_layer_selection_input(const MergeSemanticLayerSelectionInput& c, std::string& whole) {
  using F = LayerSelectionInputField;
  // The record is built apart from `whole`, so a text that fails halfway leaves no partial object
  // behind in the caller's buffer.
  std::string out = "{";
  try {
  // The comma operator runs left to right, so each key is written before its value.
  put_key(out, F::layer_id), put_text(out, c.layer_id);
  put_key(out, F::label), put_text(out, c.label);
  put_key(out, F::layer_name), put_text(out, c.layer_name);
  // An empty path is written as [], never null, which matches texts() refusing null when the
  // record is read back.
  put_key(out, F::group_path), out += nlohmann::json(c.group_path).dump();
  put_key(out, F::stack_index), put_number(out, c.stack_index);
  put_key(out, F::prev_sibling_layer_id), put_text(out, c.prev_sibling_layer_id);
  put_key(out, F::prev_sibling_layer_name), put_text(out, c.prev_sibling_layer_name);
  put_key(out, F::prev_sibling_layer_label), put_text(out, c.prev_sibling_layer_label);
  put_key(out, F::prev_sibling_layer_kind), put_text(out, c.prev_sibling_layer_kind);
  put_key(out, F::prev_sibling_layer_bounds), put_bounds(out, c.prev_sibling_layer_bounds);
  put_key(out, F::prev_sibling_layer_coverage_pct), put_number(out, c.prev_sibling_layer_coverage_pct);
  put_key(out, F::next_sibling_layer_id), put_text(out, c.next_sibling_layer_id);
  put_key(out, F::next_sibling_layer_name), put_text(out, c.next_sibling_layer_name);
  put_key(out, F::next_sibling_layer_label), put_text(out, c.next_sibling_layer_label);
  put_key(out, F::next_sibling_layer_kind), put_text(out, c.next_sibling_layer_kind);
  put_key(out, F::next_sibling_layer_bounds), put_bounds(out, c.next_sibling_layer_bounds);
  put_key(out, F::next_sibling_layer_coverage_pct), put_number(out, c.next_sibling_layer_coverage_pct);
  put_key(out, F::prev_sibling_context), put_context(out, c.prev_sibling_context);
  put_key(out, F::next_sibling_context), put_context(out, c.next_sibling_context);
  put_key(out, F::selection_run_id), put_number(out, c.selection_run_id);
  put_key(out, F::kind), put_text(out, c.kind);
  put_key(out, F::bounds), put_bounds(out, c.bounds);
  put_key(out, F::coverage_pct), put_number(out, c.coverage_pct);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  out += '}';
  whole += out;
  return true;
}

// Each record is appended straight to the list text. When one fails, the text may already end in a
// comma, but the whole of it is dropped with the return.
std::optional<std::string> layer_selection_inputs_text(const std::vector<MergeSemanticLayerSelectionInput>& inputs) {
  std::string out = "[";
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i) out += ',';
    if (!serialize_layer_selection_input(inputs[i], out)) return std::nullopt;
  }
  out += ']';
  return out;
}

}  // namespace kelvo::semantic_merge
