// The two records of drives.json, the drive registry under the data root, and their
// JSON forms: the pretty form of the file and the compact form of command results.
//
// Both encodings write all 16 members of a Drive in declaration order; an absent
// optional member is written as null, never left out. Reading is strict (record_io.h);
// values are not checked beyond their JSON types (the registry normalises them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_preferences.h"
#include "base/io_error.h"
#include "base/record_kit/fields.h"
#include "base/record_kit/json_writer.h"
#include "base/result.h"

namespace kelvo {

inline constexpr std::string_view kDrivesFileRel = "drives.json";

// One registered drive. A drive's password is never part of it.
struct Drive {
  std::string id;
  std::string name;
  std::string type;    // "s3", "webdav", "sftp", "local" or "smb" once normalised
  std::string status;  // "online", "syncing", "offline" or "error" once normalised
  std::optional<std::string> server_url;
  std::optional<std::string> username;
  std::optional<std::string> mount_point;
  std::optional<std::string> local_mount_path;
  std::optional<std::string> local_bookmark;
  std::optional<std::string> system_mount_path;
  std::optional<std::string> webdav_usage;  // "protection" or "cloud_history"
  std::optional<bool> backend_read_only;
  std::optional<bool> mounted;
  uint64_t created_at_ms = 0;
  uint64_t updated_at_ms = 0;
  std::optional<DeltaDriveOverride> delta_override;

  bool operator==(const Drive&) const = default;
};

// The whole content of drives.json.
struct DrivesFile {
  uint32_t v = 1;
  std::vector<Drive> drives;

  bool operator==(const DrivesFile&) const = default;
};

// Reads the bytes of drives.json; the error is the JSON reader's message.
Result<DrivesFile, std::string> parse_drives_file(std::string_view bytes);

// The bytes of the file form (two-space pretty JSON, no final line feed).
std::string drives_file_to_pretty_json(const DrivesFile& file);

// The compact JSON object of one drive.
std::string drive_to_json(const Drive& drive);

// Writes the 16 members of `drive` into an object that the caller has opened on `w`
// and will close, so that further members can follow them.
void drive_serialize_fields(kit::JsonWriter& w, const Drive& drive);

// Replaces data path `rel` under `base` atomically with the pretty form of `file`.
IoStatus drives_json_write(const std::filesystem::path& base, std::string_view rel,
                           const DrivesFile& file);

// Reads data path `rel` under `base` (capped read, read_json_capped): a missing file
// gives not_found; an unparsable one logs a line and gives "invalid_json". Never
// changes the file.
IoResult<DrivesFile> drives_json_read(const std::filesystem::path& base, std::string_view rel);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<Drive> {
  using R = Drive;
  static constexpr std::string_view name = "Drive";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).required(),
      field("name", &R::name).required(),
      field("type", &R::type).required(),
      field("status", &R::status).required(),
      field("serverUrl", &R::server_url).optional(),
      field("username", &R::username).optional(),
      field("mountPoint", &R::mount_point).optional(),
      field("localMountPath", &R::local_mount_path).optional(),
      field("localBookmark", &R::local_bookmark).optional(),
      field("systemMountPath", &R::system_mount_path).optional(),
      field("webdavUsage", &R::webdav_usage).optional(),
      field("backendReadOnly", &R::backend_read_only).optional(),
      field("mounted", &R::mounted).optional(),
      field("createdAtMs", &R::created_at_ms).required(),
      field("updatedAtMs", &R::updated_at_ms).required(),
      field("deltaOverride", &R::delta_override).optional(),
  };
};

template <>
struct RecordSpec<DrivesFile> {
  using R = DrivesFile;
  static constexpr std::string_view name = "DrivesFile";
  static constexpr auto fields = std::tuple{
      field("v", &R::v).required(),
      field("drives", &R::drives).required(),
  };
};

}  // namespace kelvo::kit
