// What a process that saves a long history first learns of its folder: whether it is
// known to hold no file that no version refers to, so that its first save need not
// list the folder (tens of thousands of stored files) to find out.
//
// The removal of unreferenced files (orphan_files.h) runs at a file's first save in
// each process, for the files a save that stopped early left behind. For a program
// that saves once and ends (kelvo-invoke) that is every save. A long history's folder
// therefore carries a small marker beside its document, history.json.swept: derived
// data, never a source of anything. It holds "clean" or "dirty", the stamp of the
// folder (its identity, and the modification and change times a file made or removed
// in it changes) and the stamp of the document (its base and its journal) as they
// were when the folder was last known clean.
//
// A write handle (file_history.h) that opens the document under the file's stripe
// claims the marker: when it says "clean" and both stamps are still those of the folder
// and the document, the folder is as it was when it was last swept or saved clean, and
// the handle writes "dirty" into the marker (in place, so the folder's stamp stays)
// before any file is made; a save that then stops, killed or failed, leaves it dirty.
// The handle's commit that only added what it refers to, or a completed removal,
// writes "clean" with the new stamps. Anything else (no marker, another text, other
// stamps, a marker copied with its folder, a document written by another writer)
// means "not known": the removal runs as before. So the marker can only spare a
// listing of a folder that is unchanged since it was clean; it never causes a file to
// be removed. Only documents long enough for a journal (document_journal.h) carry one,
// and only histories whose files all lie in the history root's folder (no pool copy,
// no version in a pool): the marker speaks of that one folder.
//
// A "clean" marker written by a save may also say the document is as saved
// ("asSaved"): at those stamps the document is the one a write handle's commit wrote
// (normalised, its parent graph checked) and the loader reads it back as written (its
// clamp cuts nothing). A handle that claims such a marker takes the document it loads
// as saved and tracks its edits (file_history.h), as it does with a document kept in
// memory. A removal's "clean" never says so: it vouches for the folder, not for the
// document.
#pragma once

#include <filesystem>
#include <optional>

#include "history/documents/document_journal.h"

namespace kelvo::history {

// The marker's file beside the document at `document`.
std::filesystem::path history_swept_marker_path(const std::filesystem::path& document);

// What a claim found: the folder's stamp the marker named, and whether it said the
// document is as saved.
struct SweptFolderClaim {
  FileStamp folder;
  bool as_saved = false;
};

// Under the file's stripe, before anything is written: when the marker beside
// `document` says "clean" with the stamps of its folder and of the document, whose
// stamp the caller took (`document_stamp`), and "dirty" could be written into it in
// place, what it said. None otherwise (nothing is changed then).
std::optional<SweptFolderClaim> history_swept_marker_claim(const std::filesystem::path& document,
                                                           const HistoryDocumentStamp& document_stamp);

// Under the stripe, for a claim whose holder saved nothing: "clean" again with the
// claimed stamps (and what it said of the document) when the folder and the document
// still have them (no file was made or removed in the folder meanwhile); nothing
// otherwise.
void history_swept_marker_unclaim(const std::filesystem::path& document, const HistoryDocumentStamp& document_stamp,
                                  const SweptFolderClaim& claim);

// Under the file's stripe, after a completed removal or a claimed handle's save that
// left no file unreferenced: writes "clean" with the folder's and the document's
// stamps now (the marker made first when there is none, so that its own making is in
// the folder's stamp). `as_saved` only from a commit whose document is as saved and as
// the loader reads it (see above). Failures are not reported: a marker not written is
// "not known".
void history_swept_marker_write_clean(const std::filesystem::path& document, bool as_saved = false);

}  // namespace kelvo::history
