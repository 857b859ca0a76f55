// Office documents are previewed as the tile of their texts, like a plain-text file.
#include "previews/office_text_tile.h"

#include <gtest/gtest.h>

#include "analysis/office_zip_fixture.h"
#include "previews/platform_preview.h"
#include "previews/png_codec.h"
#include "previews/text_tile.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

using testing::word_part_xml;
using testing::zip_archive_bytes;

// The expected value is an optional, so the table keeps two outcomes apart: an empty string for an
// archive that is read but holds no words, and none for bytes that are no archive or lack the
// document part. Parts are divided by a blank line: the letter's body ends in a newline, one more
// follows, then the header. The footer's lone empty paragraph brings neither text nor divider.
TEST(OfficeTextTileTest, TheTextIsThePartsLinesInDocumentOrder) {
  const std::string letter = zip_archive_bytes({
      {"word/document.xml", word_part_xml({{"Dear client,"}, {"The poster is ready."}})},
      {"word/header1.xml", word_part_xml({{"KELVO Studio"}})},
      {"word/footer1.xml", word_part_xml({{}})},
  });
  // The second slide's two texts stand on lines of their own, while a blank line divides it from
  // the first slide.
  const std::string deck = zip_archive_bytes({
      {"ppt/slides/slide1.xml", testing::slide_xml({"Spring campaign"})},
      {"ppt/slides/slide2.xml", testing::slide_xml({"Colours", "Type"})},
  });
  const struct {
    const char* name;
    const char* file_name;
    std::string data;
    std::optional<std::string> text;
  } cases[] = {
      // The body, then the header; a part without text adds nothing.
      {"letter", "letter.docx", letter, "Dear client,\nThe poster is ready.\n\nKELVO Studio\n"},
      {"upper-case extension", "LETTER.DOCX", letter, "Dear client,\nThe poster is ready.\n\nKELVO Studio\n"},
      {"slides", "deck.pptx", deck, "Spring campaign\n\nColours\nType\n"},
      {"a document of empty paragraphs", "blank.docx", zip_archive_bytes({{"word/document.xml", word_part_xml({{}, {}})}}),
       ""},
      {"not an archive", "a.docx", "PK\x03\x04 not a document", std::nullopt},
      {"an archive without its part", "a.docx", zip_archive_bytes({{"other.xml", "<x/>"}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(office_tile_text(c.file_name, c.data), c.text) << c.name;
}

TEST(OfficeTextTileTest, ALongDocumentIsCutAtACharacterWithinTheTileLimit) {
  // Lines of three-byte characters: the limit falls inside one of them.
  std::vector<std::vector<std::string>> paragraphs;
  // A line is 100 characters of three bytes plus its newline, 301 bytes, so 200 paragraphs give
  // 60,200 bytes. That has to be more than kTextTileMaxBytes for a cut to happen.
  std::string line;
  for (int i = 0; i < 100; ++i) line += "가";
  for (int i = 0; i < 200; ++i) paragraphs.push_back({line});
  const auto text = office_tile_text("long.docx", zip_archive_bytes({{"word/document.xml", word_part_xml(paragraphs)}}));
  ASSERT_TRUE(text.has_value());
  EXPECT_LE(text->size(), kTextTileMaxBytes);
  // Dropping a split three-byte character costs two bytes at most, so a result that fails here has
  // lost more than the broken character.
  EXPECT_GT(text->size(), kTextTileMaxBytes - 4);
  // Decoding puts U+FFFD in place of invalid UTF-8, so only whole characters come back unchanged.
  EXPECT_EQ(decode_text_tile_bytes(*text), *text) << "the cut left a broken character";
}

TEST(OfficeTextTileTest, AWordDocumentGetsTheTileOfItsText) {
  testing::TempFolder dir;
  testing::put(dir.path() / "brief.docx",
               zip_archive_bytes({{"word/document.xml", word_part_xml({{"포스터 시안"}, {"Deadline Friday"}})}}));
  const auto png = render_platform_preview(dir.path() / "brief.docx", "brief.docx", 256);
  ASSERT_TRUE(png.ok()) << png.error().message;
  // The very tile of the same text written in a text file.
  EXPECT_EQ(*png, *draw_text_tile("포스터 시안\nDeadline Friday\n", 256));
  const auto image = decode_png_rgba(*png);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 256u);
  EXPECT_EQ(image->height, 256u);
  // A version's stored copy has another name: the history's name chooses the kind.
  testing::put(dir.path() / "vprev_brief.bin", testing::slurp(dir.path() / "brief.docx"));
  const auto stored = render_platform_preview(dir.path() / "vprev_brief.bin", "Work/brief.docx", 256);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(*stored, *png);
}

// The check matches lower case only: DOCX is refused here though office_tile_text takes
// LETTER.DOCX, so a caller has to fold the case first.
TEST(OfficeTextTileTest, OnlyTheOfficeExtensionsAreOfficeDocuments) {
  for (const char* ext : {"docx", "xlsx", "pptx"}) EXPECT_TRUE(is_office_document_extension(ext)) << ext;
  for (const char* ext : {"", "doc", "DOCX", "odt", "txt", "pdf"}) EXPECT_FALSE(is_office_document_extension(ext)) << ext;
}

}  // namespace
}  // namespace kelvo::previews
