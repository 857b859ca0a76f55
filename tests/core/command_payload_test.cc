/*
 * Checks that command text is refused with one code, "invalid_json", both when it nests too deeply
 * and when it does not parse. The depth limit itself is still accepted.
 */
#include "core/command_payload.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CommandPayload, RefusesTextNestedBeyondTheLimitBeforeParsing) {
  EXPECT_TRUE(parse_command_payload(nested(kMaxPayloadDepth)).ok());
  auto deep = parse_command_payload(nested(kMaxPayloadDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "invalid_json");
  // A million levels would overflow a recursive reader; it is refused by the scan.
  EXPECT_FALSE(parse_command_payload(nested(1000000)).ok());
}

TEST(CommandPayload, BracketsInsideStringsDoNotCount) {
  // The escaped quote keeps the string open, so the brackets after it are text too: 1000 nested
  // brackets, one quote and three more brackets make 1004.
  std::string text = "{\"a\":\"" + nested(500) + "\\\"[[[\"}";
  auto v = parse_command_payload(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["a"].get<std::string>().size(), 1004u);
}

TEST(CommandPayload, InvalidJsonIsRefused) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul"}) {
    auto v = parse_command_payload(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error(), "invalid_json");
  }
}

}  // namespace
}  // namespace kelvo
