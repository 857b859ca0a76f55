/*
 * Takes, inspects and releases team file locks through the team request, and turns the answers
 * into a status for the host bridge. Taking a lock is throttled: the last answer for each file is
 * kept in a shared, mutex-guarded table, and within the window a fresh look at the holder replaces
 * another attempt. The automatic path answers with nothing when it cannot tell, whereas the
 * listing and release calls return their errors. The throttle and the bridge lookup must be
 * installed as services first; without the throttle, each call makes an attempt.
 */
#include "collab/team_locks.h"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/record_kit/record_io.h"
#include "cloud/cloud_errors.h"
#include "collab/collab_json.h"
#include "collab/team_operations.h"
#include "collab/team_request.h"
#include "history/hooks/team_file_locks.h"

namespace kelvo::collab {

namespace {

// A wall clock set before 1970 gives a negative count, which is clamped to 0.
int64_t lock_wall_ms(const AppState& state) {
  const auto t = state.services->clock->wall_now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// now - then, saturating; a clock that went back counts as inside the window.
bool lock_within_window(int64_t now, int64_t then) {
  // Returning early also keeps the subtraction below from going negative.
  if (now < then) return true;
  // Guards the subtraction against overflow: with then = -1 and now at the maximum, now - then
  // would not fit, and so large a gap is outside the window anyway.
  if (then < 0 && now > std::numeric_limits<int64_t>::max() + then) return false;
  // Strictly less, so an answer exactly one window old is already outside.
  return now - then < kTeamLockWindowMs;
}

// "released" when a boolean, else true.
Result<bool> lock_released_of(std::string_view body, std::string_view label) {
  // An answer that cannot be read is a failure, unlike one that merely lacks the flag.
  // {"released": false} gives false, while {}, an array or {"released": "yes"} give true.
  auto value = read_team_answer<nlohmann::json>(body, label);
  if (!value.ok()) return std::move(value).take_failure();
  if (value->is_object()) {
    auto it = value->find("released");
    if (it != value->end() && it->is_boolean()) return it->get<bool>();
  }
  return true;
}

// The host bridge's lookup: team_collab_lock, written as the plug-in receives it.
class BridgeFileLocks final : public history::TeamFileLocks {
 public:
  std::optional<nlohmann::json> lock_for_document(const AppState& state,
                                                  const history::OpenContext* context) override {
    auto status = team_collab_lock(state, context);
    if (!status) return std::nullopt;
    // Goes through the JSON text so that the plug-in gets the same keys as every other user of
    // that record, without a second mapping here.
    return nlohmann::json::parse(team_file_lock_status_to_json(*status));
  }
};

}  // namespace

// Hands back a copy, so the caller can use the entry after the mutex is released while another
// thread records a new one.
std::optional<TeamLockThrottle::Entry> TeamLockThrottle::find(const std::string& stable_file_id) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = entries_.find(stable_file_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Replaces an earlier entry for the file, leaving one answer per id.
void TeamLockThrottle::record(const std::string& stable_file_id, Entry entry) {
  std::lock_guard<std::mutex> hold(mutex_);
  entries_[stable_file_id] = std::move(entry);
}

// Each service is added only when none is present, so a second call changes nothing and an
// implementation provided beforehand is kept.
void install_team_collab(Services& services) {
  if (!services.find<TeamLockThrottle>()) services.provide<TeamLockThrottle>(std::make_shared<TeamLockThrottle>());
  if (!services.find<history::TeamFileLocks>()) {
    services.provide<history::TeamFileLocks>(std::make_shared<BridgeFileLocks>());
  }
}

TeamFileLockStatus team_file_lock_status_from_lock(std::string_view stable_file_id,
                                                   const std::optional<TeamCollabFileLock>& lock, bool refused) {
  TeamFileLockStatus s;
  s.stable_file_id = std::string(stable_file_id);
  // Derived from the refusal alone, not by comparing user ids. A refused attempt with no known
  // lock still says that someone else holds the file, with the holder's details left at their
  // defaults.
  s.holder_is_self = !refused;
  if (lock) {
    s.holder_user_id = lock->holder_user_id;
    s.expires_at = lock->expires_at;
    s.project_id = lock->project_id;
  }
  return s;
}

std::string team_file_lock_status_to_json(const TeamFileLockStatus& status) { return kit::to_json_compact(status); }

// No lock, a failed request and an unreadable answer all come back as nothing, so callers cannot
// tell them apart and need a fallback of their own.
std::optional<TeamCollabFileLock> team_collab_lock_peek(const AppState& state, std::string_view stable_file_id) {
  auto answer = team_collab_request(state, "GET",
                                    "cloud-history/file-locks?stableFileId=" + url_query_value_encode(stable_file_id),
                                    std::nullopt, false);
  if (!answer.ok()) return std::nullopt;
  auto envelope = read_team_answer<LockEnvelope>(*answer, "team_collab_lock_peek");
  if (!envelope.ok()) return std::nullopt;
  return std::move(envelope->lock);
}

std::optional<TeamFileLockStatus> team_collab_lock(const AppState& state, const history::OpenContext* context) {
  if (context == nullptr) return std::nullopt;
  const std::string id = cloud::trimmed(context->stable_file_id);
  if (id.empty()) return std::nullopt;
  auto* throttle = state.services->find<TeamLockThrottle>();

  // Read once, before any request, and used for both the window test and the record, so the window
  // starts when the attempt began.
  const int64_t now = lock_wall_ms(state);
  if (throttle) {
    // Inside the window only the holder is looked up; whether the lock was refused comes from the
    // recorded answer. The entry is not rewritten, so frequent calls do not extend the window and
    // a new attempt is made once it has passed.
    if (auto entry = throttle->find(id); entry && lock_within_window(now, entry->answered_at_ms)) {
      std::optional<TeamCollabFileLock> lock = team_collab_lock_peek(state, id);
      // An empty look may just be a failed request, so the lock known from the last attempt is
      // kept.
      if (!lock) lock = entry->lock;
      return team_file_lock_status_from_lock(id, lock, entry->refused);
    }
  }

  const nlohmann::ordered_json body{{"stableFileId", id}};
  auto answer = team_collab_request(state, "POST", "cloud-history/file-locks", body.dump(), false);
  if (!answer.ok()) {
    // Only a refusal because of another holder counts as an answer. Other errors yield nothing and
    // are not recorded, so the next call tries again at once.
    if (answer.error().find("team_file_locked") == std::string::npos) return std::nullopt;
    std::optional<TeamCollabFileLock> holder = team_collab_lock_peek(state, id);
    if (throttle) throttle->record(id, {now, true, holder});
    return team_file_lock_status_from_lock(id, holder, true);
  }
  std::optional<TeamCollabFileLock> lock;
  // The request succeeded, so the lock counts as held even if the envelope does not read; the
  // status then lacks the expiry and project details.
  if (auto envelope = read_team_answer<LockEnvelope>(*answer, "team_collab_lock"); envelope.ok()) lock = envelope->lock;
  if (throttle) throttle->record(id, {now, false, lock});
  return team_file_lock_status_from_lock(id, lock, false);
}

Result<std::vector<TeamCollabFileLock>> team_collab_list_locks(const AppState& state, std::string_view project_id) {
  const std::string p = cloud::trimmed(project_id);
  // The limit is measured in bytes after trimming and before encoding, so surrounding spaces do
  // not count but multi-byte characters weigh more than one.
  if (p.empty() || p.size() > kMaxListedProjectIdBytes) return failure("invalid_input");
  // The id is encoded because it becomes part of the path, where a raw slash would change which
  // address is meant.
  auto answer = team_collab_request(state, "GET", "cloud-history/projects/" + url_query_value_encode(p) + "/file-locks",
                                    std::nullopt, true);
  if (!answer.ok()) return std::move(answer).take_failure();
  auto read = read_team_answer<ItemsLocks>(*answer, "team_collab_locks");
  if (!read.ok()) return std::move(read).take_failure();
  return std::move(read->items);
}

Result<bool> team_collab_release_lock(const AppState& state, std::string_view stable_file_id) {
  const std::string s = cloud::trimmed(stable_file_id);
  // Refused locally: a blank id never leads to a request.
  if (s.empty()) return failure("invalid_input");
  const nlohmann::ordered_json body{{"stableFileId", s}};
  auto answer = team_collab_request(state, "POST", "cloud-history/file-locks/release", body.dump(), true);
  if (!answer.ok()) return std::move(answer).take_failure();
  return lock_released_of(*answer, "team_collab_unlock");
}

// Needs the project as well as the file, both of which go into the path; the body is therefore an
// empty object. The result follows the same rule as an ordinary release, so a successful answer
// without a "released" flag counts as released.
Result<bool> team_collab_force_release_lock(const AppState& state, std::string_view project_id,
                                            std::string_view stable_file_id) {
  const std::string p = cloud::trimmed(project_id);
  const std::string s = cloud::trimmed(stable_file_id);
  if (p.empty() || s.empty()) return failure("invalid_input");
  auto answer = team_collab_request(
      state, "POST",
      "cloud-history/projects/" + url_query_value_encode(p) + "/file-locks/" + url_query_value_encode(s) +
          "/force-release",
      std::string("{}"), true);
  if (!answer.ok()) return std::move(answer).take_failure();
  return lock_released_of(*answer, "team_collab_force_unlock");
}

}  // namespace kelvo::collab
