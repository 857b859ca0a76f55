/*
 * Converts the two hint records from JSON and back. The internal readers throw HintRecordFailure
 * at the first value that does not fit, which lets them nest freely, and the public read functions
 * catch it and return its message as a failed Result. Writing goes two ways: the text functions
 * join the JSON by hand to control key order and float digits, while the value functions build
 * JSON objects to be placed inside others. A field added to a record has to be added to both
 * reading forms and both writers.
 */
#include "analysis/psd/merge_hint_records.h"

#include <cmath>
#include <limits>

#include "base/record_kit/json_writer.h"
#include "base/record_kit/read_error.h"

namespace kelvo::analysis::psd {
std::string json_value_description(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return kit::describe_bool(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return kit::describe_unsigned(v.get<uint64_t>());
    case nlohmann::json::value_t::number_integer: return kit::describe_signed(v.get<int64_t>());
    case nlohmann::json::value_t::number_float: return kit::describe_double(v.get<double>());
    case nlohmann::json::value_t::string: return kit::describe_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Covers the library's remaining types, binary and discarded values, which parsed JSON text
    // does not yield.
    default: return "value";
  }
}

namespace {

std::string described(const nlohmann::json& v) { return json_value_description(v); }

// Carries a finished message from any depth of the readers to the public function that catches it.
// Exceptions of other types are not caught there and pass through.
struct HintRecordFailure {
  std::string message;
};

float f32(const nlohmann::json& v) {
  // Integers and floats both pass, so 1 and 1.0 read alike; true, "1" and null are type errors.
  if (!v.is_number()) throw HintRecordFailure{kit::invalid_type(described(v), "f32")};
  return float(v.get<double>());
}

std::string text(const nlohmann::json& v) {
  if (!v.is_string()) throw HintRecordFailure{kit::invalid_type(described(v), "a string")};
  return v.get<std::string>();
}

std::optional<std::string> optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return text(v);
}

std::vector<std::string> texts(const nlohmann::json& v) {
  if (!v.is_array()) throw HintRecordFailure{kit::invalid_type(described(v), "a sequence")};
  std::vector<std::string> out;
  // The first element that is not a string ends the read, so no partial list is returned.
  for (const auto& e : v) out.push_back(text(e));
  return out;
}

std::optional<uint32_t> coverage(const nlohmann::json& v) {
  // Uses the public reader, so the messages are the same, and turns its error into the exception
  // the surrounding readers expect.
  auto r = json_number_to_u32(v);
  if (!r) throw HintRecordFailure{r.error()};
  return *r;
}

AdapterLayerBounds bounds(const nlohmann::json& v, std::string_view record_name) {
  const std::string expected = "struct " + std::string(record_name);
  AdapterLayerBounds out;
  if (v.is_array()) {
    // The length is settled before any element is read, so a wrong count is reported even when the
    // elements are bad too. Three values give "invalid length 3" with the struct and its 4
    // elements as the expectation, five give "fewer elements in array".
    if (v.size() < 4) throw HintRecordFailure{kit::invalid_length(v.size(), expected + " with 4 elements")};
    if (v.size() > 4) throw HintRecordFailure{kit::invalid_length(v.size(), "fewer elements in array")};
    // A braced list is evaluated left to right, so the first bad element is the one reported.
    return {f32(v[0]), f32(v[1]), f32(v[2]), f32(v[3])};
  }
  if (!v.is_object()) throw HintRecordFailure{kit::invalid_type(described(v), expected)};
  // The fields start at 0, which is also a legal value, so only these flags can tell a key that
  // was read from one that was absent.
  bool seen[4] = {false, false, false, false};
  // The library keeps object keys sorted, so when several values are bad the message is about the
  // first in alphabetical order, with "height" before "x".
  for (const auto& [key, value] : v.items()) {
    if (key == "x") out.x = f32(value), seen[0] = true;
    else if (key == "y") out.y = f32(value), seen[1] = true;
    else if (key == "width") out.width = f32(value), seen[2] = true;
    else if (key == "height") out.height = f32(value), seen[3] = true;
  }
  static constexpr const char* kKeys[4] = {"x", "y", "width", "height"};
  // Runs after all the values were read, so a bad value is reported ahead of a missing key.
  // Missing keys are named in declaration order: an empty object gives "missing field `x`".
  for (size_t i = 0; i < 4; ++i) {
    if (!seen[i]) throw HintRecordFailure{kit::missing_field(kKeys[i])};
  }
  return out;
}

std::optional<AdapterLayerBounds> optional_bounds(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return bounds(v, "AdapterLayerBounds");
}

SiblingContextHintItem item(const nlohmann::json& v) {
  static constexpr std::string_view kExpected = "struct SiblingContextHintItem";
  SiblingContextHintItem out;
  if (v.is_array()) {
    // The array form has no names to tell what was left out, so all eleven places must be filled,
    // with null for an absent optional. The indexes below follow the declaration order of the
    // struct.
    if (v.size() < 11) throw HintRecordFailure{kit::invalid_length(v.size(), std::string(kExpected) + " with 11 elements")};
    if (v.size() > 11) throw HintRecordFailure{kit::invalid_length(v.size(), "fewer elements in array")};
    out.item_type = text(v[0]);
    out.layer_id = optional_text(v[1]);
    out.layer_name = optional_text(v[2]);
    out.layer_label = optional_text(v[3]);
    out.layer_kind = optional_text(v[4]);
    out.layer_bounds = optional_bounds(v[5]);
    out.layer_coverage_pct = coverage(v[6]);
    out.group_path = texts(v[7]);
    out.group_name = optional_text(v[8]);
    out.group_bounds = optional_bounds(v[9]);
    out.group_coverage_pct = coverage(v[10]);
    return out;
  }
  if (!v.is_object()) throw HintRecordFailure{kit::invalid_type(described(v), kExpected)};
  // Only these two keys are required in object form; the other nine stay empty when absent or
  // null. An empty "groupPath" array is accepted, but null is a type error.
  bool item_type = false;
  bool group_path = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "itemType") out.item_type = text(value), item_type = true;
    else if (key == "layerId") out.layer_id = optional_text(value);
    else if (key == "layerName") out.layer_name = optional_text(value);
    else if (key == "layerLabel") out.layer_label = optional_text(value);
    else if (key == "layerKind") out.layer_kind = optional_text(value);
    else if (key == "layerBounds") out.layer_bounds = optional_bounds(value);
    else if (key == "layerCoveragePct") out.layer_coverage_pct = coverage(value);
    else if (key == "groupPath") out.group_path = texts(value), group_path = true;
    else if (key == "groupName") out.group_name = optional_text(value);
    else if (key == "groupBounds") out.group_bounds = optional_bounds(value);
    else if (key == "groupCoveragePct") out.group_coverage_pct = coverage(value);
  }
  // When both are missing, "itemType" is the one reported.
  if (!item_type) throw HintRecordFailure{kit::missing_field("itemType")};
  if (!group_path) throw HintRecordFailure{kit::missing_field("groupPath")};
  return out;
}

std::string float_text(float v) { return std::isfinite(v) ? kit::format_float(v) : "null"; }

// Dumping adds the quotes and escapes. The library's default is to throw on bytes that are not
// UTF-8, so the string must be valid UTF-8.
std::string string_text(const std::string& s) { return nlohmann::json(s).dump(); }

std::string optional_string_text(const std::optional<std::string>& s) { return s ? string_text(*s) : "null"; }

nlohmann::json optional_value(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nullptr; }

}  // namespace

Result<std::optional<uint32_t>> json_number_to_u32(const nlohmann::json& v) {
  // Null is a success that holds no number, which callers must keep apart from a failure.
  if (v.is_null()) return std::optional<uint32_t>{};
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    // Checked before narrowing, since 4294967296 would otherwise wrap to 0.
    if (n > std::numeric_limits<uint32_t>::max()) return failure(kit::invalid_value(described(v), "u32"));
    return std::optional<uint32_t>(uint32_t(n));
  }
  // The library also calls unsigned values integers, so the unsigned branch has to come first. It
  // parses non-negative integers as unsigned, so from parsed text only negatives arrive here: -1
  // is an invalid value, while 50.0 goes on to the type error below.
  if (v.is_number_integer()) return failure(kit::invalid_value(described(v), "u32"));
  return failure(kit::invalid_type(described(v), "u32"));
}

Result<AdapterLayerBounds> read_adapter_layer_bounds(const nlohmann::json& value, std::string_view record_name) {
  try {
    return bounds(value, record_name);
  } catch (HintRecordFailure& f) {
    // The failure is caught by non-const reference so that its message can be moved out instead of
    // copied.
    return failure(std::move(f.message));
  }
}

Result<std::optional<AdapterLayerBounds>> read_optional_adapter_layer_bounds(const nlohmann::json& value) {
  try {
    return optional_bounds(value);
  } catch (HintRecordFailure& f) {
    return failure(std::move(f.message));
  }
}

Result<SiblingContextHintItem> read_sibling_context_hint_item(const nlohmann::json& value) {
  try {
    return item(value);
  } catch (HintRecordFailure& f) {
    return failure(std::move(f.message));
  }
}

Result<std::vector<SiblingContextHintItem>> read_sibling_context_hint_items(const nlohmann::json& value) {
  try {
    // Thrown although it is at the top level, so that the one handler below serves both this and a
    // failing element. The message does not say which element failed.
    if (!value.is_array()) throw HintRecordFailure{kit::invalid_type(described(value), "a sequence")};
    std::vector<SiblingContextHintItem> out;
    for (const auto& element : value) out.push_back(item(element));
    return out;
  } catch (HintRecordFailure& f) {
    return failure(std::move(f.message));
  }
}

std::string adapter_layer_bounds_text(const AdapterLayerBounds& b) {
  // Joined by hand because a dumped object would list "height" first and write the floats as
  // 64-bit numbers, 0.1 becoming 0.10000000149011612.
  return "{\"x\":" + float_text(b.x) + ",\"y\":" + float_text(b.y) + ",\"width\":" + float_text(b.width) +
         ",\"height\":" + float_text(b.height) + "}";
}

std::string sibling_context_hint_item_text(const SiblingContextHintItem& i) {
  auto bounds_text = [](const std::optional<AdapterLayerBounds>& b) {
    return b ? adapter_layer_bounds_text(*b) : std::string("null");
  };
  auto u32_text = [](const std::optional<uint32_t>& n) { return n ? std::to_string(*n) : std::string("null"); };
  // The keys must be spelled as item() matches them, or the record would not read back. Absent
  // values are written as null, which the optional readers take as none.
  return "{\"itemType\":" + string_text(i.item_type) + ",\"layerId\":" + optional_string_text(i.layer_id) +
         ",\"layerName\":" + optional_string_text(i.layer_name) + ",\"layerLabel\":" +
         optional_string_text(i.layer_label) + ",\"layerKind\":" + optional_string_text(i.layer_kind) +
         ",\"layerBounds\":" + bounds_text(i.layer_bounds) + ",\"layerCoveragePct\":" +
         u32_text(i.layer_coverage_pct) + ",\"groupPath\":" + nlohmann::json(i.group_path).dump() +
         ",\"groupName\":" + optional_string_text(i.group_name) + ",\"groupBounds\":" + bounds_text(i.group_bounds) +
         ",\"groupCoveragePct\":" + u32_text(i.group_coverage_pct) + "}";
}

nlohmann::json adapter_layer_bounds_value(const AdapterLayerBounds& b) {
  // A NaN put into a JSON value would stay a float in memory and turn into null only when dumped,
  // so null is stored at once for code that inspects the object.
  auto widened = [](float v) { return std::isfinite(v) ? nlohmann::json(double(v)) : nlohmann::json(nullptr); };
  return {{"x", widened(b.x)}, {"y", widened(b.y)}, {"width", widened(b.width)}, {"height", widened(b.height)}};
}

nlohmann::json sibling_context_hint_item_value(const SiblingContextHintItem& i) {
  auto bounds_value = [](const std::optional<AdapterLayerBounds>& b) {
    return b ? adapter_layer_bounds_value(*b) : nlohmann::json(nullptr);
  };
  auto u32_value = [](const std::optional<uint32_t>& n) { return n ? nlohmann::json(*n) : nlohmann::json(nullptr); };
  // A braced list whose elements are all pairs starting with a string becomes a JSON object. Its
  // keys are kept sorted, so the order written here does not show in the output, unlike in the
  // text form.
  return {{"itemType", i.item_type},
          {"layerId", optional_value(i.layer_id)},
          {"layerName", optional_value(i.layer_name)},
          {"layerLabel", optional_value(i.layer_label)},
          {"layerKind", optional_value(i.layer_kind)},
          {"layerBounds", bounds_value(i.layer_bounds)},
          {"layerCoveragePct", u32_value(i.layer_coverage_pct)},
          {"groupPath", i.group_path},
          {"groupName", optional_value(i.group_name)},
          {"groupBounds", bounds_value(i.group_bounds)},
          {"groupCoveragePct", u32_value(i.group_coverage_pct)}};
}

}  // namespace kelvo::analysis::psd
