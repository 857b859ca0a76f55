// Mounting, unmounting and status reports through the real dispatcher, on real folders.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/commands_fixture.h"

namespace kelvo {
namespace {

using nlohmann::json;

class DriveMountCommands : public testing::CommandsTest {
 protected:
  std::string add_local(const std::filesystem::path& folder) {
    std::filesystem::create_directories(root_.path());
    return ok("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"}, {"localMountPath", folder.string()}}}})["id"];
  }
  std::vector<json> activity(const std::string& kind) {
    std::vector<json> found;
    for (const json& item : ok("activity_list", json::object())) {
      if (item["kind"] == kind) found.push_back(item["meta"]);
    }
    return found;
  }
  json stored(const std::string& id) {
    std::ifstream in(root_.path() / "drives.json");
    std::stringstream text;
    text << in.rdbuf();
    const json file = json::parse(text.str());
    for (const json& d : file["drives"]) {
      if (d["id"] == id) return d;
    }
    return nullptr;
  }
  testing::TempFolder folders_;
};

TEST_F(DriveMountCommands, MountingALocalDriveProbesItsFolder) {
  const auto folder = folders_.path() / "Work";
  std::filesystem::create_directories(folder);
  std::string id = add_local(folder);

  json mounted = ok("mount_drive", {{"id", " " + id + " "}});
  EXPECT_EQ(mounted["mounted"], true);
  EXPECT_EQ(mounted["systemMountPath"], folder.string());
  EXPECT_EQ(mounted["status"], "online");
  EXPECT_EQ(stored(id), mounted);
  ASSERT_EQ(activity("drive.mount").size(), 1u);
  auto changes = activity("drive.status");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (json{{"driveId", id}, {"driveName", "Work"}, {"driveType", "local"},
                              {"fromStatus", "offline"}, {"toStatus", "online"}, {"status", "online"},
                              {"reason", "mount_drive"}}));

  // Mounted again with nothing changed: only "drive.mount".
  ok("mount_drive", {{"id", id}});
  EXPECT_EQ(activity("drive.mount").size(), 2u);
  EXPECT_EQ(activity("drive.status").size(), 1u);

  // The folder goes: the probe's status, not "online".
  std::filesystem::remove_all(folder);
  EXPECT_EQ(ok("mount_drive", {{"id", id}})["status"], "error");
  EXPECT_EQ(activity("drive.status").size(), 2u);

  json unmounted = ok("unmount_drive", {{"id", id}});
  EXPECT_EQ(unmounted["mounted"], false);
  EXPECT_FALSE(unmounted.contains("systemMountPath") && !unmounted["systemMountPath"].is_null());
  ASSERT_TRUE(unmounted.contains("finderSidebarRemoved"));
  EXPECT_TRUE(unmounted["finderSidebarRemoved"].is_null());
  EXPECT_EQ(unmounted.size(), 17u);
  EXPECT_EQ(activity("drive.unmount").size(), 1u);
}

TEST_F(DriveMountCommands, WebDavMountsAreNotAvailableYet) {
  std::string id = ok("add_drive", {{"newDrive", {{"name", "NAS"}, {"type", "webdav"},
                                                   {"serverUrl", "https://nas.example/dav"}}}})["id"];
  json before = stored(id);
  EXPECT_EQ(rejected("mount_drive", {{"id", id}}), "not_supported");
  EXPECT_EQ(stored(id), before);
  EXPECT_TRUE(activity("drive.mount").empty());
}

TEST_F(DriveMountCommands, StatusReports) {
  std::string id = add_local(folders_.path() / "Work");
  json updated = ok("update_drive_status",
                    {{"id", id}, {"status", "  OFFLINE "}, {"reason", " "}, {"errorCode", nullptr}});
  EXPECT_EQ(updated["status"], "offline");
  // The drive was offline already: nothing is logged.
  EXPECT_TRUE(activity("drive.status").empty());

  ok("update_drive_status", {{"id", id}, {"status", "error"}, {"reason", " lost "}, {"errorCode", "timeout"}});
  auto changes = activity("drive.status");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["fromStatus"], "offline");
  EXPECT_EQ(changes[0]["toStatus"], "error");
  EXPECT_EQ(changes[0]["reason"], "lost");
  EXPECT_EQ(changes[0]["errorCode"], "timeout");
  EXPECT_EQ(stored(id)["status"], "error");

  json before = stored(id);
  struct Case {
    json args;
    const char* code;
  };
  const Case cases[] = {
      {{{"id", id}, {"status", "asleep"}, {"reason", nullptr}, {"errorCode", nullptr}}, "invalid_input"},
      {{{"id", " "}, {"status", "online"}, {"reason", nullptr}, {"errorCode", nullptr}}, "invalid_input"},
      {{{"id", id}, {"status", "online"}, {"reason", std::string(8193, 'r')}, {"errorCode", nullptr}},
       "invalid_input"},
      {{{"id", "drive_local_404"}, {"status", "online"}, {"reason", nullptr}, {"errorCode", nullptr}},
       "drive_not_found"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected("update_drive_status", c.args), c.code) << c.args.dump().substr(0, 80);
  EXPECT_EQ(stored(id), before);
  EXPECT_EQ(rejected("mount_drive", {{"id", "drive_local_404"}}), "drive_not_found");
  EXPECT_EQ(rejected("unmount_drive", {{"id", "drive_local_404"}}), "drive_not_found");
}

}  // namespace
}  // namespace kelvo
