// Loading the pending semantic-merge session (Metadata/pending_semantic_merge.json,
// history/records/pending_semantic_merge_records.h): the size guard, the strict read
// and the clamps of its fields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/io_error.h"
#include "history/records/pending_semantic_merge_records.h"

namespace kelvo::history {

// A session file larger than this is moved aside unread.
inline constexpr uint64_t kPendingSemanticMergeMaxBytes = 2'097'152;
// The error of an oversized session file; of the not-found kind, so that callers that
// take a missing file for no session take an oversized one the same way.
inline constexpr std::string_view kPendingSemanticMergeTooLarge = "pending_semantic_merge_json_too_large";

// The session in the file. A regular file of more than kPendingSemanticMergeMaxBytes is
// moved aside ("<name>.oversized.<pid>.<ms>", one line on standard error; a failed move
// is ignored) and gives kPendingSemanticMergeTooLarge. Otherwise the file is read
// strictly (read_json_capped: a missing file its not-found error; a missing required
// key, a duplicate key, a wrong type or trailing text "invalid_json", the file left in
// place), then clamped: texts cut on a character boundary (drive, branch and version
// ids 8192 bytes, file name and reference path and name 262144, save mode 64, summary
// 2048, apply source 512), parent ids to their first 128, each name list to its first
// 500 of 500 bytes each, the counts to 1000000, the operations through
// json_object_list_bounded (empty when it keeps none).
IoResult<PendingSemanticMergeSession> load_pending_semantic_merge(const std::filesystem::path& data_root);

}  // namespace kelvo::history
