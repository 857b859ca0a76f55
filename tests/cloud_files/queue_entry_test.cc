// The queue entry's JSON form, the pending list's reader with its bounds and its
// recovery from damage, and its writer.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_files/queue_entry.h"
#include "cloud_files/queue_files.h"
#include "cloud_files/queue_test_support.h"

namespace kelvo::cloud_files {
namespace {

using testing::QueueRoots;

// The record ends in a newline and leaves out targetPath, previousPath and other optional keys, so
// it also exercises trailing white space and absent fields.
constexpr const char* kDownloadRecord =
    R"({"type":"download","domainId":"D","itemId":"I","contentsPath":null,"timestamp":0,"attempts":0,"urgent":true})"
    "\n";

TEST(QueueEntry, TheProvidersDownloadRecordReads) {
  auto e = queue_entry_parse(kDownloadRecord);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->type, "download");
  EXPECT_EQ(e->domain_id, "D");
  EXPECT_EQ(e->item_id, "I");
  // Each operand tests whether the optional holds a value, not the value itself, so an isDir of
  // false would fail here too. contentsPath is an explicit null and the others are absent; both
  // must read as empty.
  EXPECT_FALSE(e->contents_path || e->target_path || e->previous_path || e->parent_item_id || e->expected_etag ||
               e->last_error || e->next_attempt_at || e->is_dir);
  // Comparing with a filled optional checks presence and value together; testing the optional
  // alone would also pass for a present false.
  EXPECT_EQ(e->urgent, std::optional<bool>(true));
  EXPECT_EQ(e->attempts, 0u);
  EXPECT_EQ(e->timestamp, 0.0);
}

TEST(QueueEntry, ReadingRulesOfOneRecord) {
  // Ends in a comma on purpose: each case below completes the object with its own fields.
  const std::string head = R"({"type":"download","domainId":"D","itemId":"I",)";
  struct Case {
    std::string text;
    bool reads;
  };
  // attempts may be left out, but when given it must be a plain integer that fits 32 unsigned
  // bits: 4294967295 reads and 4294967296 does not, and 1e2 is refused although it equals 100.
  // timestamp is required and takes negative and exponent forms. null is accepted only for
  // optional fields, and white space after the object is fine while a second object is not.
  const Case cases[] = {
      {head + R"("timestamp":0})", true},
      {head + R"("attempts":0})", false},  // no timestamp
      {head + R"("timestamp":-1.5e3,"attempts":7})", true},
      {head + R"("timestamp":0,"attempts":-1})", false},
      {head + R"("timestamp":0,"attempts":1.5})", false},
      {head + R"("timestamp":0,"attempts":1e2})", false},
      {head + R"("timestamp":0,"attempts":4294967296})", false},
      {head + R"("timestamp":0,"attempts":4294967295})", true},
      {head + R"("timestamp":0,"attempts":null})", false},
      {head + R"("timestamp":null})", false},
      {R"({"type":null,"domainId":"D","itemId":"I","timestamp":0})", false},
      {R"({"Type":"download","domainId":"D","itemId":"I","timestamp":0})", false},  // no type besides it
      {R"({"type":"","domainId":"","itemId":"","timestamp":0})", true},
      {head + R"("timestamp":0,"isDir":"yes"})", false},
      {head + R"("timestamp":0,"isDir":null,"urgent":false,"nextAttemptAt":null})", true},
      {head + R"("timestamp":0,"itemId":"again"})", false},  // a key twice
      {head + R"("timestamp":0,"other":{"deep":[1,2]}})", true},
      {head + R"("timestamp":0,"other":{"deep":[1,]}})", false},  // skipped values must be JSON
      {head + R"("timestamp":0} {"type":"x"})", false},
      {"\xEF\xBB\xBF" + head + R"("timestamp":0})", false},
      {head + "\"timestamp\":0}\r\n\t ", true},
      {"[1]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queue_entry_parse(c.text).ok(), c.reads) << c.text;
  }
  // domainId and timestamp are missing as well; the error has to name type.
  auto missing = queue_entry_parse(R"({"itemId":"I"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing field `type`"), std::string::npos) << missing.error();
}

TEST(QueueEntry, GoldenPendingList) {
  QueueEntry a = testing::queue_entry("download", "drive_webdav_1", "item_00000000000000aa");
  a.urgent = true;
  a.timestamp = 0;
  QueueEntry b = testing::queue_entry("modify", "drive_webdav_1", "item_00000000000000bb");
  b.contents_path = "/c/x \"q\".psd";
  b.target_path = "A/x.psd";
  b.is_dir = false;
  b.timestamp = 1.5;
  b.attempts = 3;
  // A fraction that binary floating point cannot hold exactly, so the writer must print the short
  // form and the reader must get the same double back for the equality check below.
  b.next_attempt_at = 1001.43;
  b.last_error = "boom";
  b.sequence = 12;
  std::string out;
  queue_list_serialize({a, b}, out);
  // Fixes the key order, the two-space indent, null written out for every empty optional, and no
  // newline at the end. A zero timestamp prints as 0.0 while the integer attempts prints as 0.
  const std::string golden = R"([
  {
    "type": "download",
    "domainId": "drive_webdav_1",
    "itemId": "item_00000000000000aa",
    "contentsPath": null,
    "targetPath": null,
    "previousPath": null,
    "parentItemId": null,
    "isDir": null,
    "expectedEtag": null,
    "timestamp": 0.0,
    "attempts": 0,
    "nextAttemptAt": null,
    "lastError": null,
    "urgent": true,
    "sequence": null
  },
  {
    "type": "modify",
    "domainId": "drive_webdav_1",
    "itemId": "item_00000000000000bb",
    "contentsPath": "/c/x \"q\".psd",
    "targetPath": "A/x.psd",
    "previousPath": null,
    "parentItemId": null,
    "isDir": false,
    "expectedEtag": null,
    "timestamp": 1.5,
    "attempts": 3,
    "nextAttemptAt": 1001.43,
    "lastError": "boom",
    "urgent": null,
    "sequence": 12
  }
])";
  EXPECT_EQ(out, golden);
  auto back = queue_list_parse(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->entries, (std::vector<QueueEntry>{a, b}));
  std::string empty;
  queue_list_serialize({}, empty);
  EXPECT_EQ(empty, "[]");
}

// Absence is a normal state and gives success with no entries, unlike the link case at the end,
// which is an error.
TEST(PendingList, AMissingFileIsAnEmptyQueue) {
  QueueRoots roots;
  auto read = queue_read_pending(roots.pending());
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->empty());
}

TEST(PendingList, OneBadElementIsDroppedAloneWithALine) {
  QueueRoots roots;
  // The second element lacks domainId. The third carries an attempts count above the cap, and
  // strings that are blank or merely padded.
  testing::put(roots.pending(), R"([
    {"type":"download","domainId":"D","itemId":"1","timestamp":0},
    {"type":"download","itemId":"2","timestamp":0},
    {"type":"rename","domainId":"D","itemId":"3","timestamp":2,"attempts":2000000,"urgent":null,
     "contentsPath":"   ","targetPath":"  x ","lastError":"\u2003"}
  ])");
  auto read = queue_read_pending(roots.pending());
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].item_id, "1");
  // Index 1 of the result is the third element of the file, because the bad one left no gap. The
  // trace line below counts positions in the file from 0, so its "element 1" is the dropped
  // record.
  const QueueEntry& third = (*read)[1];
  EXPECT_EQ(third.type, "rename");  // an unknown type is kept as it is
  EXPECT_EQ(third.attempts, kEntryMaxAttempts);
  EXPECT_FALSE(third.contents_path);
  EXPECT_EQ(third.target_path, std::optional<std::string>("  x "));  // kept untrimmed
  EXPECT_FALSE(third.last_error);  // only white space (U+2003)
  EXPECT_FALSE(third.urgent);
  const std::string trace = testing::slurp(roots.trace());
  EXPECT_NE(trace.find("[queue] pending list dropped element 1: missing field `domainId`"), std::string::npos)
      << trace;
  // Nothing was set aside: the file is as it was.
  EXPECT_TRUE(testing::set_aside_contents(roots.pending()).empty());
}

TEST(PendingList, ACutStopsOnACharacterBoundary) {
  QueueRoots roots;
  // The domain is 8193 bytes long, since the last character takes two. A cut after 8192 bytes
  // would leave the lone lead byte C3, so the whole character goes and 8191 bytes remain. The type
  // is plain ASCII and is simply cut from 70 to 64.
  QueueEntry e = testing::queue_entry(std::string(70, 't'), std::string(8191, 'd') + "\xC3\xA9", "I");
  roots.write_pending({e});
  const auto read = roots.read_pending();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].type, std::string(64, 't'));
  EXPECT_EQ(read[0].domain_id, std::string(8191, 'd'));
}

TEST(PendingList, AnObjectOrAnOversizedListIsMovedAsideAndTheQueueGoesOnEmpty) {
  QueueRoots roots;
  // Valid JSON, but not an array: there are no elements to keep one by one, so the file as a whole
  // is set aside.
  testing::put(roots.pending(), R"({"type":"download"})");
  auto read = queue_read_pending(roots.pending());
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->empty());
  EXPECT_FALSE(std::filesystem::exists(roots.pending()));
  bool corrupt = false;
  // The name goes on after the prefix, so the folder is searched instead of testing one fixed
  // path.
  for (const auto& f : std::filesystem::directory_iterator(roots.pending().parent_path())) {
    if (f.path().filename().string().starts_with("pending.json.corrupt.")) {
      corrupt = true;
      EXPECT_EQ(testing::slurp(f.path()), R"({"type":"download"})");
    }
  }
  EXPECT_TRUE(corrupt);

  // 32 MiB + 1: a valid list padded with white space.
  std::string big = "[]";
  // The padding keeps the text a valid empty list, so only its size can be the reason for refusing
  // it.
  big.resize(kPendingListMaxBytes + 1, ' ');
  testing::put(roots.pending(), big);
  read = queue_read_pending(roots.pending());
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->empty());
  bool oversized = false;
  for (const auto& f : std::filesystem::directory_iterator(roots.pending().parent_path())) {
    oversized |= f.path().filename().string().starts_with("pending.json.oversized.");
  }
  EXPECT_TRUE(oversized);
  // Exactly 32 MiB is read.
  big.resize(kPendingListMaxBytes);
  testing::put(roots.pending(), big);
  read = queue_read_pending(roots.pending());
  ASSERT_TRUE(read.ok());
  // An empty result would not tell the two outcomes apart, since an oversized list gives one as
  // well; the file still being in place shows that it was accepted.
  EXPECT_TRUE(std::filesystem::exists(roots.pending()));
}

TEST(PendingList, PastTwentyThousandEntriesTheRestIsDropped) {
  QueueRoots roots;
  std::vector<QueueEntry> many;
  // Each item id equals its position, 0 to 20000, so the last id read back shows which end was
  // dropped.
  for (int i = 0; i < 20001; ++i) many.push_back(testing::queue_entry("download", "D", std::to_string(i)));
  roots.write_pending(many);
  const auto read = roots.read_pending();
  ASSERT_EQ(read.size(), 20000u);
  EXPECT_EQ(read.back().item_id, "19999");
}

TEST(PendingList, ALinkInPlaceOfTheListIsNotRead) {
  QueueRoots roots;
  // The target is itself a valid empty list, so following the link would succeed and the test
  // would notice.
  testing::put(roots.root() / "elsewhere.json", "[]");
  std::filesystem::create_directories(roots.pending().parent_path());
  std::filesystem::create_symlink(roots.root() / "elsewhere.json", roots.pending());
  auto read = queue_read_pending(roots.pending());
  // The caller gets an error here, not an empty queue as for a missing or damaged list.
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "not_a_regular_file");
}

}  // namespace
}  // namespace kelvo::cloud_files
