// Rebuilding a drive registry that did not parse. The unreadable drives.json is kept
// aside; the new registry takes every drive record of that copy that still reads on
// its own (a truncated or garbled file loses only the records the damage touched),
// then every local drive that the folder records still name: Metadata/drive_folders.json
// (the folder each drive was given, with its device and inode) confirmed by the
// folder's own ".kelvo/workspace.json" sidecar, or by the folder being that very
// folder, or (for a folder gone since) by the workspace binding of
// Metadata/portable_workspaces.json, so that the start's reconcile can find it on
// another volume. What was done is kept in Metadata/drives_rebuilt_notice.json for
// the protection summary and said in the activity log ("drives.registry_rebuilt").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "drives/drive_records.h"

namespace kelvo {

inline constexpr std::string_view kDrivesRebuiltNoticeRel = "Metadata/drives_rebuilt_notice.json";
// The protection summary's sentences while the notice stands (the interface says them
// in its own language): drives were brought back, or none could be.
inline constexpr std::string_view kDrivesRebuiltSubtitle =
    "드라이브 목록이 손상되어 따로 보관하고, 남아 있는 기록으로 다시 만들었어요.";
inline constexpr std::string_view kDrivesLostSubtitle =
    "드라이브 목록이 손상되어 따로 보관했지만, 되찾은 폴더가 없어요. 폴더를 다시 추가해 주세요.";

// What one rebuild did.
struct DrivesRebuiltNotice {
  uint64_t at_ms = 0;
  std::string kept_as;             // file name of the unreadable copy kept aside
  uint32_t from_copy = 0;          // drives read back from that copy
  uint32_t from_folders = 0;       // local drives brought back from the folder records
  std::vector<std::string> names;  // the names of the drives now registered
};

// The drive records of a damaged drives.json that still read on their own, in file
// order: every object of the "drives" array that parses as a drive, the first of each id.
std::vector<Drive> salvage_drive_records(std::string_view bytes);

// The registry rebuilt after drives.json (kept aside as `kept_aside`) did not parse:
// the salvaged records, then the local drives of the folder records not among them.
// Reads the folder records without their lock (they are written whole); takes no lock.
DrivesFile rebuild_drives_file(const std::filesystem::path& data_root, const std::filesystem::path& kept_aside,
                               DrivesRebuiltNotice& notice);

// The notice of the last rebuild, when one stands.
std::optional<DrivesRebuiltNotice> drives_rebuilt_notice_load(const std::filesystem::path& data_root);
// Saves the notice (atomic write; failures give a line on standard error).
void drives_rebuilt_notice_save(const std::filesystem::path& data_root, const DrivesRebuiltNotice& notice);
// Withdraws the notice: the user changed the drive list after seeing it.
void drives_rebuilt_notice_clear(const std::filesystem::path& data_root);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<DrivesRebuiltNotice> {
  using R = DrivesRebuiltNotice;
  static constexpr std::string_view name = "DrivesRebuiltNotice";
  static constexpr auto fields = std::tuple{
      field("atMs", &R::at_ms),
      field("keptAs", &R::kept_as).cut_to(8192),
      field("fromCopy", &R::from_copy),
      field("fromFolders", &R::from_folders),
      field("names", &R::names).keep_last(256),
  };
};

}  // namespace kelvo::kit
