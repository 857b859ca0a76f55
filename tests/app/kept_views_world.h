// A data root with the program's services and a kept views store that keeps any view at
// once (no racy window: a test's writes follow each other within it), for the tests that
// read histories kept between loads after real captures. Every version is kept, so a
// capture's retention drops nothing unless the test sets other preferences.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/program_services.h"
#include "core/app_state.h"
#include "history/documents/document_journal.h"
#include "history/documents/kept_views.h"
#include "settings/app_preferences.h"
#include "support/temp_folder.h"

namespace kelvo::testing {

// Makes `root`, `state` and `views` new (the old state let go first); journals start at
// two versions. The caller sets the journal's bound back with
// `history_journal_set_min_versions_for_testing(0)` when it ends.
inline void start_kept_views_world(std::unique_ptr<TempFolder>& root, std::shared_ptr<AppState>& state,
                                   std::shared_ptr<history::KeptHistoryViews>& views) {
  state.reset();
  root = std::make_unique<TempFolder>();
  state = make_app_state(root->path());
  state->services = make_program_services(nullptr, /*memory_keyring=*/true);
  views = std::make_shared<history::KeptHistoryViews>(
      history::KeptHistoryViews::Limits{.min_versions = 1, .racy_ms = 0});
  state->services->provide<history::KeptHistoryViews>(views);
  history::history_journal_set_min_versions_for_testing(2);
  ASSERT_TRUE(app_preferences_update(root->path(), [](AppPreferences& prefs) {
                prefs.max_versions_per_file = 0;
                prefs.adaptive_snapshot.tiered_gc_enabled = false;
                return true;
              }).ok());
}

}  // namespace kelvo::testing
