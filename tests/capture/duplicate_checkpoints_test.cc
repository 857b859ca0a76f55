// The duplicate rules of ordinary saves: only equal content hashes with the head of
// the same branch make a duplicate, against real history documents, stored content and
// history indexes.
#include "capture/duplicate_checkpoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/checkpoint_decisions.h"
#include "capture/checkpoint_fixture.h"
#include "base/sha256.h"

namespace kelvo {
namespace {

using capture::CheckpointContentIdentity;
using history::RecentFileItem;

// Checks when a save counts as a repeat of the content its branch already ends with.
// duplicate_of_branch_head and duplicate_of_recent_head are given a new content's hash and size
// before a version of it exists, while late_auto_saved_duplicate is asked once the new version is
// stored and indexed. The tests write a history document, and nearly always an index, into the
// data root and compare the id of the answer. The first two calls return a result that can fail,
// so an error is distinct from an empty answer, which means no duplicate.
CheckpointContentIdentity identity_of(const std::string& content) {
  return {.content_hash = sha256_hex(content), .size = content.size()};
}

// Keeps "no item" apart from an item, so one comparison covers both whether there is an answer and
// which item it is.
std::optional<std::string> id_of(const std::optional<RecentFileItem>& item) {
  return item ? std::optional<std::string>(item->id) : std::nullopt;
}

// Drive and file name must match exactly, letter case included, and then the greatest time wins.
// For x.psd the candidates are 10, 30 and 30, and the later of the equal two is taken; X.psd at 99
// is another file. Without a match the result is null.
TEST(DuplicateRecentItem, IsTheFilesNewestItem) {
  auto item = [](std::string id, std::string file, uint64_t ts) {
    RecentFileItem it;
    it.id = std::move(id);
    it.drive_id = "drive_1";
    it.file_name = std::move(file);
    it.timestamp_ms = ts;
    return it;
  };
  const std::vector<RecentFileItem> recent = {item("a", "x.psd", 10), item("b", "x.psd", 30), item("c", "y.psd", 90),
                                              item("d", "x.psd", 30), item("e", "X.psd", 99)};
  const auto* found = capture::history_index_find_recent_item(recent, "drive_1", "x.psd");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, "d");  // equal times: the later entry
  EXPECT_EQ(capture::history_index_find_recent_item(recent, "drive_2", "x.psd"), nullptr);
  EXPECT_EQ(capture::history_index_find_recent_item(recent, "drive_1", "z.psd"), nullptr);
}

// The clock stands still at the fixture's start time, so a version's age in these tests is exact
// to the millisecond.
class DuplicateCheckpointTest : public testing::CheckpointTest {
 protected:
  // The file's history holds `versions` and the index one recent item of each.
  void store(std::vector<history::LocalHistoryVersion> versions, std::optional<std::string> active = std::nullopt) {
    // The versions are passed without a move because the loop below still reads them to build the
    // index items.
    auto doc = doc_of(versions);
    doc.active_branch_id = std::move(active);
    persist(doc);
    std::vector<RecentFileItem> recent;
    for (const auto& v : versions) recent.push_back(item_of(v));
    write_index(std::move(recent));
  }
  // The subtraction is unsigned, so the age must not exceed now().
  uint64_t ago(uint64_t ms) const { return now() - ms; }
};

// One stored head and one new content, with the answer expected from each of the two rules that
// run before storing.
struct HeadCase {
  const char* name;
  std::string head_content;
  // When false, the head has no recorded hash, and a match requires hashing its stored content.
  bool head_hash_stored;
  uint64_t head_age_ms;
  std::string new_content;
  bool automatic_is_duplicate;  // any age: the automatic-save rule
  bool identical_is_duplicate;  // under 5 s: the identical-content rule
};

// Equal content is a duplicate for the automatic rule at any age, and for the identical-content
// rule only below 5,000 ms: 4,999 matches and 5,000 does not. The pairs at 44,999 and 45,000 ms
// show that equal size with other bytes is no duplicate on either side of 45 seconds.
TEST_F(DuplicateCheckpointTest, OnlyEqualContentOfTheBranchHeadIsADuplicate) {
  const std::string a(600, 'a');
  std::string a_changed = a;
  // Changing one byte in the middle keeps the size at 600, so only the content tells the two
  // apart.
  a_changed[300] = 'b';
  const std::vector<HeadCase> cases = {
      {"same bytes, hours old", a, true, 3 * 3'600'000, a, true, false},
      {"same bytes, 4 999 ms", a, true, 4'999, a, true, true},
      {"same bytes, 5 000 ms", a, true, 5'000, a, true, false},
      {"same bytes, no stored hash", a, false, 1'000, a, true, true},
      {"same size, other bytes, 44 999 ms", a, true, 44'999, a_changed, false, false},
      {"same size, other bytes, 45 000 ms", a, true, 45'000, a_changed, false, false},
      {"same size, other bytes, no stored hash, 44 999 ms", a, false, 44'999, a_changed, false, false},
      {"same size, other bytes, no stored hash, 45 000 ms", a, false, 45'000, a_changed, false, false},
      {"other size", a, true, 10, a + "x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = c.head_hash_stored ? hashed_version("v1", ago(c.head_age_ms), c.head_content)
                                   : full_version("v1", ago(c.head_age_ms), c.head_content);
    // Each case overwrites the document and the index, so the head of the case before cannot
    // answer.
    store({head});
    auto automatic = capture::duplicate_of_branch_head(*state_, config_, drive_, file_, identity_of(c.new_content),
                                                       /*merge_pending=*/false);
    ASSERT_TRUE(automatic.ok()) << automatic.error().message;
    EXPECT_EQ(id_of(*automatic), c.automatic_is_duplicate ? std::optional<std::string>("v1") : std::nullopt);
    auto identical = capture::duplicate_of_recent_head(*state_, config_, drive_, file_, identity_of(c.new_content));
    ASSERT_TRUE(identical.ok()) << identical.error().message;
    EXPECT_EQ(id_of(*identical), c.identical_is_duplicate ? std::optional<std::string>("v1") : std::nullopt);
  }
}

// A head kept as a manifest and chunks must match just as a full snapshot does. The 70,004 bytes
// end in a tail unlike the rest, so a hash that left out the end would not match.
TEST_F(DuplicateCheckpointTest, AStoredDeltaWithoutHashIsHashedFromItsChunks) {
  const std::string content = std::string(70'000, 'q') + "tail";
  store({delta_version("v1", ago(1'000), content)});
  auto found = capture::duplicate_of_branch_head(*state_, config_, drive_, file_, identity_of(content), false);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(id_of(*found), "v1");
}

TEST_F(DuplicateCheckpointTest, WithoutTheCapturesHashNothingIsADuplicate) {
  const std::string a = "same bytes";
  store({hashed_version("v1", ago(10), a)});
  // The hash is once left unset and once an empty string. Both mean unknown, and the equal size
  // and an age of 10 ms do not make up for it.
  for (const CheckpointContentIdentity& identity :
       {CheckpointContentIdentity{.size = a.size()}, CheckpointContentIdentity{.content_hash = "", .size = a.size()}}) {
    auto automatic = capture::duplicate_of_branch_head(*state_, config_, drive_, file_, identity, false);
    ASSERT_TRUE(automatic.ok());
    EXPECT_EQ(*automatic, std::nullopt);
    auto identical = capture::duplicate_of_recent_head(*state_, config_, drive_, file_, identity);
    ASSERT_TRUE(identical.ok());
    EXPECT_EQ(*identical, std::nullopt);
  }
}

// With no active branch, or with "Main" in another letter case, the new content is compared with
// the head of main, v1, and matches. With take/a active it is compared with v2, whose content
// differs, so main's equal content does not count.
TEST_F(DuplicateCheckpointTest, OnlyTheActiveBranchHeadIsCompared) {
  const std::string a = "content of main";
  auto on_main = hashed_version("v1", ago(2'000), a);
  auto on_take = hashed_version("v2", ago(1'000), "content of the take");
  on_take.branch_id = "take/a";
  for (const auto& [active, expected] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, "v2"}, {"Main", "v2"}, {"take/a", std::nullopt}}) {
    store({on_main, on_take}, active);
    auto found = capture::duplicate_of_branch_head(*state_, config_, drive_, file_, identity_of(a), false);
    ASSERT_TRUE(found.ok());
    // The answer is the file's newest recent item, whichever branch it is on.
    EXPECT_EQ(id_of(*found), expected) << active.value_or("<none>");
  }
}

// The last argument says that a merge is pending. The head has the same bytes and is 10 ms old,
// which would be a duplicate with false, yet the save is kept.
TEST_F(DuplicateCheckpointTest, APendingMergeKeepsTheAutomaticSave) {
  const std::string a = "merged soon";
  store({hashed_version("v1", ago(10), a)});
  auto found = capture::duplicate_of_branch_head(*state_, config_, drive_, file_, identity_of(a), true);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::nullopt);
}

// The head matches, but an index that cannot be loaded makes the call fail instead of reporting no
// duplicate. A caller has to check the result before it reads the answer.
TEST_F(DuplicateCheckpointTest, AnAnswerNeedsTheIndex) {
  const std::string a = "indexed";
  auto head = hashed_version("v1", ago(10), a);
  // Only the document is written here, since store() would write an index too.
  persist(doc_of({head}));
  // No index file: answering fails with the index's load error.
  auto missing = capture::duplicate_of_branch_head(*state_, config_, drive_, file_, identity_of(a), false);
  EXPECT_FALSE(missing.ok());
}

// The index keeps the newest 5000 items of all files: one that no longer keeps the
// file's item still answers the duplicate, with the item of the branch head itself.
TEST_F(DuplicateCheckpointTest, AFileTheIndexNoLongerKeepsIsAnsweredWithItsHeadsItem) {
  const std::string a = "indexed long ago";
  auto head = hashed_version("v1", ago(10), a);
  head.note = "for the client";
  persist(doc_of({head}));
  RecentFileItem other = item_of(hashed_version("v9", ago(5), "other"));
  // item_of() fills in the tracked file's name, so it is replaced to leave the index without an
  // item of that file.
  other.file_name = "someone else.psd";
  write_index({other});
  auto automatic = capture::duplicate_of_branch_head(*state_, config_, drive_, file_, identity_of(a), false);
  ASSERT_TRUE(automatic.ok());
  ASSERT_TRUE(automatic->has_value());
  EXPECT_EQ((*automatic)->id, "v1");
  EXPECT_EQ((*automatic)->drive_id, drive_);
  EXPECT_EQ((*automatic)->file_name, file_);
  // The index holds only v9, so this note can come only from the head in the history document.
  EXPECT_EQ((*automatic)->note, "for the client");
  auto identical = capture::duplicate_of_recent_head(*state_, config_, drive_, file_, identity_of(a));
  ASSERT_TRUE(identical.ok());
  EXPECT_EQ(id_of(*identical), "v1");
  // Other content is no duplicate, index or not.
  auto other_content = capture::duplicate_of_branch_head(*state_, config_, drive_, file_, identity_of("b"), false);
  ASSERT_TRUE(other_content.ok());
  EXPECT_EQ(*other_content, std::nullopt);
}

// Follows the order of a late check: the new version is already in the document and the index when
// the rule runs, so the rule has to look past it to the version before.
class LateDuplicateTest : public DuplicateCheckpointTest {
 protected:
  // Stores `earlier` and the new version `fresh`, indexes all, and asks the late rule.
  std::optional<RecentFileItem> late(std::vector<history::LocalHistoryVersion> earlier,
                                     const history::LocalHistoryVersion& fresh, const std::string& new_content) {
    // The new version goes last, so it is also the last entry of the document and of the index.
    earlier.push_back(fresh);
    store(earlier);
    // The index is loaded back from the data root, so the rule works on the list as it was saved
    // and read.
    auto index = history::history_index_load(data_.path());
    EXPECT_TRUE(index.ok());
    auto new_item = item_of(fresh);
    // item_of() leaves the length unset, so it is filled in here from the stored version.
    new_item.byte_length = fresh.size_bytes;
    return capture::late_auto_saved_duplicate(*state_, config_, index->recent, new_item, identity_of(new_content));
  }
};

// The contents run A, B, A. The version before v3 is v2 with other bytes, and the equal but older
// v1 is not considered, so going back to an earlier content stays in the history.
TEST_F(LateDuplicateTest, ARevertToAnOlderContentKeepsTheNewVersion) {
  const std::string a = "content A";
  const std::string b = "content B";
  auto found = late({hashed_version("v1", ago(60'000), a), hashed_version("v2", ago(30'000), b)},
                    hashed_version("v3", now(), a), a);
  EXPECT_EQ(id_of(found), std::nullopt);
}

// The contents run B, A, A, so v3 repeats v2. The two are ten minutes apart, and the late rule
// still matches: the 5-second limit does not apply here.
TEST_F(LateDuplicateTest, ARepeatOfTheBranchHeadIsAnsweredWithItsItem) {
  const std::string a = "content A";
  const std::string b = "content B";
  auto found = late({hashed_version("v1", ago(1'200'000), b), hashed_version("v2", ago(600'000), a)},
                    hashed_version("v3", now(), a), a);
  EXPECT_EQ(id_of(found), "v2");
}

TEST_F(LateDuplicateTest, AVersionStoredWithoutItsHashIsNoDuplicate) {
  // The file changed while it was stored, so the store recorded no hash: the hash the
  // capture read first describes other bytes and must not roll the new version back.
  const std::string a = "content A";
  auto fresh = hashed_version("v2", now(), a);
  // The stored bytes still equal those of v1, so a fallback to the capture's hash, or a fresh hash
  // of the content, would wrongly give v1.
  fresh.content_hash.reset();
  auto found = late({hashed_version("v1", ago(600'000), a)}, fresh, a);
  EXPECT_EQ(id_of(found), std::nullopt);
}

// Both contents are 9 bytes long. A short age does not turn equal size into a duplicate, whether
// it is 10 ms, 44,999 ms or 45,000 ms.
TEST_F(LateDuplicateTest, EqualSizeWithOtherContentIsNoDuplicate) {
  for (uint64_t age : {44'999u, 45'000u, 10u}) {
    auto found = late({hashed_version("v1", ago(age), "content A")}, hashed_version("v2", now(), "content B"),
                      "content B");
    EXPECT_EQ(id_of(found), std::nullopt) << age;
  }
}

// Branch names are compared without surrounding spaces or letter case, and a missing branch counts
// as main: no branch matches " MAIN ". Equal content on main and take/a is no duplicate in either
// direction, because each branch keeps its own line of versions.
TEST_F(LateDuplicateTest, ComparesOnlyTheSameBranchWhateverItsLetterCase) {
  const std::string a = "content A";
  struct Case {
    std::optional<std::string> earlier_branch;
    std::optional<std::string> new_branch;
    bool duplicate;
  };
  for (const Case& c : std::vector<Case>{{"main", "Main", true},
                                         {std::nullopt, " MAIN ", true},
                                         {"take/a", "take/a", true},
                                         {"take/a", "main", false},
                                         {"main", "take/a", false}}) {
    auto earlier = hashed_version("v1", ago(20'000), a);
    // A missing value clears the branch, which gives the case of a version without one.
    earlier.branch_id = c.earlier_branch;
    auto fresh = hashed_version("v2", now(), a);
    fresh.branch_id = c.new_branch;
    auto found = late({earlier}, fresh, a);
    EXPECT_EQ(id_of(found), c.duplicate ? std::optional<std::string>("v1") : std::nullopt)
        << c.earlier_branch.value_or("<none>") << " / " << c.new_branch.value_or("<none>");
  }
}

TEST_F(LateDuplicateTest, TheStoredVersionsHashWinsOverTheCapturesOne) {
  const std::string a = "content A";
  auto fresh = full_version("v2", now(), a);
  // The spaces around the hash must be trimmed before comparing. The capture's identity describes
  // other text, so the match with v1 can come only from this stored hash.
  fresh.content_hash = " " + sha256_hex(a) + " ";
  auto found = late({hashed_version("v1", ago(20'000), a)}, fresh, "something the capture saw");
  EXPECT_EQ(id_of(found), "v1");
}

// The line is compared as a whole, so changing its prefix, or the place of the id or the error,
// fails here.
TEST(LateDuplicateRollback, NamesTheVersionAndTheError) {
  EXPECT_EQ(capture::late_duplicate_rollback_failure_line("ev_1", "version_not_found"),
            "[history_store] late auto_saved dedupe: orphan rollback failed id=ev_1: version_not_found");
}

}  // namespace
}  // namespace kelvo
