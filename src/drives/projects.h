// Projects: named working areas on a drive, kept as one flat list in
// Metadata/Projects/projects.json under the data root.
//
// Nothing is kept in memory: every operation reads the whole file and, when it
// changes something, writes the whole file back atomically (pretty JSON, two-space
// indent). Each read-change-write cycle holds the projects' process-wide mutex, which
// is innermost: nothing else is locked while it is held. A project's drive is not
// looked up in the drive registry.
//
// Failures are IoErrors whose message is the error code: the file layer's
// ("path_not_found", "invalid_json", "file_too_large", ...) or the operations' own
// ("invalid_input" of kind invalid_input, "project_not_found" of kind not_found);
// io_error_code passes them on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/record_kit/fields.h"

namespace kelvo {

inline constexpr std::string_view kProjectsFileRel = "Metadata/Projects/projects.json";
// A file larger than this is moved aside unread ("file_too_large"); a change whose
// file would be larger is refused ("invalid_input").
inline constexpr uint64_t kProjectsFileMaxBytes = 67108864;
// A creation is refused once the list holds this many projects.
inline constexpr size_t kMaxProjects = 256;

struct Project {
  std::string id;  // "project_<ms>"; never changes
  std::string name;
  std::string drive_id;
  std::optional<std::string> root_prefix;  // normalised: "a/b/"
  std::string status = "active";
  std::optional<std::string> org_id;
  uint64_t created_at_ms = 0;
  uint64_t updated_at_ms = 0;

  bool operator==(const Project&) const = default;
};

struct ProjectsFile {
  uint32_t v = 1;
  std::vector<Project> projects;

  bool operator==(const ProjectsFile&) const = default;
};

// What the user gives for a new project or for the change of one.
struct NewProject {
  std::string name;
  std::string drive_id;
  std::optional<std::string> root_prefix;
  std::optional<std::string> org_id;

  bool operator==(const NewProject&) const = default;
};

// The pretty form of the file (no final line feed) and the compact form of a project.
std::string projects_file_to_pretty_json(const ProjectsFile& file);
std::string project_to_json(const Project& project);

// Replaces data path `rel` under `base` atomically with the pretty form of `file`; a
// text over kProjectsFileMaxBytes is refused with "invalid_input", nothing written.
IoStatus projects_json_write(const std::filesystem::path& base, std::string_view rel,
                             const ProjectsFile& file);

// Reads data path `rel` under `base` strictly. A missing file gives the not-found
// error; a file over kProjectsFileMaxBytes is moved aside (".oversized.<pid>.<ms>")
// and gives "file_too_large"; an unparsable one is moved aside (".corrupt.<pid>.<ms>")
// and gives "invalid_json"; one that is not a regular file (read_file_capped_at) is
// moved aside the same way and read as an empty list; each move is a line on
// standard error. Values are taken as they stand.
IoResult<ProjectsFile> projects_json_read(const std::filesystem::path& base, std::string_view rel);

// Writes {"v": 1, "projects": []} when the file does not exist (creating its
// folders); an existing file is left alone whatever it holds. A failure to inspect
// an existing file is returned and nothing is written.
IoStatus ensure_projects_file(const std::filesystem::path& data_root);

// The projects of the file in stored order (see projects_json_read for errors).
IoResult<std::vector<Project>> list_project_records(const std::filesystem::path& data_root);

// The bounds of what a project may hold, checked before its file is read: the name at
// most kDriveNameMaxBytes, the rootPrefix at most kDriveLocalPathMaxBytes (the drive
// records' caps, drive_registry.h), driveId and orgId at most kMaxIdBytes (the id rule,
// argument_types.h), each measured as sent; a name, driveId or orgId holding NUL or
// another control character; all these are "invalid_input". A rootPrefix whose
// normalised form relative_path_is_safe refuses (a control character, a ".."
// component, a drive prefix) is "invalid_path".
IoStatus check_new_project(const NewProject& new_project);

// Appends a project built from `new_project` (check_new_project first, the file
// unread on a failure): name and driveId trimmed (blank:
// "invalid_input", the file unread), the prefix normalised, a blank orgId none,
// status "active", both times now. The id is "project_<now>", the number raised
// while another project has it. A missing file counts as empty with v 1; 256 or
// more projects give "invalid_input".
IoResult<Project> create_project_record(const std::filesystem::path& data_root,
                                        const NewProject& new_project);

// Replaces name, driveId, rootPrefix, orgId (absent clears) and updatedAtMs of the
// first project whose id equals the trimmed `id` exactly. A blank id and a failed
// check_new_project are refused with its code (the file unread); a missing file
// "path_not_found"; an unknown id
// "project_not_found", checked before a blank name or driveId ("invalid_input").
IoResult<Project> update_project_record(const std::filesystem::path& data_root, std::string_view id,
                                        const NewProject& new_project);

// Removes every project whose id equals the trimmed `id` exactly (an empty id matches
// only an empty one); "project_not_found", nothing written, when none matched.
IoStatus delete_project_record(const std::filesystem::path& data_root, std::string_view id);

// Trimmed, backslashes made slashes, runs of slashes made one, slashes cut from
// both ends, then one slash appended; none for none or when nothing is left.
std::optional<std::string> project_root_prefix_normalize(const std::optional<std::string>& prefix);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<Project> {
  using R = Project;
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).required(),
      field("name", &R::name).required(),
      field("driveId", &R::drive_id).required(),
      field("rootPrefix", &R::root_prefix).optional(),
      field("status", &R::status).required(),
      field("orgId", &R::org_id).optional(),
      field("createdAtMs", &R::created_at_ms).required(),
      field("updatedAtMs", &R::updated_at_ms).required(),
  };
};

template <>
struct RecordSpec<ProjectsFile> {
  using R = ProjectsFile;
  static constexpr std::string_view name = "ProjectsFile";
  static constexpr auto fields = std::tuple{
      field("v", &R::v).required(),
      field("projects", &R::projects).required(),
  };
};

template <>
struct RecordSpec<NewProject> {
  using R = NewProject;
  static constexpr std::string_view name = "NewProject";
  static constexpr auto fields = std::tuple{
      field("name", &R::name).required(),
      field("driveId", &R::drive_id).required(),
      field("rootPrefix", &R::root_prefix).optional(),
      field("orgId", &R::org_id).optional(),
  };
};

}  // namespace kelvo::kit
