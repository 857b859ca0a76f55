// The texts of office documents (made in the test as ZIP archives) and plain files,
// container by container.
#include "analysis/office_text_extract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/office_xml_scan.h"
#include "analysis/office_zip_fixture.h"

namespace kelvo::analysis {
namespace {

using kelvo::testing::slide_xml;
using kelvo::testing::word_part_xml;
using kelvo::testing::workbook_xml;
using kelvo::testing::worksheet_xml;
using kelvo::testing::zip_archive_bytes;
using kelvo::testing::ZipEntries;
using OfficeLines = std::vector<std::string>;

// The name's extension picks the reader, and the entries are archived in the order given, so a
// test can put parts in an order unlike the expected one.
std::optional<DocumentText> office_of(const char* name, const ZipEntries& entries) {
  return office_text_containers(name, zip_archive_bytes(entries));
}

TEST(OfficeTextDocx, ParagraphsOfBodyHeadersAndFootersInPartOrder) {
  // The run holding only a tab adds nothing, so the two words join as "HelloWorld". Entities are
  // decoded once: "&amp;lt;" becomes "&lt;" and not "<". The last paragraph has properties but no
  // text and gives no line.
  const std::string tab_paragraph =
      R"(<w:document><w:body><w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t>World</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t>x &amp;lt; y</w:t></w:r></w:p><w:p><w:pPr/></w:p></w:body></w:document>)";
  // The footer is stored first and the body second, so the expected order of body, header, footer
  // can't come from the archive. The extension is in capitals on purpose, and the styles part
  // holds a readable paragraph to show that it is passed over.
  const auto doc = office_of("Report.DOCX", {{"word/footer3.xml", word_part_xml({{"page ", "3"}})},
                                             {"word/document.xml", tab_paragraph},
                                             {"word/header2.xml", word_part_xml({{" Title "}, {}})},
                                             {"word/styles.xml", word_part_xml({{"not read"}})}});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->format, "docx");
  EXPECT_EQ(doc->granularity, "paragraph");
  // The number in a header's or footer's id and label is the one in its part name: header2.xml
  // gives "header:2", although it is the only header.
  const std::vector<DocumentTextContainer> want = {
      {"body:0", "본문", "body", {"HelloWorld", "x &lt; y"}},
      {"header:2", "머리글 2", "header", {"Title"}},
      {"footer:3", "바닥글 3", "footer", {"page3"}},  // each run is trimmed before joining
  };
  EXPECT_EQ(doc->containers, want);
}

TEST(OfficeTextDocx, EmptyParagraphsAndRunsOutsideParagraphs) {
  const struct {
    const char* what;
    std::string body;
    OfficeLines lines;
  } cases[] = {
      {"only empty paragraphs give a body without lines", word_part_xml({{}, {"  "}}), {}},
      {"runs outside any paragraph form one line", "<w:body><w:t>a</w:t><w:tbl><w:t>b</w:t></w:tbl></w:body>",
       {"ab"}},
      {"a run without its closing tag ends the texts", "<w:p><w:t>open", {}},
  };
  for (const auto& c : cases) {
    const auto doc = office_of("a.docx", {{"word/document.xml", c.body}});
    ASSERT_TRUE(doc) << c.what;
    // A body part that could be read keeps its container even when no line came out of it, so the
    // count is one in all three cases.
    ASSERT_EQ(doc->containers.size(), 1u) << c.what;
    EXPECT_EQ(doc->containers[0].lines, c.lines) << c.what;
  }
}

TEST(OfficeTextDocx, UnreadablePartsAreLeftOutAndNoPartGivesNothing) {
  // The text alone fills 4 MiB, so the tags around it push the part over the limit.
  const std::string oversized = "<w:p><w:t>" + std::string(4 * 1024 * 1024, 'a') + "</w:t></w:p>";
  // The paragraph is 24 bytes long: 5 + 5 for the opening tags, 2 for "ok", 6 + 6 for the closing
  // tags. Padding with 4 MiB less 24 spaces lands exactly on the limit, which is still read.
  const std::string at_limit = "<w:p><w:t>ok</w:t></w:p>" + std::string(4 * 1024 * 1024 - 24, ' ');
  ASSERT_EQ(at_limit.size(), 4u * 1024 * 1024);
  const auto doc = office_of("a.docx", {{"word/document.xml", oversized},
                                        {"word/header1.xml", at_limit},
                                        {"word/footer1.xml", "<w:p><w:t>\xFF</w:t></w:p>"}});
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->containers.size(), 1u);
  EXPECT_EQ(doc->containers[0].id, "header:1");
  EXPECT_EQ(doc->containers[0].lines, OfficeLines{"ok"});

  // The name must match word/document.xml in full. With no container at all the result is empty,
  // not a document without containers.
  EXPECT_FALSE(office_of("a.docx", {{"word/document2.xml", word_part_xml({{"x"}})}}));
}

TEST(OfficeTextXlsx, OneLinePerCellWithSharedAndInlineStrings) {
  // Cells refer to these strings by position from 0: 0 is "TotalSum", its two runs trimmed and
  // joined, 1 is empty and 2 is "third".
  const std::string shared =
      R"(<sst count="3"><si><r><rPr/><t xml:space="preserve">Total </t></r><r><t>Sum</t></r></si>)"
      R"(<si><t/></si><si><t>third</t></si></sst>)";
  // Index 7 is past the three strings and gives an empty value, while " +2 " is still read as 2.
  // "-1" and "1.5" are no indexes and stay as written. An inline string gives its first text only.
  // A cell with neither reference nor value gives no line, but one with a value and no reference
  // does, with nothing before the tab.
  const std::string sheet1 = worksheet_xml({
      {R"(<c r="A1" t="s"><v>0</v></c>)", R"(<c r="B1" t="s"><v>7</v></c>)", R"(<c r="C1" t="s"><v> +2 </v></c>)"},
      {R"(<c r="A2" s="1"/>)", R"(<c r="B2"><v>3.5</v></c>)", R"(<c r="C2" t="inlineStr"><is><t>in</t><t>line</t></is></c>)"},
      {R"(<c r="A3" t="s"><v>-1</v></c>)", R"(<c r="B3" t="s"><v>1.5</v></c>)", R"(<c s="2"></c>)",
       R"(<c t="s"><v>2</v></c>)"},
  });
  // A sheet's place in the workbook ties it to its part: the fourth element goes with sheet4.xml
  // and gets the id "sheet:3", counted from 0. The second has no name and is labelled "Sheet2".
  // The third has no part and is left out without moving the fourth.
  const auto doc = office_of("book.xlsx", {{"xl/workbook.xml", workbook_xml({R"(name="Q&amp;A" sheetId="1")",
                                                                             R"(sheetId="2")", R"(name="gone")",
                                                                             R"(name="Last")"})},
                                           {"xl/sharedStrings.xml", shared},
                                           {"xl/worksheets/sheet1.xml", sheet1},
                                           {"xl/worksheets/sheet2.xml", worksheet_xml({{R"(<c r="Z9"><v>1</v></c>)"}})},
                                           {"xl/worksheets/sheet4.xml", worksheet_xml({})}});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->format, "xlsx");
  EXPECT_EQ(doc->granularity, "cell");
  const std::vector<DocumentTextContainer> want = {
      {"sheet:0", "Q&A", "sheet",
       {"A1\tTotalSum", "B1\t", "C1\tthird", "A2\t", "B2\t3.5", "C2\tin", "A3\t-1", "B3\t1.5", "\tthird"}},
      {"sheet:1", "Sheet2", "sheet", {"Z9\t1"}},
      {"sheet:3", "Last", "sheet", {}},
  };
  EXPECT_EQ(doc->containers, want);
}

TEST(OfficeTextXlsx, AWorkbookWithoutItsWorkbookPartOrReadableSheetGivesNothing) {
  EXPECT_FALSE(office_of("book.xlsx", {{"xl/worksheets/sheet1.xml", worksheet_xml({{R"(<c r="A1"><v>1</v></c>)"}})}}));
  EXPECT_FALSE(office_of("book.xlsx", {{"xl/workbook.xml", workbook_xml({R"(name="A")"})}}));
}

TEST(OfficeTextPptx, SlidesInNameOrderLabelledWithTheirTitles) {
  // The relationships entry also lies under ppt/slides/ but must not count as a slide, or there
  // would be twelve containers.
  ZipEntries entries = {{"ppt/presentation.xml", "<p:presentation/>"},
                        {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"}};
  // Eleven slides are the fewest that give both slide10 and slide11, which sort before slide2 by
  // name. The label's number is the place in that order, so the second container reads "슬라이드 2 ·
  // Title 10".
  for (int n = 1; n <= 11; ++n) {
    entries.push_back({"ppt/slides/slide" + std::to_string(n) + ".xml", slide_xml({"Title " + std::to_string(n), "body"})});
  }
  const auto doc = office_of("deck.pptx", entries);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->format, "pptx");
  EXPECT_EQ(doc->granularity, "slide");
  ASSERT_EQ(doc->containers.size(), 11u);
  const std::pair<size_t, const char*> order[] = {{0, "슬라이드 1 · Title 1"}, {1, "슬라이드 2 · Title 10"},
                                                  {2, "슬라이드 3 · Title 11"}, {3, "슬라이드 4 · Title 2"},
                                                  {10, "슬라이드 11 · Title 9"}};
  for (const auto& [p, label] : order) {
    EXPECT_EQ(doc->containers[p].id, "slide:" + std::to_string(p));
    EXPECT_EQ(doc->containers[p].label, label);
  }
  EXPECT_EQ(doc->containers[1].lines, (OfficeLines{"Title 10", "body"}));
}

TEST(OfficeTextPptx, TitlesLongerThanFortyCharactersAreShortened) {
  // Each of these characters takes three bytes in UTF-8, so a limit counted in bytes would cut the
  // title far too early or inside a character.
  std::string korean_41, korean_39;
  for (int i = 0; i < 41; ++i) korean_41 += "가";
  for (int i = 0; i < 39; ++i) korean_39 += "가";
  const auto doc = office_of("deck.pptx", {{"ppt/slides/slide1.xml", slide_xml({std::string(45, 'x')})},
                                           {"ppt/slides/slide2.xml", slide_xml({std::string(40, 'y')})},
                                           {"ppt/slides/slide3.xml", slide_xml({korean_41})},
                                           {"ppt/slides/slide4.xml", slide_xml({})}});
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->containers.size(), 4u);
  // A shortened title keeps 39 characters and the ellipsis, 40 in all. Exactly 40 characters, as
  // on the second slide, stay whole.
  EXPECT_EQ(doc->containers[0].label, "슬라이드 1 · " + std::string(39, 'x') + "…");
  EXPECT_EQ(doc->containers[1].label, "슬라이드 2 · " + std::string(40, 'y'));
  EXPECT_EQ(doc->containers[2].label, "슬라이드 3 · " + korean_39 + "…");
  EXPECT_EQ(doc->containers[3].label, "슬라이드 4");
  EXPECT_TRUE(doc->containers[3].lines.empty());
}

TEST(OfficeText, WhatIsNotAReadableArchiveGivesNothingWithoutCrashing) {
  const std::string good = zip_archive_bytes({{"word/document.xml", word_part_xml({{"text"}})}});
  std::string flipped = good;
  // The fixed part of a ZIP local header is 30 bytes long, so the damage starts at the entry's
  // name and leaves the signature intact.
  for (size_t i = 30; i < flipped.size() && i < 80; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  // The ZIP directory and its end record stand at the end of an archive, so losing even the last
  // 10 bytes makes it unreadable.
  const std::string cases[] = {"", "not a zip at all", good.substr(0, good.size() / 2),
                               good.substr(0, good.size() - 10), std::string(64, '\0')};
  for (const auto& data : cases) {
    for (const char* name : {"a.docx", "a.xlsx", "a.pptx"}) {
      EXPECT_FALSE(office_text_containers(name, data)) << name << " of " << data.size() << " bytes";
    }
  }
  // A damaged entry gives what could be read, or nothing; never a crash.
  (void)office_text_containers("a.docx", flipped);
}

TEST(OfficeTextPlain, LinesSplitAtLineFeeds) {
  // A line feed ends a line and does not start another, so "c\n" adds no empty line after "c". A
  // carriage return goes only when it stands right before a line feed.
  const std::pair<std::string, OfficeLines> cases[] = {
      {"a\r\nb\n\nc\n", {"a", "b", "", "c"}},
      {"", {}},
      {"\n", {""}},
      {"x\ry", {"x\ry"}},
      {" keep  spaces ", {" keep  spaces "}},
  };
  for (const auto& [text, lines] : cases) {
    const auto doc = office_text_containers("notes.unknown", text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->format, "plain");
    EXPECT_EQ(doc->granularity, "line");
    EXPECT_EQ(doc->containers, (std::vector<DocumentTextContainer>{{"plain:0", "본문", "plain", lines}})) << text;
  }
  // The length is given because the text holds NUL bytes. The byte 0xFF can't occur in UTF-8, so
  // the file is refused and not read as lines.
  EXPECT_FALSE(office_text_containers("u16.txt", std::string("\xFF\xFEh\0i\0", 6)));
}

TEST(OfficeXmlScan, ElementsTextsAndAttributes) {
  // The needle is also the start of "<w:pPr", so a match counts only where the tag name ends. A
  // self-closing element stands alone and does not run on to the next closing tag, and the
  // unfinished tag at the end is dropped.
  EXPECT_EQ(xml_elements("<w:pPr/><w:p>a</w:p><w:p/><w:p\tx='1'>b</w:p><w:p", "<w:p", "</w:p>"),
            (std::vector<std::string_view>{"<w:p>a</w:p>", "<w:p/>", "<w:p\tx='1'>b</w:p>"}));
  // Empty texts are left out, named entities are decoded and the numeric one stays as it is.
  EXPECT_EQ(xml_element_texts("<a:t> a </a:t><a:t/><a:t></a:t><a:t>&quot;q&apos;&#8217;</a:t><a:t>open",
                              "<a:t>", "</a:t>"),
            (OfficeLines{"a", "\"q'&#8217;"}));
  // A plain substring search: the longer name "xr" ends with the needle and comes first.
  EXPECT_EQ(xml_attribute_value(R"(<c xr="X1" r=" A1 ">)", "r"), "X1");
  EXPECT_EQ(xml_attribute_value(R"(<c r=" A1 ">)", "r"), " A1 ");
  EXPECT_EQ(xml_attribute_value(R"(<sheet name="Tom &amp; Jerry"/>)", "name"), "Tom & Jerry");
  EXPECT_EQ(xml_attribute_value(R"(<sheet name="open/>)", "name"), std::nullopt);
  // Decoding is a single pass, so the "&lt;" made from "&amp;lt;" is not decoded again; "&amp"
  // without a semicolon is kept.
  EXPECT_EQ(decode_xml_entities("&amp;lt; &lt;&gt; &amp &"), "&lt; <> &amp &");
}

}  // namespace
}  // namespace kelvo::analysis
