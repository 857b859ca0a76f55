// A tracked file's history document that does not read as one (cut short, emptied,
// overwritten with other bytes, JSON of another shape): set aside, its versions found
// again in the stores, written anew, and said.
//
// The repair runs where a writer loads the document under the file's lock stripe
// (file_history.h): a reader never moves a document another writer may be replacing.
// The damaged bytes are kept beside it ("history.json.corrupt.<pid>.<ms>", never
// deleted); the versions are rebuilt from the stored files of the file's history
// folder under the history root and under every configured storage pool (each pool's
// versions naming their pool):
//  - "<version>.bin": a full snapshot (commitKind "snapshot", its size the file's);
//  - "<version>.manifest.json": a delta manifest (commitKind "delta", its size the
//    manifest's; a manifest that does not load still names its version, size 0, so
//    that no stored file loses the version that refers to it);
//  - "<version>.thumb.png" / ".thumb.comp.png" beside one of them: its thumbnail.
// A version's time is the one its id carries ("ev_<ms>_…"), else the stored file's
// modification time; its reason, label, pin, milestone, note and tags are those of the
// history index's recent item of the same id when there is one, else "saved". The
// versions form one line on the main branch, oldest first, each the parent of the
// next. Each keeps the content hash it was stored with wherever one is still found
// (local_history_restore_hashes: the damaged document, its other copies, a delta's
// manifest, the timeline archive's rows, the catalogue's stubs); one whose hash is
// found nowhere stays without one,
// and its content is then given only with the word that it cannot be checked. The
// new document is saved as every document is (document_persist.h; its orphan
// removal finds every stored file referred to), the file is added to the notice of
// damaged histories (history/index/history_damage_notice_file.h: the protection
// summary says "risky" until the next capture), and one line goes to standard error:
// "history.json damaged at <label> (<reason>): kept as <name>, <n> versions rebuilt
// from the stores".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/file_key.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// True for the load's failure of a document that exists but cannot be the file's
// (kind invalid_data; document_load.h): not a history document ("invalid_json"), one
// naming another file or drive ("local_history_names_other_file"), or one over the
// read ceiling, set aside by the load ("local_history_json_too_large").
bool local_history_is_damaged(const IoError& error);

// Gives each version of the rebuilt `doc` without a content hash the hash it was
// stored with, from every source that still has it: `hashes` (what the damaged
// document and its journal still say, content_hashes_in_text), the file's other
// copies of the document (document_copies.h), and for a delta its manifest, whose
// chunks are checked against their addresses (delta_content_sha256); then, for the
// versions still without one, the file's own rows in the timeline archive (the
// installed archive's list_file_versions, history/hooks/archive_hooks.h) and its stubs
// in the catalogue's part (archive_catalog_file.h; an older data root's whole file
// too), each taken only from a row or stub of the same version id and the same time
// as the rebuilt version (the time its id carries), never when the two give different
// hashes. The stored file's size is not compared: it is what damage changes, and the
// hash is there to tell it. Returns how many versions are left without one: their
// content can no longer be checked (version_content.h), and every read of it says so.
size_t local_history_restore_hashes(const AppState& state, const HistoryStoragePoolsConfig& config,
                                    std::string_view drive_id, const FileKey& key,
                                    std::map<std::string, std::string> hashes, LocalHistory& doc);

// The versions the stores hold for the file, as described above, oldest first, in a
// fresh document of `drive_id` and the key's name; the history index is read, nothing
// is written.
LocalHistory local_history_rebuild_from_stores(const AppState& state, std::string_view drive_id, const FileKey& key,
                                               const HistoryStoragePoolsConfig& config);

// Sets the damaged current document of the file aside, rebuilds it from the stores,
// saves it and notes it (as described above). The caller holds the file's stripe and
// has just seen `damage` when loading it. Returns the document as saved (normalised).
// Fails with `damage` itself when the document cannot be set aside, and with the
// save's failure (the damaged document is then put back in its place, so that no
// fresh document begins over it).
IoResult<LocalHistory> local_history_repair_damaged(const AppState& state, std::string_view drive_id,
                                                    const FileKey& key, const IoError& damage);

}  // namespace kelvo::history
