// The bodies of the four project commands (projects.h holds the operations).
//
// Each body checks what needs no file first, then takes the application I/O lock for
// its whole file work: a broken lock is "io_error" and touches nothing. An error is
// answered as its io_error_code; the file keeps its previous content on any failure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "drives/projects.h"
#include "core/io_lock.h"
#include "base/result.h"

namespace kelvo {

// Creates the file when missing, then the projects in stored order.
Result<std::vector<Project>> list_projects(const std::filesystem::path& root, IoLock& io_lock);

// "invalid_input" for a blank name or driveId; otherwise creates the file when
// missing and appends the project (create_project_record).
Result<Project> create_project(const std::filesystem::path& root, IoLock& io_lock,
                               const NewProject& project);

// "invalid_input" for a blank id; otherwise update_project_record (the file is not
// created: a missing one is "path_not_found").
Result<Project> update_project(const std::filesystem::path& root, IoLock& io_lock,
                               std::string_view id, const NewProject& project);

// delete_project_record under the lock.
Status delete_project(const std::filesystem::path& root, IoLock& io_lock, std::string_view id);

}  // namespace kelvo
