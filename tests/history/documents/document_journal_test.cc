// The journal beside a long history document, on a real data root: saves appended as
// lines and read back by every reader, a line cut off or damaged, a journal of another
// base, the fold into a new base, a writer killed while it saves, copies in a pool,
// and the size limit counting base and journal.
#include "history/documents/document_journal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "base/record_kit/record_memory.h"
#include "history/documents/document_load.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_size_limit.h"
#include "history/documents/file_history.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> journal_ids(const LocalHistory& doc) {
  std::vector<std::string> ids;
  for (const auto& v : doc.versions) ids.push_back(v.id);
  return ids;
}

size_t journal_lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class DocumentJournalTest : public testing::StoredVersionsTest {
 protected:
  DocumentJournalTest() {
    file_ = "art/poster.psd";
    history_journal_set_min_versions_for_testing(2);
  }
  ~DocumentJournalTest() override {
    history_journal_set_min_versions_for_testing(0);
    local_history_set_write_max_bytes_for_testing(0);
  }

  fs::path doc_path() const { return in_root(primary(), local_history_rel_path(drive_, file_)); }
  fs::path journal() const { return history_journal_path(doc_path()); }
  FileHistory open_write() {
    auto opened = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
    return std::move(opened).value();
  }
  // Saves one more version (after the others, or before them as the capture places
  // the newest) through a write handle.
  void add_version(const std::string& id, uint64_t ts, const std::string& note = "", bool first = false) {
    FileHistory history = open_write();
    LocalHistoryVersion v = bare_version(id, ts);
    v.note = note;
    auto& versions = history.edit().versions;
    versions.insert(first ? versions.begin() : versions.end(), std::move(v));
    auto committed = history.commit(config_);
    ASSERT_TRUE(committed.ok()) << committed.error().message;
  }
  LocalHistory fresh_load() const {
    auto loaded = local_history_load(data_.path(), drive_, file_);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message);
    return loaded.ok() ? std::move(loaded).value() : LocalHistory{};
  }
  // The base alone, read as an older build reads it.
  LocalHistory base_alone() const {
    auto doc = kit::read_json_text<LocalHistory>(testing::slurp(doc_path()));
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? std::move(doc).value() : LocalHistory{};
  }
  void start_with_two() { save(doc_of({bare_version("v1", 1000), bare_version("v2", 2000)})); }
};

TEST_F(DocumentJournalTest, SavesGoToTheJournalAndALoadReplaysThemInOrder) {
  start_with_two();
  ASSERT_TRUE(fs::exists(journal())) << "a whole write starts the journal";
  EXPECT_EQ(journal_lines(testing::slurp(journal())), 1u) << "its first line names the base";
  const std::string base_text = testing::slurp(doc_path());

  add_version("v3", 3000);
  {
    FileHistory history = open_write();
    history.edit().versions[0].note = "first, annotated";
    history.edit().active_branch_id = std::string("main");
    ASSERT_TRUE(history.commit(config_).ok());
  }
  {
    FileHistory history = open_write();
    kelvo::erase_if(history.edit().versions, [](const LocalHistoryVersion& v) { return v.id == "v2"; });
    ASSERT_TRUE(history.commit(config_).ok());
  }
  add_version("v4", 4000);
  add_version("v5", 5000, "", true);
  {
    // Two new ones at once, one among the others.
    FileHistory history = open_write();
    auto& versions = history.edit().versions;
    versions.insert(versions.begin() + 2, bare_version("v6", 6000));
    versions.insert(versions.begin(), bare_version("v7", 7000));
    ASSERT_TRUE(history.commit(config_).ok());
  }

  EXPECT_EQ(testing::slurp(doc_path()), base_text) << "the base is not written again";
  EXPECT_EQ(journal_lines(testing::slurp(journal())), 7u);
  EXPECT_EQ(journal_ids(base_alone()), (std::vector<std::string>{"v1", "v2"}));
  const LocalHistory loaded = fresh_load();
  EXPECT_EQ(journal_ids(loaded), (std::vector<std::string>{"v7", "v5", "v1", "v6", "v3", "v4"}));
  EXPECT_EQ(version(loaded, "v1").note, "first, annotated");
  EXPECT_EQ(loaded, open_write().doc()) << "what a handle opens is what the saves left";
}

// A load that applies a save's line to a long list read into an exact block keeps the
// list in a block near its count, in either stored order (never the double).
TEST_F(DocumentJournalTest, ALoadAfterASaveHoldsTheVersionsInABlockNearTheirCount) {
  constexpr int kCount = 400;
  for (const bool newest_first : {true, false}) {
    SCOPED_TRACE(newest_first ? "stored newest first" : "stored oldest first");
    std::vector<LocalHistoryVersion> versions;
    for (int i = 0; i < kCount; ++i) {
      const int n = newest_first ? kCount - i : i + 1;
      versions.push_back(bare_version("v" + std::to_string(n), 1000 + static_cast<uint64_t>(n)));
    }
    save(doc_of(std::move(versions)));
    ASSERT_TRUE(fs::exists(journal()));
    {
      FileHistory history = open_write();
      auto& list = history.edit().versions;
      if (newest_first) {
        list.pop_back();
        list.insert(list.begin(), bare_version("v_new", 9000));
      } else {
        list.erase(list.begin());
        list.push_back(bare_version("v_new", 9000));
      }
      ASSERT_TRUE(history.commit(config_).ok());
    }
    ASSERT_EQ(journal_lines(testing::slurp(journal())), 2u) << "the save went to the journal";
    const LocalHistory loaded = fresh_load();
    ASSERT_EQ(loaded.versions.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(newest_first ? loaded.versions.front().id : loaded.versions.back().id, "v_new");
    EXPECT_LE(loaded.versions.capacity(), kCount + kCount / 16 + 8);
  }
}

TEST_F(DocumentJournalTest, ALineCutOffOrDamagedIsSkippedAndTheBaseNeverLost) {
  start_with_two();
  add_version("v3", 3000);
  add_version("v4", 4000);
  std::string text = testing::slurp(journal());
  // The last append stopped half-way: its line is cut.
  text.resize(text.size() - 20);
  testing::put(journal(), text);
  EXPECT_EQ(journal_ids(fresh_load()), (std::vector<std::string>{"v1", "v2", "v3"}));

  // The next save does not join the cut line: the document is written whole.
  const std::string base_before = testing::slurp(doc_path());
  add_version("v5", 5000);
  EXPECT_NE(testing::slurp(doc_path()), base_before);
  EXPECT_EQ(journal_lines(testing::slurp(journal())), 1u);
  EXPECT_EQ(journal_ids(fresh_load()), (std::vector<std::string>{"v1", "v2", "v3", "v5"}));

  // A whole line that does not read is skipped; the lines after it still apply.
  add_version("v6", 6000);
  testing::put(journal(), testing::slurp(journal()) + "{\"head\": 7}\n");
  add_version("v7", 7000);
  EXPECT_EQ(journal_ids(fresh_load()), (std::vector<std::string>{"v1", "v2", "v3", "v5", "v6", "v7"}));
}

TEST_F(DocumentJournalTest, AJournalOfAnotherBaseIsIgnored) {
  start_with_two();
  add_version("v3", 3000);
  // An older build (which knows no journal) writes the document whole, from its base.
  LocalHistory older = base_alone();
  older.versions.push_back(bare_version("o3", 3500));
  testing::put(doc_path(), kit::to_json_pretty(older));
  EXPECT_EQ(journal_ids(fresh_load()), (std::vector<std::string>{"v1", "v2", "o3"}));

  // A save over it folds nothing stale in, and starts a journal for its own base.
  add_version("v4", 4000);
  EXPECT_EQ(journal_ids(fresh_load()), (std::vector<std::string>{"v1", "v2", "o3", "v4"}));
  add_version("v5", 5000);
  EXPECT_EQ(journal_ids(fresh_load()), (std::vector<std::string>{"v1", "v2", "o3", "v4", "v5"}));
}

// A base replaced while its journal was not (a stop between a fold's two writes, an
// older build), then the document written whole with the text the journal names: the
// base is written, never taken as already holding it.
TEST_F(DocumentJournalTest, AWholeWriteOfTheTextItsJournalNamesStillReplacesABaseReplacedSince) {
  start_with_two();
  const std::string a = testing::slurp(doc_path());
  LocalHistory other = base_alone();
  other.versions.push_back(bare_version("b3", 3000));
  testing::put(doc_path(), kit::to_json_pretty(other));  // the journal still names `a`
  ASSERT_TRUE(history_document_write_whole(doc_path(), a, 2, Durability::now).ok());
  EXPECT_EQ(testing::slurp(doc_path()), a);
  EXPECT_EQ(journal_ids(fresh_load()), (std::vector<std::string>{"v1", "v2"}));
}

// A reader holds the journal before it reads the base: a fold between the two gives
// it the new base alone, never the new base with the old base's lines.
TEST_F(DocumentJournalTest, AReaderAcrossAFoldPairsNoBaseWithAnothersJournal) {
  start_with_two();
  add_version("v3", 3000);
  const UniqueFd held = history_journal_open(doc_path());
  ASSERT_TRUE(held.valid());
  LocalHistory folded = fresh_load();
  folded.versions.push_back(bare_version("v4", 4000));
  const std::string text = kit::to_json_pretty(folded);
  ASSERT_TRUE(history_document_write_whole(doc_path(), text, folded.versions.size(), Durability::now).ok());
  const std::string base = testing::slurp(doc_path());
  EXPECT_EQ(history_journal_text_from(held, base), "");
  auto read = local_history_parse_abs_text(base + history_journal_text_from(held, base));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(journal_ids(*read), (std::vector<std::string>{"v1", "v2", "v3", "v4"}));
}

TEST_F(DocumentJournalTest, AJournalPastItsBudgetIsFoldedIntoANewBase) {
  start_with_two();
  const std::string note(200000, 'n');
  std::vector<std::string> expected{"v1", "v2"};
  size_t folds = 0;
  std::string base = testing::slurp(doc_path());
  for (int i = 3; i < 16; ++i) {
    add_version("v" + std::to_string(i), 1000u * i, note);
    expected.push_back("v" + std::to_string(i));
    const std::string now = testing::slurp(doc_path());
    if (now != base) {
      ++folds;
      EXPECT_EQ(journal_lines(testing::slurp(journal())), 1u) << "a fold starts the journal afresh";
      base = now;
    }
    EXPECT_LE(fs::file_size(journal()), std::max<uint64_t>(kHistoryJournalMinBudget, fs::file_size(doc_path()) / 4));
    EXPECT_EQ(journal_ids(fresh_load()), expected);
  }
  EXPECT_GE(folds, 1u);
}

TEST_F(DocumentJournalTest, AWriterKilledWhileSavingLosesAtMostTheSaveNotAcknowledged) {
  start_with_two();
  const std::string note(60000, 'k');
  std::set<std::string> acknowledged{"v1", "v2"};
  int next = 0;
  for (int round = 0; round < 4; ++round) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const int first = next;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      for (int i = first;; ++i) {
        auto opened = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
        if (!opened.ok()) ::_exit(2);
        LocalHistoryVersion v = bare_version("k" + std::to_string(i), 10000u + i);
        v.note = note;
        opened->edit().versions.push_back(std::move(v));
        if (!opened->commit(config_).ok()) ::_exit(3);
        if (::write(acks[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(4);
      }
    }
    ::close(acks[1]);
    // Killed after a few saves it acknowledged, in the middle of a later one.
    int acked = -1;
    for (int k = 0; k < 6 + round; ++k) {
      ASSERT_EQ(::read(acks[0], &acked, sizeof acked), static_cast<ssize_t>(sizeof acked));
      acknowledged.insert("k" + std::to_string(acked));
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    while (::read(acks[0], &acked, sizeof acked) == static_cast<ssize_t>(sizeof acked))
      acknowledged.insert("k" + std::to_string(acked));
    ::close(acks[0]);

    SCOPED_TRACE("round " + std::to_string(round));
    const LocalHistory loaded = fresh_load();
    const std::vector<std::string> ids = journal_ids(loaded);
    for (const std::string& id : acknowledged)
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " was acknowledged";
    EXPECT_LE(ids.size(), acknowledged.size() + 1) << "at most the save under way besides";
    next = acked + 2;
    // The history goes on from there.
    add_version("after" + std::to_string(round), 90000u + round);
    acknowledged.insert("after" + std::to_string(round));
    for (const std::string& id : ids) acknowledged.insert(id);
    EXPECT_EQ(journal_ids(fresh_load()).size(), ids.size() + 1);
  }
}

TEST_F(DocumentJournalTest, EveryReaderSeesTheJournalsVersions) {
  start_with_two();
  add_version("v3", 3000);
  {
    FileHistory history = open_write();
    history.edit().versions[0].note = "journal note";
    ASSERT_TRUE(history.commit(config_).ok());
  }
  ASSERT_EQ(journal_ids(base_alone()), (std::vector<std::string>{"v1", "v2"}));
  const std::string rel = local_history_rel_path(drive_, file_);
  // Every reader of a stored document goes through one of these (the listings, the
  // index rebuild, the usage summary, search's scan, the catalogue rebuild, the orphan
  // histories, the pool eviction, the cloud spill-over, the digest...).
  const std::vector<std::pair<std::string, std::function<LocalHistory()>>> readers = {
      {"load by file", [&] { return local_history_load(data_.path(), drive_, file_).value(); }},
      {"load by relative path", [&] { return local_history_load_rel(data_.path(), rel).value(); }},
      {"read by absolute path", [&] { return local_history_read_abs(doc_path()).value(); }},
      {"text, then parse",
       [&] { return local_history_parse_abs_text(local_history_read_abs_text(doc_path()).value()).value(); }},
      {"read handle", [&] { return FileHistory::open_for_read(*state_, drive_, FileKey::of(file_))->doc(); }},
      {"write handle", [&] { return FileHistory::open_for_write(*state_, drive_, FileKey::of(file_))->doc(); }},
      {"copies merged", [&] { return local_history_merge_copies(*state_, drive_, file_); }},
      {"copy located", [&] { return *local_history_find_located(*state_, drive_, file_, "v3")->doc; }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    const LocalHistory doc = read();
    EXPECT_EQ(journal_ids(doc), (std::vector<std::string>{"v1", "v2", "v3"}));
    EXPECT_EQ(version(doc, "v1").note, "journal note");
  }
  EXPECT_EQ(local_history_version_lookup(data_.path(), drive_, file_, "v3"), 0u);
}

TEST_F(DocumentJournalTest, ACopyInAPoolCarriesItsJournalAndCopiesMergeWithTheirs) {
  start_with_two();
  add_version("v3", 3000);
  // The folder copied into the pool, journal and all (a migration, an eviction).
  const fs::path pooled = in_root(pool(), local_history_rel_path(drive_, file_));
  fs::create_directories(pooled.parent_path());
  fs::copy_file(doc_path(), pooled);
  fs::copy_file(journal(), history_journal_path(pooled));
  EXPECT_EQ(journal_ids(local_history_read_abs(pooled).value()), (std::vector<std::string>{"v1", "v2", "v3"}));

  // Each copy goes on on its own; the merge has both.
  {
    auto located = FileHistory::open_located_for_write(*state_, drive_, FileKey::of(file_), "v3");
    ASSERT_TRUE(located.ok());
    ASSERT_EQ(located->loaded_from(), doc_path());
  }
  add_version("v4", 4000);
  std::string copy_base = testing::slurp(pooled);
  LocalHistory in_pool = local_history_read_abs(pooled).value();
  in_pool.versions.push_back(bare_version("p4", 4500));
  // The pool's own save (whole, at the copy's path) folds its journal.
  ASSERT_TRUE(local_history_persist_to_abs(*state_, pooled, in_pool, config_).ok());
  EXPECT_NE(testing::slurp(pooled), copy_base);
  EXPECT_EQ(journal_ids(local_history_read_abs(pooled).value()), (std::vector<std::string>{"v1", "v2", "v3", "p4"}));
  const std::vector<std::string> merged = journal_ids(local_history_merge_copies(*state_, drive_, file_));
  EXPECT_EQ(std::set<std::string>(merged.begin(), merged.end()),
            (std::set<std::string>{"v1", "v2", "v3", "v4", "p4"}));
}

TEST_F(DocumentJournalTest, TheSizeLimitCountsBaseAndJournal) {
  start_with_two();
  const uint64_t limit = 200000;
  local_history_set_write_max_bytes_for_testing(limit);
  size_t pruned = 0;
  for (int i = 3; i < 40; ++i) {
    {
      // Long risk details: bytes that protect no version.
      FileHistory history = open_write();
      LocalHistoryVersion v = bare_version("v" + std::to_string(i), 1000u * i);
      v.risk_detail = std::string(20000, 'r');
      history.edit().versions.push_back(std::move(v));
      auto committed = history.commit(config_);
      ASSERT_TRUE(committed.ok()) << committed.error().message;
    }
    // The journal's first line only names the base; the versions are all counted.
    const std::string lines = testing::slurp(journal());
    const uint64_t stored = fs::file_size(doc_path()) + lines.size() - (lines.find('\n') + 1);
    EXPECT_LE(stored, limit) << "after v" << i;
    const LocalHistory loaded = fresh_load();
    EXPECT_EQ(loaded.versions.back().id, "v" + std::to_string(i));
    if (loaded.versions.front().id != "v1") ++pruned;
  }
  EXPECT_GT(pruned, 0u) << "the oldest versions went to keep the document within the limit";
}

TEST_F(DocumentJournalTest, ADocumentWithoutAJournalReadsAsBeforeAndASmallOneGetsNone) {
  // A document an earlier build wrote: no journal beside it.
  LocalHistory earlier = doc_of({bare_version("v1", 1000), bare_version("v2", 2000)});
  earlier.versions[0].note = "earlier";
  fs::create_directories(doc_path().parent_path());
  testing::put(doc_path(), kit::to_json_pretty(earlier));
  EXPECT_EQ(journal_ids(fresh_load()), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(version(fresh_load(), "v1").note, "earlier");

  // Below the journal's threshold a document is written whole and has none.
  history_journal_set_min_versions_for_testing(100);
  add_version("v3", 3000);
  EXPECT_FALSE(fs::exists(journal()));
  history_journal_set_min_versions_for_testing(2);
  add_version("v4", 4000);
  EXPECT_TRUE(fs::exists(journal()));
  history_journal_set_min_versions_for_testing(100);
  add_version("v5", 5000);
  EXPECT_FALSE(fs::exists(journal())) << "a document back under the threshold drops its journal";
  EXPECT_EQ(journal_ids(fresh_load()), (std::vector<std::string>{"v1", "v2", "v3", "v4", "v5"}));
}

}  // namespace
}  // namespace kelvo::history

namespace kelvo::history {
namespace {

// A pass with a single entry naming versions changes them where they lie; it must give
// exactly what the general pass gives for the same entry. The general pass is made to
// run by a first entry that puts a version no case names and a last that drops it.
TEST(JournalApply, OneEntryChangesTheVersionsAsTheGeneralPassDoes) {
  const auto version = [](const std::string& id, const std::string& note = "") {
    LocalHistoryVersion v;
    v.id = id;
    v.timestamp_ms = 1000;
    v.reason = "saved";
    if (!note.empty()) v.note = note;
    return v;
  };
  const auto put = [&](const std::string& id, std::optional<std::string> before, const std::string& note = "") {
    nlohmann::json p = {{"version", nlohmann::json::parse(kit::to_json_compact(version(id, note)))}};
    if (before) p["before"] = *before;
    return p;
  };
  const auto line = [](nlohmann::json puts, nlohmann::json drops) {
    LocalHistory head = new_local_history("d", "f.psd");
    head.active_branch_id = "main";
    nlohmann::json entry = {{"head", nlohmann::json::parse(kit::to_json_compact(head))}};
    if (!puts.empty()) entry["put"] = std::move(puts);
    if (!drops.empty()) entry["drop"] = std::move(drops);
    return entry.dump() + "\n";
  };
  using J = nlohmann::json;
  struct Case {
    const char* what;
    std::vector<std::string> base;
    J puts;
    J drops;
    bool long_notes = false;  // the base's versions each hold a note beyond a string's own buffer
  };
  const std::vector<Case> cases = {
      {"a new version first", {"a", "b", "c"}, J::array({put("n", "a")}), J::array()},
      {"a new first, the oldest dropped", {"a", "b", "c"}, J::array({put("n", "a")}), J::array({"c"})},
      {"a note edited in place", {"a", "b", "c"}, J::array({put("b", std::nullopt, "hello")}), J::array()},
      {"new ones before each other and at the end", {"a", "b"},
       J::array({put("x", "y"), put("y", "b"), put("z", std::nullopt), put("w", "z")}), J::array()},
      {"before a dropped one goes last", {"a", "b", "c"}, J::array({put("n", "b")}), J::array({"b"})},
      {"before an unknown one goes last", {"a", "b"}, J::array({put("n", "nope")}), J::array()},
      {"dropped then put again", {"a", "b", "c"}, J::array({put("b", "a", "again")}), J::array({"b"})},
      {"one id put twice", {"a", "b"}, J::array({put("n", "a", "first"), put("n", "b", "second")}), J::array()},
      {"a base holding an id twice", {"a", "b", "a", "c"}, J::array({put("a", std::nullopt, "edited"), put("n", "c")}),
       J::array({"b"})},
      {"a base holding an id twice, dropped", {"a", "b", "a"}, J::array({put("a", "b")}), J::array({"a"})},
      {"drops only", {"a", "b", "c", "d"}, J::array(), J::array({"d", "a", "gone"})},
      {"the oldest dropped only", {"a", "b", "c"}, J::array(), J::array({"c"})},
      {"stored oldest first: the first dropped, a new one at the end", {"a", "b", "c"},
       J::array({put("n", std::nullopt)}), J::array({"a"})},
      {"drops at both ends, new ones at both ends", {"a", "b", "c", "d", "e"},
       J::array({put("n", "c"), put("z", std::nullopt)}), J::array({"a", "b", "e"})},
      {"the first dropped, a new one before the second", {"a", "b", "c"}, J::array({put("n", "b")}),
       J::array({"a"})},
      {"the first dropped, a new one before the third", {"a", "b", "c"}, J::array({put("n", "c")}),
       J::array({"a"})},
      {"two new first, the two oldest dropped", {"a", "b", "c", "d"}, J::array({put("n", "m"), put("m", "a")}),
       J::array({"c", "d"})},
      {"a new first, one in the middle dropped", {"a", "b", "c"}, J::array({put("n", "a")}), J::array({"b"})},
      {"a new first and one at the end", {"a", "b"}, J::array({put("n", "a"), put("z", std::nullopt)}), J::array()},
      {"a new first, every other dropped", {"a", "b"}, J::array({put("n", "a")}), J::array({"a", "b"})},
      {"a new first, the oldest dropped, one replaced", {"a", "b", "c"},
       J::array({put("n", "a"), put("b", std::nullopt, "edited")}), J::array({"c"}), true},
      {"a long note replaced by a short one", {"a", "b", "c"}, J::array({put("b", std::nullopt, "short")}),
       J::array(), true},
      {"a short note replaced by a long one", {"a", "b"}, J::array({put("a", std::nullopt, std::string(300, 'x'))}),
       J::array()},
      {"long notes: one put twice, one dropped, one new", {"a", "b", "c"},
       J::array({put("a", std::nullopt, "s"), put("n", "b", std::string(100, 'y')), put("a", std::nullopt, "t")}),
       J::array({"c"}), true},
  };
  // What the versions' records own, as the kept copies count it.
  const auto owned = [](const LocalHistory& doc) {
    int64_t bytes = 0;
    for (const auto& v : doc.versions) bytes += static_cast<int64_t>(kit::owned_bytes(v));
    return bytes;
  };
  for (const Case& c : cases) {
    LocalHistory base = new_local_history("d", "f.psd");
    for (const auto& id : c.base) base.versions.push_back(version(id, c.long_notes ? std::string(64, 'n') : ""));
    const std::string entry = line(c.puts, c.drops);
    LocalHistory in_place = base;
    const int64_t owned_before = owned(in_place);
    JournalVersionBytes in_place_bytes;
    EXPECT_EQ(history_journal_apply(entry, in_place, &in_place_bytes), 1u) << c.what;
    EXPECT_TRUE(in_place_bytes.known) << c.what;
    EXPECT_EQ(owned_before + in_place_bytes.change, owned(in_place)) << c.what << ": the change counted";
    // The ids told: the drops the base held; each put in a place the base keeps
    // replaced, any other added; each id once.
    std::set<std::string> dropped, replaced, added;
    for (const auto& drop : c.drops) {
      if (std::find(c.base.begin(), c.base.end(), drop.get<std::string>()) != c.base.end()) dropped.insert(drop);
    }
    for (const auto& p : c.puts) {
      const std::string id = p["version"]["id"];
      const bool kept = std::find(c.base.begin(), c.base.end(), id) != c.base.end() && !dropped.contains(id);
      (kept ? replaced : added).insert(id);
    }
    const auto as_set = [](const std::vector<std::string>& ids) {
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "each id once";
      return std::set<std::string>(ids.begin(), ids.end());
    };
    EXPECT_EQ(as_set(in_place_bytes.dropped), dropped) << c.what;
    EXPECT_EQ(as_set(in_place_bytes.replaced), replaced) << c.what;
    EXPECT_EQ(as_set(in_place_bytes.added), added) << c.what;
    LocalHistory general = base;
    const std::string framed =
        line(J::array({put("zz-frame", std::nullopt)}), J::array()) + entry + line(J::array(), J::array({"zz-frame"}));
    JournalVersionBytes general_bytes{true, 7};
    EXPECT_EQ(history_journal_apply(framed, general, &general_bytes), 3u) << c.what;
    EXPECT_FALSE(general_bytes.known) << c.what << ": the general pass leaves the count to a walk";
    EXPECT_EQ(kit::to_json_compact(in_place), kit::to_json_compact(general)) << c.what;
  }
}

}  // namespace
}  // namespace kelvo::history
