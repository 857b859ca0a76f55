// The activity log: its file form, the repairs made while loading, the limits, the
// removals, the command bodies and concurrent writers.
#include "activity/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "activity/activity_commands.h"
#include "base/clock.h"
#include "support/diagnostic_log_lines.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/text_match.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Compared byte for byte, so spacing, key order and the missing final newline all count. A default
// nlohmann object sorts its keys and would put "items" before "v".
constexpr const char* kEmptyLogText = "{\n  \"v\": 1,\n  \"items\": []\n}";

fs::path log_path(const fs::path& root) { return root / "Logs" / "activity.json"; }

using testing::inode_of;
using testing::put;
using testing::slurp;

// Finds the files a load has moved aside, by reason ("corrupt" or "oversized"). The process id is
// part of the pattern, so only names made by this process match. A missing folder counts as no
// backups.
std::vector<fs::path> backups(const fs::path& root, const char* reason) {
  if (!fs::exists(root / "Logs")) return {};
  return testing::files_matching(root / "Logs", std::string("activity\\.json\\.") + reason + "\\." +
                                                    std::to_string(::getpid()) + "\\.[0-9]+");
}

// The id is derived from the time alone, so two entries with the same time share an id; tests with
// equal times tell them apart by kind.
ActivityItem entry(uint64_t at, std::string kind, json meta = nullptr) {
  return ActivityItem{"act_" + std::to_string(at) + "_x", at, std::move(kind), std::move(meta)};
}

// Writes the items in the given order without an append, so a test can start from a log that is
// overfull or not sorted by time. A failed ASSERT leaves only this helper, and the calling test
// goes on.
void store(const fs::path& root, std::vector<ActivityItem> items, uint32_t v = 1) {
  ASSERT_TRUE(activity_json_write(root, kActivityLogRel, ActivityFile{v, std::move(items)}).ok());
}

// `count` entries stored oldest first, at 1000, 1001, ...
std::vector<ActivityItem> ascending(size_t count) {
  std::vector<ActivityItem> items;
  for (size_t i = 0; i < count; ++i) items.push_back(entry(1000 + i, "test.n", json{{"n", i}}));
  return items;
}

// Reads the file directly, because activity_log_load may repair and rewrite it before the test
// sees it.
json file_json(const fs::path& root) { return json::parse(slurp(log_path(root))); }

std::vector<uint64_t> times_of(const std::vector<ActivityItem>& items) {
  std::vector<uint64_t> t;
  for (const auto& i : items) t.push_back(i.at_ms);
  return t;
}

// The innermost empty array is level 1 and each pass wraps one more around it: depth 3 gives
// [[[]]]. Depth 0 also gives one level.
json nested_arrays(size_t depth) {
  json v = json::array();
  for (size_t i = 1; i < depth; ++i) v = json::array({std::move(v)});
  return v;
}

// Counts what nested_arrays builds by following first elements: [[[]]] gives 3, and a value that
// is no array, such as null, gives 0.
size_t depth_of(const json& v) {
  size_t d = 0;
  const json* p = &v;
  while (p->is_array()) {
    ++d;
    if (p->empty()) break;
    p = &(*p)[0];
  }
  return d;
}

TEST(ActivityLogAppend, MissingFileStartsALogWithTheFirstEntry) {
  testing::TempFolder root;
  // The entry takes its time from the clock, so the test brackets it between two readings instead
  // of expecting one value.
  const uint64_t before = now_ms();
  auto added = activity_log_append(root.path(), "drive.add", json{{"driveId", "d1"}, {"attempt", 2}});
  const uint64_t after = now_ms();
  ASSERT_TRUE(added.ok());
  EXPECT_GE(added->at_ms, before);
  EXPECT_LE(added->at_ms, after);
  // The last part of the id is the log's length with the new entry counted, here 1.
  EXPECT_EQ(added->id, "act_" + std::to_string(added->at_ms) + "_1");
  EXPECT_EQ(added->kind, "drive.add");
  const std::string at = std::to_string(added->at_ms);
  // The entry's own keys keep a fixed order (id, atMs, kind, meta), while the keys inside meta
  // come out sorted: attempt precedes driveId although it was passed second.
  EXPECT_EQ(slurp(log_path(root.path())),
            "{\n"
            "  \"v\": 1,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"act_" + at + "_1\",\n"
            "      \"atMs\": " + at + ",\n"
            "      \"kind\": \"drive.add\",\n"
            "      \"meta\": {\n"
            "        \"attempt\": 2,\n"
            "        \"driveId\": \"d1\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(activity_items_to_json_compact({*added}),
            "[{\"id\":\"act_" + at + "_1\",\"atMs\":" + at +
                ",\"kind\":\"drive.add\",\"meta\":{\"attempt\":2,\"driveId\":\"d1\"}}]");
}

TEST(ActivityLogAppend, ManyEntriesAtOnceKeepTheirIdsDistinctAndOnlyTheNewestFitTheLog) {
  testing::TempFolder root;
  ASSERT_TRUE(activity_log_append(root.path(), "drive.add", json{{"driveId", "d1"}}).ok());
  std::vector<std::pair<std::string, json>> batch;
  // With a limit of 600 this makes f0 to f649 after the earlier entry. 651 entries compete for 600
  // places, so the earlier one and f0 to f49 must go.
  for (size_t n = 0; n < kActivityMaxEntries + 50; ++n)
    batch.emplace_back("history.auto_saved", json{{"fileName", "f" + std::to_string(n)}});
  ASSERT_TRUE(activity_log_append_many(root.path(), batch).ok());
  // The requested limit is above the log's own, so a count of kActivityMaxEntries can only come
  // from the cut of the log.
  auto listed = activity_log_list(root.path(), kActivityMaxEntries + 100);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), kActivityMaxEntries);
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const ActivityItem& item : *listed) {
    ids.insert(item.id);
    // An entry without a fileName, such as the earlier drive.add, would add the empty string,
    // which is how its absence is checked below.
    names.insert(item.meta.value("fileName", std::string()));
  }
  EXPECT_EQ(ids.size(), kActivityMaxEntries);
  // The newest entries of the batch are kept, the oldest ones and the earlier entry go.
  EXPECT_TRUE(names.contains("f" + std::to_string(kActivityMaxEntries + 49)));
  EXPECT_TRUE(names.contains("f50"));
  EXPECT_FALSE(names.contains("f49"));
  EXPECT_FALSE(names.contains(""));
  // An empty batch is a success, not an error.
  EXPECT_TRUE(activity_log_append_many(root.path(), {}).ok());
}

// Listing and loading report a missing file and do not create it; only activity_log_ensure does,
// after which the same list call gives an empty result.
TEST(ActivityLogList, MissingFileIsNotFoundUntilEnsured) {
  testing::TempFolder root;
  auto listed = activity_log_list(root.path(), 10);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind, IoErrorKind::not_found);
  auto loaded = activity_log_load(root.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, IoErrorKind::not_found);
  EXPECT_FALSE(fs::exists(log_path(root.path())));

  ASSERT_TRUE(activity_log_ensure(root.path()).ok());
  EXPECT_EQ(slurp(log_path(root.path())), kEmptyLogText);
  listed = activity_log_list(root.path(), 10);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST(ActivityLogEnsure, LeavesAnExistingFileAlone) {
  testing::TempFolder root;
  put(log_path(root.path()), "not even JSON");
  // Equal bytes alone would not rule out a rewrite. A file replaced by renaming a new one over it
  // would get another inode, so the same inode shows that it was left in place.
  const ino_t inode = inode_of(log_path(root.path()));
  ASSERT_TRUE(activity_log_ensure(root.path()).ok());
  EXPECT_EQ(slurp(log_path(root.path())), "not even JSON");
  EXPECT_EQ(inode_of(log_path(root.path())), inode);
}

// The old form is a bare array with no version around it. Loading it rewrites the file in the
// current form at once. The notice goes to the diagnostic log and not to stderr, because nothing
// was lost.
TEST(ActivityLogLoad, LegacyArrayIsMigrated) {
  {
    testing::TempFolder root;
    put(log_path(root.path()), "[]");
    testing::DiagnosticLogLines diagnostics(root.path());
    ::testing::internal::CaptureStderr();
    auto loaded = activity_log_load(root.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a routine line";
    EXPECT_EQ(diagnostics.text(), "[activity] activity.json legacy array form: migrated (0 items)\n");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->v, 1u);
    EXPECT_TRUE(loaded->items.empty());
    EXPECT_EQ(slurp(log_path(root.path())), kEmptyLogText);
  }
  {
    testing::TempFolder root;
    put(log_path(root.path()),
        R"([{"id": "a", "atMs": 1, "kind": "k.old"}, {"id": "b", "atMs": 9, "kind": "k.new", "meta": [1]}])");
    testing::DiagnosticLogLines diagnostics(root.path());
    ::testing::internal::CaptureStderr();
    auto loaded = activity_log_load(root.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a routine line";
    EXPECT_EQ(diagnostics.text(), "[activity] activity.json legacy array form: migrated (2 items)\n");
    ASSERT_TRUE(loaded.ok());
    // Migration does not sort: the older entry stays first, as it was in the array.
    EXPECT_EQ(times_of(loaded->items), (std::vector<uint64_t>{1, 9})) << "stored order kept";
    json on_disk = file_json(root.path());
    EXPECT_EQ(on_disk["v"], 1);
    EXPECT_EQ(on_disk["items"][0]["id"], "a");
    // The old entry had no meta at all; it is written back as an explicit null.
    EXPECT_TRUE(on_disk["items"][0]["meta"].is_null());
    EXPECT_EQ(on_disk["items"][1]["meta"], json::array({1}));
  }
}

TEST(ActivityLogLoad, UnreadableFileIsMovedAsideAndReset) {
  // In order: no version, no items, no JSON, an empty file, text after the document, an entry
  // without kind, a negative time, a fractional time, a key given twice in an entry, and one given
  // twice at the top. One bad entry is enough to set the whole file aside.
  const char* cases[] = {
      R"({"items": []})",
      R"({"v": 1})",
      "not JSON",
      "",
      R"({"v": 1, "items": []} [])",
      R"({"v": 1, "items": [{"id": "a", "atMs": 1}]})",
      R"({"v": 1, "items": [{"id": "a", "atMs": -1, "kind": "k"}]})",
      R"({"v": 1, "items": [{"id": "a", "atMs": 1.5, "kind": "k"}]})",
      R"({"v": 1, "items": [{"id": "a", "id": "b", "atMs": 1, "kind": "k"}]})",
      R"({"v": 1, "v": 1, "items": []})",
  };
  for (const char* bytes : cases) {
    SCOPED_TRACE(bytes);
    // A fresh folder for each case, so the single backup expected below belongs to this one.
    testing::TempFolder root;
    put(log_path(root.path()), bytes);
    ::testing::internal::CaptureStderr();
    auto loaded = activity_log_load(root.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->v, 1u);
    EXPECT_TRUE(loaded->items.empty());
    auto aside = backups(root.path(), "corrupt");
    ASSERT_EQ(aside.size(), 1u);
    // The backup must hold the original bytes, since it is the only copy left once the log is
    // reset.
    EXPECT_EQ(slurp(aside[0]), bytes);
    // Unlike a migration, a reset is reported on stderr, with the name of the backup so that it
    // can be found.
    EXPECT_EQ(err, "activity.json invalid_json: reset to empty (backup=" +
                       aside[0].filename().string() + ")\n");
    EXPECT_EQ(slurp(log_path(root.path())), kEmptyLogText);
  }
}

TEST(ActivityLogLoad, SizeGuardReadsExactlyTheLimitAndMovesLargerFilesAside) {
  {
    testing::TempFolder root;
    std::string text = R"({"v": 1, "items": [{"id": "a", "atMs": 5, "kind": "k"}]})";
    // Spaces after the document are valid JSON, so the text can be padded to exactly the limit and
    // must still be read.
    text.resize(kActivityLogMaxBytes, ' ');
    put(log_path(root.path()), text);
    ::testing::internal::CaptureStderr();
    auto loaded = activity_log_load(root.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->items.size(), 1u);
    EXPECT_EQ(loaded->items[0].kind, "k");
  }
  {
    testing::TempFolder root;
    fs::create_directories(root.path() / "Logs");
    const int fd = ::open(log_path(root.path()).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending the empty file gives it a size one byte over the limit without writing the
    // content; only the size matters for this guard.
    ASSERT_EQ(::ftruncate(fd, kActivityLogMaxBytes + 1), 0);
    ::close(fd);
    ::testing::internal::CaptureStderr();
    auto loaded = activity_log_load(root.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->v, 1u);
    EXPECT_TRUE(loaded->items.empty());
    // This differs from the unreadable file above, where an empty log takes the place of the moved
    // one.
    EXPECT_FALSE(fs::exists(log_path(root.path()))) << "nothing is written in its place";
    auto aside = backups(root.path(), "oversized");
    ASSERT_EQ(aside.size(), 1u);
    // 8 * 1024 * 1024 + 1 = 8388609, the limit and one byte.
    EXPECT_EQ(fs::file_size(aside[0]), 8388609u);
    EXPECT_EQ(err, "activity.json too large (8388609 bytes), moved aside (backup=" +
                       aside[0].filename().string() + ")\n");
  }
}

// An append keeps whatever version number it finds, here 7, over two rewrites. Clearing the log,
// tested further down, goes back to 1.
TEST(ActivityLogAppend, KeepsTheStoredFormatVersion) {
  testing::TempFolder root;
  put(log_path(root.path()), R"({"v": 7, "items": []})");
  ASSERT_TRUE(activity_log_append(root.path(), "a", nullptr).ok());
  ASSERT_TRUE(activity_log_append(root.path(), "b", nullptr).ok());
  json on_disk = file_json(root.path());
  EXPECT_EQ(on_disk["v"], 7);
  EXPECT_EQ(on_disk["items"].size(), 2u);
}

TEST(ActivityLogAppend, EntryWithoutMetaIsWrittenBackWithNull) {
  testing::TempFolder root;
  put(log_path(root.path()),
      R"({"v": 1, "items": [{"kind": "old.kind", "atMs": 3, "id": "old", "extra": {"x": 1}}]})");
  auto loaded = activity_log_load(root.path());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->items.size(), 1u);
  EXPECT_TRUE(loaded->items[0].meta.is_null());

  ASSERT_TRUE(activity_log_append(root.path(), "new.kind", json{{"k", 1}}).ok());
  // The new entry is stored first, so the old one has moved to index 1. Its unknown key "extra"
  // does not survive the rewrite.
  json old = file_json(root.path())["items"][1];
  // dump() sorts the keys, so this line checks only the content; the search in the raw text after
  // it checks the order in which they are written.
  EXPECT_EQ(old.dump(), R"({"atMs":3,"id":"old","kind":"old.kind","meta":null})");
  EXPECT_NE(slurp(log_path(root.path())).find("\"id\": \"old\",\n      \"atMs\": 3,\n      "
                                              "\"kind\": \"old.kind\",\n      \"meta\": null\n"),
            std::string::npos);
}

TEST(ActivityLogList, OverfullLogKeepsItsFirst600StoredEntries) {
  testing::TempFolder root;
  store(root.path(), ascending(601));  // the 601st stored entry is also the newest
  auto listed = activity_log_list(root.path(), 1000);
  ASSERT_TRUE(listed.ok());
  // The cut comes before the sort. Stored are 1000 to 1600, oldest first; the first 600 are 1000
  // to 1599, so 1600 is lost although it is the newest. Sorting then puts 1599 in front.
  ASSERT_EQ(listed->size(), 600u);
  EXPECT_EQ(listed->front().at_ms, 1599u);
  EXPECT_EQ(listed->back().at_ms, 1000u);

  // The cut is written back, still in stored order; the sorted order is not.
  json items = file_json(root.path())["items"];
  ASSERT_EQ(items.size(), 600u);
  EXPECT_EQ(items.front()["atMs"], 1000);
  EXPECT_EQ(items.back()["atMs"], 1599);
}

TEST(ActivityLogAppend, OverfullLogIsCutBeforeTheNewEntry) {
  testing::TempFolder root;
  store(root.path(), ascending(601));
  auto added = activity_log_append(root.path(), "test.new", nullptr);
  ASSERT_TRUE(added.ok());
  // The log is first cut from 601 entries to 600, and the new one counts as number 601; without
  // that first cut the id would end in _602.
  EXPECT_TRUE(added->id.ends_with("_601")) << added->id;
  auto loaded = activity_log_load(root.path());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->items.size(), 600u);
  EXPECT_EQ(loaded->items.front().id, added->id);
  EXPECT_EQ(loaded->items[1].at_ms, 1599u);
  // After the append the log is sorted newest first and cut again: the new entry and 1599 down to
  // 1001 make 600, and 1000 falls out.
  EXPECT_EQ(loaded->items.back().at_ms, 1001u) << "the newest 600 are kept";
}

TEST(ActivityLogAppend, FullLogGivesId601AndKeepsTheNewest) {
  testing::TempFolder root;
  store(root.path(), ascending(600));
  auto added = activity_log_append(root.path(), "test.new", json{{"n", "new"}});
  ASSERT_TRUE(added.ok());
  // The number in the id is taken before the final cut, so it is 601 although the log never stores
  // more than 600 afterwards.
  EXPECT_EQ(added->id, "act_" + std::to_string(added->at_ms) + "_601");
  auto loaded = activity_log_load(root.path());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->items.size(), 600u);
  EXPECT_EQ(loaded->items[0].meta, (json{{"n", "new"}}));
  EXPECT_EQ(loaded->items[1].at_ms, 1599u);
  EXPECT_EQ(loaded->items.back().at_ms, 1001u);
}

TEST(ActivityLogAppend, EntriesStayNewestFirstByTime) {
  testing::TempFolder root;
  // 1000000000 ms is about eleven and a half days, far enough ahead that the appended entry is
  // certainly older than this one.
  const uint64_t future = now_ms() + 1000000000;
  store(root.path(), {entry(5, "past.first"), entry(future, "future"), entry(5, "past.second")});
  auto added = activity_log_append(root.path(), "now", nullptr);
  ASSERT_TRUE(added.ok());
  auto listed = activity_log_list(root.path(), 10);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> kinds;
  for (const auto& i : *listed) kinds.push_back(i.kind);
  // The new entry does not simply go to the front: the future one stays above it. The two entries
  // with time 5 keep their stored order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"future", "now", "past.first", "past.second"}));
  // Three stored entries and the new one give 4, whatever place the entry gets by its time.
  EXPECT_EQ(added->id, "act_" + std::to_string(added->at_ms) + "_4");
}

// Two entries appended within one millisecond list the later one first.
TEST(ActivityLogAppend, TheLaterOfTwoEntriesOfOneMillisecondListsFirst) {
  testing::TempFolder root;
  // Whether two appends share a millisecond depends on the machine, so the test tries until a pair
  // does.
  for (int tries = 0; tries < 2000; ++tries) {
    auto first = activity_log_append(root.path(), "first", nullptr);
    auto second = activity_log_append(root.path(), "second", nullptr);
    ASSERT_TRUE(first.ok() && second.ok());
    // With different times the time alone decides the order, and the rule for equal times is not
    // tested.
    if (first->at_ms != second->at_ms) continue;
    auto listed = activity_log_list(root.path(), 2);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, second->id);
    EXPECT_EQ((*listed)[1].id, first->id);
    return;
  }
  // A machine too slow to produce such a pair says nothing about the rule, so the test is skipped
  // and does not fail.
  GTEST_SKIP() << "no two appends landed in one millisecond";
}

TEST(ActivityLogList, EqualTimesKeepTheirStoredOrderAndTheOrderIsNotSaved) {
  testing::TempFolder root;
  store(root.path(), {entry(5, "a"), entry(9, "b"), entry(5, "c"), entry(7, "d")});
  const std::string before = slurp(log_path(root.path()));
  auto listed = activity_log_list(root.path(), 3);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> kinds;
  for (const auto& i : *listed) kinds.push_back(i.kind);
  // The limit applies after the sort: b (9), d (7), then a and c tie at 5. The earlier stored a
  // takes the third place and c is left out.
  EXPECT_EQ(kinds, (std::vector<std::string>{"b", "d", "a"}));
  // Nothing needed a repair, so listing writes nothing and the sorted order exists only in the
  // answer.
  EXPECT_EQ(slurp(log_path(root.path())), before);
}

TEST(ActivityLogNormalize, CutsLongTextsOnCharacterBoundariesAndDropsLargeMeta) {
  testing::TempFolder root;
  std::string korean;
  for (int i = 0; i < 100; ++i) korean += "기";  // 300 bytes
  // {"s":"<n bytes>"} is n + 8 bytes of compact JSON.
  json meta_at_limit{{"s", std::string(kActivityMetaMaxBytes - 8, 'm')}};
  // 300008 bytes as compact JSON, over the limit; the other meta is exactly at it and must be kept
  // whole.
  json meta_over{{"s", std::string(300000, 'm')}};
  store(root.path(), {ActivityItem{std::string(600, 'i'), 3, korean, meta_over},
                      ActivityItem{"ok", 2, "plain", meta_at_limit}});
  auto listed = activity_log_list(root.path(), 10);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  const ActivityItem& cut = (*listed)[0];
  EXPECT_EQ(cut.id, std::string(512, 'i'));
  // 255 bytes are 85 whole characters of three bytes each; a cut at byte 256 would leave a broken
  // character at the end.
  EXPECT_EQ(cut.kind, korean.substr(0, 255));
  // A meta that is too large is replaced by null as a whole, since a shortened JSON text would no
  // longer parse.
  EXPECT_TRUE(cut.meta.is_null());
  EXPECT_EQ((*listed)[1].meta, meta_at_limit);

  auto stored = activity_log_load(root.path());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->items[0].kind, korean.substr(0, 255));
  EXPECT_TRUE(stored->items[0].meta.is_null());
  // The return value says whether something was changed. It must be false for a log already
  // repaired, or every load would find work to do again.
  EXPECT_FALSE(activity_log_normalize(*stored)) << "a normalised log needs nothing more";
}

TEST(ActivityLogAppend, MetaTooDeepForTheReaderIsStoredAsNull) {
  // Around meta lie three more levels: the file object, the items array and the entry. Depth 124
  // makes 127 in the file and is kept; 125 makes 128 and is not.
  const std::pair<size_t, bool> cases[] = {{124, true}, {125, false}, {200, false}};
  for (const auto& [depth, kept] : cases) {
    SCOPED_TRACE(depth);
    testing::TempFolder root;
    auto added = activity_log_append(root.path(), "deep", nested_arrays(depth));
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(added->meta.is_null(), !kept);
    ::testing::internal::CaptureStderr();
    auto loaded = activity_log_load(root.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the log stays readable";
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->items.size(), 1u);
    EXPECT_EQ(depth_of(loaded->items[0].meta), kept ? depth : 0);
    // Had the deep meta been written, the next load could not have read the file and would have
    // moved the whole log aside. Giving up one meta protects all other entries.
    EXPECT_TRUE(backups(root.path(), "corrupt").empty());
  }
}

// Serves both removal tests; the time of an entry is its name in the expected lists. The entry at
// 10 fits both removals. The others vary the letter case, the drive, the kind, the version, or the
// form of meta: 6 has no fileName and a numeric id, 4 an array where an object is expected.
std::vector<ActivityItem> removal_fixture() {
  auto saved = [](uint64_t at, json meta) { return entry(at, "history.auto_saved", std::move(meta)); };
  return {
      saved(10, {{"driveId", "d1"}, {"fileName", "report.docx"}, {"historyEventId", "v1"}}),
      saved(9, {{"driveId", "d1"}, {"fileName", "Report.docx"}, {"historyEventId", "v2"}}),
      saved(8, {{"driveId", "d2"}, {"fileName", "report.docx"}, {"historyEventId", "v1"}}),
      entry(7, "history.restore", {{"driveId", "d1"}, {"fileName", "report.docx"}, {"historyEventId", "v1"}}),
      saved(6, {{"driveId", "d1"}, {"historyEventId", 1}}),
      saved(5, {{"driveId", "d1"}, {"fileName", "report.docx"}, {"historyEventId", "v3"}}),
      saved(4, json::array({"d1", "report.docx", "v1"})),
  };
}

// A failed load gives an empty list, which then fails the comparison in the test instead of
// reading a missing value.
std::vector<uint64_t> stored_times(const fs::path& root) {
  auto loaded = activity_log_load(root);
  return loaded.ok() ? times_of(loaded->items) : std::vector<uint64_t>{};
}

TEST(ActivityLogRemoveMatching, RemovesOnlyTheAutoSavesOfThatVersion) {
  testing::TempFolder root;
  store(root.path(), removal_fixture());
  auto removed = activity_log_remove_matching(root.path(), "  v1 ");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2u);
  // 10 and 8 go: the version id alone decides, whatever the drive. 7 has the same id but another
  // kind, and in 4 the id is only an array element. The spaces around the given id are trimmed.
  EXPECT_EQ(stored_times(root.path()), (std::vector<uint64_t>{9, 7, 6, 5, 4}));
}

TEST(ActivityLogRemoveMatching, BlankOrUnmatchedIdLeavesTheFileUntouched) {
  testing::TempFolder root;
  store(root.path(), removal_fixture());
  const std::string before = slurp(log_path(root.path()));
  const ino_t inode = inode_of(log_path(root.path()));
  // The second id is blank only when Unicode white space is trimmed too, as U+3000 is the
  // ideographic space. A blank id must match nothing, and "V1" shows that case counts.
  for (const char* id : {"", " \t\u3000", "v9", "V1"}) {
    auto removed = activity_log_remove_matching(root.path(), id);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, 0u) << id;
  }
  EXPECT_EQ(slurp(log_path(root.path())), before);
  // A removal that finds nothing must not even rewrite the file with equal content.
  EXPECT_EQ(inode_of(log_path(root.path())), inode);
}

TEST(ActivityLogRetain, RemovesOnlyThatFileOfThatDrive) {
  testing::TempFolder root;
  store(root.path(), removal_fixture());
  // Despite the name, the drive and file given are the ones removed, and the result is the number
  // of entries gone.
  auto removed = activity_log_retain(root.path(), "d1", "report.docx");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 2u);
  // 10 and 5 go, two versions of the same file. 9 stays because its name differs in case, 8
  // because of its drive, 7 because of its kind.
  EXPECT_EQ(stored_times(root.path()), (std::vector<uint64_t>{9, 8, 7, 6, 4}));
}

// For a removal a missing log is a success with count 0, while listing it is a not_found error.
TEST(ActivityLogRemovals, MissingFileRemovesNothingAndCreatesNothing) {
  testing::TempFolder root;
  auto retained = activity_log_retain(root.path(), "d1", "report.docx");
  auto matched = activity_log_remove_matching(root.path(), "v1");
  ASSERT_TRUE(retained.ok());
  ASSERT_TRUE(matched.ok());
  EXPECT_EQ(*retained, 0u);
  EXPECT_EQ(*matched, 0u);
  EXPECT_FALSE(fs::exists(log_path(root.path())));
}

TEST(ActivityListBody, LimitsTheNumberOfEntries) {
  testing::TempFolder root;
  store(root.path(), ascending(250));
  // Without a limit 40 entries come back, a larger request is held to 200, and 0 is taken
  // literally and does not mean the default.
  const std::pair<std::optional<uint32_t>, size_t> cases[] = {
      {std::nullopt, 40}, {500, 200}, {200, 200}, {7, 7}, {0, 0}};
  for (const auto& [limit, count] : cases) {
    auto listed = activity_list_body(root.path(), limit);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), count) << (limit ? std::to_string(*limit) : "none");
    // front() on an empty vector is undefined, so the case with limit 0 must not reach it. The
    // newest of 250 entries has time 1000 + 249 = 1249.
    if (count > 0) {
      EXPECT_EQ(listed->front().at_ms, 1249u);
    }
  }
}

// Unlike activity_log_list, the command body creates the missing log first, so its caller sees an
// empty list and no error.
TEST(ActivityListBody, MissingFileIsCreatedEmpty) {
  testing::TempFolder root;
  auto listed = activity_list_body(root.path(), std::nullopt);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(slurp(log_path(root.path())), kEmptyLogText);
}

TEST(ActivityClearBody, EmptiesTheLogWithoutBackup) {
  testing::TempFolder root;
  // Stored with version 4 to show that clearing writes a new log with version 1 and does not just
  // empty the items.
  store(root.path(), ascending(3), 4);
  ASSERT_TRUE(activity_clear_body(root.path()).ok());
  EXPECT_EQ(slurp(log_path(root.path())), kEmptyLogText);
  // One entry in the folder means the log itself: neither a backup nor a temporary file stays
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / "Logs"), fs::directory_iterator{}), 1);
}

TEST(ActivityAppendPrepare, SanitisesTheKindAndChecksTheMeta) {
  struct Case {
    const char* kind;
    std::optional<json> meta;
    const char* want_kind;
    json want_meta;
  };
  // Outer white space goes, a space or "/" inside becomes "_", and underscores at the ends are
  // dropped, so "__x__" gives "x". A kind with nothing left becomes "_". A missing or null meta
  // becomes an empty object; other values, even an array or a number, stay as they are.
  const Case cases[] = {
      {"  Drive Test/ok  ", json{{"a", 1}}, "Drive_Test_ok", json{{"a", 1}}},
      {"drive.test.ok", std::nullopt, "drive.test.ok", json::object()},
      {"", json(nullptr), "_", json::object()},
      {"\t", json::array(), "_", json::array()},
      {"열기.ok", json("text"), ".ok", json("text")},
      {"__x__", json(1), "x", json(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto prepared = activity_append_prepare(c.kind, c.meta);
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(prepared->kind, c.want_kind);
    EXPECT_EQ(prepared->meta, c.want_meta);
  }

  // {"s":"<n bytes>"} is n + 8 bytes of compact JSON.
  EXPECT_TRUE(activity_append_prepare("k", json{{"s", std::string(kActivityMetaMaxBytes - 8, 'x')}}).ok());
  // kActivityMetaMaxBytes - 7 + 8 is one byte over the limit. Here the caller gets an error,
  // whereas the log itself would turn such a meta into null.
  auto refused = activity_append_prepare("k", json{{"s", std::string(kActivityMetaMaxBytes - 7, 'x')}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid_input");
}

TEST(ActivityAppendWrite, StoresThePreparedEntry) {
  testing::TempFolder root;
  auto prepared = activity_append_prepare("  Drive Test/ok  ", json(nullptr));
  ASSERT_TRUE(prepared.ok());
  ASSERT_TRUE(activity_append_write(root.path(), std::move(prepared).value()).ok());
  auto listed = activity_log_list(root.path(), 10);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].kind, "Drive_Test_ok");
  // The null passed in was already turned into an empty object by the preparation, and the write
  // stores it in that form.
  EXPECT_EQ((*listed)[0].meta, json::object());
  EXPECT_TRUE((*listed)[0].id.ends_with("_1"));
}

TEST(ActivityLogConcurrency, ParallelAppendersLoseNoEntry) {
  testing::TempFolder root;
  // At exactly 600 no entry is cut for lack of room, so any missing one was lost between the
  // threads.
  constexpr int kPerThread = 300;  // two threads fill the 600 entries exactly
  auto append_all = [&](std::string kind) {
    for (int i = 0; i < kPerThread; ++i) {
      auto added = activity_log_append(root.path(), kind, json{{"i", i}});
      ASSERT_TRUE(added.ok());
    }
  };
  std::thread a(append_all, "thread.a");
  std::thread b(append_all, "thread.b");
  a.join();
  b.join();
  auto loaded = activity_log_load(root.path());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->items.size(), 600u);
  // The pair of thread and counter is unique for each append. 600 distinct pairs among 600 items
  // show that none was lost and none stored twice.
  std::set<std::pair<std::string, int>> seen;
  for (const auto& item : loaded->items) seen.insert({item.kind, item.meta.at("i").get<int>()});
  EXPECT_EQ(seen.size(), 600u);
  EXPECT_TRUE(backups(root.path(), "corrupt").empty());
}

// An append reads the log, adds to it and writes it back. If a clear could fall between the read
// and the write, the append would bring the old entries back; this test looks for such entries.
TEST(ActivityLogConcurrency, ClearIsNotUndoneByABackgroundAppender) {
  testing::TempFolder root;
  std::atomic<bool> stop{false};
  std::atomic<int> completed{0};
  std::thread appender([&] {
    for (int i = 0; !stop.load(); ++i) {
      (void)activity_log_append(root.path(), "background", json{{"i", i}});
      // Raised only after the append has returned: a value of n means that entries 0 to n - 1 were
      // finished.
      completed.store(i + 1);
    }
  });
  auto wait_for = [&](int n) {
    while (completed.load() < n) std::this_thread::yield();
  };
  int failed_clears = 0;
  int undone_clears = 0;
  for (int round = 0; round < 20; ++round) {
    // Waiting for two more appends makes sure the log has fresh entries to clear in this round.
    wait_for(completed.load() + 2);
    const int done_before_clear = completed.load();
    // Failures are counted and checked at the end. An ASSERT here would leave the test while the
    // thread is still joinable, and destroying a joinable std::thread ends the program.
    if (!activity_clear_body(root.path()).ok()) ++failed_clears;
    // Let any append that overlapped the clear finish.
    wait_for(completed.load() + 2);
    auto loaded = activity_log_load(root.path());
    if (!loaded.ok()) continue;
    for (const auto& item : loaded->items) {
      // With 10 appends done before the clear, entries 0 to 9 must be gone. Entry 10 may have run
      // beside the clear and may rightly be there.
      if (item.meta.at("i").get<int>() < done_before_clear) {
        ++undone_clears;
        // One old entry is enough, so the counter gives the number of rounds and not of entries.
        break;
      }
    }
  }
  // The appender loops until this is set, so it must come before join(), which would otherwise
  // wait for ever.
  stop.store(true);
  appender.join();
  EXPECT_EQ(failed_clears, 0);
  EXPECT_EQ(undone_clears, 0) << "entries written before a clear came back after it";
}

}  // namespace
}  // namespace kelvo
