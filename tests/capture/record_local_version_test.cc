// Recording versions of one tracked file on a real data root: the history document,
// the stored content, the history index, the activity log and the events the pages get.
#include "capture/record_local_version.h"

#include <fcntl.h>
#include <cerrno>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activity/activity_log.h"
#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "capture/checkpoint_decisions.h"
#include "capture/delta_capture.h"
#include "capture/version_ids.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/data_paths.h"
#include "core/history_root.h"
#include "history/branches/branches.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/orphan_files.h"
#include "history/hooks/archive_hooks.h"
#include "history/index/history_index_file.h"
#include "history/location/history_folder_config.h"
#include "history/location/storage_pools_config.h"
#include "history/opened_copies/open_context.h"
#include "history/versions/version_protection.h"
#include "previews/version_thumb_drawing.h"
#include "previews/version_thumb_queue.h"
#include "settings/app_preferences.h"
#include "support/manual_clock.h"
#include "support/storage_pool_setup.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;

// The events the pages would get.
class RecordCaptureEvents final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
  }
  size_t timeline_changes() const {
    std::lock_guard lock(mutex_);
    return std::count(events_.begin(), events_.end(),
                      std::pair<std::string, std::string>{"history:timeline-changed", "{}"});
  }
  size_t total() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

std::string record_test_bytes(char fill, size_t n, std::string_view tag = "") {
  std::string s(tag);
  s.resize(n, fill);
  return s;
}

class RecordLocalVersionTest : public ::testing::Test {
 protected:
  RecordLocalVersionTest() : state_(make_app_state(data_.path())) {
    events_ = std::make_shared<RecordCaptureEvents>();
    state_->services->events = events_;
  }

  IoResult<RecordedCheckpoint> record(std::string reason, std::optional<std::string> content,
                                      std::optional<fs::path> source = std::nullopt,
                                      std::optional<std::string> file = std::string("poster.psd")) {
    RecordVersionRequest request;
    request.drive_id = drive_;
    request.file_name = std::move(file);
    request.reason = std::move(reason);
    request.content = std::move(content);
    request.source_path = std::move(source);
    return record_local_version(*state_, request);
  }

  history::LocalHistory doc(std::string_view file = "poster.psd") const {
    auto loaded = history::local_history_load(data_.path(), drive_, file);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? std::move(loaded).value() : history::LocalHistory{};
  }
  const history::LocalHistoryVersion* version(const history::LocalHistory& d, std::string_view id) const {
    for (const auto& v : d.versions)
      if (v.id == id) return &v;
    return nullptr;
  }
  history::HistoryIndex index() const {
    auto loaded = history::history_index_load(data_.path());
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? std::move(loaded).value() : history::HistoryIndex{};
  }
  std::string materialized(const history::LocalHistoryVersion& v) const {
    auto bytes = history::materialize_version_in_memory(
        data_.path(), history::load_history_storage_pools_config(data_.path()),
        {.snapshot_rel = v.snapshot_rel, .storage_pool_id = v.storage_pool_id});
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message);
    return bytes.ok() ? std::move(bytes).value() : std::string();
  }

  // The auto save of 1200 'b' bytes over the first version, asking for nothing on a failed store or not.
  RecordVersionRequest second_save_request(bool record_nothing_if_store_fails) const {
    RecordVersionRequest request;
    request.drive_id = drive_;
    request.file_name = "poster.psd";
    request.reason = "auto_saved";
    request.content = record_test_bytes('b', 1200);
    request.record_nothing_if_store_fails = record_nothing_if_store_fails;
    return request;
  }
  // Records the request, takes away any atomic write fault an archive hook set, and
  // expects the record to have failed with "io_error".
  void record_failing_with_io_error(const RecordVersionRequest& request) {
    auto failed = record_local_version(*state_, request);
    set_atomic_write_fault_for_testing(AtomicWriteFault::none);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(io_error_code(failed.error()), "io_error");
  }
  // How many failed-store entries the activity log holds (none while there is no log yet).
  size_t store_failed_entries() const {
    auto log = activity_log_list(data_.path(), 50);
    size_t store_failed = 0;
    if (log.ok())
      for (const auto& item : *log) store_failed += item.kind == kCaptureStoreFailedActivity;
    return store_failed;
  }

  testing::TempFolder data_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordCaptureEvents> events_;
  std::string drive_ = "drive_1";
};

// A store that fails for a caller that asked for nothing on a failed store (the
// watcher, which tries again): no version, no recent item, no activity entry, no
// event; the store's error; the history as it was. Without the request: listed.
TEST_F(RecordLocalVersionTest, AFailedStoreRecordsNothingWhenTheCallerTriesAgain) {
  ASSERT_TRUE(record("auto_saved", record_test_bytes('a', 1000)).ok());
  const size_t recent_before = index().recent.size();
  const uint64_t events_before = events_->total();
  set_store_fault_for_testing([] { return std::optional<IoError>(IoError::from_errno(ENOSPC)); });
  for (const bool nothing : {true, false}) {
    SCOPED_TRACE(nothing);
    auto failed = record_local_version(*state_, second_save_request(nothing));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(io_error_code(failed.error()), "disk_full");
    const size_t store_failed = store_failed_entries();
    EXPECT_EQ(doc().versions.size(), nothing ? 1u : 2u);
    EXPECT_EQ(index().recent.size(), nothing ? recent_before : recent_before + 1);
    EXPECT_EQ(store_failed, nothing ? 0u : 1u);
    if (nothing) {
      EXPECT_EQ(events_->total(), events_before);
    }
  }
  set_store_fault_for_testing({});
}

// An archive whose note of a history write (said just before the document is written)
// makes the next file syncs fail, as a disk that takes a write's bytes and then cannot
// make them durable; the failure said after the write puts the syncs back.
class DocumentSyncFails final : public history::TimelineArchiveHooks {
 public:
  bool failing = true;
  AtomicWriteFault fault = AtomicWriteFault::sync_error;
  size_t notes = 0;
  size_t failures = 0;
  size_t syncs = 0;

  void before_history_write(const AppState&, std::string_view, std::string_view) override {
    ++notes;
    if (failing) set_atomic_write_fault_for_testing(fault);
  }
  void history_write_failed(const AppState&, std::string_view, std::string_view) override {
    ++failures;
    set_atomic_write_fault_for_testing(AtomicWriteFault::none);
  }
  void sync_after_history_write(const AppState&, const history::LocalHistory&) override { ++syncs; }
  void sync_changes_after_history_write(const AppState&, const history::LocalHistory&,
                                        const history::HistoryDocumentChanges&) override {
    ++syncs;
  }
  IoStatus upsert_version(const AppState&, std::string_view, std::string_view,
                          const history::LocalHistoryVersion&) override {
    return {};
  }
};

// The document's bytes are written but their sync fails: the save is not recorded
// (the history, the index, the activity log and the events as they were, the archive
// told of a failed write and synced nothing), no temporary file is left beside the
// document, and the same save recorded again once the disk works is recorded once.
TEST_F(RecordLocalVersionTest, ADocumentWhoseSyncFailsRecordsNothingAndTheSaveIsRecordedWhenTried) {
  ASSERT_TRUE(record("auto_saved", record_test_bytes('a', 1000)).ok());
  const std::vector<std::string> recent_before = [&] {
    std::vector<std::string> ids;
    for (const auto& item : index().recent) ids.push_back(item.id);
    return ids;
  }();
  const size_t events_before = events_->total();
  auto log_before = activity_log_list(data_.path(), 50);
  const size_t activities_before = log_before.ok() ? log_before->size() : 0;
  const fs::path document =
      *history::history_rel_to_abs(history_root(data_.path()), history::local_history_rel_path(drive_, "poster.psd"));
  const std::string document_before = testing::slurp(document);
  auto archive = std::make_shared<DocumentSyncFails>();
  state_->services->provide<history::TimelineArchiveHooks>(archive);

  const RecordVersionRequest request = second_save_request(true);
  ASSERT_NO_FATAL_FAILURE(record_failing_with_io_error(request));
  EXPECT_EQ(archive->notes, 1u);
  EXPECT_EQ(archive->failures, 1u);
  EXPECT_EQ(archive->syncs, 0u);
  EXPECT_EQ(testing::slurp(document), document_before);
  EXPECT_EQ(doc().versions.size(), 1u);
  std::vector<std::string> recent_after;
  for (const auto& item : index().recent) recent_after.push_back(item.id);
  EXPECT_EQ(recent_after, recent_before);
  EXPECT_EQ(events_->total(), events_before);
  auto log_after = activity_log_list(data_.path(), 50);
  EXPECT_EQ(log_after.ok() ? log_after->size() : 0, activities_before);
  for (const auto& entry : fs::directory_iterator(document.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();

  archive->failing = false;
  auto recorded = record_local_version(*state_, request);
  ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  EXPECT_TRUE(recorded->is_new);
  ASSERT_EQ(doc().versions.size(), 2u);
  EXPECT_EQ(materialized(doc().versions.front()), record_test_bytes('b', 1200));
  EXPECT_EQ(index().recent.size(), recent_before.size() + 1);
  EXPECT_EQ(archive->syncs, 1u);
  EXPECT_EQ(events_->timeline_changes(), 2u);
}

// The document is put in place but the sync of its folder fails: the version is in
// the document, so the save is recorded as any failed save (indexed, its failure in
// the activity log, the event), and the same save tried again is answered with that
// version, not with the one before it.
TEST_F(RecordLocalVersionTest, ADocumentThatLandedBeforeItsFolderSyncFailedIsIndexedAndTheRetryFindsIt) {
  ASSERT_TRUE(record("auto_saved", record_test_bytes('a', 1000)).ok());
  const size_t recent_before = index().recent.size();
  const size_t events_before = events_->total();
  auto archive = std::make_shared<DocumentSyncFails>();
  archive->fault = AtomicWriteFault::folder_sync_error;
  state_->services->provide<history::TimelineArchiveHooks>(archive);

  const RecordVersionRequest request = second_save_request(true);
  ASSERT_NO_FATAL_FAILURE(record_failing_with_io_error(request));
  EXPECT_EQ(archive->failures, 1u);
  ASSERT_EQ(doc().versions.size(), 2u) << "the document was replaced";
  const std::string landed_id = doc().versions.front().id;
  EXPECT_EQ(materialized(doc().versions.front()), record_test_bytes('b', 1200));
  ASSERT_EQ(index().recent.size(), recent_before + 1);
  EXPECT_EQ(index().recent.front().id, landed_id);
  const size_t store_failed = store_failed_entries();
  EXPECT_EQ(store_failed, 1u);
  EXPECT_GT(events_->total(), events_before);

  archive->failing = false;
  auto again = record_local_version(*state_, request);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->item.id, landed_id);
  EXPECT_EQ(doc().versions.size(), 2u);
}

// The same landed document with retention dropping the oldest version to make room:
// that version's item leaves the index, as after a save that succeeded, so the index
// lists what the document as landed holds.
TEST_F(RecordLocalVersionTest, ALandedDocumentAfterAFailedCommitTakesWhatRetentionDroppedOutOfTheIndex) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
    p.max_versions_per_file = 10;
    return true;
  }).ok());
  for (char fill = 'c'; fill < 'c' + 10; ++fill) ASSERT_TRUE(record("saved", record_test_bytes(fill, 1000)).ok());
  ASSERT_EQ(doc().versions.size(), 10u);
  const std::string oldest = doc().versions.back().id;
  auto archive = std::make_shared<DocumentSyncFails>();
  archive->fault = AtomicWriteFault::folder_sync_error;
  state_->services->provide<history::TimelineArchiveHooks>(archive);

  ASSERT_NO_FATAL_FAILURE(record_failing_with_io_error(second_save_request(true)));
  EXPECT_EQ(archive->failures, 1u);
  std::set<std::string> held;
  for (const auto& v : doc().versions) held.insert(v.id);
  ASSERT_EQ(held.size(), 10u);
  ASSERT_FALSE(held.contains(oldest)) << "retention dropped the oldest version";
  std::set<std::string> listed;
  for (const auto& item : index().recent)
    if (item.file_name == "poster.psd") listed.insert(item.id);
  EXPECT_EQ(listed, held) << "the index lists the versions of the document as landed";
}

// One file through a save, the same bytes again, a risky shrink, a failed store and a
// save on the branch the file was opened from.
TEST_F(RecordLocalVersionTest, ScriptedSequenceOnOneFile) {
  const std::string first = record_test_bytes('a', 1000);
  auto saved = record("saved", first);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_TRUE(saved->is_new);
  EXPECT_EQ(saved->item.reason, "saved");
  EXPECT_TRUE(is_generated_version_id(saved->item.id)) << saved->item.id;
  EXPECT_TRUE(saved->item.id.starts_with("ev_" + std::to_string(saved->item.timestamp_ms) + "_"));
  EXPECT_EQ(index().safety.level, "safe");
  EXPECT_EQ(events_->timeline_changes(), 1u);

  // The same bytes: answered with the indexed item, nothing written, no event.
  const std::string index_before = testing::slurp(history_root(data_.path()) / "history_index.json");
  auto same = record("saved", first);
  ASSERT_TRUE(same.ok()) << same.error().message;
  EXPECT_FALSE(same->is_new);
  EXPECT_EQ(same->item.id, saved->item.id);
  EXPECT_EQ(testing::slurp(history_root(data_.path()) / "history_index.json"), index_before);
  EXPECT_EQ(doc().versions.size(), 1u);
  EXPECT_EQ(events_->total(), 1u);

  // Shrunk to under half by an automatic save: a large change, kept as information,
  // the status as after any save.
  const std::string shrunk = record_test_bytes('b', 400);
  auto risky = record("auto_saved", shrunk);
  ASSERT_TRUE(risky.ok()) << risky.error().message;
  EXPECT_TRUE(risky->is_new);
  EXPECT_EQ(risky->item.reason, "large_change");
  EXPECT_EQ(index().safety.level, "safe");
  EXPECT_EQ(index().safety.subtitle, "보호 상태가 안정적이에요.");
  {
    auto d = doc();
    const auto* v = version(d, risky->item.id);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->reason, "large_change");
    EXPECT_EQ(v->risk_detail, kLargeChangeSmaller);
    EXPECT_TRUE(history::version_is_protected(*v));
  }
  EXPECT_EQ(events_->timeline_changes(), 2u);

  // A store that fails (the content was read, but the staging folder the cloud-primary
  // storage writes it to is blocked by a file): its code, an activity entry, a
  // content-less entry, and a failure's safety ("danger").
  const fs::path staging = data_.path() / "Metadata" / "cloud_upload_staging";
  testing::put(staging, "a file where the folder should be");
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& prefs) {
                prefs.cloud_history.enabled = true;
                prefs.cloud_history.cloud_primary_storage = true;
                return true;
              }).ok());
  auto failed = record("manual_backup", record_test_bytes('f', 300));
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& prefs) {
                prefs.cloud_history.enabled = false;
                return true;
              }).ok());
  fs::remove(staging);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().message.empty());
  EXPECT_EQ(index().safety.level, "danger");
  EXPECT_EQ(index().safety.subtitle, kStoreFailedSubtitle);
  auto log = activity_log_list(data_.path(), 50);
  ASSERT_TRUE(log.ok());
  const ActivityItem* entry = nullptr;
  for (const auto& item : *log)
    if (item.kind == kCaptureStoreFailedActivity) entry = &item;
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->meta["driveId"], drive_);
  EXPECT_EQ(entry->meta["fileName"], "poster.psd");
  EXPECT_EQ(entry->meta["code"], io_error_code(failed.error()));
  const std::string failed_id = entry->meta["versionId"].get<std::string>();
  EXPECT_TRUE(is_generated_version_id(failed_id)) << failed_id;
  {
    auto d = doc();
    const auto* v = version(d, failed_id);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->snapshot_rel.empty());
    EXPECT_EQ(v->reason, "manual_backup");
  }
  EXPECT_EQ(events_->timeline_changes(), 3u);

  // Opened from a branch: the next ordinary save follows it.
  ASSERT_TRUE(history::history_branch_create_core(*state_, drive_, "poster.psd", saved->item.id, "take/alt", false,
                                                  std::nullopt)
                  .ok());
  ASSERT_TRUE(history::open_context_begin(*state_, drive_, "poster.psd", saved->item.id, "").ok());
  ASSERT_TRUE(history::open_context_update_ids(*state_, drive_, "poster.psd", "", "take/alt").ok());
  const std::string on_branch = record_test_bytes('c', 450);
  auto branched = record("saved", on_branch);
  ASSERT_TRUE(branched.ok()) << branched.error().message;
  EXPECT_TRUE(branched->is_new);
  EXPECT_EQ(branched->item.reason, "saved");
  EXPECT_EQ(branched->item.branch_id, "take/alt");
  EXPECT_EQ(index().safety.level, "safe");
  EXPECT_EQ(events_->timeline_changes(), 4u);

  auto d = doc();
  EXPECT_EQ(d.active_branch_id, "take/alt");
  ASSERT_NE(version(d, branched->item.id), nullptr);
  EXPECT_EQ(version(d, branched->item.id)->branch_id, "take/alt");
  EXPECT_EQ(materialized(*version(d, saved->item.id)), first);
  EXPECT_EQ(materialized(*version(d, risky->item.id)), shrunk);
  EXPECT_EQ(materialized(*version(d, branched->item.id)), on_branch);

  const std::set<std::string> ids = {saved->item.id, risky->item.id, failed_id, branched->item.id};
  EXPECT_EQ(ids.size(), 4u);
  auto recent = index().recent;
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_TRUE(std::is_sorted(recent.begin(), recent.end(),
                             [](const auto& a, const auto& b) { return a.timestamp_ms > b.timestamp_ms; }));
}

// A source whose content cannot be read is no version: refused with the code of the
// store's own open, with nothing recorded, indexed, logged or announced; a file that is
// not there at all still makes an entry without content.
TEST_F(RecordLocalVersionTest, ASourceThatCannotBeReadRecordsNothing) {
  ASSERT_TRUE(record("manual_backup", record_test_bytes('a', 100)).ok());
  testing::TempFolder files;
  testing::put(files.path() / "real.psd", "readable bytes");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string code;
    bool needs_non_root = false;
  };
  const Case cases[] = {
      {"unreadable to its owner",
       [](const fs::path& at) {
         testing::put(at, "secret bytes");
         fs::permissions(at, fs::perms::none);
       },
       "permission_denied", true},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, "io_error"},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not_a_regular_file"},
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(files.path() / "real.psd", at); },
       "not_a_regular_file"},
      {"a link to nothing", [](const fs::path& at) { fs::create_symlink("nowhere.psd", at); }, "not_a_regular_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && ::geteuid() == 0) continue;  // the owner's mode bits do not stop root
    const fs::path source = files.path() / ("source " + c.name);
    c.make(source);
    const std::string index_before = testing::slurp(history_root(data_.path()) / "history_index.json");
    const size_t versions_before = doc().versions.size();
    const size_t events_before = events_->total();

    auto refused = record("manual_backup", std::nullopt, source);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(io_error_code(refused.error()), c.code);
    EXPECT_EQ(doc().versions.size(), versions_before);
    EXPECT_EQ(testing::slurp(history_root(data_.path()) / "history_index.json"), index_before);
    EXPECT_EQ(events_->total(), events_before);
    if (fs::exists(data_.path() / kActivityLogRel)) {
      auto log = activity_log_list(data_.path(), 50);
      ASSERT_TRUE(log.ok());
      for (const auto& item : *log) EXPECT_NE(item.kind, kCaptureStoreFailedActivity);
    }
  }
  if (::geteuid() == 0) GTEST_SKIP() << "a file its owner may not read is readable to root";
}

TEST_F(RecordLocalVersionTest, EveryReasonGetsARandomSuffixedId) {
  for (const char* reason : {"manual_backup", "manual_backup", "conflict_saved", "adobe_autorecover"}) {
    auto made = record(reason, record_test_bytes('m', 300, reason));
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_TRUE(is_generated_version_id(made->item.id)) << made->item.id;
  }
  std::set<std::string> ids;
  for (const auto& item : index().recent) ids.insert(item.id);
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(index().safety.level, "safe");  // the last reason is an ordinary one of its table
}

// The clock stands still: three checkpoints in one millisecond still get three ids of
// their own, each stored under its id.
TEST_F(RecordLocalVersionTest, CheckpointsWithinOneMillisecondGetDistinctIds) {
  state_->services->clock = std::make_shared<testing::ManualClock>(1'765'000'000'000);
  std::set<std::string> ids;
  for (char fill : {'a', 'b', 'c'}) {
    auto made = record("manual_backup", record_test_bytes(fill, 200));
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_TRUE(made->item.id.starts_with("ev_1765000000000_")) << made->item.id;
    ids.insert(made->item.id);
  }
  EXPECT_EQ(ids.size(), 3u);
  const auto stored = doc();
  EXPECT_EQ(stored.versions.size(), 3u);
  for (const auto& id : ids) EXPECT_NE(version(stored, id), nullptr) << id;
}

TEST_F(RecordLocalVersionTest, ConflictAndNetworkReasonsAreRisky) {
  auto conflict = record("conflict_saved", record_test_bytes('x', 100));
  ASSERT_TRUE(conflict.ok());
  EXPECT_EQ(index().safety.level, "risky");
  EXPECT_EQ(index().safety.subtitle, "충돌이 감지되어 안전하게 보관했어요.");
  auto network = record("network_error_saved", record_test_bytes('y', 100));
  ASSERT_TRUE(network.ok());
  EXPECT_EQ(index().safety.subtitle, "네트워크 오류가 있었지만 로컬에서 보호 중이에요.");
}

TEST_F(RecordLocalVersionTest, ContentFromAFileIsStreamedAndComesBack) {
  const fs::path source = data_.path() / "work" / "poster.psd";
  fs::create_directories(source.parent_path());
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7919) % 251));
  testing::put(source, bytes);
  auto made = record("saved", std::nullopt, source);
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto d = doc();
  const auto* v = version(d, made->item.id);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->size_bytes, bytes.size());
  EXPECT_EQ(v->content_hash, content_hash_hex(bytes));
  EXPECT_EQ(materialized(*v), bytes);
  // The same file again is a duplicate by its hash.
  auto again = record("auto_saved", std::nullopt, source);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->item.id, made->item.id);
}

// A version carries the time its file was saved (the file's modification time when it
// was captured), shown in place of the capture time, which stays its order; the recent
// item and the index carry it too. The caller's time comes first (the watcher's
// settled look); content in memory without one keeps only the capture time.
TEST_F(RecordLocalVersionTest, AVersionCarriesTheTimeItsFileWasSaved) {
  auto clock = std::make_shared<testing::ManualClock>(1'765'000'000'000);
  state_->services->clock = clock;
  const fs::path source = data_.path() / "work" / "poster.psd";
  fs::create_directories(source.parent_path());
  testing::put(source, record_test_bytes('s', 70000));
  // Saved 26 minutes before the capture (and some nanoseconds, which the ms drop).
  const int64_t saved_ms = 1'765'000'000'000 - 26 * 60'000 + 789;
  timespec times[2] = {{0, UTIME_OMIT}, {saved_ms / 1000, (saved_ms % 1000) * 1'000'000 + 123'456}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

  auto made = record("saved", std::nullopt, source);
  ASSERT_TRUE(made.ok()) << made.error().message;
  {
    auto d = doc();
    const auto* v = version(d, made->item.id);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->saved_at_ms, static_cast<uint64_t>(saved_ms));
    EXPECT_EQ(v->timestamp_ms, 1'765'000'000'000u);
    EXPECT_EQ(history::version_saved_ms(*v), static_cast<uint64_t>(saved_ms));
  }
  EXPECT_EQ(made->item.saved_at_ms, static_cast<uint64_t>(saved_ms));
  EXPECT_EQ(made->item.timestamp_ms, 1'765'000'000'000u);
  EXPECT_EQ(index().recent.front().saved_at_ms, static_cast<uint64_t>(saved_ms));

  // The caller's time wins over the file's.
  clock->set_wall_ms(1'765'000'060'000);
  testing::put(source, record_test_bytes('t', 71000));
  RecordVersionRequest request;
  request.drive_id = drive_;
  request.file_name = "poster.psd";
  request.reason = "auto_saved";
  request.content = record_test_bytes('t', 71000);
  request.saved_at_ms = 1'764'999'000'000;
  auto told = record_local_version(*state_, request);
  ASSERT_TRUE(told.ok()) << told.error().message;
  EXPECT_EQ(told->item.saved_at_ms, 1'764'999'000'000u);

  // Content in memory with no time: shown at its capture time.
  clock->set_wall_ms(1'765'000'120'000);
  auto bytes = record("saved", record_test_bytes('u', 72000));
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  auto d = doc();
  const auto* v = version(d, bytes->item.id);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->saved_at_ms, 0u);
  EXPECT_EQ(history::version_saved_ms(*v), v->timestamp_ms);
}

// A file given as an open descriptor is the file stored, not the one its path names
// after a replacement, whether the capture hashes it before the store (a save that
// can be a duplicate) or beside it.
TEST_F(RecordLocalVersionTest, AnOpenFileIsStoredFromItsDescriptorWhateverItsPathNamesMeanwhile) {
  const fs::path source = data_.path() / "work" / "poster.psd";
  fs::create_directories(source.parent_path());
  int round = 0;
  for (const char* reason : {"saved", "manual_backup", "auto_saved"}) {
    SCOPED_TRACE(reason);
    const std::string judged = record_test_bytes('j', 150000 + round, "JUDGED");
    const std::string other = record_test_bytes('o', 150000 + round, "OTHER");
    ++round;
    testing::put(source, judged);
    const UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    testing::put(data_.path() / "work" / "other.psd", other);
    fs::rename(data_.path() / "work" / "other.psd", source);

    RecordVersionRequest request;
    request.drive_id = drive_;
    request.file_name = "poster.psd";
    request.reason = reason;
    request.source_path = source;
    request.source_fd = fd.get();
    auto made = record_local_version(*state_, request);
    ASSERT_TRUE(made.ok()) << made.error().message;
    ASSERT_TRUE(made->is_new);
    auto d = doc();
    const auto* v = version(d, made->item.id);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->size_bytes, judged.size());
    EXPECT_EQ(v->content_hash, content_hash_hex(judged));
    EXPECT_EQ(materialized(*v), judged);
  }
}

// The file a capture read, by its path or by an open descriptor (a checkpoint), is
// handed to the thumbnail job with the stamp it was hashed at, so that the job draws it
// without reading the version again; a descriptor's path is not handed on (the job
// finds the drive's file by the stamp).
TEST_F(RecordLocalVersionTest, ACapturedFileHandsItsThumbnailJobTheStampItWasHashedAtAndItsPicturesDrawn) {
  struct Jobs final : previews::VersionThumbQueue {
    void enqueue(previews::VersionThumbJob job, previews::ThumbQueuePriority) override { jobs.push_back(job); }
    std::vector<previews::VersionThumbJob> jobs;
  };
  auto queue = std::make_shared<Jobs>();
  state_->services->provide<previews::VersionThumbQueue>(queue);
  const fs::path source = data_.path() / "work" / "notes.txt";
  fs::create_directories(source.parent_path());
  int round = 0;
  for (const bool by_descriptor : {false, true}) {
    SCOPED_TRACE(by_descriptor ? "by descriptor" : "by path");
    const std::string content = record_test_bytes('n', 150000 + round++, "NOTES");
    testing::put(source, content);
    const UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    RecordVersionRequest request;
    request.drive_id = drive_;
    request.file_name = "notes.txt";
    request.reason = "saved";
    request.source_path = source;
    if (by_descriptor) request.source_fd = fd.get();
    queue->jobs.clear();
    auto made = record_local_version(*state_, request);
    ASSERT_TRUE(made.ok()) << made.error().message;
    ASSERT_EQ(queue->jobs.size(), 1u);
    const previews::VersionThumbJob& job = queue->jobs[0];
    EXPECT_EQ(job.source_path, by_descriptor ? std::nullopt : std::optional<fs::path>(source));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(job.source_proof,
              (previews::VersionThumbSourceProof{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                                                 int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                                 int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                                                 content_hash_hex(content)}));
    // Its pictures were drawn from that very file while the version was stored and
    // committed: the job only records them.
    ASSERT_TRUE(job.drawing);
    ASSERT_TRUE(job.drawing->pictures());
    EXPECT_TRUE(previews::same_thumb_source_stamp(job.drawing->pictures()->stamp, *job.source_proof));
    EXPECT_FALSE(job.drawing->pictures()->normal_png.empty());
  }
}

// A file's hash is read before the store only when the save can be a duplicate of the
// branch head; otherwise the store hashes it. Either way duplicates follow the rules
// and every new version carries its hash.
TEST_F(RecordLocalVersionTest, AFileSaveIsADuplicateOnlyByTheRulesWhereverItIsHashed) {
  auto clock = std::make_shared<testing::ManualClock>(1'765'000'000'000);
  state_->services->clock = clock;
  const fs::path source = data_.path() / "work" / "poster.psd";
  fs::create_directories(source.parent_path());
  const std::string a = record_test_bytes('a', 200000, "A");
  const std::string longer = record_test_bytes('b', 200001, "B");
  testing::put(source, a);
  auto first = record("saved", std::nullopt, source);
  ASSERT_TRUE(first.ok()) << first.error().message;
  struct Step {
    const char* what;
    std::string reason;
    const std::string* bytes;
    int64_t advance_ms;
    bool is_new;
  };
  const Step steps[] = {
      {"same content saved within the window", "saved", &a, 1000, false},
      {"same content saved after the window", "saved", &a, 6000, true},
      {"same content auto-saved an hour later", "auto_saved", &a, 3'600'000, false},
      {"another size", "saved", &longer, 1000, true},
  };
  int64_t wall = 1'765'000'000'000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    wall += step.advance_ms;
    clock->set_wall_ms(wall);
    testing::put(source, *step.bytes);
    auto made = record(step.reason, std::nullopt, source);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(made->is_new, step.is_new);
    if (!step.is_new) continue;
    auto d = doc();
    const auto* v = version(d, made->item.id);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->content_hash, content_hash_hex(*step.bytes));
    EXPECT_EQ(materialized(*v), *step.bytes);
  }
}

// Whatever a capture decides, it reads the file's history document once, from the
// first look at the branch head to the save (the copy it saved is not read back).
TEST_F(RecordLocalVersionTest, EveryCaptureParsesTheHistoryDocumentOnce) {
  auto clock = std::make_shared<testing::ManualClock>(1'765'000'000'000);
  state_->services->clock = clock;
  const fs::path source = data_.path() / "work" / "poster.psd";
  fs::create_directories(source.parent_path());
  const std::string a = record_test_bytes('a', 200000, "A");
  const std::string b = record_test_bytes('b', 200000, "B");
  struct Step {
    const char* what;
    std::string reason;
    const std::string* bytes;
    bool from_file;
    bool is_new;
  };
  const Step steps[] = {
      {"the first save", "saved", &a, true, true},
      {"the same content auto-saved", "auto_saved", &a, true, false},
      {"new content auto-saved", "auto_saved", &b, true, true},
      {"a manual backup of bytes", "manual_backup", &a, false, true},
      {"a risky save", "conflict_saved", &b, true, true},
      {"the same bytes saved within the window", "saved", &b, false, false},
  };
  int64_t wall = 1'765'000'000'000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    wall += 1000;
    clock->set_wall_ms(wall);
    std::optional<std::string> content;
    std::optional<fs::path> path;
    if (step.from_file) {
      testing::put(source, *step.bytes);
      path = source;
    } else {
      content = *step.bytes;
    }
    const uint64_t before = history::local_history_parses_on_this_thread();
    auto made = record(step.reason, content, path);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(made->is_new, step.is_new);
    // A file without a history yet has nothing to read.
    EXPECT_EQ(history::local_history_parses_on_this_thread() - before, &step == &steps[0] ? 0u : 1u);
  }
  EXPECT_EQ(doc().versions.size(), 4u);
}

// The first capture of a file in a process lists its history folder for what a save
// that stopped left there, unless the capture made the folder itself: then the folder
// holds only what its version refers to. A folder that was there before (left by a
// capture killed after its snapshot), or one of a history with a storage pool, is
// listed and its leftover removed; so is the folder the capture made, at the first
// capture of the next process.
TEST_F(RecordLocalVersionTest, AFolderTheCaptureMadeIsNotListedAndOneThatWasThereIs) {
  struct Case {
    const char* file;
    bool folder_left_behind;
    bool pool_configured;
    uint64_t listings;
  };
  const Case cases[] = {
      {"new.txt", false, false, 0},
      {"left-by-a-crash.txt", true, false, 1},
      {"with-a-pool.txt", false, true, 1},
  };
  testing::TempFolder pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    history::local_history_forget_swept_for_testing();
    if (c.pool_configured) {
      (void)testing::save_one_secondary_pool(data_.path(), pool.path(), "pool_a");
    } else {
      ASSERT_TRUE(history::save_history_storage_pools_config(data_.path(), {}).ok());
    }
    const fs::path folder = *resolve_data_path(data_.path(), history::local_history_dir_rel_path(drive_, c.file));
    const fs::path stale = folder / "20261227-000000-000-killed.bin";
    if (c.folder_left_behind) testing::put(stale, "a snapshot no document names");
    const uint64_t before = history::local_history_folder_sweeps_on_this_thread();
    auto made = record("auto_saved", std::string("first words"), std::nullopt, std::string(c.file));
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(history::local_history_folder_sweeps_on_this_thread() - before, c.listings);
    EXPECT_FALSE(fs::exists(stale));
    const history::LocalHistory saved = doc(c.file);
    ASSERT_EQ(saved.versions.size(), 1u);
    EXPECT_EQ(materialized(saved.versions.front()), "first words");

    // The next process lists the folder at its first capture.
    history::local_history_forget_swept_for_testing();
    testing::put(stale, "left by the capture of a process killed meanwhile");
    const uint64_t again = history::local_history_folder_sweeps_on_this_thread();
    ASSERT_TRUE(record("auto_saved", std::string("second words"), std::nullopt, std::string(c.file)).ok());
    EXPECT_GE(history::local_history_folder_sweeps_on_this_thread() - again, 1u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(doc(c.file).versions.size(), 2u);
  }
  ASSERT_TRUE(history::save_history_storage_pools_config(data_.path(), {}).ok());
}

TEST_F(RecordLocalVersionTest, WithoutAFileNameTheCheckpointIsAManualBackup) {
  auto made = record("manual_backup", std::string("notes"), std::nullopt, std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made->item.file_name, "수동 백업");
  EXPECT_EQ(doc("수동 백업").versions.size(), 1u);
}

TEST_F(RecordLocalVersionTest, CloudHistoryDriveItemsCarryTheDriveNameAndTheOpenedFileId) {
  drive_ = "__cloud_history_server__";
  ASSERT_TRUE(history::open_context_begin(*state_, drive_, "poster.psd", "", "", "stable-7").ok());
  auto made = record("manual_backup", record_test_bytes('s', 200));
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made->item.drive_name, "클라우드 히스토리");
  EXPECT_EQ(made->item.stable_file_id, "stable-7");

  auto other = record("manual_backup", record_test_bytes('t', 200), std::nullopt, std::string("other.psd"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->item.drive_name, "클라우드 히스토리");
  EXPECT_EQ(other->item.stable_file_id, std::nullopt);

  drive_ = "drive_1";
  auto local = record("manual_backup", record_test_bytes('u', 200));
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->item.drive_name, std::nullopt);
}

// The Live Guard reason is refused, and the unavailable history folder is checked first.
TEST_F(RecordLocalVersionTest, RefusalsComeBeforeAnythingIsWritten) {
  auto guard = record("live_guard", record_test_bytes('g', 10));
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().message, "live_guard_disabled");
  EXPECT_EQ(guard.error().kind, IoErrorKind::unsupported);

  ASSERT_TRUE(history::save_history_folder_config(data_.path(), {"customPath", (data_.path() / "gone").string(),
                                                                 std::nullopt})
                  .ok());
  history::history_folder_refresh(data_.path(), *state_->services);
  struct RestoreHistoryFolder {
    ~RestoreHistoryFolder() {
      set_relocated_history_root(std::nullopt);
      testing::TempFolder empty;
      history::history_folder_refresh(empty.path(), Services{});
    }
  } restore;
  ASSERT_TRUE(std::holds_alternative<history::HistoryFolderUnavailable>(history::history_folder_availability()));
  for (const char* reason : {"saved", "live_guard", "manual_backup"}) {
    auto refused = record(reason, record_test_bytes('h', 10));
    ASSERT_FALSE(refused.ok()) << reason;
    EXPECT_EQ(refused.error().message, "history_folder_unavailable") << reason;
  }
  EXPECT_FALSE(fs::exists(history_root(data_.path()) / "history_index.json"));
  EXPECT_EQ(events_->timeline_changes(), 0u);
}

// Ordinary saves of one file from several threads: every distinct content is a version.
TEST_F(RecordLocalVersionTest, ConcurrentSavesOfOneFileKeepEveryVersion) {
  constexpr int kThreads = 4;
  constexpr int kSavesEach = 4;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> made;  // id, content
  std::vector<std::string> errors;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSavesEach; ++i) {
        std::string content = record_test_bytes('k', 2000, "thread " + std::to_string(t) + " save " + std::to_string(i));
        auto result = record("auto_saved", content);
        std::lock_guard lock(mutex);
        if (!result.ok()) errors.push_back(result.error().message);
        else if (result->is_new) made.emplace_back(result->item.id, content);
        else errors.push_back("duplicate " + result->item.id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(made.size(), size_t{kThreads * kSavesEach});
  auto d = doc();
  EXPECT_EQ(d.versions.size(), made.size());
  for (const auto& [id, content] : made) {
    const auto* v = version(d, id);
    ASSERT_NE(v, nullptr) << id;
    EXPECT_EQ(materialized(*v), content);
  }
  EXPECT_EQ(index().recent.size(), made.size());
  EXPECT_EQ(events_->timeline_changes(), made.size());
}

TEST(VersionIds, GeneratedIdsHaveTheirFormAndOthersAreRefused) {
  const std::string id = new_version_id(1'760'000'000'123);
  EXPECT_TRUE(is_generated_version_id(id)) << id;
  EXPECT_NE(new_version_id(5), new_version_id(5));
  for (const char* bad : {"ev_1_3", "ev_1760000000123_../../etc/passwd1234567890123456",
                          "ev__0123456789abcdef4123812345678901", "ev_12_0123456789ABCDEF0123456789abcdef",
                          "ev_12_0123456789ab/def4123812345678901", "ev_12_0123456789abcdef0123c12345678901",
                          "xx_12_0123456789abcdef4123812345678901"}) {
    EXPECT_FALSE(is_generated_version_id(bad)) << bad;
  }
  EXPECT_TRUE(is_generated_version_id("ev_12_0123456789ab4def8123456789abcdef"));
}

}  // namespace
}  // namespace kelvo::capture
