// The shared text helpers used by records and command bodies.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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


TEST(IsValidUtf8, EveryBadSequenceIsFoundAfterAnyRunOfAscii) {
  // A bad or cut sequence, a good one, at each offset behind 0 to 19 ASCII bytes (so
  // across the reader's eight-byte steps) and before more ASCII.
  const std::vector<std::pair<std::string, bool>> pieces = {
      {"\xC3\xA9", true},           {"\xEA\xB0\x80", true},     {"\xF0\x9F\x98\x80", true},
      {"\x80", false},              {"\xC3", false},            {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},      {"\xED\xA0\x80", false},    {"\xF4\x90\x80\x80", false},
      {"\xFF", false},              {"\xEA\xB0", false},        {"", true},
  };
  for (const auto& [piece, valid] : pieces) {
    for (size_t before = 0; before < 20; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{9}}) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'z');
        SCOPED_TRACE(std::to_string(before) + " + " + std::to_string(piece.size()) + " + " + std::to_string(after));
        EXPECT_EQ(is_valid_utf8(text), valid);
        EXPECT_EQ(is_valid_utf8(text), utf16_length(text).has_value());
        // Cut off before its last byte, a good sequence of several bytes is bad too.
        if (piece.size() > 1 && after == 0) EXPECT_FALSE(is_valid_utf8(text.substr(0, text.size() - 1)));
      }
    }
  }
}

}  // namespace
}  // namespace kelvo
