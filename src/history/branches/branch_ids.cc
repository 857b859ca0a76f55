/*
 * Turns free-text branch ids into the forms used to compare, show and create branches, and answers
 * from them which type a version's branch has and which version is a branch's head. The two
 * document lookups normalise both the id asked for and the stored ids they walk past, so
 * differently spelled forms of "main" meet. An id from a request is first mapped to a small
 * character set, and its result can still need normalising: "MAIN" comes through that mapping
 * unchanged.
 */
#include "history/branches/branch_ids.h"

#include <algorithm>

#include <unicode/utf8.h>

#include "base/clock.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::history {
namespace {

constexpr std::string_view kMain = "main";

bool is_branch_id_char(UChar32 c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// `rest` trimmed, after `label` and a space when it is not empty.
std::string titled(std::string_view label, std::string_view rest) {
  rest = trim_unicode_whitespace(rest);
  std::string out(label);
  if (!rest.empty()) out.append(" ").append(rest);
  return out;
}

}  // namespace

std::string normalize_branch_id(std::optional<std::string_view> id) {
  const std::string_view trimmed = id ? trim_unicode_whitespace(*id) : std::string_view();
  // Letter case is folded for "main" alone: " MAIN " becomes "main", while "Take/a" and "take/a"
  // stay two different branches. The length test spares other lengths the lowercase copy.
  if (trimmed.empty() || (trimmed.size() == 4 && ascii_lower(trimmed) == kMain)) return std::string(kMain);
  return std::string(trimmed);
}

std::string_view branch_type_of(std::string_view branch_id) {
  const std::string id = normalize_branch_id(branch_id);
  if (id == kMain) return "main";
  // The slash is required, so a bare "take" is an experiment. The views returned point at literals
  // and outlive the local `id`.
  if (id.size() > 4 && id.starts_with("take/")) return "take";
  return "experiment";
}

std::string branch_title_for_id(std::string_view branch_id) {
  const std::string_view id = trim_unicode_whitespace(branch_id);
  if (id.empty() || id == kMain) return "기본 흐름";
  if (id.starts_with("take/")) return titled("작업안", id.substr(5));
  if (id.starts_with("experiment/")) {
    const std::string_view rest = trim_unicode_whitespace(id.substr(11));
    return rest.empty() ? "실험 흐름" : titled("실험", rest);
  }
  return std::string(id);
}

std::optional<std::string> branch_type_of_version(const LocalHistory& doc, const LocalHistoryVersion& version) {
  const std::string id = normalize_branch_id(version.branch_id);
  for (const auto& branch : doc.branches) {
    if (normalize_branch_id(branch.branch_id) == id) return branch.branch_type;
  }
  return std::nullopt;
}

std::optional<std::string> branch_head_version_id(const LocalHistory& doc, std::string_view branch_id) {
  const std::string id = normalize_branch_id(branch_id);
  const LocalHistoryVersion* head = nullptr;
  // The versions mostly name one branch as one string: its answer is kept, and each
  // version naming that same string takes it without normalising again.
  const std::optional<std::string>* last_named = nullptr;
  bool last_on_branch = false;
  for (const auto& version : doc.versions) {
    if (last_named == nullptr || version.branch_id != *last_named) {
      last_named = &version.branch_id;
      last_on_branch = normalize_branch_id(version.branch_id) == id;
    }
    if (!last_on_branch) continue;
    // `>=` lets the later of two equal times win: with times 5, 9 and 9, the third version is the
    // head.
    if (!head || version.timestamp_ms >= head->timestamp_ms) head = &version;
  }
  if (head) return head->id;
  for (const auto& branch : doc.branches) {
    if (normalize_branch_id(branch.branch_id) != id) continue;
    // The first matching entry settles the answer: when it has neither head nor base the result is
    // none, and later entries are not tried.
    return branch.head_version_id ? branch.head_version_id : branch.base_version_id;
  }
  return std::nullopt;
}

std::string branch_id_from_request(std::optional<std::string_view> requested) {
  std::string mapped;
  if (requested) {
    const std::string_view text = trim_unicode_whitespace(*requested);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = int32_t(text.size());
    int32_t i = 0;
    while (i < length) {
      UChar32 c;
      // U8_NEXT moves `i` past a whole character and gives a negative `c` for malformed bytes, so
      // a multi-byte character becomes one dash, not one per byte: "새 a" maps to "--a".
      U8_NEXT(s, i, length, c);
      mapped.push_back(is_branch_id_char(c) ? char(c) : '-');
    }
  }
  // Dashes go first, then slashes, once each: "-/a/-" gives "a", but "/-a" gives "-a", because the
  // dash is uncovered after its turn.
  const std::string_view id = trim_char(trim_char(mapped, '-'), '/');
  if (!id.empty()) return std::string(id);
  return "take/" + std::to_string(now_ms());
}

void branches_remove_id(std::vector<LocalHistoryBranch>& branches, std::string_view normalized_id) {
  std::erase_if(branches, [&](const LocalHistoryBranch& branch) {
    return normalize_branch_id(branch.branch_id) == normalized_id;
  });
}

}  // namespace kelvo::history
