// The parsed copies a kept history view was made from (kept_views.h), kept with it so
// that after a save the view is made again without parsing any copy again.
//
// A save of a long history appends one line to its document's journal
// (document_journal.h) and leaves the base file as it is. The copies of the file's
// document are therefore kept as they were parsed, each with the stamps of its base
// file and its journal taken before it was read; a later load finds each copy as it
// was (the same stamps) or its journal grown by lines appended to the very bytes that
// were applied (the same base file, the same header, the bytes applied before the
// same, by their SipHash-1-3), reads the appended lines alone and applies them with
// history_journal_apply, the loader's own code. A journaled copy is kept as the loader
// has it before its final clamp, so that the lines applied later and the clamp then
// give what the loader gives of the longer text.
//
// Anything else is not provably an append and the caller loads afresh: another set of
// paths where copies may lie (a pool or a recovery folder added or gone), a base file
// replaced (a fold, an older build's whole write, a copy synced to a pool), a journal
// that appeared, went, shrank, was rewritten (another header, other bytes applied), or
// changed beside a copy whose journal did not apply or whose base holds an id twice, a
// journal beyond the loader's ceiling, two copies whose texts could now be the same
// bytes (the loader would share their document), a grown copy whose document another
// copy shares. A base file changed
// within the racy window when it was stamped keeps no sources (its stamp cannot tell a
// later change); a journal changed within it is always compared by its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_stamp.h"
#include "core/app_state.h"
#include "history/documents/catalog_stubs.h"
#include "history/hooks/adapter_diff_hints.h"
#include "history/records/local_history_document.h"
#include "history/records/recent_file_item.h"
#include "history/versions/pool_refs.h"

namespace kelvo::history {

struct KeptViewSources {
  static constexpr size_t kNoDocument = static_cast<size_t>(-1);
  struct Document {
    // local_history_parse_abs_text_unclamped of its text.
    LocalHistory doc;
    // Its text held the journal's separator: `doc` is before the clamp.
    bool journaled = false;
    // Journaled, no two versions of its base sharing an id (lines applied later in a
    // pass of their own then give what one pass gives): what follows tells which
    // journal bytes it holds, and lines appended since may be applied.
    bool appendable = false;
    uint64_t text_bytes = 0;
    std::string journal_of;  // the header's hash of the base, and the base's length
    uint64_t base_bytes = 0;
    uint64_t entries_bytes = 0;  // the journal's entries applied, through the last line end
    uint64_t entries_hash = 0;   // SipHash-1-3 of those bytes
    // kit::memory_bytes of `doc`, counted whenever it changes (a pool's copy, unchanged
    // by a save, is not walked again at every load after one).
    size_t doc_bytes = 0;
  };
  struct Copy {
    std::filesystem::path path;
    std::optional<FileStamp> base;
    std::optional<FileStamp> journal;
    // The journal's stamp was older than the racy window: an equal stamp tells it is
    // unchanged. Otherwise its bytes are compared.
    bool journal_settled = false;
    size_t document = kNoDocument;  // none: no readable copy of the file there
  };
  std::vector<Copy> copies;  // every path of local_history_copy_paths, in its order
  std::vector<Document> documents;
  // The journal lines applied by the last refresh (for tests and figures).
  size_t lines_applied = 0;
  // What the last refresh changed, when its lines changed one document alone and the
  // journal's code could say which versions: that document, its fields but the
  // versions before the lines (local_history_head, as parsed), and the versions'
  // ids the lines added, replaced and dropped. Not `known` otherwise (nothing
  // changed, or more than one document, or the lines' change not told).
  struct Change {
    bool known = false;
    size_t document = kNoDocument;
    LocalHistory head_before;
    std::vector<std::string> added;
    std::vector<std::string> replaced;
    std::vector<std::string> dropped;
    // The records dropped and replaced as they were before the lines, when few
    // (JournalVersionBytes::before).
    bool before_kept = false;
    std::vector<LocalHistoryVersion> before;
  };
  Change last_change;
  // What the load that made the view kept with these sources from them (not a load
  // with a handle) knew beside the view: where the adapter hints' pass ended
  // (adapter_diff_hints.h), and the newest
  // version before near-duplicates were folded (with the options that fold). None:
  // the view was made otherwise. `view` is the view they are facts of: a load that
  // takes these sources after another load kept its own view with them holds a view
  // they are not of (compared by owner: a weak hold keeps its identity from being
  // taken by another view).
  struct ViewFacts {
    AdapterHintPassEnd hints;
    std::optional<LocalHistoryVersion> newest_unfolded;
    std::weak_ptr<const LocalHistory> view;
    // What the load read of the inputs a capture changes beside the document, so that
    // the view after a capture can be told by what they hold instead of their stamps:
    // the catalogue's stubs of the file, the history index's items of the file (in its
    // order; none: the index was not read), and what the pool references' look-ups
    // read of the pools' folders. Not `read` when the load did not record them.
    struct Read {
      bool read = false;
      CatalogFileStubs catalog;
      std::optional<std::vector<RecentFileItem>> index_items;
      PoolRefsRead pool_refs;
      // Where the load watches the folders it lists (the store's), for the pool
      // references' look-ups; none: not watched.
      FolderNameWatches* watches = nullptr;
    };
    Read read;
    // The back-fill from the index left out an item of the file for want of room in
    // retention. Room depends on the time and on the document's versions (the tiers
    // count by age), so an item refused then may be taken at a later load: a view
    // derived after a save cannot be proved to lack it.
    bool backfill_refused = false;
    // With the options that fold: how many versions the fold was given (the view
    // holds as many when it folded none away).
    size_t unfolded = 0;
    bool of_view(const std::shared_ptr<const LocalHistory>& other) const {
      return !view.owner_before(other) && !other.owner_before(view);
    }
  };
  std::optional<ViewFacts> view_facts;
  // How many versions the last merge and the steps after it added to the first copy's
  // (room made ahead in the next merge's copy of it, so that none is moved).
  size_t merge_room = 0;
};

// The wall-clock time now in nanoseconds since the epoch, the clock of file times.
int64_t kept_view_wall_clock_ns();

// Reads and parses every copy of the file's document now, as local_history_merge_copies
// reads them. None when the sources cannot stand for that read: a base file changed
// within `racy_ns`, or a path that holds something that could not be read for another
// cause than being absent (a load for use repairs or sets such a copy aside).
std::unique_ptr<KeptViewSources> kept_view_sources_read(const AppState& state, std::string_view drive_id,
                                                        std::string_view file_name, int64_t racy_ns);

// Brings `sources` to the copies as they are now by applying what their journals
// gained. True when they now stand for a read made now; false when that cannot be
// proved (see the header): `sources` must then be dropped.
bool kept_view_sources_refresh(const AppState& state, std::string_view drive_id, std::string_view file_name,
                               KeptViewSources& sources, int64_t racy_ns);

// The copies merged as local_history_merge_copies merges them when read now; the
// first copy's document is copied with `merge_room` to spare, which is then set to
// what this merge added.
LocalHistory kept_view_sources_merge(KeptViewSources& sources, std::string_view drive_id,
                                     std::string_view file_name);

// The memory the sources hold (kit::memory_bytes of each document, as counted when it
// was read or last brought up to date).
size_t kept_view_sources_bytes(const KeptViewSources& sources);

}  // namespace kelvo::history
