// A data root with the real timeline archive (ArchiveSyncTest) whose histories keep every
// version: no limit on the versions of a file, no tiered pruning, and the wall clock at
// kUnprunedHistoryStartMs.
#pragma once

#include <cstdint>

#include "archive/archive_sync_fixture.h"
#include "settings/app_preferences.h"

namespace kelvo::testing {

inline constexpr int64_t kUnprunedHistoryStartMs = 1'790'000'000'000;  // on the hour, UTC

class UnprunedHistoryTest : public ArchiveSyncTest {
 protected:
  UnprunedHistoryTest() {
    EXPECT_TRUE(app_preferences_update(root(), [](AppPreferences& prefs) {
                  prefs.max_versions_per_file = 0;
                  prefs.adaptive_snapshot.tiered_gc_enabled = false;
                  return true;
                }).ok());
    clock_->set_wall_ms(kUnprunedHistoryStartMs);
  }
};

}  // namespace kelvo::testing
