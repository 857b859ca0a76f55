// The cloud history's version row as the service lists it: each of its 28 keys with
// the value it takes, what its absence and a null give, a value of the wrong type; and
// the array form in the same order.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "base/record_kit/record_io.h"
#include "history/records/cloud_timeline_version.h"

namespace kelvo::history {
namespace {

using nlohmann::json;
using Row = CloudTimelineVersionDto;

// A row of the three required keys, then `key` set to `value` (or removed for a
// discarded value).
std::string row_with(const std::string& key, const json& value) {
  json row = {{"versionId", "cv_1"}, {"stableFileId", "sf_1"}, {"createdAt", "2026-01-02T03:04:05Z"}};
  // A discarded value serves as the mark for "leave the key out", because null is itself one of
  // the values under test.
  if (value.is_discarded()) row.erase(key);
  else row[key] = value;
  // The row is handed over as text, so each case passes through the parser as a real answer would.
  return row.dump();
}

// One row per key drives four readings: the value given, the key absent, the key null, and a value
// of the wrong type.
struct KeyCase {
  const char* key;
  json value;                          // a value of the key's own type
  // It must also be false for the default, or the test could not tell a value that was read from
  // one that was dropped. This is why the boolean keys use true.
  std::function<bool(const Row&)> set;  // the row holds it
  bool null_fails;                     // a null is refused (else: not set / default)
  bool absent_fails;                   // the key is required
  // For the number this is a fraction, and for some lists it is a list of the right kind with one
  // bad element, such as [1] where strings belong.
  json wrong;                          // a value of another JSON type
};

TEST(CloudTimelineVersionRow, EachOfTheTwentyEightKeysReadsByItsRule) {
  const json annotation = {{"id", "a1"}, {"createdAt", 5}, {"note", "n"}};
  // The flags form three groups. The three required keys refuse both absence and null; reason,
  // parentIds, isMilestone and pinned may be absent but not null; the others take either. The
  // value "not a date" shows that createdAt is kept as plain text, and the elements of
  // semanticOperations may be of any JSON type, null included.
  const KeyCase cases[] = {
      {"versionId", "v", [](const Row& r) { return r.version_id == "v"; }, true, true, 1},
      {"stableFileId", "s", [](const Row& r) { return r.stable_file_id == "s"; }, true, true, 1},
      {"reason", "saved", [](const Row& r) { return r.reason == "saved"; }, true, false, 1},
      {"reasonLabel", "L", [](const Row& r) { return r.reason_label == "L"; }, false, false, 1},
      {"parentIds", json::array({"p", ""}),
       [](const Row& r) { return r.parent_ids == std::vector<std::string>{"p", ""}; }, true, false, json::array({1})},
      {"branchId", "take/a", [](const Row& r) { return r.branch_id == "take/a"; }, false, false, true},
      {"branchType", "take", [](const Row& r) { return r.branch_type == "take"; }, false, false, 2},
      {"commitKind", "delta", [](const Row& r) { return r.commit_kind == "delta"; }, false, false, 3},
      {"semanticMode", "full", [](const Row& r) { return r.semantic_mode == "full"; }, false, false, 4},
      {"summary", "", [](const Row& r) { return r.summary == ""; }, false, false, 5},
      {"isMilestone", true, [](const Row& r) { return r.is_milestone; }, true, false, "yes"},
      {"milestoneTitle", "M", [](const Row& r) { return r.milestone_title == "M"; }, false, false, 6},
      {"createdAt", "not a date", [](const Row& r) { return r.created_at == "not a date"; }, true, true, 7},
      {"relativePath", "a/b.psd", [](const Row& r) { return r.relative_path == "a/b.psd"; }, false, false, 8},
      {"displayName", "b.psd", [](const Row& r) { return r.display_name == "b.psd"; }, false, false, 9},
      {"deviceId", "dev", [](const Row& r) { return r.device_id == "dev"; }, false, false, 10},
      {"status", "complete", [](const Row& r) { return r.status == "complete"; }, false, false, 11},
      {"kind", "DELTA", [](const Row& r) { return r.kind == "DELTA"; }, false, false, 12},
      {"pinned", true, [](const Row& r) { return r.pinned; }, true, false, 1},
      {"clientLabel", "c", [](const Row& r) { return r.client_label == "c"; }, false, false, 13},
      {"byteLength", 18446744073709551615ull,
       [](const Row& r) { return r.byte_length == 18446744073709551615ull; }, false, false, 1.5},
      {"manifestId", "m", [](const Row& r) { return r.manifest_id == "m"; }, false, false, 14},
      {"storageTier", "hot", [](const Row& r) { return r.storage_tier == "hot"; }, false, false, 15},
      {"semanticOperations", json::array({json::object({{"opType", "x"}}), nullptr, 3}),
       [](const Row& r) { return r.semantic_operations && r.semantic_operations->size() == 3 &&
                                 (*r.semantic_operations)[1].is_null(); },
       false, false, "ops"},
      {"storage", {{"type", "cloud"}, {"tier", "archive"}},
       [](const Row& r) { return r.storage == CloudTimelineStorageDto{"cloud", std::nullopt, "archive"}; }, false,
       false, "cloud"},
      {"note", "hello", [](const Row& r) { return r.note == "hello"; }, false, false, 16},
      {"tags", json::array(), [](const Row& r) { return r.tags && r.tags->empty(); }, false, false, "t"},
      {"annotations", json::array({annotation}),
       [](const Row& r) { return r.annotations && r.annotations->size() == 1 && r.annotations->front().id == "a1" &&
                                 r.annotations->front().created_at == 5; },
       false, false, json::array({"a"})},
  };
  // Guards the table itself, so that a row lost in an edit does not silently leave its key
  // untested.
  ASSERT_EQ(std::size(cases), 28u);
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.key);
    auto given = kit::read_json_text<Row>(row_with(c.key, c.value));
    ASSERT_TRUE(given.ok()) << given.error();
    EXPECT_TRUE(c.set(*given));

    auto absent = kit::read_json_text<Row>(row_with(c.key, json(json::value_t::discarded)));
    EXPECT_EQ(!absent.ok(), c.absent_fails);
    if (absent.ok()) {
      // The check must fail on the default, which shows that its success above came from the value
      // in the text.
      EXPECT_FALSE(c.set(*absent));
    }

    auto null = kit::read_json_text<Row>(row_with(c.key, nullptr));
    EXPECT_EQ(!null.ok(), c.null_fails) << (null.ok() ? "read" : null.error());
    if (null.ok()) {
      // A null reads exactly as an absent key does. The absent row is dereferenced here, so a key
      // that accepts null must also accept absence; a new table row has to keep to that.
      EXPECT_EQ(*null, *absent);
    }

    EXPECT_FALSE(kit::read_json_text<Row>(row_with(c.key, c.wrong)).ok());
  }
}

TEST(CloudTimelineVersionRow, NumbersOutsideTheByteLengthRangeAreRefused) {
  EXPECT_FALSE(kit::read_json_text<Row>(row_with("byteLength", -1)).ok());
  // The library writes this double as 1000.0, so it is refused for being a floating-point number
  // although its value is whole.
  EXPECT_FALSE(kit::read_json_text<Row>(row_with("byteLength", 1e3)).ok());
  // This is 2^64, one more than the largest value accepted above. It is written as raw text
  // because no uint64_t can hold it.
  EXPECT_FALSE(kit::read_json_text<Row>(R"({"versionId":"v","stableFileId":"s","createdAt":"t","byteLength":18446744073709551616})").ok());
  EXPECT_FALSE(kit::read_json_text<Row>(row_with("storage", {{"tier", "hot"}})).ok()) << "a storage without its type";
  // A null in place of the whole list is accepted, but a null among its elements is not.
  EXPECT_FALSE(kit::read_json_text<Row>(row_with("tags", json::array({nullptr}))).ok());
}

TEST(CloudTimelineVersionRow, TheArrayFormHoldsTheKeysInTheirOrder) {
  // The braces follow the library's rule: a list made up of pairs that start with a string becomes
  // an object, and other lists become arrays. So {"cv_8"} is an array of one string, and the extra
  // pair around the annotation makes an array holding one object.
  const json object = {
      {"versionId", "cv_9"},      {"stableFileId", "sf_9"},   {"reason", "saved"},
      {"reasonLabel", "Saved"},   {"parentIds", {"cv_8"}},     {"branchId", "main"},
      {"branchType", "main"},     {"commitKind", "delta"},     {"semanticMode", "none"},
      {"summary", "S"},           {"isMilestone", true},       {"milestoneTitle", "M"},
      {"createdAt", "2026-01-02T03:04:05Z"}, {"relativePath", "a.psd"}, {"displayName", "a.psd"},
      {"deviceId", "dev"},        {"status", "complete"},      {"kind", "delta"},
      {"pinned", true},           {"clientLabel", "C"},        {"byteLength", 42},
      {"manifestId", std::string(64, 'a')}, {"storageTier", "hot"}, {"semanticOperations", {1}},
      {"storage", {{"type", "cloud"}}}, {"note", "N"},         {"tags", {"t"}},
      {"annotations", {{{"id", "a1"}, {"createdAt", 5}}}},
  };
  json array = json::array();
  // The order is spelled out because nlohmann::json sorts the keys of an object by name, so
  // walking the object would not give the order the array form needs.
  for (const auto& key : {"versionId", "stableFileId", "reason", "reasonLabel", "parentIds", "branchId",
                          "branchType", "commitKind", "semanticMode", "summary", "isMilestone", "milestoneTitle",
                          "createdAt", "relativePath", "displayName", "deviceId", "status", "kind", "pinned",
                          "clientLabel", "byteLength", "manifestId", "storageTier", "semanticOperations", "storage",
                          "note", "tags", "annotations"})
    array.push_back(object.at(key));
  ASSERT_EQ(array.size(), 28u);
  auto from_object = kit::read_json_text<Row>(object.dump());
  auto from_array = kit::read_json_text<Row>(array.dump());
  ASSERT_TRUE(from_object.ok()) << from_object.error();
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(*from_array, *from_object);
  // Two rows that had both lost their values would also be equal, so single fields are checked
  // against what was written.
  EXPECT_EQ(from_array->byte_length, 42u);
  ASSERT_TRUE(from_array->annotations.has_value());

  // Missing trailing elements take their defaults; one short of createdAt is refused.
  json through_created(array.begin(), array.begin() + 13);
  // The first 13 elements end with createdAt, the last required key, so this is the shortest form
  // that can be read.
  auto short_form = kit::read_json_text<Row>(through_created.dump());
  ASSERT_TRUE(short_form.ok()) << short_form.error();
  // The full array holds true for this key, but its element lies beyond the cut, so the default
  // shows instead.
  EXPECT_FALSE(short_form->pinned);
  EXPECT_FALSE(short_form->tags.has_value());
  // Twelve elements end with milestoneTitle, which leaves the required createdAt without a value.
  json before_created(array.begin(), array.begin() + 12);
  EXPECT_FALSE(kit::read_json_text<Row>(before_created.dump()).ok());
}

}  // namespace
}  // namespace kelvo::history
