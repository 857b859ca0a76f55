/*
 * Builds the service paths and JSON bodies of the team commands and unwraps the typed records from
 * the answers. The operations share one course: check the arguments into local copies, append the
 * encoded ids to the project path, pass path and body to call<>, then move the list or record out
 * of its envelope. The member-versions page has no envelope and is returned as read. Nothing is
 * kept between calls, so the operations need no order among themselves.
 */
#include "collab/team_operations.h"

#include <nlohmann/json.hpp>

#include "cloud/cloud_errors.h"
#include "collab/collab_json.h"
#include "collab/team_request.h"

namespace kelvo::collab {

namespace {

// Has no leading slash and no version part, because team_collab_request puts "/v1/" in front.
constexpr std::string_view kProjects = "cloud-history/projects/";

// The trimmed identifier when it is not empty and at most `max_bytes` long (0: no bound).
std::optional<std::string> team_checked_id(std::string_view text, size_t max_bytes) {
  // The bound is tested on the trimmed copy and counts bytes, not characters: with a bound of 80,
  // an 80-byte id between two spaces passes, while 41 letters of two UTF-8 bytes each (82) do not.
  std::string id = cloud::trimmed(text);
  if (id.empty() || (max_bytes != 0 && id.size() > max_bytes)) return std::nullopt;
  return id;
}

// A given optional text trimmed: none when blank; false when over its bound.
bool team_optional_text(const std::optional<std::string>& text, std::optional<std::string>& out) {
  // Cleared first, so an absent, blank or overlong text leaves no earlier value in `out`. A true
  // result with `out` empty tells the caller to leave the key out of the body.
  out.reset();
  if (!text) return true;
  std::string t = cloud::trimmed(*text);
  // White space at the ends does not count: 16384 bytes followed by a newline still pass.
  if (t.size() > kMaxReviewTextBytes) return false;
  if (!t.empty()) out = std::move(t);
  return true;
}

// Sends one request and parses its body as Envelope. A failed request keeps the error text of
// team_collab_request; the label enters only when a body has arrived and is read.
template <class Envelope>
Result<Envelope> call(const AppState& state, std::string_view method, const std::string& path,
                      const std::optional<std::string>& body, std::string_view label) {
  // The last argument is the announce flag, which takes effect only on a 401 that the token
  // refresh did not cure.
  auto answer = team_collab_request(state, method, path, body, true);
  // The failure is moved over because `answer` is a Result of a string and cannot be returned as a
  // Result<Envelope>.
  if (!answer.ok()) return std::move(answer).take_failure();
  return read_team_answer<Envelope>(*answer, label);
}

// Ends without a slash, so each caller's suffix starts with one: "p1" gives
// "cloud-history/projects/p1", to which "/members" is added.
std::string team_project_path(const std::string& project_id) { return std::string(kProjects) + url_query_value_encode(project_id); }

}  // namespace

// A limit out of range is pulled in, not refused as an overlong id is: 0 sends limit=1, 40 stays
// 40, 250 sends limit=100.
uint32_t clamp_list_limit(uint32_t limit) {
  if (limit == 0) return 1;
  return limit > 100 ? 100 : limit;
}

Result<std::vector<TeamCollabProject>> team_collab_list_projects(const AppState& state) {
  auto read = call<ItemsProjects>(state, "GET", "cloud-history/projects", std::nullopt, "team_collab_projects");
  if (!read.ok()) return std::move(read).take_failure();
  // The explicit move matters: `items` is a member of a local, which a plain return would copy.
  return std::move(read->items);
}

Result<std::vector<TeamCollabMember>> team_collab_list_members(const AppState& state, std::string_view project_id) {
  // The listings bound the project id, while the operations that POST pass 0 and test only that it
  // is not empty.
  auto p = team_checked_id(project_id, kMaxListedProjectIdBytes);
  if (!p) return failure("invalid_input");
  auto read = call<ItemsMembers>(state, "GET", team_project_path(*p) + "/members", std::nullopt, "team_collab_members");
  if (!read.ok()) return std::move(read).take_failure();
  return std::move(read->items);
}

Result<std::vector<TeamCollabReview>> team_collab_list_reviews(const AppState& state, std::string_view project_id) {
  auto p = team_checked_id(project_id, kMaxListedProjectIdBytes);
  if (!p) return failure("invalid_input");
  auto read = call<ItemsReviews>(state, "GET", team_project_path(*p) + "/reviews", std::nullopt, "team_collab_reviews");
  if (!read.ok()) return std::move(read).take_failure();
  return std::move(read->items);
}

Result<std::vector<TeamCollabActivityEvent>> team_collab_list_activity(const AppState& state,
                                                                       std::string_view project_id, uint32_t limit) {
  auto p = team_checked_id(project_id, kMaxListedProjectIdBytes);
  if (!p) return failure("invalid_input");
  // Project "p1" with limit 0 gives "cloud-history/projects/p1/activity?limit=1".
  const std::string path = team_project_path(*p) + "/activity?limit=" + std::to_string(clamp_list_limit(limit));
  auto read = call<ItemsActivity>(state, "GET", path, std::nullopt, "team_collab_activity");
  if (!read.ok()) return std::move(read).take_failure();
  return std::move(read->items);
}

Result<TeamCollabMemberVersionsPage> team_collab_list_member_versions(const AppState& state,
                                                                      std::string_view project_id,
                                                                      std::string_view user_id,
                                                                      const std::optional<std::string>& cursor,
                                                                      uint32_t limit) {
  auto p = team_checked_id(project_id, kMaxListedProjectIdBytes);
  auto u = team_checked_id(user_id, kMaxUserIdBytes);
  if (!p || !u) return failure("invalid_input");
  // An absent cursor and a blank one both end as the empty string, so one test below decides
  // whether the parameter is sent.
  std::string c = cursor ? cloud::trimmed(*cursor) : std::string();
  if (c.size() > kMaxCursorBytes) return failure("invalid_input");
  std::string path = team_project_path(*p) + "/members/" + url_query_value_encode(*u) +
                     "/versions?limit=" + std::to_string(clamp_list_limit(limit));
  // Joined with "&" because the limit has already opened the query; the cursor is encoded so that
  // an "&" inside it cannot start another parameter.
  if (!c.empty()) path += "&cursor=" + url_query_value_encode(c);
  // The page is the top level of the answer, so there is no envelope to open and a failure passes
  // through in the same Result type.
  return call<TeamCollabMemberVersionsPage>(state, "GET", path, std::nullopt, "team_collab_versions");
}

Result<TeamCollabReview> team_collab_create_review(const AppState& state, std::string_view project_id,
                                                   const std::vector<std::string>& version_ids,
                                                   const std::optional<std::string>& message) {
  auto p = team_checked_id(project_id, 0);
  if (!p || version_ids.empty() || version_ids.size() > kMaxReviewVersionIds) return failure("invalid_input");
  // Each id is measured as given, spaces included, since it is not trimmed; one id of 257 bytes
  // refuses the whole review.
  for (const auto& id : version_ids)
    if (id.size() > kMaxReviewVersionIdBytes) return failure("invalid_input");
  std::optional<std::string> m;
  if (!team_optional_text(message, m)) return failure("invalid_input");
  // The double braces make an object with one key, not an array; ordered_json then keeps
  // "versionIds" ahead of "message".
  nlohmann::ordered_json body{{"versionIds", version_ids}};
  if (m) body["message"] = *m;
  auto read = call<ReviewEnvelope>(state, "POST", team_project_path(*p) + "/reviews", body.dump(), "team_collab_review");
  if (!read.ok()) return std::move(read).take_failure();
  return std::move(read->review);
}

Result<TeamCollabReview> team_collab_respond_review(const AppState& state, std::string_view project_id,
                                                    std::string_view review_id, std::string_view decision,
                                                    const std::optional<std::string>& comment) {
  auto p = team_checked_id(project_id, 0);
  auto r = team_checked_id(review_id, 0);
  // The trimmed copy is both compared and sent. The comparison is case-sensitive: " approved "
  // passes, "Approved" is refused.
  const std::string d = cloud::trimmed(decision);
  if (!p || !r || (d != "approved" && d != "changes_requested")) return failure("invalid_input");
  std::optional<std::string> c;
  // The comment follows the same rule as a review's message: blank leaves the key out, too long
  // refuses the request.
  if (!team_optional_text(comment, c)) return failure("invalid_input");
  nlohmann::ordered_json body{{"decision", d}};
  if (c) body["comment"] = *c;
  auto read = call<ReviewEnvelope>(state, "POST", team_project_path(*p) + "/reviews/" + url_query_value_encode(*r) + "/respond",
                                   body.dump(), "team_collab_review_respond");
  if (!read.ok()) return std::move(read).take_failure();
  return std::move(read->review);
}

Result<TeamCollabReview> team_collab_merge_review_to_main(const AppState& state, std::string_view project_id,
                                                          std::string_view review_id) {
  auto p = team_checked_id(project_id, 0);
  auto r = team_checked_id(review_id, 0);
  if (!p || !r) return failure("invalid_input");
  // The "{}" is passed as a body on purpose: with std::nullopt the POST would carry neither a body
  // nor the JSON Content-Type.
  auto read = call<ReviewEnvelope>(state, "POST",
                                   team_project_path(*p) + "/reviews/" + url_query_value_encode(*r) + "/merge-main",
                                   std::string("{}"), "team_collab_merge_main");
  if (!read.ok()) return std::move(read).take_failure();
  return std::move(read->review);
}

Result<TeamCollabProject> team_collab_set_main_protected(const AppState& state, std::string_view project_id,
                                                         bool main_protected) {
  auto p = team_checked_id(project_id, 0);
  if (!p) return failure("invalid_input");
  const nlohmann::ordered_json body{{"mainProtected", main_protected}};
  auto read = call<Env>(state, "POST", team_project_path(*p) + "/main-protect", body.dump(), "team_collab_main_protect");
  if (!read.ok()) return std::move(read).take_failure();
  // The caller gets the project as the service answers it, not an echo of the flag that was sent.
  return std::move(read->project);
}

Result<TeamCollabProject> team_collab_set_workspace_roots(const AppState& state, std::string_view project_id,
                                                          const std::vector<std::string>& roots) {
  auto p = team_checked_id(project_id, 0);
  // Unlike a review's version ids, the roots may be empty; the body is then {"workspaceRoots":[]}.
  if (!p || roots.size() > kMaxWorkspaceRoots) return failure("invalid_input");
  for (const auto& root : roots)
    if (root.size() > kMaxWorkspaceRootBytes) return failure("invalid_input");
  const nlohmann::ordered_json body{{"workspaceRoots", roots}};
  auto read =
      call<Env>(state, "POST", team_project_path(*p) + "/workspace-roots", body.dump(), "team_collab_workspace_roots");
  if (!read.ok()) return std::move(read).take_failure();
  return std::move(read->project);
}

std::string team_collab_projects_to_json(const std::vector<TeamCollabProject>& v) { return to_interface_json(v); }
std::string team_collab_members_to_json(const std::vector<TeamCollabMember>& v) { return to_interface_json(v); }
std::string team_collab_reviews_to_json(const std::vector<TeamCollabReview>& v) { return to_interface_json(v); }
std::string team_collab_activity_to_json(const std::vector<TeamCollabActivityEvent>& v) { return to_interface_json(v); }
// Serves the locks listed through team_locks.h; it stands here with the other writers because the
// record type is shared.
std::string team_collab_locks_to_json(const std::vector<TeamCollabFileLock>& v) { return to_interface_json(v); }
// Writes one object holding the items, the next cursor and the restore flag, where the list
// writers above give a bare array.
std::string team_collab_member_versions_to_json(const TeamCollabMemberVersionsPage& p) { return to_interface_json(p); }
std::string team_collab_review_result_to_json(const TeamCollabReview& r) { return to_interface_json(r); }
std::string team_collab_project_result_to_json(const TeamCollabProject& p) { return to_interface_json(p); }

}  // namespace kelvo::collab
