// Mounting, unmounting and status reports through the real dispatcher, on real folders.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include "base/json.h"

#include "drives/drive_registry.h"
#include "drives/portable_history_link.h"
#include "drives/remote_drive_client.h"
#include "support/commands_fixture.h"

namespace kelvo {
namespace {

using nlohmann::json;

class DriveMountCommands : public testing::CommandsTest {
 protected:
  // The data folder is made first because the registry keeps drives.json in it. The drive's own
  // folder is not made here, so a test that needs it to exist must create it.
  std::string add_local(const std::filesystem::path& folder) {
    std::filesystem::create_directories(root_.path());
    return ok("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"}, {"localMountPath", folder.string()}}}})["id"];
  }
  // Returns just the "meta" of the matching entries, in the order activity_list gives them.
  std::vector<json> activity(const std::string& kind) {
    std::vector<json> found;
    for (const json& item : ok("activity_list", json::object())) {
      if (item["kind"] == kind) found.push_back(item["meta"]);
    }
    return found;
  }
  // Reads drives.json from disk rather than asking a command, so a test can tell what was saved
  // from what was merely replied. An unknown id gives a JSON null.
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

  // The id is padded with spaces to show that the command trims it before looking the drive up.
  json mounted = ok("mount_drive", {{"id", " " + id + " "}});
  EXPECT_EQ(mounted["mounted"], true);
  EXPECT_EQ(mounted["systemMountPath"], folder.string());
  EXPECT_EQ(mounted["status"], "online");
  // The reply and the saved record must agree in full, timestamps included.
  EXPECT_EQ(stored(id), mounted);
  ASSERT_EQ(activity("drive.mount").size(), 1u);
  auto changes = activity("drive.status");
  ASSERT_EQ(changes.size(), 1u);
  // The whole object is compared, so a member added to this entry or left out of it fails here.
  // "offline" is the status the drive had from its creation.
  EXPECT_EQ(changes[0], (json{{"driveId", id}, {"driveName", "Work"}, {"driveType", "local"},
                              {"fromStatus", "offline"}, {"toStatus", "online"}, {"status", "online"},
                              {"reason", "mount_drive"}}));

  // Mounted again with nothing changed: only "drive.mount".
  ok("mount_drive", {{"id", id}});
  EXPECT_EQ(activity("drive.mount").size(), 2u);
  EXPECT_EQ(activity("drive.status").size(), 1u);

  // The folder goes: the probe's status, not "online".
  std::filesystem::remove_all(folder);
  // A failed probe does not fail the command: the mount still answers with a record, and the
  // change from "online" to "error" adds the second "drive.status" entry.
  EXPECT_EQ(ok("mount_drive", {{"id", id}})["status"], "error");
  EXPECT_EQ(activity("drive.status").size(), 2u);

  json unmounted = ok("unmount_drive", {{"id", id}});
  EXPECT_EQ(unmounted["mounted"], false);
  // Either form passes: the member may be absent or null, but it must not keep the path set by the
  // mount.
  EXPECT_FALSE(unmounted.contains("systemMountPath") && !unmounted["systemMountPath"].is_null());
  ASSERT_TRUE(unmounted.contains("finderSidebarRemoved"));
  EXPECT_TRUE(unmounted["finderSidebarRemoved"].is_null());
  // The sixteen members of a drive record plus finderSidebarRemoved, which is present even though
  // its value is null.
  EXPECT_EQ(unmounted.size(), 17u);
  EXPECT_EQ(activity("drive.unmount").size(), 1u);
}

TEST_F(DriveMountCommands, StatusReports) {
  std::string id = add_local(folders_.path() / "Work");
  // The status is trimmed and lower-cased before it is compared and saved, so "  OFFLINE " counts
  // as the "offline" the drive already has.
  json updated = ok("update_drive_status",
                    {{"id", id}, {"status", "  OFFLINE "}, {"reason", " "}, {"errorCode", nullptr}});
  EXPECT_EQ(updated["status"], "offline");
  // The drive was offline already: nothing is logged.
  EXPECT_TRUE(activity("drive.status").empty());

  // A real change is logged with its reason trimmed, " lost " becoming "lost", and with the error
  // code added to the entry.
  ok("update_drive_status", {{"id", id}, {"status", "error"}, {"reason", " lost "}, {"errorCode", "timeout"}});
  auto changes = activity("drive.status");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["fromStatus"], "offline");
  EXPECT_EQ(changes[0]["toStatus"], "error");
  EXPECT_EQ(changes[0]["reason"], "lost");
  EXPECT_EQ(changes[0]["errorCode"], "timeout");
  EXPECT_EQ(stored(id)["status"], "error");

  // Taken before the refused calls, so the comparison after the loop shows that none of them
  // touched the saved record.
  json before = stored(id);
  struct Case {
    json args;
    const char* code;
  };
  // In order: a status outside the known set, an id that is blank once trimmed, a reason of 8193
  // characters, and a well-formed id that no drive has. Just the last gives "drive_not_found"; the
  // others fail as input.
  const Case cases[] = {
      {{{"id", id}, {"status", "asleep"}, {"reason", nullptr}, {"errorCode", nullptr}}, "invalid_input"},
      {{{"id", " "}, {"status", "online"}, {"reason", nullptr}, {"errorCode", nullptr}}, "invalid_input"},
      {{{"id", id}, {"status", "online"}, {"reason", std::string(8193, 'r')}, {"errorCode", nullptr}},
       "invalid_input"},
      {{{"id", "drive_local_404"}, {"status", "online"}, {"reason", nullptr}, {"errorCode", nullptr}},
       "drive_not_found"},
  };
  // The arguments are cut to 80 characters in the failure message because one case carries the
  // 8193-character reason.
  for (const auto& c : cases) EXPECT_EQ(rejected("update_drive_status", c.args), c.code) << c.args.dump().substr(0, 80);
  EXPECT_EQ(stored(id), before);
  EXPECT_EQ(rejected("mount_drive", {{"id", "drive_local_404"}}), "drive_not_found");
  EXPECT_EQ(rejected("unmount_drive", {{"id", "drive_local_404"}}), "drive_not_found");
}

// Stands in for the WebDAV client: a fixed probe answer and search result, the calls kept.
class FakeRemoteClient final : public RemoteDriveClient {
 public:
  Status probe_connection(const Drive& drive, const std::optional<std::string>&) const override {
    probed.push_back(drive.id);
    return probe_answer;
  }
  Result<std::vector<DirectoryEntry>> search_drive(CredentialBackend&, const std::filesystem::path&, const Drive& drive,
                                                   const std::vector<std::string>& words) const override {
    searched.emplace_back(drive.id, words);
    return found;
  }
  IoStatus reset_listing(const std::filesystem::path&, const Drive&) const override { return {}; }
  IoStatus bootstrap_items(CredentialBackend&, const std::filesystem::path&, const Drive&, uint32_t,
                           const RemoteCrawlBounds&) const override {
    return {};
  }
  Status probe_answer;
  std::vector<DirectoryEntry> found;
  // The overridden methods are const, so the lists that record their calls must be mutable.
  mutable std::vector<std::string> probed;
  mutable std::vector<std::pair<std::string, std::vector<std::string>>> searched;
};

// Counts the history-location refreshes that mounting and unmounting ask for.
class CountingHistoryLink final : public PortableHistoryLink {
 public:
  bool history_folder_active(const std::filesystem::path&) const override { return true; }
  bool use_history_folder(const std::filesystem::path&, const std::filesystem::path&,
                          const std::optional<std::string>&) const override {
    return false;
  }
  IoStatus export_file_ids(const std::filesystem::path&, const std::filesystem::path&) const override { return {}; }
  IoStatus import_file_ids(const std::filesystem::path&, const std::filesystem::path&,
                           const std::string&) const override {
    return {};
  }
  void history_folder_refresh(const std::filesystem::path& root, const Services&) const override {
    refreshed.push_back(root);
  }
  mutable std::vector<std::filesystem::path> refreshed;
};

TEST_F(DriveMountCommands, TheProbeAndTheHistoryRefreshAreThoseOfTheServices) {
  // The test keeps its own shared pointers to both fakes so that it can read the recorded calls
  // after the commands have run. They are provided before the mount, which takes its probe and its
  // history link from the services.
  auto client = std::make_shared<FakeRemoteClient>();
  client->probe_answer = failure("path_not_found");
  auto link = std::make_shared<CountingHistoryLink>();
  env_.state->services->provide<RemoteDriveClient>(client);
  env_.state->services->provide<PortableHistoryLink>(link);
  const auto folder = folders_.path() / "Work";
  std::filesystem::create_directories(folder);
  std::string id = add_local(folder);

  // The folder exists, yet the client's answer decides.
  EXPECT_EQ(ok("mount_drive", {{"id", id}})["status"], "error");
  EXPECT_EQ(client->probed, std::vector<std::string>{id});
  ok("unmount_drive", {{"id", id}});
  // One refresh comes from the mount, although its probe failed, and one from the unmount. Both
  // are given the data folder, not the drive's folder.
  EXPECT_EQ(link->refreshed, (std::vector<std::filesystem::path>{root_.path(), root_.path()}));
}

TEST_F(DriveMountCommands, WithoutAClientAMountSetsNoStatus) {
  // A fresh set of services replaces the fixture's, keeping its credentials but having no remote
  // client provided. The swap comes before the first command so that the whole test runs on it.
  auto plain = make_default_services();
  plain->credentials = env_.state->services->credentials;
  env_.state->services = plain;
  const auto folder = folders_.path() / "Work";
  std::filesystem::create_directories(folder);
  std::string id = add_local(folder);

  json mounted = ok("mount_drive", {{"id", id}});
  EXPECT_EQ(mounted["mounted"], true);
  // Without a probe answer the drive is marked mounted but keeps the "offline" it was created
  // with; as the status did not change, no "drive.status" entry follows.
  EXPECT_EQ(mounted["status"], "offline");
  EXPECT_EQ(activity("drive.mount").size(), 1u);
  EXPECT_TRUE(activity("drive.status").empty());
}

TEST_F(DriveMountCommands, AMountedWebDavDriveIsSearchedByTheServicesClient) {
  auto client = std::make_shared<FakeRemoteClient>();
  // Given out of order on purpose: the reply must put folders before files, so "c" comes ahead of
  // "b.psd" although it sorts after it by name.
  client->found = {{"b.psd", "file", "x/b.psd"}, {"a", "folder", "a"}, {"c", "folder", "x/c"}};
  env_.state->services->provide<RemoteDriveClient>(client);
  std::string id = ok("add_drive", {{"newDrive", {{"name", "NAS"}, {"type", "webdav"},
                                                   {"serverUrl", "https://nas.example/dav"}}}})["id"];
  EXPECT_EQ(rejected("search_drive_directory", {{"driveId", id}, {"query", "a"}}), "drive_not_mounted");
  // Mounted through the registry rather than by the command, so this test does not depend on
  // mounting or its probe.
  ASSERT_TRUE(set_drive_mounted(root_.path(), id, true, std::nullopt).ok());

  json found = ok("search_drive_directory", {{"driveId", " " + id + " "}, {"query", "  Poster  PSD "}});
  EXPECT_EQ(found, json::parse(R"([{"name":"a","type":"folder","relativePath":"a"},)"
                               R"({"name":"c","type":"folder","relativePath":"x/c"},)"
                               R"({"name":"b.psd","type":"file","relativePath":"x/b.psd"}])"));
  using Search = std::pair<std::string, std::vector<std::string>>;
  // The query "  Poster  PSD " reaches the client as the lower-case words "poster" and "psd", with
  // no empty word from the double space. A single recorded call also shows that the search refused
  // before mounting did not get as far as the client.
  EXPECT_EQ(client->searched, (std::vector<Search>{{id, {"poster", "psd"}}}));
}

}  // namespace
}  // namespace kelvo
