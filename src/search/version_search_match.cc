/*
 * Decides whether a stored version satisfies a search. The version's fields, its display labels
 * and the facts of its file and drive are flattened into one folded text, in which a term is
 * looked up as a substring. The drive name stays outside that text because it follows a stricter
 * rule, matching only as a whole or from the start of a word. Terms are folded the same way as the
 * text, so comparisons are plain byte comparisons. For a whole query, dates and flags are tested
 * first, and the text is built at most once and only if a text term remains.
 */
#include "search/version_search_match.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"
#include "history/branches/branch_ids.h"
#include "history/versions/adapter_hint_summary.h"
#include "history/versions/save_reasons.h"

namespace kelvo::search {

namespace {

using history::LocalHistoryVersion;

// The words of a search text, each trimmed and lower-cased, blank ones left out.
class SearchWords {
 public:
  // The line feed keeps neighbouring words apart: "ab" followed by "cd" is not found by "abcd",
  // nor by "ab cd".
  void add(std::string_view word) {
    const std::string_view trimmed = trim_unicode_whitespace(word);
    if (trimmed.empty()) return;
    if (!text_.empty()) text_ += '\n';
    text_ += fold_search_text(trimmed);
  }
  // A fixed label of this file, already in folded form.
  void add_label(std::string_view label) {
    // Labels skip folding to save work, so a new label must be written in lower case and composed
    // form or no folded term will find it. An empty label, which the label functions return for
    // unknown values, adds nothing.
    if (label.empty()) return;
    if (!text_.empty()) text_ += '\n';
    text_ += label;
  }
  template <typename Text>
  void add_optional(const Text& word) {
    if (word) add(*word);
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string trimmed_lower(std::string_view text) { return fold_search_text(trim_unicode_whitespace(text)); }

// The text itself when it has at most four characters, else its last four.
std::string_view short_branch_suffix(std::string_view text) {
  const size_t count = utf8_char_count(text);
  if (count <= 4) return text;
  // Counts characters, not bytes, so a multi-byte character is never split. For "a1b2c3d4" the
  // count is 8, the first 4 characters take 4 bytes, and "c3d4" is returned.
  return text.substr(utf8_first_chars(text, count - 4).size());
}

// Expects an id that normalize_branch_id has already handled. "take/a1b2c3d4" becomes "작업안 c3d4",
// while a prefix with nothing after it gives the bare label. An id with no known prefix comes back
// unchanged.
std::string branch_label(std::string_view normalized) {
  if (normalized == "main") return "기본 흐름";
  auto labelled = [&](std::string_view prefix, std::string_view word, std::string_view blank) -> std::string {
    const std::string_view rest = trim_unicode_whitespace(normalized.substr(prefix.size()));
    if (rest.empty()) return std::string(blank);
    return std::string(word) + " " + std::string(short_branch_suffix(rest));
  };
  if (normalized.starts_with("take/")) return labelled("take/", "작업안", "작업안");
  if (normalized.starts_with("experiment/")) return labelled("experiment/", "실험", "실험 흐름");
  return std::string(normalized);
}

// Compares exactly, so the caller trims and lower-cases the kind first. An unknown kind gives an
// empty label.
std::string_view commit_kind_label(std::string_view kind) {
  if (kind == "inject") return "가져와 반영";
  if (kind == "merge") return "합쳐짐";
  if (kind == "delta") return "변경분";
  return {};
}

std::string_view semantic_mode_label(std::string_view mode) {
  if (mode == "adapter") return "레이어 힌트";
  if (mode == "full") return "구조 추적";
  return {};
}

std::string_view branch_type_label(std::string_view type) {
  if (type == "experiment") return "실험";
  if (type == "main") return "기본";
  if (type == "take") return "작업안";
  // An unknown type still gets the general label; only an empty one gets none.
  return type.empty() ? std::string_view() : std::string_view("작업");
}

// The "format" of every structured-data hint, each distinct one once, in order.
std::vector<std::string> structured_data_formats(const history::SemanticOperations& operations) {
  // Each value's JSON type is checked before get_ref, which throws on a mismatch, so a malformed
  // operation is skipped and the rest are still read. Formats are folded before comparison: "JSON"
  // and " json " count as one. The list is short enough for a linear search.
  std::vector<std::string> formats;
  for (const nlohmann::json& op : operations) {
    if (!op.is_object()) continue;
    auto type = op.find("opType");
    if (type == op.end() || !type->is_string()) continue;
    if (trimmed_lower(type->get_ref<const std::string&>()) != "structured_data_hint") continue;
    auto format = op.find("format");
    if (format == op.end() || !format->is_string()) continue;
    std::string value = trimmed_lower(format->get_ref<const std::string&>());
    if (value.empty() || std::find(formats.begin(), formats.end(), value) != formats.end()) continue;
    formats.push_back(std::move(value));
  }
  return formats;
}

// One of three things is enough: a snapshot path, a cloud version id, or a WebDAV drive with a
// non-zero size whose source is not exactly "cloud". The result picks which set of state words
// goes into the search text.
bool is_restorable(const LocalHistoryVersion& v, bool webdav) {
  if (!is_blank(v.snapshot_rel)) return true;
  if (v.cloud_version_id && !is_blank(*v.cloud_version_id)) return true;
  return webdav && v.size_bytes > 0 && !(v.source && *v.source == "cloud");
}

// The path, then its last non-empty component between "/" and "\" when that differs.
void add_path_words(SearchWords& words, std::string_view path) {
  const std::string_view whole = trim_unicode_whitespace(path);
  words.add(whole);
  std::string_view last;
  // Walks back over trailing separators. For "a/b.png/" the first pass finds nothing after the
  // last slash and moves `end` onto it; the second takes "b.png". A path of separators alone
  // leaves `last` empty, and a bare file name equals the whole path, so neither adds a second
  // word.
  size_t end = whole.size();
  while (end > 0) {
    const size_t sep = whole.find_last_of("/\\", end - 1);
    const size_t start = sep == std::string_view::npos ? 0 : sep + 1;
    if (start < end) {
      last = whole.substr(start, end - start);
      break;
    }
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  if (!last.empty() && trimmed_lower(last) != trimmed_lower(whole)) words.add(last);
}

bool is_name_separator(char c) { return c == ' ' || c == '-' || c == '/' || c == '_'; }

// True when `name` equals `term` or one of its words begins with it.
bool drive_name_matches(std::string_view name, std::string_view term) {
  // Both arguments must be folded already. With the name "team-share 2024", the term "sha" matches
  // the start of a word but "hare" does not. A term that itself contains a separator can match
  // only by equalling the full name, because no single word contains one.
  if (name.empty()) return false;
  if (name == term) return true;
  size_t at = 0;
  while (at < name.size()) {
    if (is_name_separator(name[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < name.size() && !is_name_separator(name[end])) ++end;
    if (name.substr(at, end - at).starts_with(term)) return true;
    at = end;
  }
  return false;
}

}  // namespace

// The order of the words does not affect matching, since terms are looked up anywhere in the text.
// What matters is that stored values go through add, which folds them, and only fixed labels
// through add_label.
std::string version_search_haystack(const LocalHistoryVersion& v, const VersionSearchFacts& facts) {
  SearchWords words;
  words.add_optional(v.cloud_version_id);
  words.add_optional(facts.stable_file_id);
  words.add(facts.drive_id);
  words.add_optional(v.summary);
  words.add_optional(v.change_summary);
  words.add_optional(v.milestone_title);
  words.add_optional(v.branch_id);
  words.add_optional(v.commit_kind);
  words.add_optional(v.source);
  words.add_optional(v.semantic_mode);

  if (v.branch_id && !is_blank(*v.branch_id)) {
    const std::string label = fold_search_text(branch_label(history::normalize_branch_id(v.branch_id)));
    // For a branch without a special label, branch_label returns the id itself, and that was added
    // above already.
    if (label != trimmed_lower(*v.branch_id)) words.add(label);
  }
  const std::string kind = v.commit_kind ? trimmed_lower(*v.commit_kind) : std::string();
  words.add_label(commit_kind_label(kind));
  // Blank parent ids do not count: "a", " " and "b" make two parents. A version with at least two
  // gets the merge label even when its kind does not say so; kind "merge" has its own label from
  // commit_kind_label.
  const auto real_parents =
      std::count_if(v.parent_ids.begin(), v.parent_ids.end(), [](const std::string& id) { return !is_blank(id); });
  if (real_parents >= 2 && kind != "merge") words.add_label("분기 병합");
  if (v.semantic_mode) words.add_label(semantic_mode_label(trimmed_lower(*v.semantic_mode)));
  if (facts.branch_type) {
    words.add(*facts.branch_type);
    words.add_label(branch_type_label(*facts.branch_type));
  }

  words.add(v.reason);
  // The label known for the reason is added beside the one stored with the version, so a search
  // finds either wording when they differ.
  words.add(history::save_reason_label(trim_unicode_whitespace(v.reason)));
  words.add(v.reason_label);
  words.add(v.note);
  // Tags are joined by spaces into one word rather than added one by one, so a quoted term can
  // span neighbours: the tags "red" and "blue" are found by "red blue" in quotes.
  std::string tags;
  for (size_t i = 0; i < v.tags.size(); ++i) {
    if (i > 0) tags += ' ';
    tags += v.tags[i];
  }
  words.add(tags);
  words.add(v.id);
  words.add(v.risk_detail);
  words.add(facts.file_name);
  for (const std::string& parent : v.parent_ids) words.add(parent);
  if (v.storage) {
    words.add(v.storage->type);
    words.add_optional(v.storage->device_id);
    words.add_optional(v.storage->tier);
  }
  words.add_optional(v.storage_pool_id);

  if (v.semantic_operations) {
    const std::vector<std::string> formats = structured_data_formats(*v.semantic_operations);
    // Counts distinct formats, so two hints of the same format do not earn this label.
    if (formats.size() >= 2) words.add_label("포맷 힌트");
    for (const std::string& format : formats) {
      words.add(format);
      if (format == "text") words.add_label("텍스트");
    }
    words.add(history::adapter_hint_label_text(v.semantic_operations));
  }
  if (v.is_milestone) {
    words.add_label("milestone");
    words.add_label("마일스톤");
  }
  if (v.pinned) {
    words.add_label("pinned");
    words.add_label("고정");
    words.add_label("고정됨");
  }
  if (is_restorable(v, facts.drive_is_webdav)) {
    // Both the joined and the spaced spelling are listed, because a quoted term must match the
    // spacing exactly.
    for (std::string_view w : {"복구본", "복구가능", "복구 가능", "restorable", "recoverable", "보호"}) words.add_label(w);
  } else {
    words.add_label("기록만");
  }
  if (v.linked_assets) {
    for (const history::LinkedAssetInfo& asset : *v.linked_assets) words.add(asset.path);
  }
  if (v.fonts_snapshot) {
    for (const std::string& font : *v.fonts_snapshot) words.add(font);
  }
  add_path_words(words, v.snapshot_rel);
  add_path_words(words, v.thumb_rel);
  return words.take();
}

VersionSearchMatcher::VersionSearchMatcher(const LocalHistoryVersion& version, const VersionSearchFacts& facts)
    : haystack_(version_search_haystack(version, facts)) {  // its words are folded already
  // A folded copy is kept, so the matcher does not depend on the facts after construction. Without
  // a drive name the string stays empty, which drive_name_matches rejects.
  if (facts.drive_name) drive_name_ = trimmed_lower(*facts.drive_name);
}

bool VersionSearchMatcher::matches_text(std::string_view folded_term) const {
  if (haystack_.find(folded_term) != std::string::npos) return true;
  return drive_name_matches(drive_name_, folded_term);
}

// Builds the whole search text for a single term. To test several terms on one version, keep one
// VersionSearchMatcher instead.
bool match_version_search(const LocalHistoryVersion& version, const VersionSearchFacts& facts,
                          std::string_view term) {
  return VersionSearchMatcher(version, facts).matches_text(trimmed_lower(term));
}

bool version_matches_query(const LocalHistoryVersion& version, const VersionSearchFacts& facts,
                           const VersionSearchQuery& query) {
  // The structural terms first: they cost nothing, and the search text is built only
  // when a text term is left to test.
  for (const VersionSearchTerm& term : query) {
    switch (term.kind) {
      case VersionSearchTermKind::date_range: {
        // Dates are the ones the page shows: when the file was saved.
        const auto at = static_cast<int64_t>(std::min<uint64_t>(history::version_saved_ms(version), INT64_MAX));
        if (at < term.range.start_ms || at > term.range.end_ms) return false;
        break;
      }
      case VersionSearchTermKind::has_note:
        if (is_blank(version.note)) return false;
        break;
      case VersionSearchTermKind::has_tags:
        // all_of is true for an empty list, so a version without tags is refused by the same test
        // as one with blank tags.
        if (std::all_of(version.tags.begin(), version.tags.end(), [](const std::string& t) { return is_blank(t); })) {
          return false;
        }
        break;
      case VersionSearchTermKind::text:
      case VersionSearchTermKind::quoted_text:
        break;
    }
  }
  std::optional<VersionSearchMatcher> matcher;
  for (const VersionSearchTerm& term : query) {
    if (term.kind != VersionSearchTermKind::text && term.kind != VersionSearchTermKind::quoted_text) continue;
    // Built at the first text term and reused for the later ones. A query like "today #memo" has
    // none and never builds it.
    if (!matcher) matcher.emplace(version, facts);
    if (!matcher->matches_text(trimmed_lower(term.text))) return false;
  }
  return true;
}

}  // namespace kelvo::search
