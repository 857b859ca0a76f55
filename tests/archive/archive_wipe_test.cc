/*
 * Checks who may wipe the timeline archive and how far each wipe reaches. A scoped setting puts a
 * value in the environment, the test calls the database wipe or the full wipe on the fixture's
 * state, and the rows and files left are then compared with those written beforehand. Order
 * matters: the row and files are laid down first, so that a refused or stopped wipe has something
 * it could have destroyed. The environment is shared by the whole process, so each setting is
 * undone at the end of its scope.
 */
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive_database.h"
#include "archive/archive_test_fixture.h"

namespace kelvo::testing {
namespace {

using namespace kelvo::archive;

// Sets KELVO_ALLOW_TIMELINE_WIPE (or unsets it for null) and restores it after.
class WipeEnvSetting {
 public:
  // The old value is copied into a string before the change, because setenv may invalidate the
  // pointer that getenv returned.
  explicit WipeEnvSetting(const char* value) {
    if (const char* old = ::getenv(kTimelineWipeEnv)) previous_ = old;
    if (value) ::setenv(kTimelineWipeEnv, value, 1); else ::unsetenv(kTimelineWipeEnv);
  }
  // An empty optional means the variable was unset, which differs from being set to an empty text,
  // so it is unset again. Being a destructor, this also runs when a failed ASSERT leaves the test
  // early.
  ~WipeEnvSetting() {
    if (previous_) ::setenv(kTimelineWipeEnv, previous_->c_str(), 1); else ::unsetenv(kTimelineWipeEnv);
  }

 private:
  std::optional<std::string> previous_;
};

TEST(TimelineWipeEnvTest, OnlyOneOrTrueInAnyCaseAllows) {
  struct Case {
    const char* value;
    bool allowed;
  };
  // Spaces around a value and an extra trailing letter are refused, so the whole text has to match
  // without trimming.
  const Case cases[] = {
      {"1", true},      {"true", true},  {"TRUE", true},   {"True", true},    {"tRuE", true},
      {nullptr, false}, {"", false},     {" 1", false},    {"1 ", false},     {"2", false},
      {"yes", false},   {"on", false},   {"truee", false}, {"true ", false},  {"\xff\xfe\xfd\xfc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeline_wipe_env_allows(c.value), c.allowed) << (c.value ? c.value : "(unset)");
  }
}

class ArchiveWipeTest : public ArchiveTest {
 protected:
  void write_file(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of the statement.
    std::ofstream(path) << "{}";
  }
  void populate() {
    { ASSERT_TRUE(timeline_archive_open(root_.path()).ok()); }
    exec("INSERT INTO timeline_files(drive_id, file_name) VALUES ('d', 'f')");
    write_file(root_.path() / "Metadata/archive_activity_catalog.json");
    write_file(root_.path() / "Metadata/timeline_archive_pending.json");
    write_file(root_.path() / "History/history_index.json");
    write_file(root_.path() / "History/local/d/f/history.json");
  }
};

TEST_F(ArchiveWipeTest, ARefusedWipeTouchesNothing) {
  if (timeline_wipe_debug_build()) GTEST_SKIP() << "every wipe is allowed in a build with debug checks";
  populate();
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile here.
  for (const char* value : {static_cast<const char*>(nullptr), "1 ", "2", "yes"}) {
    WipeEnvSetting env(value);
    // Four values times two kinds of wipe give eight refusals before the row and the files are
    // checked, once, after the loops.
    for (bool full : {false, true}) {
      auto done = full ? timeline_archive_wipe_full(state_) : timeline_archive_wipe_db(state_);
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().kind, IoErrorKind::permission_denied);
      EXPECT_EQ(done.error().message, kTimelineWipeRefused);
      EXPECT_EQ(io_error_code(done.error()), "permission_denied");
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 1);
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "Metadata/archive_activity_catalog.json"));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "History/local/d/f/history.json"));
}

TEST_F(ArchiveWipeTest, TheDatabaseWipeEmptiesTheArchiveOnly) {
  populate();
  WipeEnvSetting env("True");
  ASSERT_TRUE(timeline_archive_wipe_db(state_).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 0);
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "Metadata/archive_activity_catalog.json"));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "History/history_index.json"));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "History/local/d/f/history.json"));
}

TEST_F(ArchiveWipeTest, TheFullWipeRemovesCatalogueIndexAndHistoriesAndKeepsTheLedger) {
  populate();
  WipeEnvSetting env("1");
  ASSERT_TRUE(timeline_archive_wipe_full(state_).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "Metadata/archive_activity_catalog.json"));
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "History/history_index.json"));
  // The drive's whole directory is gone, not just the history file inside it.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "History/local/d"));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "Metadata/timeline_archive_pending.json"));
  // The layout is back.
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "History/local"));
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "History/tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "Logs"));
}

TEST_F(ArchiveWipeTest, AFullWipeWithNothingToRemoveSucceeds) {
  WipeEnvSetting env("TRUE");
  ASSERT_TRUE(timeline_archive_wipe_full(state_).ok());
  EXPECT_TRUE(std::filesystem::is_regular_file(db_path()));
  EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "History/local"));
}

TEST_F(ArchiveWipeTest, APoisonedLockStopsTheWipeBeforeItDeletesAnything) {
  populate();
  // Permission is granted here, so the refusal can come only from the poisoned lock.
  WipeEnvSetting env("1");
  timeline_archive_lock_of(state_).mark_poisoned();
  auto done = timeline_archive_wipe_full(state_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, kTimelineArchivePoisoned);
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "History/local/d/f/history.json"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 1);
}

}  // namespace
}  // namespace kelvo::testing
