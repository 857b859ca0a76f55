#include "previews/version_thumb_files.h"

#include <gtest/gtest.h>

#include "history/version_paths.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

TEST(VersionThumbFilesTest, StagedPathHasNoCompositeNameAndTheLocalSegments) {
  const std::string local = history::version_thumb_rel_path("drive-1", "Design.PSD", "v_1");
  const std::string staged = staged_version_thumb_rel_path("drive-1", "Design.PSD", "v_1");
  EXPECT_TRUE(local.ends_with(".thumb.comp.png"));
  ASSERT_TRUE(staged.starts_with("Metadata/cloud_upload_staging/"));
  EXPECT_TRUE(staged.ends_with("/v_1.thumb.png"));
  // The same drive and file segments as the local path.
  EXPECT_EQ(staged.substr(29, staged.size() - 29 - 14), local.substr(13, local.size() - 13 - 19));
  EXPECT_TRUE(is_staged_rel_path("  " + staged));
  EXPECT_FALSE(is_staged_rel_path(local));
}

TEST(VersionThumbFilesTest, WritesLocalAndStagedThumbnailsAndRefusesDotDot) {
  testing::TempFolder root;
  auto state = make_app_state(root.path());
  const history::HistoryStoragePoolsConfig pools;
  const std::string local = history::version_thumb_rel_path("d", "a.png", "v");
  ASSERT_TRUE(write_version_thumb(*state, pools, "one", local, std::nullopt).ok());
  ASSERT_TRUE(write_version_thumb(*state, pools, "two", local, std::nullopt).ok());
  EXPECT_EQ(testing::slurp(state->root / "History" / local.substr(8)), "two");
  const std::string staged = staged_version_thumb_rel_path("d", "a.png", "v");
  ASSERT_TRUE(write_version_thumb(*state, pools, "s", staged, std::nullopt).ok());
  EXPECT_EQ(testing::slurp(state->root / staged), "s");
  const auto refused = write_version_thumb(*state, pools, "x", "History/local/../x.png", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "invalid_path");
  // Nothing is left in the temporary folders.
  for (const auto& dir : {state->root / "tmp" / "thumb_write"}) {
    if (std::filesystem::exists(dir)) {
      EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
  }
}

}  // namespace
}  // namespace kelvo::previews
