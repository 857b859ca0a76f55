/*
 * Holds the limits for text that arrives from a caller: ids, branch titles and notes, annotations
 * and restore modes. A refusal gives the code "invalid_input" throughout. Ids and modes come back
 * as cleaned text, while the branch and annotation checks return only a status and leave the text
 * to the caller. Most limits sit in tables, where each row runs as its own test under the row's
 * name.
 */
#include "core/input_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using Text = std::optional<std::string>;
using Tags = std::optional<std::vector<std::string>>;

struct IdCase {
  const char* name;
  std::string input;
  std::optional<std::string> accepted;  // none: "invalid_input"
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside the struct. Without
// it a failure would print the raw bytes of the row.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class ValidateIdInputTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(ValidateIdInputTest, AcceptsTrimmedOrRefuses) {
  const IdCase& c = GetParam();
  Result<std::string> got = validate_id_input(c.input);
  if (c.accepted) {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, *c.accepted);
  } else {
    ASSERT_FALSE(got.ok()) << "accepted \"" << *got << "\"";
    EXPECT_EQ(got.error(), "invalid_input");
  }
}

// Trimming knows Unicode blanks such as U+00A0 and U+3000 and comes before the other checks: 8192
// letters with four blanks around them pass, and " path:Docs/a.txt" is refused like the unpadded
// form. The prefix counts only in lower case and at the start. Row names become test names, so
// they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateIdInputTest,
    ::testing::Values(
        IdCase{"Trimmed", "\u00A0 v-1700000000000 \n", "v-1700000000000"},
        IdCase{"Empty", "", std::nullopt},
        IdCase{"WhiteSpaceOnly", " \t\u3000\u2028", std::nullopt},
        IdCase{"Of8192BytesAfterTrimming", "  " + std::string(8192, 'v') + "  ",
               std::string(8192, 'v')},
        IdCase{"Of8193Bytes", std::string(8193, 'v'), std::nullopt},
        IdCase{"PathPrefix", "path:Docs/a.txt", std::nullopt},
        IdCase{"PathPrefixAfterBlank", " path:Docs/a.txt", std::nullopt},
        IdCase{"PathPrefixAlone", "path:", std::nullopt},
        IdCase{"CapitalPrefixIsAnId", "Path:Docs/a.txt", "Path:Docs/a.txt"},
        IdCase{"PrefixNotAtStartIsAnId", "v:path:x", "v:path:x"},
        IdCase{"ShorterThanPrefix", "path", "path"},
        IdCase{"OneByte", "x", "x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateBranchMetaInput, LimitsOnUntrimmedBytes) {
  EXPECT_TRUE(validate_branch_meta_input(std::nullopt, std::nullopt).ok());
  // Both limits are inclusive and count bytes: 2048 for the title and 65536 for the note.
  EXPECT_TRUE(validate_branch_meta_input(std::string(2048, 't'), std::string(65536, 'n')).ok());
  EXPECT_TRUE(validate_branch_meta_input(std::string(""), std::string("")).ok());

  // Each row has just one field over its limit. In the last one the title is exactly at 2048
  // bytes, so the refusal comes from the note's 65537.
  const std::vector<std::pair<Text, Text>> refused = {
      {std::string(2049, 't'), std::nullopt},
      // Blanks count: the limit is measured before any trimming.
      {std::string(2047, 't') + "  ", std::nullopt},
      {std::nullopt, std::string(65537, 'n')},
      {std::string(2048, 't'), std::string(65536, 'n') + " "},
  };
  for (const auto& [title, note] : refused) {
    Status got = validate_branch_meta_input(title, note);
    ASSERT_FALSE(got.ok()) << "title " << (title ? title->size() : 0) << " note "
                           << (note ? note->size() : 0);
    EXPECT_EQ(got.error(), "invalid_input");
  }
}

// A plain bool is enough for the outcome, since this check hands back no text. Each field can be
// absent, which differs from an empty value but is accepted as well.
struct AnnotationCase {
  const char* name;
  Text note;
  Tags tags;
  Text milestone_title;
  bool accepted;
};

void PrintTo(const AnnotationCase& c, std::ostream* os) { *os << c.name; }

class ValidateAnnotationInputTest : public ::testing::TestWithParam<AnnotationCase> {};

TEST_P(ValidateAnnotationInputTest, AppliesLimits) {
  const AnnotationCase& c = GetParam();
  Status got = validate_annotation_input(c.note, c.tags, c.milestone_title);
  if (c.accepted) {
    EXPECT_TRUE(got.ok()) << got.error();
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "invalid_input");
  }
}

// The tags are all equal, so the accepted row of 128 also shows that duplicates are no reason to
// refuse.
std::vector<std::string> tags_of(size_t count, size_t bytes) {
  return std::vector<std::string>(count, std::string(bytes, 'g'));
}

// Each refused row breaks one limit and leaves the other fields absent. The 129 tags are one byte
// each, so only their count can be at fault, and the 257-byte tag comes second, so checking just
// the first tag would miss it. A blank plus 256 letters makes 257 bytes, because tags are measured
// untrimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateAnnotationInputTest,
    ::testing::Values(
        AnnotationCase{"AllAbsent", std::nullopt, std::nullopt, std::nullopt, true},
        AnnotationCase{"AllAtTheirLimits", std::string(65536, 'n'), tags_of(128, 256),
                       std::string(2048, 'm'), true},
        AnnotationCase{"EmptyTagList", std::nullopt, std::vector<std::string>{}, std::nullopt,
                       true},
        AnnotationCase{"NoteOf65537Bytes", std::string(65537, 'n'), std::nullopt, std::nullopt,
                       false},
        AnnotationCase{"Tag129", std::nullopt, tags_of(129, 1), std::nullopt, false},
        AnnotationCase{"TagOf257Bytes", std::nullopt,
                       std::vector<std::string>{"ok", std::string(257, 'g')}, std::nullopt,
                       false},
        AnnotationCase{"TagBlanksCount", std::nullopt,
                       std::vector<std::string>{" " + std::string(256, 'g')}, std::nullopt,
                       false},
        AnnotationCase{"MilestoneTitleOf2049Bytes", std::nullopt, std::nullopt,
                       std::string(2049, 'm'), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModeCase {
  const char* name;
  Text mode;
  std::optional<std::string> parsed;  // none: "invalid_input"
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class RestoreModeParseTest : public ::testing::TestWithParam<ModeCase> {};

// The result is compared as text, so a padded "overwrite" has to come back without its blanks.
TEST_P(RestoreModeParseTest, ParsesOrRefuses) {
  const ModeCase& c = GetParam();
  Result<std::string> got = restore_mode_parse(c.mode);
  if (c.parsed) {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, *c.parsed);
  } else {
    ASSERT_FALSE(got.ok()) << "parsed as " << *got;
    EXPECT_EQ(got.error(), "invalid_input");
  }
}

// An absent or blank mode means "new_file", but a misspelled one is refused and does not fall back
// to it. The limit of 64 bytes is measured before trimming: 28 + 9 + 28 makes 65, so the padded
// word is refused although its trimmed form is valid, while 64 blanks still give the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreModeParseTest,
    ::testing::Values(
        ModeCase{"Absent", std::nullopt, "new_file"},
        ModeCase{"Empty", std::string(""), "new_file"},
        ModeCase{"SpacesOnly", std::string("   "), "new_file"},
        ModeCase{"Overwrite", std::string("overwrite"), "overwrite"},
        ModeCase{"OverwriteWithBlanks", std::string("  overwrite\t"), "overwrite"},
        ModeCase{"NewFile", std::string("\u3000new_file "), "new_file"},
        ModeCase{"CapitalFirstLetter", std::string("Overwrite"), std::nullopt},
        ModeCase{"OtherWord", std::string("replace"), std::nullopt},
        ModeCase{"DashInsteadOfUnderscore", std::string("new-file"), std::nullopt},
        ModeCase{"BlankOf64Bytes", std::string(64, ' '), "new_file"},
        ModeCase{"BlankOf65Bytes", std::string(65, ' '), std::nullopt},
        ModeCase{"WordPaddedPast64Bytes", std::string(28, ' ') + "overwrite" + std::string(28, ' '),
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo
