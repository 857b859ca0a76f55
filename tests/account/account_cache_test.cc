/*
 * Checks on real files in a temporary folder what clearing the account cache removes and what it
 * keeps. Each test prepares the preferences and perhaps a merge session file, runs the clear, then
 * reads both places back. Together they fix the order: a failed preferences save must leave the
 * session file.
 */
#include "account/account_cache.h"

#include <gtest/gtest.h>

#include "core/data_files.h"
#include "history/documents/pending_semantic_merge_file.h"
#include "settings/app_preferences.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

fs::path prefs_path(const fs::path& root) { return root / "Metadata" / "app_preferences.json"; }

// The fault is set through a free function and outlives the call, so the destructor resets it even
// when an ASSERT leaves the block early.
class ScopedFault {
 public:
  explicit ScopedFault(AtomicWriteFault fault) { set_atomic_write_fault_for_testing(fault); }
  ~ScopedFault() { set_atomic_write_fault_for_testing(AtomicWriteFault::none); }
};

TEST(AccountCacheClear, ForgetsTheEmailAndTheMergeSession) {
  testing::TempFolder root;
  put(prefs_path(root.path()),
      R"({"kelvoAccountDisplayEmailCache": "me@example.com", "maxVersionsPerFile": 9})");
  put(root.path() / kPendingSemanticMergeRel, R"({"session": 1})");
  ASSERT_TRUE(account_cache_clear(root.path()).ok());
  AppPreferences p = app_preferences_load(root.path());
  EXPECT_FALSE(p.account.display_email_cache);
  // An unrelated setting must survive: the clear edits the stored preferences and does not reset
  // them.
  EXPECT_EQ(p.max_versions_per_file, 9u);
  // The raw bytes are searched as well, since loading could hide leftover text.
  EXPECT_EQ(slurp(prefs_path(root.path())).find("me@example.com"), std::string::npos);
  EXPECT_FALSE(fs::exists(root.path() / kPendingSemanticMergeRel));
}

TEST(AccountCacheClear, WithoutASessionFileSucceeds) {
  testing::TempFolder root;
  ASSERT_TRUE(account_cache_clear(root.path()).ok());
  // No preferences file existed before; the clear saves one with the defaults.
  EXPECT_TRUE(fs::exists(prefs_path(root.path())));
  EXPECT_EQ(app_preferences_load(root.path()), app_preferences_default());
}

TEST(AccountCacheClear, FailedSaveLeavesTheSessionFile) {
  testing::TempFolder root;
  put(prefs_path(root.path()), R"({"kelvoAccountDisplayEmailCache": "me@example.com"})");
  put(root.path() / kPendingSemanticMergeRel, "{}");
  {
    ScopedFault fault(AtomicWriteFault::write_error);
    auto r = account_cache_clear(root.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(io_error_code(r.error()), "io_error");
  }
  EXPECT_TRUE(fs::exists(root.path() / kPendingSemanticMergeRel));
  EXPECT_EQ(app_preferences_load(root.path()).account.display_email_cache, "me@example.com");
}

}  // namespace
}  // namespace kelvo
