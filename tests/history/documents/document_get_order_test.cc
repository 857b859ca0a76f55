// The order, ids and parent links of the history for use, and the steps under them
// (the newest-first sort, the id table, the comparison of a pool's copy with a text
// read already), each against a plain reference on generated histories: real
// documents in a real data root and pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/record_kit/record_io.h"
#include "history/documents/document_get.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_key.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/documents/version_id_table.h"
#include "history/documents/version_parents.h"
#include "history/stored_versions_fixture.h"
#include "history/versions/version_retention.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// How the generated timestamps run.
enum class TimeOrder { oldest_first, oldest_first_with_ties, newest_first, shuffled };

std::vector<uint64_t> timestamps(size_t count, TimeOrder order, std::mt19937& random) {
  std::vector<uint64_t> out;
  uint64_t t = 1700000000000;
  for (size_t i = 0; i < count; ++i) {
    if (order != TimeOrder::oldest_first_with_ties || random() % 3 != 0) t += 1 + random() % 5000;
    out.push_back(t);
  }
  if (order == TimeOrder::newest_first) std::reverse(out.begin(), out.end());
  if (order == TimeOrder::shuffled) std::shuffle(out.begin(), out.end(), random);
  return out;
}

// The newest-first order as a stable sort gives it: the ids.
std::vector<std::string> stably_newest_first(std::span<const LocalHistoryVersion> listed) {
  std::vector<LocalHistoryVersion> versions(listed.begin(), listed.end());
  std::stable_sort(versions.begin(), versions.end(),
                   [](const LocalHistoryVersion& a, const LocalHistoryVersion& b) { return a.timestamp_ms > b.timestamp_ms; });
  std::vector<std::string> ids;
  for (const auto& v : versions) ids.push_back(v.id + "@" + std::to_string(v.timestamp_ms));
  return ids;
}

std::vector<std::string> ids_at_times(std::span<const LocalHistoryVersion> versions) {
  std::vector<std::string> ids;
  for (const auto& v : versions) ids.push_back(v.id + "@" + std::to_string(v.timestamp_ms));
  return ids;
}

TEST(VersionsSortNewestFirst, OrdersAsAStableSortDoes) {
  std::mt19937 random(7);
  for (const TimeOrder order :
       {TimeOrder::oldest_first, TimeOrder::oldest_first_with_ties, TimeOrder::newest_first, TimeOrder::shuffled}) {
    for (const size_t count : {0, 1, 2, 3, 17, 500}) {
      LocalHistoryVersions versions;
      const std::vector<uint64_t> times = timestamps(count, order, random);
      for (size_t i = 0; i < count; ++i) {
        LocalHistoryVersion v;
        v.id = "v" + std::to_string(i);
        v.timestamp_ms = times[i];
        v.note = std::string(i % 40, 'n');  // records with heap-held text move as well
        versions.push_back(std::move(v));
      }
      const std::vector<std::string> expected = stably_newest_first(versions);
      versions_sort_newest_first(versions);
      EXPECT_EQ(ids_at_times(versions), expected) << "order " << static_cast<int>(order) << ", " << count;
      for (const auto& v : versions) EXPECT_EQ(v.note.size(), std::stoul(v.id.substr(1)) % 40);
    }
  }
}

TEST(VersionIdTable, FindsTheFirstPositionOfEveryIdAsAMapDoes) {
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    LocalHistoryVersions versions;
    const size_t count = 1 + random() % 3000;
    const size_t distinct = 1 + random() % count;
    const size_t most = count + random() % 100;
    versions.reserve(most);
    VersionIdTable table(versions, most);
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < most; ++i) {
      LocalHistoryVersion v;
      v.id = "ev_" + std::to_string(random() % distinct) + (round % 2 == 0 ? std::string(40, 'x') : "");
      versions.push_back(std::move(v));
      // The list grows while the table is used, within what it was made for.
      EXPECT_EQ(table.add(i), first.try_emplace(versions[i].id, i).first->second);
    }
    for (const auto& [id, at] : first) EXPECT_EQ(table.find(id), at);
    EXPECT_EQ(table.find("absent"), VersionIdTable::kNone);
    EXPECT_FALSE(table.contains(""));
  }
}

struct CopyPlacement;

class DocumentGetOrderTest : public testing::StoredVersionsTest {
 protected:
  fs::path primary_doc() const { return in_root(primary(), local_history_rel_path(drive_, file_)); }
  fs::path pool_doc() const { return in_root(pool(), local_history_rel_path(drive_, file_)); }

  // Puts the copies of `placement` beside the stored document `doc`: at the file's
  // older path `legacy_doc` and in the pool, another document of the file (some of its
  // versions, changed, and one of its own), or in the pool the stored document's copy.
  void place_copies(const CopyPlacement& placement, const LocalHistory& doc, const fs::path& legacy_doc,
                    std::mt19937& random) const;

  // A history of `count` versions whose parents are known ids, some padded with white
  // space, with blank entries among them.
  LocalHistory generated(size_t count, TimeOrder order, std::mt19937& random) const {
    std::vector<LocalHistoryVersion> versions;
    const std::vector<uint64_t> times = timestamps(count, order, random);
    for (size_t i = 0; i < count; ++i) {
      LocalHistoryVersion v = bare_version("ev_" + std::to_string(i) + "_" + std::string(24, 'a' + i % 26), times[i]);
      if (i > 0) {
        const std::string& parent = versions[random() % i].id;
        switch (random() % 5) {
          case 0: v.parent_ids = {parent}; break;
          case 1: v.parent_ids = {" " + parent + "\t"}; break;
          case 2: v.parent_ids = {"", parent, "  "}; break;
          case 3: v.parent_ids = {parent, versions[random() % i].id}; break;
          default: break;
        }
      }
      versions.push_back(std::move(v));
    }
    return doc_of(std::move(versions));
  }
};

// What the history for use shows of `stored`: its versions newest first as a stable
// sort orders them, each with the parents whose trimmed text names another of them.
std::vector<std::pair<std::string, std::vector<std::string>>> expected_links(const LocalHistory& stored) {
  std::vector<LocalHistoryVersion> versions(stored.versions.begin(), stored.versions.end());
  std::stable_sort(versions.begin(), versions.end(),
                   [](const LocalHistoryVersion& a, const LocalHistoryVersion& b) { return a.timestamp_ms > b.timestamp_ms; });
  std::unordered_set<std::string_view> ids;
  for (const auto& v : versions) ids.insert(v.id);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (auto& v : versions) {
    retain_known_parent_ids(v.parent_ids, v.id, ids);
    out.emplace_back(v.id, v.parent_ids);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> links_of(const LocalHistory& doc) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& v : doc.versions) out.emplace_back(v.id, v.parent_ids);
  return out;
}

TEST_F(DocumentGetOrderTest, TheHistoryForUseOrdersAndLinksVersionsAsTheReferenceDoes) {
  std::mt19937 random(3);
  for (int round = 0; round < 24; ++round) {
    const auto order = static_cast<TimeOrder>(round % 4);
    const LocalHistory doc = generated(1 + random() % 400, order, random);
    save(doc);
    const LocalHistory stored_doc = stored();
    // The pool holds the same text, an older part of the history, or nothing.
    std::error_code ignored;
    fs::remove(pool_doc(), ignored);
    if (round % 3 == 0) {
      fs::create_directories(pool_doc().parent_path());
      fs::copy_file(primary_doc(), pool_doc(), fs::copy_options::overwrite_existing);
    } else if (round % 3 == 1) {
      LocalHistory older = stored_doc;
      std::stable_sort(older.versions.begin(), older.versions.end(),
                       [](const auto& a, const auto& b) { return a.timestamp_ms < b.timestamp_ms; });
      older.versions.resize((older.versions.size() + 1) / 2);
      testing::put(pool_doc(), kit::to_json_pretty(older));
    }
    auto got = local_history_get(*state_, drive_, file_, {});
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(links_of(*got), expected_links(stored_doc)) << "round " << round;
  }
}

// The comparison of a copy with a text read already gives what reading it and comparing
// gives: the same text, a byte changed at its start, middle or end, one longer or
// shorter, a link to it, a folder, nothing, a copy with the same journal.
TEST_F(DocumentGetOrderTest, ACopyComparesWithAReadTextAsItsReadTextWould) {
  history_journal_set_min_versions_for_testing(2);
  std::mt19937 random(5);
  save(generated(300, TimeOrder::newest_first, random));
  {
    // One more save, which goes to the journal.
    auto history = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(history.ok());
    history->edit().versions.insert(history->edit().versions.begin(), bare_version("ev_last", 1900000000000));
    ASSERT_TRUE(history->commit(config_).ok());
  }
  history_journal_set_min_versions_for_testing(0);
  ASSERT_TRUE(fs::exists(history_journal_path(primary_doc())));
  const std::string text = local_history_read_abs_text(primary_doc()).value();
  const std::string base = testing::slurp(primary_doc());
  ASSERT_LT(base.size(), text.size());  // the journal's entries follow the base

  const fs::path other = data_.path() / "other" / "history.json";
  fs::create_directories(other.parent_path());
  const auto same_as_read = [&](const fs::path& path) {
    auto read = local_history_read_abs_text(path);
    return read.ok() && *read == text;
  };
  const auto changed_at = [&](size_t at) {
    std::string changed = base;
    changed[at] = changed[at] == ' ' ? '\t' : ' ';
    return changed;
  };
  const std::vector<std::string> bases = {base,           changed_at(0),    changed_at(base.size() / 2),
                                          changed_at(base.size() - 1),       base + "\n",
                                          base.substr(0, base.size() - 1),   std::string()};
  for (const bool with_journal : {false, true}) {
    for (size_t b = 0; b < bases.size(); ++b) {
      fs::remove(history_journal_path(other));
      testing::put(other, bases[b]);
      if (with_journal) fs::copy_file(history_journal_path(primary_doc()), history_journal_path(other));
      EXPECT_EQ(local_history_abs_text_is(other, text), same_as_read(other)) << b << " journal " << with_journal;
    }
  }
  // The same base with the same journal is the same text; without it, not.
  fs::remove(history_journal_path(other));
  testing::put(other, base);
  EXPECT_FALSE(local_history_abs_text_is(other, text));
  fs::copy_file(history_journal_path(primary_doc()), history_journal_path(other));
  EXPECT_TRUE(local_history_abs_text_is(other, text));
  const fs::path link = data_.path() / "other" / "link.json";
  fs::create_symlink(other, link);
  EXPECT_FALSE(local_history_abs_text_is(link, text));
  EXPECT_FALSE(same_as_read(link));
  EXPECT_FALSE(local_history_abs_text_is(data_.path() / "other", text));
  EXPECT_FALSE(local_history_abs_text_is(data_.path() / "absent.json", text));
}

// Where copies of the file's document lie beside the primary one, for the merge: the
// pool's own copy and the copy at the primary root's older path form.
struct CopyPlacement {
  const char* name;
  bool pool_same;      // the pool holds the primary's text
  bool legacy_other;   // the older path holds another document of the file
  bool pool_other;     // the pool holds another document of the file
};
constexpr CopyPlacement kPlacements[] = {
    {"pool same", true, false, false},
    {"older path other, then pool same", true, true, false},
    {"pool other", false, false, true},
    {"older path other, pool other", false, true, true},
    {"alone", false, false, false},
};

void DocumentGetOrderTest::place_copies(const CopyPlacement& placement, const LocalHistory& doc,
                                        const fs::path& legacy_doc, std::mt19937& random) const {
  const auto other = [&](int salt) {
    LocalHistory out = new_local_history(drive_, file_);
    for (const auto& v : doc.versions) {
      if (random() % 2 != 0) continue;
      LocalHistoryVersion copy = v;
      copy.parent_ids.clear();
      if (random() % 2 == 0) copy.snapshot_rel = "History/other/" + copy.id + std::to_string(salt);
      if (random() % 3 == 0) copy.note = "from the other copy";
      out.versions.push_back(std::move(copy));
    }
    out.versions.push_back(bare_version("ev_only_there_" + std::to_string(salt), 1600000000000 + salt));
    return kit::to_json_pretty(out);
  };
  if (placement.legacy_other) testing::put(legacy_doc, other(1));
  if (placement.pool_same) {
    fs::create_directories(pool_doc().parent_path());
    fs::copy_file(primary_doc(), pool_doc(), fs::copy_options::overwrite_existing);
  }
  if (placement.pool_other) testing::put(pool_doc(), other(2));
}

// The merge that takes the loaded document (given up by its holder, as a write
// handle's merge_copies gives up its own) gives what the merge that copies it gives:
// the same bytes written, whatever the copies around it, for generated histories and
// for one whose ids repeat (a later copy of the same text is then folded in again).
TEST_F(DocumentGetOrderTest, TheMergeTakingTheLoadedDocumentGivesWhatTheCopyingMergeGives) {
  file_ = "메모/계획.md";  // its older path form is another folder
  const std::string legacy_rel = local_history_legacy_rel_path(drive_, file_);
  ASSERT_NE(legacy_rel, local_history_rel_path(drive_, file_));
  const fs::path legacy_doc = in_root(primary(), legacy_rel);
  std::mt19937 random(17);
  for (int round = 0; round < 12; ++round) {
    for (const CopyPlacement& placement : kPlacements) {
      std::error_code ignored;
      fs::remove(pool_doc(), ignored);
      fs::remove(legacy_doc, ignored);
      const LocalHistory doc = generated(1 + random() % 300, static_cast<TimeOrder>(round % 4), random);
      if (round % 3 == 2) {
        // Ids that repeat, written as they are (a save refuses them).
        LocalHistory repeated = doc;
        for (size_t i = 1; i < repeated.versions.size(); i += 3) {
          repeated.versions[i].id = repeated.versions[i - 1].id;
          repeated.versions[i].parent_ids.clear();
          repeated.versions[i].size_bytes = i;
        }
        testing::put(primary_doc(), kit::to_json_pretty(repeated));
      } else {
        save(doc);
      }
      place_copies(placement, doc, legacy_doc, random);

      const std::string text = local_history_read_abs_text(primary_doc()).value();
      const LocalHistory loaded = local_history_parse_abs_text(text).value();
      const LoadedHistoryCopy lent{primary_doc(), &loaded, &text};
      const std::string copying = kit::to_json_pretty(local_history_merge_copies(*state_, drive_, file_, lent));
      LocalHistory given_up = loaded;
      const LoadedHistoryCopy given{primary_doc(), &given_up, &text, &given_up};
      EXPECT_EQ(kit::to_json_pretty(local_history_merge_copies(*state_, drive_, file_, given)), copying)
          << "round " << round << ", " << placement.name;

      auto writer = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
      ASSERT_TRUE(writer.ok());
      writer->merge_copies();
      EXPECT_EQ(kit::to_json_pretty(writer->doc()), copying) << "round " << round << ", " << placement.name;
      writer->release();
    }
  }
}

// The history for use without a handle of the caller's (whose reader gives its
// document to the merge when nothing derived can go back, as for a picture) gives what
// the load through a caller's read handle (whose document is copied) gives, whatever
// the copies around it; neither changes the stored document, and the caller's handle
// still holds it.
TEST_F(DocumentGetOrderTest, TheHistoryForUseGivesTheSameWithOrWithoutTheCallersHandle) {
  std::mt19937 random(23);
  for (const char* name : {"사진/표지.jpg", "메모/계획.md"}) {
    file_ = name;
    const fs::path legacy_doc = in_root(primary(), local_history_legacy_rel_path(drive_, file_));
    ASSERT_NE(legacy_doc, primary_doc());
    for (int round = 0; round < 4; ++round) {
      for (const CopyPlacement& placement : kPlacements) {
        std::error_code ignored;
        fs::remove(pool_doc(), ignored);
        fs::remove(legacy_doc, ignored);
        const LocalHistory doc = generated(1 + random() % 200, static_cast<TimeOrder>(round % 4), random);
        save(doc);
        place_copies(placement, doc, legacy_doc, random);
        const std::string stored = testing::slurp(primary_doc());
        const std::string where = std::string(name) + ", round " + std::to_string(round) + ", " + placement.name;

        auto without = local_history_get(*state_, drive_, file_, {});
        ASSERT_TRUE(without.ok()) << where;
        EXPECT_EQ(testing::slurp(primary_doc()), stored) << where;
        auto reader = FileHistory::open_for_read(*state_, drive_, FileKey::of(file_));
        ASSERT_TRUE(reader.ok()) << where;
        const std::string as_read = kit::to_json_pretty(reader->doc());
        auto with = local_history_get(*state_, drive_, file_, *reader, {});
        ASSERT_TRUE(with.ok()) << where;
        EXPECT_EQ(kit::to_json_pretty(*without), kit::to_json_pretty(*with)) << where;
        EXPECT_EQ(kit::to_json_pretty(reader->doc()), as_read) << where;
        EXPECT_EQ(testing::slurp(primary_doc()), stored) << where;
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::history
