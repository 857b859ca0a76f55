// The names of opened-version copies: labels (with SipHash vectors computed by an
// independent implementation), temporary copy paths, isolated siblings claimed by
// exclusive creation in a real folder, and the cloud-unavailable test.
#include "history/opened_copies/opened_copy_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

TEST(OpenedCopyNames, TheLabelPrefersTheStableIdThenTheFileHashThenTheVersion) {
  struct Case {
    std::optional<std::string> stable;
    std::string drive, file, version, label;
  };
  const Case cases[] = {
      // A UUID passes the sanitising unchanged.
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "drive_local_1", "a.txt", "ev_1", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"  ", "drive_local_1", "art/poster.psd", "ev_1", "9f331d1d2a2539e2"},  // blank stable id: the hash
      {std::nullopt, "drive_local_1", "a.txt", "ev_1", "84d14a33a82ee212"},
      {std::nullopt, " drive_local_1 ", "a.txt", "ev_1", "84d14a33a82ee212"},  // the drive id is trimmed
      {std::nullopt, "", "a.txt", "ev_1", "ev_1"},
      {std::nullopt, "drive_local_1", "", "ev/../1 x", "ev1x"},
      {std::nullopt, "", "", "버전", "work"},  // nothing of the kept set remains
      {"id with spaces/and:colons", "d", "f", "v", "idwithspacesandcolons"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temp_copy_label(c.stable, c.drive, c.file, c.version), c.label) << c.file << " " << c.version;
  }
  EXPECT_EQ(sanitize_copy_label(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(sanitize_copy_label(sanitize_copy_label("a!b")), "ab");
}

TEST(OpenedCopyNames, TemporaryCopiesAndSiblingsKeepTheStemAndExtension) {
  struct Case {
    std::string file, temp, sibling, sibling_3;
  };
  const Case cases[] = {
      {"art/poster.psd", "KELVON_poster_L.psd", "poster_kelvo_new.psd", "poster_kelvo_new_3.psd"},
      {"art\\poster.psd", "KELVON_poster_L.psd", "poster_kelvo_new.psd", "poster_kelvo_new_3.psd"},
      {"notes", "KELVON_notes_L", "notes_kelvo_new", "notes_kelvo_new_3"},
      {".psd", "KELVON_.psd_L", ".psd_kelvo_new", ".psd_kelvo_new_3"},  // a leading dot only: no extension
      {"a.tar.gz", "KELVON_a.tar_L.gz", "a.tar_kelvo_new.gz", "a.tar_kelvo_new_3.gz"},
      {"..", "KELVON_preview_L", "preview_kelvo_new", "preview_kelvo_new_3"},
      {"bad\xff.psd", "KELVON_preview_L", "preview_kelvo_new", "preview_kelvo_new_3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temp_copy_path("/run/k", c.file, "L"), fs::path("/run/k") / c.temp) << c.file;
    EXPECT_EQ(kelvo_new_name(c.file, 1), c.sibling) << c.file;
    EXPECT_EQ(kelvo_new_name(c.file, 3), c.sibling_3) << c.file;
  }
  EXPECT_EQ(temp_copy_path("/t", "a.psd", "x y/z"), fs::path("/t/KELVON_a_xyz.psd"));  // sanitised again
}

TEST(OpenedCopyNames, ASiblingTakesTheFirstFreeNameAndNeverReplacesWhatIsThere) {
  testing::TempFolder folder;
  testing::put(folder.path() / "a_kelvo_new.psd", "the user's own file");
  fs::create_directory(folder.path() / "a_kelvo_new_3.psd");  // a folder makes its name taken too

  auto second = create_kelvo_new_sibling(folder.path(), "a.psd", 5);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, folder.path() / "a_kelvo_new_2.psd");
  EXPECT_EQ(fs::file_size(*second), 0u);

  // A link in the way is taken, not followed.
  const fs::path outside = folder.path() / "outside.txt";
  testing::put(outside, "not to be touched");
  fs::create_symlink(outside, folder.path() / "a_kelvo_new_4.psd");
  auto fifth = create_kelvo_new_sibling(folder.path(), "a.psd", 5);
  ASSERT_TRUE(fifth.ok());
  EXPECT_EQ(*fifth, folder.path() / "a_kelvo_new_5.psd");
  EXPECT_EQ(testing::slurp(outside), "not to be touched");
  EXPECT_EQ(testing::slurp(folder.path() / "a_kelvo_new.psd"), "the user's own file");
}

TEST(OpenedCopyNames, WhenEveryCounterIsTakenTheClockNamesOneMoreAndThenTheSearchFails) {
  testing::TempFolder folder;
  for (int n = 1; n <= kKelvoNewLastCounter; ++n) testing::put(folder.path() / kelvo_new_name("b", n), "");
  auto timed = create_kelvo_new_sibling(folder.path(), "b", (uint64_t{7} << 32) | 123456);
  ASSERT_TRUE(timed.ok());
  EXPECT_EQ(*timed, folder.path() / "b_kelvo_new_123456");
  testing::put(folder.path() / "b_kelvo_new_123456", "now mine");
  auto none = create_kelvo_new_sibling(folder.path(), "b", 123456);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "kelvo_new_names_exhausted");
  EXPECT_EQ(testing::slurp(folder.path() / "b_kelvo_new_123456"), "now mine");
  // A clock at 0 gives counter 1, which is taken.
  EXPECT_FALSE(create_kelvo_new_sibling(folder.path(), "b", 0).ok());
}

TEST(OpenedCopyNames, CloudUnavailableCodesAreFoundInsideLongerTexts) {
  EXPECT_TRUE(is_cloud_unavailable_error("materialize: snapshot_not_available"));
  EXPECT_TRUE(is_cloud_unavailable_error("snapshot_not_availableXYZ"));
  EXPECT_TRUE(is_cloud_unavailable_error("missing_cloud_history_access_token"));
  EXPECT_TRUE(is_cloud_unavailable_error("empty_snapshot_rel"));
  EXPECT_FALSE(is_cloud_unavailable_error("snapshot_not_availabl"));
  EXPECT_FALSE(is_cloud_unavailable_error("permission_denied"));
  EXPECT_FALSE(is_cloud_unavailable_error(""));
}

// A file whose name takes most of 255 bytes (80 Korean syllables) still gets copies
// whose names the file system takes, with room for the temporary of content rebuilt
// under them: created for real in a folder.
TEST(OpenedCopyNames, CopiesOfALongNamedFileHaveNamesThatFit) {
  std::string syllables;
  for (int i = 0; i < 80; ++i) syllables += "가";
  const std::string names[] = {syllables + ".psd", syllables + "abcdefg.psd",
                               std::string(251, 'n') + ".psd", std::string(200, 'n') + "." + std::string(54, 'e')};
  testing::TempFolder folder;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const fs::path temp = temp_copy_path(folder.path(), name, std::string(100, 'L'));
    EXPECT_LE(temp.filename().string().size() + 39, 255u);
    testing::put(temp, "temporary copy");
    EXPECT_EQ(testing::slurp(temp), "temporary copy");
    auto sibling = create_kelvo_new_sibling(folder.path(), name, 1);
    ASSERT_TRUE(sibling.ok()) << sibling.error();
    EXPECT_LE(kelvo_new_name(name, 4294967295u).size() + 39, 255u);
    EXPECT_TRUE(sibling->filename().string().starts_with(name.substr(0, 30)));
  }
}

}  // namespace
}  // namespace kelvo::history
