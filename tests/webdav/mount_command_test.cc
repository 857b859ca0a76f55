// Mounting, status reports and unmounting of a WebDAV drive as the interface runs
// them, through kelvo-invoke: each call a process of its own on one data folder, the
// drive's password in a private Secret Service, its server a real Apache WebDAV server
// on loopback holding a tree four levels deep.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "activity/activity_log.h"
#include "drives/drive_registry.h"
#include "support/process_run.h"
#include "support/secret_service_session.h"
#include "support/temp_folder.h"
#include "support/apache_server.h"
#include "webdav/items/item_store.h"

namespace kelvo {
namespace {

using kelvo::testing::ApacheServer;
using kelvo::testing::ProcessRun;

// The Apache server is shared by the whole suite, while each test gets its own home folder, and
// with it an empty drive list and activity log. Commands run as child processes; the helpers then
// read the files they left behind.
class MountInvokeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The raw pointer takes ownership here and TearDownTestSuite deletes it. A failed start is
    // only remembered, so that SetUp can report the reason in each test.
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
    if (server_) {
      server_->put_remote_file("Mount Tree/Poster.psd", "layers");
      server_->put_remote_file("Mount Tree/Shoots/Day 1/raw.cr3", "raw");
      server_->put_remote_file("Mount Tree/Shoots/Day 1/Picks/best.jpg", "jpg");
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
    // unchecked.
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
    testing::require_keyring_bus(bus_address_);
  }

  ProcessRun invoke(const std::string& name, const nlohmann::json& args) {
    // HOME and the XDG folders all lie inside home_, so successive calls find each other's files
    // and stay away from the user's own. data_root() and sync_root() must match the paths that
    // follow from these variables.
    return testing::run_process(
        {KELVO_INVOKE_PATH, name, args.dump()},
        {"XDG_DATA_HOME=" + (home_.path() / "data").string(), "XDG_STATE_HOME=" + (home_.path() / "state").string(),
         "XDG_CONFIG_HOME=" + (home_.path() / "config").string(), "XDG_RUNTIME_DIR=" + home_.path().string(),
         "HOME=" + home_.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address_},
        home_.path());
  }
  std::filesystem::path data_root() const { return home_.path() / "data" / "app.kelvo.desktop" / "KELVO"; }
  // Standard error without the placeholder drive's "seed manifest files=" lines.
  static std::string without_reseed_lines(const std::string& err) {
    std::string out;
    size_t start = 0;
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      // A last line without a newline is kept whole: for "a\nbc" the second round has start 2 and
      // end 3, takes "bc" and leaves the loop with start 4.
      if (end == std::string::npos) end = err.size() - 1;
      const std::string line = err.substr(start, end - start + 1);
      if (!line.starts_with("[windows_cloud_files] seed manifest files=")) out += line;
      start = end + 1;
    }
    return out;
  }
  std::string sync_root() const {
    return (home_.path() / "state" / "app.kelvo.desktop" / "KELVO" / "CloudFiles" / "SyncRoot").string();
  }

  // Returns the new drive's id, or "" when the command failed. Google Test's fatal assertions need
  // a void function, so callers assert on the id themselves. The drive is rooted at "Mount Tree",
  // which is why stored paths start below that folder.
  std::string add_webdav(const std::string& name, const std::optional<std::string>& password) {
    nlohmann::json d = {{"name", name},
                        {"type", "webdav"},
                        {"serverUrl", server_->dav_url()},
                        {"username", ApacheServer::kUser},
                        {"mountPoint", "Mount Tree"}};
    // Without a password the key is left out altogether, not sent as null.
    if (password) d["password"] = *password;
    ProcessRun added = invoke("add_drive", {{"newDrive", d}});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    return added.exit_code == 0 ? nlohmann::json::parse(added.out)["id"].get<std::string>() : "";
  }
  // The paths the drive's item store holds.
  std::set<std::string> stored_paths(const std::string& id) const {
    std::set<std::string> paths;
    auto map = webdav::items_store_load_domain(data_root(), id);
    // A store that cannot be read is reported here and then yields an empty set.
    EXPECT_TRUE(map.ok());
    if (map.ok()) {
      for (const auto& [item_id, record] : *map) paths.insert(record.path.value_or(""));
    }
    return paths;
  }
  // The raw text, so that a test can compare the file byte for byte as well as parse it.
  std::string drives_file() const { return testing::slurp(data_root() / "drives.json"); }
  // The entries about drive `id`, newest first.
  std::vector<ActivityItem> entries_for(const std::string& id) {
    auto items = activity_log_list(data_root(), 600);
    EXPECT_TRUE(items.ok());
    std::vector<ActivityItem> found;
    for (const auto& item : items.ok() ? *items : std::vector<ActivityItem>{}) {
      // value() throws on JSON that is not an object, so entries with other metadata are passed
      // over first.
      if (item.meta.is_object() && item.meta.value("driveId", "") == id) found.push_back(item);
    }
    return found;
  }
  // Sorting makes the comparison independent of the log's order; duplicates stay, so an entry
  // logged twice is noticed.
  std::vector<std::string> sorted_kinds_for(const std::string& id) {
    std::vector<std::string> kinds;
    for (const auto& item : entries_for(id)) kinds.push_back(item.kind);
    std::sort(kinds.begin(), kinds.end());
    return kinds;
  }
  // The first match is the newest entry of that kind. With no match the result is JSON null, which
  // fails a comparison with expected metadata instead of ending the test.
  nlohmann::json meta_of(const std::string& id, const std::string& kind) {
    for (const auto& item : entries_for(id)) {
      if (item.kind == kind) return item.meta;
    }
    return nullptr;
  }

  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
  std::string bus_address_;
  testing::TempFolder home_;
};

TEST_F(MountInvokeTest, MountStatusAndUnmountOfAWebDavDrive) {
  const std::string id = add_webdav("Studio NAS", ApacheServer::kPassword);
  ASSERT_FALSE(id.empty());

  // The padded id shows that the command trims it before looking the drive up.
  ProcessRun mounted = invoke("mount_drive", {{"id", " " + id + " "}});
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  // No event: the history location does not lie on this drive. The placeholder
  // drive's reseeds say how many items they wrote, and nothing else is said.
  EXPECT_EQ(without_reseed_lines(mounted.err), "");
  const nlohmann::json drive = nlohmann::json::parse(mounted.out);
  EXPECT_EQ(drive["mounted"], true);
  // The drive's own folder in the sync root.
  EXPECT_EQ(drive["systemMountPath"], sync_root() + "/Studio NAS");
  // Mounting alone does not make the drive "online"; the status report further down does.
  EXPECT_EQ(drive["status"], "offline");
  // The answer must equal the stored record. Index 0 is enough because this test adds a single
  // drive.
  EXPECT_EQ(nlohmann::json::parse(drives_file())["drives"][0], drive);
  EXPECT_EQ(meta_of(id, "drive.mount"),
            (nlohmann::json{{"driveId", id}, {"driveName", "Studio NAS"}, {"driveType", "webdav"}}));
  EXPECT_EQ(sorted_kinds_for(id), (std::vector<std::string>{"drive.add", "drive.mount"}));
  // The mount listed the tree three levels deep into the drive's item store (the
  // background listing may have gone deeper before the run ended).
  const std::set<std::string> listed = stored_paths(id);
  // Levels count from the mount point: "/Shoots" is the first, "/Shoots/Day 1" the second,
  // "/Shoots/Day 1/Picks" the third. best.jpg, on the fourth, is not checked because its presence
  // depends on timing.
  for (const char* path : {"/Poster.psd", "/Shoots", "/Shoots/Day 1", "/Shoots/Day 1/raw.cr3", "/Shoots/Day 1/Picks"}) {
    EXPECT_TRUE(listed.contains(path)) << path << " in " << ::testing::PrintToString(listed);
  }

  // The padded upper-case status must come out as "online", and the blank error code as null in
  // the log entry.
  ProcessRun status = invoke("update_drive_status",
                             {{"id", id}, {"status", " ONLINE "}, {"reason", "listing"}, {"errorCode", " "}});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(nlohmann::json::parse(status.out)["status"], "online");
  // nlohmann::json sorts object keys, so the dumped text is stable and can be compared as a whole,
  // the explicit null included.
  EXPECT_EQ(meta_of(id, "drive.status").dump(),
            R"({"driveId":")" + id + R"(","driveName":"Studio NAS","driveType":"webdav","errorCode":null,)"
                R"("fromStatus":"offline","reason":"listing","status":"online","toStatus":"online"})");

  ProcessRun unmounted = invoke("unmount_drive", {{"id", id}});
  ASSERT_EQ(unmounted.exit_code, 0) << unmounted.err;
  EXPECT_EQ(unmounted.err, "");
  nlohmann::json record = nlohmann::json::parse(unmounted.out);
  // This has to come before the lookup: operator[] on a non-const object inserts null for a
  // missing key, and the null check below would then pass without the field.
  ASSERT_TRUE(record.contains("finderSidebarRemoved"));
  EXPECT_TRUE(record["finderSidebarRemoved"].is_null());
  // The field belongs to the answer only, so it is removed before the comparison with the stored
  // record.
  record.erase("finderSidebarRemoved");
  EXPECT_EQ(record, nlohmann::json::parse(drives_file())["drives"][0]);
  EXPECT_EQ(record["mounted"], false);
  EXPECT_TRUE(record["systemMountPath"].is_null());
  // The reported status outlives the unmount; only the mount fields are reset.
  EXPECT_EQ(record["status"], "online");
  // Two missing entries would be equal as null, but the mount metadata was checked above and the
  // list of kinds below requires both.
  EXPECT_EQ(meta_of(id, "drive.unmount"), meta_of(id, "drive.mount"));
  EXPECT_EQ(sorted_kinds_for(id),
            (std::vector<std::string>{"drive.add", "drive.mount", "drive.status", "drive.unmount"}));
  // Unmounting keeps what was listed.
  EXPECT_EQ(stored_paths(id), listed);
}

// The cases share one home folder, so drives pile up from case to case and each check picks its
// drive by id.
TEST_F(MountInvokeTest, MountAnswers) {
  struct Case {
    const char* label;
    std::optional<std::string> password;
    std::string stored_url;  // "" keeps the fixture's address
    int exit_code;
    std::string answer;      // the rejection's code, or "mounted"
  };
  const std::vector<Case> cases = {
      // The listing fails without its password; the drive mounts all the same.
      {"no password", std::nullopt, "", 0, "mounted"},
      // The password would travel in the clear: refused before anything is sent.
      {"plain http to another machine", ApacheServer::kPassword, "http://nas.example.invalid/dav/", 1,
       "insecure_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = add_webdav(c.label, c.password);
    ASSERT_FALSE(id.empty());
    if (!c.stored_url.empty()) {
      // add_webdav() always stores the fixture's address, so another one is written straight into
      // the file between two commands.
      nlohmann::json file = nlohmann::json::parse(drives_file());
      for (auto& d : file["drives"]) {
        if (d["id"] == id) d["serverUrl"] = c.stored_url;
      }
      // The temporary stream is flushed and closed at the end of this statement, so the next read
      // sees the complete file.
      std::ofstream(data_root() / "drives.json") << file.dump(2);
    }
    // Taken after the edit, so that it shows only what the mount itself changes.
    const std::string before = drives_file();
    ProcessRun run = invoke("mount_drive", {{"id", id}});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code != 0) {
      EXPECT_EQ(run.err, c.answer + "\n");
      // A refused mount leaves the drive file untouched and logs nothing beyond the earlier add.
      EXPECT_EQ(drives_file(), before);
      EXPECT_EQ(sorted_kinds_for(id), (std::vector<std::string>{"drive.add"}));
      continue;
    }
    EXPECT_EQ(without_reseed_lines(run.err), "");
    auto stored = find_drive(data_root(), id);
    // Fatal, because the lines below dereference both the result and the optional inside it.
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ((*stored)->mounted, true);
    // The label doubles as the drive's name, which names its folder in the sync root.
    EXPECT_EQ((*stored)->system_mount_path, sync_root() + "/" + c.label);
    EXPECT_EQ(sorted_kinds_for(id), (std::vector<std::string>{"drive.add", "drive.mount"}));
  }
  // A blank id is rejected as input, while a well-formed but unknown one gets as far as the
  // lookup; mount and unmount must give the same code for each.
  for (const auto& [args, code] : std::vector<std::pair<nlohmann::json, std::string>>{
           {{{"id", " "}}, "invalid_input"}, {{{"id", "drive_webdav_1"}}, "drive_not_found"}}) {
    ProcessRun run = invoke("mount_drive", args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, code + "\n");
    ProcessRun off = invoke("unmount_drive", args);
    EXPECT_EQ(off.err, code + "\n");
  }
}

}  // namespace
}  // namespace kelvo
