// The activity catalogue's upkeep, one file at a time, on the catalogue's parts under
// a real data root (local time UTC).
#include "archive/activity_catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <string>
#include <vector>

#include "archive/catalog_lock.h"
#include "archive/catalog_part_summary.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_print.h"
#include "archive_sync_fixture.h"
#include "base/utf8.h"
#include "support/scoped_time_zone.h"

namespace kelvo::archive {
namespace {

// Two spellings of one name: two files, each with a part of its own.
const std::string kComposed = "caf\xC3\xA9.psd";
const std::string kDecomposed = "cafe\xCC\x81.psd";

// 2025-03-09T07:00:00Z and times after it.
constexpr uint64_t kCatalogMorning = 1741503600000;
constexpr uint64_t kCatalogHour = 3600000;
constexpr uint64_t kCatalogDay = 24 * kCatalogHour;

class ActivityCatalogTest : public testing::ArchiveSyncTest {
 protected:
  void sync(const history::LocalHistory& doc) {
    auto synced = archive_catalog_sync_file(*state_, doc);
    ASSERT_TRUE(synced.ok()) << synced.error().message;
  }
};

TEST_F(ActivityCatalogTest, VersionsOfOneDayListTheFileOnceAndCountEachPeriod) {
  auto doc = make_doc("d1", "a.psd",
                      {make_version("v1", kCatalogMorning), make_version("v2", kCatalogMorning + 10), make_version("v3", kCatalogMorning + kCatalogHour)});
  doc.versions[1].pinned = true;
  sync(doc);
  const auto c = catalog();
  EXPECT_EQ(c.day_files.at("2025-03-09"), (std::vector<history::DayFileRef>{{"d1", "a.psd"}}));
  EXPECT_EQ(c.years.at("2025"), (history::PeriodRollup{3, 1, kCatalogMorning, kCatalogMorning + kCatalogHour}));
  EXPECT_EQ(c.months.at("2025-03").version_count, 3u);
  EXPECT_EQ(c.days.at("2025-03-09").annotated_count, 1u);
  EXPECT_EQ(c.hours.at("2025-03-09T07"), (history::PeriodRollup{2, 1, kCatalogMorning, kCatalogMorning + 10}));
  EXPECT_EQ(c.hours.at("2025-03-09T08").version_count, 1u);
  EXPECT_EQ(c.file_versions.at(history::archive_catalog_file_key("d1", "a.psd")),
            (std::vector<history::CatalogVersionStub>{{"v1", kCatalogMorning, false}, {"v2", kCatalogMorning + 10, true},
                                                      {"v3", kCatalogMorning + kCatalogHour, false}}));
  EXPECT_EQ(catalog_part("d1", "a.psd").updated_at_ms, static_cast<uint64_t>(1'765'000'000'000))
      << "the services' clock";
}

TEST_F(ActivityCatalogTest, ResyncKeepsCountsAndEachSpellingKeepsAPartOfItsOwn) {
  auto a = make_doc("d1", kComposed, {make_version("a1", kCatalogMorning)});
  a.versions[0].note = "kept";
  auto b = make_doc("d1", kDecomposed, {make_version("b1", kCatalogMorning + 5)});
  b.versions[0].pinned = true;
  sync(a);
  sync(b);
  sync(a);
  ASSERT_NE(history::archive_catalog_part_rel("d1", kComposed), history::archive_catalog_part_rel("d1", kDecomposed))
      << "two spellings are two files, each with its own part";
  const auto c = catalog_part("d1", kComposed);
  EXPECT_EQ(c.days.at("2025-03-09"), (history::PeriodRollup{1, 1, kCatalogMorning, kCatalogMorning}))
      << "syncing a file again counts its versions once";
  EXPECT_EQ(c.day_files.at("2025-03-09"), (std::vector<history::DayFileRef>{{"d1", kComposed}}));
  ASSERT_EQ(c.annotated.size(), 1u);
  EXPECT_EQ(c.annotated[0].version_id, "a1");
  const auto d = catalog_part("d1", kDecomposed);
  EXPECT_EQ(d.days.at("2025-03-09"), (history::PeriodRollup{1, 1, kCatalogMorning + 5, kCatalogMorning + 5}));
  EXPECT_EQ(d.day_files.at("2025-03-09"), (std::vector<history::DayFileRef>{{"d1", kDecomposed}}));
  ASSERT_EQ(d.annotated.size(), 1u);
  EXPECT_EQ(d.annotated[0].version_id, "b1");
}

TEST_F(ActivityCatalogTest, RemovedVersionLowersItsPeriodsAndDropsEmptyOnes) {
  auto a = make_doc("d1", kComposed,
                    {make_version("a1", kCatalogMorning), make_version("a3", kCatalogMorning + 20),
                     make_version("a2", kCatalogMorning + kCatalogDay)});
  auto b = make_doc("d1", kDecomposed, {make_version("b1", kCatalogMorning + 30)});
  sync(a);
  sync(b);
  a.versions.erase(a.versions.begin());  // a1, the day's earliest
  sync(a);
  const auto c = catalog_part("d1", kComposed);
  EXPECT_EQ(c.days.at("2025-03-09"), (history::PeriodRollup{1, 0, kCatalogMorning + 20, kCatalogMorning + 20}))
      << "a part of one file counts what the file holds";
  EXPECT_EQ(c.days.at("2025-03-10").version_count, 1u);
  EXPECT_EQ(c.months.at("2025-03").version_count, 2u);
  EXPECT_EQ(c.day_files.at("2025-03-09"), (std::vector<history::DayFileRef>{{"d1", kComposed}}));
  EXPECT_EQ(catalog_part("d1", kDecomposed).days.at("2025-03-09").version_count, 1u) << "another file's part is left";

  a.versions.erase(a.versions.begin());  // a3: the day holds none of the file's versions now
  sync(a);
  const auto after = catalog_part("d1", kComposed);
  EXPECT_FALSE(after.days.contains("2025-03-09"));
  EXPECT_FALSE(after.hours.contains("2025-03-09T07"));
  EXPECT_FALSE(after.day_files.contains("2025-03-09"));
  EXPECT_EQ(after.years.at("2025").version_count, 1u);

  a.versions.clear();
  sync(a);
  EXPECT_FALSE(std::filesystem::exists(data_file(history::archive_catalog_part_rel("d1", kComposed))))
      << "a part that lists no file any more is removed";
  EXPECT_TRUE(std::filesystem::exists(data_file(history::archive_catalog_part_rel("d1", kDecomposed))));
}

TEST_F(ActivityCatalogTest, AnnotatedRowsFollowTheCataloguesRule) {
  struct Case {
    const char* name;
    bool pinned;
    std::string note;
    std::vector<std::string> tags;
    bool annotated;
  };
  const std::vector<Case> cases = {
      {"plain", false, "", {}, false},
      {"spaces-only tag", false, "", {"   "}, false},
      {"blank note", false, " \n", {}, false},
      {"pinned", true, "", {}, true},
      {"note", false, " hello ", {}, true},
      {"tag", false, "", {"", "final"}, true},
  };
  std::vector<history::LocalHistoryVersion> versions;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto v = make_version(cases[i].name, kCatalogMorning + i);
    v.pinned = cases[i].pinned;
    v.note = cases[i].note;
    v.tags = cases[i].tags;
    versions.push_back(v);
  }
  sync(make_doc("d1", "a.psd", versions));
  const auto c = catalog();
  const auto& stubs = c.file_versions.at(history::archive_catalog_file_key("d1", "a.psd"));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(stubs[i].annotated, cases[i].annotated);
    const bool has_row = std::any_of(c.annotated.begin(), c.annotated.end(),
                                     [&](const auto& row) { return row.version_id == cases[i].name; });
    EXPECT_EQ(has_row, cases[i].annotated);
  }
  EXPECT_EQ(c.days.at("2025-03-09").annotated_count, 3u);
  EXPECT_EQ(c.annotated.front().note_preview, "") << "pinned without a note";
  EXPECT_EQ(c.annotated[1].note_preview, "hello") << "trimmed";
}

TEST_F(ActivityCatalogTest, NotePreviewIsCutOnACharacterBoundaryAndEmptyMembersAreLeftOut) {
  auto noted = make_version("noted", kCatalogMorning);
  noted.note = std::string(79, 'x') + "한글한글";  // a cut at 80 bytes would split a character
  noted.thumb_rel = "History/local/d1/a.psd/noted.thumb.png";
  auto pinned = make_version("pinned", kCatalogMorning + 1);
  pinned.pinned = true;
  sync(make_doc("d1", "a.psd", {noted, pinned}));
  const auto c = catalog();
  ASSERT_EQ(c.annotated.size(), 2u);
  EXPECT_EQ(c.annotated[0].note_preview, std::string(79, 'x'));
  EXPECT_TRUE(c.annotated[0].has_thumb);
  const std::string text = read_text(data_file(history::archive_catalog_part_rel("d1", "a.psd")));
  EXPECT_NE(text.find("\"notePreview\": \"" + std::string(79, 'x') + "\""), std::string::npos);
  EXPECT_EQ(text.find("\"tags\""), std::string::npos) << "no row has tags";
  EXPECT_NE(text.find("d1\\u0000a.psd"), std::string::npos) << "the file key's separator";
}

TEST_F(ActivityCatalogTest, BumpSaturatesAndRemoveFloorsAtZero) {
  std::map<std::string, history::PeriodRollup> periods;
  periods["k"] = {4294967295u, 0, 5, 9};
  archive_catalog_bump_period(periods, "k", 1, true, CatalogDirection::add);
  EXPECT_EQ(periods["k"], (history::PeriodRollup{4294967295u, 1, 1, 9}));
  periods["z"] = {2, 0, 1, 2};
  archive_catalog_bump_period(periods, "z", 1, true, CatalogDirection::remove);
  EXPECT_EQ(periods["z"], (history::PeriodRollup{1, 0, 1, 2}));
  archive_catalog_bump_period(periods, "z", 1, false, CatalogDirection::remove);
  EXPECT_FALSE(periods.contains("z"));
  archive_catalog_bump_period(periods, "missing", 1, false, CatalogDirection::remove);
  EXPECT_FALSE(periods.contains("missing"));
}

TEST_F(ActivityCatalogTest, SeveralFilesInOneSyncLeaveTheCatalogueOneSyncAfterTheOtherWould) {
  auto a = make_doc("d1", "a.psd", {make_version("a1", kCatalogMorning)});
  auto b = make_doc("d1", "b.psd", {make_version("b1", kCatalogMorning + 5)});
  auto c = make_doc("d2", "c.psd", {make_version("c1", kCatalogMorning + kCatalogDay)});
  sync(a);
  sync(b);
  auto a2 = a;
  a2.versions.push_back(make_version("a2", kCatalogMorning + kCatalogHour));
  a2.versions[0].pinned = true;
  auto b2 = b;
  b2.versions.clear();  // its history emptied
  // One sync after the other...
  sync(b2);
  sync(a2);
  sync(c);
  const auto one_by_one = catalog();
  // ...and the same documents at once, from the same start (b given twice: its last counts).
  std::filesystem::remove_all(data_file(history::kArchiveActivityCatalogPartsRel));
  sync(a);
  sync(b);
  ASSERT_TRUE(archive_catalog_sync_files(*state_, {&b, &b2, &a2, &c}).ok());
  const auto at_once = catalog();
  EXPECT_EQ(at_once.years, one_by_one.years);
  EXPECT_EQ(at_once.months, one_by_one.months);
  EXPECT_EQ(at_once.days, one_by_one.days);
  EXPECT_EQ(at_once.hours, one_by_one.hours);
  EXPECT_EQ(at_once.day_files, one_by_one.day_files);
  EXPECT_EQ(at_once.annotated, one_by_one.annotated);
  EXPECT_EQ(at_once.file_versions, one_by_one.file_versions);
}

TEST_F(ActivityCatalogTest, SyncsOfDifferentFilesAtOnceLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::vector<std::thread> syncs;
  for (int t = 0; t < kThreads; ++t) {
    syncs.emplace_back([this, t] {
      auto doc = make_doc("d1", "f" + std::to_string(t) + ".psd", {});
      for (int r = 0; r < kRounds; ++r) {
        doc.versions.push_back(make_version("t" + std::to_string(t) + "r" + std::to_string(r), kCatalogMorning + r));
        EXPECT_TRUE(archive_catalog_sync_file(*state_, doc).ok());
      }
    });
  }
  for (auto& s : syncs) s.join();
  const auto c = catalog();
  EXPECT_EQ(c.file_versions.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(c.days.at("2025-03-09").version_count, static_cast<uint32_t>(kThreads * kRounds));
}

TEST_F(ActivityCatalogTest, AHolderThatEndsAbnormallyPoisonsTheLockForGood) {
  // In a child process: the poisoned mark lasts for the rest of the process.
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      auto guard = archive_catalog_lock(root());
      if (!guard.ok()) ::_exit(10);
      throw std::runtime_error("a fault while the catalogue is held");
    } catch (const std::runtime_error&) {
    }
    auto synced = archive_catalog_sync_file(*state_, make_doc("d1", "a.psd", {make_version("a1", kCatalogMorning)}));
    if (synced.ok() || synced.error().message != "catalog lock poisoned") ::_exit(11);
    ::_exit(std::filesystem::exists(data_file(history::kArchiveActivityCatalogPartsRel)) ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // This process's lock is untouched.
  sync(make_doc("d1", "a.psd", {make_version("a1", kCatalogMorning)}));
}

TEST_F(ActivityCatalogTest, UnparsableCatalogueIsReplacedByTheNextSync) {
  ASSERT_TRUE(write_file_atomic_at(data_file(history::archive_catalog_part_rel("d1", "a.psd")), "{broken").ok());
  sync(make_doc("d1", "a.psd", {make_version("a1", kCatalogMorning)}));
  const auto c = catalog();
  EXPECT_EQ(c.file_versions.size(), 1u);
  EXPECT_EQ(c.days.at("2025-03-09").version_count, 1u);
}

TEST_F(ActivityCatalogTest, ASyncRewritesOnlyThePartsOfItsFiles) {
  sync(make_doc("d1", "a.psd", {make_version("a1", kCatalogMorning)}));
  sync(make_doc("d1", "b.psd", {make_version("b1", kCatalogMorning)}));
  const auto b_part = data_file(history::archive_catalog_part_rel("d1", "b.psd"));
  struct stat before {};
  ASSERT_EQ(::stat(b_part.c_str(), &before), 0);
  sync(make_doc("d1", "a.psd", {make_version("a1", kCatalogMorning), make_version("a2", kCatalogMorning + 1)}));
  struct stat after {};
  ASSERT_EQ(::stat(b_part.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "another file's part is never written again";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(catalog_part("d1", "a.psd").days.at("2025-03-09").version_count, 2u);
  EXPECT_EQ(catalog().days.at("2025-03-09").version_count, 3u);
}

TEST_F(ActivityCatalogTest, AnOlderDataRootsWholeCatalogueIsSplitIntoPartsAtTheFirstSync) {
  // The whole file an older build kept: a (annotated, with its note), b, and c, whose
  // part a split stopped half-way already wrote (its entries there win).
  history::ArchiveActivityCatalog whole;
  whole.days["2025-03-09"] = {4, 1, kCatalogMorning, kCatalogMorning + 3};
  whole.day_files["2025-03-09"] = {{"d1", "a.psd"}, {"d1", "b.psd"}, {"d2", "c.psd"}};
  whole.annotated.push_back({"d1", "a.psd", "a2", kCatalogMorning + 1, "kept note", {"final"}, false, true});
  whole.file_versions[history::archive_catalog_file_key("d1", "a.psd")] = {{"a1", kCatalogMorning, false},
                                                                            {"a2", kCatalogMorning + 1, true}};
  whole.file_versions[history::archive_catalog_file_key("d1", "b.psd")] = {{"b1", kCatalogMorning + 2, false}};
  whole.file_versions[history::archive_catalog_file_key("d2", "c.psd")] = {{"c_old", kCatalogMorning + 3, false}};
  ASSERT_TRUE(write_file_atomic_at(data_file(history::kArchiveActivityCatalogRel), kit::to_json_pretty(whole)).ok());
  sync(make_doc("d2", "c.psd", {make_version("c_new", kCatalogMorning + kCatalogDay)}));
  ASSERT_TRUE(write_file_atomic_at(data_file(history::kArchiveActivityCatalogRel), kit::to_json_pretty(whole)).ok());

  sync(make_doc("d3", "new.psd", {make_version("n1", kCatalogMorning)}));
  EXPECT_FALSE(std::filesystem::exists(data_file(history::kArchiveActivityCatalogRel))) << "split, then removed";
  const auto a = catalog_part("d1", "a.psd");
  EXPECT_EQ(a.file_versions.at(history::archive_catalog_file_key("d1", "a.psd")),
            whole.file_versions.at(history::archive_catalog_file_key("d1", "a.psd")));
  EXPECT_EQ(a.days.at("2025-03-09"), (history::PeriodRollup{2, 1, kCatalogMorning, kCatalogMorning + 1}));
  EXPECT_EQ(a.day_files.at("2025-03-09"), (std::vector<history::DayFileRef>{{"d1", "a.psd"}}));
  EXPECT_EQ(a.annotated, whole.annotated) << "the row as the whole file had it, note and tags";
  EXPECT_EQ(catalog_part("d1", "b.psd").file_versions.at(history::archive_catalog_file_key("d1", "b.psd")).at(0).version_id,
            "b1");
  EXPECT_EQ(catalog_part("d2", "c.psd").file_versions.at(history::archive_catalog_file_key("d2", "c.psd")).at(0).version_id,
            "c_new");
  const auto all = catalog();
  EXPECT_EQ(all.file_versions.size(), 4u);
  EXPECT_EQ(all.days.at("2025-03-09").version_count, 4u) << "a1, a2, b1 and n1";
}

// A long file's part followed by the journal of its syncs since the part was written.
class CatalogJournalTest : public ActivityCatalogTest {
 protected:
  static constexpr size_t kLong = 1200;
  // A file of kLong versions, one a minute, newest first, a few of them annotated.
  static history::LocalHistory long_doc(const std::string& name) {
    std::vector<history::LocalHistoryVersion> versions;
    for (size_t i = kLong; i-- > 0;) {
      versions.push_back(make_version(name + "_v" + std::to_string(i), kCatalogMorning + i * 60000));
      if (i % 97 == 0) versions.back().note = "checked";
    }
    return make_doc("d1", name, versions);
  }
  // One more save of `doc`, newest first, synced by its changes.
  void save_one_more(history::LocalHistory& doc, size_t n) {
    auto v = make_version(doc.file_name + "_n" + std::to_string(n), kCatalogMorning + (kLong + n) * 60000);
    doc.versions.insert(doc.versions.begin(), v);
    sync_changes(doc, {.written_version_ids = {v.id}});
  }
  void sync_changes(const history::LocalHistory& doc, const history::HistoryDocumentChanges& changes) {
    auto synced = archive_catalog_sync_file_changes(*state_, doc, changes);
    ASSERT_TRUE(synced.ok()) << synced.error().message;
  }
  std::filesystem::path part_file(const std::string& name) const {
    return data_file(history::archive_catalog_part_rel("d1", name));
  }
  std::filesystem::path journal_file(const std::string& name) const {
    return history::archive_catalog_journal_path(part_file(name));
  }
  size_t journal_lines(const std::string& name) const {
    auto text = read_file_capped_at(journal_file(name), size_t{64} << 20);
    return text.ok() ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
  // The part as read from disk by a fresh process (no snapshot kept).
  history::ArchiveActivityCatalog part_from_disk(const std::string& name) const {
    history::archive_catalog_cache_drop();
    return catalog_part("d1", name);
  }
  // The part a sync of `doc` makes when the file had none: counted afresh from the
  // document alone (a whole sync over an existing part takes its stubs out first, and
  // so keeps whatever its periods counted besides).
  history::ArchiveActivityCatalog part_made_afresh(const history::LocalHistory& doc) {
    EXPECT_TRUE(history::remove_archive_catalog_file(root(), history::archive_catalog_part_rel("d1", doc.file_name)).ok());
    sync(doc);
    return part_from_disk(doc.file_name);
  }
  // The part a whole sync of `doc` leaves (after which it is read from disk again).
  history::ArchiveActivityCatalog part_after_whole_sync(const history::LocalHistory& doc) {
    sync(doc);
    return part_from_disk(doc.file_name);
  }
};

// Each sync of a long file appends one line and leaves the part's file alone; read back
// from disk, the part is what a whole sync of the document leaves, entry for entry.
TEST_F(CatalogJournalTest, ALongFilesSyncsAreAppendedAndReadBackAsAWholeSyncLeavesThePart) {
  auto doc = long_doc("long.psd");
  sync(doc);
  EXPECT_EQ(journal_lines("long.psd"), 1u) << "a long part is written with its journal begun";
  struct stat before {};
  ASSERT_EQ(::stat(part_file("long.psd").c_str(), &before), 0);
  for (size_t n = 0; n < 5; ++n) save_one_more(doc, n);
  // A written version that moves to another hour and day, one added below the newest,
  // and two added next to each other as the oldest.
  doc.versions[300].timestamp_ms += kCatalogDay + kCatalogHour;
  auto inserted = make_version("long.psd_between", doc.versions[2].timestamp_ms - 1);
  doc.versions.insert(doc.versions.begin() + 3, inserted);
  auto older = make_version("long.psd_older", doc.versions.back().timestamp_ms - 60000);
  auto oldest = make_version("long.psd_oldest", older.timestamp_ms - 60000);
  doc.versions.push_back(older);
  doc.versions.push_back(oldest);
  sync_changes(doc, {.written_version_ids = {oldest.id, doc.versions[301].id, inserted.id, older.id}});
  EXPECT_EQ(journal_lines("long.psd"), 7u);
  struct stat after {};
  ASSERT_EQ(::stat(part_file("long.psd").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the part's file is not written again";
  EXPECT_EQ(after.st_size, before.st_size);

  const auto kept = catalog_part("d1", "long.psd");
  const auto read = part_from_disk("long.psd");
  EXPECT_EQ(read, kept) << "the snapshot kept after the appends is what the files say";
  EXPECT_EQ(read.file_versions.at(history::archive_catalog_file_key("d1", "long.psd")).size(), kLong + 8);
  EXPECT_EQ(read, part_after_whole_sync(doc));
  EXPECT_EQ(read, part_made_afresh(doc)) << "every period counted as the document alone counts it";
}

// A part written whole since its journal began (as an older build writes it, knowing no
// journal) is read alone: the journal names another file. The next sync writes the part
// whole and begins the journal afresh.
TEST_F(CatalogJournalTest, AJournalOfAnotherPartFileIsIgnoredAndTheNextSyncWritesThePartWhole) {
  auto doc = long_doc("older.psd");
  sync(doc);
  const auto as_written = part_from_disk("older.psd");
  save_one_more(doc, 0);
  save_one_more(doc, 1);
  // An older build's whole write of the part as it read it (without the journal's lines).
  auto older = as_written;
  older.updated_at_ms += 1;
  ASSERT_TRUE(write_file_atomic_at(part_file("older.psd"), kit::to_json_pretty(older)).ok());
  EXPECT_EQ(part_from_disk("older.psd"), older);

  save_one_more(doc, 2);  // the part no longer holds the document as loaded: replaced whole
  EXPECT_EQ(journal_lines("older.psd"), 1u);
  EXPECT_EQ(part_from_disk("older.psd"), part_after_whole_sync(doc));
}

// A line cut off (an append that stopped half-way) is skipped, and nothing is appended
// after it: the next sync writes the part whole.
TEST_F(CatalogJournalTest, ALineCutOffIsSkippedAndNeverJoined) {
  auto doc = long_doc("cut.psd");
  sync(doc);
  save_one_more(doc, 0);
  const auto whole_lines = part_from_disk("cut.psd");
  {
    std::FILE* f = std::fopen(journal_file("cut.psd").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("{\"updatedAtMs\":1,\"fileKey\":\"d1", f);
    std::fclose(f);
  }
  EXPECT_EQ(part_from_disk("cut.psd"), whole_lines);
  save_one_more(doc, 1);
  EXPECT_EQ(journal_lines("cut.psd"), 1u) << "written whole, the journal begun again";
  EXPECT_EQ(part_from_disk("cut.psd"), part_after_whole_sync(doc));
}

// A snapshot a reader holds is never changed by a later sync: only a part no one else
// holds is changed in place.
TEST_F(CatalogJournalTest, ASnapshotAReaderHoldsStaysAsItWasRead) {
  auto doc = long_doc("held.psd");
  sync(doc);
  save_one_more(doc, 0);
  auto held = history::load_archive_catalog_file(root(), history::archive_catalog_part_rel("d1", "held.psd"));
  ASSERT_TRUE(held.ok());
  const history::ArchiveActivityCatalog copy = **held;
  save_one_more(doc, 1);
  save_one_more(doc, 2);
  EXPECT_EQ(**held, copy);
  const auto key = history::archive_catalog_file_key("d1", "held.psd");
  EXPECT_EQ(catalog_part("d1", "held.psd").file_versions.at(key).size(), kLong + 3);
  EXPECT_EQ(part_from_disk("held.psd").file_versions.at(key).size(), kLong + 3);
}

// Removing a part removes its journal too, so a part written later never meets it.
TEST_F(CatalogJournalTest, RemovingAPartRemovesItsJournal) {
  auto doc = long_doc("gone.psd");
  sync(doc);
  save_one_more(doc, 0);
  ASSERT_TRUE(std::filesystem::exists(journal_file("gone.psd")));
  sync(make_doc("d1", "gone.psd", {}));
  EXPECT_FALSE(std::filesystem::exists(part_file("gone.psd")));
  EXPECT_FALSE(std::filesystem::exists(journal_file("gone.psd")));
}

// A long file's part known by its summary: the saves that put a new version at the
// front file it from the summary alone (a line in the part's journal, the part's stubs
// never read), and the part read back is what a whole sync of the document leaves.
class CatalogPartSummaryTest : public CatalogJournalTest {
 protected:
  std::filesystem::path document_file(const history::LocalHistory& doc) const {
    return data_file(history::local_history_rel_path(doc.drive_id, doc.file_name));
  }
  // A save that wrote the document at its path and told the catalogue at once.
  void save_and_sync(const history::LocalHistory& doc, std::vector<std::string> written) {
    write_doc(doc);
    history::HistoryDocumentChanges changes{.written_version_ids = std::move(written)};
    changes.written_at_current_path = true;
    sync_changes(doc, changes);
  }
  // A save of `v` at the front, its document written and the part told from the
  // summary: whether it was filed so.
  bool save_from_summary(history::LocalHistory& doc, const history::LocalHistoryVersion& v) {
    const std::optional<history::HistoryDocumentStamp> before = history::history_document_stamp_at(document_file(doc));
    EXPECT_TRUE(before.has_value());
    const std::string front = doc.versions.front().id;
    doc.versions.insert(doc.versions.begin(), v);
    write_doc(doc);
    auto filed = archive_catalog_add_front_from_summary(*state_, history::local_history_head(doc), v, front, *before);
    EXPECT_TRUE(filed.ok());
    return filed.ok() && *filed;
  }
  std::string text_of(const std::filesystem::path& path) const {
    auto text = read_file_capped_at(path, size_t{64} << 20);
    return text.ok() ? *text : std::string();
  }
};

TEST_F(CatalogPartSummaryTest, NewVersionsAtTheFrontAreFiledFromTheSummaryAsAWholeSyncFilesThem) {
  auto doc = long_doc("fast.psd");
  save_and_sync(doc, {});
  ASSERT_TRUE(std::filesystem::exists(archive_catalog_part_summary_path(part_file("fast.psd"))));
  const uint64_t front = doc.versions.front().timestamp_ms;
  struct stat before {};
  ASSERT_EQ(::stat(part_file("fast.psd").c_str(), &before), 0);
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    auto v = make_version("fast.psd_f" + std::to_string(n), front + n * 1000);
    v.content_hash = std::string(64, 'A' + static_cast<char>(n));
    ASSERT_TRUE(save_from_summary(doc, v));
  }
  EXPECT_EQ(journal_lines("fast.psd"), 4u);
  struct stat after {};
  ASSERT_EQ(::stat(part_file("fast.psd").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the part's file is not written again";
  const auto read = part_from_disk("fast.psd");
  EXPECT_EQ(read.file_versions.at(history::archive_catalog_file_key("d1", "fast.psd")).size(), kLong + 3);
  EXPECT_EQ(read, part_made_afresh(doc));
}

// The first version of a new hour, day, month or year (a period past every one the
// part holds, so with no entry yet) is filed from the summary as well, and the part
// read back is what a whole sync leaves.
TEST_F(CatalogPartSummaryTest, TheFirstVersionOfANewPeriodIsFiledFromTheSummary) {
  auto doc = long_doc("periods.psd");
  save_and_sync(doc, {});
  const uint64_t front = doc.versions.front().timestamp_ms;
  // The front is on 2025-03-10 (UTC): the next hour, another version in it, the next
  // day, the next month (April), then the next year.
  const uint64_t laters[] = {kCatalogHour, kCatalogHour + 60000, kCatalogDay, 30 * kCatalogDay, 300 * kCatalogDay};
  uint64_t n = 0;
  for (const uint64_t later : laters) {
    SCOPED_TRACE(later);
    auto v = make_version("periods.psd_p" + std::to_string(++n), front + later);
    v.content_hash = std::string(64, 'a' + static_cast<char>(n));
    ASSERT_TRUE(save_from_summary(doc, v));
  }
  const auto read = part_from_disk("periods.psd");
  EXPECT_EQ(read.file_versions.at(history::archive_catalog_file_key("d1", "periods.psd")).size(), kLong + 5);
  EXPECT_EQ(read.years.size(), 2u);
  EXPECT_EQ(read, part_made_afresh(doc));
}

// A summary written in another zone than its front's entries were filed in names a
// front hour the part holds no entry under yet: a save in that hour is filed there,
// and the summary's greatest hour is that hour now (so a later key is past every one
// only when it is past it).
TEST_F(CatalogPartSummaryTest, AFrontHourFiledFromTheSummaryIsThePartsGreatestAfter) {
  auto doc = long_doc("zones.psd");
  save_and_sync(doc, {});
  const uint64_t front = doc.versions.front().timestamp_ms;
  const kelvo::testing::ScopedTimeZone ahead("KST-9");
  // An older version written again, in KST, its entries unchanged (the day before, in
  // both zones): the front's entries stay as filed (in UTC) and the summary is written
  // again with the front's KST keys.
  history::LocalHistoryVersion& older = doc.versions[kLong - 2];
  older.size_bytes += 1;
  save_and_sync(doc, {older.id});
  const std::optional<PeriodKeys> keys = timeline_period_keys(static_cast<int64_t>(front + 1000));
  ASSERT_TRUE(keys.has_value());
  const std::string summary_before = text_of(archive_catalog_part_summary_path(part_file("zones.psd")));
  ASSERT_NE(summary_before.find("\"hour\":\"" + keys->hour + "\""), std::string::npos) << summary_before;
  ASSERT_EQ(summary_before.find("\"latestHour\":\"" + keys->hour + "\""), std::string::npos)
      << "the part holds no entry under the front's KST hour yet";
  auto v = make_version("zones.psd_k", front + 1000);
  v.content_hash = std::string(64, 'k');
  ASSERT_TRUE(save_from_summary(doc, v));
  const std::string summary = text_of(archive_catalog_part_summary_path(part_file("zones.psd")));
  EXPECT_NE(summary.find("\"latestHour\":\"" + keys->hour + "\""), std::string::npos) << summary;
  const auto read = part_from_disk("zones.psd");
  ASSERT_TRUE(read.hours.contains(keys->hour));
  EXPECT_EQ(read.hours.at(keys->hour).version_count, 1u);
}

TEST_F(CatalogPartSummaryTest, WhatTheSummaryCannotSpeakForIsLeftToAWholeSync) {
  struct Case {
    const char* what;
    // Run after the summary is made; gives the version to file.
    std::function<history::LocalHistoryVersion(CatalogPartSummaryTest&, history::LocalHistory&)> change;
    bool front_known = true;  // the save names the summary's front as its document's
    const char* zone = nullptr;  // the local zone of the save, when not the summary's
  };
  const auto next = [](const history::LocalHistory& doc, uint64_t later) {
    return make_version(doc.file_name + "_x", doc.versions.front().timestamp_ms + later);
  };
  const std::vector<Case> cases = {
      {"a version under an hour key older than the front's (after a change of zone)",
       [&](CatalogPartSummaryTest&, history::LocalHistory& doc) { return next(doc, 1000); }, true, "UTC+3"},
      {"an annotated version",
       [&](CatalogPartSummaryTest&, history::LocalHistory& doc) {
         auto v = next(doc, 1000);
         v.pinned = true;
         return v;
       }},
      {"a version not newer than the front",
       [&](CatalogPartSummaryTest&, history::LocalHistory& doc) { return next(doc, 0); }},
      {"the part synced since by a sync that made no summary",
       [&](CatalogPartSummaryTest&, history::LocalHistory& doc) {
         sync(doc);
         return next(doc, 1000);
       }},
      {"the document saved since without its sync",
       [&](CatalogPartSummaryTest&, history::LocalHistory& doc) {
         doc.versions.front().note = "edited";
         write_doc(doc);
         return next(doc, 1000);
       }},
      {"another front", [&](CatalogPartSummaryTest&, history::LocalHistory& doc) { return next(doc, 1000); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto doc = long_doc(std::string("case ") + c.what);
    save_and_sync(doc, {});
    const std::optional<history::HistoryDocumentStamp> before = history::history_document_stamp_at(document_file(doc));
    ASSERT_TRUE(before.has_value());
    const std::string front = doc.versions.front().id;
    const history::LocalHistoryVersion v = c.change(*this, doc);
    const std::string part = text_of(part_file(doc.file_name));
    const std::string journal = text_of(journal_file(doc.file_name));
    std::optional<kelvo::testing::ScopedTimeZone> zone;
    if (c.zone) zone.emplace(c.zone);
    auto filed = archive_catalog_add_front_from_summary(*state_, history::local_history_head(doc), v,
                                                         c.front_known ? front : doc.versions.back().id,
                                                         *history::history_document_stamp_at(document_file(doc)));
    zone.reset();
    ASSERT_TRUE(filed.ok());
    EXPECT_FALSE(*filed);
    EXPECT_EQ(text_of(part_file(doc.file_name)), part);
    EXPECT_EQ(text_of(journal_file(doc.file_name)), journal);
    (void)before;
  }
}

}  // namespace
}  // namespace kelvo::archive
