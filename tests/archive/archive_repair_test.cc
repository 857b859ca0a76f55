// A timeline archive with junk written over pages in the middle of its file (past the
// header and the first pages, as a disk or a crash leaves it): the query that meets
// the damage sets the file aside, rebuilds the archive from the history documents
// once, says so in the activity log and to the pages, and answers in full.
#include "archive/archive_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activity/activity_log.h"
#include "archive/archive_version_queries.h"
#include "archive/catalog_rebuild.h"
#include "archive/file_search.h"
#include "archive_sync_fixture.h"
#include "base/json.h"
#include "core/app_handle.h"

namespace kelvo::archive {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kRepairMorning = 1741503600000;  // 2025-03-09T07:00:00Z
constexpr int kFiles = 40;
constexpr int kVersionsPerFile = 6;

class RecordedEvents final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
  }
  std::vector<nlohmann::json> payloads_of(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events_) {
      if (name == event) out.push_back(nlohmann::json::parse(payload));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class ArchiveRepairTest : public testing::ArchiveSyncTest {
 protected:
  ArchiveRepairTest() { state_->services->events = events_; }

  // Forty documents of six versions each, indexed by a rebuild.
  void lay_out_archive() {
    for (int f = 0; f < kFiles; ++f) {
      std::vector<history::LocalHistoryVersion> versions;
      for (int v = 0; v < kVersionsPerFile; ++v) {
        auto version = make_version("v" + std::to_string(f) + "_" + std::to_string(v),
                                    kRepairMorning + static_cast<uint64_t>(f * 1000 + v));
        version.note = "draft note " + std::string(200, static_cast<char>('a' + v));
        versions.push_back(std::move(version));
      }
      write_doc(make_doc("d1", "report-" + std::to_string(f) + ".psd", std::move(versions)));
    }
    auto rebuilt = archive_catalog_rebuild(*state_);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
    ASSERT_EQ(rebuilt->versions_indexed, static_cast<uint32_t>(kFiles * kVersionsPerFile));
    events_->clear();
  }

  fs::path db() const { return data_file(kTimelineArchiveRel); }

  // Writes junk in place over every page from the third on but the last (the file
  // keeps its inode); returns the damaged file's bytes.
  std::string write_junk_over_middle_pages() {
    std::string bytes = read_text(db());
    const size_t page = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    EXPECT_GT(bytes.size(), 6 * page) << "the archive spans too few pages";
    std::fstream file(db(), std::ios::in | std::ios::out | std::ios::binary);
    for (size_t at = 2 * page; at + page < bytes.size(); ++at) bytes[at] = static_cast<char>((at * 37 + 11) % 251);
    file.seekp(static_cast<std::streamoff>(2 * page));
    file.write(bytes.data() + 2 * page, static_cast<std::streamsize>(bytes.size() - 3 * page));
    file.close();
    EXPECT_EQ(read_text(db()), bytes);
    return bytes;
  }

  // The archives set aside beside the archive, with their bytes.
  std::vector<std::string> kept_aside() const {
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(db().parent_path())) {
      if (entry.path().filename().string().starts_with("timeline_archive.db.corrupt.")) {
        kept.push_back(read_text(entry.path()));
      }
    }
    return kept;
  }

  std::vector<ActivityItem> repairs() const {
    std::vector<ActivityItem> found;
    auto items = activity_log_list(root(), 600);
    if (!items.ok()) return found;
    for (auto& item : *items) {
      if (item.kind == kArchiveRebuiltAfterDamageActivity) found.push_back(std::move(item));
    }
    return found;
  }

  static ArchiveCatalogQueryParams everything() {
    ArchiveCatalogQueryParams params;
    params.limit = 500;
    return params;
  }

  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
};

TEST_F(ArchiveRepairTest, JunkOverMiddlePagesIsSetAsideRebuiltOnceAndTheAnswerIsComplete) {
  lay_out_archive();
  const std::string damaged = write_junk_over_middle_pages();

  auto page = timeline_archive_query_page(*state_, everything());
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(page->rows.size(), static_cast<size_t>(kFiles * kVersionsPerFile));
  EXPECT_FALSE(page->partial);
  EXPECT_EQ(kept_aside(), std::vector<std::string>{damaged});

  const auto entries = repairs();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].meta["rebuilt"], true);
  EXPECT_EQ(entries[0].meta["partial"], false);
  EXPECT_EQ(entries[0].meta["filesScanned"], kFiles);
  EXPECT_EQ(entries[0].meta["versionsIndexed"], kFiles * kVersionsPerFile);
  EXPECT_TRUE(entries[0].meta["keptAs"].get<std::string>().starts_with("timeline_archive.db.corrupt."));

  const auto progress = events_->payloads_of(kArchiveRebuildProgressEvent);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (nlohmann::json{{"filesScanned", kFiles},
                                             {"versionsIndexed", kFiles * kVersionsPerFile},
                                             {"done", true},
                                             {"afterDamage", true}}));
  EXPECT_EQ(events_->payloads_of("history:timeline-changed").size(), 1u);

  // The search finds every file again, and no further query rebuilds anything.
  uint32_t found = 0;
  for (uint32_t offset = 0;; offset += 80) {
    auto files = timeline_archive_search_files(*state_, "report", 80, offset);
    ASSERT_TRUE(files.ok()) << files.error().message;
    EXPECT_FALSE(files->partial);
    found += static_cast<uint32_t>(std::count_if(files->hits.begin(), files->hits.end(),
                                                 [](const HistoryFileSearchHit& h) { return h.match_kind != "note"; }));
    if (!files->has_more) break;
  }
  EXPECT_EQ(found, static_cast<uint32_t>(kFiles));
  EXPECT_EQ(repairs().size(), 1u);
  EXPECT_EQ(kept_aside().size(), 1u);
}

// The file search, the first to meet the damage (its one session: the count, the
// search, the incomplete check), sets the file aside, rebuilds once and answers in full.
TEST_F(ArchiveRepairTest, AFileSearchMeetingTheDamageRepairsItAndFindsEveryFile) {
  lay_out_archive();
  const std::string damaged = write_junk_over_middle_pages();

  auto files = timeline_archive_search_files(*state_, "report", 80, 0);
  ASSERT_TRUE(files.ok()) << files.error().message;
  EXPECT_FALSE(files->partial);
  EXPECT_FALSE(files->has_more);
  EXPECT_EQ(std::count_if(files->hits.begin(), files->hits.end(),
                          [](const HistoryFileSearchHit& h) { return h.match_kind != "note"; }),
            kFiles);
  for (const HistoryFileSearchHit& hit : files->hits) EXPECT_EQ(hit.version_count, uint32_t{kVersionsPerFile});
  EXPECT_EQ(kept_aside(), std::vector<std::string>{damaged});
  const auto entries = repairs();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].meta["rebuilt"], true);
  EXPECT_EQ(entries[0].meta["versionsIndexed"], kFiles * kVersionsPerFile);
  EXPECT_EQ(events_->payloads_of("history:timeline-changed").size(), 1u);

  // The notes find the files again too, and nothing more is rebuilt.
  auto notes = timeline_archive_search_files(*state_, "draft note", 80, 0);
  ASSERT_TRUE(notes.ok()) << notes.error().message;
  EXPECT_FALSE(notes->partial);
  EXPECT_EQ(notes->hits.size(), kFileSearchMaxNoteHits);
  EXPECT_EQ(repairs().size(), 1u);
}

// Queries of several threads meet the same damage: one of them rebuilds, the others
// answer from the rebuilt archive.
TEST_F(ArchiveRepairTest, QueriesMeetingTheSameDamageAtOnceRebuildItOnce) {
  lay_out_archive();
  write_junk_over_middle_pages();
  std::vector<size_t> answered(4, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answered.size(); ++i) {
    threads.emplace_back([&, i] {
      auto page = timeline_archive_query_page(*state_, everything());
      answered[i] = page.ok() ? page->rows.size() : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t rows : answered) EXPECT_EQ(rows, static_cast<size_t>(kFiles * kVersionsPerFile));
  EXPECT_EQ(repairs().size(), 1u);
  EXPECT_EQ(kept_aside().size(), 1u);
}

// The archive a repair made, found damaged again in the same run, is not rebuilt a
// second time: it is replaced by an empty archive whose answers say they are partial,
// until an asked-for rebuild fills it.
TEST_F(ArchiveRepairTest, AnArchiveDamagedAgainIsNotRebuiltInALoopAndSaysItIsPartial) {
  lay_out_archive();
  write_junk_over_middle_pages();
  ASSERT_TRUE(timeline_archive_query_page(*state_, everything()).ok());
  ASSERT_EQ(repairs().size(), 1u);

  write_junk_over_middle_pages();
  events_->clear();
  auto page = timeline_archive_query_page(*state_, everything());
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_TRUE(page->rows.empty());
  EXPECT_TRUE(page->partial);
  EXPECT_NE(serialize_archive_query_page(*page).find("\"partial\":true"), std::string::npos);
  EXPECT_TRUE(events_->payloads_of(kArchiveRebuildProgressEvent).empty());
  const auto entries = repairs();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].meta["rebuilt"], false);  // newest first
  EXPECT_EQ(kept_aside().size(), 2u);

  auto files = timeline_archive_search_files(*state_, "report", 80, 0);
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->partial);

  ASSERT_TRUE(archive_catalog_rebuild(*state_).ok());
  page = timeline_archive_query_page(*state_, everything());
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->rows.size(), static_cast<size_t>(kFiles * kVersionsPerFile));
  EXPECT_FALSE(page->partial);
  EXPECT_EQ(serialize_archive_query_page(*page).find("partial"), std::string::npos);
}

// A rebuild its budget stopped leaves an archive whose answers say they are partial.
TEST_F(ArchiveRepairTest, ARebuildStoppedByItsBudgetMakesAnswersPartial) {
  lay_out_archive();
  auto rebuilt = archive_catalog_rebuild(*state_, ArchiveRebuildBudget{.max_files = 3});
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_TRUE(rebuilt->partial);
  auto page = timeline_archive_query_page(*state_, everything());
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->partial);
  EXPECT_EQ(page->rows.size(), static_cast<size_t>(3 * kVersionsPerFile));
}

// Stops the process's work where the rebuild's first progress event is sent, in the
// middle of its walk, as a kill would: nothing after it runs, nothing more commits.
class StopAtFirstProgress final : public AppHandle {
 public:
  struct Stopped {};
  void emit(std::string_view event, std::string_view payload) override {
    if (event == kArchiveRebuildProgressEvent && !nlohmann::json::parse(payload).value("done", true)) throw Stopped{};
  }
};

TEST_F(ArchiveRepairTest, ARebuildStoppedInItsWalkLeavesAnIncompleteArchiveTheStartRebuilds) {
  constexpr int kManyFiles = kArchiveRebuildProgressEvery + 20;
  for (int f = 0; f < kManyFiles; ++f) {
    write_doc(make_doc("d1", "frame-" + std::to_string(f) + ".psd",
                       {make_version("w" + std::to_string(f), kRepairMorning + static_cast<uint64_t>(f))}));
  }
  ASSERT_TRUE(archive_catalog_rebuild(*state_).ok());
  EXPECT_FALSE(*timeline_archive_is_incomplete(*state_));

  state_->services->events = std::make_shared<StopAtFirstProgress>();
  EXPECT_THROW((void)archive_catalog_rebuild(*state_), StopAtFirstProgress::Stopped);
  // The next process: the archive lock the stopped holder left is not its own.
  state_->services->events = events_;
  state_->services->provide(std::make_shared<ArchiveLock>());
  // The emptied archive says it is not whole, and that a rebuild did not end.
  auto incomplete = timeline_archive_is_incomplete(*state_);
  ASSERT_TRUE(incomplete.ok()) << incomplete.error().message;
  EXPECT_TRUE(*incomplete);
  EXPECT_TRUE(*archive_rebuild_was_interrupted(*state_));
  auto page = timeline_archive_query_page(*state_, everything());
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->partial);

  // The start finishes it.
  archive_rebuild_finish_interrupted(*state_);
  EXPECT_FALSE(*timeline_archive_is_incomplete(*state_));
  EXPECT_FALSE(*archive_rebuild_was_interrupted(*state_));
  page = timeline_archive_query_page(*state_, everything());
  ASSERT_TRUE(page.ok());
  EXPECT_FALSE(page->partial);
  EXPECT_EQ(page->rows.size(), static_cast<size_t>(kManyFiles));
}

}  // namespace
}  // namespace kelvo::archive
