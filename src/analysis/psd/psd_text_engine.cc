#include "analysis/psd/psd_text_engine.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "analysis/psd/engine_data_tokens.h"
#include "analysis/psd/psd_tagged_blocks.h"
#include "base/unicode_classes.h"
#include "base/utf8.h"

namespace kelvo::analysis::psd {
namespace {

constexpr size_t kEngineItemCap = 2097152;
constexpr size_t kFallbackItemCap = 512;
constexpr size_t kFallbackWindowBytes = 768;
constexpr size_t kEngineSnippetMaxChars = 96;
constexpr size_t kEngineSnippetCutChars = 93;

// engine_data_token reading no further than the budget allows; the bytes it went
// through are spent (all that it could reach when it read nothing).
std::optional<EngineToken> budgeted_token(std::string_view item, size_t start, EngineScanBudget& budget) {
  const uint64_t room = std::min<uint64_t>(item.size() - start, budget.left());
  const size_t limit = start + static_cast<size_t>(room);
  auto token = engine_data_token(item.substr(0, limit), start);
  budget.take(token ? token->end - start : limit - start);
  return token;
}

// The plausible "/Name" strings of a "/FontSet" array, in order (repeats kept).
std::vector<std::string> font_set_names(std::string_view set, EngineScanBudget& budget) {
  static constexpr std::string_view kKey = "/Name";
  std::vector<std::string> names;
  size_t at = set.find(kKey);
  while (at != std::string_view::npos && budget.left() > 0) {
    const size_t after = at + kKey.size();
    auto token = budgeted_token(set, after, budget);
    size_t next = after;
    if (token) {
      if (is_plausible_font_name(token->text)) names.push_back(std::move(token->text));
      next = token->end;
    }
    at = set.find(kKey, next);
  }
  return names;
}

// The style run's array: the first "/RunArray" after "/StyleRun" (a paragraph run's,
// which names no font, comes first in Photoshop's engine data), else the first.
std::optional<std::string_view> style_run_array(std::string_view item) {
  const size_t style_run = item.find("/StyleRun");
  if (style_run != std::string_view::npos) {
    if (auto array = engine_data_bracket_after(item.substr(style_run), "/RunArray")) return array;
  }
  return engine_data_bracket_after(item, "/RunArray");
}

// The "/Font" indices of a run array, in order.
std::vector<uint64_t> run_font_indices(std::string_view runs) {
  static constexpr std::string_view kKey = "/Font";
  std::vector<uint64_t> indices;
  size_t at = runs.find(kKey);
  while (at != std::string_view::npos) {
    size_t i = at + kKey.size();
    while (i < runs.size() && is_engine_data_space(runs[i])) ++i;
    if (i >= runs.size()) break;
    const size_t digits = i;
    uint64_t value = 0;
    bool fits = true;
    while (i < runs.size() && runs[i] >= '0' && runs[i] <= '9') {
      const uint64_t digit = uint64_t(runs[i] - '0');
      if (value > (UINT64_MAX - digit) / 10) fits = false;
      value = value * 10 + digit;
      ++i;
    }
    if (i > digits && fits) indices.push_back(value);
    at = runs.find(kKey, i > digits ? i : digits + 1);
  }
  return indices;
}

// The fonts one item's "/FontSet" gives: those the run indices choose, else all.
std::vector<std::string> item_fonts(std::string_view item, EngineScanBudget& budget) {
  const auto set = engine_data_bracket_after(item, "/FontSet");
  if (!set) return {};
  std::vector<std::string> names = font_set_names(*set, budget);
  if (names.empty()) return {};
  std::vector<std::string> chosen;
  if (const auto runs = style_run_array(item)) {
    std::set<std::string_view> seen;
    for (uint64_t k : run_font_indices(*runs)) {
      if (k < names.size() && seen.insert(names[k]).second) chosen.push_back(names[k]);
    }
  }
  return chosen.empty() ? names : chosen;
}

// The names near a block's descriptor keys, for a block whose engine data gave none.
void fallback_fonts(std::string_view data, EngineScanBudget& budget, std::set<std::string>& fonts) {
  static constexpr std::array<std::string_view, 4> kPatterns = {"fontName", "FontName", "fontPostScriptName",
                                                               "FntN"};
  for (std::string_view pattern : kPatterns) {
    for (size_t m = data.find(pattern); m != std::string_view::npos; m = data.find(pattern, m + 1)) {
      const std::string_view window = data.substr(m, pattern.size() + kFallbackWindowBytes);
      if (!budget.take(window.size())) return;
      for (std::string_view item : psd_text_items(window, kFallbackItemCap, budget)) {
        if (!is_valid_utf8(item)) continue;
        std::string_view name = trim_unicode_whitespace(item);
        while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
        if (is_plausible_font_name(name)) fonts.emplace(name);
      }
    }
  }
}

// The snippet of a "/Text" string, or none when it says nothing.
std::optional<std::string> make_snippet(std::string_view text) {
  std::string joined;
  for (std::string_view piece : split_unicode_whitespace(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  if (utf8_char_count(joined) > kEngineSnippetMaxChars) {
    joined = std::string(utf8_first_chars(joined, kEngineSnippetCutChars)) + "...";
  }
  const size_t chars = utf8_char_count(joined);
  if (chars < 2 || chars > kEngineSnippetMaxChars) return std::nullopt;
  if (!utf8_has_char(joined, &is_unicode_letter_or_number)) return std::nullopt;
  return joined;
}

// The snippets of one text block, in order of first appearance, at most 64.
std::vector<std::string> block_snippets(std::string_view data, EngineScanBudget& budget) {
  static constexpr std::string_view kKey = "/Text";
  std::vector<std::string> snippets;
  std::set<std::string> seen;
  for (std::string_view item : psd_text_items(data, kEngineItemCap, budget)) {
    if (item.size() < 5) continue;
    size_t at = item.find(kKey);
    while (at != std::string_view::npos && snippets.size() < kPsdSnippetsMax && budget.left() > 0) {
      const size_t after = at + kKey.size();
      auto token = budgeted_token(item, after, budget);
      size_t next = after;
      if (token) {
        if (auto snippet = make_snippet(token->text); snippet && seen.insert(*snippet).second) {
          snippets.push_back(std::move(*snippet));
        }
        next = token->end;
      }
      at = item.find(kKey, next);
    }
    if (snippets.size() >= kPsdSnippetsMax) break;
  }
  return snippets;
}

}  // namespace

std::vector<std::string> psd_document_fonts(std::string_view document) {
  std::set<std::string> fonts;
  EngineScanBudget budget;
  walk_psd_tagged_blocks(document, [&](const PsdTaggedBlock& block) {
    if (!is_psd_text_block_key(block.key)) return true;
    bool found = false;
    for (std::string_view item : psd_text_items(block.data, kEngineItemCap, budget)) {
      if (item.size() < 8 || item.find("/FontSet") == std::string_view::npos) continue;
      for (std::string& name : item_fonts(item, budget)) {
        fonts.insert(std::move(name));
        found = true;
      }
    }
    if (!found) fallback_fonts(block.data, budget, fonts);
    return fonts.size() < kPsdFontsMax;
  });
  std::vector<std::string> out(fonts.begin(), fonts.end());
  if (out.size() > kPsdFontsMax) out.resize(kPsdFontsMax);
  return out;
}

std::vector<std::string> psd_text_layer_snippets(std::string_view document) {
  std::set<std::string> snippets;
  EngineScanBudget budget;
  walk_psd_tagged_blocks(document, [&](const PsdTaggedBlock& block) {
    if (!is_psd_text_block_key(block.key)) return true;
    for (std::string& snippet : block_snippets(block.data, budget)) {
      if (snippets.size() >= kPsdSnippetsMax) break;
      snippets.insert(std::move(snippet));
    }
    return true;
  });
  return {snippets.begin(), snippets.end()};
}

std::vector<std::string> psd_unicode_layer_names(std::string_view document) {
  std::set<std::string> names;
  // The blocks of one layer record lie back to back; the next record's fixed fields
  // (or anything else that is not a block) end it. Photoshop writes a text layer's
  // "TySh" before its "luni", other writers after it: either way the name is its own.
  std::optional<std::string> record_name;
  bool record_has_text = false;
  const char* record_end = nullptr;
  bool record_end_odd = false;
  auto end_record = [&] {
    if (record_has_text && record_name) {
      const std::string_view trimmed = trim_unicode_whitespace(*record_name);
      if (!trimmed.empty()) names.emplace(trimmed);
    }
    record_name.reset();
    record_has_text = false;
  };
  walk_psd_tagged_blocks(document, [&](const PsdTaggedBlock& block) {
    const char* start = block.key.data() - 4;
    if (start != record_end && !(record_end_odd && start == record_end + 1)) end_record();
    record_end = block.data.data() + block.data.size();
    record_end_odd = block.data.size() % 2 == 1;
    if (block.key == "luni" && block.data.size() >= 4) {
      const uint64_t count = psd_read_be32(block.data.data());
      if (count >= 1 && 4 + 2 * count <= block.data.size()) {
        std::string name = psd_utf16be_lossy(block.data.substr(4, 2 * count));
        while (!name.empty() && name.back() == '\0') name.pop_back();
        record_name = std::move(name);
      }
    } else if (is_psd_text_block_key(block.key)) {
      record_has_text = true;
    }
    return true;
  });
  end_record();
  return {names.begin(), names.end()};
}

}  // namespace kelvo::analysis::psd
