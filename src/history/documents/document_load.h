// Loading a tracked file's history document from disk.
//
// A stored document is its file and, for a long one, the journal beside it of the
// saves since the file was written whole (document_journal.h): every function below
// reads both, and a document's text is the file's text followed by the journal's
// lines when the journal names that file.
//
// A document is loaded for each operation and never cached. Loading only reads: a
// caller that will write the document back takes the file's lock stripe
// (history_file_lock) before loading and keeps it until it has saved. Every loaded
// document is clamped (local_history_clamp), so no later code holds an unbounded value
// read from disk; normalisation is the caller's step (document_normalize.h).
//
// Failures are IoErrors whose message is the error code:
//  - kind not_found: the file has no history document yet (the only failure after
//    which a caller may start a fresh document; see local_history_is_absent);
//  - "local_history_json_too_large" (kind invalid_data): the document was larger than
//    the read ceiling (128 MiB, kLocalHistoryReadMaxBytes) and has been moved aside as "history.json.oversized.<pid>.<ms>". Later
//    loads keep failing so while such a backup lies beside a missing history.json: no
//    fresh document begins (and no clean-up runs) in a folder whose history could not
//    be read, until the backup is dealt with;
//  - "invalid_json" (kind invalid_data): the text is not one LocalHistory; the file
//    stays where it is, untouched;
//  - "local_history_names_other_file" (kind invalid_data): the file's current path
//    holds a document whose driveId or fileName is not this file's (a damaged name:
//    no two files share a folder); the file stays where it is, untouched;
//  - any other I/O failure of reading it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "history/documents/document_size_limit.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// Larger documents are moved aside unread: the read ceiling, well above the write limit
// (document_size_limit.h), so a document an older build wrote past it is read.
inline constexpr uint64_t kLocalHistoryMaxBytes = kLocalHistoryReadMaxBytes;

// The failure of a current document that names another file or drive.
inline constexpr std::string_view kLocalHistoryNamesOtherFile = "local_history_names_other_file";

// True when the paths `a` and `b` reach one file on disk (links followed): one history
// document that two names lead to.
bool local_history_same_document_file(const std::filesystem::path& a, const std::filesystem::path& b);

// True for the failure that means "no history document yet" (kind not_found).
bool local_history_is_absent(const IoError& error);

// The clamped history document of `drive_id` / `file_name`. Looks at the current path
// (local_history_rel_path), then, only when that holds no document of this file, at
// the unsuffixed and the legacy paths. A document whose driveId and fileName do not
// give the requested ones' file-name keys (after the same cuts) is damaged at the
// current path ("local_history_names_other_file") unless the file it names reaches
// that same document by its own current path (one folder on disk for both names), and
// counts as absent otherwise and at the older ones, which several files can share. A failure of the current path other than "absent" is
// returned; failures of the fallback paths are discarded. Takes no lock.
IoResult<LocalHistory> local_history_load(const std::filesystem::path& data_root,
                                          std::string_view drive_id, std::string_view file_name);

// The same, also giving the absolute path the document was read from (left as it is
// when none was).
IoResult<LocalHistory> local_history_load(const std::filesystem::path& data_root, std::string_view drive_id,
                                          std::string_view file_name, std::filesystem::path& loaded_from);

// The same, also giving the text the document was parsed from in `text` (left as it
// is when no document was read): a reader that compares that text with other copies'
// (document_merge.h) parses none of them again.
IoResult<LocalHistory> local_history_load(const std::filesystem::path& data_root, std::string_view drive_id,
                                          std::string_view file_name, std::filesystem::path& loaded_from,
                                          std::string* text);

// Whether nothing at all lies at any of the paths local_history_load reads for
// `drive_id` / `file_name` (each one's look answers "no such entry"): the load then
// finds no document (it answers absent, or "local_history_json_too_large" while one
// set aside for its size waits). One lstat a distinct path, nothing opened or parsed:
// the cheap first question of a reader that only needs the newest version. False when
// a path cannot be examined for another cause.
bool local_history_surely_absent(const std::filesystem::path& data_root, std::string_view drive_id,
                                 std::string_view file_name);

// The clamped history document at the data-root relative path `rel` (resolved with
// resolve_data_path; a path with ".." fails with "invalid_path"), with the size guard
// and failures described above. Does not check whose document it is; readers that
// know the file use local_history_load or local_history_names_file.
IoResult<LocalHistory> local_history_load_rel(const std::filesystem::path& data_root,
                                              std::string_view rel);

// The clamped history document in the file at the absolute `path` (a copy in a storage
// pool, found by its path). Fails with the error of examining or reading the path
// (kind not_found when there is nothing); "invalid_json" (kind invalid_input) when it
// is not a regular file (a folder, a link, a FIFO...; a final link is never
// followed); "file_too_large" (kind invalid_data) over the read ceiling
// (kLocalHistoryReadMaxBytes), exactly that many bytes being read, the file left in place; "invalid_json" (kind invalid_data) for text that is
// not one LocalHistory, with a line "read_local_history_from_abs_path: <reason>" on
// standard error. Does not check whose document it is. Takes no lock, writes nothing.
IoResult<LocalHistory> local_history_read_abs(const std::filesystem::path& path);

// local_history_read_abs in its two steps, for a reader that compares the texts of
// several copies before parsing them: the file's text (every failure before the parse),
// then the clamped document of such a text (the parse's failure and its line).
IoResult<std::string> local_history_read_abs_text(const std::filesystem::path& path);
IoResult<LocalHistory> local_history_parse_abs_text(std::string_view text);
// The document of such a text before the clamp of the whole: for a text with journal
// entries, the base read and every entry applied but nothing cut, so that later entries
// (history_journal_apply) then local_history_clamp give what local_history_parse_abs_text
// gives of the longer text; for a text without, the clamped document (its clamp is then
// made as each version is read, which later entries and a second clamp leave as it is).
// Counted as a parse (local_history_parses_on_this_thread). With `base_ids_unique`,
// whether the text held entries and no two versions of its base share an id goes there
// (later entries then apply as they would in one pass with the first: each id's place
// is its only one).
IoResult<LocalHistory> local_history_parse_abs_text_unclamped(std::string_view text,
                                                              bool* base_ids_unique = nullptr);
// True when local_history_read_abs_text of `path` would give exactly `text`: the file
// is read in pieces and compared as it comes, never held whole. False also when it
// cannot be read (local_history_read_abs_text then tells why).
bool local_history_abs_text_is(const std::filesystem::path& path, std::string_view text);

// True when `doc` is the history of `drive_id` / `file_name`: the file-name keys of
// the stored and the requested texts are equal, the requested ones cut first as the
// clamp cuts the stored ones (8192 and 262144 bytes).
bool local_history_names_file(const LocalHistory& doc, std::string_view drive_id,
                              std::string_view file_name);

// Applies the loader's clamp in place: the load limits the document's records declare
// (strings cut on character boundaries, blank optional strings made absent, the last
// 50000 versions, the newest, and the first 4096 branches, bounded semantic operations).
// Sets loaded_at_bound when the document held more than kLocalHistoryMaxLoadedVersions
// versions (some were left out).
void local_history_clamp(LocalHistory& doc);

// The clamp but for the versions' bound: every version is kept (each one clamped), and
// loaded_at_bound is left as it is. For a document held whole on purpose (the stored
// versions a save past the bound keeps, the references of a removal).
void local_history_clamp_keeping_versions(LocalHistory& doc);

// The document in the file at the absolute `path` with its journal, every version kept
// (local_history_clamp_keeping_versions): what a save of a document read to the bound
// writes back, and what a removal of stored files must not delete. Failures as
// local_history_read_abs. Reads only; the caller holds the file's lock stripe.
IoResult<LocalHistory> local_history_read_abs_whole(const std::filesystem::path& path);

// How many history documents this thread has parsed so far (every load: by the file,
// by a relative or an absolute path). Read before and after an operation, the
// difference is the parses it made on its thread; nothing else depends on it.
uint64_t local_history_parses_on_this_thread();

// The sizeBytes of the first version whose trimmed id equals the trimmed `version_id`,
// or none: for a blank id, a document that cannot be loaded, or no such version.
std::optional<uint64_t> local_history_version_lookup(const std::filesystem::path& data_root,
                                                     std::string_view drive_id,
                                                     std::string_view file_name,
                                                     std::string_view version_id);

}  // namespace kelvo::history
