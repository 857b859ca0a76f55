// The canonical text of stable file ids.
#include "history/location/stable_file_id_text.h"

#include <gtest/gtest.h>

namespace kelvo::history {
namespace {

// Accepted spellings, with braces, without dashes, in capitals, with surrounding whitespace or the
// urn prefix, all come out as one lowercase dashed text, so ids can be compared as strings.
TEST(NormalizeStableFileId, AcceptsTheStandardFormsOnly) {
  const std::string canonical = "01234567-89ab-cdef-0123-456789abcdef";
  const std::string accepted[] = {
      "{01234567-89AB-CDEF-0123-456789ABCDEF}",
      "0123456789abcdef0123456789abcdef",
      "  01234567-89ab-cdef-0123-456789ABCDEF\n",
      "urn:uuid:01234567-89ab-cdef-0123-456789abcdef",
  };
  for (const auto& text : accepted) {
    auto id = normalize_stable_file_id(text);
    ASSERT_TRUE(id.ok()) << text;
    EXPECT_EQ(*id, canonical) << text;
  }
  // Length alone does not decide: two of these have the canonical 36 characters but misplaced or
  // missing dashes. Others have a letter beyond f or an unclosed brace.
  const std::string refused[] = {
      "",
      "   ",
      "0123456789abcdef0123456789abcdeg",
      "01234567-89ab-cdef-0123456789abcdef0",
      "{01234567-89ab-cdef-0123-456789abcdef",
      "0123456789-ab-cdef-0123-456789abcdef",
      std::string(221, ' ') + canonical,  // 257 bytes before trimming
  };
  for (const auto& text : refused) {
    auto id = normalize_stable_file_id(text);
    ASSERT_FALSE(id.ok()) << text;
    EXPECT_EQ(id.error(), "invalid_input");
  }
}

}  // namespace
}  // namespace kelvo::history
