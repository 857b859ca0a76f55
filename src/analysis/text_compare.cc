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

// The lines joined with "\n", every line ended by one, so that a text whose last line
// has no line end compares that line the same as a text whose last line has one.
std::string join_ended_lines(const std::vector<std::string>& lines) {
  size_t size = lines.size();
  for (const auto& line : lines) size += line.size();
  std::string text;
  text.reserve(size);
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

// A compared line as its side's split yields it: the last line of a side has no line
// end (the one join_ended_lines added is taken off again).
std::string_view shown_line(const std::vector<std::string_view>& lines, size_t index) {
  std::string_view line = lines[index];
  if (index + 1 == lines.size() && !line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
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

// The hunks of one container in text order, at most 48. A stretch where lines were
// replaced pairs its removed and added lines one for one as "change" hunks (the old and
// the new text of the line, at the new line's place); what is left of the longer side
// follows as "remove" or "add" hunks.
std::vector<TextCompareHunk> container_hunks(const std::string& id, std::string_view prefix,
                                             const std::vector<std::string>& before_lines,
                                             const std::vector<std::string>& after_lines) {
  const std::string before_text = join_ended_lines(before_lines);
  const std::string after_text = join_ended_lines(after_lines);
  const LineDiff diff = line_diff(before_text, after_text, 2 * kMaxHunksPerContainer);
  std::vector<TextCompareHunk> hunks;
  size_t i = 0, j = 0;
  auto full = [&] { return hunks.size() >= kMaxHunksPerContainer; };
  auto hunk = [&](std::string kind, std::string_view left, std::string_view right,
                  const std::vector<std::string>& side, size_t p) {
    TextCompareHunk h;
    h.kind = std::move(kind);
    h.container_id = id;
    h.location_label = std::string(prefix) + " " + std::to_string(p + 1);
    h.left_text = std::string(left);
    h.right_text = std::string(right);
    const auto at = static_cast<int64_t>(p);
    h.context_before = context_lines(side, at - 2, at);
    h.context_after = context_lines(side, at + 1, at + 3);
    hunks.push_back(std::move(h));
  };
  for (size_t r = 0; r < diff.runs.size() && !full(); ++r) {
    const LineRun& run = diff.runs[r];
    if (run.kind == LineRunKind::unchanged) {
      i += run.count;
      j += run.count;
      continue;
    }
    const LineRun* removed = run.kind == LineRunKind::removed ? &run : nullptr;
    const LineRun* added = run.kind == LineRunKind::added ? &run : nullptr;
    if (removed && r + 1 < diff.runs.size() && diff.runs[r + 1].kind == LineRunKind::added) added = &diff.runs[++r];
    const size_t removed_count = removed ? removed->count : 0;
    const size_t added_count = added ? added->count : 0;
    const size_t paired = std::min(removed_count, added_count);
    size_t n = 0;
    for (; n < paired && !full(); ++n, ++i, ++j)
      hunk("change", shown_line(diff.before_lines, removed->first + n), shown_line(diff.after_lines, added->first + n),
           after_lines, j);
    for (size_t m = n; m < removed_count && !full(); ++m, ++i)
      hunk("remove", shown_line(diff.before_lines, removed->first + m), "", before_lines, i);
    for (size_t m = n; m < added_count && !full(); ++m, ++j)
      hunk("add", "", shown_line(diff.after_lines, added->first + m), after_lines, j);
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
    for (const auto& h : hunks) {
      if (h.kind == "add") result.stats.added += 1;
      else if (h.kind == "remove") result.stats.removed += 1;
      else result.stats.changed += 1;
    }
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
    std::string before_snippet = h.kind == "add" ? std::string() : text_change_snippet(h.left_text);
    std::string after_snippet = h.kind == "remove" ? std::string() : text_change_snippet(h.right_text);
    if (before_snippet.empty() && after_snippet.empty()) continue;
    nlohmann::json op = nlohmann::json::object();
    op["schema"] = 1;
    op["opType"] = "text_change";
    op["source"] = "text_compare_save";
    if (!before_snippet.empty()) op["before"] = std::move(before_snippet);
    if (!after_snippet.empty()) op["after"] = std::move(after_snippet);
    const std::string_view label = trim_unicode_whitespace(h.location_label);
    if (!label.empty()) op["label"] = std::string(label);
    operations.push_back(std::move(op));
  }
  return json_object_list_bounded(std::move(operations));
}

}  // namespace kelvo::analysis
