// The history location as the drives see it: adding a workspace may move the history
// into it only while no other folder is in force and the current history is empty.
#include <gtest/gtest.h>

#include "app/program_services.h"
#include "core/history_root.h"
#include "history/location/history_folder_config.h"
#include "support/temp_folder.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

TEST(HistoryLocationLink, WorkspaceMayTakeTheHistoryOnlyWhileItIsEmpty) {
  set_relocated_history_root(std::nullopt);
  TempFolder root, custom;
  auto link = make_history_location_link();
  EXPECT_TRUE(link->history_relocatable(root.path()));
  fs::create_directories(root.path() / "History/local");
  EXPECT_TRUE(link->history_relocatable(root.path()));
  fs::create_directories(root.path() / "History/local/drive_local_1");
  EXPECT_FALSE(link->history_relocatable(root.path()));
  fs::remove_all(root.path() / "History/local");
  ASSERT_TRUE(history::save_history_folder_config(root.path(), {"customPath", custom.path().string(), std::nullopt}).ok());
  EXPECT_FALSE(link->history_relocatable(root.path()));
  set_relocated_history_root(std::nullopt);
}

}  // namespace
}  // namespace kelvo::testing
