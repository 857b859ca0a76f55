// Matching one stored version against a parsed query: the version's search text (its
// own fields, the Korean labels the History page shows for branches, commit kinds and
// states, and the facts of its file and drive) and the whole-query rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "history/records/local_history_version.h"
#include "search/version_search_query.h"

namespace kelvo::search {

// What the search knows of a version's file and drive besides the version itself.
struct VersionSearchFacts {
  std::string_view file_name;
  std::optional<std::string_view> stable_file_id;
  std::optional<std::string_view> branch_type;  // from the history's branch table
  std::string_view drive_id;
  std::optional<std::string_view> drive_name;  // registered name, trimmed; none when blank
  bool drive_is_webdav = false;
};

// The version's search text: its words (each trimmed and folded, fold_search_text;
// blank ones left out) joined with line feeds, in a fixed order: its ids and texts,
// the labels of its branch, commit kind, parents and semantic mode, the branch type,
// reason, note, tags, id, risk, file name, parents, storage, pool, format and adapter
// hints, milestone, pin and restorability words, linked assets, fonts, and its
// snapshot and thumbnail paths with their last components. The drive name is not
// part of it.
std::string version_search_haystack(const history::LocalHistoryVersion& version, const VersionSearchFacts& facts);

// True when the text term `term` (trimmed and folded here) is a substring of the folded
// search text, or equals the folded drive name or begins one of its words (split at
// space, "-", "/" and "_").
bool match_version_search(const history::LocalHistoryVersion& version, const VersionSearchFacts& facts,
                          std::string_view term);

// Matches prepared once per version: the folded search text and drive-name words, so
// that several terms cost one build.
class VersionSearchMatcher {
 public:
  VersionSearchMatcher(const history::LocalHistoryVersion& version, const VersionSearchFacts& facts);
  // The text rule above for a term already trimmed and folded.
  bool matches_text(std::string_view folded_term) const;

 private:
  std::string haystack_;
  std::string drive_name_;
};

// True when every term matches: text terms by match_version_search, a date range by
// the version's timestampMs (both ends included), has_note by a non-blank note,
// has_tags by at least one non-blank tag. An empty query matches every version.
bool version_matches_query(const history::LocalHistoryVersion& version, const VersionSearchFacts& facts,
                           const VersionSearchQuery& query);

}  // namespace kelvo::search
