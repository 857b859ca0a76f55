/*
 * Turns the search parameters of the timeline view into SQL conditions and a parallel list of
 * values to bind. Conditions are appended to the caller's statement in a fixed order, and the
 * values must go in the same order because the placeholders are anonymous. The search text is
 * trimmed, checked against the marker words, then split into quoted terms, which are either tested
 * one by one or joined into one expression. The caller prepares the finished text and hands the
 * list to bind_sql_values.
 */
#include "archive/archive_filter.h"

#include <algorithm>
#include <array>
#include <limits>

#include "archive/archive_database.h"
#include "archive/period_keys.h"
#include "base/utf8.h"

namespace kelvo::archive {

namespace {

// A time bound as the database's integer: past the largest one it bounds nothing more.
int64_t sql_time_bound(uint64_t ms) {
  // A plain cast of 2^63 would become the most negative integer: a lower bound would then admit
  // every time, and an upper bound none.
  return static_cast<int64_t>(std::min<uint64_t>(ms, std::numeric_limits<int64_t>::max()));
}

// Words that only switch the search panel to notes or tags; alone they search nothing.
constexpr std::array<std::string_view, 5> kMarkerWords = {"#tag", "#memo", "#tags", "#메모", "#태그"};

// The whole trimmed query must equal a marker, with case counting: "#tag cat" and "#Tag" are
// ordinary searches.
bool is_marker_word(std::string_view query) {
  for (std::string_view marker : kMarkerWords) {
    if (query == marker) return true;
  }
  return false;
}

std::string join_and(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& term : terms) {
    if (!out.empty()) out += " AND ";
    out += term;
  }
  return out;
}

}  // namespace

// Splitting say "hi" gives two terms: "say" and """hi""", the latter being the outer quotes around
// a word whose own quotes are doubled. A word such as OR becomes "OR" and is searched as text.
std::vector<std::string> timeline_fts_match_query(std::string_view text) {
  std::vector<std::string> terms;
  for (std::string_view piece : split_unicode_whitespace(text)) {
    std::string term = "\"";
    for (char c : piece) {
      if (c == '"') {
        term += "\"\"";
      } else if (c == '\0') {
        term += ' ';
      } else {
        term += c;
      }
    }
    term += '"';
    terms.push_back(std::move(term));
  }
  return terms;
}

void timeline_archive_filter_sql(const ArchiveCatalogQueryParams& params, std::string& sql,
                                 std::vector<SqlValue>& values) {
  timeline_archive_filter_sql_without_text(params, sql, values);
  // Each term as the filter has always tested its full-text index (by version id),
  // or a word of the milestone title.
  for (const std::string& term : timeline_archive_text_match_terms(params)) {
    // One condition per term lets one word match the note and another the milestone title; a
    // joined expression would need all words in one index row. The term is pushed twice below,
    // once for each MATCH.
    sql += " AND (v.version_id IN (SELECT version_id FROM timeline_versions_fts WHERE timeline_versions_fts MATCH ?) "
           "OR v.rowid IN (SELECT rowid FROM timeline_milestone_title_words WHERE timeline_milestone_title_words "
           "MATCH ?))";
    values.emplace_back(term);
    values.emplace_back(term);
  }
}

// An empty result means that no text condition is added, so the search isn't narrowed, rather than
// that nothing matches.
std::vector<std::string> timeline_archive_text_match_terms(const ArchiveCatalogQueryParams& params) {
  const std::string_view query = trim_unicode_whitespace(params.query);
  if (query.empty() || is_marker_word(query)) return {};
  return timeline_fts_match_query(query);
}

void timeline_archive_text_match_sql(const std::vector<std::string>& terms, std::string& sql,
                                     std::vector<SqlValue>& values) {
  for (const std::string& term : terms) {
    sql += " AND v.rowid IN (";
    sql += kTextTermRowidsSql;
    sql += ")";
    values.emplace_back(term);
    values.emplace_back(term);
  }
}

// This is a single expression, so all the words must be found in the same row of the index it is
// run against, unlike the separate terms above.
std::optional<std::string> timeline_archive_fts_match_value(const ArchiveCatalogQueryParams& params) {
  const std::string_view query = trim_unicode_whitespace(params.query);
  if (query.empty() || is_marker_word(query)) return std::nullopt;
  return join_and(timeline_fts_match_query(query));
}

void timeline_archive_filter_sql_without_text(const ArchiveCatalogQueryParams& params, std::string& sql,
                                              std::vector<SqlValue>& values) {
  // With both flags set, a note or tags will do. The parentheses keep the OR from escaping the AND
  // conditions around it.
  if (params.filter_has_note && params.filter_has_tags) {
    sql += " AND (TRIM(COALESCE(v.note, '')) != '' OR (v.tags_json IS NOT NULL AND v.tags_json NOT IN ('[]', '')))";
  } else if (params.filter_has_note) {
    sql += " AND TRIM(COALESCE(v.note, '')) != ''";
  } else if (params.filter_has_tags) {
    // NULL tags need no test of their own here: NULL NOT IN (...) yields NULL, which a WHERE
    // clause treats as not passing.
    sql += " AND v.tags_json NOT IN ('[]', '')";
  }
  // Both time bounds are inclusive and independent; a start later than the end leaves two
  // conditions that no time meets.
  if (params.filter_date_from_ms) {
    sql += " AND ";
    sql += kShownTimeSql;
    sql += " >= ?";
    values.emplace_back(sql_time_bound(*params.filter_date_from_ms));
  }
  if (params.filter_date_to_ms) {
    sql += " AND ";
    sql += kShownTimeSql;
    sql += " <= ?";
    values.emplace_back(sql_time_bound(*params.filter_date_to_ms));
  }
  if (params.period_scope) {
    if (auto range = period_key_range(trim_unicode_whitespace(*params.period_scope))) {
      sql += " AND ";
      sql += kShownTimeSql;
      sql += " BETWEEN ? AND ?";
      values.emplace_back(range->start_ms);
      values.emplace_back(range->end_ms);
    }
  }
}

// SQLite numbers an anonymous placeholder one past the highest number so far. After ?1 and ?2 the
// first "?" is 3, so the caller passes first_index 3 and two values go to 3 and 4.
void bind_sql_values(SqliteStatement& stmt, int first_index, const std::vector<SqlValue>& values) {
  int index = first_index;
  for (const SqlValue& value : values) {
    if (const auto* number = std::get_if<int64_t>(&value)) {
      stmt.bind_int64(index, *number);
    } else {
      stmt.bind_text(index, std::get<std::string>(value));
    }
    ++index;
  }
}

}  // namespace kelvo::archive
