// The service's upload answers and their checks: the upload plan (init answer) and the
// completion row, each read strictly (cloud_errors.h parse_single_root) and checked
// before anything is sent on its strength.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "history/records/local_history_version.h"

namespace kelvo::cloud {

struct UploadChunkTarget {
  std::string hash;
  std::string put_url;
};

struct UploadPlan {
  std::string version_id;
  std::string strategy;
  std::optional<std::string> put_url;
  std::optional<std::string> manifest_put_url;
  std::vector<UploadChunkTarget> chunks;
};

struct UploadCompleteRow {
  std::string version_id;
  std::string stable_file_id;
  std::optional<std::string> kind;
  std::optional<uint64_t> byte_length;
  std::optional<std::string> manifest_id;
};

// The init answer {"versionId", "upload": {"strategy", "putUrl"?, "manifestPutUrl"?,
// "chunks"?: [{"hash", "putUrl"}]}}; "invalid_data" for anything else (chunks null
// included).
Result<UploadPlan> upload_plan_from_json(std::string_view body);

// A signed address: after trimming, "https://" or "http://" in any case.
bool signed_url_valid(std::string_view url);

// The plan's rules: a non-blank versionId; "multipart" gives
// "cloud_upload_strategy_unsupported"; "single_put" one signed putUrl and nothing
// else; "delta_manifest" a signed manifestPutUrl, no putUrl, chunk hashes of 64
// lower-case hex without white space, each once, each with a signed address; anything
// else "invalid_data".
Status upload_plan_check(const UploadPlan& plan);

// The completion answer; "invalid_data" for anything else.
Result<UploadCompleteRow> upload_complete_row_from_json(std::string_view body);

// The row names what was sent: the version and stable ids (trimmed), the byte length
// (absent only for 0), and a delta's manifest id with kind "delta", or no manifest id
// with kind "full_snapshot" (kinds trimmed and compared in lower case). "invalid_data"
// otherwise.
Status upload_complete_row_check(const UploadCompleteRow& row, std::string_view version_id,
                                 std::string_view stable_file_id, uint64_t byte_length,
                                 const std::optional<std::string>& manifest_id);

// The version's parent ids, trimmed, without blanks, its own id or repeats.
std::vector<std::string> upload_parent_version_ids(const history::LocalHistoryVersion& version);

}  // namespace kelvo::cloud
