// The usage summary: what it counts, its minute-long cache on the services' clock, a
// forced recomputation, and the command's answer when the computation is slow.
#include <future>

#include <gtest/gtest.h>

#include "history/index/usage_summary.h"
#include "history/location/history_location_fixture.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// The summary cache is cleared through a call that takes no state, so it outlives a single
// fixture. Clearing it on the way in and on the way out keeps one test's summary from answering
// another test's request.
class UsageSummaryTest : public HistoryLocationTest {
 protected:
  UsageSummaryTest() { history::invalidate_usage_summary_cache(); }
  ~UsageSummaryTest() override { history::invalidate_usage_summary_cache(); }
};

// Gives a history document with `versions` entries, ids v0 upwards. The tests also call it again
// to work out expected sizes, so equal counts must give text of equal length.
std::string usage_history_doc(int versions) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < versions; ++i) {
    list.push_back({{"id", "v" + std::to_string(i)},
                    {"timestampMs", 1},
                    {"reason", "save"},
                    {"sizeBytes", 1},
                    {"snapshotRel", "s"}});
  }
  return nlohmann::json{{"v", 1}, {"driveId", "drive_local_1"}, {"fileName", "a.psd"}, {"versions", list}}.dump();
}

TEST_F(UsageSummaryTest, CountsEveryPoolOnceAndSkipsLinks) {
  TempFolder pool;
  const fs::path local = data_root() / "History/local";
  put(local / "d/f/history.json", usage_history_doc(3));
  // A file that is no history document adds its 100 bytes to the local total but is not a tracked
  // file.
  put(local / "d/f/blob", std::string(100, 'x'));
  // The text cannot be parsed, so its 14 bytes count while it adds neither a tracked file nor a
  // version.
  put(local / "d/g/history.json", "not a document");
  put(pool.path() / "local/d/h/history.json", usage_history_doc(2));
  put(data_root() / "History/tmp/t", std::string(7, 't'));
  put(data_root() / "History/live_guard/l", std::string(5, 'l'));
  put(data_root() / "Cache/c", std::string(11, 'c'));
  TempFolder big;
  put(big.path() / "huge", std::string(5000, 'h'));
  // If the link were followed, the cache size would be 5011 instead of 11.
  fs::create_directory_symlink(big.path(), data_root() / "Cache/link");
  put(data_root() / "Metadata/history_storage_pools.json",
      nlohmann::json{{"secondaryPools", {{{"poolId", "p"}, {"path", pool.path().string()}}}}}.dump());
  // The 9 comes back as the available bytes, and out of 100 it is already reported as low space.
  set_volume(data_root() / "History", 9, 100);

  nlohmann::json summary = ok("get_history_usage_summary", {{"forceRefresh", true}});
  const uint64_t docs = usage_history_doc(3).size() + std::string("not a document").size() + usage_history_doc(2).size();
  EXPECT_EQ(summary["localBytes"], docs + 100);
  EXPECT_EQ(summary["trackedFileCount"], 2);
  // Three versions in the primary location plus two in the secondary pool.
  EXPECT_EQ(summary["localVersionCount"], 5);
  EXPECT_EQ(summary["liveGuardTmpBytes"], 12);
  EXPECT_EQ(summary["appCacheBytes"], 11);
  EXPECT_EQ(summary["kelvoDataTotalBytes"], docs + 100 + 12 + 11);
  EXPECT_EQ(summary["localVolumeAvailableBytes"], 9);
  EXPECT_EQ(summary["localVolumeLowSpace"], true);
  EXPECT_EQ(summary["cloudHistoryEnabled"], false);
  EXPECT_EQ(summary["cloudQuota"], nullptr);
  EXPECT_EQ(summary["cloudFetchError"], nullptr);
  EXPECT_EQ(summary["isDiskSizeEstimate"], true);
}

TEST_F(UsageSummaryTest, ScanWithoutPoolFoldersCountsNothing) {
  fs::remove_all(data_root() / "History/local");
  // A readable document outside the pool folders: it would show up as two versions if the scan
  // walked the whole history folder.
  put(data_root() / "History/tmp/history.json", usage_history_doc(2));
  EXPECT_EQ(history::local_history_usage_scan(data_root()), history::LocalUsageTotals{});
}

TEST_F(UsageSummaryTest, ScanCountsEachFileOnceAndReadsOnlyHistoryDocuments) {
  const fs::path local = data_root() / "History/local";
  // A secondary pool inside the primary location: its files lie under both roots.
  const fs::path nested = local / "nested_pool";
  // Walking both roots without noticing the overlap would report two tracked files and eight
  // versions.
  put(nested / "local/d/f/history.json", usage_history_doc(4));
  put(data_root() / "Metadata/history_storage_pools.json",
      nlohmann::json{{"secondaryPools", {{{"poolId", "p"}, {"path", nested.string()}}}}}.dump());
  put(local / "d/g/history.json", "{ corrupt");
  // The name is matched by exact case. This file's bytes count, but its three versions do not.
  put(local / "d/h/History.json", usage_history_doc(3));
  TempFolder big;
  put(big.path() / "huge", std::string(5000, 'h'));
  put(big.path() / "x/history.json", usage_history_doc(9));
  // Neither a linked folder nor a linked file may add anything: not the 5000 bytes, and not the
  // nine versions behind the folder link.
  fs::create_directory_symlink(big.path(), local / "d/linked");
  fs::create_symlink(big.path() / "huge", local / "d/huge_link");

  const history::LocalUsageTotals totals = history::local_history_usage_scan(data_root());
  EXPECT_EQ(totals.total_bytes, usage_history_doc(4).size() + std::string("{ corrupt").size() +
                                    usage_history_doc(3).size());
  EXPECT_EQ(totals.tracked_file_count, 1u);
  EXPECT_EQ(totals.version_count, 4u);
}

TEST_F(UsageSummaryTest, CachedForAMinuteUnlessForced) {
  put(data_root() / "Cache/c", "1");
  nlohmann::json first = ok("get_history_usage_summary", {{"forceRefresh", false}});
  put(data_root() / "Cache/c2", "22");
  // Moves the services' clock, not real time. At 59 seconds the old answer must come back whole,
  // without the two bytes just added.
  clock_->sleep_for(std::chrono::seconds(59));
  EXPECT_EQ(ok("get_history_usage_summary", {{"forceRefresh", false}}), first);
  nlohmann::json forced = ok("get_history_usage_summary", {{"forceRefresh", true}});
  EXPECT_EQ(forced["appCacheBytes"], 3);
  put(data_root() / "Cache/c3", "333");
  // The forced result was computed at this same clock reading, so it is now exactly 60 seconds
  // old, and that already counts as expired: 1 + 2 + 3 bytes are seen.
  clock_->sleep_for(std::chrono::seconds(60));
  EXPECT_EQ(ok("get_history_usage_summary", {{"forceRefresh", false}})["appCacheBytes"], 6);
  put(data_root() / "Cache/c4", "4");
  // The clock has not moved since the last answer, so only the invalidation can make the seventh
  // byte visible.
  history::invalidate_usage_summary_cache();
  EXPECT_EQ(ok("get_history_usage_summary", {{"forceRefresh", false}})["appCacheBytes"], 7);
  // Leaving out forceRefresh is an error, not a default of false.
  EXPECT_FALSE(call("get_history_usage_summary", nlohmann::json::object()).ok);
}

TEST_F(UsageSummaryTest, SlowComputationAnswersTheCacheOrTimesOut) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // The computation can outlive the call that started it, so the hook holds its own copy of the
  // future instead of a reference to a local.
  env_.state->services->volume_space = [released](const fs::path&) -> std::optional<VolumeSpace> {
    released.wait();
    return std::nullopt;
  };
  auto timed_out = history::usage_summary_within(*env_.state, true, std::chrono::milliseconds(50));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "history_usage_timeout");
  release->set_value();
  // The late computation still lands in the cache; a slow call then answers it.
  for (int i = 0; i < 200 && !history::usage_summary_cache_get(); ++i) {
    // Polls for at most about two seconds (200 times 10 ms), because the computation finishes on
    // its own time after the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto cached = history::usage_summary_cache_get();
  ASSERT_TRUE(cached.has_value());
  auto block_again = std::make_shared<std::promise<void>>();
  std::shared_future<void> blocked = block_again->get_future().share();
  env_.state->services->volume_space = [blocked](const fs::path&) -> std::optional<VolumeSpace> {
    blocked.wait();
    return std::nullopt;
  };
  clock_->sleep_for(std::chrono::minutes(5));  // whatever its age
  // Even a forced call falls back to the cached summary when the new one is not ready within 50
  // ms.
  auto answered = history::usage_summary_within(*env_.state, true, std::chrono::milliseconds(50));
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(*answered, *cached);
  block_again->set_value();
}

}  // namespace
}  // namespace kelvo::testing
