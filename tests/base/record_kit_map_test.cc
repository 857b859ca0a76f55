// Maps of texts to values in the record kit: written as JSON objects, read back with
// every byte of their keys (U+0000 included), strict about repeated keys.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"

namespace kelvo {
namespace {

// Both fields are required, so a list entry such as {"id":"x"} fails the read of the whole holder.
struct MapEntryRec {
  std::string id;
  uint64_t at = 0;
  bool operator==(const MapEntryRec&) const = default;
};

// Covers both kinds of map value: lists of records, and plain numbers whose range is checked.
struct MapHolderRec {
  std::map<std::string, std::vector<MapEntryRec>> lists;
  std::map<std::string, uint32_t> counts;
  bool operator==(const MapHolderRec&) const = default;
};

struct MapLimitRec {
  std::map<std::string, std::vector<std::string>> words;
};

}  // namespace

template <>
struct kit::RecordSpec<MapEntryRec> {
  using R = MapEntryRec;
  static constexpr std::string_view name = "MapEntryRec";
  static constexpr auto fields = std::tuple{field("id", &R::id).required(), field("at", &R::at).required()};
};

// lists has no condition and is written even when empty, whereas an empty counts leaves its key
// out, as the golden text below shows.
template <>
struct kit::RecordSpec<MapHolderRec> {
  using R = MapHolderRec;
  static constexpr std::string_view name = "MapHolderRec";
  static constexpr auto fields = std::tuple{field("lists", &R::lists), field("counts", &R::counts).when_not_empty()};
};

// Both limits act inside a value: keep_first counts the entries of one list, and cut_to shortens
// each text in it.
template <>
struct kit::RecordSpec<MapLimitRec> {
  using R = MapLimitRec;
  static constexpr std::string_view name = "MapLimitRec";
  static constexpr auto fields = std::tuple{field("words", &R::words).keep_first(2).cut_to(3)};
};

namespace {

// The NUL is added as a char, because a std::string built from a plain literal would stop at it.
// The key is 7 + 1 + 9 = 17 bytes long.
const std::string kNulKey = std::string("drive_1") + '\0' + "dir/a.txt";

TEST(RecordKitMap, KeysWithNulRoundTripThroughTheTextAndTheParsedForm) {
  MapHolderRec rec;
  rec.lists[kNulKey] = {{"ev_1", 5}, {"ev_2", 7}};
  rec.lists["plain"] = {};
  const std::string text = kit::to_json_compact(rec);
  EXPECT_EQ(text, R"({"lists":{"drive_1\u0000dir/a.txt":[{"id":"ev_1","at":5},{"id":"ev_2","at":7}],"plain":[]}})");

  auto from_text = kit::read_json_text<MapHolderRec>(kit::to_json_pretty(rec));
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(*from_text, rec);
  ASSERT_TRUE(from_text->lists.contains(kNulKey));

  auto from_value = kit::read_json_value<MapHolderRec>(nlohmann::json::parse(text));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, rec);
}

// Messages are compared by their start alone, which leaves the position out. A NUL inside a
// repeated key is shown as \0 in the message.
TEST(RecordKitMap, ReadingIsStrict) {
  struct Case {
    const char* text;
    const char* message_start;  // empty: reads
  };
  const Case cases[] = {
      {R"({"lists":{"k":[]},"counts":{"a":1,"b":2}})", ""},
      {R"({"counts":{"a\u0000b":1,"a\u0000b":2}})", "duplicate key `a\\0b`"},
      {R"({"counts":[1]})", "invalid type: sequence, expected a map"},
      {R"({"counts":{"a":-1}})", "invalid value"},
      {R"({"lists":{"k":[{"id":"x"}]}})", "missing field `at`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = kit::read_json_text<MapHolderRec>(c.text);
    if (std::string_view(c.message_start).empty()) {
      EXPECT_TRUE(read.ok()) << read.error();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().starts_with(c.message_start)) << read.error();
    }
  }
}

// The second "a" is passed over and named by its path, counts[a], while "b" after it still reads.
// The strict read fails on such a repeat.
TEST(RecordKitMap, TolerantReadKeepsTheFirstOfARepeatedKey) {
  auto read = kit::read_json_text_tolerant<MapHolderRec>(R"({"counts":{"a":1,"a":2,"b":3}})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->value.counts, (std::map<std::string, uint32_t>{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(read->skipped, (std::vector<std::string>{"counts[a]"}));
}

// Each list is limited by itself: "k" loses its third entry and "abcdef" becomes "abc", while "j"
// is already within both limits and stays as it is.
TEST(RecordKitMap, LoadLimitsApplyToEachValue) {
  MapLimitRec rec;
  rec.words["k"] = {"abcdef", "x", "dropped"};
  rec.words["j"] = {"yz"};
  kit::apply_load_limits(rec);
  EXPECT_EQ(rec.words["k"], (std::vector<std::string>{"abc", "x"}));
  EXPECT_EQ(rec.words["j"], (std::vector<std::string>{"yz"}));
}

}  // namespace
}  // namespace kelvo
