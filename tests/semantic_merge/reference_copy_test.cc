// The reference copy's name, its exclusive creation and the removal of old copies.
#include "semantic_merge/reference_copy.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::semantic_merge {
namespace {

namespace fs = std::filesystem;

// The name is a fixed prefix, the file's stem, the number and the extension, joined by
// underscores, with the folder dropped. In the second case the whole Korean stem, its space
// included, shrinks to one underscore, which gives three in a row. A leading dot starts no
// extension, so ".psd" is a stem and gets the default extension, as "plain" does.
TEST(ReferenceCopy, NamesKeepTheStemSafeAndTheExtensionAsWritten) {
  EXPECT_EQ(reference_copy_name("art/poster.psb", 1765000000123), "KELVON_semantic_merge_poster_1765000000123.psb");
  EXPECT_EQ(reference_copy_name("드로잉 시안.PSD", 7), "KELVON_semantic_merge___7.PSD");
  EXPECT_EQ(reference_copy_name("dir/.psd", 7), "KELVON_semantic_merge_.psd_7.psd");
  EXPECT_EQ(reference_copy_name("plain", 7), "KELVON_semantic_merge_plain_7.psd");
}

TEST(ReferenceCopy, ATakenNameGetsACounterAndALinkIsNeverFollowed) {
  testing::TempFolder folder;
  auto first = create_reference_copy_file(folder.path(), "a.psd", 5);
  auto second = create_reference_copy_file(folder.path(), "a.psd", 5);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "KELVON_semantic_merge_a_5.psd");
  EXPECT_EQ(second->filename(), "KELVON_semantic_merge_a_5-1.psd");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The link dangles on purpose. An open that followed it would create "elsewhere", so the last
  // check shows that nothing was written through it, while the link still counts as a taken name.
  fs::create_symlink(folder.path() / "elsewhere", folder.path() / "KELVON_semantic_merge_b_5.psd");
  auto beside = create_reference_copy_file(folder.path(), "b.psd", 5);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->filename(), "KELVON_semantic_merge_b_5-1.psd");
  EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
}

TEST(ReferenceCopy, CopiesOlderThanADayGoUnlessTheLiveSessionNamesThem) {
  testing::TempFolder folder;
  const auto now = fs::file_time_type::clock::now();
  auto old_file = [&](const std::string& name) {
    testing::put(folder.path() / name, "x");
    // 30 hours is past the one-day limit. Age comes from this write time: the "new_2" copy stays,
    // however small the number in its name.
    fs::last_write_time(folder.path() / name, now - std::chrono::hours(30));
  };
  old_file("KELVON_semantic_merge_old_1.psd");
  old_file("KELVON_semantic_merge_live_1.psd");
  old_file("unrelated.psd");
  testing::put(folder.path() / "KELVON_semantic_merge_new_2.psd", "x");
  fs::create_symlink(folder.path() / "unrelated.psd", folder.path() / "KELVON_semantic_merge_link_1.psd");
  const uint64_t now_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  const std::string live = (folder.path() / "KELVON_semantic_merge_live_1.psd").string();
  // Only "old_1" is counted. The live copy is just as old but is spared by its full path, and the
  // link stays though its target is old.
  EXPECT_EQ(remove_stale_reference_copies(folder.path(), live, now_ms), 1u);
  EXPECT_FALSE(fs::exists(folder.path() / "KELVON_semantic_merge_old_1.psd"));
  EXPECT_TRUE(fs::exists(folder.path() / "KELVON_semantic_merge_live_1.psd"));
  EXPECT_TRUE(fs::exists(folder.path() / "KELVON_semantic_merge_new_2.psd"));
  EXPECT_TRUE(fs::exists(folder.path() / "unrelated.psd"));
  EXPECT_TRUE(fs::is_symlink(folder.path() / "KELVON_semantic_merge_link_1.psd"));
}

}  // namespace
}  // namespace kelvo::semantic_merge
