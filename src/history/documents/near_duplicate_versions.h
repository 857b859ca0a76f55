// Which versions the timeline folds together: a version that adds nothing to its
// neighbour (the same content, saved moments apart) is shown once. Only the returned
// view of a file's history is folded (document_get.h, for the listings that ask for
// it); the stored document keeps every version, and every command that takes a version
// id finds it there.
#pragma once

#include <vector>

#include "history/records/local_history_version.h"

namespace kelvo::history {

// True when the timeline lists the version whatever its neighbours: a manual
// checkpoint or a restore's backup (reason exactly "manual_backup" or
// "risk_checkpoint"), and every version the protection rule keeps
// (version_protection.h: pinned, a milestone, a non-blank note or tag, the protective
// reasons).
bool version_always_listed(const LocalHistoryVersion& version);

// Folds the near-duplicates of a newest-first version list, in place. Each version is
// compared with the version kept before it (the next newer one still listed); the two
// fold together only when both carry a non-blank content hash, the hashes are equal
// and they lie within the folding window: 2 s, or 45 s when both are "auto_saved".
// Of a folding pair the later stays, unless only the earlier is always listed
// (version_always_listed), which then stays in its place; when both are always
// listed, neither is folded. Versions of different content, or without a content
// hash, are never folded.
void fold_near_duplicate_versions(std::vector<LocalHistoryVersion>& versions);

}  // namespace kelvo::history
