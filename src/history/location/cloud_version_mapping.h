// A cloud history version row as a history row beside the local ones: under its
// local file when its stable file id belongs to exactly one local file, else under the
// virtual drive "__cloud_history_server__" ("클라우드 히스토리").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "history/records/cloud_timeline_version.h"
#include "history/records/recent_file_item.h"

namespace kelvo::history {

inline constexpr std::string_view kCloudHistoryDriveName = "클라우드 히스토리";

// The row as a RecentFileItem: drive and file from the stable id table
// (stable_file_id_lookup_unique) or else the virtual drive with the row's relativePath,
// displayName or stable id as its file name; the reason trimmed ("saved" when blank)
// and its label (reason_label_or_default); the note trimmed and cut to 65 536 bytes;
// the first 128 tags trimmed, blank ones dropped, each cut to 256 bytes; the id and
// cloud version id the row's versionId; the time createdAt read as RFC 3339 (0 when it
// does not read or lies before 1970); the storage type the descriptor's, else
// "cloud"; source "cloud"; the optional texts trimmed, blank ones absent; a summary
// that is a save reason code absent; the operations bounded (json_object_list_bounded);
// the parents trimmed, blank ones dropped; the branch type the row's or that of its
// branch ("main" when it has none). Fails with "invalid_data" (kind invalid_data), the
// row producing nothing, for a manifestId that is not 64 lower-case hex digits as
// sent, a kind "delta" (any case, trimmed) without a manifestId or "full_snapshot"
// with one, or, without a kind, a commitKind "delta" (any case) without a manifestId.
// Reads only the stable id table.
IoResult<RecentFileItem> map_cloud_versions_to_virtual_drive(const std::filesystem::path& data_root,
                                                             CloudTimelineVersionDto row);

// Milliseconds since the Unix epoch of an RFC 3339 date-time ("T", "t" or a space
// between date and time; a fraction; "Z", "z" or an offset); none when it does not
// read or lies before the epoch.
std::optional<uint64_t> rfc3339_to_unix_ms(std::string_view text);

}  // namespace kelvo::history
