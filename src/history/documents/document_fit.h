// Keeping a saved history document within the write limit (document_size_limit.h).
#pragma once

#include <string>
#include <vector>

#include "base/io_error.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// The failure of a save whose document stays over the write limit with every version
// it may prune gone (kind invalid_data); nothing is written.
inline constexpr const char* kLocalHistoryTooLargeToSave = "local_history_json_too_large_to_save";

// The text a save writes for the normalised `doc` (pretty JSON), at most
// local_history_write_max_bytes() bytes. When the text would pass the limit, the oldest
// versions (by timestampMs) that are not protected (version_is_protected) and are not
// the document's newest version are removed from `doc` first, in rounds sized by the
// excess, until the text is a sixteenth below the limit (or nothing prunable is left
// and it fits); the parents of the versions left that named a removed
// one are dropped and the document normalised again. The storagePoolIds of the removed
// versions are appended to `pruned_pool_ids` (their pools' files are cleaned with the
// save). Fails with kLocalHistoryTooLargeToSave when nothing prunable is left and the
// text still does not fit; `doc` is then pruned as far as it went.
IoResult<std::string> local_history_text_within_limit(LocalHistory& doc, std::vector<std::string>& pruned_pool_ids);

}  // namespace kelvo::history
