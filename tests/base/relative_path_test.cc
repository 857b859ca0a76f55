// The one rule of what may be joined onto a folder, and the control characters it
// judges before any component is compared.
#include "base/relative_path.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace kelvo {
namespace {

struct RelativePathRuleCase {
  std::string path;
  bool safe;
};

TEST(RelativePathIsSafe, RefusesControlCharactersBeforeComparingComponents) {
  using namespace std::string_literals;
  const RelativePathRuleCase cases[] = {
      {"", true},
      {"a/b.psd", true},
      {"notes..old/x", true},
      {"./a", true},
      {"caf\u00e9/\u00a0x", true},  // NO-BREAK SPACE (C2 A0) is no control
      {"..", false},
      {"a/../b", false},
      {"/etc", false},
      {"\\etc", false},
      {"C:x", false},
      // Cut at the NUL, these would name the folder above or a file beside "a".
      {"..\0"s, false},
      {"a\0b"s, false},
      {"\0"s, false},
      {"x/..\0/y"s, false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\u0085b", false},  // NEXT LINE, C1
      {"a\u009fb", false},  // the last C1 control
      {"a\u0080", false},   // the first C1 control
  };
  for (const RelativePathRuleCase& c : cases) {
    EXPECT_EQ(relative_path_is_safe(c.path), c.safe) << ::testing::PrintToString(c.path);
  }
}

TEST(HasControlCharacter, JudgesDecodedC1AndNoOtherByte) {
  using namespace std::string_literals;
  EXPECT_TRUE(has_control_character("\0"s));
  EXPECT_TRUE(has_control_character("\x01"));
  EXPECT_TRUE(has_control_character("\x7f"));
  EXPECT_TRUE(has_control_character("\xc2\x80"));
  EXPECT_TRUE(has_control_character("\xc2\x9f"));
  EXPECT_FALSE(has_control_character("\xc2\xa0"));      // U+00A0
  EXPECT_FALSE(has_control_character("\xc3\x85"));      // U+00C5
  EXPECT_FALSE(has_control_character("\xe2\x80\x8f"));  // U+200F: a continuation byte 0x80..0x9F
  EXPECT_FALSE(has_control_character("\x85"));          // a lone byte, no character
  EXPECT_FALSE(has_control_character("\xc2"));          // cut short
  EXPECT_FALSE(has_control_character(" ~"));
}

}  // namespace
}  // namespace kelvo
