// Which versions the timeline lists: a version that adds nothing to its neighbour (the
// same content, saved moments apart) is shown once, and a version whose save reason
// the file's drive does not show is left out. The timeline (document_get.h, for the
// listings that ask for it) and the timeline archive (archive/history_sync.h: its rows,
// counts and searches) list the same versions by this one rule; the stored document
// keeps every version, and every command that takes a version id finds it there.
#pragma once

#include <span>
#include <cstddef>
#include <string_view>
#include <vector>

#include "history/records/local_history_version.h"

namespace kelvo::history {

// True when the timeline lists the version whatever its neighbours: a manual
// checkpoint or a restore's backup (reason exactly "manual_backup" or
// "risk_checkpoint"), and every version the protection rule keeps
// (version_protection.h: pinned, a milestone, a non-blank note or tag, the protective
// reasons).
bool version_always_listed(const LocalHistoryVersion& version);

// True when the timeline shows a version of this reason for the drive at all: a
// catalogue stub always, otherwise local_drive_version_reason_filter (save_reasons.h).
bool version_reason_listed(const LocalHistoryVersion& version, std::string_view drive_id);

// Folds the near-duplicates of a newest-first version list, in place. Each version is
// compared with the version kept before it (the next newer one still listed); the two
// fold together only when both carry a non-blank content hash, the hashes are equal
// and they lie within the folding window: 2 s, or 45 s when both are "auto_saved".
// Of a folding pair the later stays, unless only the earlier is always listed
// (version_always_listed), which then stays in its place; when both are always
// listed, neither is folded. Versions of different content, or without a content
// hash, are never folded.
void fold_near_duplicate_versions(LocalHistoryVersions& versions);

// The longest folding window (45 s).
inline constexpr uint64_t kLongestFoldWindowMs = 45000;

// True when two versions adjacent in time could ever fold together, whatever their
// reasons: both hashed, the same content, at most kLongestFoldWindowMs apart. A
// version's place in the listing depends only on the versions linked to it this way,
// one after the other.
bool versions_may_fold(const LocalHistoryVersion& a, const LocalHistoryVersion& b);

// What the timeline makes of `versions` (any order) for a file of `drive_id`: the
// positions of the versions whose reason it shows, newest first (stable by time, as
// versions_sort_newest_first orders them), and for each of them whether it is listed
// once the near-duplicates are folded (fold_near_duplicate_versions).
struct TimelineListing {
  std::vector<size_t> newest_first;  // positions in `versions`
  std::vector<bool> listed;          // listed[i]: whether newest_first[i] is listed
  // timeline_listing_near: whether a time's window or a run it reaches goes on to the
  // last version of `versions` (or the list is not newest first). When false, for
  // `versions` that are the newest of a longer history, each strictly newer than every
  // version left out, the listing is that of the whole history too: no version left
  // out lies in a window or a run the listing holds.
  bool reaches_last = false;
};
TimelineListing timeline_listing(std::span<const LocalHistoryVersion> versions, std::string_view drive_id);

// The part of timeline_listing(versions, drive_id) whose listed state a change at one
// of `times` may have turned: every shown version within kLongestFoldWindowMs of a
// time, and with it the whole run of versions linked to it (versions_may_fold, one
// after the other), each with its listed state as the whole listing gives it, in the
// whole listing's order. Outside those runs a version is listed or not whatever the
// change was. For versions already newest first (as every saved document holds them)
// only those runs are walked, found by time, so the cost is that of the runs and not
// of the whole history; other lists are listed whole and cut to those runs.
TimelineListing timeline_listing_near(std::span<const LocalHistoryVersion> versions, std::string_view drive_id,
                                      std::vector<uint64_t> times);

}  // namespace kelvo::history
