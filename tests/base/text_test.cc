// The shared text helpers used by records and command bodies.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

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

// Blank is what the trim leaves empty: Unicode white space only, ASCII or not; a byte
// that is no character ends the white space as the trim reads it.
TEST(IsBlank, OnlyUnicodeWhiteSpaceIsBlank) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t\n\v\f\r", true},
      {"\xC2\x85\xC2\xA0\xE3\x80\x80 ", true},     // NEL, no-break space, ideographic space
      {"  \xE2\x80\xA8\xE2\x80\x8A", true},          // line separator, hair space
      {"a", false},
      {"   x", false},
      {" \xE3\x80\x80x", false},                     // a letter after non-ASCII white space
      {"\x1F", false},                                 // a control that is not white space
      {"\x85", false},                                 // a lone continuation byte
      {" \xFF ", false},
      {"\xE3\x80", false},                            // a cut-off sequence
      {std::string(" \0 ", 3), false},
      {"\xE2\x80\x8B", false},                       // zero-width space: not white space
  };
  for (const auto& [text, blank] : cases) {
    EXPECT_EQ(is_blank(text), blank) << ::testing::PrintToString(text);
    EXPECT_EQ(is_blank(text), trim_unicode_whitespace(text).empty()) << ::testing::PrintToString(text);
  }
}

TEST(DropEmptyStrings, RemovesBlankEntriesAndKeepsTheOrder) {
  std::vector<std::string> list = {"", " b ", " \t", "a", "\xE3\x80\x80", "c", "\n"};
  drop_empty_strings(list);
  EXPECT_EQ(list, (std::vector<std::string>{" b ", "a", "c"}));
}

}  // namespace
}  // namespace kelvo
