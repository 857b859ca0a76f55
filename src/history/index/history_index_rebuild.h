// The history index's recent items made again from the history documents, which stay
// the source of truth: after the index file was set aside as damaged (its loader
// rebuilds at once, history_index_file.h), on the recent-files listing of an index
// left empty beside a set-aside file, and by the archive rebuild command; and for the
// few documents a start finds written by captures an unclean end cut short.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/io_error.h"
#include "history/records/history_index.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// The recent item that stands for version `v` of `doc`: its id, time, reason and
// label, source (else "local"), storage (else local), pin, milestone, branch, commit
// kind, size, pool, cloud version, note and tags, under the document's drive id and
// file name.
RecentFileItem recent_item_of_document_version(const LocalHistory& doc, const LocalHistoryVersion& v);

// Calls `fn` with every history document: each folder of
// history_local_roots_with_recovery, each drive folder in it, each file folder's
// regular "history.json" read with local_history_read_abs; documents that cannot be
// read and the program's own storage paths are passed over. Reads only; takes no lock.
void each_history_document(const std::filesystem::path& data_root, const std::function<void(const LocalHistory&)>& fn);

// Adds to `index` a recent item for every version of every history document
// (each_history_document) that no recent
// item of the same drive id, file name and id already stands for. The item carries the
// version's id, time, reason and label, source (else "local"), storage (else local),
// pin, milestone, branch, commit kind, size, pool, note and tags. The items are then
// ordered newest first (stable) and cut to the index's 5000. Returns how many were
// added. Reads only; takes no lock.
size_t history_index_add_document_versions(const std::filesystem::path& data_root, HistoryIndex& index);

// Adds to `index` each of `items` that no recent item of the same drive id, file name
// and id already stands for (nor an item of `items` before it), then orders the items
// newest first (stable) and cuts them to the index's 5000. Returns how many of those
// added the cut kept (none when each was older than every item the index keeps).
size_t history_index_add_missing_items(HistoryIndex& index, std::vector<RecentFileItem> items);

// A version as the recent items name it: drive id, file name, version id.
using RecentItemKey = std::tuple<std::string, std::string, std::string>;

// The index (a missing one starts as the default) given the items of `items` it lacks
// (history_index_add_missing_items), written when that changed it, its safety then the
// stable one when it was still the first-run status. What a start adds after an unclean
// end cut a batch of captures short: their documents were written, and the index,
// written last, was not (capture/unsynced_captures.h). One read and at most one write
// of the index, whatever the histories hold. Whether the index changed; the load's or
// the write's failure. The caller holds the history index lock (and no stripe).
IoResult<bool> history_index_add_recent_locked(const std::filesystem::path& data_root,
                                               std::vector<RecentFileItem> items);

// Under the history index lock: the index (a missing one starts as the default), the
// documents' versions added as above, and the index written when that added any, its
// safety then the stable one when it was still the first-run status. The count added;
// the lock's, the load's or the write's failure. The caller holds no history lock.
IoResult<size_t> history_index_rebuild_recent(const std::filesystem::path& data_root);

// True when a damaged or oversized index file lies set aside beside the index
// ("history_index.json.corrupt.*" or "history_index.json.oversized.*").
bool history_index_was_set_aside(const std::filesystem::path& data_root);

}  // namespace kelvo::history
