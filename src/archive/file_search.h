// The file search: files, not versions, found on the timeline archive alone (never the
// history documents). A file is found by its name (its path relative to its drive),
// ranked by how well the name matches and paged; and, on the first page only, by the
// text of its versions' notes, tags, milestone titles and save reasons, shown with an
// extract of the matching text (at most 12 such hits, after the name hits).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "archive/archive_database.h"
#include "archive/file_search_page.h"
#include "base/io_error.h"
#include "core/app_state.h"

namespace kelvo::archive {

// The most name hits on one page; a limit of 0 counts as 1.
inline constexpr uint32_t kFileSearchMaxLimit = 80;
// The most annotation hits added to the first page.
inline constexpr size_t kFileSearchMaxNoteHits = 12;

// What timeline_archive_find_files searches with: the trimmed query, the same
// lower-cased (Unicode's full mapping), the page's offset and its limit (1 to 80).
struct FileSearchRequest {
  std::string query;
  std::string query_lower;
  uint32_t offset = 0;
  uint32_t limit = 1;
};

// The search: a blank query gives an empty page without touching anything; otherwise
// the pending ledger is replayed (its outcome ignored), the limit clamped, and one
// archive session reads whether the archive holds a version, the files
// (timeline_archive_find_files, when it does) and whether it is incomplete, all on its
// one connection. A damaged archive met by any of them is repaired and the whole
// session run once more (archive_repair.h). An archive without versions gives an
// empty page; an archive whose session or count fails (after its repair) an empty
// page marked partial; the page is partial when the archive is known to be incomplete
// or that cannot be read. Fails with the search's statement error.
IoResult<HistoryFileSearchPage> timeline_archive_search_files(const AppState& state, std::string_view query,
                                                              uint32_t limit, uint32_t offset);

// The two queries and the ranking on `conn` (the caller's session, which holds the
// archive lock): name hits sorted by rank ("nameExact", "namePrefix", "nameContains",
// "pathContains"), then newest version first, then the stored name byte by byte,
// paged; hasMore counts name hits only. On the first page, the files whose versions'
// annotations or reasons match follow, newest match first, skipping every file that
// matched by name. Never partial; no repair. The first statement error.
IoResult<HistoryFileSearchPage> timeline_archive_find_files(ArchiveConnection& conn, const AppState& state,
                                                            const FileSearchRequest& request);

namespace detail {

// The name statement for `request`: ?1 the query, ?2 its lowered form; for a query
// file_search_annotation_indexable allows, the name index's pre-selection (?3 and ?4:
// their trigram phrases; ?3 alone when the lowered query is the query). Columns: file
// id, drive id, file name, stored drive name, newest version time (NULL for a file
// without versions); by file id.
std::string file_search_name_sql(const FileSearchRequest& request);

// One file found by its name, with a version.
struct NameMatch {
  int64_t file_id = 0;
  std::string drive_id;
  std::string file_name;
  std::string drive_name;  // as stored, '' for none
  int64_t newest_ms = 0;

  bool operator==(const NameMatch&) const = default;
};

// Every file with a version whose name (backslashes read as slashes) contains the query
// or whose ASCII-lowered name contains its lowered form, by file id, each passed to
// `take`. The statement's error when it fails.
IoStatus file_search_name_matches(ArchiveConnection& conn, const FileSearchRequest& request,
                                  const std::function<void(NameMatch)>& take);

// A file's version count and newest version id ('' for none; among versions of one
// newest time, the one the file-and-time index reads first).
struct NameDetails {
  int64_t count = 0;
  std::string latest_version_id;
  int64_t latest_saved_ms = 0;  // the newest version's save time; 0: not kept

  bool operator==(const NameDetails&) const = default;
};
IoResult<NameDetails> file_search_name_details(ArchiveConnection& conn, int64_t file_id);
// The annotation statement: ?1 the query, ?2 its lowered form. Unindexed: the scan of
// every version's texts, columns drive id, file name, stored drive name, newest match
// time, match count, newest version id, text to show. Indexed: the annotation index's
// pre-selection (?3 and ?4: their trigram phrases; with `one_phrase`, a query that is
// its own lowered form, ?3 alone) and the file id in place of the last two columns,
// which file_search_annotation_file_sql reads for one file (?3: its id).
std::string file_search_annotation_sql(bool indexed, bool one_phrase = false);
std::string file_search_annotation_file_sql();

// One file found by its versions' texts, as the unindexed statement's row.
struct AnnotationMatch {
  std::string drive_id;
  std::string file_name;
  std::string drive_name;  // as stored, '' for none
  int64_t newest_ms = 0;
  int64_t count = 0;
  std::string latest_version_id;
  std::string text;

  bool operator==(const AnnotationMatch&) const = default;
};

// How an indexed search reads the matching versions: `fetch_matches` reads every
// version the annotation index finds and groups them (the indexed statement above);
// `walk_by_time` walks the time index newest first, reading only the rows of the
// versions the index finds, until the files wanted are found, then each file's count
// and text from the rows of its versions the index finds (of its other rows, only its
// newest version's id); `automatic` walks when the index finds enough versions for
// the walk to end soon (from about the square root of a sixteenth of the versions),
// within a budget of index entries past which it fetches instead, and asks nothing
// further when the index finds none.
enum class AnnotationPlan { automatic, fetch_matches, walk_by_time };

// The files found by annotation, newest match first, files of one newest match time by
// file id (indexed when the request allows), each passed to `take` until it returns
// false or `most` were; a file `wanted` refuses is skipped before its count, newest id
// and text are read. The first statement error.
IoStatus file_search_annotation_matches(ArchiveConnection& conn, const FileSearchRequest& request,
                                        const std::function<bool(std::string_view, std::string_view)>& wanted,
                                        const std::function<bool(AnnotationMatch)>& take,
                                        size_t most = std::numeric_limits<size_t>::max(),
                                        AnnotationPlan plan = AnnotationPlan::automatic);
// Whether the indexed statement serves `request`: the query and its lowered form are
// valid UTF-8 without NUL, each of at least three characters.
bool file_search_annotation_indexable(const FileSearchRequest& request);
// `text` as one full-text phrase: enclosed in double quotes, inner ones doubled.
std::string trigram_phrase(std::string_view text);

}  // namespace detail

}  // namespace kelvo::archive
