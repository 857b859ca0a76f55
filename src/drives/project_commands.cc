/*
 * Puts the project operations behind the state's I/O lock and turns their errors into the codes a
 * command answers with. The guard lives until each body returns. The record functions take the
 * projects file's own lock inside it, so the order is I/O lock first, file lock second.
 */
#include "drives/project_commands.h"

#include "base/utf8.h"

namespace kelvo {

namespace {

template <class T>
Result<T> answer(IoResult<T>&& result) {
  if (!result.ok()) return failure(io_error_code(result.error()));
  // A void result has no value to move out; this branch lets delete_project share the helper.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace

Result<std::vector<Project>> list_projects(AppState& state) {
  const std::filesystem::path& root = state.root;
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  // Listing a missing file is an error, so it is created first and a fresh data root answers with
  // an empty list.
  auto ensured = ensure_projects_file(root);
  if (!ensured.ok()) return failure(io_error_code(ensured.error()));
  return answer(list_project_records(root));
}

Result<Project> create_project(AppState& state, NewProject project) {
  if (blank(project.name) || blank(project.drive_id)) return failure("invalid_input");
  if (auto checked = check_new_project(project); !checked.ok()) return failure(io_error_code(checked.error()));
  const std::filesystem::path& root = state.root;
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  auto ensured = ensure_projects_file(root);
  if (!ensured.ok()) return failure(io_error_code(ensured.error()));
  return answer(create_project_record(root, project));
}

Result<Project> update_project(AppState& state, std::string id, NewProject project) {
  // The name is checked only once the id is known to exist (update_project_record).
  if (blank(id)) return failure("invalid_input");
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  return answer(update_project_record(state.root, id, project));
}

Status delete_project(AppState& state, std::string id) {
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  return answer(delete_project_record(state.root, id));
}

}  // namespace kelvo
