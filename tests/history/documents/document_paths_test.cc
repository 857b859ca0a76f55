// Folder segments and relative paths of history documents.
#include "history/documents/document_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::history {
namespace {

// `n` counts units, not bytes: 85 times a three-byte Hangul syllable makes 255 bytes.
std::string paths_repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

TEST(DrivePathSegment, KeepsTheAsciiSegmentCharactersOfTheKey) {
  // Pairs of dots are replaced from the left: "..." gives "_" and a remaining dot, "...." gives
  // two "_". Other characters are replaced one for one, so four Hangul syllables become four "_"
  // and not twelve. A key with nothing left still yields "_", so a folder name is never empty.
  const std::pair<std::string, std::string> cases[] = {
      {"drive_local", "drive_local"},
      {"a/b", "a_b"},
      {"a..b", "a_b"},
      {"...", "_."},
      {"....", "__"},
      {"   ", "_"},
      {"", "_"},
      {"C:\\Data", "C__Data"},
      {"드라이브-1", "____-1"},
      {"[x] (y)", "[x] (y)"},
      {paths_repeat("d", 130), paths_repeat("d", 120)},
  };
  for (const auto& [drive_id, want] : cases) EXPECT_EQ(drive_path_segment(drive_id), want) << drive_id;
}

TEST(SanitizeAsciiPathSegment, MapsEachCharacterOnceAndCutsAfterTrimming) {
  EXPECT_EQ(sanitize_ascii_path_segment("a\xF0\x9F\x98\x80z"), "a_z");  // one "_" for four bytes
  EXPECT_EQ(sanitize_ascii_path_segment("x\xFF\xFEy"), "x__y");        // stray bytes one each
  // Trimming first removes the leading space and leaves 119 letters, two spaces and "c", 122
  // characters. The cut at 120 then keeps one space at the end, which is not trimmed again.
  EXPECT_EQ(sanitize_ascii_path_segment(" " + paths_repeat("b", 119) + "  c"), paths_repeat("b", 119) + " ");
}

// File names whose readable segment gives the key back are used unchanged; the legacy
// segment is the older ASCII-only form.
TEST(SanitizeAsciiPathSegment, TellsWithoutMakingItWhenATextIsItsOwnSegment) {
  // Exactly the limit must still count as its own segment; the same text with one more letter,
  // further down, must not.
  const std::string at_most(kMaxSegmentChars, 'a');
  // The text with a NUL is built with its length, because a plain literal would end at the NUL and
  // test only "nul".
  const std::string cases[] = {"ev_1797518457842_deddaf0b9b624a3e82cfbbfc5749e748",
                               "v1.2 (final) [b]-x",
                               "",
                               " lead",
                               "trail ",
                               "a..b",
                               "a.b.c",
                               "...",
                               "한글",
                               "tab\tin",
                               "slash/in",
                               std::string("nul\0in", 6),
                               "\x80",
                               "del\x7f",
                               "dot.",
                               at_most,
                               at_most + "a",
                               std::string(1000, 'z')};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_ascii_path_segment(text), sanitize_ascii_path_segment(text) == text);
  }
  // The loop only shows that both functions agree, and would pass if both rejected this id. This
  // line fixes that an ordinary version id is accepted.
  EXPECT_TRUE(is_ascii_path_segment(cases[0]));
}

TEST(FilePathSegments, ReadableNamesKeepTheirFormAndLegacyFormsAreAscii) {
  struct Case {
    std::string name, segment, legacy;
  };
  // Outer slashes are dropped and inner ones become "__". The limit is in bytes as well as
  // characters: 85 syllables are 255 bytes and still fit without a suffix, though they are fewer
  // than 120 characters.
  const Case cases[] = {
      {"report.psd", "report.psd", "report.psd"},
      {"보고서.psd", "보고서.psd", "___.psd"},
      // a backslash is a character of the name, kept in the readable segment
      {"folder\\sub/a.psd", "folder\\sub__a.psd", "folder_sub__a.psd"},
      {"/Docs/logo v2 (final).ai/", "Docs__logo v2 (final).ai", "Docs__logo v2 (final).ai"},
      {"a/_b", "a___b", "a___b"},
      {paths_repeat("a", 120), paths_repeat("a", 120), paths_repeat("a", 120)},
      {paths_repeat("가", 85), paths_repeat("가", 85), paths_repeat("_", 85)},  // 255 bytes
      // a decomposed name keeps its form (its composed twin is another file)
      {"caf" "e\xCC\x81.txt", "caf" "e\xCC\x81.txt", "cafe_.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_path_segment(c.name), c.segment) << c.name;
    // For these names the form without a suffix is the same text, so looking for an old folder
    // leads to the same place.
    EXPECT_EQ(unsuffixed_file_path_segment(c.name), c.segment) << c.name;
    EXPECT_EQ(legacy_file_path_segment(c.name), c.legacy) << c.name;
  }
}

// A segment that could stand for more than one file gets "~" and 16 hex digits of the
// SHA-256 of the key after a readable part. The unsuffixed form (how earlier builds
// named the folder) stays readable for lookups of old histories.
TEST(FilePathSegments, AmbiguousOrLongSegmentsGetTheKeyHashSuffix) {
  struct Case {
    std::string name, segment, unsuffixed, legacy;
  };
  // Names that come through unchanged can still need the suffix: "my__file.psd" is also what
  // "my/file.psd" turns into, and "x~0123456789abcdef" already looks like a suffixed segment. The
  // suffix takes 17 characters, so 200 letters are cut to 103 + 17 = 120. For Hangul the bytes
  // decide: 79 syllables give 237 + 17 = 254, while 80 would give 257 and pass 255.
  const Case cases[] = {
      {"..", "_~5ec1f7e700f37c3d", "_", "_"},
      {" report.psd ", "report.psd~0096bac2a384e91d", "report.psd", "report.psd"},
      {"a:b", "a_b~6783a31eabf68ccc", "a_b", "a_b"},
      {"보고서: 최종#2.psd", "보고서_ 최종#2.psd~e25500af49402e1f", "보고서_ 최종#2.psd", "____ ___2.psd"},
      {"tab\tname.psd", "tab_name.psd~e75a9d8684759765", "tab_name.psd", "tab_name.psd"},
      {"my__file.psd", "my__file.psd~7c1a07f2b262f123", "my__file.psd", "my__file.psd"},
      {"a_/b", "a___b~4ba7030a8c9c297a", "a___b", "a___b"},
      {"x~0123456789abcdef", "x~0123456789abcdef~a1352948bd541d89", "x~0123456789abcdef", "x_0123456789abcdef"},
      {"", "_~e3b0c44298fc1c14", "_", "_"},
      {paths_repeat("a", 200), paths_repeat("a", 103) + "~c2a908d98f5df987", paths_repeat("a", 120), paths_repeat("a", 120)},
      // 130 syllables: cut to 79 (237 bytes) so the name stays within 255 bytes
      {paths_repeat("가", 130), paths_repeat("가", 79) + "~7f6cf82e42ef0f7a", paths_repeat("가", 120), paths_repeat("_", 120)},
      {paths_repeat("가", 100), paths_repeat("가", 79) + "~699eb89f6a4cefe2", paths_repeat("가", 100), paths_repeat("_", 100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_path_segment(c.name), c.segment) << c.name;
    // The unsuffixed form has its own limit of 120 characters and none in bytes: 100 syllables
    // stay whole here, although the current segment keeps only 79 of them.
    EXPECT_EQ(unsuffixed_file_path_segment(c.name), c.unsuffixed) << c.name;
    EXPECT_EQ(legacy_file_path_segment(c.name), c.legacy) << c.name;
  }
}

TEST(FilePathSegments, DistinctFilesNeverShareAFolder) {
  const std::string shared = paths_repeat("x", 120);
  // Each pair would fall together under some step of the mapping: the cut at 120, the replaced
  // characters, the slash, the trimming or the double dot.
  const std::pair<std::string, std::string> pairs[] = {
      {shared + "-v1.psd", shared + "-v2.psd"},  // equal first 120 characters
      {"보고서.psd", "계약서.psd"},              // equal legacy segment
      {"a:b", "a?b"},
      {"a/b", "a__b"},
      {"report.psd", " report.psd"},
      {"a..b", "a_b"},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(sanitize_file_path_segment(a), sanitize_file_path_segment(b)) << a << " | " << b;
    EXPECT_NE(local_history_rel_path("drive_local_1", a), local_history_rel_path("drive_local_1", b));
  }
  // Both names shrink to "___.psd" in the legacy form, which is why a document found under a
  // legacy path need not belong to the file asked for.
  EXPECT_EQ(legacy_file_path_segment("보고서.psd"), legacy_file_path_segment("계약서.psd"));
  // The same file written two ways is one folder; a backslashed name is another file.
  EXPECT_EQ(sanitize_file_path_segment("/Docs/report.psd/"), sanitize_file_path_segment("Docs/report.psd"));
  // The slash becomes "__" while the backslash stays as it is, so the two segments differ.
  EXPECT_NE(sanitize_file_path_segment("Docs\\report.psd"), sanitize_file_path_segment("Docs/report.psd"));
}

TEST(HistoryRelPaths, BuildCurrentLegacyAndStagingPaths) {
  EXPECT_EQ(local_history_rel_path("drive_local_1", "보고서.psd"),
            "History/local/drive_local_1/보고서.psd/history.json");
  EXPECT_EQ(local_history_legacy_rel_path("drive_local_1", "보고서.psd"),
            "History/local/drive_local_1/___.psd/history.json");
  // The folder path has no trailing slash and no file name. Drive and file go through different
  // rules: the backslash of the drive becomes "_", the slash of the file "__".
  EXPECT_EQ(local_history_dir_rel_path("C:\\Data", "a/b.txt"), "History/local/C__Data/a__b.txt");
  EXPECT_EQ(cloud_upload_staging_dir("drive_webdav_2", "Docs/a.psd"),
            "Metadata/cloud_upload_staging/drive_webdav_2/Docs__a.psd/chunks");
  EXPECT_EQ(local_history_unsuffixed_rel_path("drive_local_1", "a:b"),
            "History/local/drive_local_1/a_b/history.json");
  // For a plain ASCII name the current and the legacy path are identical, so code that tries one
  // after the other may meet the same file twice.
  EXPECT_EQ(local_history_rel_path("drive_local_1", "Docs/a.psd"),
            local_history_legacy_rel_path("drive_local_1", "Docs/a.psd"));
}

TEST(HistoryRelToAbs, JoinsStoredPathsUnderTheRoot) {
  const std::filesystem::path root = "/data/pool";
  // One leading "History/" is taken off, only once and only in this spelling: "History/History/x"
  // keeps its second part and "history/local/x" keeps everything. Two dots are harmless inside a
  // name; only a whole component of ".." is refused.
  const std::pair<std::string, std::filesystem::path> cases[] = {
      {"History/local/d/f/1.bin", root / "local/d/f/1.bin"},
      {"local/d/f/1.bin", root / "local/d/f/1.bin"},
      {"history/local/x", root / "history/local/x"},
      {"a..b", root / "a..b"},
      {"History/notes..old.json", root / "notes..old.json"},
      {"History/History/x", root / "History/x"},
  };
  for (const auto& [rel, want] : cases) {
    auto got = history_rel_to_abs(root, rel);
    ASSERT_TRUE(got.ok()) << rel;
    EXPECT_EQ(got.value(), want) << rel;
  }
}

TEST(HistoryRelToAbs, RefusesPathsThatLeaveOrNameTheRoot) {
  // "History//etc/passwd" shows why the check must follow the removal of the prefix: what remains
  // is "/etc/passwd", and joining an absolute path with operator/ would discard the root.
  // Backslashes count as separators here, and "History/" and "." are refused because they name the
  // root itself. The last entry needs its length of 3 to keep the NUL.
  const std::string refused[] = {
      "History/../x", "../x", "a/../b", "a\\..\\b", "..", "/etc/passwd", "History//etc/passwd",
      "\\x", "C:\\x", "", "History/", ".", "./.", std::string("a\0b", 3),
  };
  for (const auto& rel : refused) {
    auto got = history_rel_to_abs("/data/pool", rel);
    ASSERT_FALSE(got.ok()) << rel;
    // Every refusal has the same kind and message, so callers can't tell from the error which rule
    // was broken.
    EXPECT_EQ(got.error().kind, IoErrorKind::invalid_input) << rel;
    EXPECT_EQ(got.error().message, "invalid_path") << rel;
  }
}

}  // namespace
}  // namespace kelvo::history
