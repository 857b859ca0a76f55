// Team file locks: the lock a document open in an Adobe application takes and renews
// through the host bridge (acquire at most once per 30 s per file, a peek between),
// and the lock commands of the interface (list, release, forced release).
//
// The throttle table (one per installed services, from install_team_collab) maps a
// stable file id to the last answered acquire: its time, whether the service refused
// it (another member holds the lock) and the lock it named. Inside the 30 s window a
// call peeks and repeats that outcome: holderIsSelf stays false after a refusal, and
// the holder is the peek's, else the remembered one. Its mutex (innermost) is held
// for one look-up or one record, never across a request.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "collab/team_records.h"
#include "core/app_state.h"
#include "core/services.h"
#include "history/records/open_version_context.h"

namespace kelvo::collab {

inline constexpr int64_t kTeamLockWindowMs = 30000;

// What the host bridge adds to its document-state reply under "teamFileLock".
struct TeamFileLockStatus {
  std::string stable_file_id;
  std::optional<std::string> holder_user_id;
  bool holder_is_self = true;
  std::optional<std::string> expires_at;
  std::optional<std::string> project_id;

  bool operator==(const TeamFileLockStatus&) const = default;
};

class TeamLockThrottle {
 public:
  struct Entry {
    int64_t answered_at_ms = 0;
    bool refused = false;
    std::optional<TeamCollabFileLock> lock;
  };
  std::optional<Entry> find(const std::string& stable_file_id) const;
  void record(const std::string& stable_file_id, Entry entry);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// Installs the team features' shared state (the lock throttle) in `services`, and the
// host bridge's lock lookup (history/hooks/team_file_locks.h) over team_collab_lock.
void install_team_collab(Services& services);

// The status from the id given, an optional lock and whether the acquire was refused.
TeamFileLockStatus team_file_lock_status_from_lock(std::string_view stable_file_id,
                                                   const std::optional<TeamCollabFileLock>& lock, bool refused);
// The five keys, absent values as null.
std::string team_file_lock_status_to_json(const TeamFileLockStatus& status);

// GET cloud-history/file-locks?stableFileId=<id>: the lock, or none on any failure.
std::optional<TeamCollabFileLock> team_collab_lock_peek(const AppState& state, std::string_view stable_file_id);

// The lock of the bridge's open document; none without a context or a non-blank
// stable file id, or on any failure other than a refusal. Outside the window: POST
// cloud-history/file-locks {stableFileId}; an answer (granted, or refused with
// "team_file_locked" in its error) is recorded with the time of the services' clock
// and a refusal peeks for the holder. A failed acquire leaves the table as it was.
// Never announces a replaced session.
std::optional<TeamFileLockStatus> team_collab_lock(const AppState& state, const history::OpenContext* context);

// GET cloud-history/projects/<p>/file-locks ("team_collab_locks"); projectId 1..80 bytes.
Result<std::vector<TeamCollabFileLock>> team_collab_list_locks(const AppState& state, std::string_view project_id);
// POST cloud-history/file-locks/release {stableFileId} ("team_collab_unlock"): the
// answer's boolean "released", true when it has none.
Result<bool> team_collab_release_lock(const AppState& state, std::string_view stable_file_id);
// POST cloud-history/projects/<p>/file-locks/<s>/force-release {} ("team_collab_force_unlock").
Result<bool> team_collab_force_release_lock(const AppState& state, std::string_view project_id,
                                            std::string_view stable_file_id);

}  // namespace kelvo::collab

namespace kelvo::kit {

template <>
struct RecordSpec<collab::TeamFileLockStatus> {
  using R = collab::TeamFileLockStatus;
  static constexpr std::string_view name = "TeamFileLockStatus";
  static constexpr auto fields = std::tuple{
      field("stableFileId", &R::stable_file_id), field("holderUserId", &R::holder_user_id),
      field("holderIsSelf", &R::holder_is_self), field("expiresAt", &R::expires_at),
      field("projectId", &R::project_id),
  };
};

}  // namespace kelvo::kit
