// The two small records that carry the spatial and structural context of a layer
// merge: a rectangle in canvas fractions, and one neighbouring item of the layer
// stack. Read from a JSON value in object form (keys matched exactly, unknown ones
// skipped, a repeated key keeping its last value) or array form (the values in
// declaration order, every one present); written as compact JSON text with every key,
// an absent value as null, or as a JSON value for an operation object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kelvo::analysis::psd {

// A rectangle in fractions of the canvas width and height.
struct AdapterLayerBounds {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const AdapterLayerBounds&) const = default;
};

struct SiblingContextHintItem {
  std::string item_type;  // "layer" or "group" when the core builds it; any text from outside
  std::optional<std::string> layer_id;
  std::optional<std::string> layer_name;
  std::optional<std::string> layer_label;
  std::optional<std::string> layer_kind;
  std::optional<AdapterLayerBounds> layer_bounds;
  std::optional<uint32_t> layer_coverage_pct;
  std::vector<std::string> group_path;
  std::optional<std::string> group_name;
  std::optional<AdapterLayerBounds> group_bounds;
  std::optional<uint32_t> group_coverage_pct;
  bool operator==(const SiblingContextHintItem&) const = default;
};

// Readers. Failures are the reader's messages: "missing field `x`", "invalid type:
// F, expected E", "invalid value: F, expected E", "invalid length N, expected E". A
// number of bounds is any JSON number made the nearest 32-bit float (beyond its
// range: infinite); a coverage is an integer from 0 to 4294967295 (50.0 is a type
// error). `record_name` names the bounds record in messages ("AdapterLayerBounds", or
// "MergeRegionRect" for the region merge's rectangles, read the same way).
Result<AdapterLayerBounds> read_adapter_layer_bounds(const nlohmann::json& value,
                                                     std::string_view record_name = "AdapterLayerBounds");
// Null gives none.
Result<std::optional<AdapterLayerBounds>> read_optional_adapter_layer_bounds(const nlohmann::json& value);
Result<SiblingContextHintItem> read_sibling_context_hint_item(const nlohmann::json& value);
// An array of items; the first that fails fails the list.
Result<std::vector<SiblingContextHintItem>> read_sibling_context_hint_items(const nlohmann::json& value);
// An optional unsigned 32-bit integer (null: none).
Result<std::optional<uint32_t>> json_number_to_u32(const nlohmann::json& value);

// How the readers' messages name a JSON value: "null", "integer `5`", "floating point
// `5.0`", "string \"x\"", "sequence", "map".
std::string json_value_description(const nlohmann::json& value);

// Compact JSON text: {"x":..,"y":..,"width":..,"height":..} with each finite float in
// its shortest 32-bit form (1 as 1.0), a non-finite one as null.
std::string adapter_layer_bounds_text(const AdapterLayerBounds& bounds);
// All eleven keys in declaration order, absent values as null.
std::string sibling_context_hint_item_text(const SiblingContextHintItem& item);

// The same records as JSON values for an operation object: each finite float widened
// exactly to 64 bits (its widening's digits show when it is written), a non-finite one
// null.
nlohmann::json adapter_layer_bounds_value(const AdapterLayerBounds& bounds);
nlohmann::json sibling_context_hint_item_value(const SiblingContextHintItem& item);

}  // namespace kelvo::analysis::psd
