/*
 * Wraps sample text in control bytes, as a binary file would surround it, and compares the asset
 * paths extracted from it with exact lists. The cases settle which runs of text count as a path;
 * the later tests cover repeats, the scan limit and the cutting of long runs.
 */
#include "analysis/linked_assets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::analysis {
namespace {

using Paths = std::vector<std::string>;

// A document body: the text between binary filler, as an asset path sits in a file.
std::string linked_asset_document(std::string_view text) {
  std::string doc("\x01\x02\x03", 3);
  doc.append(text);
  // The explicit length is needed because the literal starts with a NUL; without it the string
  // would be empty and nothing would end the text.
  doc.append(std::string("\x00\x04\x05", 3));
  return doc;
}

TEST(LinkedAssetPaths, FindsAssetPathsByTheirExtensionOrFolderWord) {
  struct Case {
    const char* what;
    std::string text;
    Paths expected;
  };
  // Literals such as "\xFF" "a.png" are split because a hex escape takes every hex digit after it,
  // and the "a" would join the escape.
  const Case cases[] = {
      {"backslashes become slashes, case kept", R"(C:\Work\Client\Links\hero.PNG)", {"C:/Work/Client/Links/hero.PNG"}},
      {"leading slashes of a network path go", R"(\\server\share\logo.psd)", {"server/share/logo.psd"}},
      {"a bare name is no path", "photo.png", {}},
      {"the folder word Assets", "Project/Assets/texture.bin", {"Project/Assets/texture.bin"}},
      {"the folder word in capitals is not", "Project/ASSETS/texture.bin", {}},
      {"inside a package folder", "Media/clip.psd/Contents", {"Media/clip.psd/Contents"}},
      {"no asset extension", "Docs/readme.txt", {}},
      {"white space around is trimmed", "  Links/a.png  ", {"Links/a.png"}},
      {"a C1 control inside is refused", "Links/\xC2\x85" "a.png", {}},
      {"not UTF-8", "Links/\xFF" "a.png", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract_linked_asset_paths(linked_asset_document(c.text)), c.expected);
  }
}

TEST(LinkedAssetPaths, EachPathOnceAndOnlyFromTheScannedHead) {
  std::string doc;
  for (int i = 0; i < 10; ++i) doc += linked_asset_document("Links/same.png");
  EXPECT_EQ(extract_linked_asset_paths(doc), Paths{"Links/same.png"});

  // The filler is exactly as long as the scanned head, so the path's first byte is the first one
  // outside it.
  std::string late(kLinkedAssetScanBytes, '\0');
  late += "Links/late.png";
  EXPECT_TRUE(extract_linked_asset_paths(late).empty());

  EXPECT_TRUE(extract_linked_asset_paths("a/b.p").empty());  // five bytes or fewer
}

TEST(LinkedAssetPaths, ALongRunIsCutAt1024BytesAndTheNextByteIsSteppedOver) {
  const auto after = [](size_t filler) {
    return extract_linked_asset_paths("\x01" + std::string(filler, 'x') + "Links/after.png" + std::string(1, '\0'));
  };
  // 1025 filler bytes: the run stops at 1024, the 1025th is stepped over.
  EXPECT_EQ(after(1025), Paths{"Links/after.png"});
  // 1024 filler bytes: the "L" is the byte stepped over.
  EXPECT_EQ(after(1024), Paths{"inks/after.png"});
}

}  // namespace
}  // namespace kelvo::analysis
