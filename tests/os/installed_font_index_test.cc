// The installed-font index: first face wins a name, every family name is a key, case
// does not matter, faces held in memory are left out; and over the machine's own
// fontconfig, DejaVu Sans by family and by PostScript name.
#include "os/fonts/installed_font_index.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvo {
namespace {

TEST(InstalledFontIndex, FirstFaceWinsEveryFamilyNameIsAKeyAndMemoryFacesAreSkipped) {
  const std::vector<InstalledFontFace> faces = {
      {"", {"Ghost"}, ""},  // held in memory
      {"NotoSansCJKkr-Regular", {"Noto Sans CJK KR", "본고딕", "Noto Sans KR"}, "/fonts/a/NotoSansCJK.ttc"},
      {"NotoSansCJKkr-Regular", {"Noto Sans CJK KR"}, "/fonts/b/NotoSansCJK.ttc"},
      {"Arial-ÄBoldMT", {"ARIAL"}, "/fonts/arialbd.ttf"},
      {"ArialMT", {"Arial"}, "/fonts/arial.ttf"},
  };
  const InstalledFontIndexes idx = build_installed_font_indexes(faces);
  EXPECT_EQ(idx.by_postscript_name.at("notosanscjkkr-regular"), "/fonts/a/NotoSansCJK.ttc");
  for (const char* family : {"noto sans cjk kr", "본고딕", "noto sans kr"}) {
    EXPECT_EQ(idx.by_family_name.at(family), "/fonts/a/NotoSansCJK.ttc") << family;
  }
  EXPECT_EQ(idx.by_family_name.at("arial"), "/fonts/arialbd.ttf");  // the first of two spellings
  EXPECT_EQ(idx.by_postscript_name.at("arial-äboldmt"), "/fonts/arialbd.ttf");  // Unicode lower case
  EXPECT_FALSE(idx.by_family_name.contains("ghost"));
  EXPECT_FALSE(idx.by_postscript_name.contains(""));
  EXPECT_EQ(idx.by_postscript_name.size(), 3u);
}

TEST(InstalledFontIndex, ResolvesDejaVuSansByFamilyAndPostScriptNameInAnyCase) {
  const std::filesystem::path by_family = installed_font_file("DejaVu Sans");
  ASSERT_FALSE(by_family.empty()) << "fonts-dejavu-core is installed with the build dependencies";
  EXPECT_EQ(by_family.filename(), "DejaVuSans.ttf");  // the regular face, not a bold or oblique one
  EXPECT_EQ(installed_font_file("DejaVuSans"), by_family);
  EXPECT_EQ(installed_font_file("DEJAVUSANS-BOLD").filename(), "DejaVuSans-Bold.ttf");
  EXPECT_TRUE(std::filesystem::exists(by_family));
  EXPECT_TRUE(installed_font_file("No Such Font 123").empty());
}

TEST(InstalledFontIndex, ConcurrentFirstCallersShareOneBuild) {
  std::vector<const InstalledFontIndexes*> seen(4);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&, i] { seen[i] = &installed_font_indexes(); });
  for (auto& t : callers) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_FALSE(seen[0]->by_family_name.empty());
}

}  // namespace
}  // namespace kelvo
