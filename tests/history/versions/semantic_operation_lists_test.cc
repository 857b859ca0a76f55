// The rules of semantic-operation lists: which operations are changes, keeping the
// changes, merging within the bounds, and whether a saved text comparison is there.
#include "history/versions/semantic_operation_lists.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::history {
namespace {

using nlohmann::json;

// Small JSON operations are built by two helpers and passed through the change check, the
// change-only filter, the merge and the search for a saved text comparison. The lists mix valid
// kinds with non-objects, wrong types and an oversized entry, so the rules for dropping an entry
// are tested together with the cap of 256. The "n" field numbers the entries, which lets a test
// tell exactly which ones survived and in what order.
json list_rule_op(json op_type, json source = nullptr) {
  json op = json::object();
  op["opType"] = std::move(op_type);
  // A null source leaves the key out altogether, so the default builds an operation without a
  // source rather than one whose source is null.
  if (!source.is_null()) op["source"] = std::move(source);
  return op;
}

// `n` operations of kind `op_type`, numbered in "n".
SemanticOperations list_rule_numbered_ops(const std::string& op_type, int n) {
  SemanticOperations list;
  // The nested braces make a JSON object, because each inner pair starts with a string.
  for (int i = 0; i < n; ++i) list.push_back({{"opType", op_type}, {"n", i}});
  return list;
}

// The two checks differ in strictness. A change kind is matched after trimming and without regard
// to case; a saved text comparison ignores the case of opType but not blanks around it, and needs
// its source spelled exactly "text_compare_save".
TEST(SemanticOperationListsTest, ChangeKindsAndSavedTextComparisons) {
  struct Case {
    const char* what;
    json op;
    bool change;
    bool is_saved_text_compare;
  };
  const Case cases[] = {
      {"fill colour in capitals with blanks", list_rule_op("  FILL_COLOR_CHANGE \t"), true, false},
      {"each of the seven kinds: text", list_rule_op("text_change"), true, false},
      {"font", list_rule_op("Font_Change"), true, false},
      {"color", list_rule_op("color_change"), true, false},
      {"layer", list_rule_op("layer_change"), true, false},
      {"asset", list_rule_op("asset_change"), true, false},
      {"stroke colour", list_rule_op("stroke_color_change"), true, false},
      {"a kind outside the seven", list_rule_op("timeline_change"), false, false},
      {"a near miss", list_rule_op("text_changes"), false, false},
      {"no opType", json{{"source", "x"}}, false, false},
      {"a non-text opType", list_rule_op(7), false, false},
      {"not an object", json::array({"text_change"}), false, false},
      {"saved text comparison in capitals", list_rule_op("TEXT_CHANGE", "text_compare_save"), true, true},
      {"source in another case", list_rule_op("text_change", "Text_Compare_Save"), true, false},
      {"opType with blanks", list_rule_op(" text_change", "text_compare_save"), true, false},
      {"source not a text", list_rule_op("text_change", 1), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_semantic_change_op(c.op), c.change) << c.what;
    // The layer change placed first makes the search go past an entry that does not match. The
    // function reports a lack, hence the negated expectation.
    EXPECT_EQ(ops_lack_text_compare_change(SemanticOperations{list_rule_op("layer_change"), c.op}),
              !c.is_saved_text_compare)
        << c.what;
  }
  // An absent list and an empty one both count as lacking the comparison.
  EXPECT_TRUE(ops_lack_text_compare_change(std::nullopt));
  EXPECT_TRUE(ops_lack_text_compare_change(SemanticOperations{}));
}

// The input has 250 font changes, three entries to drop and 20 layer changes, 273 in all. Dropping
// comes before the cap: 250 fonts and the first 6 layers make 256. Cutting to 256 first would
// leave only 253 after the drop.
TEST(SemanticOperationListsTest, KeepChangesDropsOthersAndStopsAt256) {
  SemanticOperations list = list_rule_numbered_ops("font_change", 250);
  list.insert(list.begin() + 3, list_rule_op("structured_data_hint"));
  // This entry is of a change kind, so only its size, over 9000 bytes, can be the reason it is
  // dropped.
  list.insert(list.begin() + 4, json{{"opType", "text_change"}, {"big", std::string(9000, 'x')}});
  // A bare string is no operation, even when its text is the name of a change kind.
  list.insert(list.begin() + 5, json("text_change"));
  for (json& op : list_rule_numbered_ops("layer_change", 20)) list.push_back(std::move(op));

  const SemanticOperations kept = semantic_operations_keep_changes(list);
  ASSERT_EQ(kept.size(), 256u);
  EXPECT_EQ(kept[3], (json{{"opType", "font_change"}, {"n", 3}}));  // the three others are gone
  EXPECT_EQ(kept[249], (json{{"opType", "font_change"}, {"n", 249}}));
  // With the fonts at 0 to 249, layer n sits at index 250 + n, so the last one kept at index 255
  // has n = 5.
  EXPECT_EQ(kept[250], (json{{"opType", "layer_change"}, {"n", 0}}));
  EXPECT_EQ(kept[255], (json{{"opType", "layer_change"}, {"n", 5}}));
}

TEST(SemanticOperationListsTest, MergeRules) {
  // An empty base returns the addition exactly, unbounded.
  const SemanticOperations many = list_rule_numbered_ops("text_change", 300);
  auto unbounded = merge_semantic_operations({}, many);
  ASSERT_TRUE(unbounded.has_value());
  EXPECT_EQ(unbounded->size(), 300u);
  // Absent and empty stay distinct: no addition gives no list, an empty addition gives an empty
  // list.
  EXPECT_EQ(merge_semantic_operations({}, std::nullopt), std::nullopt);
  EXPECT_EQ(merge_semantic_operations({}, SemanticOperations{}), SemanticOperations{});

  // A non-empty base takes the addition's other entries only, then the bounds.
  const SemanticOperations base = list_rule_numbered_ops("layer_change", 2);
  // With a base present, changes in the addition are left out: the three text changes go, the
  // adapter hint stays, and the string goes because it is not an object. Two base entries and one
  // hint remain.
  SemanticOperations addition = list_rule_numbered_ops("text_change", 3);
  addition.push_back(list_rule_op("adapter_hint", "psd"));
  addition.push_back(json("not an object"));
  auto merged = merge_semantic_operations(base, addition);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged, (SemanticOperations{base[0], base[1], list_rule_op("adapter_hint", "psd")}));
  // Without an addition the base comes back with its entries unchanged.
  EXPECT_EQ(merge_semantic_operations(base, std::nullopt), base);

  auto capped = merge_semantic_operations(base, list_rule_numbered_ops("adapter_hint", 300));
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->size(), 256u);
  // The base comes first and takes 2 of the 256 places, leaving 254 for hints 0 to 253. The cap
  // cuts from the end, so base entries are not pushed out by a long addition.
  EXPECT_EQ(capped->back(), (json{{"opType", "adapter_hint"}, {"n", 253}}));

  // A base with nothing inside the bounds leaves nothing.
  EXPECT_EQ(merge_semantic_operations({json(1), json("x")}, SemanticOperations{json(2)}), std::nullopt);
}

}  // namespace
}  // namespace kelvo::history
