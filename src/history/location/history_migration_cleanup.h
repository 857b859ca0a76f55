// Moving the history to another folder, last step when asked: removing from the
// previous folder exactly what was copied and verified, nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/io_error.h"
#include "history/location/history_migration_copy.h"
#include "history/location/history_migration_plan.h"

namespace kelvo::history {

struct CleanupOutcome {
  uint64_t removed = 0;  // entries removed
  uint64_t kept = 0;     // entries left because they no longer match their copy
};

// Removes each entry of `plan` from `old_root` whose content (size and SHA-256, or a
// link's target) still equals its digest in `digests` (plan order) and whose canonical
// folder lies inside the canonical `old_root`; an entry that changed since it was
// copied, or lies elsewhere, stays. Then removes the walked folders that are left
// empty, deepest first, `old_root` last. Folders that still hold something stay. The
// first failed removal of an entry ends it with that error.
IoResult<CleanupOutcome> remove_copied_history(const std::filesystem::path& old_root, const HistoryCopyPlan& plan,
                                               const std::vector<CopiedDigest>& digests);

}  // namespace kelvo::history
