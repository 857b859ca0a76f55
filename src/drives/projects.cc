/*
 * Keeps the project list in one JSON file under the data root. Each change takes the projects
 * lock, reads the whole list, edits it in memory and writes it back in one atomic replacement, so
 * a failure before the write leaves the stored list as it was. Reading is not passive: a file that
 * is too large, malformed or not a regular file is moved aside, which is why readers take the lock
 * too. Texts are checked before the lock where possible, and trimmed before they are stored.
 */
#include "drives/projects.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <mutex>

#include "base/clock.h"
#include "base/file_lock.h"
#include "core/data_locks.h"
#include "core/data_paths.h"
#include "core/json_file.h"
#include "base/move_aside.h"
#include "base/relative_path.h"
#include "base/utf8.h"
#include "core/argument_types.h"
#include "drives/drive_registry.h"

namespace kelvo {

namespace {

// Held for every read-change-write cycle of projects.json and for every read (which
// may move the file aside), paired with the flock of projects.json's lock file so that
// other processes on the data root are excluded too. Innermost lock: nothing else is
// taken while it is held.
std::mutex& projects_mutex() {
  static std::mutex m;
  return m;
}

// The returned lock must stay alive across the read and the write. The mutex is not recursive, so
// a function that takes this lock must not be called while it is held; ensure_projects_file and
// the record functions each take it themselves.
IoResult<ProcessFileLock> lock_projects(const std::filesystem::path& data_root) {
  return ProcessFileLock::acquire(projects_mutex(), data_lock_file(data_root, "projects.json"));
}

Failure<IoError> project_failure(std::string_view c, IoErrorKind kind) {
  return failure(IoError::with_message(kind, std::string(c)));
}

std::string project_trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Blank text is stored as absent, so "no organisation" has one form in the file.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = project_trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Gives the log the backup's file name without its directory.
std::string moved_label(const IoResult<std::filesystem::path>& backup) {
  return backup.ok() ? backup->filename().string() : "move failed";
}

// Reads with a missing file as `missing_is_empty` says.
IoResult<ProjectsFile> read_projects_locked(const std::filesystem::path& data_root, bool missing_is_empty) {
  auto read = projects_json_read(data_root, kProjectsFileRel);
  // Only a missing file may pass as empty. Other errors go through even for a creation; otherwise
  // a list that could not be read would be replaced by one holding just the new project.
  if (!read.ok() && missing_is_empty && read.error().kind == IoErrorKind::not_found) {
    return ProjectsFile{};
  }
  return read;
}

bool any_has_id(const std::vector<Project>& projects, std::string_view id) {
  return std::any_of(projects.begin(), projects.end(), [&](const Project& p) { return p.id == id; });
}

}  // namespace

std::string projects_file_to_pretty_json(const ProjectsFile& file) { return kit::to_json_pretty(file); }

std::string project_to_json(const Project& project) { return kit::to_json_compact(project); }

IoStatus projects_json_write(const std::filesystem::path& base, std::string_view rel,
                             const ProjectsFile& file) {
  // The size is measured on the exact text to be written. Writer and reader both refuse only above
  // the cap, so a file of exactly that size can be written and read back.
  std::string text = projects_file_to_pretty_json(file);
  // The reader would move a larger file aside and lose every project in it.
  if (text.size() > kProjectsFileMaxBytes) return project_failure("invalid_input", IoErrorKind::invalid_input);
  return write_file_atomic(base, rel, text);
}

IoResult<ProjectsFile> projects_json_read(const std::filesystem::path& base, std::string_view rel) {
  auto path = resolve_data_path(base, rel);
  if (!path.ok()) return std::move(path).take_failure();
  struct stat st;
  // Only a regular file has a size that means anything here. A failing stat is not reported at
  // this point; the read below meets the missing or unreadable file and returns the error.
  if (::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kProjectsFileMaxBytes) {
    auto backup = move_aside(*path, "oversized");
    std::cerr << "[projects] " << log_path_label(rel) << " too large (" << st.st_size
              << " bytes), moved aside (" << moved_label(backup) << ")" << std::endl;
    return project_failure("file_too_large", IoErrorKind::invalid_data);
  }
  auto read = read_json_capped<ProjectsFile>(base, rel);
  if (!read.ok() && is_not_a_regular_file(read.error())) {
    // A FIFO, device or link in its place: kept aside, and the list starts empty.
    auto backup = move_aside(*path, "corrupt");
    std::cerr << "[projects] " << log_path_label(rel) << " not_a_regular_file, moved aside ("
              << moved_label(backup) << ")" << std::endl;
    return ProjectsFile{};
  }
  if (!read.ok() && read.error().kind == IoErrorKind::invalid_data &&
      read.error().message == "invalid_json") {
    // The next change would replace an unreadable list: keep it aside instead.
    auto backup = move_aside(*path, "corrupt");
    std::cerr << "[projects] " << log_path_label(rel) << " invalid_json, moved aside ("
              << moved_label(backup) << ")" << std::endl;
  }
  // After malformed JSON was moved aside the error is still returned, so the current operation
  // changes nothing. If the move worked, the next creation finds no file and starts a new list.
  return read;
}

IoStatus check_new_project(const NewProject& new_project) {
  // Limits count bytes of the text as sent, before trimming, so surrounding spaces use up room
  // too. Blank names pass this check; callers test for them after trimming.
  const auto refused = [](const std::string& text, size_t limit) {
    return text.size() > limit || has_control_character(text);
  };
  if (refused(new_project.name, kDriveNameMaxBytes) || refused(new_project.drive_id, kMaxIdBytes) ||
      (new_project.org_id && refused(*new_project.org_id, kMaxIdBytes)) ||
      (new_project.root_prefix && new_project.root_prefix->size() > kDriveLocalPathMaxBytes)) {
    return project_failure("invalid_input", IoErrorKind::invalid_input);
  }
  // The normalised form is judged because that is what gets stored. "/a/b" is accepted as "a/b/",
  // and "a\..\b" becomes "a/../b/", so its ".." is seen as a component and refused.
  const std::optional<std::string> prefix = project_root_prefix_normalize(new_project.root_prefix);
  if (prefix && !relative_path_is_safe(*prefix)) return project_failure("invalid_path", IoErrorKind::invalid_input);
  return {};
}

IoStatus ensure_projects_file(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kProjectsFileRel);
  if (!path.ok()) return std::move(path).take_failure();
  // Locked before the file is looked for: otherwise another process could create and fill it
  // between the check and the write, and the empty list would overwrite its projects.
  auto lock = lock_projects(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  struct stat st;
  // Anything at the path counts as present, whatever its kind or content; the next read deals with
  // it.
  if (::stat(path->c_str(), &st) == 0) return {};
  // Only a file known to be missing is created. After another error, such as denied access, a list
  // may well exist.
  if (errno != ENOENT) return failure(IoError::from_errno(errno));
  return projects_json_write(data_root, kProjectsFileRel, ProjectsFile{});
}

IoResult<std::vector<Project>> list_project_records(const std::filesystem::path& data_root) {
  auto lock = lock_projects(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto read = read_projects_locked(data_root, /*missing_is_empty=*/false);
  if (!read.ok()) return std::move(read).take_failure();
  return std::move(read->projects);
}

IoResult<Project> create_project_record(const std::filesystem::path& data_root,
                                        const NewProject& new_project) {
  if (auto checked = check_new_project(new_project); !checked.ok()) return std::move(checked).take_failure();
  std::string name = project_trimmed(new_project.name);
  std::string drive_id = project_trimmed(new_project.drive_id);
  // Checked on the trimmed texts, so a name of spaces only is refused before the lock is taken.
  if (name.empty() || drive_id.empty()) return project_failure("invalid_input", IoErrorKind::invalid_input);

  auto lock = lock_projects(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto read = read_projects_locked(data_root, /*missing_is_empty=*/true);
  if (!read.ok()) return std::move(read).take_failure();
  ProjectsFile file = std::move(read).value();
  // Tested before the addition, so the list can reach kMaxProjects but not pass it.
  if (file.projects.size() >= kMaxProjects) return project_failure("invalid_input", IoErrorKind::invalid_input);

  const uint64_t t = now_ms();
  // Two creations within one millisecond would otherwise share an id, and an update
  // or deletion of one would reach the other.
  uint64_t n = t;
  while (any_has_id(file.projects, "project_" + std::to_string(n))) ++n;

  // The id number may run ahead of the clock while the times do not. With t = 1000 and
  // project_1000 and project_1001 stored, n ends at 1002: the project becomes project_1002, and
  // both its times are 1000.
  Project project;
  project.id = "project_" + std::to_string(n);
  project.name = std::move(name);
  project.drive_id = std::move(drive_id);
  project.root_prefix = project_root_prefix_normalize(new_project.root_prefix);
  project.status = "active";
  project.org_id = trimmed_or_none(new_project.org_id);
  project.created_at_ms = t;
  project.updated_at_ms = t;
  file.projects.push_back(project);

  auto written = projects_json_write(data_root, kProjectsFileRel, file);
  if (!written.ok()) return std::move(written).take_failure();
  return project;
}

IoResult<Project> update_project_record(const std::filesystem::path& data_root, std::string_view id,
                                        const NewProject& new_project) {
  std::string wanted = project_trimmed(id);
  if (wanted.empty()) return project_failure("invalid_input", IoErrorKind::invalid_input);
  if (auto checked = check_new_project(new_project); !checked.ok()) return std::move(checked).take_failure();

  auto lock = lock_projects(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto read = read_projects_locked(data_root, /*missing_is_empty=*/false);
  if (!read.ok()) return std::move(read).take_failure();
  ProjectsFile file = std::move(read).value();
  auto it = std::find_if(file.projects.begin(), file.projects.end(),
                         [&](const Project& p) { return p.id == wanted; });
  // Nothing is written for an unknown id, and no project is created in its place.
  if (it == file.projects.end()) return project_failure("project_not_found", IoErrorKind::not_found);

  const uint64_t t = now_ms();
  std::string name = project_trimmed(new_project.name);
  std::string drive_id = project_trimmed(new_project.drive_id);
  // Blank texts are tested only after the project was found, so a blank name with an unknown id
  // answers project_not_found. Over-long texts were already refused above, before the lookup.
  if (name.empty() || drive_id.empty()) return project_failure("invalid_input", IoErrorKind::invalid_input);

  // The update replaces all editable fields: an absent prefix or organisation clears the stored
  // one. The id, status and creation time are kept.
  it->name = std::move(name);
  it->drive_id = std::move(drive_id);
  it->root_prefix = project_root_prefix_normalize(new_project.root_prefix);
  it->org_id = trimmed_or_none(new_project.org_id);
  it->updated_at_ms = t;
  Project result = *it;

  auto written = projects_json_write(data_root, kProjectsFileRel, file);
  if (!written.ok()) return std::move(written).take_failure();
  return result;
}

// A blank id has no check of its own; ids made here start with "project_", so it matches none of
// them and ends as project_not_found.
IoStatus delete_project_record(const std::filesystem::path& data_root, std::string_view id) {
  std::string wanted = project_trimmed(id);

  auto lock = lock_projects(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto read = read_projects_locked(data_root, /*missing_is_empty=*/false);
  if (!read.ok()) return std::move(read).take_failure();
  ProjectsFile file = std::move(read).value();
  // Removes each project with this id, so duplicates in an edited file go together. When none
  // matched, the file is not rewritten.
  size_t removed = std::erase_if(file.projects, [&](const Project& p) { return p.id == wanted; });
  if (removed == 0) return project_failure("project_not_found", IoErrorKind::not_found);
  return projects_json_write(data_root, kProjectsFileRel, file);
}

// Gives a prefix one stored form: forward slashes, none doubled, none in front, one at the end.
// "\a//b\" turns into "/a//b/", then "/a/b/", and comes out as "a/b/". Running it on its own
// result changes nothing.
std::optional<std::string> project_root_prefix_normalize(const std::optional<std::string>& prefix) {
  if (!prefix) return std::nullopt;
  std::string text = project_trimmed(*prefix);
  if (text.empty()) return std::nullopt;
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string collapsed;
  collapsed.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed.push_back(c);
  }
  size_t first = collapsed.find_first_not_of('/');
  // A prefix made of slashes alone means the drive's top and is stored as absent. This test must
  // come before the substr below, which needs a real start position.
  if (first == std::string::npos) return std::nullopt;
  size_t last = collapsed.find_last_not_of('/');
  return collapsed.substr(first, last - first + 1) + "/";
}

}  // namespace kelvo
