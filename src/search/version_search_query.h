// The query language of the version search: a line of typed text split into terms
// (words, quoted phrases, date ranges in absolute or relative form, the note and tag
// markers), the folding every text comparison uses, and the same query as the filter of
// the timeline archive's search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_query_params.h"
#include "archive/period_keys.h"

namespace kelvo::search {

enum class VersionSearchTermKind { text, quoted_text, date_range, has_note, has_tags };

// One term of a parsed query. `text` (trimmed, lower-cased) is set for the two text
// kinds, `range` (both ends inclusive, ms since the Unix epoch) for date_range.
struct VersionSearchTerm {
  VersionSearchTermKind kind = VersionSearchTermKind::text;
  std::string text;
  archive::TimeRangeMs range;

  bool operator==(const VersionSearchTerm&) const = default;
};

using VersionSearchQuery = std::vector<VersionSearchTerm>;

// `text` in NFC with Unicode's full lower-case mapping: the form every comparison of
// the search is made in.
std::string fold_search_text(std::string_view text);

// The terms of `text` in the order they stand (duplicates kept; possibly none), dates
// read relative to `now_ms` in the local time zone. Terms are separated by spaces and
// tabs only; a quotation mark opens a phrase that runs to the next one (or the end).
// Each trimmed term is tried as a date first, then as "#memo"/"#메모" (has_note) and
// "#tag"/"#tags"/"#태그" (has_tags), else it is a text term. Never fails.
VersionSearchQuery parse_version_search_query(std::string_view text, int64_t now_ms);

// The range a term names, or none: YYYY-MM-DD, YYYY-MM, YYYY (1970..2100), the words
// today/오늘, yesterday/어제, recent/최근, lastweek/지난주, 1달전/한달전/지난달, and
// N일전 (1..365), N주전 (1..52), N달전 (1..24). Year and month ranges end at 23:59:59.000
// local on their last day; day and week ranges 1 ms before the next one begins. A
// local time that does not exist (or, for the words, a today without a midnight) is
// not a date.
std::optional<archive::TimeRangeMs> parse_search_date_range(std::string_view term, int64_t now_ms);

// The query as the archive's filter: the text terms joined by single spaces, the note
// and tag flags, the range of the last date term, offset 0 and `limit` within 1..500.
archive::ArchiveCatalogQueryParams version_search_archive_params(std::string_view text, uint32_t limit,
                                                                 int64_t now_ms);

}  // namespace kelvo::search
