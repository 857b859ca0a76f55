// The filter of the timeline view's searches as SQL: conditions appended to a
// statement over "timeline_versions v" that already has a WHERE clause, each value
// bound through an anonymous "?" (never spliced into the text), and the full-text
// expression that quotes every word of a query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "archive/archive_query_params.h"
#include "archive/sqlite_statement.h"

namespace kelvo::archive {

// A value bound to a statement: an integer or a text.
using SqlValue = std::variant<int64_t, std::string>;

// Appends, in this order, the note/tags condition, the time window, the period scope's
// range (an invalid scope adds nothing) and the full-text condition of the trimmed
// query (none for an empty query or a lone marker word such as "#memo"), and their
// values to `values` in placeholder order.
void timeline_archive_filter_sql(const ArchiveCatalogQueryParams& params, std::string& sql,
                                 std::vector<SqlValue>& values);

// The same conditions without the full-text one, in the same order.
void timeline_archive_filter_sql_without_text(const ArchiveCatalogQueryParams& params, std::string& sql,
                                              std::vector<SqlValue>& values);

// The full-text expression the filter binds (every word quoted, joined by AND), none
// when the trimmed query is empty or a lone marker word.
std::optional<std::string> timeline_archive_fts_match_value(const ArchiveCatalogQueryParams& params);

// The rowids of the versions one full-text term (?, then the same term again) finds:
// in timeline_versions_fts or in the milestone-title index, so a word of a version's
// milestone title finds it as a word of its note does.
inline constexpr const char* kTextTermRowidsSql =
    "SELECT rowid FROM timeline_versions_fts WHERE timeline_versions_fts MATCH ? "
    "UNION SELECT rowid FROM timeline_milestone_title_words WHERE timeline_milestone_title_words MATCH ?";

// The quoted terms of the trimmed query (timeline_fts_match_query), none when it is
// empty or a lone marker word. A version passes the text condition when every term
// finds it (kTextTermRowidsSql), each in any of its indexed texts.
std::vector<std::string> timeline_archive_text_match_terms(const ArchiveCatalogQueryParams& params);

// Appends " AND v.rowid IN (kTextTermRowidsSql)" per term and each term twice to
// `values`; nothing for no term.
void timeline_archive_text_match_sql(const std::vector<std::string>& terms, std::string& sql,
                                     std::vector<SqlValue>& values);

// Every white-space separated word of `text` as one FTS5 string: double quotes in it
// doubled, the word enclosed in double quotes, in the order of the text. A NUL inside a
// word becomes a space (the tokenizer separates words there anyway), so no byte of the
// text can end a string early or act as an FTS5 operator.
std::vector<std::string> timeline_fts_match_query(std::string_view text);

// Binds `values` to the placeholders numbered `first_index`, `first_index` + 1, ...
void bind_sql_values(SqliteStatement& stmt, int first_index, const std::vector<SqlValue>& values);

}  // namespace kelvo::archive
