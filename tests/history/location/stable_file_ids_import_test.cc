// Importing a workspace's copy of the stable file ids takes only that drive's entries
// and keeps the ids already known; an oversized table is moved aside, not deleted.
#include <fstream>

#include <gtest/gtest.h>

#include "history/location/stable_file_ids.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Writes small id tables into temporary folders, runs an import or a load on them, and checks the
// table that load_cloud_history_file_ids then returns and what is left on disk. The table sits at
// kCloudHistoryFileIdsRel below the root in both tests. Keys are built here by hand as drive, one
// NUL byte, file; the NUL comes from std::string(1, '\0') because a plain "\0" literal would
// append nothing.
std::string stable_ids_key(std::string_view drive, std::string_view file) {
  return std::string(drive) + std::string(1, '\0') + std::string(file);
}

TEST(StableFileIdsImport, TakesOnlyTheWorkspaceDrivesEntriesAndKeepsKnownIds) {
  TempFolder root, workspace;
  history::CloudHistoryFileIds known = {{stable_ids_key("drive_local_a", "kept.psd"), "id-known"}};
  ASSERT_TRUE(history::save_cloud_history_file_ids(root.path(), known).ok());
  // drive_local_ab begins with drive_local_a, so its entry would slip in if the import compared
  // drives as bare prefixes without the NUL that follows.
  history::CloudHistoryFileIds copy = {
      {stable_ids_key("drive_local_a", "kept.psd"), "id-from-copy"},
      {stable_ids_key("drive_local_a", "new.psd"), "id-new"},
      {stable_ids_key("drive_local_ab", "other.psd"), "id-prefix-drive"},
      {stable_ids_key("drive_local_b", "other.psd"), "id-other-drive"},
  };
  ASSERT_TRUE(history::save_cloud_history_file_ids(workspace.path(), copy).ok());
  ASSERT_TRUE(history::import_stable_file_ids_from_workspace(
                  root.path(), workspace.path() / history::kCloudHistoryFileIdsRel, "drive_local_a")
                  .ok());
  const history::CloudHistoryFileIds expected = {
      {stable_ids_key("drive_local_a", "kept.psd"), "id-known"},
      {stable_ids_key("drive_local_a", "new.psd"), "id-new"},
  };
  EXPECT_EQ(history::load_cloud_history_file_ids(root.path()), expected);
}

TEST(StableFileIdsImport, OversizedTableIsMovedAside) {
  TempFolder root;
  fs::path file = root.path() / history::kCloudHistoryFileIdsRel;
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    // One byte written at offset kCloudHistoryFileIdsMaxBytes makes the file exactly one byte
    // longer than that number.
    out.seekp(static_cast<std::streamoff>(history::kCloudHistoryFileIdsMaxBytes));
    out.put('}');
  }
  EXPECT_TRUE(history::load_cloud_history_file_ids(root.path()).empty());
  EXPECT_FALSE(fs::exists(file));
  bool kept = false;
  // The file name goes on after this prefix, so the folder is searched instead of testing one
  // path.
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    kept |= e.path().filename().string().starts_with("cloud_history_file_ids.json.oversized.");
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace kelvo::testing
