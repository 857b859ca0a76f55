#include "analysis/text_compare.h"

#include <algorithm>
#include <map>

#include "analysis/line_diff.h"
#include "analysis/office_text_extract.h"
#include "analysis/text_comparable_file.h"
#include "base/json_object_list.h"
#include "base/utf8.h"

namespace kelvo::analysis {
namespace {

std::string_view location_prefix(std::string_view kind) {
  if (kind == "sheet") return "셀";
  if (kind == "slide") return "텍스트";
  return "줄";
}

std::string join_lines(const std::vector<std::string>& lines) {
  size_t size = lines.size();
  for (const auto& line : lines) size += line.size();
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// The trimmed, non-blank lines among positions [from, to) of `lines` that exist.
std::vector<std::string> context_lines(const std::vector<std::string>& lines, int64_t from, int64_t to) {
  std::vector<std::string> out;
  for (int64_t p = std::max<int64_t>(from, 0); p < to && p < static_cast<int64_t>(lines.size()); ++p) {
    const std::string_view trimmed = trim_unicode_whitespace(lines[static_cast<size_t>(p)]);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// The hunks of one container: its removed and added lines in text order, at most 48.
std::vector<TextCompareHunk> container_hunks(const std::string& id, std::string_view prefix,
                                             const std::vector<std::string>& before_lines,
                                             const std::vector<std::string>& after_lines) {
  const std::string before_text = join_lines(before_lines);
  const std::string after_text = join_lines(after_lines);
  const LineDiff diff = line_diff(before_text, after_text, kMaxHunksPerContainer);
  std::vector<TextCompareHunk> hunks;
  size_t i = 0, j = 0;
  auto hunk = [&](bool removed, std::string_view line, const std::vector<std::string>& side, size_t p) {
    TextCompareHunk h;
    h.kind = removed ? "remove" : "add";
    h.container_id = id;
    h.location_label = std::string(prefix) + " " + std::to_string(p + 1);
    (removed ? h.left_text : h.right_text) = std::string(line);
    const auto at = static_cast<int64_t>(p);
    h.context_before = context_lines(side, at - 2, at);
    h.context_after = context_lines(side, at + 1, at + 3);
    hunks.push_back(std::move(h));
  };
  for (const LineRun& run : diff.runs) {
    if (hunks.size() >= kMaxHunksPerContainer) break;
    switch (run.kind) {
      case LineRunKind::unchanged:
        i += run.count;
        j += run.count;
        break;
      case LineRunKind::removed:
        for (size_t n = 0; n < run.count && hunks.size() < kMaxHunksPerContainer; ++n, ++i)
          hunk(true, diff.before_lines[run.first + n], before_lines, i);
        break;
      case LineRunKind::added:
        for (size_t n = 0; n < run.count && hunks.size() < kMaxHunksPerContainer; ++n, ++j)
          hunk(false, diff.after_lines[run.first + n], after_lines, j);
        break;
    }
  }
  return hunks;
}

}  // namespace

std::optional<TextCompareResult> text_compare_result(std::string_view file_name, std::string_view before,
                                                     std::string_view after) {
  if (!is_text_comparable_file(file_name)) return std::nullopt;
  const std::optional<DocumentText> left = office_text_containers(file_name, before);
  if (!left) return std::nullopt;
  const std::optional<DocumentText> right = office_text_containers(file_name, after);
  if (!right) return std::nullopt;

  // By id; a later container replaces an earlier one with the same id. The map's order
  // is the comparison order (ascending bytes).
  std::map<std::string, std::pair<const DocumentTextContainer*, const DocumentTextContainer*>> by_id;
  for (const auto& c : left->containers) by_id[c.id].first = &c;
  for (const auto& c : right->containers) by_id[c.id].second = &c;

  TextCompareResult result;
  result.format = left->format;
  result.granularity = left->granularity;
  static const std::vector<std::string> kNoLines;
  size_t compared = 0;
  for (const auto& [id, pair] : by_id) {
    if (compared++ >= kMaxCompareContainers) break;
    const auto [old_c, new_c] = pair;
    const DocumentTextContainer& shown = new_c ? *new_c : *old_c;
    std::vector<TextCompareHunk> hunks = container_hunks(
        id, location_prefix(shown.kind), old_c ? old_c->lines : kNoLines, new_c ? new_c->lines : kNoLines);
    result.containers.push_back({id, shown.label, shown.kind, static_cast<uint32_t>(hunks.size())});
    for (const auto& h : hunks) (h.kind == "add" ? result.stats.added : result.stats.removed) += 1;
    if (!hunks.empty()) result.stats.containers_with_changes += 1;
    std::move(hunks.begin(), hunks.end(), std::back_inserter(result.hunks));
    if (result.hunks.size() >= kMaxCompareHunks) {
      result.hunks.resize(kMaxCompareHunks);
      break;
    }
  }
  return result;
}

std::string text_change_snippet(std::string_view text) {
  std::string joined;
  for (std::string_view piece : split_unicode_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return shorten_with_ellipsis(joined, kTextChangeSnippetChars);
}

std::optional<std::vector<nlohmann::json>> text_change_operations(std::string_view file_name,
                                                                  std::string_view before,
                                                                  std::string_view after) {
  if (!is_text_comparable_file(file_name) || before.empty() || after.empty()) return std::nullopt;
  const std::optional<TextCompareResult> result = text_compare_result(file_name, before, after);
  if (!result || result->hunks.empty()) return std::nullopt;
  std::vector<nlohmann::json> operations;
  for (const TextCompareHunk& h : result->hunks) {
    if (operations.size() >= kMaxTextChangeOperations) break;
    const bool added = h.kind == "add";
    std::string snippet = text_change_snippet(added ? h.right_text : h.left_text);
    if (snippet.empty()) continue;
    nlohmann::json op = nlohmann::json::object();
    op["schema"] = 1;
    op["opType"] = "text_change";
    op["source"] = "text_compare_save";
    op[added ? "after" : "before"] = std::move(snippet);
    const std::string_view label = trim_unicode_whitespace(h.location_label);
    if (!label.empty()) op["label"] = std::string(label);
    operations.push_back(std::move(op));
  }
  return json_object_list_bounded(std::move(operations));
}

}  // namespace kelvo::analysis
