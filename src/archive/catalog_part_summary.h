// What adding one version at the front of a long file's catalogue part needs, kept
// beside the part so that the version can be filed without loading the part's stubs.
//
// A sync that proved a file's part holds exactly its document's versions (its entries
// changed in place, archive_catalog_sync_file_changes) leaves beside the part a small
// derived file, <part>.summary (record "CatalogPartSummary"), when the part is of that
// one file alone and has a journal: the stamps of the part, of its journal and of the
// file's history document right after that sync; the file; its front stub (the
// document's newest version); the period keys of the front's time with the rollups the
// part holds under them and that day's files; the greatest year, month, day and hour
// key under which the part holds anything; the stub count. Written in place, never
// synced (derived data).
//
// It is trusted only while the part's, the journal's and the document's stamps are the
// ones recorded: any other write of the part, its journal or the document (another
// sync, another build, a save whose sync did not follow) makes it "not known", and the
// caller syncs the part as loaded, which writes the summary again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/document_journal.h"
#include "history/records/archive_activity_catalog.h"
#include "history/records/local_history_document.h"

namespace kelvo::archive {

// The summary's file beside the part at `part` (absolute).
std::filesystem::path archive_catalog_part_summary_path(const std::filesystem::path& part);

// Right after a sync that left the part at `part` (absolute) holding exactly the
// versions of `doc`, whose document is at `document` (absolute), as `catalog` (the part
// as written): writes its summary with the stamps the three files have now. Writes
// nothing, and removes nothing, for a part that holds other files, has no stub, or no
// journal; a summary left then no longer matches. A failure is not reported.
void archive_catalog_part_summary_write(const std::filesystem::path& part, const std::filesystem::path& document,
                                        const history::ArchiveActivityCatalog& catalog, const history::LocalHistory& doc);

// Files `version`, a new version put at the front of the document of `head`'s file
// (its fields; its versions are not read) whose newest version was `front_version_id`
// and whose stored document had the stamp `document_before` before this save, into
// the file's part from its summary alone, under the catalogue lock (catalog_lock.h):
// its line goes to the part's journal, and the summary is written again. True when
// filed (also when the summary could not be written again: the next save's step then
// refuses and reads the document whole); false, nothing written, when the summary does not speak for the part and the
// document as they were (or is missing), when its front is another version, when the
// version is not newer than the front, is annotated, falls under a period key of some
// kind that is neither the front's nor past every key of that kind the part holds (the
// first save of a new hour, day, month or year is filed: its new periods have no entry
// yet), or when the journal refuses the line: the caller then syncs the part
// as loaded, from the whole document. Fails with the lock's or the append's failure.
IoResult<bool> archive_catalog_add_front_from_summary(const AppState& state, const history::LocalHistory& head,
                                                      const history::LocalHistoryVersion& version,
                                                      std::string_view front_version_id,
                                                      const history::HistoryDocumentStamp& document_before);

// For a save of the document of `head`'s file that changed one version in place, from
// `before` to `after`, where the stored document had the stamp `document_before` before
// it: when the part's summary speaks for the part and for the document as they were,
// and the change leaves the file's catalogue entries as they are (the same id, time and
// content hash, neither annotated: its stub, rollups and annotated rows unchanged),
// the summary is written again with the document's stamp now, under the catalogue lock,
// the part neither loaded nor written. True when so; false otherwise, the part not
// written (also when the summary could not be written again, perhaps in part): the
// caller then syncs the part as loaded, from the whole document, which writes the
// summary anew. Fails with the lock's failure.
IoResult<bool> archive_catalog_keep_entries_from_summary(const AppState& state, const history::LocalHistory& head,
                                                         const history::LocalHistoryVersion& before,
                                                         const history::LocalHistoryVersion& after,
                                                         const history::HistoryDocumentStamp& document_before);

}  // namespace kelvo::archive
