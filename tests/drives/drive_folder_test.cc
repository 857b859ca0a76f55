#include "drives/drive_folder.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class DriveFolderTest : public ::testing::Test {
 protected:
  testing::TempFolder tmp_;
  fs::path data_ = tmp_.path() / "data";
  fs::path work_ = tmp_.path() / "Work";
  fs::path outside_ = tmp_.path() / "outside";

  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(work_);
    fs::create_directories(outside_);
  }
  std::string opened(const fs::path& folder) {
    auto fd = open_drive_folder(data_, "drive_local_1", folder);
    return fd.ok() ? "ok" : io_error_code(fd.error());
  }
};

TEST_F(DriveFolderTest, TheFolderGivenIsTheOnlyFolderOpenedAtItsPath) {
  ASSERT_TRUE(remember_drive_folder(data_, "drive_local_1", work_).ok());
  EXPECT_EQ(opened(work_), "ok");

  // Replaced by a link to another folder: refused, and so is a new folder of that name.
  fs::rename(work_, tmp_.path() / "Work.old");
  fs::create_symlink(outside_, work_);
  EXPECT_EQ(opened(work_), "invalid_path");
  fs::remove(work_);
  fs::create_directories(work_);
  EXPECT_EQ(opened(work_), "invalid_path");

  // Picked again by the user: the folder there now is the drive's.
  ASSERT_TRUE(remember_drive_folder(data_, "drive_local_1", work_).ok());
  EXPECT_EQ(opened(work_), "ok");
  fs::remove(work_);
  EXPECT_EQ(opened(work_), "path_not_found");
}

TEST_F(DriveFolderTest, AFolderPickedBeforeIsKeptAtItsFirstOpeningAndALinkedPickStaysUsable) {
  // A drive picked before folders were kept: its first opening keeps it.
  EXPECT_EQ(opened(work_), "ok");
  fs::rename(work_, tmp_.path() / "Work.old");
  fs::create_directories(work_);
  EXPECT_EQ(opened(work_), "invalid_path");

  // A folder the user picked through a link of their own is opened through it.
  const fs::path linked = tmp_.path() / "Linked";
  fs::create_symlink(outside_, linked);
  ASSERT_TRUE(remember_drive_folder(data_, "drive_local_1", linked).ok());
  EXPECT_EQ(opened(linked), "ok");

  ASSERT_TRUE(forget_drive_folder(data_, "drive_local_1").ok());
  EXPECT_EQ(opened(work_), "ok");  // forgotten: kept afresh
}

TEST_F(DriveFolderTest, AFileIsNoFolderAndADamagedRecordIsSetAside) {
  std::ofstream(tmp_.path() / "file") << "x";
  EXPECT_EQ(opened(tmp_.path() / "file"), "invalid_path");
  fs::create_directories(data_ / "Metadata");
  std::ofstream(data_ / kDriveFoldersRel) << "{ not json";
  EXPECT_EQ(opened(work_), "ok");
  bool set_aside = false;
  for (const auto& e : fs::directory_iterator(data_ / "Metadata")) {
    set_aside = set_aside || e.path().filename().string().starts_with("drive_folders.json.corrupt");
  }
  EXPECT_TRUE(set_aside);
}

}  // namespace
}  // namespace kelvo
