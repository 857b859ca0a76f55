// Version retention: how many versions a file's history document keeps.
//
// Every operation that adds or changes versions runs it on the document's whole list
// before saving (the capture skips the run when retention_keeps_every_version says it
// would keep its list as it is). Retention deletes nothing itself: the caller stores the kept list as
// the document's versions, and the save removes what no kept version references.
// Retention never drops a protected version: it asks the one rule deleting and pruning
// ask too (version_is_protected, version_protection.h).
// Runs inside the caller's read-modify-write, under the file's lock stripe.
#pragma once

#include <span>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "history/records/local_history_version.h"

namespace kelvo::history {

// The settings retention works with (from the application preferences).
struct RetentionSettings {
  uint32_t cap = 0;  // the per-file cap; 0: none
  bool tiered = false;
  uint64_t tier1_window_ms = 900000;
  uint32_t tier1_max = 24;
  uint64_t tier2_window_ms = 86400000;
  uint32_t tier2_max = 48;
};

// The settings of the preferences of `data_root` (app_preferences_load, which never
// fails): maxVersionsPerFile 0 gives no cap, any other value is raised to 10 and held
// to 100000; tieredGcEnabled; each tier setting of 0 takes its built-in value (900000
// ms and 24 versions, 86400000 ms and 48 versions).
RetentionSettings retention_settings_load(const std::filesystem::path& data_root);

// Sorts `versions` newest first: stable, by timestampMs, greatest first.
void versions_sort_newest_first(LocalHistoryVersions& versions);

// Copies of the protected versions (version_is_protected, version_protection.h), in
// order.
std::vector<LocalHistoryVersion> retention_protected_versions(std::span<const LocalHistoryVersion> versions);

// The versions that stay, newest first (stable sort by timestampMs). Keeps every
// protected version and the first (newest) version whose id is `keep_version_id` (the
// version being added or edited; "" for none), whatever the cap and tiers say. The
// other versions are walked newest first: a later copy of an id already kept is
// dropped; once the kept list reaches the cap no further version is kept; with tiering,
// of the versions at most tier1_window_ms old (a future time counts as age 0) only
// tier1_max are kept, of those older but at most tier2_window_ms old only tier2_max
// (the kept version counts towards its tier); older versions are not limited by the
// tiers. `now_ms` is the current time.
LocalHistoryVersions retention_apply(LocalHistoryVersions versions,
                                                 const RetentionSettings& settings, uint64_t now_ms,
                                                 std::string_view keep_version_id);

// Whether retention_apply keeps `count` versions with unique ids, sorted newest first,
// as they are, whatever they hold: no tiers, and no cap or one they do not exceed.
bool retention_keeps_every_version(const RetentionSettings& settings, size_t count);

// The room retention leaves in a list of versions (unique ids) for more: whether
// retention_apply keeps every version of the list with `added` put among it, `added`
// included (the per-file cap is not exceeded and, with tiering, neither tier holds more
// unprotected versions than it keeps). For a caller that adds versions standing for ones
// the history index lists and the document lacks (a back-fill): such a version is never
// added at another version's cost, nor added only to be dropped again. The list is
// counted once; each version taken counts from then on.
class RetentionRoom {
 public:
  RetentionRoom(std::span<const LocalHistoryVersion> versions, const RetentionSettings& settings,
                uint64_t now_ms);
  // True, and `added` counted, when retention keeps the list with it.
  bool take(const LocalHistoryVersion& added);

 private:
  enum class Tier { none, first, second };
  Tier tier_of(const LocalHistoryVersion& v) const;

  RetentionSettings settings_;
  uint64_t now_ms_;
  size_t count_ = 0;
  uint32_t tier1_ = 0;
  uint32_t tier2_ = 0;
};

// retention_apply with the settings of `data_root`'s preferences and the current time.
// Never fails.
LocalHistoryVersions local_history_apply_retention(const std::filesystem::path& data_root,
                                                               LocalHistoryVersions versions,
                                                               std::string_view keep_version_id);

}  // namespace kelvo::history
