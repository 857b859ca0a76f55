// The cloud spill-over on real history documents and files, with the cloud history
// played by hooks the test installs: the two oldest cloud-only versions come back into
// the spill-over folder and read back from it, and whatever fails keeps the cloud copy.
#include "history/location/cloud_spillover.h"
#include "history/location/spillover_migration.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/sha256.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/hooks/cloud_quota.h"
#include "history/hooks/cloud_version_edits.h"
#include "history/stored_versions_fixture.h"
#include "history/versions/version_paths.h"
#include "core/data_paths.h"
#include "settings/app_preferences.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// The cloud history: versions by id, the deletions asked for, a quota used up.
class FakeCloud final : public CloudVersionDownloads, public CloudVersionEdits, public CloudQuota {
 public:
  // Runs the hook before looking the version up, so a test can change the stored bytes or the
  // history document in the middle of a pass. An unknown id fails without touching the
  // destination.
  Status download_version(const AppState& state, std::string_view id, const fs::path& destination) override {
    if (during_download) during_download(state, std::string(id));
    auto it = contents.find(std::string(id));
    if (it == contents.end()) return failure("cloud_version_not_found");
    put(destination, it->second);
    return {};
  }
  Status patch_version(const AppState&, std::string_view, const LocalHistoryVersion&) override { return {}; }
  // Only notes the id and leaves `contents` alone, so a test can still compare what was read back
  // with the bytes the cloud once held.
  Status delete_version(const AppState&, std::string_view id) override {
    std::lock_guard lock(mutex);
    deleted.emplace_back(id);
    return {};
  }
  // Reports 100 of 100 used, which makes a pass run even when nobody woke it. The counter lets a
  // test prove that the quota was not asked for at all.
  Result<CloudHistoryQuota> fetch_quota(const AppState&) override {
    std::lock_guard lock(mutex);
    ++quota_fetches;
    return CloudHistoryQuota{100, 100, false};
  }
  void quota_freed(const AppState&) override {
    std::lock_guard lock(mutex);
    ++freed;
  }

  // Not covered by the mutex, and neither is `during_download`: tests set both before a pass or a
  // worker starts and read them after it has ended.
  std::map<std::string, std::string> contents;
  std::function<void(const AppState&, const std::string&)> during_download;
  std::mutex mutex;
  std::vector<std::string> deleted;
  int quota_fetches = 0;
  int freed = 0;
};

// Collects events sent from the worker's thread so that the test's thread can wait for them; both
// sides go through the one mutex.
class QuotaEvents final : public AppHandle {
 public:
  // The views are copied into strings because they need not stay valid after the call returns.
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
    changed_.notify_all();
  }
  // Waits (at most a minute) until `count` events came; all of them.
  std::vector<std::pair<std::string, std::string>> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping, so an event sent before the wait began is not
    // missed. On a timeout the list is returned as it stands, which is why the caller checks its
    // size.
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// One fake plays all three cloud services, so downloads, deletions and quota calls of a pass end
// up in one object the test can inspect. The worker, the direct passes and the start-up recording
// all run on the fixture's own state.
class CloudSpillover : public testing::StoredVersionsTest {
 protected:
  CloudSpillover() {
    state_->services->events = events_;
    state_->services->provide<CloudVersionDownloads>(cloud_);
    state_->services->provide<CloudVersionEdits>(cloud_);
    state_->services->provide<CloudQuota>(cloud_);
    // The folder has to exist, because a pass does nothing when the spill-over folder is missing.
    fs::create_directories(spill_.path());
    set_preferences(true, true, spill_.path().string());
  }
  // Rewrites the three settings in the stored preferences. Tests call it again halfway through to
  // show that a read does not depend on the folder set at that moment.
  void set_preferences(bool cloud, bool spillover, const std::string& folder) {
    ASSERT_TRUE(app_preferences_update(data_.path(), [&](AppPreferences& p) {
                  p.cloud_history.enabled = cloud;
                  p.cloud_history.cloud_spillover_enabled = spillover;
                  p.cloud_history.cloud_spillover_local_path = folder;
                  return true;
                }).ok());
  }
  // Builds a version whose bytes exist only in the fake cloud. Size and hash are taken from
  // `content`, so a test that later replaces the cloud bytes gets a download that no longer
  // matches the record.
  LocalHistoryVersion cloud_only(const std::string& id, uint64_t ts, const std::string& content) {
    LocalHistoryVersion v = bare_version(id, ts);
    v.cloud_version_id = "cv-" + id;
    v.size_bytes = content.size();
    v.content_hash = sha256_hex(content);
    v.source = std::string("cloud");
    v.cloud_upload_state = std::string("synced");
    cloud_->contents["cv-" + id] = content;
    return v;
  }
  // Loads the pool configuration afresh on each call, so a changed setting or pool takes effect,
  // and passes the recorded pool id and hash along. A failed read marks the test as failed and
  // gives an empty string.
  std::string read_back(const LocalHistoryVersion& v) {
    auto bytes = materialize_version_in_memory(data_.path(), load_history_storage_pools_config(data_.path()),
                                               {v.snapshot_rel, std::optional<std::string>(v.storage_pool_id),
                                                v.content_hash});
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message);
    return bytes.ok() ? *bytes : "";
  }
  // Counts regular files at any depth. Empty folders left by a failed download do not count.
  size_t files_under(const fs::path& folder) {
    size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) n += entry.is_regular_file();
    return n;
  }

  testing::TempFolder spill_;
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  std::shared_ptr<QuotaEvents> events_ = std::make_shared<QuotaEvents>();
};

TEST_F(CloudSpillover, TheWorkerBringsTheTwoOldestCloudOnlyVersionsBackReadable) {
  // Saved out of time order on purpose: the choice must follow the timestamps 1000 and 2000, not
  // the position in the list. v4 has no cloud copy and is no candidate.
  save(doc_of({cloud_only("c3", 3000, "third of the cloud"), cloud_only("c1", 1000, "first of the cloud"),
               cloud_only("c2", 2000, "second"), full_version("v4", 4000, "local newest")}));
  {
    CloudSpilloverWorker worker(state_);
    wake_cloud_spillover_worker(*state_);
    // Waiting for the event before the block ends gives the worker time to finish its pass. Two
    // versions come back, yet one event is expected for the whole pass.
    const auto events = events_->wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"cloud-history:quota-state-changed", "{}"}));
  }  // stopped and joined

  const LocalHistory after = stored();
  for (const std::string id : {"c1", "c2"}) {
    const LocalHistoryVersion& v = version(after, id);
    // The stored path is the usual relative one; the pool id next to it says which root it is
    // relative to.
    EXPECT_EQ(v.snapshot_rel, version_snapshot_rel_path(drive_, file_, id));
    EXPECT_EQ(v.storage_pool_id, std::optional<std::string>("cloud_spillover:0"));  // the folder, recorded
    // Once the cloud copy is deleted, a leftover cloud id or upload state would point at nothing,
    // so both must be cleared together with the switch to a local source.
    EXPECT_FALSE(v.cloud_version_id);
    EXPECT_FALSE(v.cloud_upload_state);
    EXPECT_EQ(v.source, std::optional<std::string>("local"));
    EXPECT_EQ(v.storage, std::optional<RecentItemStorage>(RecentItemStorage{"local", std::nullopt, "archive"}));
    EXPECT_TRUE(fs::exists(in_root(spill_.path(), v.snapshot_rel)));
    EXPECT_EQ(read_back(v), cloud_->contents["cv-" + id]);
  }
  EXPECT_TRUE(version(after, "c3").cloud_version_id) << "the third waits for a later pass";
  std::lock_guard lock(cloud_->mutex);
  // The copies are deleted in the order of age, and the quota service is told once for both, not
  // once per deletion.
  EXPECT_EQ(cloud_->deleted, (std::vector<std::string>{"cv-c1", "cv-c2"}));
  EXPECT_EQ(cloud_->freed, 1);
}

// A version brought back stays readable when the spill-over folder setting changes
// afterwards (its cloud copy is gone): its folder was recorded with it.
TEST_F(CloudSpillover, AVersionBroughtBackStaysReadableWhenTheFolderSettingChanges) {
  save(doc_of({cloud_only("c1", 1000, "only copy now local"), full_version("v2", 2000, "local newest")}));
  // Called directly instead of through a worker, so it runs on this thread; the result is the
  // number of versions brought back.
  ASSERT_EQ(cloud_spillover_pass(*state_, true), 1u);
  const LocalHistoryVersion back = version(stored(), "c1");
  ASSERT_TRUE(fs::exists(in_root(spill_.path(), back.snapshot_rel)));

  testing::TempFolder elsewhere;
  set_preferences(true, true, elsewhere.path().string());
  // The setting now names an empty folder, so the bytes can only come from the folder recorded as
  // cloud_spillover:0.
  EXPECT_EQ(read_back(back), "only copy now local");
  set_preferences(true, true, "");  // back to the pools' or the history root's folder
  EXPECT_EQ(read_back(back), "only copy now local");

  // A second folder gets its own record; the first keeps its own.
  save(doc_of({back, cloud_only("c3", 3000, "into the second folder"), full_version("v2", 2000, "local newest")}));
  set_preferences(true, true, elsewhere.path().string());
  // Only c3 is still in the cloud. c1 keeps its place although the setting now names a different
  // folder.
  ASSERT_EQ(cloud_spillover_pass(*state_, true), 1u);
  const LocalHistoryVersion second = version(stored(), "c3");
  // Index 0 is taken by the first folder, so the next new folder is recorded as 1.
  EXPECT_EQ(second.storage_pool_id, std::optional<std::string>("cloud_spillover:1"));
  EXPECT_TRUE(fs::exists(in_root(elsewhere.path(), second.snapshot_rel)));
  set_preferences(true, true, spill_.path().string());
  // The setting is now the first folder while c3 lies in the second, so each version must be found
  // through its own index.
  EXPECT_EQ(read_back(second), "into the second folder");
  EXPECT_EQ(read_back(version(stored(), "c1")), "only copy now local");

  // Its file gone from its folder: the read says so with its code, not "not found".
  const LocalHistoryVersion first = version(stored(), "c1");
  ASSERT_TRUE(fs::remove(in_root(spill_.path(), first.snapshot_rel)));
  auto lost = materialize_version_in_memory(data_.path(), load_history_storage_pools_config(data_.path()),
                                            {first.snapshot_rel, std::optional<std::string>(first.storage_pool_id),
                                             first.content_hash});
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message, "spillover_copy_missing");
}

// Versions brought back before their folder was recorded (the bare "cloud_spillover"
// id, the form older data roots hold) are given the folder their file is in when the
// program starts, so they stay readable once the setting changes; one whose file is
// found nowhere answers its code and is looked for again at the next start.
TEST_F(CloudSpillover, OldSpilloverVersionsAreGivenTheirFolderAtStartAndStayReadable) {
  // Builds a version as older data roots hold it: local, with the bare pool id and no folder
  // index. Without a folder no file is written, so the document names a version whose bytes are
  // nowhere on disk.
  const auto old_form = [&](const std::string& id, uint64_t ts, const std::string& content,
                            std::optional<fs::path> folder) {
    LocalHistoryVersion v = bare_version(id, ts);
    v.snapshot_rel = version_snapshot_rel_path(drive_, file_, id);
    v.size_bytes = content.size();
    v.content_hash = sha256_hex(content);
    v.storage_pool_id = std::string("cloud_spillover");
    v.source = std::string("local");
    v.storage = RecentItemStorage{"local", std::nullopt, std::string("archive")};
    if (folder) put(in_root(*folder, v.snapshot_rel), content);
    return v;
  };
  // Returns the raw result, unlike read_back, because this read is expected to fail.
  const auto read = [&](const LocalHistoryVersion& v) {
    return materialize_version_in_memory(data_.path(), load_history_storage_pools_config(data_.path()),
                                         {v.snapshot_rel, v.storage_pool_id, v.content_hash});
  };
  // In the folder set then; in the first pool (no folder was set then); deleted.
  save(doc_of({old_form("o1", 1000, "in the spill-over folder", spill_.path()),
               old_form("o2", 1100, "in the pool's folder", pool()),
               old_form("o3", 1200, "its file was deleted", std::nullopt), full_version("v4", 4000, "local newest")}));

  {
    CloudSpilloverWorker worker(state_);  // the program's start
    // The document is read only after the stop, and the checks below expect the folders to have
    // been recorded by then.
    worker.stop();
  }
  const LocalHistory doc = stored();
  EXPECT_EQ(version(doc, "o1").storage_pool_id, std::optional<std::string>("cloud_spillover:0"));
  // The search also covers the pool's folder, which gets a record of its own next to the
  // spill-over folder's.
  EXPECT_EQ(version(doc, "o2").storage_pool_id, std::optional<std::string>("cloud_spillover:1"));
  // The bare id is kept as the mark that this version still needs looking for; giving it a guessed
  // folder would end the search.
  EXPECT_EQ(version(doc, "o3").storage_pool_id, std::optional<std::string>("cloud_spillover"));
  EXPECT_EQ(version(doc, "v4").storage_pool_id, std::nullopt);

  testing::TempFolder elsewhere;
  set_preferences(true, true, elsewhere.path().string());
  EXPECT_EQ(read_back(version(doc, "o1")), "in the spill-over folder");
  EXPECT_EQ(read_back(version(doc, "o2")), "in the pool's folder");
  testing::TempFolder other_pool;
  testing::save_one_secondary_pool(data_.path(), other_pool.path(), "pool_a");  // the pool's folder changed
  // pool_a now points elsewhere, so this read works only if the record holds the folder itself and
  // not the pool's id.
  EXPECT_EQ(read_back(version(doc, "o2")), "in the pool's folder");
  // The pool is put back because the later start has to find the third file in it.
  testing::save_one_secondary_pool(data_.path(), pool(), "pool_a");
  auto lost = read(version(doc, "o3"));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message, "spillover_copy_missing");  // the version exists: never "not found"
  const fs::path destination = elsewhere.path() / "out.bin";
  // Writing to a file must report the same code as reading into memory.
  auto lost_to_file = materialize_version_to_file(data_.path(), load_history_storage_pools_config(data_.path()),
                                                  {version(doc, "o3").snapshot_rel, version(doc, "o3").storage_pool_id,
                                                   version(doc, "o3").content_hash},
                                                  destination);
  ASSERT_FALSE(lost_to_file.ok());
  EXPECT_EQ(lost_to_file.error().message, "spillover_copy_missing");

  // The next start looks for the one not found alone: its disk is back, in a pool.
  put(in_root(pool(), version(doc, "o3").snapshot_rel), "its file was deleted");
  const SpilloverRecordOutcome again = spillover_record_old_versions(*state_);
  // Only o3 is counted; the two versions that already carry an index are passed over.
  EXPECT_EQ(again.recorded, 1u);
  EXPECT_EQ(again.unfound, 0u);
  // The pool's folder was recorded for o2, so its index is used again instead of a new one being
  // added.
  EXPECT_EQ(version(stored(), "o3").storage_pool_id, std::optional<std::string>("cloud_spillover:1"));
  EXPECT_EQ(read_back(version(stored(), "o3")), "its file was deleted");
  EXPECT_EQ(spillover_record_old_versions(*state_).recorded, 0u);

  // A start killed before its state was written runs the pass again: what was recorded
  // stays as it is.
  ASSERT_TRUE(fs::remove(*resolve_data_path(data_.path(), kSpilloverRecordedRel)));
  const SpilloverRecordOutcome rerun = spillover_record_old_versions(*state_);
  // With its state file gone the pass goes through the documents again, but versions that already
  // have an index count neither as recorded nor as not found.
  EXPECT_EQ(rerun.recorded, 0u);
  EXPECT_EQ(rerun.unfound, 0u);
  EXPECT_EQ(version(stored(), "o1").storage_pool_id, std::optional<std::string>("cloud_spillover:0"));
}

TEST_F(CloudSpillover, WhatFailsBeforeTheRecordKeepsTheCloudCopyAndLeavesNoFile) {
  // `arrange` runs after the document is saved and before the pass, so each case starts from the
  // same good version and spoils one thing.
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The replaced bytes "FIRST OF THE CLOUD" have the recorded length of 18, so only the hash tells
  // them apart, while "short" has 5 bytes and is wrong in size as well.
  const std::vector<Case> cases = {
      {"the download fails", [&] { cloud_->contents.erase("cv-c1"); }},
      {"the bytes are not the recorded ones", [&] { cloud_->contents["cv-c1"] = "FIRST OF THE CLOUD"; }},
      {"the download is shorter than recorded", [&] { cloud_->contents["cv-c1"] = "short"; }},
      {"the version is pinned while it downloads",
       [&] {
         // The hook commits to the very document the pass is working on. The pass therefore has to
         // look at the version again after the download; recording from what it read earlier would
         // move a version that has just been pinned.
         cloud_->during_download = [&](const AppState& state, const std::string&) {
           auto history = FileHistory::open_for_write(state, drive_, FileKey::of(file_));
           ASSERT_TRUE(history.ok());
           for (auto& v : history->edit().versions)
             if (v.id == "c1") v.pinned = true;
           ASSERT_TRUE(history->commit(config_).ok());
         };
       }},
      {"the record's save fails",
       [&] {
         // Armed from inside the download, when the test's own save is done, so that the fault
         // meets the pass's writing of the record.
         cloud_->during_download = [](const AppState&, const std::string&) {
           set_atomic_write_fault_for_testing(AtomicWriteFault::write_error);
         };
       }},
      {"the cloud copy's id changed while it downloads",
       [&] {
         // The downloaded bytes belong to cv-c1, but the document now names another copy.
         // Recording them would drop the reference to cv-replaced.
         cloud_->during_download = [&](const AppState& state, const std::string&) {
           auto history = FileHistory::open_for_write(state, drive_, FileKey::of(file_));
           ASSERT_TRUE(history.ok());
           for (auto& v : history->edit().versions)
             if (v.id == "c1") v.cloud_version_id = std::string("cv-replaced");
           ASSERT_TRUE(history->commit(config_).ok());
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook of the previous case must go first. The save that follows then restores both the
    // document and the cloud bytes an earlier case removed or replaced.
    cloud_->during_download = nullptr;
    save(doc_of({cloud_only("c1", 1000, "first of the cloud"), full_version("v2", 2000, "local")}));
    c.arrange();
    EXPECT_EQ(cloud_spillover_pass(*state_, true), 0u);
    // Disarmed before anything else is written, or the next case's save could fail instead of its
    // pass.
    set_atomic_write_fault_for_testing(AtomicWriteFault::none);
    const LocalHistory after = stored();
    const LocalHistoryVersion& v = version(after, "c1");
    EXPECT_TRUE(v.snapshot_rel.empty());
    EXPECT_TRUE(v.cloud_version_id);
    EXPECT_EQ(files_under(spill_.path()), 0u) << "no download is left";
    std::lock_guard lock(cloud_->mutex);
    // The list is not emptied between cases, so this covers each case run so far.
    EXPECT_TRUE(cloud_->deleted.empty());
  }
}

TEST_F(CloudSpillover, NothingRunsUnlessSwitchedOnAndWokenOrOverQuota) {
  save(doc_of({cloud_only("c1", 1000, "first of the cloud"), full_version("v2", 2000, "local")}));
  set_preferences(true, false, spill_.path().string());
  // Even a woken pass does nothing when either of the two switches is off; the next call tries the
  // other one.
  EXPECT_EQ(cloud_spillover_pass(*state_, true), 0u);
  set_preferences(false, true, spill_.path().string());
  EXPECT_EQ(cloud_spillover_pass(*state_, true), 0u);
  EXPECT_EQ(cloud_->quota_fetches, 0) << "switched off: the quota is not asked for";
  set_preferences(true, true, (spill_.path() / "missing").string());
  EXPECT_EQ(cloud_spillover_pass(*state_, true), 0u) << "a spill-over folder that does not exist";

  // Without the cloud hooks the quota never reads used up: only a wake runs a pass.
  auto bare = make_app_state(data_.path());
  set_preferences(true, true, spill_.path().string());
  // Same data folder and same settings as the call below; the only difference is that this state
  // has no quota service to report a full cloud.
  EXPECT_EQ(cloud_spillover_pass(*bare, false), 0u);
  // c1 was still waiting, so none of the earlier calls that returned 0 had touched it.
  EXPECT_EQ(cloud_spillover_pass(*state_, false), 1u) << "over quota, not woken";
  EXPECT_EQ(version(stored(), "c1").storage_pool_id, std::optional<std::string>("cloud_spillover:0"));
}

}  // namespace
}  // namespace kelvo::history
