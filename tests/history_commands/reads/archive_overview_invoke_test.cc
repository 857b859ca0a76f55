// The period tree, the overview lists and the rebuild of the timeline archive through
// kelvo-invoke: decade buckets, scopes and parent keys, the year list and the
// level-of-detail seeds (filtered ones counting every version as annotated), and the
// rebuild's counters with its stop at 12000 history documents.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "history_commands/reads/archive_invoke_fixture.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Each test fills the archive or the history documents from this process, then asks through
// kelvo-invoke. Every answer comes from a fresh process that can see only what is already on disk
// under the data root.
class ArchiveOverviewInvokeTest : public testing::ArchiveInvokeTest {
 protected:
  // Reduces rows to their keys, so a comparison checks both which buckets exist and their order. A
  // row without the key yields an empty string, which shows up as a mismatch instead of an
  // exception.
  static std::vector<std::string> period_keys(const nlohmann::json& rows, const char* key = "key") {
    std::vector<std::string> keys;
    for (const auto& row : rows) keys.push_back(row.value(key, ""));
    return keys;
  }
};

// UTC instants of 2024-05-17 09:00, 2024-02-03 10:00, 2021-07-01 12:00 and 2019-03-01 08:00.
constexpr int64_t kMay2024 = 1715936400000;
// February and May share 2024, while 2021 falls in the same decade but another year and 2019 in
// the decade before. Each scope therefore groups the four versions differently.
constexpr int64_t kFeb2024 = 1706954400000;
constexpr int64_t kJul2021 = 1625140800000;
constexpr int64_t kMar2019 = 1551427200000;

// The four versions are indexed once and then only read, so both command names can be held to the
// same answers in one loop.
TEST_F(ArchiveOverviewInvokeTest, PeriodTreeMergesDecadesAndNarrowsByParentKey) {
  auto pinned = invoke_version("may", kMay2024);
  pinned.pinned = true;
  index_versions("d", "poster.psd",
                 {pinned, invoke_version("feb", kFeb2024), invoke_version("jul", kJul2021),
                  invoke_version("mar", kMar2019)});

  for (const char* command : {"timeline_list_period_buckets", "archive_catalog_list_periods"}) {
    SCOPED_TRACE(command);
    auto decades = invoked(command, {{"scope", "decade"}});
    // Decade 2020 takes 2024 twice and 2021 once: count 3, minTs from July 2021, maxTs from May
    // 2024, and one annotated because of the pin. Parsed JSON compares without regard to member
    // order, but the rows must come newest first.
    EXPECT_EQ(decades, nlohmann::json::parse(
                           R"([{"key":"2020","versionCount":3,"annotatedCount":1,"minTs":1625140800000,"maxTs":1715936400000},)"
                           R"({"key":"2010","versionCount":1,"annotatedCount":0,"minTs":1551427200000,"maxTs":1551427200000}])"));
    // The blanks around the scope and the parent key are trimmed before use; 2021-07 and 2019-03
    // drop out because they are not under 2024.
    EXPECT_EQ(period_keys(invoked(command, {{"scope", " month "}, {"parentKey", " 2024 "}})),
              (std::vector<std::string>{"2024-05", "2024-02"}));
    EXPECT_EQ(period_keys(invoked(command, {{"scope", "month"}})),
              (std::vector<std::string>{"2024-05", "2024-02", "2021-07", "2019-03"}));
    EXPECT_EQ(period_keys(invoked(command, {{"scope", "day"}, {"parentKey", "2024-05"}})),
              (std::vector<std::string>{"2024-05-17"}));
    EXPECT_EQ(period_keys(invoked(command, {{"scope", "hour"}, {"parentKey", "2024-05-17"}})),
              (std::vector<std::string>{"2024-05-17T09"}));
    EXPECT_EQ(period_keys(invoked(command, {{"scope", "year"}, {"parentKey", "2024"}})),
              (std::vector<std::string>{"2024", "2021", "2019"}))
        << "a parent key is ignored for years";
    // The underscore matches any one character, so 20_4 finds 2024 but neither 2021 nor 2019.
    // Escaping the key or comparing it for equality would return no rows here.
    EXPECT_EQ(period_keys(invoked(command, {{"scope", "month"}, {"parentKey", "20_4"}})),
              (std::vector<std::string>{"2024-05", "2024-02"}))
        << "the parent key is a LIKE pattern";
    // Scope names are case-sensitive, and an unknown or empty one is answered with an empty list
    // and exit code 0. Only a missing scope is refused, as checked after the loop.
    EXPECT_EQ(invoked(command, {{"scope", "Year"}}), nlohmann::json::array());
    EXPECT_EQ(invoked(command, {{"scope", "week"}}), nlohmann::json::array());
    EXPECT_EQ(invoked(command, {{"scope", ""}}), nlohmann::json::array());
  }
  EXPECT_EQ(refusal("timeline_list_period_buckets", {{"parentKey", "2024"}}),
            "invalid args `scope` for command `timeline_list_period_buckets`: command "
            "timeline_list_period_buckets missing required key scope");
}

TEST_F(ArchiveOverviewInvokeTest, YearsAndSeedsListEveryBucketAndFilteredSeedsCountAllAsAnnotated) {
  // With nothing indexed yet, the commands must answer an empty array, not null or an error.
  for (const char* command : {"archive_catalog_list_years", "archive_catalog_list_lod_seeds"}) {
    EXPECT_EQ(invoked(command, nlohmann::json::object()), nlohmann::json::array()) << command;
  }
  EXPECT_EQ(invoked("archive_catalog_list_lod_seeds_filtered", {{"params", nlohmann::json::object()}}),
            nlohmann::json::array());

  auto noted = invoke_version("noted", kMay2024);
  noted.note = "client liked it";
  // One minute after the noted version, so both share the hour bucket 2024-05-17T09 and the year's
  // maxTs becomes 1715936460000.
  auto blank = invoke_version("blank", kMay2024 + 60'000);
  blank.note = "   ";
  blank.tags = {};
  index_versions("d", "poster.psd", {noted, blank, invoke_version("feb", kFeb2024), invoke_version("jul", kJul2021)});

  auto years = invoked("archive_catalog_list_years", nlohmann::json::object());
  EXPECT_EQ(years, nlohmann::json::parse(
                       R"([{"year":"2024","versionCount":3,"annotatedCount":1,"minTs":1706954400000,"maxTs":1715936460000},)"
                       R"({"year":"2021","versionCount":1,"annotatedCount":0,"minTs":1625140800000,"maxTs":1625140800000}])"));

  auto seeds = invoked("archive_catalog_list_lod_seeds", nlohmann::json::object());
  // Coarse to fine, years, months, days, then hours, newest first within each level: 2 + 3 + 3 + 3
  // = 11 rows, with no decades among them.
  EXPECT_EQ(period_keys(seeds), (std::vector<std::string>{"2024", "2021", "2024-05", "2024-02", "2021-07",
                                                          "2024-05-17", "2024-02-03", "2021-07-01",
                                                          "2024-05-17T09", "2024-02-03T10", "2021-07-01T12"}));
  EXPECT_EQ(seeds[0]["annotatedCount"], 1) << "a blank note and no tags do not annotate";

  // The lower bound equals the February version's own timestamp and still includes it, so only
  // July 2021 is left out. Offset 9 and limit 1 have no effect: all seven buckets come back.
  auto filtered = invoked("archive_catalog_list_lod_seeds_filtered",
                          {{"params", {{"filterDateFromMs", kFeb2024}, {"offset", 9}, {"limit", 1}}}});
  EXPECT_EQ(period_keys(filtered), (std::vector<std::string>{"2024", "2024-05", "2024-02", "2024-05-17",
                                                             "2024-02-03", "2024-05-17T09", "2024-02-03T10"}));
  // This holds even for the blank version, which the unfiltered seeds above did not count as
  // annotated.
  for (const auto& row : filtered) EXPECT_EQ(row["annotatedCount"], row["versionCount"]) << row.dump();
  EXPECT_EQ(filtered[0]["versionCount"], 3);
  EXPECT_EQ(invoked("archive_catalog_list_lod_seeds_filtered", {{"params", {{"query", "nowhere"}}}}),
            nlohmann::json::array());
  EXPECT_EQ(refusal("archive_catalog_list_lod_seeds_filtered", nlohmann::json::object()),
            "invalid args `params` for command `archive_catalog_list_lod_seeds_filtered`: command "
            "archive_catalog_list_lod_seeds_filtered missing required key params");
}

TEST_F(ArchiveOverviewInvokeTest, RebuildCountsDocumentsVersionsAndAnnotationsAndStopsAfter12000Documents) {
  // This version goes into the archive only, with no history document behind it, so a rebuild has
  // nothing to restore it from.
  index_versions("gone", "stale.psd", {invoke_version("stale", kMay2024)});
  EXPECT_EQ(invoked("archive_catalog_rebuild", nlohmann::json::object()),
            nlohmann::json::parse(R"({"filesScanned":0,"versionsIndexed":0,"annotatedCount":0,"partial":false})"));
  EXPECT_EQ(invoked("archive_catalog_list_years", nlohmann::json::object()), nlohmann::json::array())
      << "the rebuild empties the archive first";

  history::LocalHistory doc;
  doc.drive_id = "d";
  doc.file_name = "poster.psd";
  auto pinned = invoke_version("pinned", kMay2024);
  pinned.pinned = true;
  auto tagged = invoke_version("tagged", kMay2024 + 1000);
  tagged.tags = {"final"};
  auto blank = invoke_version("blank", kMay2024 + 2000);
  blank.note = " \t ";
  doc.versions = {pinned, tagged, blank};
  write_document("d", "poster", doc);
  // A document that cannot be parsed still counts as scanned but adds no versions, and the rebuild
  // goes on: 2 files, 3 versions, and 2 annotated from the pin and the tag.
  testing::put(local_history_folder() / "d" / "broken" / "history.json", "{not json");
  EXPECT_EQ(invoked("archive_catalog_rebuild", nlohmann::json::object()),
            nlohmann::json::parse(R"({"filesScanned":2,"versionsIndexed":3,"annotatedCount":2,"partial":false})"));
  EXPECT_EQ(invoked("archive_catalog_list_years", nlohmann::json::object())[0]["versionCount"], 3);

  // 12000 documents in all (two above): the walk ends with nothing left, not partial.
  fs::remove_all(local_history_folder() / "d" / "broken");
  history::LocalHistory small;
  small.drive_id = "bulk";
  // Starting at 1 writes 11999 documents, which with the poster makes exactly 12000. The broken
  // one had to go first, since it would count towards the limit too. Versions come to 11999 + 3 =
  // 12002.
  for (int i = 1; i < 12000; ++i) {
    small.file_name = "f" + std::to_string(i) + ".psd";
    small.versions = {invoke_version("v" + std::to_string(i), kFeb2024 + i)};
    write_document("bulk", "f" + std::to_string(i), small);
  }
  EXPECT_EQ(invoked("archive_catalog_rebuild", nlohmann::json::object()),
            nlohmann::json::parse(
                R"({"filesScanned":12000,"versionsIndexed":12002,"annotatedCount":2,"partial":false})"));

  // One folder more: the limit is met before it, and the rebuild says it is partial.
  small.file_name = "last.psd";
  small.versions = {invoke_version("last", kFeb2024)};
  write_document("zz-extra", "last", small);
  // Document 12001 exists, so the scan count stays at 12000 and partial turns true. Together with
  // the previous rebuild this pins both sides of the limit.
  auto partial = invoked("archive_catalog_rebuild", nlohmann::json::object());
  EXPECT_EQ(partial["filesScanned"], 12000);
  EXPECT_EQ(partial["partial"], true);
}

}  // namespace
}  // namespace kelvo
