// What a save that added one version and also dropped a few versions, or rewrote a few
// versions' parents (the links to a version that went, cut or handed to its parents),
// made of a kept history view (document_get.cc derives the view after a save from the
// view before, kept_views.h): which versions of the view before leave it, which take
// other parents, proved to be what a fresh load of the copies gives; none when that
// cannot be proved (the view is then made whole).
//
// A version the save dropped from the history root's copy that another copy the merge
// reads (one that names the file; a journaled one beyond the loader's bound is not
// proved) still holds stays in the view, as the merge then takes the other copies' records: the
// merge of those, and the merge with the root's record as it was, are proved to give
// the load the same record but, perhaps, its parents (the root's copy may have cut a
// link the others keep; its parents are then rewritten as below); the same but what
// the normalisation fills (which only the adapter hints' pass reads before it, and
// then only the change operations: the same, or both asking for hints from the same
// content), and the same once normalised. It now comes later in the merge's walk, so
// no other version of the view may share its time (the sort, the branch walk and the
// hints' pass order by time, then by that walk), and where the view folds
// near-duplicates none was folded away (one of its time folded into it is not in the
// view to compare).
//
// A version the save dropped that no other copy holds leaves the view, when every
// step of the load is proved to give the others as before:
//  - the catalogue holds no stub of it and the history index no item of a version the
//    copies lack (nothing comes back as a stub or a back-filled item; the index's room
//    for one, which the retention decides, is then never asked);
//  - it is listed in the view, not its newest, no version left names it as a parent
//    but those whose parents the save rewrote, no branch (stored in a copy, or in the
//    view) has it as head, one that has it as base has that base stored in the root's
//    copy (a stored base stays as stored), its branch's base is stored (the walk's
//    first of a branch does not give it), and "main" is stored;
//  - where the view folds near-duplicates: it folded none away, and the versions each
//    side of those that leave may never fold together (the fold then keeps every one
//    of them, the new neighbours included);
//  - the adapter hints' pass cannot apply (its read budget and its differences follow
//    the versions in time).
//
// A version whose record the save rewrote is the record as it was but its parents
// (compared as written, with the parents as they were), the merge keeping the root's
// record of it over the other copies', listed in the view, its branch's base stored.
// Its new parents are listed in the view after the save (the graph check finds them),
// none of those that leave, and none closes a cycle: each was an ancestor already (an
// old parent, or a parent of one that was dropped, and so on up, through the dropped
// one's parents as the view had them: the merged record where another copy holds it), or a short walk up
// from it over the parents after the save does not meet the version.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/documents/document_get.h"
#include "history/documents/kept_view_sources.h"
#include "history/hooks/adapter_diff_hints.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// The most versions a save may drop, and the most whose parents it may rewrite, for the
// view after it to be made from the view before.
inline constexpr size_t kDerivedDropsMost = 8;

struct DerivedDrops {
  // Positions in the view before of the versions that leave it, ascending.
  std::vector<size_t> gone;
  // Their ids.
  std::vector<std::string> gone_ids;
  // Positions in the view before of versions whose parents are rewritten, with their
  // parents as the root's copy holds them now (clamped as the load clamps them, not yet
  // kept to the known ones).
  struct Rewritten {
    size_t at = 0;
    std::vector<std::string> parents;
  };
  std::vector<Rewritten> rewritten;  // by position
};

// The plan for `before` (the kept view, made with `options` from the sources as they
// were; `facts` what that load read, brought to what the inputs hold now) after the
// save `sources.last_change` (known, one version `added_id` added) of the root's copy
// `root` (with its fields but the versions `head_now`); `hints`: the analysis of the
// adapter hints' pass when that applies to the file (else null). None when not proved.
std::optional<DerivedDrops> derived_drops_plan(const LocalHistory& before, const KeptViewSources& sources,
                                               const LocalHistory& root, const LocalHistory& head_now,
                                               std::string_view added_id, LocalHistoryGetOptions options,
                                               const KeptViewSources::ViewFacts& facts,
                                               const AdapterHintAnalysis* hints);

}  // namespace kelvo::history
