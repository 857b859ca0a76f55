// The text-engine scanners of Photoshop documents: on a document with two text layers
// written as Photoshop lays them out (and read by psd-tools as well, when it is
// installed), on the token and snippet rules one case at a time, and on crafted blocks
// of overlapping items, which must stay cheap.
#include "analysis/psd/psd_text_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "analysis/document_font_names.h"
#include "analysis/psd/engine_data_tokens.h"
#include "analysis/psd/psd_tagged_blocks.h"
#include "support/private_home.h"
#include "support/process_run.h"
#include "support/psd_tools_python.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"

namespace kelvo::analysis::psd {
namespace {

using Names = std::vector<std::string>;

// Feeds the scanners bytes at three levels: whole documents from the test writers, bare tagged
// blocks built by the small helpers here, and single tokens or names. Bare blocks are enough
// because the scanners search for 8BIM headers and need no document around them. A text block
// holds items, an item holds engine data, and in that lie the font set, the style runs and the
// text. The lists expected back are sorted and without repeats, whatever the order in the file.
std::string be32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

// The length counts the data without the pad byte that brings odd data to an even size, so a walk
// has to add that byte itself to land on the next block.
std::string block(std::string_view key, const std::string& data) {
  std::string out = "8BIM" + std::string(key) + be32(uint32_t(data.size())) + data;
  if (data.size() % 2 == 1) out.push_back('\0');
  return out;
}

std::string item(const std::string& content) { return "tdta" + be32(uint32_t(content.size())) + content; }

// The count is in UTF-16 units, not bytes or characters: a surrogate pair counts as two.
std::string luni(std::u16string name) {
  std::string out = be32(uint32_t(name.size()));
  for (char16_t u : name) {
    out.push_back(char(u >> 8));
    out.push_back(char(u & 0xFF));
  }
  return block("luni", out);
}

// A run is a font index and a length: 6 + 8 covers the 14 characters of the first text and 46 the
// whole second one, carriage returns included. AdobeInvisFont sits in both font sets with no run
// pointing at it.
std::vector<testing::PsdTextLayer> two_text_layers() {
  return {
      {.name = "Headline",
       .text = "Hello   World\r",
       .font_set = {"ArialMT", "AdobeInvisFont", "MyriadPro-Regular"},
       .runs = {{2, 6}, {0, 8}}},
      {.name = "본문 (Body)",
       .text = "Second layer (with \\ and ) inside)\rand a line\r",
       .font_set = {"AdobeInvisFont", "DejaVuSans-Bold"},
       .runs = {{1, 46}}},
  };
}

std::string two_layer_document() {
  testing::PsdCompositeSpec spec;
  spec.width = 4;
  spec.height = 3;
  spec.placeholder_resource = false;
  spec.layer_data = testing::psd_test_text_layer_section(two_text_layers());
  return testing::make_test_psd_composite(spec);
}

TEST(PsdTextEngine, TwoWrittenTextLayersGiveTheirRunFontsSnippetsAndNames) {
  const std::string document = two_layer_document();
  const Names fonts = {"ArialMT", "DejaVuSans-Bold", "MyriadPro-Regular"};
  EXPECT_EQ(psd_document_fonts(document), fonts) << "only the fonts the style runs use, not AdobeInvisFont";
  EXPECT_EQ(psd_text_layer_snippets(document),
            (Names{"Hello World", "Second layer (with \\ and ) inside) and a line"}));
  EXPECT_EQ(psd_unicode_layer_names(document), (Names{"Headline", "본문 (Body)"}));
  EXPECT_EQ(extract_document_font_names(document, "poster.PSD"), fonts);
  EXPECT_EQ(extract_document_font_names(document, "~poster.tmp"), fonts) << "told by its 8BPS head";

  testing::PsdCompositeSpec big = {.width = 4, .height = 3, .version = 2};
  // The version goes to the header and to the section, and the two must agree: a PSB widens the
  // layer section's lengths to 8 bytes.
  big.layer_data = testing::psd_test_text_layer_section(two_text_layers(), 2);
  EXPECT_EQ(psd_document_fonts(testing::make_test_psd_composite(big)), fonts) << "a PSB";
}

// The same document read by psd-tools: each type layer's text, and the names of the
// fonts its style runs use.
TEST(PsdTextEngine, PsdToolsReadsTheSameTextsAndFontsFromTheWrittenDocument) {
  const testing::TempFolder scratch;
  const std::optional<std::string> python = testing::psd_tools_python(scratch.path());
  if (!python) GTEST_SKIP() << "psd-tools is not installed (python3-psd-tools, scripts/install-deps.sh)";
  const auto file = scratch.path() / "two_layers.psd";
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // Python opens it.
  std::ofstream(file, std::ios::binary) << two_layer_document();
  const char* script = R"(
import sys
from psd_tools import PSDImage
for layer in PSDImage.open(sys.argv[1]):
    if layer.kind != 'type':
        continue
    fonts = layer.resource_dict['FontSet']
    used = []
    for run in layer.engine_dict['StyleRun']['RunArray']:
        name = fonts[int(run['StyleSheet']['StyleSheetData']['Font'])]['Name'].value
        if name not in used:
            used.append(name)
    print(layer.name + '|' + ' '.join(layer.text.split()) + '|' + ','.join(used))
)";
  std::vector<std::string> env = testing::private_home_environment(scratch.path() / "home");
  env.push_back("PYTHONIOENCODING=utf-8");
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  const auto run = testing::run_process({*python, "-c", script, file.string()}, env, scratch.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The script keeps the order of the runs, so MyriadPro-Regular (index 2, first run) comes before
  // ArialMT here, while the scanner's own list is sorted.
  EXPECT_EQ(run.out,
            "Headline|Hello World|MyriadPro-Regular,ArialMT\n"
            "본문 (Body)|Second layer (with \\ and ) inside) and a line|DejaVuSans-Bold\n")
      << run.err;
}

TEST(PsdTextEngine, TokensReadAsTheEngineDataWritesThem) {
  const struct {
    std::string data;
    std::optional<std::string> text;
    // The index just past the token, counted from the start of the data with skipped blanks
    // included: two spaces, a tab and /Name give 3 + 5 = 8. Rows without a text leave it at 0, and
    // the loop does not compare it.
    size_t end = 0;
  } cases[] = {
      {"/Ab#41 rest", "AbA", 6},
      {"/A#4", "A#4", 4},
      {"  \t/Name(", "Name", 8},
      {"/\xE9t\xE9", "\xC3\xA9t\xC3\xA9", 4},  // each byte a character of its number
      {"/ x", std::nullopt},
      {"( a \\) b ) tail", " a ) b ", 10},
      {"(a(b)c)", "a(b)c", 7},
      {std::string("(\xFE\xFF\x00\x41\x00\x42)", 8), "AB", 8},
      {std::string("(\xFE\xFF\x00\x41\x00)", 7), std::nullopt},          // odd byte count
      {std::string("(\xFE\xFF\xD8\x00\x00\x41)", 8), std::nullopt},      // unpaired surrogate
      {std::string("(\xFE\xFF\xD8\x3D\xDE\x00)", 8), "\xF0\x9F\x98\x80", 8},  // a pair
      {"(\xC3\x28)", std::nullopt},  // not UTF-8
      {"(never closed", std::nullopt},
      {"   ", std::nullopt},
      {"[1 2]", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto token = engine_data_token(c.data, 0);
    ASSERT_EQ(token.has_value(), c.text.has_value()) << c.data;
    if (!token) continue;
    EXPECT_EQ(token->text, *c.text) << c.data;
    EXPECT_EQ(token->end, c.end) << c.data;
  }
}

TEST(PsdTextEngine, BracketsFontNamesAndItemsFollowTheirRules) {
  // Text between the key and its bracket is skipped, nested brackets are matched, and the outer
  // pair is left out of the result.
  EXPECT_EQ(engine_data_bracket_after("/FontSet junk [ a [ b ] c ] [x]", "/FontSet"), " a [ b ] c ");
  EXPECT_EQ(engine_data_bracket_after("/FontSet [ unclosed", "/FontSet"), std::nullopt);
  EXPECT_EQ(engine_data_bracket_after("no key [ ]", "/FontSet"), std::nullopt);

  const struct {
    const char* name;
    bool plausible;
  } names[] = {{"ArialMT", true}, {" Minion Pro ", true}, {"본고딕", true}, {"A", false}, {"Cafe", false},
               {"00FF", false},   {"Arial/Bold", false}, {"C:\\x", false}, {"12345", false}, {"Cafe1g", true}};
  // Names made up of hex digits alone are refused, so Cafe, 00FF and 12345 fail, while the g in
  // Cafe1g lets it through.
  for (const auto& n : names) EXPECT_EQ(is_plausible_font_name(n.name), n.plausible) << n.name;
  EXPECT_FALSE(is_plausible_font_name(std::string(121, 'g')));
  EXPECT_TRUE(is_plausible_font_name(std::string(120, 'g')));

  // Items overlap (the search goes on inside the item taken); zero, over-cap and
  // running-out lengths are no items.
  const std::string data = "TEXT" + be32(12) + "tdta" + be32(2) + "xy" + "zz" + "TEXT" + be32(0) + "tdta" + be32(99);
  const auto items = psd_text_items(data, 64);
  ASSERT_EQ(items.size(), 2u);
  // Tag 4, length 4, xy and zz make 12 bytes: the second item lies wholly inside the first.
  EXPECT_EQ(items[0].size(), 12u);
  EXPECT_EQ(items[1], "xy");
  EXPECT_TRUE(psd_text_items(data, 11).size() == 1) << "the first item is over the cap";
  EXPECT_TRUE(psd_text_items("TEXT\0\0\0\1", 64).empty()) << "8 bytes or fewer hold none";
}

TEST(PsdTextEngine, SnippetsAreCutCleanedAndCounted) {
  const std::string long_text(120, 'x');
  const std::string exact(96, 'y');
  std::string engine;
  for (std::string text : {long_text, exact, std::string("--"), std::string("!?"), std::string("A1"),
                           std::string("  spaced \t out  "), std::string("A1")}) {
    engine += "/Text (" + text + ")\n";
  }
  // Seven texts give four snippets: two hold no letter or digit, and the second A1 is a repeat.
  const Names snippets = psd_text_layer_snippets(block("TySh", item(engine)));
  ASSERT_EQ(snippets.size(), 4u);
  EXPECT_EQ(snippets[0], "A1");
  EXPECT_EQ(snippets[1], "spaced out");
  // The limit of 96 includes the dots, 93 + 3, and a text of exactly 96 stays whole.
  EXPECT_EQ(snippets[2], std::string(93, 'x') + "...");
  EXPECT_EQ(snippets[3], exact);

  // 64 a block; a later block adds its new ones while the document has room.
  std::string many;
  for (int i = 0; i < 70; ++i) many += "/Text (s" + std::to_string(100 + i) + ")";
  const std::string two_blocks = block("TySh", item(many)) + block("txt2", item("/Text (aaa first)"));
  const Names capped = psd_text_layer_snippets(two_blocks);
  // The first block fills all 64 places with s100 to s163, so the second block's text is left out;
  // had it been taken, it would sort to the front.
  ASSERT_EQ(capped.size(), 64u);
  EXPECT_EQ(capped.front(), "s100");
  EXPECT_EQ(capped.back(), "s163");
  const std::string with_room = block("TySh", item("/Text (one)")) + block("tySh", item("/Text (two)"));
  EXPECT_EQ(psd_text_layer_snippets(with_room), (Names{"one", "two"}));
  EXPECT_TRUE(psd_text_layer_snippets(block("TYSH", item("/Text (caps key)"))).empty()) << "not a text block";
}

// Each record's blocks lie back to back; the fields between records end a record.
// Photoshop writes a text layer's "TySh" before its "luni", so the name that comes
// before a text block can be the pixel layer's below it.
TEST(PsdTextEngine, EachTextBlockTakesTheNameOfItsOwnRecord) {
  const std::string fields(40, '\x01');  // a record's fixed fields: no block starts in them
  // Six records, four of them with a text block. Title comes after its block and Other before it;
  // the fourth record has an empty name, and the last has none and must not borrow Below from the
  // record under it. The 6 units of Title include a closing zero, which is dropped like the blanks
  // around Other.
  const std::string document = fields + luni(u"Photo") + block("lyid", be32(1)) + fields + block("TySh", item("x")) +
                               luni(std::u16string(u"Title\0", 6)) + fields + luni(u"  Other  ") +
                               block("Txt2", item("y")) + fields + block("tySh", item("z")) + luni(u"") + fields +
                               luni(u"Below") + fields + block("TySh", item("w"));
  EXPECT_EQ(psd_unicode_layer_names(document), (Names{"Other", "Title"}))
      << "before or after its text block, never the record's below it; a count of 0 names nothing";
  // An unpaired surrogate in a layer name becomes U+FFFD, whereas in an engine data string it
  // makes the token invalid.
  EXPECT_EQ(psd_unicode_layer_names(luni(std::u16string(1, char16_t(0xD800))) + block("TySh", item("x"))),
            (Names{"\xEF\xBF\xBD"}));
  EXPECT_TRUE(psd_unicode_layer_names(block("TySh", item("x"))).empty());
  EXPECT_EQ(psd_unicode_layer_names(block("TySh", item("odd")) + luni(u"Odd")), (Names{"Odd"}))
      << "an odd block and its pad byte stay in the record";
}

TEST(PsdTextEngine, FontsFollowRunIndicesElseAllNamesElseTheDescriptorKeys) {
  // Cafe is dropped before run indices are applied, so index 1 means Minion Pro below. An index
  // past the list, here 7, and a run array that never closes both fall back to all the names.
  // /FontSize and /FontCaps must not be taken for /Font: read that way, the 0 in the second case
  // would pick ArialMT alone.
  const std::string set = "/FontSet [ << /Name (ArialMT) >> << /Name (Cafe) >> << /Name (Minion Pro) >> ]";
  const struct {
    std::string engine;
    Names fonts;
  } cases[] = {
      {set + " /RunArray [ << /Font 1 /FontSize 3 >> << /Font   1 >> ]", {"Minion Pro"}},  // Cafe is refused
      {set + " /RunArray [ << /Font 7 /FontCaps 0 >> ]", {"ArialMT", "Minion Pro"}},
      {set + " /RunArray [ /Font", {"ArialMT", "Minion Pro"}},
      {set + " /RunArray [ << /Font 0 >> /Font ]", {"ArialMT"}},
      {"/FontSet [ << /Name (Cafe) >> ]", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(psd_document_fonts(block("TySh", item(c.engine))), c.fonts) << c.engine;
  }
  // No font from the engine data: the strings of items near the descriptor keys.
  const std::string descriptor = "fontPostScriptName" + std::string("TEXT") + be32(11) + std::string("  Garamond\0", 11);
  // 00FF is refused as a name, which leaves the engine data without a font and brings in the
  // descriptor string. Its 11 bytes, two blanks and a closing zero included, are trimmed to
  // Garamond.
  EXPECT_EQ(psd_document_fonts(block("TySh", descriptor + item("/FontSet [ << /Name (00FF) >> ]"))),
            (Names{"Garamond"}));
  EXPECT_TRUE(psd_document_fonts("8BIMTySh").empty());

  std::string many;
  // These blocks have no run array, so each gives its one name; Font1000 to Font1255 make the 256.
  for (int i = 0; i < 300; ++i) many += block("TySh", item("/FontSet [ << /Name (Font" + std::to_string(1000 + i) + ") >> ]"));
  const Names capped = psd_document_fonts(many);
  ASSERT_EQ(capped.size(), 256u);
  EXPECT_EQ(capped.back(), "Font1255") << "the walk stops once 256 are known";
}

TEST(PsdTextEngine, BlocksThatRunPastTheWindowOrHaveBadKeysAreNotBlocks) {
  const std::string inner = block("TySh", item("/Text (inside)"));
  // A block claiming more than it holds: the walk moves on by a byte and finds the inner one.
  const std::string outer = "8BIMabcd" + be32(uint32_t(inner.size() + 50)) + inner;
  EXPECT_EQ(psd_text_layer_snippets(outer), (Names{"inside"}));
  // Here the length is right and the blank inside the key alone disqualifies the block, so the
  // inner one is found again.
  const std::string spaced = "8BIMab d" + be32(uint32_t(inner.size())) + inner;
  EXPECT_EQ(psd_text_layer_snippets(spaced), (Names{"inside"}));
  // With a good key and length the same inner block goes unseen, since the walk jumps past the
  // data of a block that is not text.
  const std::string stepped = block("abcd", inner);
  EXPECT_TRUE(psd_text_layer_snippets(stepped).empty()) << "a block is stepped over whole";
}

// Crafted items that all overlap: every eight bytes an item of almost 2 MiB, full of
// keys whose tokens never close. The scans stay linear in the window.
TEST(PsdTextEngine, ThirtyTwoMebibytesOfOverlappingItemsAreScannedWithinASecond) {
  // A unit is 33 bytes and its item claims 2 MiB less 16 bytes, so about a million items overlap.
  // Reading each one through would touch some 2 TiB, far more than the time limit below allows.
  const std::string unit = "tdta" + be32(0x1FFFF0) + "/FontSet[/Name(/Text(FntN";
  std::string data;
  data.reserve(kPsdScanWindowBytes);
  while (data.size() + unit.size() < kPsdScanWindowBytes - 16) data += unit;
  const std::string document = block("TySh", data);
  ASSERT_LE(document.size(), kPsdScanWindowBytes);
  for (auto scan : {&psd_document_fonts, &psd_text_layer_snippets, &psd_unicode_layer_names}) {
    const auto start = std::chrono::steady_clock::now();
    const Names found = scan(document);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    // No string or bracket closes and there is no name block, so all three scans must come back
    // empty.
    EXPECT_TRUE(found.empty());
  }
}

}  // namespace
}  // namespace kelvo::analysis::psd
