// The inbox merge into the pending list, with its rejected files, and the start-up
// prune of entries for drives that are gone.
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_files/inbox_merge.h"
#include "cloud_files/queue_test_support.h"

namespace kelvo::cloud_files {
namespace {

using testing::QueueRoots;

// Puts record files into the inbox, runs queue_merge_inbox and compares the number returned, the
// pending list and the files left behind. The number counts the records that joined the list, so a
// duplicate leaves the inbox without being counted. Files that cannot be taken move to the
// "rejected" folder beside a ".reason" file, unless they may still be in the middle of being
// written. The last test prunes the pending list against the drive registry. The `extra` text of a
// record is spliced in as it is, so it has to be empty or begin with a comma.
std::string inbox_record(std::string_view type, std::string_view item, std::string_view extra = "") {
  return std::string(R"({"type":")") + std::string(type) + R"(","domainId":"drive_webdav_1","itemId":")" +
         std::string(item) + "\"" + std::string(extra) + R"(,"timestamp":0,"attempts":0})" + "\n";
}

// Makes `file` look written `seconds` ago.
void age_file(const std::filesystem::path& file, int seconds) {
  // The ASSERT macros return from this helper alone, so a failure here is recorded but the calling
  // test goes on.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Both times are moved back from their present values, so a file written just now looks
  // `seconds` old.
  utimbuf times{st.st_atime - seconds, st.st_mtime - seconds};
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

TEST(InboxMerge, NothingThereReadsAndWritesNothing) {
  QueueRoots roots;
  auto merged = queue_merge_inbox(roots.root(), roots.cf_root());
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 0u);
  // An empty merge must not leave a fresh pending file behind either.
  EXPECT_FALSE(std::filesystem::exists(roots.pending()));
}

TEST(InboxMerge, SameWorkMergesOnceAndEveryMergedFileGoes) {
  QueueRoots roots;
  roots.put_inbox("1.json", inbox_record("download", "item_a", R"(,"urgent":true)"));
  // Differs from the first record in its urgent flag alone, which does not make it other work.
  roots.put_inbox("2.json", inbox_record("download", "item_a", R"(,"urgent":false)"));
  roots.put_inbox("3.json", inbox_record("modify", "item_a", R"(,"contentsPath":"/x","targetPath":"a.psd")"));
  // The ending is compared exactly: ".JSON" is not taken up and stays where it is, as does a
  // ".part" file.
  roots.put_inbox("4.JSON", inbox_record("download", "item_b"));
  roots.put_inbox("5.json.part", inbox_record("download", "item_c"));
  auto merged = queue_merge_inbox(roots.root(), roots.cf_root());
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 2u);  // the download once, the write-back: the key holds the type
  const auto list = roots.read_pending();
  ASSERT_EQ(list.size(), 2u);
  // Neither record has a sequence, so the test does not fix which of the two comes first.
  EXPECT_NE(list[0].type, list[1].type);
  EXPECT_FALSE(std::filesystem::exists(roots.inbox() / "1.json"));
  EXPECT_FALSE(std::filesystem::exists(roots.inbox() / "2.json"));
  EXPECT_FALSE(std::filesystem::exists(roots.inbox() / "3.json"));
  EXPECT_TRUE(std::filesystem::exists(roots.inbox() / "4.JSON"));
  EXPECT_TRUE(std::filesystem::exists(roots.inbox() / "5.json.part"));
}

// The pending list follows the order the provider made its records in, whatever the
// folder's listing order or the merge that took them; records of an older provider
// (no sequence) were made before every numbered one.
TEST(InboxMerge, TheListFollowsTheRecordsSequence) {
  QueueRoots roots;
  const auto numbered = [](std::string_view item, uint64_t sequence) {
    return inbox_record("delete", item, R"(,"targetPath":")" + std::string(item) + R"(","sequence":)" +
                                            std::to_string(sequence));
  };
  roots.put_inbox("delete-30-1-1.json", numbered("c", 30));
  roots.put_inbox("delete-10-1-2.json", numbered("a", 10));
  // These two have no sequence and the same timestamp of 0. They are expected in the order of the
  // numbers in their names, 1600000000000 before 1700000000000, and both before sequence 10.
  roots.put_inbox("delete-1700000000000-9-1.json", inbox_record("delete", "old2", R"(,"targetPath":"o2")"));
  roots.put_inbox("delete-1600000000000-9-1.json", inbox_record("delete", "old1", R"(,"targetPath":"o1")"));
  ASSERT_TRUE(queue_merge_inbox(roots.root(), roots.cf_root()).ok());
  // One made before "c" but merged after it still takes its place before it.
  roots.put_inbox("delete-20-1-3.json", numbered("b", 20));
  // The list holds old1, old2, a, c by now, so the new record has to be sorted in between a and c
  // and not appended.
  ASSERT_TRUE(queue_merge_inbox(roots.root(), roots.cf_root()).ok());
  std::vector<std::string> items;
  for (const QueueEntry& e : roots.read_pending()) items.push_back(e.item_id);
  EXPECT_EQ(items, (std::vector<std::string>{"old1", "old2", "a", "b", "c"}));
  // Index 2 is "a", the first numbered entry; its sequence has to survive in the list, or a later
  // merge could not sort against it.
  EXPECT_EQ(roots.read_pending()[2].sequence, 10u);
}

TEST(InboxMerge, ADuplicateOfAWaitingEntryLeavesItAsItIs) {
  QueueRoots roots;
  QueueEntry waiting = testing::queue_entry("download", "drive_webdav_1", "item_a");
  // The retry state is what a duplicate could spoil: a fresh record in its place would start again
  // with 0 attempts and no waiting time.
  waiting.attempts = 2;
  waiting.next_attempt_at = 5000;
  roots.write_pending({waiting});
  const auto before = std::filesystem::last_write_time(roots.pending());
  roots.put_inbox("1.json", inbox_record("download", "item_a"));
  auto merged = queue_merge_inbox(roots.root(), roots.cf_root());
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 0u);
  EXPECT_EQ(roots.read_pending(), std::vector<QueueEntry>{waiting});
  // An unchanged write time shows that the list was not rewritten when nothing joined it.
  EXPECT_EQ(std::filesystem::last_write_time(roots.pending()), before);
  EXPECT_FALSE(std::filesystem::exists(roots.inbox() / "1.json"));
}

TEST(InboxMerge, ARenameAndAWriteBackOfOneItemAreBothKept) {
  QueueRoots roots;
  // The three records share type, drive and item, so their paths have to set them apart. Dropping
  // one would lose either the new contents or a step of the renames from old.psd to new.psd to
  // third.psd.
  roots.put_inbox("a.json", inbox_record("modify", "item_a", R"(,"targetPath":"new.psd","previousPath":"old.psd")"));
  roots.put_inbox("b.json", inbox_record("modify", "item_a", R"(,"contentsPath":"/c/x","targetPath":"new.psd")"));
  roots.put_inbox("c.json", inbox_record("modify", "item_a", R"(,"targetPath":"third.psd","previousPath":"new.psd")"));
  auto merged = queue_merge_inbox(roots.root(), roots.cf_root());
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 3u);
  EXPECT_EQ(roots.read_pending().size(), 3u);
}

// A change made again later (the same rename, the same item deleted) is other work
// than the one waiting, and joins the list; the very same record taken twice does not.
TEST(InboxMerge, TheSameChangeMadeAgainLaterIsKept) {
  QueueRoots roots;
  // The two renames made with this are equal but for the sequence, which is then the one thing
  // that tells them apart.
  const auto rename = [](uint64_t sequence) {
    return inbox_record("modify", "item_a",
                        R"(,"targetPath":"n3.txt","previousPath":"n6.txt","sequence":)" + std::to_string(sequence));
  };
  const auto removal = [](uint64_t sequence) {
    return inbox_record("delete", "item_b", R"(,"targetPath":"b.txt","sequence":)" + std::to_string(sequence));
  };
  roots.put_inbox("mod-10-1.json", rename(10));
  roots.put_inbox("del-11-1.json", removal(11));
  ASSERT_TRUE(queue_merge_inbox(roots.root(), roots.cf_root()).ok());
  roots.put_inbox("mod-30-1.json", rename(30));
  roots.put_inbox("del-31-1.json", removal(31));
  // The file name is new but the record is not, so a check by file name would miss the duplicate.
  roots.put_inbox("mod-10-2.json", rename(10));  // the first record, taken again
  auto merged = queue_merge_inbox(roots.root(), roots.cf_root());
  ASSERT_TRUE(merged.ok());
  // Sequences 30 and 31 join; the repeated 10 does not count.
  EXPECT_EQ(*merged, 2u);
  std::vector<uint64_t> sequences;
  for (const QueueEntry& e : roots.read_pending()) sequences.push_back(e.sequence.value_or(0));
  EXPECT_EQ(sequences, (std::vector<uint64_t>{10, 11, 30, 31}));
}

TEST(InboxMerge, ABadFileNeverBlocksTheOthers) {
  QueueRoots roots;
  roots.put_inbox("good.json", inbox_record("download", "item_good"));
  // The JSON is complete, but a lone 0xE9 byte followed by a quote is not valid UTF-8.
  roots.put_inbox("latin1.json", "{\"type\":\"download\",\"domainId\":\"\xE9\"}");
  roots.put_inbox("half-stale.json", "{");
  // Both half files are cut-off JSON; age alone decides. At 60 seconds this one is given up, while
  // the one written just now is left in place.
  age_file(roots.inbox() / "half-stale.json", 60);
  roots.put_inbox("half-fresh.json", "{\"type\":");
  // One byte over the limit, so the size is the reason given.
  roots.put_inbox("big.json", std::string(kInboxFileMaxBytes + 1, ' '));
  auto merged = queue_merge_inbox(roots.root(), roots.cf_root());
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 1u);
  ASSERT_EQ(roots.read_pending().size(), 1u);
  EXPECT_EQ(roots.read_pending()[0].item_id, "item_good");
  const auto rejected = roots.inbox() / "rejected";
  EXPECT_TRUE(std::filesystem::exists(rejected / "latin1.json"));
  EXPECT_EQ(testing::slurp(rejected / "latin1.json.reason"), "not_utf8\n");
  EXPECT_TRUE(std::filesystem::exists(rejected / "half-stale.json"));
  EXPECT_NE(testing::slurp(rejected / "half-stale.json.reason").find("refused: EOF"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(rejected / "big.json"));
  EXPECT_EQ(testing::slurp(rejected / "big.json.reason"), "file_too_large\n");
  // A half-written file that may still be being written waits for the next pass.
  EXPECT_TRUE(std::filesystem::exists(roots.inbox() / "half-fresh.json"));
  EXPECT_FALSE(std::filesystem::exists(roots.inbox() / "good.json"));
  // The next pass merges nothing and moves nothing more.
  merged = queue_merge_inbox(roots.root(), roots.cf_root());
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 0u);
}

TEST(InboxMerge, AnOversizedPendingListNoLongerStopsTheMerge) {
  QueueRoots roots;
  std::string big = "[]";
  // Spaces after "[]" keep the list valid JSON, so its size, one byte over the limit, is the only
  // thing wrong with it.
  big.resize(kPendingListMaxBytes + 1, ' ');
  testing::put(roots.pending(), big);
  roots.put_inbox("1.json", inbox_record("download", "item_a"));
  auto merged = queue_merge_inbox(roots.root(), roots.cf_root());
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 1u);
  // The oversized list has been replaced by one that holds just the merged entry.
  EXPECT_EQ(roots.read_pending().size(), 1u);
}

TEST(InboxMerge, AtMostAThousandFilesAMerge) {
  QueueRoots roots;
  for (int i = 0; i < 1005; ++i) {
    char name[32];
    // Padding to five digits makes the order of the names the order of the numbers, so
    // "01004.json" is the last file and has to be among those left over.
    std::snprintf(name, sizeof name, "%05d.json", i);
    roots.put_inbox(name, inbox_record("download", "item_" + std::to_string(i)));
  }
  auto merged = queue_merge_inbox(roots.root(), roots.cf_root());
  ASSERT_TRUE(merged.ok());
  // The item ids differ, so no record is lost as a duplicate and the count equals the files taken:
  // 1000 now, the other 5 in the next merge.
  EXPECT_EQ(*merged, 1000u);
  EXPECT_TRUE(std::filesystem::exists(roots.inbox() / "01004.json"));
  merged = queue_merge_inbox(roots.root(), roots.cf_root());
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 5u);
}

TEST(QueuePrune, EntriesOfDrivesThatAreGoneAreRemoved) {
  QueueRoots roots;
  // No pending list: nothing is read, not even the registry (which is missing).
  auto pruned = queue_prune_unknown_domains(roots.root());
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(*pruned, 0u);

  roots.register_drives({testing::queue_webdav_drive("drive_webdav_1", "a"),
                         testing::queue_webdav_drive("drive_webdav_2", "b")});
  // The entry of the unknown drive stands in the middle, which shows that the ones around it keep
  // their order.
  roots.write_pending({testing::queue_entry("download", "drive_webdav_1", "x"),
                       testing::queue_entry("download", "drive_webdav_3", "y"),
                       testing::queue_entry("download", "drive_webdav_2", "z")});
  pruned = queue_prune_unknown_domains(roots.root());
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(*pruned, 1u);
  const auto list = roots.read_pending();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].item_id, "x");
  EXPECT_EQ(list[1].item_id, "z");
  EXPECT_NE(testing::slurp(roots.trace()).find("[queue] pruned_unknown_domain count=1\n"), std::string::npos);

  // A registry that is there but lists no drives makes the two entries left unknown, and both go.
  roots.register_drives({});
  pruned = queue_prune_unknown_domains(roots.root());
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(*pruned, 2u);
  EXPECT_TRUE(roots.read_pending().empty());
}

}  // namespace
}  // namespace kelvo::cloud_files
