// The layer analysis of a Photoshop version: on documents ImageMagick writes and on the
// test writer's, the walk's rules (visibility, groups, duplicates, clipping, coverage,
// opacity, colours, order and the 48-layer cut), the kinds and labels, and documents
// whose layers are not read.
#include "analysis/psd/psd_layer_analysis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "analysis/psd/psd_file_window.h"
#include "support/private_home.h"
#include "support/process_run.h"
#include "support/psd_test_layers.h"
#include "support/temp_folder.h"

namespace kelvo::analysis::psd {
namespace {

using testing::PsdTestLayer;

// Position and size are in pixels of the canvas, and the default colour is opaque red. Lists of
// these layers run from the bottom of the stack to the top.
PsdTestLayer layer(std::string name, int32_t x, int32_t y, uint32_t w, uint32_t h,
                   std::array<uint8_t, 4> rgba = {255, 0, 0, 255}) {
  PsdTestLayer out;
  out.name = std::move(name);
  out.x = x;
  out.y = y;
  out.width = w;
  out.height = h;
  out.rgba = rgba;
  return out;
}

// The default canvas has 500000 pixels, so a layer of 100 by 100 covers 2 %. A missing analysis
// fails the check and gives an empty one back, so the calling test goes on without reading an
// empty optional.
PsdLayerAnalysis analyse(const std::vector<PsdTestLayer>& layers, uint32_t w = 1000, uint32_t h = 500) {
  auto analysis = analyze_psd_layers("doc.psd", testing::make_test_layered_psd(w, h, layers), std::nullopt, std::nullopt);
  EXPECT_TRUE(analysis);
  return analysis ? *analysis : PsdLayerAnalysis{};
}

std::vector<std::string> names(const PsdLayerAnalysis& a) {
  std::vector<std::string> out;
  for (const auto& l : a.layers) out.push_back(l.layer_name);
  return out;
}

TEST(PsdLayerAnalysis, ImageMagickLayeredDocument) {
  const testing::TempFolder scratch;
  const auto file = scratch.path() / "three.psd";
  std::vector<std::string> env = testing::private_home_environment(scratch.path() / "home");
  // The first image, the gradient, is stored as the flattened picture and not as a layer, so three
  // layers are expected from four images.
  const auto run = testing::run_process(
      {"/usr/bin/convert", "-size", "200x100", "gradient:yellow-cyan", "(", "-size", "50x40", "xc:red", "-set",
       "label", "Red box", "-repage", "+10+20", ")", "(", "-size", "30x30", "xc:blue", "-set", "label", "Blue",
       "-repage", "+100+50", ")", "(", "-size", "80x20", "xc:rgba(0,255,0,0.5)", "-set", "label", "Half green",
       "-repage", "+0+0", ")", "-depth", "8", file.string()},
      env, scratch.path());
  // An exit code of -1 is taken as the program being absent and skips the test; a program that ran
  // and failed is a failure.
  if (run.exit_code == -1) GTEST_SKIP() << "ImageMagick's convert is not installed";
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto opened = open_psd_file(file);
  ASSERT_TRUE(opened) << opened.error();
  const auto analysis = analyze_psd_layers("three.psd", *opened, std::nullopt, std::nullopt);
  ASSERT_TRUE(analysis);
  // The order is by coverage of the 20000 pixels and not by position in the stack: 2000 for the
  // red box, 1600 for the green one and 900 for the blue one.
  ASSERT_EQ(names(*analysis), (std::vector<std::string>{"Red box", "Half green", "Blue"}));
  const PsdLayerHint& red = analysis->layers[0];
  EXPECT_EQ(red.color_hex, "#ff0000");
  // Bounds are fractions of the canvas, each axis divided by its own length: x is 10 / 200 = 0.05
  // and y is 20 / 100 = 0.2.
  EXPECT_EQ(red.bounds, (AdapterLayerBounds{10 / 200.0f, 20 / 100.0f, 50 / 200.0f, 40 / 100.0f}));
  EXPECT_EQ(red.coverage_pct, 10u);
  EXPECT_EQ(red.kind, "asset");
  // The index counts down from the top of the stack, so the first of three layers written gets 2.
  EXPECT_EQ(red.stack_index, 2u) << "the bottom layer";
  EXPECT_FALSE(red.blend_mode) << "ImageMagick's reversed normal key";
  // The layer is half transparent, yet its colour is the plain green: alpha does not darken or
  // fade it.
  EXPECT_EQ(analysis->layers[1].color_hex, "#00ff00");
  EXPECT_EQ(analysis->layers[2].color_hex, "#0000ff");
  // The same bytes in memory give the same analysis.
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(analyze_psd_layers("three.psd", bytes, std::nullopt, std::nullopt), analysis);
}

// A layer is judged by its own hidden flag. The hidden layer in a shown group is left out, while
// the visible layer in a hidden group is kept.
TEST(PsdLayerAnalysis, GroupVisibilityIsNotInherited) {
  PsdTestLayer hidden = layer("Hidden inside", 0, 0, 100, 100);
  hidden.hidden = true;
  std::vector<PsdTestLayer> layers = testing::psd_test_group("Shown", {hidden, layer("Shown inside", 0, 0, 100, 50)});
  const auto closed = testing::psd_test_group("Closed", {layer("In hidden group", 0, 0, 200, 100)}, true);
  layers.insert(layers.end(), closed.begin(), closed.end());
  // A group whose name is blank adds nothing to the path, so its layer looks like one at the top
  // level.
  const auto blank = testing::psd_test_group("  ", {layer("Under a blank name", 0, 0, 300, 100)});
  layers.insert(layers.end(), blank.begin(), blank.end());
  const auto analysis = analyse(layers);
  // The areas of 30000, 20000 and 5000 pixels set this order.
  ASSERT_EQ(names(analysis), (std::vector<std::string>{"Under a blank name", "In hidden group", "Shown inside"}));
  EXPECT_TRUE(analysis.layers[0].group_path.empty());
  EXPECT_EQ(analysis.layers[1].group_path, (std::vector<std::string>{"Closed"}));
  EXPECT_EQ(analysis.layers[2].group_path, (std::vector<std::string>{"Shown"}));
}

TEST(PsdLayerAnalysis, NamesDifferingInCaseOnlyInOnePlaceAreOneLayer) {
  // Same place, and names equal but for case: one of the two must go. The later entry is the upper
  // one, hence the index 0.
  const auto analysis = analyse({layer("logo", 10, 10, 100, 100), layer("LOGO", 10, 10, 100, 100)});
  ASSERT_EQ(names(analysis), (std::vector<std::string>{"LOGO"})) << "the upper one";
  EXPECT_EQ(analysis.layers[0].stack_index, 0u);
}

TEST(PsdLayerAnalysis, ClippingAndCoverage) {
  PsdTestLayer zero = layer("Zero", 0, 0, 0, 10);
  // "Off" starts beyond the right edge and "Zero" has no width, so neither leaves an area.
  // "Partly" runs from -500 to 500 across and from 250 to 750 down; the canvas keeps 500 by 250
  // pixels of it, a quarter of the whole.
  const auto analysis = analyse({layer("Off", 2000, 0, 100, 100), zero, layer("Partly", -500, 250, 1000, 500),
                                 layer("Tiny", 0, 0, 10, 100)});
  ASSERT_EQ(names(analysis), (std::vector<std::string>{"Partly", "Tiny"}));
  EXPECT_EQ(analysis.layers[0].bounds, (AdapterLayerBounds{0, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(analysis.layers[0].coverage_pct, 25u);
  // The real share would round to 0, and a layer that is on the canvas is raised to 1.
  EXPECT_EQ(analysis.layers[1].coverage_pct, 1u) << "0.2 % of the canvas";
}

TEST(PsdLayerAnalysis, OpacityBlendAndColour) {
  PsdTestLayer a = layer("A", 0, 0, 100, 100);
  a.opacity = 253;  // 0.992: 99 %
  PsdTestLayer b = layer("B", 0, 0, 90, 100);
  b.opacity = 254;  // 0.996: rounds to 100
  // The blend key is four characters padded with a space; it is trimmed and put in small letters.
  b.blend = "Mul ";
  PsdTestLayer faint = layer("Faint", 0, 0, 80, 100, {0, 0, 255, 16});
  const auto analysis = analyse({a, b, faint});
  ASSERT_EQ(names(analysis), (std::vector<std::string>{"A", "B", "Faint"}));
  EXPECT_EQ(analysis.layers[0].opacity_pct, 99u);
  // An opacity that rounds to 100 is held as no value, so a layer this close to opaque looks like
  // any opaque one.
  EXPECT_FALSE(analysis.layers[1].opacity_pct);
  EXPECT_EQ(analysis.layers[1].blend_mode, "mul");
  EXPECT_EQ(analysis.layers[0].color_hex, "#ff0000");
  EXPECT_FALSE(analysis.layers[2].color_hex) << "every alpha below 17";
  // Normal, pass-through and an empty key mean no blend mode worth reporting, so they give no
  // value.
  EXPECT_FALSE(normalize_blend_mode(" NORM "));
  EXPECT_FALSE(normalize_blend_mode("pass"));
  EXPECT_FALSE(normalize_blend_mode(""));
  EXPECT_EQ(normalize_blend_mode(" Scrn"), "scrn");
}

TEST(PsdLayerAnalysis, KindsLabelsAndFlags) {
  PsdTestLayer text = layer("Title", 0, 0, 500, 100);
  // The run of spaces and the carriage return each become one space in the snippet, which is then
  // joined to the layer name to form the label.
  text.blocks.push_back(testing::psd_test_text_block({"Title", "Spring   sale\rtoday", {"ArialMT"}, {}}));
  PsdTestLayer same = layer("Hello", 0, 100, 500, 100);
  same.blocks.push_back(testing::psd_test_text_block({"Hello", "HELLO", {"ArialMT"}, {}}, 1));
  PsdTestLayer fill = layer("Fill", 0, 200, 400, 100);
  fill.blocks.push_back(testing::psd_test_solid_fill_block(testing::PsdTestDescriptor("null").integer("x   ", 1)));
  PsdTestLayer levels = layer("Levels", 0, 300, 300, 100);
  levels.blocks.push_back(testing::psd_test_levels_block());
  levels.mask = true;
  // Without an alpha channel and with zero colours the layer looks blank, but it still stores
  // pixel data, and that makes it an asset and not an adjustment.
  PsdTestLayer empty = layer("Empty", 0, 400, 200, 100);
  empty.alpha = false;
  empty.rgba = {0, 0, 0, 0};
  PsdTestLayer fx = layer("Shadowed", 500, 0, 100, 100);
  fx.blocks.push_back(testing::psd_test_effects_block(testing::PsdTestDescriptor("null").boolean("masterFXSwitch", true)));
  // The indexes below follow the sorted result: the two text layers first, then falling widths
  // from 400 to 100. The layers are one height, so the width decides the coverage.
  const auto analysis = analyse({text, same, fill, levels, empty, fx});
  ASSERT_EQ(analysis.layers.size(), 6u);
  EXPECT_EQ(analysis.layers[0].kind, "text");
  EXPECT_EQ(analysis.layers[0].layer_label, "Hello") << "a snippet equal to the name but for case";
  EXPECT_EQ(analysis.layers[1].kind, "text");
  EXPECT_EQ(analysis.layers[1].layer_label, "Title · Spring sale today");
  EXPECT_EQ(analysis.layers[2].kind, "adjustment");
  EXPECT_EQ(analysis.layers[3].kind, "adjustment");
  EXPECT_TRUE(analysis.layers[3].has_mask);
  EXPECT_EQ(analysis.layers[4].kind, "asset") << "colour channels count as pixels";
  EXPECT_EQ(analysis.layers[5].layer_name, "Shadowed");
  EXPECT_TRUE(analysis.layers[5].has_effects);
  // A search that may match just at position 0 is a test for the prefix. The prefix has 10
  // characters and the digits after it are 12, which makes 22.
  EXPECT_EQ(analysis.layers[0].layer_id.rfind("psd-layer-", 0), 0u);
  EXPECT_EQ(analysis.layers[0].layer_id.size(), 22u);
  // The snippet keeps its own capitals although the label beside it dropped it as equal to the
  // name.
  EXPECT_EQ(analysis.text_snippets, (std::vector<std::string>{"HELLO", "Spring sale today"}));
}

// Photoshop files store numbers with the high byte first. The braces build the string from four
// single characters, so zero bytes are kept and do not end it.
std::string be32_bytes(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A fill block as Photoshop writes it: version 16, then the descriptor.
std::string fill_block(std::string_view key, const testing::PsdTestDescriptor& descriptor) {
  return testing::psd_test_tagged_block(key, be32_bytes(16) + descriptor.bytes());
}

// Fills name their presets with Photoshop's resource strings and their patterns by
// name: none of it is a text. A text layer's name is its own, not the layer's below it.
TEST(PsdLayerAnalysis, FillsShapesAndTextLayersHaveTheirOwnKinds) {
  // This name begins with "$$$/", the mark of a resource string. Neither the path nor the readable
  // words after the equals sign may reach a label or a snippet.
  const auto gradient = testing::PsdTestDescriptor("Grdn")
                            .text("Nm  ", "$$$/DefaultGradient/ForegroundToBackground=Foreground to Background")
                            .enumerated("GrdF", "GrdF", "CstS");
  const auto gradient_fill = testing::PsdTestDescriptor("null")
                                 .object("Grad", gradient)
                                 .enumerated("Type", "GrdT", "Lnr ");
  // The pattern's name and identifier are ordinary strings in the descriptor, so they would look
  // like text if the fill blocks were searched for it.
  const auto pattern_fill = testing::PsdTestDescriptor("null").object(
      "Ptrn", testing::PsdTestDescriptor("Ptrn").text("Nm  ", "Custom").text("Idnt", "a1b2c3d4-5e6f"));
  PsdTestLayer gradient_layer = layer("Gradient Fill 1", 0, 0, 1000, 100);
  gradient_layer.blocks.push_back(fill_block("GdFl", gradient_fill));
  PsdTestLayer pattern_layer = layer("Pattern Fill 1", 0, 100, 900, 100);
  pattern_layer.blocks.push_back(fill_block("PtFl", pattern_fill));
  PsdTestLayer shape = layer("Rectangle 1", 0, 200, 800, 100);
  // The same gradient block as in the fill layer above; the vector mask added next is what turns
  // the kind from adjustment to asset. Its data is version 3, no flags and one zeroed path record
  // of 26 bytes.
  shape.blocks.push_back(fill_block("GdFl", gradient_fill));
  shape.blocks.push_back(testing::psd_test_tagged_block("vmsk", be32_bytes(3) + be32_bytes(0) + std::string(26, '\0')));
  PsdTestLayer photo = layer("Photo", 0, 300, 700, 100);
  // Photoshop's order inside a text record: the type tool block, then the name.
  PsdTestLayer title = layer("Title", 0, 300, 600, 100);
  // The writer's own Unicode name is switched off so that the test can add the name block itself,
  // after the type tool block.
  title.unicode_name = false;
  title.blocks.push_back(testing::psd_test_text_block({"Title", "Spring sale", {"ArialMT"}, {}}));
  title.blocks.push_back(testing::psd_test_tagged_block("luni", testing::psd_test_luni("Title")));
  // "Photo" lies directly below the text layer, so a reader that let the text or the name slip
  // into the neighbouring record would be caught here.
  const auto analysis = analyse({photo, title, shape, pattern_layer, gradient_layer});
  // Looking layers up by name keeps these checks free of the order. A layer that is missing gives
  // a pair of empty strings and fails its comparison.
  std::map<std::string, std::pair<std::string, std::string>> kinds;  // name: kind, label
  for (const auto& l : analysis.layers) kinds[l.layer_name] = {l.kind, l.layer_label};
  using Kind = std::pair<std::string, std::string>;
  EXPECT_EQ(kinds["Gradient Fill 1"], (Kind{"adjustment", "Gradient Fill 1"}));
  EXPECT_EQ(kinds["Pattern Fill 1"], (Kind{"adjustment", "Pattern Fill 1"}));
  EXPECT_EQ(kinds["Rectangle 1"], (Kind{"asset", "Rectangle 1"})) << "a shape is drawn like a pixel layer";
  EXPECT_EQ(kinds["Title"], (Kind{"text", "Title · Spring sale"}));
  EXPECT_EQ(kinds["Photo"], (Kind{"asset", "Photo"})) << "the layer below a text layer is not text";
  EXPECT_EQ(analysis.text_snippets, (std::vector<std::string>{"Spring sale"}));
  for (const auto& l : analysis.layers) {
    EXPECT_EQ(l.layer_label.find("$$$"), std::string::npos) << l.layer_label;
  }
}

TEST(PsdLayerAnalysis, SixtyLayersKeepTextFirstThenCoverageAndFortyEight) {
  std::vector<PsdTestLayer> layers;
  // Each layer has the full height, so layer i covers i + 1 percent, from 1 for L0 to 60 for L59.
  for (uint32_t i = 0; i < 60; ++i) layers.push_back(layer("L" + std::to_string(i), 0, 0, 10 + 10 * i, 500));
  layers[3].blocks.push_back(testing::psd_test_text_block({"L3", "Words here", {"ArialMT"}, {}}));
  const auto analysis = analyse(layers);
  ASSERT_EQ(analysis.layers.size(), 48u);
  // L3 covers 4 % and would fall to the cut by coverage; being text puts it first. The other 47
  // places go to L59 down to L13.
  EXPECT_EQ(analysis.layers[0].layer_name, "L3");
  EXPECT_EQ(analysis.layers[1].layer_name, "L59");
  EXPECT_EQ(analysis.layers[1].stack_index, 0u);
  EXPECT_EQ(analysis.layers[47].layer_name, "L13");
  // The loop starts at 2 because the text layer at 0 has a smaller coverage than the layer after
  // it.
  for (size_t i = 2; i < analysis.layers.size(); ++i) {
    EXPECT_GE(analysis.layers[i - 1].coverage_pct, analysis.layers[i].coverage_pct);
  }
}

TEST(PsdLayerAnalysis, DocumentsWhoseLayersAreNotReadKeepTheirOtherFields) {
  PsdTestLayer text = layer("Title", 0, 0, 500, 100);
  text.blocks.push_back(testing::psd_test_text_block({"Title", "Hello world", {"ArialMT"}, {}}));
  // One document is a psb, the other has 16 bits per channel. Their layer lists stay empty, but
  // the text is still found, and the type comes from the name in any case.
  for (const auto& [name, bytes] :
       {std::pair<std::string, std::string>{"big.PSB", testing::make_test_layered_psd(100, 100, {text}, 3, 2)},
        {"deep.psd", testing::make_test_layered_psd(100, 100, {text}, 3, 1, 16)}}) {
    // The fonts passed in are trimmed, made unique and freed of blanks, and the ArialMT named in
    // the text is not added to them. The asset path gets forward slashes but keeps its full
    // length; shortening belongs to the display path.
    const auto analysis = analyze_psd_layers(name, bytes, std::vector<std::string>{" Arial ", "Arial", ""},
                                             std::vector<std::string>{"C:\\art\\logo.ai"});
    ASSERT_TRUE(analysis) << name;
    EXPECT_TRUE(analysis->layers.empty()) << name;
    EXPECT_EQ(analysis->text_snippets, (std::vector<std::string>{"Hello world"})) << name;
    EXPECT_EQ(analysis->fonts, (std::vector<std::string>{"Arial"}));
    EXPECT_EQ(analysis->linked_assets, (std::vector<std::string>{"C:/art/logo.ai"}));
  }
  // Content that cannot be a document still gives an analysis with its type. The next two lines
  // are the reverse: the right signature does not help when the name lacks the extension.
  EXPECT_EQ(analyze_psd_layers("big.PSB", std::string("x"), std::nullopt, std::nullopt)->adapter_type, "psb");
  EXPECT_FALSE(analyze_psd_layers("picture.png", std::string("8BPS"), std::nullopt, std::nullopt));
  EXPECT_FALSE(analyze_psd_layers("psd", std::string("8BPS"), std::nullopt, std::nullopt));
  // A name that is nothing but the extension counts, as the dot is there.
  EXPECT_EQ(psd_document_format(".psd"), "psd");
}

TEST(PsdLayerAnalysis, DescriptorSnippets) {
  std::vector<std::string> snippets;
  PsdDescriptorValue long_text{PsdDescriptorValue::Kind::text, std::string(100, 'a'), {}, {}};
  collect_descriptor_snippets(long_text, snippets);
  ASSERT_EQ(snippets.size(), 1u);
  // A long text is cut to 69 characters and three dots, 72 in total.
  EXPECT_EQ(snippets[0], std::string(69, 'a') + "...");
  // Bare punctuation and a single character are passed over, so the count stays at one.
  collect_descriptor_snippets({PsdDescriptorValue::Kind::text, "--", {}, {}}, snippets);
  collect_descriptor_snippets({PsdDescriptorValue::Kind::text, "x", {}, {}}, snippets);
  EXPECT_EQ(snippets.size(), 1u);
  PsdDescriptorValue list{PsdDescriptorValue::Kind::list, "", {}, {}};
  for (const char* t : {"one", "two", "three", "four"}) list.values.push_back({PsdDescriptorValue::Kind::text, t, {}, {}});
  // The limit is three snippets in the vector, counted over several calls. One is there already,
  // so the list can add "one" and "two" and the rest is left.
  collect_descriptor_snippets(list, snippets);
  EXPECT_EQ(snippets, (std::vector<std::string>{std::string(69, 'a') + "...", "one", "two"}));
  // A fresh vector is needed: the other one is full, and nothing would be added to it whatever the
  // text was.
  std::vector<std::string> resources;
  collect_descriptor_snippets({PsdDescriptorValue::Kind::text, "$$$/Presets/Gradient=Spectrum", {}, {}}, resources);
  EXPECT_TRUE(resources.empty()) << "a resource string is Photoshop's, not the designer's";
}

TEST(PsdLayerAnalysis, TrimmedUniqueStringsAndIds) {
  // Trimming comes before the comparison, so " a " and "a" are one entry, and the first appearance
  // sets the order.
  EXPECT_EQ(trimmed_unique_strings({" a ", "a", "", "b"}), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back(std::to_string(i));
  // Thirty different strings are cut to 24.
  EXPECT_EQ(trimmed_unique_strings(many).size(), 24u);
  // The digits are the first twelve of the SHA-256 of the name, here the well-known value for
  // "abc". The id therefore stays the same from run to run.
  EXPECT_EQ(psd_layer_id("abc"), "psd-layer-ba7816bf8f01");
}

}  // namespace
}  // namespace kelvo::analysis::psd
