// The project commands: thin adapters from the application state to the bodies of
// drives/project_commands.h.
#include "core/app_state.h"
#include "core/command_binding.h"
#include "drives/commands/register.h"
#include "drives/project_commands.h"

namespace kelvo {

namespace {

// Named apart from the bodies they call, so each binding names one function.
namespace cmd {

Result<std::vector<Project>> list_projects(AppState& s) { return kelvo::list_projects(s.root, *s.io_lock); }

Result<Project> create_project(AppState& s, NewProject project) {
  return kelvo::create_project(s.root, *s.io_lock, project);
}

Result<Project> update_project(AppState& s, std::string id, NewProject project) {
  return kelvo::update_project(s.root, *s.io_lock, id, project);
}

Status delete_project(AppState& s, std::string id) { return kelvo::delete_project(s.root, *s.io_lock, id); }

}  // namespace cmd

}  // namespace

void register_project_commands(CommandTable& table) {
  table.add("list_projects", bind_command<&cmd::list_projects>());
  table.add("create_project", bind_command<&cmd::create_project>({"project"}));
  table.add("update_project", bind_command<&cmd::update_project>({"id", "project"}));
  table.add("delete_project", bind_command<&cmd::delete_project>({"id"}));
}

}  // namespace kelvo
