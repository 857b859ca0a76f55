// The bodies of the four project commands (projects.h holds the operations).
//
// Each body checks what needs no file first, then takes the state's I/O lock for
// its whole file work: a broken lock is "io_error" and touches nothing. An error is
// answered as its io_error_code; the file keeps its previous content on any failure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "drives/projects.h"
#include "core/app_state.h"
#include "base/result.h"

namespace kelvo {

// Creates the file when missing, then the projects in stored order.
Result<std::vector<Project>> list_projects(AppState& state);

// "invalid_input" for a blank name or driveId, and the code of check_new_project
// (texts over the records' caps or holding control characters, a rootPrefix with
// ".."), all before the file is touched; otherwise creates the file when missing and
// appends the project (create_project_record).
Result<Project> create_project(AppState& state, NewProject project);

// "invalid_input" for a blank id; otherwise update_project_record (check_new_project
// first; the file is not
// created: a missing one is "path_not_found"). Ids are taken as sent: the record
// operations trim them, and an id of any length that no project has is
// "project_not_found".
Result<Project> update_project(AppState& state, std::string id, NewProject project);

// delete_project_record under the lock.
Status delete_project(AppState& state, std::string id);

}  // namespace kelvo
