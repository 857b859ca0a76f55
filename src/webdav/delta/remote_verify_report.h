// The report of a failed read-back check of a WebDAV drive's delta store.
#pragma once

#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "drives/drive_records.h"

namespace kelvo::webdav {

// The stages a read-back check can fail at.
inline constexpr std::string_view kStageChunkHeadSize = "chunk_head_size";
inline constexpr std::string_view kStageChunkCasGet = "chunk_cas_get";
inline constexpr std::string_view kStageChunkPutRoundtrip = "chunk_put_roundtrip";
inline constexpr std::string_view kStageManifestGetLen = "manifest_get_len";
inline constexpr std::string_view kStageManifest = "manifest";
inline constexpr std::string_view kStageHeadGetLen = "head_get_len";
inline constexpr std::string_view kStageHeadJson = "head_json";
inline constexpr std::string_view kStageHeadManifestId = "head_manifest_id";
inline constexpr std::string_view kStagePointerGetLen = "pointer_get_len";
inline constexpr std::string_view kStagePointer = "pointer";

// Appends "delta.drive.verify_failed" {driveId, driveName, fileName, manifestId,
// stage} (a failed append is ignored) and returns the error the caller fails with:
// "delta_remote_verify_failed", kind invalid_data.
IoError report_delta_remote_verify_failed(const AppState& state, const Drive& drive, std::string_view file_name,
                                          std::string_view stage, std::string_view manifest_id);

}  // namespace kelvo::webdav
