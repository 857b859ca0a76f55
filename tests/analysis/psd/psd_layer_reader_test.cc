// The layer-and-mask reader on documents the test writer lays out: every channel
// coding, grey, RGB and CMYK colours, names, groups, flags, masks and the blocks the
// reader gives meaning to; its codes for documents it refuses; and, in-test, every
// truncation and a run of bit flips, which must end in a code, never a crash or a hang.
#include "analysis/psd/psd_layer_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include "analysis/psd/psd_byte_source.h"
#include "analysis/psd/psd_layer_block_keys.h"
#include "support/psd_test_layers.h"

namespace kelvo::analysis::psd {
namespace {

using testing::PsdTestLayer;

// Runs read_psd_layers over byte strings held in memory and checks the reading that comes back: a
// code, an optional header and the records in file order. Most cases describe layers with solid,
// change a few fields and let make_test_layered_psd write the bytes; the damage cases then edit
// those bytes. An error code can still come with usable records, so both are checked. The sampling
// grid, the averaging and the block key table are also called directly, without a document.
PsdLayerReading read(const std::string& bytes) {
  PsdMemorySource source(bytes);
  return read_psd_layers(source);
}

PsdTestLayer solid(std::string name, std::array<uint8_t, 4> rgba, uint16_t compression = 1) {
  PsdTestLayer layer;
  layer.name = std::move(name);
  layer.rgba = rgba;
  layer.compression = compression;
  layer.width = 40;
  layer.height = 30;
  return layer;
}

TEST(PsdLayerReader, EveryChannelCodingGivesTheSameColour) {
  for (uint16_t compression : {0, 1, 2, 3}) {
    PsdTestLayer layer = solid("Fill", {10, 200, 30, 255}, compression);
    // Red alternates 0 and 20 by column, so 40 columns average (20 * 0 + 20 * 20) / 40 = 10.
    // Neighbouring samples differ, which gives the prediction coding real differences to undo.
    layer.pixel = [](uint32_t x, uint32_t) { return std::array<uint8_t, 4>{uint8_t(x % 2 ? 20 : 0), 200, 30, 255}; };
    const auto reading = read(testing::make_test_layered_psd(100, 80, {layer}));
    ASSERT_EQ(reading.code, "") << compression;
    ASSERT_EQ(reading.records.size(), 1u);
    ASSERT_TRUE(reading.records[0].colour) << compression;
    EXPECT_EQ(*reading.records[0].colour, (std::array<uint8_t, 3>{10, 200, 30})) << compression;
    EXPECT_TRUE(reading.records[0].has_pixels);
    EXPECT_TRUE(reading.records[0].has_transparency);
  }
}

TEST(PsdLayerReader, GreyAndCmykColoursAreMadeRgb) {
  // Mode 1 is greyscale: the one grey value has to be repeated in red, green and blue, so 90 comes
  // back three times.
  const auto grey = read(testing::make_test_layered_psd(50, 50, {solid("G", {90, 0, 0, 255})}, 1));
  ASSERT_EQ(grey.code, "");
  EXPECT_EQ(*grey.records[0].colour, (std::array<uint8_t, 3>{90, 90, 90}));
  const auto cmyk = read(testing::make_test_layered_psd(50, 50, {solid("C", {255, 128, 0, 255})}, 4));
  ASSERT_EQ(cmyk.code, "");
  EXPECT_EQ(*cmyk.records[0].colour, (std::array<uint8_t, 3>{255, 128, 0}));
}

TEST(PsdLayerReader, RecordFacts) {
  PsdTestLayer hidden = solid("Hidden", {1, 2, 3, 255});
  hidden.hidden = true;
  hidden.opacity = 128;
  hidden.blend = "mul ";
  PsdTestLayer masked = solid("Masked", {1, 2, 3, 255});
  masked.mask = true;
  masked.x = -5;
  masked.y = 7;
  // Byte E9 is é in Latin-1 but opens a three-byte sequence in UTF-8, and nothing follows it here.
  // With the Unicode name switched off, the Pascal name is what the reader has to go by.
  PsdTestLayer pascal = solid("Caf\xe9", {1, 2, 3, 255});
  pascal.unicode_name = false;
  PsdTestLayer named = solid("배경 레이어", {1, 2, 3, 255});
  // Two blocks on one record: levels sets the adjustment key, and the effects block after it must
  // set has_effects without replacing that key.
  named.blocks.push_back(testing::psd_test_levels_block());
  named.blocks.push_back(testing::psd_test_effects_block(testing::PsdTestDescriptor("null").boolean("masterFXSwitch", true)));
  std::vector<PsdTestLayer> layers = {hidden, masked, pascal, named};
  // The group becomes three records, in file order from the bottom: closer, Inside, opener. After
  // the four layers before it they take indices 4 to 6, which makes the 7 expected.
  const auto group = testing::psd_test_group("Group", {solid("Inside", {1, 2, 3, 255})});
  layers.insert(layers.end(), group.begin(), group.end());
  const auto reading = read(testing::make_test_layered_psd(100, 80, layers));
  ASSERT_EQ(reading.code, "");
  ASSERT_EQ(reading.records.size(), 7u);
  EXPECT_FALSE(reading.records[0].visible);
  EXPECT_NEAR(reading.records[0].opacity, 128 / 255.0f, 1e-6);
  EXPECT_EQ(reading.records[0].blend_mode, "mul ");
  EXPECT_FALSE(reading.records[0].colour) << "hidden records are not decoded";
  EXPECT_EQ(reading.records[1].mask_channels, 1);
  EXPECT_EQ(reading.records[1].x, -5);
  EXPECT_EQ(reading.records[1].y, 7);
  EXPECT_EQ(reading.records[1].width, 40u);
  EXPECT_EQ(reading.records[2].name, "Café") << "a Pascal name that is not UTF-8 is read as Latin-1";
  EXPECT_EQ(reading.records[3].name, "배경 레이어");
  EXPECT_EQ(reading.records[3].adjustment_key, "levl");
  EXPECT_FALSE(reading.records[3].adjustment_descriptor);
  EXPECT_TRUE(reading.records[3].has_effects);
  EXPECT_EQ(reading.records[4].group_role, PsdGroupRole::closer);
  EXPECT_EQ(reading.records[5].name, "Inside");
  EXPECT_EQ(reading.records[6].group_role, PsdGroupRole::opener);
  EXPECT_EQ(reading.records[6].name, "Group");
  EXPECT_FALSE(reading.records[6].has_pixels);
}

TEST(PsdLayerReader, DescriptorsOfTextAndFillBlocks) {
  PsdTestLayer text = solid("Title", {0, 0, 0, 255});
  // The descriptor's text must come back as stored, double space and closing carriage return
  // included; nothing is collapsed or trimmed at this level.
  text.blocks.push_back(testing::psd_test_text_block({"Title", "Hello  there\r", {"ArialMT"}, {}}));
  PsdTestLayer fill = solid("Fill", {0, 0, 0, 255});
  fill.blocks.push_back(testing::psd_test_solid_fill_block(
      testing::PsdTestDescriptor("null")
          .object("Clr ", testing::PsdTestDescriptor("RGBC").number("Rd  ", 255).number("Grn ", 0).number("Bl  ", 0))
          .texts("Nm  ", {"Brand red"})));
  const auto reading = read(testing::make_test_layered_psd(100, 80, {text, fill}));
  ASSERT_EQ(reading.code, "");
  ASSERT_EQ(reading.records[0].adjustment_key, "TySh");
  ASSERT_TRUE(reading.records[0].adjustment_descriptor);
  const auto& items = reading.records[0].adjustment_descriptor->items;
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].key, "Txt ");
  EXPECT_EQ(items[0].value.text, "Hello  there\r");
  ASSERT_EQ(reading.records[1].adjustment_key, "SoCo");
  ASSERT_TRUE(reading.records[1].adjustment_descriptor);
  ASSERT_EQ(reading.records[1].adjustment_descriptor->items.size(), 2u);
  EXPECT_EQ(reading.records[1].adjustment_descriptor->items[1].value.values.at(0).text, "Brand red");
}

TEST(PsdLayerReader, DescriptorBounds) {
  // Nested 40 deep: past the depth cap, so no descriptor, while the key still counts.
  testing::PsdTestDescriptor inner("null");
  inner.text("Nm  ", "deep");
  for (int i = 0; i < 40; ++i) inner = testing::PsdTestDescriptor("null").object("in  ", inner);
  PsdTestLayer deep = solid("Deep", {0, 0, 0, 255});
  deep.blocks.push_back(testing::psd_test_solid_fill_block(inner));
  testing::PsdTestDescriptor many("null");
  // 4100 items side by side test the width of a descriptor, where the other layer tests the depth.
  for (int i = 0; i < 4100; ++i) many.integer("n   ", i);
  PsdTestLayer wide = solid("Wide", {0, 0, 0, 255});
  wide.blocks.push_back(testing::psd_test_solid_fill_block(many));
  const auto reading = read(testing::make_test_layered_psd(100, 80, {deep, wide}));
  // A descriptor over either bound costs the record its descriptor alone: the document still reads
  // with an empty code and both records stay.
  ASSERT_EQ(reading.code, "");
  EXPECT_EQ(reading.records[0].adjustment_key, "SoCo");
  EXPECT_FALSE(reading.records[0].adjustment_descriptor);
  EXPECT_FALSE(reading.records[1].adjustment_descriptor);
}

TEST(PsdLayerReader, CodesOfDocumentsItRefuses) {
  const std::vector<PsdTestLayer> one = {solid("A", {1, 2, 3, 255})};
  // The signature is judged before the length. This text is 24 bytes, shorter than the 26-byte
  // header, yet it counts as not Photoshop; the next one has the right four bytes and nothing
  // after them, so it is truncated.
  EXPECT_EQ(read("not a photoshop document").code, "psd_not_photoshop");
  EXPECT_EQ(read("8BPS").code, "psd_truncated");
  // Mode 3 is RGB and version 2 is the large-document form, PSB. The header still comes back with
  // the refusal, so a caller can see the version.
  const auto psb = read(testing::make_test_layered_psd(50, 50, one, 3, 2));
  EXPECT_EQ(psb.code, "psd_unsupported");
  ASSERT_TRUE(psb.header);
  EXPECT_EQ(psb.header->version, 2);
  EXPECT_TRUE(psb.records.empty());
  EXPECT_EQ(read(testing::make_test_layered_psd(50, 50, one, 3, 1, 16)).code, "psd_unsupported");
  EXPECT_EQ(read(testing::make_test_layered_psd(50, 50, one, 9)).code, "psd_unsupported") << "Lab";
  EXPECT_EQ(read(testing::make_test_layered_psd(30001, 1, {})).code, "psd_unsupported");
  EXPECT_EQ(read(testing::make_test_layered_psd(50, 50, {})).code, "");
}

TEST(PsdLayerReader, ADamagedRecordKeepsTheOnesBeforeItWithoutColours) {
  const std::string good = testing::make_test_layered_psd(60, 60, {solid("A", {1, 2, 3, 255}), solid("B", {4, 5, 6, 255})});
  // The second record's blend signature, overwritten.
  std::string bad = good;
  // A layer record holds the signature 8BIM followed by its blend key, norm here, so the second
  // match lies in B's record.
  const size_t first = bad.find("8BIMnorm");
  const size_t second = bad.find("8BIMnorm", first + 1);
  ASSERT_NE(second, std::string::npos);
  bad[second] = 'X';
  const auto reading = read(bad);
  EXPECT_EQ(reading.code, "psd_bad_layer_record");
  ASSERT_EQ(reading.records.size(), 1u);
  EXPECT_EQ(reading.records[0].name, "A");
  EXPECT_TRUE(reading.records[0].has_pixels) << "from the channel records";
  // Channel pixels are stored after the last layer record, so without B's record the reader cannot
  // tell where A's pixels start.
  EXPECT_FALSE(reading.records[0].colour);
}

TEST(PsdLayerReader, ADamagedRunLengthRowCostsOnlyThatLayersColour) {
  PsdTestLayer a = solid("A", {1, 2, 3, 255}, 1);
  a.width = 8;
  a.height = 1;
  a.alpha = false;
  PsdTestLayer b = solid("B", {7, 8, 9, 255}, 0);
  std::string bytes = testing::make_test_layered_psd(60, 60, {a, b});
  // A's red channel: compression 1, one count, then the row; make the row's header a
  // literal longer than the row.
  const std::string packed = testing::psd_test_packbits(std::string(8, '\x01'));
  const size_t at = bytes.find(std::string("\x00\x01", 2) + std::string("\x00", 1) + char(packed.size()) + packed);
  ASSERT_NE(at, std::string::npos);
  // Offset 4 skips the coding and the row's count, 2 bytes each. A PackBits header n from 0 to 127
  // announces n + 1 literal bytes, so 120 asks for 121 in a row 8 wide.
  bytes[at + 4] = char(120);
  const auto reading = read(bytes);
  // The code reports the bad row, yet the records stay and B is still decoded: the channel lengths
  // in the records tell where its pixels start, wherever A's decoding stopped.
  EXPECT_EQ(reading.code, "psd_bad_rle");
  EXPECT_FALSE(reading.records[0].colour);
  ASSERT_TRUE(reading.records[1].colour);
  EXPECT_EQ(*reading.records[1].colour, (std::array<uint8_t, 3>{7, 8, 9}));
}

TEST(PsdLayerReader, SampleGridAndAverage) {
  const PsdSampleGrid one = psd_sample_grid(1, 1);
  EXPECT_EQ(one.rows, std::vector<uint32_t>{0});
  EXPECT_EQ(one.columns, std::vector<uint32_t>{0});
  // Width comes first: 3 columns, 200 rows. The long side is thinned to kPsdSampleGridSide rows
  // with equal margins, 2 rows before the first and 2 after row 197.
  const PsdSampleGrid narrow = psd_sample_grid(3, 200);
  EXPECT_EQ(narrow.columns, (std::vector<uint32_t>{0, 1, 2})) << "every column of a short side";
  ASSERT_EQ(narrow.rows.size(), kPsdSampleGridSide);
  EXPECT_EQ(narrow.rows.front(), 2u);
  EXPECT_EQ(narrow.rows.back(), 197u);
  EXPECT_TRUE(std::is_sorted(narrow.rows.begin(), narrow.rows.end()));
  EXPECT_EQ(psd_sample_grid(30000, 30000).count(), size_t(kPsdSampleGridSide) * kPsdSampleGridSide);
  EXPECT_FALSE(psd_average_colour({{255, 0, 0, 16}, {0, 255, 0, 0}}, true)) << "every alpha below 17";
  // The sample with alpha 16 is dropped, not merely weighted: by weight alone red would be 255 *
  // 16 / 33, about 124.
  EXPECT_EQ(*psd_average_colour({{255, 0, 0, 16}, {0, 255, 0, 17}}, true), (std::array<uint8_t, 3>{0, 255, 0}));
  // Without alpha each sample counts the same, even one with 0 there: (200 + 0) / 2 = 100 and (0 +
  // 100) / 2 = 50.
  EXPECT_EQ(*psd_average_colour({{200, 0, 0, 0}, {0, 0, 100, 0}}, false), (std::array<uint8_t, 3>{100, 0, 50}));
}

// A large layer's colour, read from the grid's rows only, is the average of all its
// pixels within a few levels, whatever its coding.
TEST(PsdLayerReader, ALargeLayersColourIsTheAverageOfItsWholeArea) {
  // A flat opaque band over 300 of the 1000 columns, then ramps that turn half transparent from
  // row 450 down. Sampling one region or ignoring alpha would show: blue averages about 118 by
  // weight but 129 without.
  const auto pixel = [](uint32_t x, uint32_t y) {
    if (x < 300) return std::array<uint8_t, 4>{250, 10, 10, 255};
    return std::array<uint8_t, 4>{uint8_t(x % 256), uint8_t(y % 200), 180, uint8_t(y < 450 ? 255 : 128)};
  };
  const uint32_t width = 1000, height = 900;
  double sums[3] = {0, 0, 0};
  double weights = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto p = pixel(x, y);
      for (int c = 0; c < 3; ++c) sums[c] += double(p[c]) * p[3];
      weights += p[3];
    }
  }
  // Raw and run-length rows can be reached directly, from the width or the row counts; 3 is one
  // zip stream, which has to be inflated from its start to reach a later row.
  for (uint16_t compression : {0, 1, 3}) {
    PsdTestLayer layer = solid("Wide", {0, 0, 0, 255}, compression);
    layer.width = width;
    layer.height = height;
    layer.pixel = pixel;
    const auto reading = read(testing::make_test_layered_psd(width, height, {layer}));
    ASSERT_EQ(reading.code, "") << compression;
    ASSERT_TRUE(reading.records.at(0).colour) << compression;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR((*reading.records[0].colour)[c], sums[c] / weights, 3.0) << compression << " " << c;
  }
}

TEST(PsdLayerReader, TheBlockKeyTableNamesEachKeyOnce) {
  std::set<std::string_view> keys;
  // insert gives false in second for a key already present, so a repeated entry fails under its
  // own name.
  for (const auto& entry : kPsdLayerBlockKeys) EXPECT_TRUE(keys.insert(entry.key).second) << entry.key;
  EXPECT_EQ(psd_layer_block_key("hue ")->role, PsdBlockRole::adjustment);
  EXPECT_EQ(psd_layer_block_key("lrFX")->role, PsdBlockRole::effects);
  // The descriptor follows a 2-byte version, 48 bytes of transform, another 2-byte version and a
  // 4-byte descriptor version: 56 bytes in all.
  EXPECT_EQ(psd_layer_block_key("TySh")->descriptor_offset, 56);
  EXPECT_EQ(psd_layer_block_key("tysh"), nullptr);
}

// Every prefix of a document with every kind of record, and bit flips over it: the
// reader ends with one of its codes (or none), quickly, and keeps its records within
// what the document could hold.
TEST(PsdLayerReader, EveryTruncationAndBitFlipEndsInACode) {
  PsdTestLayer text = solid("Title", {0, 0, 0, 255}, 2);
  text.blocks.push_back(testing::psd_test_text_block({"Title", "Hello", {"ArialMT"}, {}}));
  PsdTestLayer masked = solid("Masked", {9, 9, 9, 128}, 3);
  masked.mask = true;
  // Zip, prediction and raw are named here, and the group's inner layer takes the run-length
  // default, so the damage meets all four codings.
  std::vector<PsdTestLayer> layers = {text, masked, solid("Raw", {1, 2, 3, 255}, 0)};
  const auto group = testing::psd_test_group("G", {solid("In", {4, 5, 6, 255})});
  layers.insert(layers.end(), group.begin(), group.end());
  const std::string document = testing::make_test_layered_psd(64, 48, layers);
  const std::set<std::string> codes = {"",           "psd_not_photoshop",    "psd_unsupported",
                                       "psd_truncated", "psd_bad_layer_record", "psd_bad_rle"};
  const auto started = std::chrono::steady_clock::now();
  for (size_t n = 0; n <= document.size(); ++n) {
    const auto reading = read(document.substr(0, n));
    ASSERT_TRUE(codes.count(reading.code)) << n << ": " << reading.code;
    ASSERT_LE(reading.records.size(), layers.size());
  }
  // A fixed seed, with plain remainders instead of a library distribution, gives the same flips on
  // each run, so a failing round can be repeated.
  std::mt19937 random(50);
  for (int round = 0; round < 4000; ++round) {
    std::string flipped = document;
    for (int k = 0; k < 1 + round % 4; ++k) {
      const size_t at = random() % flipped.size();
      flipped[at] = char(uint8_t(flipped[at]) ^ uint8_t(1u << (random() % 8)));
    }
    const auto reading = read(flipped);
    ASSERT_TRUE(codes.count(reading.code)) << round << ": " << reading.code;
    // Flips can change the stored layer count, so the limit here is the reader's own cap and not
    // the number of layers written.
    ASSERT_LE(reading.records.size(), kPsdMaxLayerRecords);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
}  // namespace kelvo::analysis::psd
