// Font names read from InDesign packages, and the file types that carry none.
#include "analysis/document_font_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/office_zip_fixture.h"

namespace kelvo {
namespace {

using Names = std::vector<std::string>;

const char* const kFontsXml =
    R"(<idPkg:Fonts><FontFamily Self="di1" Name="Minion Pro"><Font FontFamily="Minion Pro" )"
    R"(PostScriptName="MinionPro-Regular" FontStyleName="Regular"/></FontFamily>)"
    R"(<Font FontFamily="  Tom &amp; Jerry  " PostScriptName="#hidden" EmbeddedFontName="X"/></idPkg:Fonts>)";
const char* const kStoryXml = R"(<Story><CharacterStyleRange AppliedFont="Arial" FontFamily="Helvetica"/></Story>)";

std::string idml_package(const std::string& mimetype) {
  return testing::zip_archive_bytes({{"mimetype", mimetype},
                                     {"Resources/Fonts.xml", kFontsXml},
                                     {"Stories/Story_u1.xml", kStoryXml},
                                     {"Stories/Story_u2.txt", R"(FontFamily="Courier")"}});
}

TEST(DocumentFontNames, ReadsTheFontAttributesOfAnIdmlPackage) {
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
  EXPECT_EQ(analysis::extract_document_font_names("not a zip", "book.idml"), Names{});
  EXPECT_EQ(analysis::extract_document_font_names("", "book.idml"), Names{});
  EXPECT_EQ(analysis::extract_document_font_names(kFontsXml, "fonts.xml"), Names{});
}

TEST(DocumentFontNames, ImageAndCameraRawExtensions) {
  for (const char* name : {"Photo.JPG", "a.jpeg", "b.png", "c.tiff", "d.heic", "e.CR3", "f.dng", "g.rw2", "h.avif"}) {
    EXPECT_TRUE(analysis::is_image_or_camera_raw_extension(name)) << name;
  }
  for (const char* name : {"archive.tar.gz", "README", ".jpg", "art.psd", "book.idml", "jpg"}) {
    EXPECT_FALSE(analysis::is_image_or_camera_raw_extension(name)) << name;
  }
}

}  // namespace
}  // namespace kelvo
