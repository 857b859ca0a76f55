// Reading the picked layers, their limits, the save mode and the file kinds.
#include "semantic_merge/merge_inputs.h"

#include <gtest/gtest.h>

namespace kelvo::semantic_merge {
namespace {

// Checks how picked layers are read from JSON and held to their limits, how the save mode is
// parsed, and how file names are sorted into kinds. Reading and checking are separate steps: the
// readers refuse JSON of the wrong shape with a descriptive message, while the checks take
// finished structs and answer with short error codes. The reading tests therefore start from JSON,
// with extra keys laid over a minimal readable pick, and the limit tests build their structs
// directly.
nlohmann::json candidate_json(const char* extra = "{}") {
  nlohmann::json c = nlohmann::json::parse(R"({"layerId":"a","label":"b","kind":"layer"})");
  c.update(nlohmann::json::parse(extra));
  return c;
}

TEST(LayerSelectionRead, ObjectAndArrayForms) {
  // A null layerName reads as absent, an unknown key is ignored, and a list left out becomes
  // empty.
  auto object = read_layer_selection_input(candidate_json(R"({"layerName":null,"coveragePct":50,"stackIndex":3,)"
                                                     R"("bounds":[0.1,0.2,0.3,0.4],"unknown":{"x":1}})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_FALSE(object->layer_name);
  EXPECT_EQ(object->coverage_pct, 50u);
  EXPECT_EQ(object->stack_index, 3u);
  EXPECT_EQ(object->bounds, (AdapterLayerBounds{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_TRUE(object->group_path.empty());
  nlohmann::json positional = nlohmann::json::array();
  positional.push_back("id");
  positional.push_back("label");
  // The array form has 23 places, all null from the third on. Places 3, 17 and 18 then receive
  // arrays, because a list may be left out of an object but may not be null.
  for (int i = 2; i < 23; ++i) positional.push_back(nullptr);
  positional[3] = nlohmann::json::array({"G"});
  positional[17] = nlohmann::json::array();
  positional[18] = nlohmann::json::array();
  positional[20] = "text";
  auto array = read_layer_selection_input(positional);
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->kind, "text");
  EXPECT_EQ(array->group_path, (std::vector<std::string>{"G"}));
  std::string back;
  ASSERT_TRUE(serialize_layer_selection_input(*array, back));
  // Writing the pick and reading it back must give an equal value, so the writer and the reader
  // have to change together.
  EXPECT_EQ(*read_layer_selection_input(nlohmann::json::parse(back)), *array);
}

// A good pick stands before the bad one in each list, so a single unreadable element must fail the
// whole list. Numbers are strict: 50.0 has the wrong type even though it is whole, while -1 is an
// integer with a refused value.
TEST(LayerSelectionRead, RefusalsMakeTheWholeArgumentUnreadable) {
  struct Case {
    const char* extra;
    const char* drop;
    std::string message_part;
  };
  const Case cases[] = {
      {"{}", "kind", "missing field `kind`"},
      {R"({"groupPath":null})", "", "invalid type: null"},
      {R"({"coveragePct":50.0})", "", "invalid type"},
      {R"({"coveragePct":-1})", "", "invalid value"},
      {R"({"stackIndex":-1})", "", "invalid value"},
      {R"({"selectionRunId":1.5})", "", "invalid type"},
      {R"({"label":7})", "", "invalid type"},
      {R"({"prevSiblingContext":null})", "", "invalid type"},
  };
  for (const Case& c : cases) {
    nlohmann::json value = candidate_json(c.extra);
    if (*c.drop) value.erase(c.drop);
    auto read = read_layer_selection_inputs(nlohmann::json::array({candidate_json(), value}));
    ASSERT_FALSE(read) << c.extra;
    EXPECT_NE(read.error().find(c.message_part), std::string::npos) << c.extra << ": " << read.error();
  }
  EXPECT_FALSE(read_layer_selection_inputs(nlohmann::json::parse(R"({"layerId":"a"})")));
  auto none = read_layer_selection_inputs(nullptr);
  ASSERT_TRUE(none);
  // Null is a successful read that holds no list, hence the two levels: the outer one reports
  // success, the inner one is empty.
  EXPECT_FALSE(*none);
}

// The copies share one id, so the list of 128 that passes below also shows that duplicates are not
// refused.
std::vector<MergeSemanticLayerSelectionInput> list_of(size_t n) {
  MergeSemanticLayerSelectionInput c;
  c.layer_id = "id";
  c.label = "label";
  c.kind = "layer";
  return std::vector<MergeSemanticLayerSelectionInput>(n, c);
}

TEST(LayerSelectionChecks, LimitsPassAtTheBoundAndFailOneBeyond) {
  EXPECT_TRUE(check_layer_selection_inputs(std::nullopt));
  EXPECT_TRUE(check_layer_selection_inputs(list_of(0)));
  EXPECT_TRUE(check_layer_selection_inputs(list_of(128)));
  EXPECT_EQ(check_layer_selection_inputs(list_of(129)).error(), "invalid_input");

  // Applies one change to an otherwise valid pick, so that a refusal can only come from that
  // change.
  auto edit = [](auto change) {
    auto list = list_of(1);
    change(list[0]);
    return check_layer_selection_inputs(list).ok();
  };
  EXPECT_TRUE(edit([](auto& c) { c.layer_id.assign(8192, 'a'); }));
  EXPECT_FALSE(edit([](auto& c) { c.layer_id.assign(8193, 'a'); }));
  EXPECT_FALSE(edit([](auto& c) { c.next_sibling_layer_kind = std::string(8193, 'k'); }));
  EXPECT_TRUE(edit([](auto& c) { c.group_path.assign(12, "g"); }));
  EXPECT_FALSE(edit([](auto& c) { c.group_path.assign(13, "g"); }));
  EXPECT_FALSE(edit([](auto& c) { c.group_path = {std::string(8193, 'g')}; }));
  SiblingContextHintItem item;
  item.item_type = "layer";
  EXPECT_TRUE(edit([&](auto& c) { c.prev_sibling_context.assign(3, item); }));
  EXPECT_FALSE(edit([&](auto& c) { c.next_sibling_context.assign(4, item); }));
  item.group_name = std::string(8193, 'n');
  EXPECT_FALSE(edit([&](auto& c) { c.next_sibling_context = {item}; }));
  EXPECT_EQ(check_layer_selection_inputs(std::vector<MergeSemanticLayerSelectionInput>{[] {
              auto c = list_of(1)[0];
              // The byte 0xfe never occurs in UTF-8. Text that is not valid gets its own code,
              // distinct from the one for a passed limit.
              c.label = "\xfe";
              return c;
            }()}).error(),
            "invalid_data");
}

TEST(LayerSelectionChecks, WholeTextBoundIsExact) {
  // Spread the length over many records so that no single text passes its own bound.
  std::vector<MergeSemanticLayerSelectionInput> many = list_of(100);
  size_t total = layer_selection_inputs_text(many)->size();
  for (auto& c : many) {
    const size_t add = std::min<size_t>(8000, kLayerCandidatesTextMax - total);
    // A name of n characters turns the 4 of null into n + 2. With add at 8000 the name has 7993
    // characters and the text grows by 7991, so a step cannot overshoot the bound.
    c.layer_name = std::string(add >= 7 ? add - 7 : 0, 'n');  // "null" becomes "\"…\""
    total = layer_selection_inputs_text(many)->size();
    if (total >= kLayerCandidatesTextMax - 8) break;
  }
  // The remaining gap is closed one byte at a time to land exactly on the bound.
  while (total < kLayerCandidatesTextMax) {
    many.back().label += 'x';
    total = layer_selection_inputs_text(many)->size();
  }
  ASSERT_EQ(total, kLayerCandidatesTextMax);
  EXPECT_TRUE(check_layer_selection_inputs(many));
  many.back().label += 'x';
  EXPECT_EQ(check_layer_selection_inputs(many).error(), "invalid_input");
}

// An absent or blank mode means new_version, and case matters. The length is tested before
// trimming: 65 blanks are refused, although three blanks give the default.
TEST(SaveMode, Parse) {
  EXPECT_EQ(*semantic_merge_save_mode_parse(std::nullopt), "new_version");
  EXPECT_EQ(*semantic_merge_save_mode_parse("   "), "new_version");
  EXPECT_EQ(*semantic_merge_save_mode_parse(" continue "), "continue");
  EXPECT_EQ(*semantic_merge_save_mode_parse("new_version"), "new_version");
  EXPECT_EQ(semantic_merge_save_mode_parse("Continue").error(), "invalid_input");
  EXPECT_EQ(semantic_merge_save_mode_parse(std::string(65, ' ')).error(), "invalid_input");
}

// Only the last extension counts, in either case. A name without a dot, or with nothing before its
// only dot, has no extension.
TEST(FileKinds, ByExtension) {
  EXPECT_TRUE(is_psd_file_name("art/Poster.PSB"));
  EXPECT_FALSE(is_psd_file_name("poster.psd.bak"));
  EXPECT_FALSE(is_psd_file_name("psd"));
  EXPECT_TRUE(is_raster_merge_file("scan.TIF"));
  EXPECT_TRUE(is_raster_merge_file("a.jpeg"));
  EXPECT_FALSE(is_raster_merge_file(".png"));
  EXPECT_FALSE(is_raster_merge_file("png"));
  EXPECT_FALSE(is_raster_merge_file("a.gif"));
}

}  // namespace
}  // namespace kelvo::semantic_merge
