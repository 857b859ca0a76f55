// Comparing versions of office documents container by container: pairing by id,
// labels from the newer version, location prefixes, and the hunk limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/office_zip_fixture.h"
#include "analysis/text_compare.h"

namespace kelvo::analysis {
namespace {

using kelvo::testing::slide_xml;
using kelvo::testing::word_part_xml;
using kelvo::testing::workbook_xml;
using kelvo::testing::worksheet_xml;
using kelvo::testing::zip_archive_bytes;
using kelvo::testing::ZipEntries;

struct CompareSheet {
  std::string name;
  std::vector<std::string> values;  // column A, one row each
};

// Builds the bytes of an .xlsx archive in memory. A sheet's place in the vector gives its part
// number, so the order of the sheets, not their names, decides which sheets of two versions meet.
// A sheet without values still gets its worksheet part.
std::string compare_workbook(const std::vector<CompareSheet>& sheets) {
  std::vector<std::string> attributes;
  ZipEntries entries;
  for (size_t p = 0; p < sheets.size(); ++p) {
    attributes.push_back("name=\"" + sheets[p].name + "\"");
    std::vector<std::vector<std::string>> rows;
    for (size_t r = 0; r < sheets[p].values.size(); ++r) {
      // The value goes into the XML as it stands, so it must hold no markup characters such as <
      // or &.
      rows.push_back({"<c r=\"A" + std::to_string(r + 1) + "\"><v>" + sheets[p].values[r] + "</v></c>"});
    }
    // Part numbers start at 1 while the container ids expected below start at 0: the first sheet
    // is sheet1.xml and "sheet:0".
    entries.push_back({"xl/worksheets/sheet" + std::to_string(p + 1) + ".xml", worksheet_xml(rows)});
  }
  entries.push_back({"xl/workbook.xml", workbook_xml(attributes)});
  return zip_archive_bytes(entries);
}

std::vector<std::string> numbered_values(const std::string& stem, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

TEST(TextCompareOffice, ContainersPairByIdWithTheNewerLabelAndTheirOwnLocationPrefix) {
  // The first sheet changes both its name and its second value, the second stays as it is, and the
  // third is missing from the newer version. Pairing by name would report "Budget" as removed and
  // "Budget 2027" as added.
  const std::string before = compare_workbook({{"Budget", {"10", "20", "30"}}, {"Old", {"x"}}, {"Gone", {"y"}}});
  const std::string after = compare_workbook({{"Budget 2027", {"10", "25", "30"}}, {"Old", {"x"}}});
  const auto result = text_compare_result("plan.xlsx", before, after);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->format, "xlsx");
  EXPECT_EQ(result->granularity, "cell");
  // "Gone" has no newer label to take, so it keeps the old one. The unchanged sheet is listed too,
  // with a count of 0.
  const std::vector<TextCompareContainer> containers = {
      {"sheet:0", "Budget 2027", "sheet", 1}, {"sheet:1", "Old", "sheet", 0}, {"sheet:2", "Gone", "sheet", 1}};
  EXPECT_EQ(result->containers, containers);
  // A cell becomes one line of reference, tab and value. A2 is followed by another cell and keeps
  // its line break; A1 of "Gone" is the last line of its container and has none.
  const std::vector<TextCompareHunk> hunks = {
      {"change", "sheet:0", "셀 2", "A2\t20\n", "A2\t25\n", {"A1\t10"}, {"A3\t30"}},
      {"remove", "sheet:2", "셀 1", "A1\ty", "", {}, {}},
  };
  EXPECT_EQ(result->hunks, hunks);
  // In order: added, removed, changed, containers with changes.
  EXPECT_EQ(result->stats, (TextCompareStats{0, 1, 1, 2}));
}

TEST(TextCompareOffice, LocationPrefixesFollowTheContainerKind) {
  const struct {
    const char* name;
    ZipEntries before, after;
    const char* label;
  } cases[] = {
      {"deck.pptx", {{"ppt/slides/slide1.xml", slide_xml({"Title", "old"})}},
       {{"ppt/slides/slide1.xml", slide_xml({"Title", "new"})}}, "텍스트 2"},
      {"memo.docx", {{"word/document.xml", word_part_xml({{"Title"}, {"old"}})}},
       {{"word/document.xml", word_part_xml({{"Title"}, {"new"}})}}, "줄 2"},
      {"memo.docx", {{"word/document.xml", word_part_xml({{"Body"}})}},
       {{"word/document.xml", word_part_xml({{"Body"}})}, {"word/footer1.xml", word_part_xml({{"old"}, {"new"}})}},
       "줄 2"},
  };
  for (const auto& c : cases) {
    const auto result = text_compare_result(c.name, zip_archive_bytes(c.before), zip_archive_bytes(c.after));
    ASSERT_TRUE(result) << c.name;
    ASSERT_FALSE(result->hunks.empty()) << c.name;
    // The last hunk is checked because the footer case yields two, and the label wanted is that of
    // the second.
    EXPECT_EQ(result->hunks.back().location_label, c.label) << c.name;
  }
  const auto ops = text_change_operations("deck.pptx", zip_archive_bytes(cases[0].before),
                                          zip_archive_bytes(cases[0].after));
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->front().dump(),
            R"({"after":"new","before":"old","label":"텍스트 2","opType":"text_change","schema":1,)"
            R"("source":"text_compare_save"})");
}

TEST(TextCompareOffice, ABigContainerStopsAt48HunksAndTheNextIsStillCompared) {
  // Sheet A goes from nothing to 300 cells, far over the limit for one container, and sheet B has
  // one changed cell that must still be found.
  const std::string before = compare_workbook({{"A", {}}, {"B", {"same", "old"}}});
  const std::string after = compare_workbook({{"A", numbered_values("v", 300)}, {"B", {"same", "new"}}});
  const auto result = text_compare_result("big.xlsx", before, after);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->containers.size(), 2u);
  EXPECT_EQ(result->containers[0].change_count, 48u);
  EXPECT_EQ(result->containers[1].change_count, 1u);
  EXPECT_EQ(result->hunks.size(), 49u);
  // The stats count the hunks kept, not the 300 cells added: 48 added and 1 changed make the 49
  // hunks.
  EXPECT_EQ(result->stats, (TextCompareStats{48, 0, 1, 2}));
}

TEST(TextCompareOffice, TheResultHoldsAtMost256HunksAndCountsAllOfTheLastContainer) {
  std::vector<CompareSheet> before, after;
  // Eight sheets of 50 new cells would give 8 * 48 = 384 hunks after the limit per container,
  // enough to pass the total limit as well.
  for (int s = 0; s < 8; ++s) {
    before.push_back({"S" + std::to_string(s), {}});
    after.push_back({"S" + std::to_string(s), numbered_values("row", 50)});
  }
  const auto result = text_compare_result("many.xlsx", compare_workbook(before), compare_workbook(after));
  ASSERT_TRUE(result);
  // Five containers give 240 hunks. The sixth would make 288, so its first 16 fill the list to
  // 256, and the last two sheets are not listed as containers.
  EXPECT_EQ(result->hunks.size(), 256u);
  ASSERT_EQ(result->containers.size(), 6u) << "the sixth container passes 256 hunks";
  EXPECT_EQ(result->containers.back().id, "sheet:5");
  EXPECT_EQ(result->containers.back().change_count, 48u);
  // The stats take the sixth container in full, 6 * 48 = 288, so their sum can be larger than the
  // number of hunks.
  EXPECT_EQ(result->stats.added, 6u * 48u);
  EXPECT_EQ(result->stats.containers_with_changes, 6u);
  EXPECT_EQ(result->hunks.back().container_id, "sheet:5");
}

TEST(TextCompareOffice, AnUnreadableVersionGivesNoComparison) {
  const std::string good = compare_workbook({{"A", {"1"}}});
  EXPECT_FALSE(text_compare_result("a.xlsx", good, "not a zip"));
  // A zip archive has its directory at the end, so the first half of one cannot be opened. Here
  // the older version is the broken one.
  EXPECT_FALSE(text_compare_result("a.xlsx", good.substr(0, good.size() / 2), good));
  EXPECT_FALSE(text_change_operations("a.xlsx", good, "not a zip"));
}

}  // namespace
}  // namespace kelvo::analysis
