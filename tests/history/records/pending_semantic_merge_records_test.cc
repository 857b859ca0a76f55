/*
 * Checks the JSON form of two pending records: a list of prepared operations and a whole merge
 * session. Text is read strictly into a record, and the record is written with its keys in a fixed
 * order and its unset members as defaults. Failures are compared by the start of their message, so
 * the key at fault must be named first.
 */
#include "history/records/pending_semantic_merge_records.h"

#include <gtest/gtest.h>

#include "base/record_kit/record_io.h"

namespace kelvo::history {
namespace {

TEST(PendingSemanticSaveOps, ReadAndWrite) {
  auto ops = kit::read_json_text<PendingSemanticSaveOps>(R"({"driveId":"d","fileName":"f","preparedAtMs":3})");
  ASSERT_TRUE(ops.ok()) << ops.error();
  EXPECT_TRUE(ops->semantic_operations.empty());
  EXPECT_EQ(kit::to_json_pretty(*ops),
            "{\n  \"driveId\": \"d\",\n  \"fileName\": \"f\",\n  \"semanticOperations\": [],\n"
            "  \"preparedAtMs\": 3\n}");
  auto missing = kit::read_json_text<PendingSemanticSaveOps>(R"({"driveId":"d","fileName":"f"})");
  ASSERT_FALSE(missing.ok());
  // A match at position 0 means the message starts with this text; whatever follows it is left
  // open.
  EXPECT_EQ(missing.error().rfind("missing field `preparedAtMs`", 0), 0u) << missing.error();
}

TEST(PendingSemanticSaveOps, ReaderCases) {
  auto read = [](std::string_view text) { return kit::read_json_text<PendingSemanticSaveOps>(text); };
  // Unknown keys are skipped whatever is nested in them, even a null that a known key such as
  // driveId refuses.
  EXPECT_TRUE(read(R"({"driveId":"d","fileName":"f","preparedAtMs":3,"extra":{"any":[1,{"x":null}]}})"));
  EXPECT_FALSE(read(R"({"driveId":"d","fileName":"f","preparedAtMs":-1})"));
  EXPECT_FALSE(read(R"({"driveId":"d","fileName":"f","preparedAtMs":1.5})"));
  EXPECT_FALSE(read(R"({"driveId":"d","fileName":"f","preparedAtMs":"3"})"));
  EXPECT_FALSE(read(R"({"driveId":null,"fileName":"f","preparedAtMs":3})"));
  EXPECT_FALSE(read(R"({"driveId":"d","fileName":"f","preparedAtMs":3,"semanticOperations":{}})"));
  EXPECT_FALSE(read(R"({"driveId":"d","driveId":"e","fileName":"f","preparedAtMs":3})"));
  // A second value after the record fails the read, while the whitespace around it in the next
  // case does not.
  EXPECT_FALSE(read(R"({"driveId":"d","fileName":"f","preparedAtMs":3} {"driveId":"d"})"));
  EXPECT_TRUE(read(" \t\r\n{\"driveId\":\"d\",\"fileName\":\"f\",\"preparedAtMs\":3} \t\r\n"));
  auto mixed = read(R"({"driveId":"d","fileName":"f","preparedAtMs":3,"semanticOperations":[1,"two",{"opType":"x"}]})");
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  EXPECT_EQ(mixed->semantic_operations.size(), 3u) << "numbers and strings are accepted here";
}

TEST(PendingSemanticMergeSession, RequiredKeys) {
  const nlohmann::json minimal = {{"driveId", "d"},        {"fileName", "f"},   {"sourceVersionId", "s"},
                                  {"targetVersionId", "t"}, {"saveMode", "new"}, {"branchId", "main"},
                                  {"preparedAtMs", 9}};
  // Removes one key at a time from a fresh copy, so the error can only come from that key.
  for (const auto& [key, value] : minimal.items()) {
    nlohmann::json without = minimal;
    without.erase(key);
    auto r = kit::read_json_text<PendingSemanticMergeSession>(without.dump());
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error().rfind("missing field `" + key + "`", 0), 0u) << r.error();
  }
  auto session = kit::read_json_text<PendingSemanticMergeSession>(minimal.dump());
  ASSERT_TRUE(session.ok()) << session.error();
  // The json object sorts its keys, so the input began with branchId; the output follows the
  // record's own order instead and adds the twelve optional members with their defaults.
  EXPECT_EQ(kit::to_json_compact(*session),
            R"({"driveId":"d","fileName":"f","sourceVersionId":"s","targetVersionId":"t","referencePath":"",)"
            R"("referenceFileName":"","saveMode":"new","branchId":"main","parentIds":[],"summary":"",)"
            R"("semanticOperations":[],"applySource":"","applyReportedAtMs":0,"matchedLayerCount":0,)"
            R"("appliedLayerCount":0,"appliedLayerNames":[],"missingLayerNames":[],"autoApplyRequested":false,)"
            R"("preparedAtMs":9})");

  session->parent_ids = {"ev_1"};
  session->semantic_operations = {nlohmann::json{{"opType", "layer"}}};
  session->applied_layer_names = {"배경"};
  session->auto_apply_requested = true;
  // Above 4294967295, so a count narrowed to 32 bits on the way would come back changed.
  session->matched_layer_count = 5000000000ull;
  auto back = kit::read_json_text<PendingSemanticMergeSession>(kit::to_json_pretty(*session));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *session);
}

}  // namespace
}  // namespace kelvo::history
