// The team operations behind the interface's team commands: projects, members, a
// member's versions, activity, reviews (create, respond, merge into main), main-line
// protection and workspace roots. Each trims its texts (Unicode white space), checks
// them ("invalid_input", nothing sent), sends one team_collab_request (announcing a
// replaced session) and reads the answer; a body that does not read gives
// "<label>: <fault>". Blocking; call from the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collab/team_records.h"
#include "core/app_state.h"

namespace kelvo::collab {

inline constexpr size_t kMaxListedProjectIdBytes = 80;
inline constexpr size_t kMaxUserIdBytes = 128;
inline constexpr size_t kMaxCursorBytes = 200;
inline constexpr size_t kMaxWorkspaceRoots = 32;
inline constexpr size_t kMaxWorkspaceRootBytes = 4096;
inline constexpr size_t kMaxReviewVersionIds = 200;
inline constexpr size_t kMaxReviewVersionIdBytes = 256;
inline constexpr size_t kMaxReviewTextBytes = 16384;
inline constexpr uint32_t kDefaultActivityLimit = 40;
inline constexpr uint32_t kDefaultMemberVersionsLimit = 50;

// 0 becomes 1, above 100 becomes 100.
uint32_t clamp_list_limit(uint32_t limit);

// GET cloud-history/projects ("team_collab_projects").
Result<std::vector<TeamCollabProject>> team_collab_list_projects(const AppState& state);
// GET cloud-history/projects/<p>/members ("team_collab_members"); projectId 1..80 bytes.
Result<std::vector<TeamCollabMember>> team_collab_list_members(const AppState& state, std::string_view project_id);
// GET .../reviews ("team_collab_reviews"); projectId 1..80 bytes.
Result<std::vector<TeamCollabReview>> team_collab_list_reviews(const AppState& state, std::string_view project_id);
// GET .../activity?limit=<n> ("team_collab_activity"); projectId 1..80 bytes.
Result<std::vector<TeamCollabActivityEvent>> team_collab_list_activity(const AppState& state,
                                                                       std::string_view project_id, uint32_t limit);
// GET .../members/<u>/versions?limit=<n>[&cursor=<c>] ("team_collab_versions");
// projectId 1..80, userId 1..128, a non-blank cursor at most 200 bytes (a blank one
// sends none).
Result<TeamCollabMemberVersionsPage> team_collab_list_member_versions(const AppState& state,
                                                                      std::string_view project_id,
                                                                      std::string_view user_id,
                                                                      const std::optional<std::string>& cursor,
                                                                      uint32_t limit);
// POST .../reviews {versionIds, message?} ("team_collab_review"); 1..200 version ids of
// at most 256 bytes each (sent unchanged), a message of at most 16 KiB (left out when
// blank).
Result<TeamCollabReview> team_collab_create_review(const AppState& state, std::string_view project_id,
                                                   const std::vector<std::string>& version_ids,
                                                   const std::optional<std::string>& message);
// POST .../reviews/<r>/respond {decision, comment?} ("team_collab_review_respond");
// decision exactly "approved" or "changes_requested" after trimming; comment at most 16 KiB.
Result<TeamCollabReview> team_collab_respond_review(const AppState& state, std::string_view project_id,
                                                    std::string_view review_id, std::string_view decision,
                                                    const std::optional<std::string>& comment);
// POST .../reviews/<r>/merge-main {} ("team_collab_merge_main").
Result<TeamCollabReview> team_collab_merge_review_to_main(const AppState& state, std::string_view project_id,
                                                          std::string_view review_id);
// POST .../main-protect {mainProtected} ("team_collab_main_protect").
Result<TeamCollabProject> team_collab_set_main_protected(const AppState& state, std::string_view project_id,
                                                         bool main_protected);
// POST .../workspace-roots {workspaceRoots} ("team_collab_workspace_roots"); at most 32
// roots of at most 4096 bytes each, sent unchanged.
Result<TeamCollabProject> team_collab_set_workspace_roots(const AppState& state, std::string_view project_id,
                                                          const std::vector<std::string>& roots);

// The interface's JSON of the results (arrays "[]" when empty).
std::string team_collab_projects_to_json(const std::vector<TeamCollabProject>& projects);
std::string team_collab_members_to_json(const std::vector<TeamCollabMember>& members);
std::string team_collab_reviews_to_json(const std::vector<TeamCollabReview>& reviews);
std::string team_collab_activity_to_json(const std::vector<TeamCollabActivityEvent>& events);
std::string team_collab_locks_to_json(const std::vector<TeamCollabFileLock>& locks);
std::string team_collab_member_versions_to_json(const TeamCollabMemberVersionsPage& page);
std::string team_collab_review_result_to_json(const TeamCollabReview& review);
std::string team_collab_project_result_to_json(const TeamCollabProject& project);

}  // namespace kelvo::collab
