// A batch of captures on a real data root, the archive a recording one: every version
// reaches its document and the history index by the flush, the archive hears of all
// the files at once then, with one timeline event; and a writer that saved one of the
// files after the batch did is not undone by the batch's archive flush; the notice of
// unsynced captures names each file before its capture writes and goes with the batch.
#include "capture/capture_batch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_index_session.h"
#include "capture/unsynced_captures.h"
#include "core/data_paths.h"
#include "core/group_commit.h"
#include "history/documents/document_load.h"
#include "history/documents/file_history.h"
#include "history/hooks/archive_hooks.h"
#include "history/index/history_index_file.h"
#include "support/recording_archive_hooks.h"
#include "support/temp_folder.h"
#include "support/thread_refusal.h"

namespace kelvo::capture {
namespace {

class CountedEvents final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view) override {
    std::lock_guard lock(mutex_);
    if (event == "history:timeline-changed") ++timeline_;
  }
  size_t timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
  }

 private:
  mutable std::mutex mutex_;
  size_t timeline_ = 0;
};

class CaptureBatchTest : public ::testing::Test {
 protected:
  CaptureBatchTest() : state_(make_app_state(data_.path())) {
    EXPECT_TRUE(ensure_data_layout(data_.path()).ok());
    archive_ = std::make_shared<testing::RecordingArchiveHooks>();
    state_->services->provide<history::TimelineArchiveHooks>(archive_);
    events_ = std::make_shared<CountedEvents>();
    state_->services->events = events_;
  }

  static RecordVersionRequest request(const std::string& file, std::string content) {
    RecordVersionRequest r;
    r.drive_id = "drive_local_1";
    r.file_name = file;
    r.reason = "auto_saved";
    r.content = std::move(content);
    r.known_orphans = std::make_shared<const std::vector<std::string>>();
    return r;
  }

  // The versions of `file` the archive was last told of; none when it never was.
  std::optional<std::vector<history::LocalHistoryVersion>> archived(const std::string& file) const {
    std::optional<std::vector<history::LocalHistoryVersion>> out;
    for (const auto& doc : archive_->synced)
      if (doc.file_name == file) out.emplace(doc.versions.begin(), doc.versions.end());
    return out;
  }

  // Each of `files` is named once among the index's recent items and has one version in
  // its document.
  void expect_each_recorded_once(const std::vector<std::string>& files) const {
    auto index = history::history_index_load(data_.path());
    ASSERT_TRUE(index.ok());
    std::vector<std::string> recent;
    for (const auto& item : index->recent) recent.push_back(item.file_name);
    for (const std::string& file : files) {
      EXPECT_EQ(std::count(recent.begin(), recent.end(), file), 1) << file;
      EXPECT_EQ(history::local_history_load(data_.path(), "drive_local_1", file)->versions.size(), 1u) << file;
    }
  }

  testing::TempFolder data_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<CountedEvents> events_;
  std::shared_ptr<testing::RecordingArchiveHooks> archive_;
};

TEST_F(CaptureBatchTest, EveryVersionReachesTheIndexAndTheArchiveHearsOfAllAtTheFlush) {
  const std::vector<std::string> files = {"a.psd", "b/c.txt", "d.ai"};
  {
    CaptureBatch batch(*state_);
    for (const std::string& file : files) {
      auto recorded = batch.record(request(file, "content of " + file));
      ASSERT_TRUE(recorded.ok()) << recorded.error().message;
      EXPECT_TRUE(recorded->is_new);
    }
    // Held back until the flush: the archive has heard nothing yet, no event was sent.
    EXPECT_TRUE(archive_->synced.empty());
    EXPECT_EQ(events_->timeline(), 0u);
    ASSERT_TRUE(batch.flush().ok());
  }
  EXPECT_EQ(events_->timeline(), 1u);
  EXPECT_EQ(archive_->batches, 1u);
  EXPECT_EQ(archive_->synced.size(), files.size());
  expect_each_recorded_once(files);
  for (const std::string& file : files) {
    ASSERT_TRUE(archived(file)) << file;
    EXPECT_EQ(archived(file)->size(), 1u) << file;
  }
}

TEST_F(CaptureBatchTest, FlushesInARowParseTheIndexOnceAndAnotherWritersIndexIsReadAgain) {
  const auto recent_names = [&] {
    std::vector<std::string> names;
    auto index = history::history_index_load(data_.path());
    if (index.ok())
      for (const auto& item : index->recent) names.push_back(item.file_name);
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_TRUE(history::history_index_ensure(data_.path()).ok());
  CaptureBatch batch(*state_);
  ASSERT_TRUE(batch.hold().ok());
  const uint64_t before = history::history_index_parses_on_this_thread();
  for (const std::string file : {"page-1.txt", "page-2.txt", "page-3.txt"}) {
    ASSERT_TRUE(batch.record(request(file, "text of " + file)).ok());
    ASSERT_TRUE(batch.flush().ok());
  }
  // A save of the same content again (a restart's walk answers thousands of them): the
  // duplicate reads the index and changes nothing, and the index stays kept.
  for (int again = 0; again < 2; ++again) {
    auto duplicate = batch.record(request("page-3.txt", "text of page-3.txt"));
    ASSERT_TRUE(duplicate.ok());
    EXPECT_FALSE(duplicate->is_new);
    ASSERT_TRUE(batch.flush().ok());
  }
  // Read by the first capture; the index each flush wrote serves the next one.
  EXPECT_EQ(history::history_index_parses_on_this_thread() - before, 1u);
  ASSERT_TRUE(batch.wait_for_flusher().ok());
  EXPECT_EQ(recent_names(), (std::vector<std::string>{"page-1.txt", "page-2.txt", "page-3.txt"}));

  // Another writer replaces the index between two flushes (while the lock was let go):
  // its index is read again, never overwritten with the one kept.
  {
    auto index = history::history_index_load(data_.path());
    ASSERT_TRUE(index.ok());
    std::erase_if(index->recent, [](const history::RecentFileItem& item) { return item.file_name == "page-1.txt"; });
    ASSERT_TRUE(history::history_index_json_write(data_.path(), *index).ok());
  }
  const uint64_t after_writer = history::history_index_parses_on_this_thread();
  ASSERT_TRUE(batch.record(request("page-4.txt", "text of page 4")).ok());
  ASSERT_TRUE(batch.flush().ok());
  ASSERT_TRUE(batch.wait_for_flusher().ok());
  EXPECT_EQ(history::history_index_parses_on_this_thread() - after_writer, 1u);
  EXPECT_EQ(recent_names(), (std::vector<std::string>{"page-2.txt", "page-3.txt", "page-4.txt"}));
}

// An archive whose first batch of rows waits until the test lets it go, so that the
// flusher is held between a batch's first sync and its index write.
class HeldArchiveHooks final : public testing::RecordingArchiveHooks {
 public:
  void sync_many_changes_after_history_writes(const AppState& state,
                                              const std::vector<history::HistoryWriteChanges>& files) override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (calls_++ == 0) {
      changed_.notify_all();
      changed_.wait(hold, [&] { return released_; });
    }
    RecordingArchiveHooks::sync_many_changes_after_history_writes(state, files);
  }
  void wait_until_entered() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return calls_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  size_t calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t calls_ = 0;
  bool released_ = false;
};

TEST_F(CaptureBatchTest, CapturesWhileTheFlusherWritesKeepTheirItemsAndTheFlushersWriteIsNotAnotherWriters) {
  auto held = std::make_shared<HeldArchiveHooks>();
  state_->services->provide<history::TimelineArchiveHooks>(held);
  ASSERT_TRUE(history::history_index_ensure(data_.path()).ok());
  const uint64_t parses = history::history_index_parses_on_this_thread();
  {
    CaptureBatch batch(*state_);
    ASSERT_TRUE(batch.hold().ok());
    ASSERT_TRUE(batch.record(request("first.txt", "the first batch")).ok());
    // The flush answers after its first sync; the flusher then waits in the archive,
    // before its index write.
    ASSERT_TRUE(batch.flush().ok());
    held->wait_until_entered();
    // The next batch captures meanwhile: one while the flusher has not written yet,
    ASSERT_TRUE(batch.record(request("during.txt", "while the flusher writes")).ok());
    held->release();
    ASSERT_TRUE(batch.wait_for_flusher().ok());
    // and one after its write: that index file is the batch's own, not another's.
    ASSERT_TRUE(batch.record(request("after.txt", "after the flusher wrote")).ok());
    // (Looked at from another thread: this thread's parses are the batch's.)
    std::optional<IoResult<history::HistoryIndex>> written;
    std::thread([&] { written.emplace(history::history_index_load(data_.path())); }).join();
    ASSERT_TRUE(written->ok());
    ASSERT_EQ((*written)->recent.size(), 1u);
    EXPECT_EQ((*written)->recent.front().file_name, "first.txt");
    ASSERT_TRUE(batch.flush().ok());
    ASSERT_TRUE(batch.end().ok());
  }
  // One read, by the first capture: the flusher's write was not taken for another's.
  EXPECT_EQ(history::history_index_parses_on_this_thread() - parses, 1u);
  auto index = history::history_index_load(data_.path());
  ASSERT_TRUE(index.ok());
  std::vector<std::string> names;
  for (const auto& item : index->recent) names.push_back(item.file_name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"after.txt", "during.txt", "first.txt"}));
  EXPECT_EQ(held->calls(), 2u);
  for (const std::string file : {"first.txt", "during.txt", "after.txt"}) {
    EXPECT_EQ(history::local_history_load(data_.path(), "drive_local_1", file)->versions.size(), 1u) << file;
    EXPECT_EQ(std::count_if(held->synced.begin(), held->synced.end(),
                            [&](const history::LocalHistory& doc) { return doc.file_name == file; }),
              1)
        << file;
  }
}

TEST_F(CaptureBatchTest, AWriterThatSavedAfterTheBatchIsNotUndoneByItsFlush) {
  CaptureBatch batch(*state_);
  auto recorded = batch.record(request("poster.psd", "first"));
  ASSERT_TRUE(recorded.ok());
  const std::string id = recorded->item.id;
  // Another writer (a note set on the page) saves the document before the flush, and
  // tells the archive at once.
  {
    auto history = history::FileHistory::open_for_write(*state_, "drive_local_1", history::FileKey::of("poster.psd"));
    ASSERT_TRUE(history.ok());
    for (auto& v : history->edit().versions)
      if (v.id == id) v.note = "sent to the client";
    ASSERT_TRUE(history->commit(history::load_history_storage_pools_config(data_.path())).ok());
  }
  ASSERT_TRUE(batch.flush().ok());
  // The batch's flush, last to tell the archive, tells it the document as it is now.
  ASSERT_EQ(archive_->synced.size(), 2u);
  ASSERT_TRUE(archived("poster.psd"));
  ASSERT_EQ(archived("poster.psd")->size(), 1u);
  EXPECT_EQ(archived("poster.psd")->front().note, "sent to the client");
}

TEST_F(CaptureBatchTest, TheNoticeNamesEveryFileBeforeItsCaptureWritesAndGoesWithTheBatch) {
  const std::filesystem::path notice = data_.path() / kUnsyncedCapturesRel;
  {
    CaptureBatch batch(*state_);
    ASSERT_TRUE(batch.announce({{"drive_local_1", "a.psd"}, {"drive_local_1", "b/c.txt"}}).ok());
    ASSERT_TRUE(batch.record(request("a.psd", "first")).ok());
    // A file the caller did not announce is added before its capture.
    ASSERT_TRUE(batch.record(request("late.ai", "late")).ok());
    auto listed = unsynced_captures_load(*state_);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& file : listed->files) names.push_back(file.file_name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.psd", "b/c.txt", "late.ai"}));
    ASSERT_TRUE(batch.flush().ok());
    // Still there until the batch ends: more captures may come.
    EXPECT_TRUE(std::filesystem::exists(notice));
  }
  EXPECT_FALSE(std::filesystem::exists(notice));
  EXPECT_EQ(history::local_history_load(data_.path(), "drive_local_1", "late.ai")->versions.size(), 1u);
}

TEST_F(CaptureBatchTest, ANoticeThatCannotBeWrittenLeavesTheCapturesSyncingEachWrite) {
  // Something that is not a file stands where the notice goes.
  std::filesystem::create_directories(data_.path() / kUnsyncedCapturesRel / "in the way");
  {
    CaptureBatch batch(*state_);
    EXPECT_FALSE(batch.announce({{"drive_local_1", "a.psd"}}).ok());
    auto recorded = batch.record(request("a.psd", "kept all the same"));
    ASSERT_TRUE(recorded.ok()) << recorded.error().message;
    ASSERT_TRUE(batch.flush().ok());
  }
  EXPECT_EQ(history::local_history_load(data_.path(), "drive_local_1", "a.psd")->versions.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(data_.path() / kUnsyncedCapturesRel / "in the way"));
}

// An archive that, at the first write noted to it, runs `during_write`, then notes
// whether the writer's state leaves its syncs to a group.
class WriteNotedArchive final : public testing::RecordingArchiveHooks {
 public:
  std::function<void()> during_write;
  std::optional<bool> group_active_at_write;
  void before_history_write(const AppState& state, std::string_view, std::string_view) override {
    if (!during_write) return;
    auto run = std::exchange(during_write, {});
    run();
    const auto* group = state.services->find<GroupCommit>();
    group_active_at_write = group != nullptr && group->active();
  }
};

// A capture whose notice could not be written syncs its own document even when
// another capture's notice is written meanwhile (which lets the batch's captures leave
// their syncs to the group again): its archive sync is made at once, so its document
// must be on the disk first.
TEST_F(CaptureBatchTest, ACaptureWhoseNoticeFailedSyncsItsWriteWhenAnotherCapturesNoticeIsWritten) {
  auto archive = std::make_shared<WriteNotedArchive>();
  archive_ = archive;
  state_->services->provide<history::TimelineArchiveHooks>(archive_);
  const std::filesystem::path notice = data_.path() / kUnsyncedCapturesRel;
  std::filesystem::create_directories(notice / "in the way");
  {
    CaptureBatch batch(*state_);
    archive->during_write = [&] {
      std::filesystem::remove_all(notice);
      std::thread other([&] {
        auto recorded = batch.record(request("b.psd", "announced"));
        EXPECT_TRUE(recorded.ok()) << recorded.error().message;
      });
      other.join();
    };
    auto recorded = batch.record(request("a.psd", "not announced"));
    ASSERT_TRUE(recorded.ok()) << recorded.error().message;
    ASSERT_TRUE(batch.flush().ok());
  }
  ASSERT_TRUE(archive->group_active_at_write.has_value());
  EXPECT_FALSE(*archive->group_active_at_write);
  expect_each_recorded_once({"a.psd", "b.psd"});
}

// Where no thread can be had (a thread or address-space limit), a held batch's flush
// writes its cut itself: every capture reaches its document, the index and the archive,
// and the notice goes with the batch. (In a child, as the refusal cannot be undone.)
TEST_F(CaptureBatchTest, WithNoThreadToBeHadAHeldBatchsFlushWritesItsCutItself) {
  const std::vector<std::string> files = {"a.psd", "b.txt", "c.ai", "d.psd"};
  const int exit_code = testing::exit_code_without_threads("the batch", [&] {
    CaptureBatch batch(*state_);
    if (!batch.hold().ok()) return 4;
    for (size_t i = 0; i < files.size(); ++i) {
      if (!batch.record(request(files[i], "content of " + files[i])).ok()) return 5;
      if (i % 2 == 1 && !batch.flush().ok()) return 6;
    }
    // The archive heard of the first two at the first flush, before the next captures.
    if (archive_->synced.size() < 2) return 7;
    if (!batch.end().ok()) return 8;
    if (archive_->synced.size() != files.size() || events_->timeline() != 2) return 9;
    return 0;
  });
  ASSERT_EQ(exit_code, 0);
  expect_each_recorded_once(files);
  EXPECT_FALSE(std::filesystem::exists(data_.path() / kUnsyncedCapturesRel));
}

// A flush's index lists the recent items newest first, of one time the one added first
// leading, as a stable sort of all of them would: whatever order the file held (another
// writer's), and across snapshots, the items of each round added in any order.
TEST(CaptureIndexSessionOrder, ASnapshotListsTheItemsNewestFirstAsAStableSortOfAllWould) {
  testing::TempFolder data;
  const auto item = [](std::string id, uint64_t ts) {
    history::RecentFileItem out;
    out.id = std::move(id);
    out.drive_id = "drive_1";
    out.file_name = out.id + ".txt";
    out.timestamp_ms = ts;
    return out;
  };
  history::HistoryIndex other = history::history_index_default(1000);
  other.recent = {item("f5", 5), item("f9", 9), item("g5", 5), item("f1", 1)};
  ASSERT_TRUE(history::history_index_json_write(data.path(), other).ok());
  auto read = history::history_index_load(data.path());
  ASSERT_TRUE(read.ok());
  std::vector<history::RecentFileItem> all = read->recent;

  CaptureIndexSession session(data.path(), CaptureIndexSession::Mode::write_on_flush);
  const std::vector<std::vector<std::pair<std::string, uint64_t>>> rounds = {
      {{"a9", 9}, {"a5", 5}, {"a12", 12}, {"b5", 5}, {"a1", 1}},
      {{"c12", 12}, {"c3", 3}, {"c20", 20}, {"d12", 12}},
  };
  for (const auto& round : rounds) {
    for (const auto& [id, ts] : round) {
      all.push_back(item(id, ts));
      ASSERT_TRUE(session.change({"drive_1", id + ".txt", {}, item(id, ts), {}}).ok());
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.timestamp_ms > b.timestamp_ms; });
    auto snapshot = session.snapshot();
    ASSERT_TRUE(snapshot.ok() && snapshot->has_value());
    std::vector<std::string> ids, expected;
    for (const auto& listed : (*snapshot)->index.recent) ids.push_back(listed.id);
    for (const auto& listed : all) expected.push_back(listed.id);
    EXPECT_EQ(ids, expected);
  }
}

}  // namespace
}  // namespace kelvo::capture
