// The pending semantic merge session as the bridge reads it: the stored record
// (Metadata/pending_semantic_merge.json) and the session of one document.
#pragma once

#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/pending_semantic_merge_records.h"

namespace kelvo {

// The stored session whatever document it names, read as a capture reads it
// (load_pending_semantic_merge: the 2 MiB guard, the strict read, the field clamps);
// none for no file or an oversized one (set aside), the reader's error otherwise.
IoResult<std::optional<history::PendingSemanticMergeSession>> load_pending_session(const AppState& state);

// The live session of this document (capture's lookup: an expired session is deleted,
// whichever document it names; names compared trimmed).
IoResult<std::optional<history::PendingSemanticMergeSession>> pending_session_for_file(const AppState& state,
                                                                                      std::string_view drive_id,
                                                                                      std::string_view file_name);

}  // namespace kelvo
