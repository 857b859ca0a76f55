// The archive and listing commands through the real dispatcher: the argument checks
// before the I/O lock, a broken I/O lock, and the I/O lock around every write of the
// history index (the branch listing's included, though its scan reads without it).
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "core/history_root.h"
#include "support/commands_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// The tests go through the fixture's call, ok and rejected, and use the presence of the history
// index file as the sign that a command wrote under the data root. They depend on starting without
// that file.
class ArchiveReadCommandsTest : public testing::CommandsTest {
 protected:
  fs::path history_index_path() const { return history_root(root_.path()) / "history_index.json"; }
};

// Every command with arguments that pass their checks.
const std::vector<std::pair<std::string, nlohmann::json>>& archive_read_calls() {
  // The table is built once and shared by the test on a fresh data root and the one with a broken
  // lock. Its arguments have to stay valid: a bad one would be refused before the lock and spoil
  // the io_error expected there.
  static const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"timeline_list_period_buckets", {{"scope", "year"}}},
      {"archive_catalog_list_periods", {{"scope", "year"}}},
      {"timeline_list_file_versions", {{"driveId", "d"}, {"fileName", "a.psd"}}},
      {"timeline_list_milestones", {{"driveId", "d"}, {"fileName", "a.psd"}}},
      {"timeline_list_milestones_all", nlohmann::json::object()},
      {"timeline_search_versions", {{"params", nlohmann::json::object()}}},
      {"archive_catalog_query_versions", {{"params", nlohmann::json::object()}}},
      {"archive_catalog_drill_day_versions", {{"dayKey", "2024-05-17"}}},
      {"archive_catalog_drill_hour_versions", {{"hourKey", "2024-05-17T09"}}},
      {"archive_catalog_list_years", nlohmann::json::object()},
      {"archive_catalog_list_lod_seeds", nlohmann::json::object()},
      {"archive_catalog_list_lod_seeds_filtered", {{"params", nlohmann::json::object()}}},
      {"archive_catalog_rebuild", nlohmann::json::object()},
      {"list_all_local_branches", nlohmann::json::object()},
      {"search_history_files", {{"query", "poster"}}},
      {"list_adobe_autorecover_orphan_versions", nlohmann::json::object()},
      {"list_local_history_versions_page", {{"driveId", "d"}, {"fileName", "a.psd"}}},
  };
  return calls;
}

TEST_F(ArchiveReadCommandsTest, EveryCommandAnswersOnAFreshDataRootAndEnsuresTheIndexWhereItShould) {
  for (const auto& [name, args] : archive_read_calls()) {
    CommandReply reply = call(name, args);
    EXPECT_TRUE(reply.ok) << name << ": " << reply.json;
  }
  // Checked after the whole loop, this shows that at least one of the commands created the index,
  // not which one.
  EXPECT_TRUE(fs::exists(history_index_path()));
}

// The order matters: once archive_catalog_list_periods has created the file, its absence can no
// longer be tested.
TEST_F(ArchiveReadCommandsTest, TheTwoWholeQueryCommandsDoNotEnsureTheHistoryIndex) {
  ok("timeline_list_period_buckets", {{"scope", "decade"}});
  ok("timeline_search_versions", {{"params", nlohmann::json::object()}});
  EXPECT_FALSE(fs::exists(history_index_path()));
  ok("archive_catalog_list_periods", {{"scope", "decade"}});
  EXPECT_TRUE(fs::exists(history_index_path()));
}

TEST_F(ArchiveReadCommandsTest, ABrokenIoLockFailsEveryCommandWithIoErrorButArgumentChecksComeFirst) {
  // Breaking the lock before the first call means that any command which reaches it must fail.
  env_.state->io_lock->mark_broken();
  for (const auto& [name, args] : archive_read_calls()) {
    EXPECT_EQ(rejected(name, args), "io_error") << name;
  }
  EXPECT_FALSE(fs::exists(history_index_path())) << "nothing written while the lock is broken";
  // The lock is still broken here, so invalid_input instead of io_error proves that the blank name
  // was rejected before the lock was tried.
  EXPECT_EQ(rejected("timeline_list_file_versions", {{"driveId", " "}, {"fileName", "a.psd"}}), "invalid_input");
  EXPECT_EQ(rejected("list_local_history_versions_page", {{"driveId", "d"}, {"fileName", "\t"}}), "invalid_input");
  EXPECT_EQ(rejected("archive_catalog_list_lod_seeds_filtered", nlohmann::json::object()),
            "invalid args `params` for command `archive_catalog_list_lod_seeds_filtered`: command "
            "archive_catalog_list_lod_seeds_filtered missing required key params");
}

TEST_F(ArchiveReadCommandsTest, BranchListingWaitsForTheIoLockBeforeItWritesTheHistoryIndex) {
  auto held = env_.state->io_lock->lock();
  ASSERT_TRUE(held);
  // launch::async forces a separate thread. A deferred call would not start until get, and
  // wait_for would then report deferred and not timeout.
  auto answer = std::async(std::launch::async, [this] { return call("list_all_local_branches", {{"limit", 5}}); });
  // Keep this an EXPECT. An ASSERT would leave the test with the lock still held, and the future,
  // destroyed before the guard, would wait forever for a call that cannot finish.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(history_index_path()));
  // The release has to come before get, which blocks until the command has had its turn with the
  // lock.
  held.release();
  CommandReply reply = answer.get();
  EXPECT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, "[]");
  EXPECT_TRUE(fs::exists(history_index_path()));
}

TEST_F(ArchiveReadCommandsTest, WholeQueryCommandsWaitForTheIoLockBeforeTheirQuery) {
  // With the index already in place, the waiting seen below cannot be put down to its creation.
  ok("archive_catalog_list_years", nlohmann::json::object());  // the index exists from here on
  auto held = env_.state->io_lock->lock();
  ASSERT_TRUE(held);
  auto buckets = std::async(std::launch::async, [this] { return call("timeline_list_period_buckets", {{"scope", "year"}}); });
  auto page = std::async(std::launch::async,
                         [this] { return call("timeline_search_versions", {{"params", nlohmann::json::object()}}); });
  EXPECT_EQ(buckets.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // A short wait is enough, since this call was already running during the 300 ms spent on the
  // other one.
  EXPECT_EQ(page.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  held.release();
  EXPECT_EQ(buckets.get().json, "[]");
  // Empty params give the default limit of 1, and with no rows the total equals the offset, 0.
  EXPECT_EQ(page.get().json, R"({"rows":[],"total":0,"offset":0,"limit":1,"hasMore":false})");
}

TEST_F(ArchiveReadCommandsTest, BranchListingWhoseBlockingJobNeverRunsAnswersJoinError) {
  // The replacement accepts the job and returns without calling it. The command must notice that
  // no result will come and answer, instead of waiting for it.
  env_.state->services->spawn_blocking = [](std::function<void()>) {};  // the job is dropped unrun
  EXPECT_EQ(rejected("list_all_local_branches", nlohmann::json::object()), "join_error");
  // No index file appears either, so nothing was written outside the dropped job.
  EXPECT_FALSE(fs::exists(history_index_path()));
}

}  // namespace
}  // namespace kelvo
