// Locating a tracked file on this computer: the drive's folder and the name under it.
#include "watch/file_location.h"

#include <gtest/gtest.h>

#include "watch/file_identity_fixture.h"

namespace kelvo::watch {
namespace {

namespace fs = std::filesystem;

TEST(DriveLocalRoot, AWebDavDriveFallsBackToItsSystemMountAndOthersDoNot) {
  struct Case {
    std::string type;
    std::optional<std::string> local, system;
    std::optional<std::string> root;
  };
  // The path is trimmed and a blank one counts as missing, so the fourth row passes over "  " and
  // takes " /mnt/dav " as "/mnt/dav". The second row has a system mount too, but type "local" gets
  // nothing from it. "WebDAV" shows that the case of the type does not matter.
  const Case cases[] = {
      {"local", " /w/art ", "/mnt/x", "/w/art"},
      {"local", std::nullopt, "/mnt/x", std::nullopt},
      {"smb", "  ", std::nullopt, std::nullopt},
      {"WebDAV", "  ", " /mnt/dav ", "/mnt/dav"},
      {"webdav", "/w/dav", "/mnt/dav", "/w/dav"},
      {"webdav", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Drive drive;
    drive.type = c.type;
    drive.local_mount_path = c.local;
    drive.system_mount_path = c.system;
    EXPECT_EQ(drive_local_root(drive), c.root) << c.type << " " << c.local.value_or("-");
  }
}

class FileLocationTest : public testing::FileIdentityTest {};

TEST_F(FileLocationTest, OnlyASafeNameOfARegularFileInsideTheFolderIsFound) {
  put_work_file("art/a.psd");
  fs::create_directories(work_.path() / "art" / "folder.psd");
  fs::create_symlink(work_.path() / "art" / "a.psd", work_.path() / "art" / "link.psd");
  testing::put(data_.path() / "outside.psd", "x");
  // Climbs from the work folder to its parent and then down to a file that exists, so the refusal
  // comes from leaving the folder and not from a missing file.
  const std::string outside = "../" + fs::relative(data_.path() / "outside.psd", work_.path().parent_path()).string();
  struct Case {
    std::string name;
    bool found;
  };
  // The length 11 keeps the NUL and the x after the nine characters of "art/a.psd"; cut at the
  // NUL, the name would match the real file.
  const Case cases[] = {
      {"art/a.psd", true},         {"  art/a.psd ", false} /* another name */,   {"art/missing.psd", false},
      {"art/folder.psd", false},   {"art/link.psd", false},  {"", false},
      {"art/../art/a.psd", false}, {outside, false},         {"/art/a.psd", false},
      {std::string("art/a.psd\0x", 11), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_drive_relative_path(work_.path(), c.name).has_value(), c.found) << c.name;
    EXPECT_EQ(orphan_file_exists(*state_, drive_, c.name), c.found) << c.name;
  }
  // The name exists on the known drive, so the unknown drive id alone makes this false.
  EXPECT_FALSE(orphan_file_exists(*state_, "drive-unknown", "art/a.psd"));
}

}  // namespace
}  // namespace kelvo::watch
