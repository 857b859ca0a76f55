/*
 * Checks base64_encode against fixed pairs, with one to three padding-relevant tail lengths, then
 * against a string of all 256 byte values.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(Base64Test, RfcVectorsAndEveryByteValue) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
               {std::string("\xff\xfe\x00", 3), "//4A"}, {"\x89PNG", "iVBORw=="}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  const std::string text = base64_encode(all);
  // Each started group of three bytes becomes four characters: 256 bytes make 86 groups, so 344.
  EXPECT_EQ(text.size(), 4u * ((all.size() + 2) / 3));
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
}

}  // namespace
}  // namespace kelvo
