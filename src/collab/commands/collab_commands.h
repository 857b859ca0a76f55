// The team and client-share commands of the interface: each decodes its arguments
// (service_command.h), fills in the command's defaults and runs the operation of the
// same name (collab/team_operations.h, team_locks.h, share_links.h) on the blocking
// pool; the answer is the operation's record as the interface's JSON, or its code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "core/command_table.h"

namespace kelvo::collab {

// Team projects, members and activity. A member-versions cursor that is blank counts
// as none; limits default to 50 (member versions) and 40 (activity).
Result<JsonText> list_projects_command(const AppState& state);
Result<JsonText> list_members_command(const AppState& state, const std::string& project_id);
Result<JsonText> list_member_versions_command(const AppState& state, const std::string& project_id,
                                              const std::string& user_id, const std::optional<std::string>& cursor,
                                              std::optional<uint32_t> limit);
Result<JsonText> list_activity_command(const AppState& state, const std::string& project_id,
                                       std::optional<uint32_t> limit);
Result<JsonText> set_workspace_roots_command(const AppState& state, const std::string& project_id,
                                             const std::vector<std::string>& roots);
Result<JsonText> set_main_protected_command(const AppState& state, const std::string& project_id, bool main_protected);

// Reviews and file locks, every value passed on as it came.
Result<JsonText> list_reviews_command(const AppState& state, const std::string& project_id);
Result<JsonText> create_review_command(const AppState& state, const std::string& project_id,
                                       const std::vector<std::string>& version_ids,
                                       const std::optional<std::string>& message);
Result<JsonText> respond_review_command(const AppState& state, const std::string& project_id,
                                        const std::string& review_id, const std::string& decision,
                                        const std::optional<std::string>& comment);
Result<JsonText> merge_review_to_main_command(const AppState& state, const std::string& project_id,
                                              const std::string& review_id);
Result<JsonText> list_locks_command(const AppState& state, const std::string& project_id);
Result<bool> release_lock_command(const AppState& state, const std::string& stable_file_id);
Result<bool> force_release_lock_command(const AppState& state, const std::string& project_id,
                                        const std::string& stable_file_id);

// Client share links, every value passed on as it came (the operations trim, default
// and cap).
Result<JsonText> create_share_link_command(const AppState& state, const std::string& drive_id,
                                           const std::string& file_name, const std::vector<std::string>& version_ids,
                                           const std::string& title, const std::optional<std::string>& message,
                                           std::optional<uint32_t> expires_in_days,
                                           const std::optional<std::string>& password);
Result<JsonText> list_share_links_command(const AppState& state, const std::optional<std::string>& stable_file_id,
                                          std::optional<uint32_t> limit, const std::optional<std::string>& cursor);
Result<JsonText> share_link_detail_command(const AppState& state, const std::string& share_id);
Result<JsonText> revoke_share_link_command(const AppState& state, const std::string& share_id);

}  // namespace kelvo::collab
