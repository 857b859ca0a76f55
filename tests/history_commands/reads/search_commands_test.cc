// The search over all local versions through the real dispatcher: the query's trim and
// byte bound, the limit's default and cap, the argument errors and the poisoned lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "history/documents/document_paths.h"
#include "history/records/local_history_document.h"
#include "support/commands_fixture.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Runs the search command inside the test process on a data root of its own and checks replies,
// error codes and what is left on disk. Tests that need hits first write a history document
// straight to disk, without a capture, so the ids, times and stored order of its versions are
// known. Calls meant to succeed go through `ok`, which gives the reply, and calls meant to fail
// through `rejected`, which gives the error text.
class SearchCommandsTest : public CommandsTest {
 protected:
  // One history document of `count` versions, every note holding "match".
  void put_matching_versions(int count) {
    history::LocalHistory doc = history::new_local_history("drive_1", "poster.psd");
    for (int i = 0; i < count; ++i) {
      history::LocalHistoryVersion v;
      v.id = "v" + std::to_string(i);
      // Each version is one millisecond newer than the one before, so v0 is the oldest and sorting
      // by time has no ties.
      v.timestamp_ms = 1'700'000'000'000 + static_cast<uint64_t>(i);
      v.reason = "saved";
      v.note = "match";
      doc.versions.push_back(std::move(v));
    }
    // The path is derived from the document's own drive and file name, so the place on disk and
    // the fields inside the document agree.
    auto path = history::history_rel_to_abs(history_root(root_.path()),
                                             history::local_history_rel_path(doc.drive_id, doc.file_name));
    ASSERT_TRUE(path.ok());
    put(*path, kit::to_json_pretty(doc));
  }
  // A reply that is not an array fails the test and counts as 0 rows, so a caller's comparison
  // still runs.
  size_t rows_for(nlohmann::json args) {
    nlohmann::json rows = ok("search_all_local_versions", std::move(args));
    EXPECT_TRUE(rows.is_array()) << rows;
    return rows.is_array() ? rows.size() : 0;
  }
  bool data_root_empty() const { return fs::is_empty(root_.path()); }
};

TEST_F(SearchCommandsTest, ABlankQueryAnswersAtOnceWithoutTouchingTheStore) {
  // U+3000 is the ideographic space, three bytes in UTF-8, so the trim has to know more than ASCII
  // blanks.
  EXPECT_EQ(ok("search_all_local_versions", {{"query", " \t\u3000 "}}), nlohmann::json::array());
  EXPECT_TRUE(data_root_empty()) << "no index, no folder";
  // This has to follow the emptiness check: it finds nothing either, yet it leaves files in the
  // data root.
  EXPECT_EQ(ok("search_all_local_versions", {{"query", "nothing"}}), nlohmann::json::array());
  EXPECT_FALSE(data_root_empty()) << "a real query ensures the history index first";
}

TEST_F(SearchCommandsTest, TheQueryIsBoundedInBytesAfterTrimming) {
  const std::string longest(8192, 'a');
  // The argument is 8196 bytes long and 8192 after the trim; a bound applied before trimming would
  // refuse it.
  EXPECT_EQ(ok("search_all_local_versions", {{"query", "  " + longest + "  "}}), nlohmann::json::array());
  EXPECT_EQ(rejected("search_all_local_versions", {{"query", longest + "a"}}), "invalid_input");
  // 2730 three-byte characters and two letters are 8192 bytes; one letter more is over.
  std::string korean;
  for (int i = 0; i < 2730; ++i) korean += "한";  // 3 bytes each: 8190
  EXPECT_EQ(ok("search_all_local_versions", {{"query", korean + "ab"}}), nlohmann::json::array());
  EXPECT_EQ(rejected("search_all_local_versions", {{"query", korean + "abc"}}), "invalid_input");
}

TEST_F(SearchCommandsTest, TheLimitDefaultsTo100AndStopsAt500) {
  // 620 is more than both the default and the cap, so a result of 100 or 500 rows comes from the
  // limit and not from a lack of versions.
  put_matching_versions(620);
  struct Case {
    nlohmann::json limit;
    size_t rows;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 100}, {0, 0}, {1, 1}, {499, 499}, {1000, 500}}) {
    nlohmann::json args = {{"query", "match"}};
    // The null case leaves the key out altogether, which is how the default of 100 is reached; a
    // limit of 0 is sent and gives no rows.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    EXPECT_EQ(rows_for(args), c.rows) << c.limit;
  }
  // With 620 matches the limit picks v0 and v1, not the newest v619 and v618, and only then are
  // the two sorted. The upper-case query also shows that case is ignored.
  auto rows = ok("search_all_local_versions", {{"query", "MATCH"}, {"limit", 2}});
  ASSERT_EQ(rows.size(), 2u);
  // One pool folder: the first two found in stored order, then newest first.
  EXPECT_EQ(rows[0]["versionId"], "v1");
  EXPECT_EQ(rows[1]["versionId"], "v0");
  EXPECT_EQ(rows[0]["fileName"], "poster.psd");
  EXPECT_EQ(rows[0]["driveId"], "drive_1");
}

TEST_F(SearchCommandsTest, ArgumentsOfTheWrongTypeAreRefusedByTheFrame) {
  for (const nlohmann::json& limit : {nlohmann::json(-1), nlohmann::json(2.5), nlohmann::json("5")}) {
    EXPECT_NE(rejected("search_all_local_versions", {{"query", "x"}, {"limit", limit}}).find("invalid args `limit`"),
              std::string::npos)
        << limit;
  }
  EXPECT_NE(rejected("search_all_local_versions", nlohmann::json::object()).find("missing required key query"),
            std::string::npos);
  EXPECT_NE(rejected("search_all_local_versions", {{"query", 7}}).find("invalid args `query`"), std::string::npos);
}

TEST_F(SearchCommandsTest, APoisonedIoLockIsAnIoError) {
  try {
    // The exception leaves the block while the guard is held, so the guard is destroyed during
    // unwinding, and that poisons the lock. Releasing it normally would leave the lock usable.
    auto guard = env_.state->io_lock->lock();
    throw std::runtime_error("a holder died");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(rejected("search_all_local_versions", {{"query", "x"}}), "io_error");
  EXPECT_EQ(ok("search_all_local_versions", {{"query", "  "}}), nlohmann::json::array()) << "no lock for a blank query";
}

}  // namespace
}  // namespace kelvo::testing
