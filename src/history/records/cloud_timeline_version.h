// CloudTimelineVersionDto: one version row as the cloud history service lists it (a
// file's cloud versions, the recent cloud versions), with its storage descriptor
// CloudTimelineStorageDto. Texts are kept as the service sent them; the mapping onto
// a history row (history/location/cloud_version_mapping.h) trims and checks them. Keys
// the row carries besides these are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_kit/fields.h"
#include "history/records/local_history_version.h"

namespace kelvo::history {

// Where the service says a version is stored. Only the type must be present; an absent device or
// tier stays distinct from an empty text.
struct CloudTimelineStorageDto {
  std::string type;
  std::optional<std::string> device_id;
  std::optional<std::string> tier;

  bool operator==(const CloudTimelineStorageDto&) const = default;
};

// The members are grouped for reading and do not follow the order of the keys; the field list in
// the RecordSpec below sets that. Optional members keep "not sent" apart from an empty or zero
// value, which plain members cannot do.
struct CloudTimelineVersionDto {
  std::string version_id;
  std::string stable_file_id;
  // Held as text and not parsed here, so a malformed date does not fail at this point.
  std::string created_at;  // RFC 3339 date-time
  // Not a required key, so it may be empty.
  std::string reason;
  std::optional<std::string> reason_label;
  std::optional<std::string> branch_id;
  std::optional<std::string> branch_type;
  std::optional<std::string> commit_kind;
  std::optional<std::string> semantic_mode;
  std::optional<std::string> summary;
  std::optional<std::string> milestone_title;
  std::optional<std::string> relative_path;
  std::optional<std::string> display_name;
  std::optional<std::string> device_id;
  std::optional<std::string> status;
  std::optional<std::string> kind;  // "full_snapshot", "delta", or another of the service's
  std::optional<std::string> client_label;
  std::optional<std::string> manifest_id;
  // Separate from storage->tier: the row and its storage descriptor can each name a tier, and
  // nothing here makes them agree.
  std::optional<std::string> storage_tier;
  std::optional<std::string> note;
  // Not optional, so a missing list and an empty one look the same, unlike tags.
  std::vector<std::string> parent_ids;
  std::optional<std::vector<std::string>> tags;
  // Raw JSON values, so the shape of an operation is not checked when the row is read.
  std::optional<std::vector<nlohmann::json>> semantic_operations;
  std::optional<CloudTimelineStorageDto> storage;
  bool is_milestone = false;
  bool pinned = false;
  // Absent means the length was not given, which differs from a length of 0.
  std::optional<uint64_t> byte_length;
  std::optional<std::vector<VersionAnnotationEntry>> annotations;

  // Compares the texts byte for byte, so the same instant written with another UTC offset makes
  // two rows unequal.
  bool operator==(const CloudTimelineVersionDto&) const = default;
};

}  // namespace kelvo::history

namespace kelvo::kit {

// The order type, deviceId, tier is part of the format wherever the record is given as an array of
// values.
template <>
struct RecordSpec<history::CloudTimelineStorageDto> {
  using R = history::CloudTimelineStorageDto;
  static constexpr std::string_view name = "CloudTimelineStorageDto";
  static constexpr auto fields = std::tuple{
      field("type", &R::type).required(),
      field("deviceId", &R::device_id).when_present(),
      field("tier", &R::tier).when_present(),
  };
};

// Only versionId, stableFileId and createdAt are required. Position matters as much as the key:
// the third value of the array form is the reason, although created_at is the third member of the
// struct. Putting a new field in the middle would shift the values after it, so that createdAt,
// now 13th, would be read from the wrong place.
template <>
struct RecordSpec<history::CloudTimelineVersionDto> {
  using R = history::CloudTimelineVersionDto;
  static constexpr std::string_view name = "CloudTimelineVersionDto";
  // The service's 28 keys in its order, which is also the array form's.
  static constexpr auto fields = std::tuple{
      field("versionId", &R::version_id).required(),
      field("stableFileId", &R::stable_file_id).required(),
      field("reason", &R::reason),
      field("reasonLabel", &R::reason_label).when_present(),
      field("parentIds", &R::parent_ids).when_not_empty(),
      field("branchId", &R::branch_id).when_present(),
      field("branchType", &R::branch_type).when_present(),
      field("commitKind", &R::commit_kind).when_present(),
      field("semanticMode", &R::semantic_mode).when_present(),
      field("summary", &R::summary).when_present(),
      field("isMilestone", &R::is_milestone),
      field("milestoneTitle", &R::milestone_title).when_present(),
      field("createdAt", &R::created_at).required(),
      field("relativePath", &R::relative_path).when_present(),
      field("displayName", &R::display_name).when_present(),
      field("deviceId", &R::device_id).when_present(),
      field("status", &R::status).when_present(),
      field("kind", &R::kind).when_present(),
      field("pinned", &R::pinned),
      field("clientLabel", &R::client_label).when_present(),
      field("byteLength", &R::byte_length).when_present(),
      field("manifestId", &R::manifest_id).when_present(),
      field("storageTier", &R::storage_tier).when_present(),
      field("semanticOperations", &R::semantic_operations).when_present(),
      field("storage", &R::storage).when_present(),
      field("note", &R::note).when_present(),
      field("tags", &R::tags).when_present(),
      field("annotations", &R::annotations).when_present(),
  };
};

}  // namespace kelvo::kit
