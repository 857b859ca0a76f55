// Sending one version of a file's local history to the cloud history.
//
// The version is read from its history document (through the file-history handle,
// the read let go before any request), its file's stable id settled, and its content
// sent by the service's plan: a full snapshot streamed from its stored file in one
// PUT (its SHA-256, taken while it streams, must equal the version's contentHash, and
// the file must not change size meanwhile, before the completion is sent:
// "snapshot_hash_mismatch"); a delta version's distinct chunks, each read and checked
// against its hash and sent once, then its manifest, read again and checked against
// what was prepared. Every signed address is checked before use, and the completion
// row must name what was sent. Nothing is resumed: a failed upload starts again at
// the plan. Nothing of the local history is changed here (the caller records the
// outcome), except the stable file id recorded on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/local_history_version.h"

namespace kelvo::cloud {

struct CloudUploadOutcome {
  std::string cloud_version_id;
  std::string stable_file_id;
  uint64_t byte_length = 0;
};

// The largest init body sent.
inline constexpr uint64_t kUploadInitBodyMax = 4194304;

// Uploads the version `version_id` (byte for byte) of `file_name` on `drive_id`. None:
// the cloud history is switched off (nothing sent). Errors: the credentials',
// "history_version_not_found", "snapshot_not_available", the content's file errors,
// "cloud_upload_init_body_too_large", "invalid_data", "cloud_upload_strategy_unsupported",
// "snapshot_hash_mismatch", "quota_exceeded" (the plan refused for the quota),
// "quota_exceeded_after_upload" (the completion refused for it), the send and answer
// errors, "<label>_http_<status>…" with the labels cloud_history_init,
// cloud_history_put_r2, cloud_history_put_r2_chunk, cloud_history_put_r2_manifest,
// cloud_history_complete, cloud_history_patch_version.
Result<std::optional<CloudUploadOutcome>> cloud_history_upload_version(const AppState& state, std::string_view drive_id,
                                                                       std::string_view file_name,
                                                                       std::string_view version_id);

// True when the version carries metadata the cloud copy is patched with after its
// upload (pinned, a note, a milestone or its title, a summary, a semantic mode other
// than "none").
bool version_has_cloud_metadata(const history::LocalHistoryVersion& version);

// The compact JSON of a metadata patch of `version` (pinned, reason, clientLabel,
// summary, isMilestone, milestoneTitle, semanticMode, note, tags, annotations, each
// omitted when blank).
std::string version_meta_patch_json(const history::LocalHistoryVersion& version);

}  // namespace kelvo::cloud
