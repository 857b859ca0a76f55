// Font names read from InDesign packages, and the file types that carry none.
#include "analysis/document_font_names.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "analysis/office_zip_fixture.h"

namespace kelvo {
namespace {

using Names = std::vector<std::string>;

// Builds ZIP archives in memory, passes their bytes and a file name to
// extract_document_font_names, and compares the result with an expected list. The lists are
// compared as whole vectors, so the order of the names and the absence of repeats count as much as
// the names. idml_package combines the two XML constants below into one package, while
// random_bytes and fonts_xml_of_size make entries whose size is what matters. The last test is
// separate and checks file extensions alone.
const char* const kFontsXml =
    R"(<idPkg:Fonts><FontFamily Self="di1" Name="Minion Pro"><Font FontFamily="Minion Pro" )"
    R"(PostScriptName="MinionPro-Regular" FontStyleName="Regular"/></FontFamily>)"
    R"(<Font FontFamily="  Tom &amp; Jerry  " PostScriptName="#hidden" EmbeddedFontName="X"/></idPkg:Fonts>)";
// Two attributes with different values tell apart what is read: Helvetica is in the expected list
// and Arial is not, so AppliedFont must not count as a font name.
const char* const kStoryXml = R"(<Story><CharacterStyleRange AppliedFont="Arial" FontFamily="Helvetica"/></Story>)";

// The mimetype is a parameter because the test passes it in two capitalisations and expects the
// same names from both. The .txt entry checks that a story without the .xml ending is ignored, as
// Courier must not appear.
std::string idml_package(const std::string& mimetype) {
  return testing::zip_archive_bytes({{"mimetype", mimetype},
                                     {"Resources/Fonts.xml", kFontsXml},
                                     {"Stories/Story_u1.xml", kStoryXml},
                                     {"Stories/Story_u2.txt", R"(FontFamily="Courier")"}});
}

TEST(DocumentFontNames, ReadsTheFontAttributesOfAnIdmlPackage) {
  // The list is sorted, not in archive order: Helvetica comes from the story yet stands first.
  // "Tom & Jerry" has lost its outer spaces and had its entity decoded, while "#hidden" and the
  // EmbeddedFontName value are left out.
  const Names expected = {"Helvetica", "Minion Pro", "MinionPro-Regular", "Regular", "Tom & Jerry"};
  EXPECT_EQ(analysis::extract_document_font_names(idml_package("application/vnd.adobe.indesign-idml-package"),
                                                  "book.idml"),
            expected);
  // Recognised by its mimetype entry whatever its name says, except as a PDF.
  EXPECT_EQ(analysis::extract_document_font_names(idml_package("application/vnd.adobe.InDesign-idml-package"),
                                                  "book.zip"),
            expected);
  EXPECT_EQ(analysis::extract_document_font_names(idml_package("application/vnd.adobe.indesign-idml-package"),
                                                  "book.pdf"),
            Names{});
}

TEST(DocumentFontNames, OtherArchivesAndBytesGiveNone) {
  const std::string office = testing::zip_archive_bytes({{"mimetype", "application/zip"}, {"a.xml", kFontsXml}});
  EXPECT_EQ(analysis::extract_document_font_names(office, "a.zip"), Names{});
  // The .idml name does not suffice on its own: bytes that are no ZIP archive, or no bytes at all,
  // give an empty list.
  EXPECT_EQ(analysis::extract_document_font_names("not a zip", "book.idml"), Names{});
  EXPECT_EQ(analysis::extract_document_font_names("", "book.idml"), Names{});
  EXPECT_EQ(analysis::extract_document_font_names(kFontsXml, "fonts.xml"), Names{});
}

// Incompressible bytes, so that an archive holding them is as large as they are.
std::string random_bytes(size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed gives the same bytes on each run, so the archive size does not vary.
  std::mt19937_64 rng(5);
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// A Fonts.xml entry padded with spaces to exactly `size` bytes.
std::string fonts_xml_of_size(const char* family, size_t size) {
  std::string xml = std::string(R"(<idPkg:Fonts><Font FontFamily=")") + family + R"("/></idPkg:Fonts>)";
  // The padding follows the closing tag, so the XML stays intact. A size below the length of the
  // XML would cut it short instead, so callers must pass a larger one.
  xml.resize(size, ' ');
  return xml;
}

TEST(DocumentFontNames, InDesignPackagesByNameContentAndSize) {
  constexpr size_t kEntryCap = 2 * 1024 * 1024;
  const std::string kMimetype = "application/vnd.adobe.indesign-idml-package";
  const std::string kMinion =
      R"(<idPkg:Fonts><Font FontFamily="Minion Pro" PostScriptName="MinionPro-Regular" FontStyleName="Regular"/>)"
      R"(</idPkg:Fonts>)";
  // Each case changes one condition. The overlong mimetype starts with the right type but has 43 +
  // 4096 = 4139 bytes, and layout.zip gives no other hint. In the last case the photo is the final
  // entry, which puts the ZIP directory, written after all entries, beyond 9 MiB.
  const struct {
    const char* what;
    std::string bytes;
    const char* file_name;
    Names expected;
  } cases[] = {
      {"Resources/Fonts.xml of a package", testing::zip_archive_bytes({{"mimetype", kMimetype},
                                                                      {"Resources/Fonts.xml", kMinion}}),
       "book.idml", {"Minion Pro", "MinionPro-Regular", "Regular"}},
      {"a ZIP named layout.zip whose mimetype names a package",
       testing::zip_archive_bytes({{"mimetype", kMimetype}, {"Resources/Fonts.xml", kMinion}}), "layout.zip",
       {"Minion Pro", "MinionPro-Regular", "Regular"}},
      {"a word document: no mimetype entry",
       testing::zip_archive_bytes({{"[Content_Types].xml", "<Types/>"}, {"word/fontTable.xml", kFontsXml}}),
       "letter.docx", {}},
      {"a mimetype entry longer than 4096 bytes",
       testing::zip_archive_bytes({{"mimetype", kMimetype + std::string(4096, ' ')}, {"Fonts.xml", kFontsXml}}),
       "layout.zip", {}},
      {"an entry of 2 MiB is read, one of 2 MiB + 1 skipped, its siblings still read",
       testing::zip_archive_bytes({{"mimetype", kMimetype},
                                   {"Stories/Story_big.xml", fonts_xml_of_size("Skipped Sans", kEntryCap + 1)},
                                   {"Stories/Story_cap.xml", fonts_xml_of_size("Kept Sans", kEntryCap)},
                                   {"Stories/Story_u1.xml", kStoryXml}}),
       "book.idml", {"Helvetica", "Kept Sans"}},
      {"9 MiB: the directory past 8 MiB is still read",
       testing::zip_archive_bytes({{"mimetype", kMimetype},
                                   {"Resources/Fonts.xml", kMinion},
                                   {"Links/photo.jpg", random_bytes(9 * 1024 * 1024)}}),
       "book.idml", {"Minion Pro", "MinionPro-Regular", "Regular"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analysis::extract_document_font_names(c.bytes, c.file_name), c.expected) << c.what;
  }
}

TEST(DocumentFontNames, ImageAndCameraRawExtensions) {
  for (const char* name : {"Photo.JPG", "a.jpeg", "b.png", "c.tiff", "d.heic", "e.CR3", "f.dng", "g.rw2", "h.avif"}) {
    EXPECT_TRUE(analysis::is_image_or_camera_raw_extension(name)) << name;
  }
  // Only the part after the last dot counts, so archive.tar.gz is judged as gz. A name that is
  // nothing but ".jpg", or "jpg" without a dot, has no extension.
  for (const char* name : {"archive.tar.gz", "README", ".jpg", "art.psd", "book.idml", "jpg"}) {
    EXPECT_FALSE(analysis::is_image_or_camera_raw_extension(name)) << name;
  }
}

}  // namespace
}  // namespace kelvo
