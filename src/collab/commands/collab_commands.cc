/*
 * Turns the interface's team and share calls into operation calls, and their results into JSON
 * text. Each command runs one operation and waits for it; those that answer with a record hand the
 * Result to `written` with the matching writer, so a failure skips the writer and goes on as the
 * operation made it. No state is kept here: what a command needs comes in through the AppState and
 * its arguments. Values are not checked at this level, apart from the blank cursor and the two
 * default limits.
 */
#include "collab/commands/collab_commands.h"

#include <utility>

#include "cloud/cloud_errors.h"
#include "collab/share_links.h"
#include "collab/team_locks.h"
#include "collab/team_operations.h"

namespace kelvo::collab {

namespace {

// The interface's JSON of an operation's value, or its failure unchanged.
template <class T, class Write>
Result<JsonText> written(Result<T> result, Write write) {
  // Must come before the dereference below, as a failed result has no record to write. The bare
  // failure converts to Result<JsonText>, so T can be any record type.
  if (!result.ok()) return std::move(result).take_failure();
  return JsonText{write(*result)};
}

}  // namespace

Result<JsonText> list_projects_command(const AppState& state) {
  return written(team_collab_list_projects(state), team_collab_projects_to_json);
}

Result<JsonText> list_members_command(const AppState& state, const std::string& project_id) {
  return written(team_collab_list_members(state, project_id), team_collab_members_to_json);
}

Result<JsonText> list_member_versions_command(const AppState& state, const std::string& project_id,
                                              const std::string& user_id, const std::optional<std::string>& cursor,
                                              std::optional<uint32_t> limit) {
  std::optional<std::string> given = cursor;
  // Only the test uses the trimmed text: a cursor of two spaces is dropped, while " abc " goes on
  // with its spaces.
  if (given && cloud::trimmed(*given).empty()) given.reset();
  // value_or replaces only an absent limit; a limit of 0 goes to the operation as 0.
  return written(team_collab_list_member_versions(state, project_id, user_id, given,
                                                  limit.value_or(kDefaultMemberVersionsLimit)),
                 team_collab_member_versions_to_json);
}

Result<JsonText> list_activity_command(const AppState& state, const std::string& project_id,
                                       std::optional<uint32_t> limit) {
  return written(team_collab_list_activity(state, project_id, limit.value_or(kDefaultActivityLimit)),
                 team_collab_activity_to_json);
}

Result<JsonText> set_workspace_roots_command(const AppState& state, const std::string& project_id,
                                             const std::vector<std::string>& roots) {
  // Shares its writer with set_main_protected_command, so both answers have the same JSON shape.
  return written(team_collab_set_workspace_roots(state, project_id, roots), team_collab_project_result_to_json);
}

Result<JsonText> set_main_protected_command(const AppState& state, const std::string& project_id, bool main_protected) {
  return written(team_collab_set_main_protected(state, project_id, main_protected), team_collab_project_result_to_json);
}

Result<JsonText> list_reviews_command(const AppState& state, const std::string& project_id) {
  return written(team_collab_list_reviews(state, project_id), team_collab_reviews_to_json);
}

Result<JsonText> create_review_command(const AppState& state, const std::string& project_id,
                                       const std::vector<std::string>& version_ids,
                                       const std::optional<std::string>& message) {
  // Creating, responding and merging use one writer, so the interface can read the three answers
  // in the same way.
  return written(team_collab_create_review(state, project_id, version_ids, message), team_collab_review_result_to_json);
}

Result<JsonText> respond_review_command(const AppState& state, const std::string& project_id,
                                        const std::string& review_id, const std::string& decision,
                                        const std::optional<std::string>& comment) {
  return written(team_collab_respond_review(state, project_id, review_id, decision, comment),
                 team_collab_review_result_to_json);
}

Result<JsonText> merge_review_to_main_command(const AppState& state, const std::string& project_id,
                                              const std::string& review_id) {
  return written(team_collab_merge_review_to_main(state, project_id, review_id), team_collab_review_result_to_json);
}

Result<JsonText> list_locks_command(const AppState& state, const std::string& project_id) {
  return written(team_collab_list_locks(state, project_id), team_collab_locks_to_json);
}

// There is no record to write here, so the operation's bool is returned directly and `written`
// plays no part.
Result<bool> release_lock_command(const AppState& state, const std::string& stable_file_id) {
  return team_collab_release_lock(state, stable_file_id);
}

Result<bool> force_release_lock_command(const AppState& state, const std::string& project_id,
                                        const std::string& stable_file_id) {
  return team_collab_force_release_lock(state, project_id, stable_file_id);
}

Result<JsonText> create_share_link_command(const AppState& state, const std::string& drive_id,
                                           const std::string& file_name, const std::vector<std::string>& version_ids,
                                           const std::string& title, const std::optional<std::string>& message,
                                           std::optional<uint32_t> expires_in_days,
                                           const std::optional<std::string>& password) {
  // Filled by position, so the values must stand in the order of ShareLinkRequest's fields.
  // drive_id and file_name are both strings, and swapping them would still compile.
  ShareLinkRequest request{drive_id, file_name, version_ids, title, message, expires_in_days, password};
  return written(create_client_share_link(state, request), client_share_link_to_json);
}

Result<JsonText> list_share_links_command(const AppState& state, const std::optional<std::string>& stable_file_id,
                                          std::optional<uint32_t> limit, const std::optional<std::string>& cursor) {
  // The limit stays optional, unlike in the team lists above, because list_client_share_links
  // fills in its own default.
  return written(list_client_share_links(state, stable_file_id, limit, cursor), client_share_list_to_json);
}

Result<JsonText> share_link_detail_command(const AppState& state, const std::string& share_id) {
  return written(get_client_share_link_detail(state, share_id), client_share_detail_to_json);
}

Result<JsonText> revoke_share_link_command(const AppState& state, const std::string& share_id) {
  // Uses the same writer as creation, so a revoked link comes back in the shape of a new one.
  return written(revoke_client_share_link(state, share_id), client_share_link_to_json);
}

}  // namespace kelvo::collab
