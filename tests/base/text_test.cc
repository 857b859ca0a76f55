// The shared text helpers used by records and command bodies.
#include "base/text.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(SanitizeKeyComponent, KeepsKeyCharactersAndReplacesEachOtherCharacterOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"drive.test.ok", "drive.test.ok"},
      {"Drive Test/ok", "Drive_Test_ok"},
      {"a  b", "a__b"},
      {"a한b", "a_b"},             // a three-byte character is one '_'
      {"x\xF0\x9F\x98\x80y", "x_y"},  // so is a four-byte one
      {"x\xFF\xFEy", "x__y"},        // stray bytes count one each
      {"y\xE2\x82z", "y_z"},         // a cut-off sequence is one character
      {"__k-1__", "k-1"},
      {"한글", "_"},
      {"", "_"},
      {std::string(70, 'a').append(1, '!'), std::string(64, 'a')},
      {std::string(70, 'b').insert(0, 1, '!'), std::string(64, 'b')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_key_component(in), want) << in;
}

TEST(ParseDecimalU64, TakesAPlusAndDigitsWithin64BitsOnly) {
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"0", 0},
      {"+12", 12},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_decimal_u64(text), expected) << text;
}

TEST(DropEmptyStrings, RemovesBlankEntriesAndKeepsTheOrder) {
  std::vector<std::string> list = {"", " b ", " \t", "a", "\xE3\x80\x80", "c", "\n"};
  drop_empty_strings(list);
  EXPECT_EQ(list, (std::vector<std::string>{" b ", "a", "c"}));
}

}  // namespace
}  // namespace kelvo
