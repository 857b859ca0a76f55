// The records the team-review service answers with, read strictly through the record
// kit: members in any order, unknown keys skipped, a key given twice, a required key
// missing or a value of the wrong kind failing the whole read with the kit's message
// ("struct <Name>" naming the record). Each record is written back to the interface
// with every key in the order below, an absent optional as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_kit/fields.h"

namespace kelvo::collab {

// Comes back from the project listing and, inside Env, from the main-protect and workspace-roots
// calls.
struct TeamCollabProject {
  std::string project_id;
  std::string tenant_id;
  std::string name;
  std::string created_at;
  // Its key is not marked required below, so the initializer matters: without it, a record in
  // which nothing sets this member would hold an indeterminate value.
  bool main_protected = false;
  std::vector<std::string> workspace_roots;
  std::optional<std::string> actor_role;
};

// Role, member type and status stay plain text, so a value this code has never met still reads and
// reaches the interface.
struct TeamCollabMember {
  std::string project_id;
  std::string user_id;
  // May be absent, so a member is identified by user_id, which is required.
  std::optional<std::string> email;
  std::string role;
  std::string member_type;
  std::string status;
  std::optional<std::string> expires_at;
};

// Carries its time twice, as text in created_at and as a number in timestamp_ms; both keys are
// required.
struct TeamCollabActivityEvent {
  std::string event_type;
  std::string project_id;
  std::string user_id;
  std::optional<std::string> version_id;
  std::string created_at;
  // A signed 32-bit count of milliseconds would overflow after about 24.9 days, hence 64 bits.
  int64_t timestamp_ms = 0;
  std::string summary;
  std::string source;
};

// Creating, responding and merging all answer with this record, so decision, comment and
// merged_to_main_at can each be absent.
struct TeamCollabReview {
  std::string review_id;
  std::string project_id;
  std::string requester_user_id;
  std::vector<std::string> version_ids;
  std::optional<std::string> branch_id;
  // Matches the "message" that team_collab_create_review sends, while `comment` below matches the
  // one sent with a decision.
  std::optional<std::string> message;
  std::string status;
  std::optional<std::string> decision;
  std::optional<std::string> comment;
  std::string created_at;
  std::optional<std::string> merged_to_main_at;
};

// A lock must name its project, file, holder and expiry; the acquire and heartbeat times may be
// missing. TeamFileLockStatus has the holder and expiry optional instead, since a status can exist
// without a lock.
struct TeamCollabFileLock {
  std::optional<std::string> tenant_id;
  std::string project_id;
  std::string stable_file_id;
  std::string holder_user_id;
  std::optional<std::string> acquired_at;
  std::optional<std::string> heartbeat_at;
  std::string expires_at;
};

// One page of a member's versions; the items stay the JSON the service sent.
struct TeamCollabMemberVersionsPage {
  // nlohmann::json keeps object keys sorted, so an item's values are the service's but its key
  // order need not be.
  std::vector<nlohmann::json> items;
  std::optional<std::string> next_cursor;
  // Required below, so after a successful read a false was sent by the service and does not stand
  // for a missing key.
  bool restore_allowed = false;
};

// The answers' envelopes.
struct ItemsProjects {
  // Each list has its own envelope type because RecordSpec is specialised by type, and the type
  // supplies the name used in read errors.
  std::vector<TeamCollabProject> items;
};
struct ItemsMembers {
  std::vector<TeamCollabMember> items;
};
struct ItemsActivity {
  std::vector<TeamCollabActivityEvent> items;
};
struct ItemsReviews {
  std::vector<TeamCollabReview> items;
};
struct ItemsLocks {
  std::vector<TeamCollabFileLock> items;
};
// Shared by the create, respond and merge answers.
struct ReviewEnvelope {
  TeamCollabReview review;
};
// Shared by the main-protect and workspace-roots answers. The macro below turns the type's name
// into text, so renaming the type also changes the error message.
struct Env {
  TeamCollabProject project;
};
// The lock is optional, so an answer without one reads as a success holding none, not as a fault.
struct LockEnvelope {
  std::optional<TeamCollabFileLock> lock;
};

}  // namespace kelvo::collab

namespace kelvo::kit {

template <>
struct RecordSpec<collab::TeamCollabProject> {
  using R = collab::TeamCollabProject;
  static constexpr std::string_view name = "TeamCollabProject";
  // One project lacking a required key fails the whole ItemsProjects read, so the listing returns
  // an error and not the remaining projects.
  static constexpr auto fields = std::tuple{
      field("projectId", &R::project_id).required(),     field("tenantId", &R::tenant_id).required(),
      field("name", &R::name).required(),                field("createdAt", &R::created_at).required(),
      field("mainProtected", &R::main_protected),         field("workspaceRoots", &R::workspace_roots),
      field("actorRole", &R::actor_role).optional(),
  };
};

template <>
struct RecordSpec<collab::TeamCollabMember> {
  using R = collab::TeamCollabMember;
  static constexpr std::string_view name = "TeamCollabMember";
  // The string given to field() is the service's key and the pointer is the member it fills;
  // renaming the member is free, changing the string alters both reading and writing.
  static constexpr auto fields = std::tuple{
      field("projectId", &R::project_id).required(),   field("userId", &R::user_id).required(),
      field("email", &R::email).optional(),            field("role", &R::role).required(),
      field("memberType", &R::member_type).required(), field("status", &R::status).required(),
      field("expiresAt", &R::expires_at).optional(),
  };
};

template <>
struct RecordSpec<collab::TeamCollabActivityEvent> {
  using R = collab::TeamCollabActivityEvent;
  static constexpr std::string_view name = "TeamCollabActivityEvent";
  static constexpr auto fields = std::tuple{
      field("eventType", &R::event_type).required(),   field("projectId", &R::project_id).required(),
      field("userId", &R::user_id).required(),         field("versionId", &R::version_id).optional(),
      field("createdAt", &R::created_at).required(),   field("timestampMs", &R::timestamp_ms).required(),
      field("summary", &R::summary).required(),        field("source", &R::source).required(),
  };
};

template <>
struct RecordSpec<collab::TeamCollabReview> {
  using R = collab::TeamCollabReview;
  static constexpr std::string_view name = "TeamCollabReview";
  // A new key that older answers may lack must be marked optional here, or reviews without it stop
  // reading.
  static constexpr auto fields = std::tuple{
      field("reviewId", &R::review_id).required(),
      field("projectId", &R::project_id).required(),
      field("requesterUserId", &R::requester_user_id).required(),
      field("versionIds", &R::version_ids).required(),
      field("branchId", &R::branch_id).optional(),
      field("message", &R::message).optional(),
      field("status", &R::status).required(),
      field("decision", &R::decision).optional(),
      field("comment", &R::comment).optional(),
      field("createdAt", &R::created_at).required(),
      field("mergedToMainAt", &R::merged_to_main_at).optional(),
  };
};

template <>
struct RecordSpec<collab::TeamCollabFileLock> {
  using R = collab::TeamCollabFileLock;
  static constexpr std::string_view name = "TeamCollabFileLock";
  static constexpr auto fields = std::tuple{
      field("tenantId", &R::tenant_id).optional(),         field("projectId", &R::project_id).required(),
      field("stableFileId", &R::stable_file_id).required(), field("holderUserId", &R::holder_user_id).required(),
      field("acquiredAt", &R::acquired_at).optional(),     field("heartbeatAt", &R::heartbeat_at).optional(),
      field("expiresAt", &R::expires_at).required(),
  };
};

template <>
struct RecordSpec<collab::TeamCollabMemberVersionsPage> {
  using R = collab::TeamCollabMemberVersionsPage;
  static constexpr std::string_view name = "TeamCollabMemberVersionsPage";
  // Only nextCursor may be absent; an empty page must still send "items" as an empty array.
  static constexpr auto fields = std::tuple{
      field("items", &R::items).required(),
      field("nextCursor", &R::next_cursor).optional(),
      field("restoreAllowed", &R::restore_allowed).required(),
  };
};

// Presence is pasted in as a method name, so it must be `required` or `optional`. For Env the
// macro yields a spec named "Env" with field("project", &collab::Env::project).required(). It must
// be used inside kelvo::kit, where RecordSpec lives.
#define KELVO_COLLAB_ENVELOPE(Type, Key, Member, Presence)                         \
  template <>                                                                      \
  struct RecordSpec<collab::Type> {                                                \
    static constexpr std::string_view name = #Type;                                \
    static constexpr auto fields = std::tuple{field(Key, &collab::Type::Member).Presence()}; \
  };
KELVO_COLLAB_ENVELOPE(ItemsProjects, "items", items, required)
KELVO_COLLAB_ENVELOPE(ItemsMembers, "items", items, required)
KELVO_COLLAB_ENVELOPE(ItemsActivity, "items", items, required)
KELVO_COLLAB_ENVELOPE(ItemsReviews, "items", items, required)
KELVO_COLLAB_ENVELOPE(ItemsLocks, "items", items, required)
KELVO_COLLAB_ENVELOPE(ReviewEnvelope, "review", review, required)
KELVO_COLLAB_ENVELOPE(Env, "project", project, required)
KELVO_COLLAB_ENVELOPE(LockEnvelope, "lock", lock, optional)
#undef KELVO_COLLAB_ENVELOPE

}  // namespace kelvo::kit
