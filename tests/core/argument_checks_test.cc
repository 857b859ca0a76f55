/*
 * Checks the functions that trim and bound text arguments before they are used. Two tables drive
 * the single-text checks and the drive and file pair, and plain tests cover the trimming
 * differences and the optional argument. The common rules are that limits count bytes, that a
 * limit on trimmed text applies after trimming, and that control characters are refused. Most rows
 * come in pairs around a limit, one at it and one a byte over.
 */
#include "core/argument_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelvo {
namespace {

// Every character of Unicode's White_Space property, as UTF-8.
const std::string kAllWhiteSpace =
    "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
    "\u200A\u2028\u2029\u202F\u205F\u3000";

// Joins times copies of unit. The std::string fill constructor repeats a single char, so it cannot
// build long texts from characters of several bytes.
std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

using SingleCheck = Result<std::string> (*)(std::string_view);

// One row of the table. When accepted holds a text, the check must return exactly that; when it is
// empty, the check must fail with code. The name becomes part of the test's name, so it has to be
// unique and made of letters and digits.
struct SingleCase {
  const char* name;
  SingleCheck check;
  std::string input;
  std::optional<std::string> accepted;  // none: refused with `code`
  const char* code = "";
};

// GoogleTest finds this overload through the type's namespace and prints the name in place of the
// contents, which run to 262145 bytes in the longest rows.
void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }

class SingleTextCheckTest : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SingleTextCheckTest, AcceptsTrimmedOrRefuses) {
  const SingleCase& c = GetParam();
  // The row carries the function to call, so one test body serves both the id check and the path
  // check.
  Result<std::string> got = c.check(c.input);
  if (c.accepted) {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, *c.accepted);
  } else {
    // Reports the length and not the text, again because an input may be very long.
    ASSERT_FALSE(got.ok()) << "accepted " << got->size() << " bytes";
    EXPECT_EQ(got.error(), c.code);
  }
}

// Ids and paths share their rules but differ in limit and code: 8192 bytes and invalid_input
// against 262144 bytes and invalid_path. Inputs with a NUL pass an explicit length, as a plain
// literal would end at the NUL. In IdLimitCountsAfterTrimming the raw text is 250 + 8000 + 250 =
// 8500 bytes, over the limit, yet the trimmed 8000 are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, SingleTextCheckTest,
    ::testing::Values(
        SingleCase{"IdBlanksAroundAreDropped", validate_id_arg, " \tdrive-1\n", "drive-1"},
        SingleCase{"IdInnerBlanksStay", validate_id_arg, "  a  b  ", "a  b"},
        SingleCase{"IdEveryWhiteSpaceCharacterIsTrimmed", validate_id_arg,
                   kAllWhiteSpace + "x" + kAllWhiteSpace, "x"},
        SingleCase{"IdEmpty", validate_id_arg, "", std::nullopt, "invalid_input"},
        SingleCase{"IdIdeographicSpaceOnly", validate_id_arg, "\u3000\u3000", std::nullopt,
                   "invalid_input"},
        SingleCase{"IdNoBreakSpaceOnly", validate_id_arg, " \u00A0 ", std::nullopt,
                   "invalid_input"},
        SingleCase{"IdZeroWidthSpaceIsNotWhiteSpace", validate_id_arg, " \u200B ", "\u200B"},
        SingleCase{"IdByteOrderMarkIsNotWhiteSpace", validate_id_arg, "\uFEFFa", "\uFEFFa"},
        SingleCase{"IdSeparatorsAndDotsAreNotJudged", validate_id_arg, "../a\\b.", "../a\\b."},
        SingleCase{"IdWithNul", validate_id_arg, std::string("a\0b", 3), std::nullopt, "invalid_input"},
        SingleCase{"IdWithC0Control", validate_id_arg, "../a\\b\x01.", std::nullopt, "invalid_input"},
        SingleCase{"IdWithDel", validate_id_arg, "a\x7f", std::nullopt, "invalid_input"},
        SingleCase{"IdWithC1Control", validate_id_arg, "a\u009b", std::nullopt, "invalid_input"},
        SingleCase{"IdOf8192Bytes", validate_id_arg, std::string(8192, 'i'),
                   std::string(8192, 'i')},
        SingleCase{"IdOf8193Bytes", validate_id_arg, std::string(8193, 'i'), std::nullopt,
                   "invalid_input"},
        // 2730 three-byte characters and two letters: 8192 bytes, 2732 characters.
        SingleCase{"IdThreeByteCharactersCountThree8192", validate_id_arg,
                   repeat("\u20AC", 2730) + "ab", repeat("\u20AC", 2730) + "ab"},
        SingleCase{"IdThreeByteCharactersCountThree8193", validate_id_arg,
                   repeat("\u20AC", 2730) + "abc", std::nullopt, "invalid_input"},
        SingleCase{"IdLimitCountsAfterTrimming", validate_id_arg,
                   std::string(250, ' ') + std::string(8000, 'x') + std::string(250, ' '),
                   std::string(8000, 'x')},
        SingleCase{"PathEmptyIsInvalidPath", validate_path_arg, "", std::nullopt,
                   "invalid_path"},
        SingleCase{"PathBlankIsInvalidPath", validate_path_arg, " \u2003\t", std::nullopt,
                   "invalid_path"},
        SingleCase{"PathTrimmed", validate_path_arg, "  /home/u/My File.txt \n",
                   "/home/u/My File.txt"},
        SingleCase{"PathWithNulAfterDots", validate_path_arg, std::string("..\0", 3), std::nullopt,
                   "invalid_path"},
        SingleCase{"PathWithNulInside", validate_path_arg, std::string("/home/a\0b", 9), std::nullopt,
                   "invalid_path"},
        SingleCase{"PathWithInnerTab", validate_path_arg, "/home/a\tb", std::nullopt, "invalid_path"},
        SingleCase{"PathWithC1Control", validate_path_arg, "/home/\u0085x", std::nullopt,
                   "invalid_path"},
        SingleCase{"PathOf262144Bytes", validate_path_arg, std::string(262144, 'p'),
                   std::string(262144, 'p')},
        SingleCase{"PathOf262145Bytes", validate_path_arg, std::string(262145, 'p'),
                   std::nullopt, "invalid_path"}),
    [](const auto& info) { return std::string(info.param.name); });

// Has no field for the expected output: accepted rows must come back unchanged, so their drive ids
// may not have blanks around them. Trimming is tested separately below.
struct DriveFileCase {
  const char* name;
  std::string drive;
  std::string file;
  bool accepted;
};

void PrintTo(const DriveFileCase& c, std::ostream* os) { *os << c.name; }

class DriveFileArgsTest : public ::testing::TestWithParam<DriveFileCase> {};

TEST_P(DriveFileArgsTest, AcceptsWithinLimits) {
  const DriveFileCase& c = GetParam();
  // On success the pair holds the drive id first and the file name second.
  auto got = validate_drive_file_args(c.drive, c.file);
  if (c.accepted) {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->first, c.drive);
    EXPECT_EQ(got->second, c.file);
  } else {
    ASSERT_FALSE(got.ok());
    // Both arguments fail with the same code, so the caller cannot tell from it which one was
    // wrong.
    EXPECT_EQ(got.error(), "invalid_input");
  }
}

// Varies one argument at a time and keeps the other valid, so a refusal has a single cause. The
// literal in FileWithControl is split because a hex escape takes in all the hex digits that
// follow, and the letter b is one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriveFileArgsTest,
    ::testing::Values(
        DriveFileCase{"EmptyDrive", "", "a.txt", false},
        DriveFileCase{"BlankFile", "d", " \u3000 ", false},
        DriveFileCase{"DriveOf8192Bytes", std::string(8192, 'd'), "f", true},
        DriveFileCase{"DriveOf8193Bytes", std::string(8193, 'd'), "f", false},
        DriveFileCase{"FileOf262144Bytes", "d", std::string(262144, 'f'), true},
        DriveFileCase{"FileOf262145Bytes", "d", std::string(262145, 'f'), false},
        // The drive id's limit is its own: a file name of 8193 bytes is fine.
        DriveFileCase{"FileMayExceedTheIdLimit", "d", std::string(8193, 'f'), true},
        DriveFileCase{"FileWithNul", "d", std::string("..\0", 3), false},
        DriveFileCase{"FileWithControl", "d", "a\x1b" "b", false},
        DriveFileCase{"DriveWithNul", std::string("d\0", 2), "f", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriveFileArgs, TheDriveIdIsTrimmedAndTheFileNameNever) {
  // Both arguments have blanks around them, including a no-break space. They are legal characters
  // in a file name, and trimming them could point to a different file, so the name comes back as
  // given.
  auto got = validate_drive_file_args("\u00A0local-1 ", " Docs/Report final.docx\u00A0");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->first, "local-1");
  EXPECT_EQ(got->second, " Docs/Report final.docx\u00A0");
}

TEST(OptionalTrimmedArg, AbsentAndBlankAreNoneNotErrors) {
  // Covers an absent value, an empty text and one made of white space. All three succeed with an
  // empty optional, so callers must look at has_value() as well as ok().
  for (const std::optional<std::string>& text :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{kAllWhiteSpace}}) {
    auto got = optional_trimmed_arg(text, 256);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got->has_value());
  }
}

TEST(OptionalTrimmedArg, LimitAppliesToTheTrimmedText) {
  // The raw text is 260 bytes and would be over the limit; without its blanks it is exactly 256.
  const std::string padded = "  " + std::string(256, 'n') + "  ";
  auto fits = optional_trimmed_arg(padded, 256);
  ASSERT_TRUE(fits.ok()) << fits.error();
  // The first star unwraps the Result and the second the optional inside it.
  EXPECT_EQ(**fits, std::string(256, 'n'));

  auto over = optional_trimmed_arg(std::string(257, 'n'), 256);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "invalid_input");

  // A two-byte character that crosses the limit counts both bytes.
  auto crossing = optional_trimmed_arg(std::string(255, 'n') + "\u00E9", 256);
  // 255 + 2 makes 257 bytes, although the text has just 256 characters. It is refused as a whole,
  // not cut in the middle of the last character.
  ASSERT_FALSE(crossing.ok());
  EXPECT_EQ(crossing.error(), "invalid_input");
}

}  // namespace
}  // namespace kelvo
