// The small shared value helpers: the clock and the UTF-8 helpers.
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

TEST(UnixMsFrom, RoundsDownAndClampsBeforeEpoch) {
  const system_clock::time_point epoch{};
  const std::pair<system_clock::time_point, uint64_t> cases[] = {
      {epoch, 0},
      {epoch + std::chrono::duration_cast<system_clock::duration>(nanoseconds(1'999'999'999)),
       1999},
      {epoch + std::chrono::duration_cast<system_clock::duration>(nanoseconds(999'999)), 0},
      {epoch - std::chrono::duration_cast<system_clock::duration>(milliseconds(1)), 0},
      {epoch - std::chrono::duration_cast<system_clock::duration>(nanoseconds(1)), 0},
      {epoch + std::chrono::duration_cast<system_clock::duration>(milliseconds(1'700'000'000'123)),
       1'700'000'000'123},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(unix_ms_from(t), expected);
}

TEST(NowMs, FollowsTheSystemClock) {
  const uint64_t before = unix_ms_from(system_clock::now());
  const uint64_t now = now_ms();
  const uint64_t after = unix_ms_from(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

struct TruncateCase {
  std::string text;
  size_t max_bytes;
  std::string expected;
};

TEST(TruncateUtf8To, NeverSplitsACharacter) {
  const std::string hangul = "\xED\x95\x9C\xEA\xB8\x80";  // 한글
  const TruncateCase cases[] = {
      {hangul, 6, hangul},
      {hangul, 100, hangul},
      {hangul, 5, "\xED\x95\x9C"},
      {hangul, 4, "\xED\x95\x9C"},
      {hangul, 3, "\xED\x95\x9C"},
      {hangul, 2, ""},
      {hangul, 0, ""},
      {"abc", 2, "ab"},
      {"", 0, ""},
      {"a\xF0\x9F\x98\x80", 4, "a"},  // a and an emoji of four bytes
  };
  for (const TruncateCase& c : cases) {
    EXPECT_EQ(truncate_utf8_to(c.text, c.max_bytes), c.expected) << c.max_bytes;
  }
}

TEST(IsUnicodeWhiteSpace, TheWhiteSpaceSet) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                     0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x200B, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(TrimUnicodeWhitespace, TrimsBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},          // ideographic space
      {"\xC2\xA0\xE2\x80\xAFx\xE2\x80\xA8", "x"},  // no-break, narrow no-break, line separator
      {"\xC2\x85x\xE1\x9A\x80", "x"},               // next line, ogham space mark
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},           // zero-width space is not white space
      {"\xA0x\xA0", "\xA0x\xA0"},                   // a lone continuation byte is no character
      {"x \xE3\x80", "x \xE3\x80"},                 // a cut-off character at the end
      {"\xC0\xA0x", "\xC0\xA0x"},                   // an overlong space is no character
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trim_unicode_whitespace(text), expected);
}

// Each maximal invalid subpart becomes one U+FFFD; valid text is left alone.
TEST(Utf8Lossy, ReplacesInvalidSequences) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xED\x95\x9C", "\xED\x95\x9C"},           // 한
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                 // a byte that never starts a character
      {"\xE2\x82", "\xEF\xBF\xBD"},                // a cut-short sequence is one subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << c.bytes;
}

TEST(UnicodeForms, ComposedAndDecomposed) {
  const std::string nfc = "\xEC\x9E\x91\xEC\x97\x85";                          // 작업 composed
  const std::string nfd = "\xE1\x84\x8C\xE1\x85\xA1\xE1\x86\xA8\xE1\x84\x8B\xE1\x85\xA5\xE1\x86\xB8";  // 작업 in jamo
  EXPECT_EQ(to_nfc(nfd), nfc);
  EXPECT_EQ(to_nfd(nfc), nfd);
  EXPECT_EQ(to_nfc(nfc), nfc);
  EXPECT_EQ(to_nfc("plain.psd"), "plain.psd");
  EXPECT_EQ(to_nfc("a\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kelvo
