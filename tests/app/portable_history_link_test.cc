// The portable workspaces over the program's history-location link: a workspace on a
// removable volume takes the history folder, and the stable file ids travel with it.
#include <gtest/gtest.h>
#include "base/json.h"

#include "app/program_services.h"
#include "drives/drive_registry.h"
#include "drives/portable_workspaces.h"
#include "history/location/history_folder_config.h"
#include "history/location/stable_file_ids.h"
#include "os/volumes/fake_volume_probe.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

using nlohmann::json;
using testing::put;
using testing::slurp;

// Each test gets two sibling folders in one temporary folder. The fake mount table places volume_
// on its own device and leaves root_ under the "/" entry, so the two count as different volumes
// though they share a disk.
class HistoryLocationLinkTest : public ::testing::Test {
 protected:
  HistoryLocationLinkTest()
      : volume_(tmp_.path() / "usb"),
        root_(tmp_.path() / "data"),
        probe_(std::make_shared<FakeVolumeProbe>("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                 "2 1 8:17 / " + volume_.string() + " rw - vfat /dev/sdb1 rw\n",
                                                 std::map<std::string, bool>{{"sda", false}, {"sdb", true}})) {
    std::filesystem::create_directories(volume_);
    std::filesystem::create_directories(root_);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(ensure_drives_file(root_).ok());
    services_.volumes = probe_;
    services_.provide<PortableHistoryLink>(make_history_location_link());
  }
  // Runs the two halves of adding a drive in order: the Drive that adopting gives back is what the
  // after-add step is handed.
  Drive add_local(const std::filesystem::path& folder, std::optional<std::string> bookmark = std::nullopt) {
    NewDrive d;
    d.name = "Acme";
    d.type = "local";
    d.local_mount_path = folder.string();
    d.local_bookmark = std::move(bookmark);
    Drive drive = portable_workspace_adopt(root_, services_, validate_new_drive(d).value()).value();
    portable_workspace_after_add(root_, services_, drive);
    return drive;
  }

  // Declared first because members are initialised in declaration order: both paths are built from
  // tmp_, and probe_ reads volume_.
  testing::TempFolder tmp_;
  std::filesystem::path volume_;
  std::filesystem::path root_;
  std::shared_ptr<FakeVolumeProbe> probe_;
  Services services_;
};

TEST_F(HistoryLocationLinkTest, AWorkspaceOffTheSystemVolumeTakesTheHistoryOnce) {
  std::filesystem::create_directories(volume_ / "Work");
  // The spaces around the bookmark must be gone from the saved record, which is compared with "bm"
  // below.
  add_local(volume_ / "Work", "  bm  ");
  auto config = history::load_history_folder_config(root_);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->storage_kind, "customPath");
  EXPECT_EQ(config->path, (volume_ / "Work/.kelvo/History").string());
  EXPECT_EQ(config->bookmark, "bm");
  EXPECT_TRUE(std::filesystem::is_regular_file(volume_ / "Work/.kelvo/cloud_history_file_ids.json"));

  // A history folder in force stays where it is.
  std::string saved = slurp(root_ / "Metadata/history_folder.json");
  std::filesystem::create_directories(volume_ / "Other");
  add_local(volume_ / "Other");
  EXPECT_EQ(slurp(root_ / "Metadata/history_folder.json"), saved);
}

TEST_F(HistoryLocationLinkTest, StableFileIdsTravelWithTheFolder) {
  // The key is drive id, NUL, relative path. The NUL is appended as a char, since a plain C string
  // literal would be cut off at it.
  const std::string key_a = std::string("drive_local_1") + '\0' + "a.psd";
  const std::string key_b = std::string("drive_local_1") + '\0' + "b.psd";
  // The data root knows a.psd before the workspace is adopted, so the copy on the volume conflicts
  // with it on that key.
  ASSERT_TRUE(history::save_cloud_history_file_ids(root_, {{key_a, "id-a"}}).ok());
  json copy = json::object();
  copy[key_a] = "other-id";
  copy[key_b] = "id-b";
  copy["no separator"] = "dropped";
  put(volume_ / "Work/.kelvo/cloud_history_file_ids.json", copy.dump());
  put(volume_ / "Work/.kelvo/workspace.json",
      json{{"workspaceId", "0b6f1c2e-8a7d-4c1e-9f3a-2d5b6c7e8f90"}, {"driveId", "drive_local_1"}, {"name", "Acme"},
           {"createdAtMs", 1}, {"updatedAtMs", 2}}
          .dump());

  NewDrive d;
  d.name = "Acme";
  d.type = "local";
  d.local_mount_path = (volume_ / "Work").string();
  // Only the adopting half runs here, so the merged ids must come from it and not from the
  // after-add step.
  ASSERT_TRUE(portable_workspace_adopt(root_, services_, validate_new_drive(d).value()).ok());
  // For a.psd the root's "id-a" wins over the copy's "other-id"; b.psd, known only to the copy, is
  // added; the key without a NUL is left out.
  EXPECT_EQ(history::load_cloud_history_file_ids(root_),
            (history::CloudHistoryFileIds{{key_a, "id-a"}, {key_b, "id-b"}}));
}

}  // namespace
}  // namespace kelvo
