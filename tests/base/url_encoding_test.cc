/*
 * Checks percent-encoding of one URL path segment twice: against a table of hand-written results,
 * and against an expectation computed for single bytes.
 */
#include "base/url_encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kelvo {
namespace {

struct EncodeCase {
  const char* name;
  std::string segment;
  std::string encoded;
};

// googletest finds this by argument-dependent lookup and prints the case's name in failures
// instead of a dump of the struct's bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class UrlPathSegmentEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(UrlPathSegmentEncodeTest, Encodes) {
  const EncodeCase& c = GetParam();
  EXPECT_EQ(url_path_segment_encode(c.segment), c.encoded);
}

// The names become test-name suffixes, so they must be unique and use only letters, digits and
// underscores. The NUL case passes length 3, since a plain literal would end at its first byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlPathSegmentEncodeTest,
    ::testing::Values(
        EncodeCase{"SpaceSlashAndUmlaut", "a b/\u00FC", "a%20b%2F%C3%BC"},
        EncodeCase{"Empty", "", ""},
        EncodeCase{"UnreservedAreCopied", "AZaz09-._~", "AZaz09-._~"},
        EncodeCase{"PercentQueryHashBackslash", "%?#\\", "%25%3F%23%5C"},
        EncodeCase{"SubDelimitersAndColonAt", "+&=;,:@!$'()*",
                   "%2B%26%3D%3B%2C%3A%40%21%24%27%28%29%2A"},
        EncodeCase{"NulAndControl", std::string("\0\x1F\x7F", 3), "%00%1F%7F"},
        EncodeCase{"FourByteCharacter", "\U0001F600", "%F0%9F%98%80"},
        EncodeCase{"InvalidUtf8BytesAsTheyAre", "\xFF\xC0", "%FF%C0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Over every byte value: unreserved bytes stand for themselves, all others become
// "%" and two upper-case hexadecimal digits of that very byte.
TEST(UrlPathSegmentEncode, EveryByteValue) {
  // An int counter can reach 256 and end the loop; an unsigned char would wrap to 0.
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    // Room for "%", two digits and the terminating NUL: byte 47 ("/") gives "%2F".
    char expected[4];
    std::snprintf(expected, sizeof expected, "%%%02X", static_cast<unsigned>(b));
    EXPECT_EQ(url_path_segment_encode(std::string(1, byte)),
              unreserved ? std::string(1, byte) : std::string(expected))
        << "byte " << b;
  }
}

}  // namespace
}  // namespace kelvo
