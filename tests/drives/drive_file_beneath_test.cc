/*
 * Checks that files and folders are reached beneath a drive's folder without leaving it, using
 * real folders, real links and a mount table given to a fake probe. The first test registers
 * drives, lays out files on the pretend volume and compares what a lookup reads with the expected
 * text. The second opens a root folder directly, then opens or makes folders beneath that
 * descriptor. Both place links to folders outside and expect a refusal, even where the target
 * exists.
 */
#include "drives/drive_file_beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "drives/drive_folder.h"
#include "drives/drive_registry.h"
#include "os/volumes/fake_volume_probe.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class DriveFileBeneathTest : public ::testing::Test {
 protected:
  DriveFileBeneathTest()
      : volume_(tmp_.path() / "usb"),
        root_(tmp_.path() / "data"),
        probe_("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "2 1 8:17 / " + volume_.string() + " rw - vfat /dev/sdb1 rw\n",
               {{"sda", false}, {"sdb", true}}) {
    fs::create_directories(volume_);
    fs::create_directories(root_);
    EXPECT_TRUE(ensure_drives_file(root_).ok());
  }
  // Goes through validation and creation in the registry, so the drive has a stored id that a
  // lookup can resolve. With no folder given, the record has no local mount path.
  Drive local_drive(const std::optional<fs::path>& folder) {
    NewDrive d;
    d.name = "Acme";
    d.type = "local";
    if (folder) d.local_mount_path = folder->string();
    auto valid = validate_new_drive(d);
    EXPECT_TRUE(valid.ok());
    return create_drive_from_new(root_, *valid).value();
  }
  // What find_drive_file_beneath reads: the file's bytes, or "none".
  std::string found(const std::string& drive_id, const std::string& relative) {
    auto file = find_drive_file_beneath(root_, probe_, drive_id, relative);
    return file ? testing::slurp(file->read_path()) : "none";
  }

  // Members are initialised in the order declared here: tmp_ comes before the paths built from it,
  // and volume_ before probe_, whose mount table contains that path. Reordering them would make
  // the constructor read members not yet built.
  testing::TempFolder tmp_;
  fs::path volume_, root_;
  FakeVolumeProbe probe_;
};

TEST_F(DriveFileBeneathTest, ADrivesFileIsFoundBeneathItsFolderAndNeverThroughALink) {
  const fs::path work = volume_ / "Work";
  testing::put(work / "a" / "cut.prproj", "cut");
  fs::create_directories(work / "folder");
  testing::put(tmp_.path() / "secret.txt", "secret");
  fs::create_directory_symlink(tmp_.path(), work / "out");
  fs::create_symlink(tmp_.path() / "secret.txt", work / "secret-link.txt");
  const Drive drive = local_drive(work);
  const Drive roaming = local_drive(std::nullopt);
  // The roaming drive was registered without a folder, so this file on the mounted volume, which
  // carries its id, is what ties it to the "Roaming" folder. The lookup of b.txt below relies on
  // it.
  testing::put(volume_ / "Roaming" / ".kelvo" / "workspace.json",
      nlohmann::json{{"workspaceId", "0b6f1c2e-8a7d-4c1e-9f3a-2d5b6c7e8f90"}, {"driveId", roaming.id},
                     {"name", "Acme"}, {"createdAtMs", 1}, {"updatedAtMs", 2}}
          .dump());
  testing::put(volume_ / "Roaming" / "b.txt", "roaming");

  struct Case {
    std::string drive_id, relative, expected;
  };
  // Outer spaces and a leading "./" are tolerated, but "a/../a/cut.prproj" is refused although it
  // would name the same file.
  const Case cases[] = {
      {drive.id, " a/cut.prproj ", "cut"},        {drive.id, "./a/cut.prproj", "cut"},
      {drive.id, "a/../a/cut.prproj", "none"},    {drive.id, "/a/cut.prproj", "none"},
      {drive.id, "folder", "none"},               {drive.id, "out/secret.txt", "none"},
      {drive.id, "secret-link.txt", "none"},      {drive.id, "", "none"},
      {roaming.id, "b.txt", "roaming"},           {"drive_local_999", "b.txt", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.drive_id, c.relative), c.expected) << c.relative;

  // The drive's folder moved away and a link to another folder put in its place.
  testing::put(tmp_.path() / "other" / "a" / "cut.prproj", "someone else's cut");
  fs::rename(work, volume_ / "Work.moved");
  fs::create_directory_symlink(tmp_.path() / "other", work);
  // The file exists at the very path that worked above, so a lookup that followed the link would
  // return the other folder's text instead of "none".
  EXPECT_EQ(found(drive.id, "a/cut.prproj"), "none");
}

TEST_F(DriveFileBeneathTest, MissingFoldersAreMadeBeneathTheRootButNeverThroughALink) {
  const fs::path work = tmp_.path() / "Work";
  fs::create_directories(work / "real");
  fs::create_directories(tmp_.path() / "outside");
  fs::create_directory_symlink(tmp_.path() / "outside", work / "linked");
  auto root = open_drive_root(root_, std::nullopt, work);
  ASSERT_TRUE(root.ok());

  // The last part names the file and is not created; with true, the missing folders before it,
  // "new" and "deeper", are made.
  auto made = open_file_folder_beneath(root->get(), "real/new/deeper/file.txt", true);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made->name, "file.txt");
  EXPECT_TRUE(fs::is_directory(work / "real" / "new" / "deeper"));
  // The path runs through the open descriptor, so it names the folder that was opened even if a
  // folder above it is renamed, and it holds while made->folder stays open.
  EXPECT_EQ(made->path(), fs::path("/proc/self/fd/" + std::to_string(made->folder.get()) + "/file.txt"));

  EXPECT_EQ(open_file_folder_beneath(root->get(), "gone/file.txt", false).error().kind, IoErrorKind::not_found);
  EXPECT_FALSE(fs::exists(work / "gone"));
  auto through = open_file_folder_beneath(root->get(), "linked/inner/file.txt", true);
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().message, kBeneathRefused);
  // The refusal has to come before any folder is made: an "inner" left here would mean the link
  // was followed.
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "outside"));

  // A file is not a folder to work beneath.
  testing::put(tmp_.path() / "plain", "x");
  EXPECT_EQ(open_drive_root(root_, std::nullopt, tmp_.path() / "plain").error().message, kBeneathRefused);
}

}  // namespace
}  // namespace kelvo
