// Damaged archives and tag soup: every reader gives a result or nothing, never a
// crash or an endless scan.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "analysis/linked_assets.h"
#include "analysis/office_text_extract.h"
#include "analysis/office_zip_fixture.h"
#include "analysis/text_compare.h"
#include "analysis/timeline_compare.h"

namespace kelvo::analysis {
namespace {

// Runs the office, text, timeline and linked-asset readers on broken input, where a test passes
// mainly because each call returns. The first test fills the parts of an intact archive with
// random markup from scan_tag_soup, so the damage lies in the XML. The second overwrites and cuts
// the bytes of a well-formed archive, so the damage lies in the container. Both generators have
// fixed seeds, so a failing round comes up again on the next run.
std::string scan_tag_soup(std::mt19937& rng, size_t pieces) {
  static const char* const kTokens[] = {"<w:p",  "<w:p>", "</w:p>", "<w:t", "<w:t>", "</w:t>", ">",  "/>", "/",
                                        " ",     "\"",    "=",      "&amp;", "&lt",  "<a:t>", "</a:t>", "<si",
                                        "</si>", "<t",    "</t>",   "<c ",   "</c>", "<row",  "</row>", "<v>",
                                        "</v>",  "r=\"",  "t=\"s\"", "<sheet ", "name=\"", "x", "\xE2\x80\xA6",
                                        "<VideoClip", "<Clip", "Name=\"", "Start=\"", "<asset-clip", "<clip ",
                                        "offset=\"", "src=\"", "<PathURL>", "</PathURL>", "ObjectRef=\"", "s"};
  std::string out;
  for (size_t i = 0; i < pieces; ++i) out += kTokens[rng() % std::size(kTokens)];
  return out;
}

TEST(DocumentScanRobustness, TagSoupInEveryPartIsReadWithoutFault) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 60; ++round) {
    const std::string before = scan_tag_soup(rng, 400), after = scan_tag_soup(rng, 400);
    const std::string soup = scan_tag_soup(rng, 400);
    // One archive holds Word, Excel and PowerPoint parts together, so each of the three file names
    // below finds parts of its own format to read.
    kelvo::testing::ZipEntries entries = {
        {"word/document.xml", soup},        {"word/header1.xml", before},  {"xl/workbook.xml", soup},
        {"xl/sharedStrings.xml", after},    {"xl/worksheets/sheet1.xml", before},
        {"ppt/slides/slide1.xml", soup},
    };
    const std::string zip = kelvo::testing::zip_archive_bytes(entries);
    // The results are dropped on purpose, as random markup has no expected text.
    for (const char* name : {"a.docx", "a.xlsx", "a.pptx"}) (void)office_text_containers(name, zip);
    (void)text_compare_result("a.txt", before, after);
    (void)timeline_compare_result("a.prproj", before, after);
    (void)timeline_change_operations("a.fcpxml", before, after);
  }
}

TEST(DocumentScanRobustness, DamagedArchivesGiveAResultOrNothing) {
  const std::string zip = kelvo::testing::zip_archive_bytes(
      {{"word/document.xml", kelvo::testing::word_part_xml({{"one"}, {"two"}})},
       {"xl/workbook.xml", kelvo::testing::workbook_xml({R"(name="S")"})},
       {"xl/worksheets/sheet1.xml", kelvo::testing::worksheet_xml({{R"(<c r="A1"><v>1</v></c>)"}})},
       {"ppt/slides/slide1.xml", kelvo::testing::slide_xml({"t"})}});
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    std::string damaged = zip;
    // Round 0 overwrites one byte and round 7 eight, then the count starts again. Two writes may
    // hit the same position, so this is an upper bound.
    for (int k = 0; k < 1 + round % 8; ++k) damaged[rng() % damaged.size()] = static_cast<char>(rng());
    // Cutting comes after the overwriting because it can leave an empty string, and the modulo by
    // damaged.size() above would then divide by zero.
    if (round % 5 == 0) damaged.resize(rng() % damaged.size());
    for (const char* name : {"a.docx", "a.xlsx", "a.pptx"}) (void)office_text_containers(name, damaged);
    (void)text_change_operations("a.docx", zip, damaged);
    // The raw archive bytes are searched here, so chance matches are possible; whatever is
    // reported must still have at least five characters.
    for (const std::string& path : extract_linked_asset_paths(damaged)) EXPECT_GE(path.size(), 5u);
  }
}

}  // namespace
}  // namespace kelvo::analysis
