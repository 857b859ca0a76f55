// Taking the recent items of versions retention dropped out of the history index, for
// the writers that apply retention without holding the history index lock (the edits
// of one version, the back-fills): the index lock comes before a file's stripe, so
// such a writer asks for it only once its stripe is released.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_state.h"

namespace kelvo::history {

// Call with no stripe and no history index lock held, after a save of the file's
// history that dropped `dropped_ids` (the commit's removed versions). Takes the history
// index lock and, when the index lists any of them for the file, reads the file's
// history again under it (its current document and, when given, the copy at
// `located` the save wrote): the items of the dropped versions that neither holds any
// more leave the index (a version another writer put back meanwhile keeps its items).
// Nothing else changes; every failure leaves the index as it is.
void history_index_forget_dropped_versions(const AppState& state, std::string_view drive_id,
                                           std::string_view file_name, std::span<const std::string> dropped_ids,
                                           const std::optional<std::filesystem::path>& located = std::nullopt);

}  // namespace kelvo::history
