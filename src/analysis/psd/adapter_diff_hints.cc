/*
 * Compares a document's current adapter hints with those stored for its predecessor and appends
 * what changed as further hint objects. compute_adapter_diff_hints builds the current list, reads
 * both lists back into analyses and hands them to diff_psd_text_fonts_assets, which runs the
 * snippet, layer and font/asset comparisons in that order over one shared HintList. A comparison
 * returns true once that list is full and the later ones are then skipped, so the order decides
 * which hints survive the cap. Hint fields are string views: the strings behind them must live
 * until the push has copied them into JSON.
 */
#include "analysis/psd/adapter_diff_hints.h"

#include <set>
#include <unordered_set>

#include "analysis/psd/adapter_hint_list.h"
#include "analysis/psd/adapter_hint_operations.h"
#include "base/json_object_list.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::analysis::psd {
namespace {

constexpr size_t kDiffPreviewChars = 44;
// Two bytes in UTF-8, so trimmed_part compares it as a string and not through is_separator_byte.
constexpr std::string_view kMiddleDot = "\xC2\xB7";

// These ASCII bytes do not occur inside a multi-byte UTF-8 character, so testing single bytes
// cannot cut one in half.
bool is_separator_byte(char c) { return c == ',' || c == '/' || c == ';' || c == '|'; }

// `part` without blanks and the separators ",", "/", ";", "·", "|" at both ends; when
// nothing would be left, trimmed of blanks alone.
std::string trimmed_part(std::string_view part) {
  std::string_view r = part;
  // Each pass trims blanks and takes at most one separator off each end, until a pass changes
  // nothing; r only shrinks, so comparing contents is enough to see that. For ", / new ;" the
  // passes leave " / new ", then " new", then "new".
  for (std::string_view before; before != r;) {
    before = r;
    r = trim_unicode_whitespace(r);
    if (!r.empty() && is_separator_byte(r.front())) r.remove_prefix(1);
    else if (r.starts_with(kMiddleDot)) r.remove_prefix(kMiddleDot.size());
    // Emptiness is tested again because the front step may have taken the last byte, as it does
    // for ",".
    if (!r.empty() && is_separator_byte(r.back())) r.remove_suffix(1);
    else if (r.ends_with(kMiddleDot)) r.remove_suffix(kMiddleDot.size());
  }
  // With "Sale" turned into "Sale," the part is "," and not empty, since classify_text_change
  // takes an empty part to mean that neither end matched.
  if (r.empty()) return std::string(trim_unicode_whitespace(part));
  return std::string(r);
}

// The part `longer` has beyond `shorter` at its end, else at its start; empty when
// neither holds it or the part is blank.
std::string extra_part(std::string_view longer, std::string_view shorter) {
  std::string p;
  // The end is tried first: for "aba" over "a" the part is "ba", not "ab".
  if (longer.starts_with(shorter)) p = trimmed_part(longer.substr(shorter.size()));
  if (p.empty() && longer.ends_with(shorter)) p = trimmed_part(longer.substr(0, longer.size() - shorter.size()));
  return p;
}

bool is_text_kind(std::string_view kind) { return ascii_equal_ignoring_case(trim_unicode_whitespace(kind), "text"); }

std::string lower_group_path_text(const std::vector<std::string>& group_path) {
  std::string out;
  for (const std::string& name : group_path) {
    const std::string_view trimmed = trim_unicode_whitespace(name);
    if (trimmed.empty()) continue;
    // The slash depends on what was written, not on the index, so a dropped blank name leaves no
    // double slash: "Hero", " ", "CTA" give "hero/cta".
    if (!out.empty()) out.push_back('/');
    out += ascii_lower(trimmed);
  }
  return out;
}

// Pushes and tells whether the comparison must stop (the list is full).
struct HintList {
  std::string_view adapter_type;
  std::vector<nlohmann::json> list;

  bool push(AdapterDiffHintFields fields) {
    // Set here for every hint, so callers leave adapter_type out of their fields.
    fields.adapter_type = adapter_type;
    push_adapter_diff_hint(list, fields);
    // True already after the push that fills the list; that 24th hint is kept.
    return list.size() >= kAdapterDiffHintsMax;
  }
};

bool snippet_hints(HintList& out, const PsdLayerAnalysis& cur, const PsdLayerAnalysis& prev) {
  const auto [added, removed] = string_list_difference(cur.text_snippets, prev.text_snippets, false);
  // One snippet gone and one new are taken as a single edited text. "Sale" against "Sale, today"
  // gives one "added" hint showing "today", not an addition and a removal.
  if (added.size() == 1 && removed.size() == 1) {
    const TextChange c = classify_text_change(removed[0], added[0]);
    const std::string label = c.label + " · " + short_text_preview(c.text);
    return out.push({.change = c.change,
                     .target_kind = "text",
                     .target_key = c.target_key,
                     .label = label,
                     .before = c.before ? std::optional<std::string_view>(*c.before) : std::nullopt,
                     .after = c.after ? std::optional<std::string_view>(*c.after) : std::nullopt});
  }
  // With other counts nothing tells which old text belongs to which new one, so each is reported
  // by itself: two added and one removed give three hints.
  for (const std::string& s : added) {
    const std::string key = "text:" + s;
    const std::string label = "텍스트 추가 · " + short_text_preview(s);
    if (out.push({.change = "added", .target_kind = "text", .target_key = key, .label = label, .after = s}))
      return true;
  }
  for (const std::string& s : removed) {
    const std::string key = "text:" + s;
    const std::string label = "텍스트 제거 · " + short_text_preview(s);
    if (out.push({.change = "removed", .target_kind = "text", .target_key = key, .label = label, .before = s}))
      return true;
  }
  return false;
}

// An added (or removed) layer: a text layer or another one.
bool presence_hint(HintList& out, const std::string& key, const PsdLayerHint& layer, bool added) {
  const std::string p = short_text_preview(layer.layer_label);
  const bool text = is_text_kind(layer.kind);
  const std::string label = std::string(text ? "텍스트 " : "레이어 ") + (added ? "추가 · " : "제거 · ") + p;
  // before and after start unset; only the side on which the layer exists is filled below, after
  // for an added layer and before for a removed one.
  AdapterDiffHintFields fields{.change = added ? "added" : "removed",
                               .target_kind = text ? "text_layer" : "layer",
                               .target_key = key,
                               .label = label,
                               .layer_id = layer.layer_id,
                               .layer_name = layer.layer_name};
  (added ? fields.after : fields.before) = p;
  return out.push(fields);
}

// A layer under one key in both versions.
bool common_hint(HintList& out, const std::string& key, const PsdLayerHint& cur, const PsdLayerHint& prev) {
  // The shortened previews are compared, not the full labels, so labels that differ only in
  // spacing or past the cut count as equal and fall through to the colour test.
  const std::string pc = short_text_preview(cur.layer_label);
  const std::string pp = short_text_preview(prev.layer_label);
  AdapterDiffHintFields fields{.target_key = key, .layer_id = cur.layer_id, .layer_name = cur.layer_name};
  std::string label;
  if (pc == pp) {
    // A colour known on one side only is no change; both must be present and differ.
    if (!cur.color_hex || !prev.color_hex || *cur.color_hex == *prev.color_hex) return false;
    label = "색상 변경 · " + pc + " · " + *prev.color_hex + " → " + *cur.color_hex;
    fields.change = "modified";
    fields.target_kind = "color";
    fields.before = *prev.color_hex;
    fields.after = *cur.color_hex;
  } else if (is_text_kind(cur.kind) || is_text_kind(prev.kind)) {
    // It is enough that one of the two versions is a text layer.
    label = "텍스트 수정 · " + pc;
    fields.change = "modified";
    fields.target_kind = "text_layer";
    fields.before = pp;
    fields.after = pc;
  } else {
    label = "레이어 이름 변경 · " + pp + " → " + pc;
    fields.change = "renamed";
    fields.target_kind = "layer";
    fields.before = pp;
    fields.after = pc;
  }
  // Assigned last because the field is a view: taken before label got its final text, it could
  // point at a stale buffer.
  fields.label = label;
  return out.push(fields);
}

bool layer_diff_hints(HintList& out, const PsdLayerAnalysis& cur, const PsdLayerAnalysis& prev) {
  // Both indexes point into the layer vectors of cur and prev, which must stay unchanged while
  // they are used.
  const IndexedPsdLayers now = index_psd_layers_by_key(cur.layers);
  const IndexedPsdLayers before = index_psd_layers_by_key(prev.layers);
  // Walks keys and not by_key, since the map is sorted by key while keys follows the order of the
  // layers.
  for (const std::string& key : now.keys) {
    if (!before.by_key.contains(key) && presence_hint(out, key, *now.by_key.at(key), true)) return true;
  }
  for (const std::string& key : before.keys) {
    if (!now.by_key.contains(key) && presence_hint(out, key, *before.by_key.at(key), false)) return true;
  }
  // Keys missing from the older version were handled as additions above, so only shared ones are
  // compared here.
  for (const std::string& key : now.keys) {
    const auto it = before.by_key.find(key);
    if (it != before.by_key.end() && common_hint(out, key, *now.by_key.at(key), *it->second)) return true;
  }
  return false;
}

bool font_and_asset_hints(HintList& out, const PsdLayerAnalysis& cur, const PsdLayerAnalysis& prev) {
  // Only the first half of the difference is used, so a removed font or asset gives no hint.
  // Binding the loop to .first keeps the whole returned pair alive until the loop ends.
  for (const std::string& f : string_list_difference(cur.fonts, prev.fonts, false).first) {
    const std::string key = "font:" + f;
    const std::string label = "폰트 · " + f;
    if (out.push({.change = "added", .target_kind = "font", .target_key = key, .label = label, .after = f}))
      return true;
  }
  for (const std::string& a : string_list_difference(cur.linked_assets, prev.linked_assets, false).first) {
    // The key holds the full path while label and after show the short form, so two assets with
    // the same short form still have different keys.
    const std::string key = "asset:" + a;
    const std::string shown = linked_asset_display_path(a);
    const std::string label = "링크 에셋 · " + shown;
    if (out.push({.change = "added", .target_kind = "asset", .target_key = key, .label = label, .after = shown}))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<nlohmann::json>> compute_adapter_diff_hints(
    std::string_view file_name, std::string_view bytes, const std::optional<std::vector<std::string>>& fonts,
    const std::optional<std::vector<std::string>>& linked_assets,
    const std::optional<std::vector<nlohmann::json>>& previous) {
  auto list = adapter_hint_list(file_name, bytes, fonts, linked_assets);
  if (!list) return std::nullopt;
  if (previous) {
    // The current list is read back too, so that both sides have passed the same trimming,
    // defaults and limits and differ only where the stored operations do.
    const auto cur = adapter_hints_from_operations(file_name, *list);
    // The predecessor's list may end in diff hints of its own; the reader has no branch for their
    // opType and passes over them.
    const auto prev = adapter_hints_from_operations(file_name, *previous);
    if (cur && prev) {
      std::vector<nlohmann::json> diff = diff_psd_text_fonts_assets(*cur, *prev);
      list->insert(list->end(), std::make_move_iterator(diff.begin()), std::make_move_iterator(diff.end()));
    }
  }
  // The list was bounded before the diff was appended, so the joined list is bounded once more.
  return json_object_list_bounded(std::move(*list));
}

std::vector<nlohmann::json> diff_psd_text_fonts_assets(const PsdLayerAnalysis& current,
                                                       const PsdLayerAnalysis& previous) {
  if (current.adapter_type.empty() || previous.adapter_type.empty() ||
      current.adapter_type != previous.adapter_type)
    return {};
  HintList out{current.adapter_type, {}};
  // The last result is dropped because no comparison follows it.
  if (!snippet_hints(out, current, previous) && !layer_diff_hints(out, current, previous))
    font_and_asset_hints(out, current, previous);
  // A member of a local is not moved implicitly on return; without std::move the list would be
  // copied.
  return std::move(out.list);
}

void push_adapter_diff_hint(std::vector<nlohmann::json>& list, const AdapterDiffHintFields& fields) {
  // HintList stops by itself at the cap; this guard holds it for direct callers as well.
  if (list.size() > kAdapterDiffHintsMax - 1) return;
  nlohmann::json op = {{"schema", 1},
                       {"opType", "adapter_diff_hint"},
                       {"source", "psd_adapter"},
                       {"adapterType", fields.adapter_type},
                       {"change", fields.change},
                       {"targetKind", fields.target_kind},
                       {"targetKey", fields.target_key},
                       {"label", fields.label}};
  // A missing or blank value leaves its key out of the object instead of writing null.
  const auto optional = [&op](const char* key, const std::optional<std::string_view>& value) {
    if (value && !trim_unicode_whitespace(*value).empty()) op[key] = *value;
  };
  optional("layerId", fields.layer_id);
  optional("layerName", fields.layer_name);
  optional("before", fields.before);
  optional("after", fields.after);
  list.push_back(std::move(op));
}

TextChange classify_text_change(std::string_view before, std::string_view after) {
  const std::string b(trim_unicode_whitespace(before));
  const std::string a(trim_unicode_whitespace(after));
  const auto added = [](std::string p) { return TextChange{"added", "텍스트 추가", "text:add", p, std::nullopt, p}; };
  const auto removed = [](std::string p) {
    return TextChange{"removed", "텍스트 제거", "text:remove", p, p, std::nullopt};
  };
  if (b.empty() && !a.empty()) return added(a);
  if (!b.empty() && a.empty()) return removed(b);
  // Lengths are in bytes. "Sale" to "Big Sale" adds "Big"; "Summer sale" to "Summer big sale"
  // matches at neither end and falls through to the replacement, as do texts of equal length.
  if (!b.empty() && a.size() > b.size()) {
    if (std::string p = extra_part(a, b); !p.empty()) return added(std::move(p));
  } else if (!a.empty() && a.size() < b.size()) {
    if (std::string p = extra_part(b, a); !p.empty()) return removed(std::move(p));
  }
  // Two blank texts also end here, as a replacement with empty strings.
  return TextChange{"modified", "텍스트 변경", "text:replace", a, b, a};
}

std::pair<std::vector<std::string>, std::vector<std::string>> string_list_difference(
    const std::vector<std::string>& a, const std::vector<std::string>& b, bool wide) {
  const size_t cap = wide ? kStringListDifferenceWideMax : kStringListDifferenceMax;
  // The set holds views into the caller's strings, which outlive it because both lists are
  // parameters of the enclosing call.
  const auto trimmed_set = [](const std::vector<std::string>& list) {
    std::unordered_set<std::string_view> set;
    for (const std::string& s : list) {
      const std::string_view t = trim_unicode_whitespace(s);
      if (!t.empty()) set.insert(t);
    }
    return set;
  };
  const auto missing = [cap](const std::vector<std::string>& from, const std::unordered_set<std::string_view>& other) {
    std::vector<std::string> out;
    for (const std::string& s : from) {
      // The cap counts entries written, not entries looked at. Repeats within `from` are not
      // merged, so each copy takes a place.
      if (out.size() >= cap) break;
      const std::string_view t = trim_unicode_whitespace(s);
      if (!t.empty() && !other.contains(t)) out.emplace_back(t);
    }
    return out;
  };
  return {missing(a, trimmed_set(b)), missing(b, trimmed_set(a))};
}

std::string psd_layer_signature(const PsdLayerHint& layer) {
  std::string out = lower_group_path_text(layer.group_path);
  out += '|';
  out += ascii_lower(trim_unicode_whitespace(layer.layer_name));
  out += '|';
  out += layer.kind;
  // A coordinate of 0.25 becomes 250, and so does 0.2501, so such small drifts leave the signature
  // unchanged.
  for (float v : {layer.bounds.x, layer.bounds.y, layer.bounds.width, layer.bounds.height}) {
    out += '|';
    out += std::to_string(psd_round_i32(v * 1000.0f));
  }
  return out;
}

std::string psd_layer_key(const PsdLayerHint& layer) {
  const std::string_view id = trim_unicode_whitespace(layer.layer_id);
  // An id key survives renaming and moving, which lets common_hint see the change.
  if (!id.empty()) return "id:" + std::string(id);
  const std::string groups = lower_group_path_text(layer.group_path);
  if (!groups.empty()) return "stack:" + groups + ":" + std::to_string(layer.stack_index);
  // This key contains name and bounds, so a renamed or moved layer no longer matches itself and
  // shows up as one added and one removed.
  return "legacy:" + psd_layer_signature(layer);
}

IndexedPsdLayers index_psd_layers_by_key(const std::vector<PsdLayerHint>& layers) {
  IndexedPsdLayers index;
  for (const PsdLayerHint& layer : layers) {
    std::string key = psd_layer_key(layer);
    // emplace leaves an existing entry alone, so the first layer under a key wins and keys gains
    // no duplicate. The stored pointers are valid only as long as `layers` is neither changed nor
    // destroyed.
    if (index.by_key.emplace(key, &layer).second) index.keys.push_back(std::move(key));
  }
  return index;
}

std::string short_text_preview(std::string_view text) {
  std::string joined;
  // Runs of blanks are collapsed before shortening, so they do not use up the character limit.
  for (std::string_view word : split_unicode_whitespace(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  return shorten_with_ellipsis(joined, kDiffPreviewChars);
}

}  // namespace kelvo::analysis::psd
