// "test_connection" as the interface runs it, through kelvo-invoke: each call a process
// of its own on one data folder, the drive passwords in a private Secret Service that
// both the registering and the testing process reach, the drive's server a real
// Apache WebDAV server on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "drives/drive_registry.h"
#include "activity/activity_log.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/secret_service_session.h"
#include "support/apache_server.h"

namespace kelvo {
namespace {

using kelvo::testing::ApacheServer;

using testing::ProcessRun;
using testing::slurp;

// A loopback address where nothing listens: a port this process keeps bound without
// listening, so connections are refused and no other test can take the port.
std::string closed_port_url() {
  static const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  static const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  EXPECT_TRUE(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/dav/";
}

class ConnectionCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
    if (server_) server_->make_remote_folder("Probe Folder");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
    testing::require_keyring_bus(bus_address_);
  }

  // One kelvo-invoke run on this test's data folder. Without `keyring` its session
  // bus leads nowhere, as on a desktop where no Secret Service runs.
  ProcessRun invoke(std::vector<std::string> args, bool keyring = true) {
    args.insert(args.begin(), KELVO_INVOKE_PATH);
    return testing::run_process(
        std::move(args),
        {"XDG_DATA_HOME=" + (home_.path() / "data").string(), "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
         "XDG_RUNTIME_DIR=" + home_.path().string(), "HOME=" + home_.path().string(),
         "DBUS_SESSION_BUS_ADDRESS=" + (keyring ? bus_address_ : "unix:path=" + (home_.path() / "no-bus").string())},
        home_.path());
  }

  std::filesystem::path data_root() const { return home_.path() / "data" / "app.kelvo.desktop" / "KELVO"; }

  // Registers a drive through add_drive (its password, when given, into the keyring).
  std::string add_drive(const nlohmann::json& new_drive) {
    ProcessRun added = invoke({"add_drive", nlohmann::json{{"newDrive", new_drive}}.dump()});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    return added.exit_code == 0 ? nlohmann::json::parse(added.out)["id"].get<std::string>() : "";
  }

  nlohmann::json webdav_drive(const std::string& name, const std::optional<std::string>& password,
                              const std::string& mount_point = "Probe Folder") const {
    nlohmann::json d = {{"name", name},
                        {"type", "webdav"},
                        {"serverUrl", server_->dav_url()},
                        {"username", ApacheServer::kUser},
                        {"mountPoint", mount_point}};
    if (password) d["password"] = *password;
    return d;
  }

  Drive stored_drive(const std::string& id) {
    auto found = find_drive(data_root(), id);
    EXPECT_TRUE(found.ok() && found->has_value()) << id;
    return found.ok() && found->has_value() ? **found : Drive{};
  }

  std::vector<ActivityItem> activity() {
    auto items = activity_log_list(data_root(), 600);
    EXPECT_TRUE(items.ok());
    return items.ok() ? *items : std::vector<ActivityItem>{};
  }
  // The kinds of the entries about drive `id`, sorted: entries made in the same
  // millisecond keep the order they were appended in, after older ones of that
  // millisecond, so the log's order alone does not tell which came last.
  std::vector<std::string> kinds_for(const std::string& id) {
    std::vector<std::string> kinds;
    for (const auto& item : activity()) {
      if (item.meta.is_object() && item.meta.value("driveId", "") == id) kinds.push_back(item.kind);
    }
    std::sort(kinds.begin(), kinds.end());
    return kinds;
  }
  // The newest entry of `kind` about drive `id` (null meta when there is none).
  nlohmann::json meta_of(const std::string& id, const std::string& kind) {
    for (const auto& item : activity()) {
      if (item.kind == kind && item.meta.is_object() && item.meta.value("driveId", "") == id) return item.meta;
    }
    return nullptr;
  }

  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
  std::string bus_address_;
  testing::TempFolder home_;
};

TEST_F(ConnectionCommandTest, AReachableDriveGoesOnlineAndIsLogged) {
  const std::string id = add_drive(webdav_drive("Studio NAS", ApacheServer::kPassword));
  ASSERT_FALSE(id.empty());
  const Drive before = stored_drive(id);
  ASSERT_EQ(before.status, "offline");

  ProcessRun tested = invoke({"test_connection", nlohmann::json{{"id", " " + id + " "}}.dump()});
  ASSERT_EQ(tested.exit_code, 0) << tested.err;
  EXPECT_EQ(tested.out, "{\"ok\":true,\"status\":\"online\",\"errorCode\":null}\n");
  const Drive online = stored_drive(id);
  EXPECT_EQ(online.status, "online");
  EXPECT_GE(online.updated_at_ms, before.updated_at_ms);

  EXPECT_EQ(kinds_for(id), (std::vector<std::string>{"drive.add", "drive.status", "drive.test.ok"}));
  EXPECT_EQ(meta_of(id, "drive.test.ok"), meta_of(id, "drive.status"));
  EXPECT_EQ(meta_of(id, "drive.test.ok").dump(), R"({"driveId":")" + id +
                                      R"(","driveName":"Studio NAS","driveType":"webdav","errorCode":null,)"
                                      R"("fromStatus":"offline","reason":"test_connection","status":"online",)"
                                      R"("toStatus":"online"})");

  // Tested again while reachable: the status is stored afresh, only the test is logged.
  ProcessRun again = invoke({"test_connection", nlohmann::json{{"id", id}}.dump()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, tested.out);
  EXPECT_GT(stored_drive(id).updated_at_ms, online.updated_at_ms);
  EXPECT_EQ(kinds_for(id),
            (std::vector<std::string>{"drive.add", "drive.status", "drive.test.ok", "drive.test.ok"}));
  EXPECT_EQ(meta_of(id, "drive.test.ok")["fromStatus"], "online");
}

TEST_F(ConnectionCommandTest, EachFailureIsAnAnswerWithItsStatus) {
  const auto folder = home_.path() / "Local Work";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* label;
    nlohmann::json new_drive;
    bool keyring;
    std::string reply;
  };
  nlohmann::json down = webdav_drive("Down", "pw");
  down["serverUrl"] = closed_port_url();
  const std::vector<Case> cases = {
      {"wrong password", webdav_drive("Wrong", "not the password"), true,
       R"({"ok":false,"status":"error","errorCode":"auth_failed"})"},
      {"no password", webdav_drive("Bare", std::nullopt), true,
       R"({"ok":false,"status":"error","errorCode":"missing_password"})"},
      {"missing folder", webdav_drive("Gone", ApacheServer::kPassword, "No Such Folder"), true,
       R"({"ok":false,"status":"error","errorCode":"path_not_found"})"},
      {"server down", down, true, R"({"ok":false,"status":"offline","errorCode":"connection_failed"})"},
      {"no keyring", webdav_drive("Locked", std::nullopt), false,
       R"({"ok":false,"status":"error","errorCode":"keychain_error"})"},
      // A local drive needs no password, so it is tested where no keyring runs.
      {"local without keyring", {{"name", "Desk"}, {"type", "local"}, {"localMountPath", folder.string()}}, false,
       R"({"ok":true,"status":"online","errorCode":null})"},
      {"s3", {{"name", "Bucket"}, {"type", "s3"}, {"serverUrl", "https://s3.example.invalid"}}, true,
       R"({"ok":false,"status":"offline","errorCode":"not_supported"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = add_drive(c.new_drive);
    ASSERT_FALSE(id.empty());
    ProcessRun tested = invoke({"test_connection", nlohmann::json{{"id", id}}.dump()}, c.keyring);
    ASSERT_EQ(tested.exit_code, 0) << tested.err;
    EXPECT_EQ(tested.out, c.reply + "\n");
    EXPECT_EQ(tested.err.find(ApacheServer::kPassword), std::string::npos);
    auto reply = nlohmann::json::parse(tested.out);
    EXPECT_EQ(stored_drive(id).status, reply["status"]);
    const std::string outcome = reply["ok"].get<bool>() ? "drive.test.ok" : "drive.test.fail";
    EXPECT_EQ(meta_of(id, outcome)["errorCode"], reply["errorCode"]);
    // Every drive starts "offline": only a new status is logged as a change.
    std::vector<std::string> expected = {"drive.add", outcome};
    if (reply["status"] != "offline") expected.push_back("drive.status");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kinds_for(id), expected);
  }
}

TEST_F(ConnectionCommandTest, AnIdThatNamesNoDriveChangesNothing) {
  const std::string id = add_drive(webdav_drive("Kept", ApacheServer::kPassword));
  ASSERT_FALSE(id.empty());
  const std::string drives_before = slurp(data_root() / "drives.json");
  const size_t items_before = activity().size();

  ProcessRun blank = invoke({"test_connection", R"({"id":" \t"})"});
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "invalid_input\n");
  ProcessRun unknown = invoke({"test_connection", nlohmann::json{{"id", id + "x"}}.dump()});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "drive_not_found\n");

  EXPECT_EQ(slurp(data_root() / "drives.json"), drives_before);
  EXPECT_EQ(activity().size(), items_before);
}

// A drive added with a wrong password gets the right one: a wrong new password is
// tried and refused with nothing stored (the old one stays, the status is untouched), the
// right one is tried, stored in the keyring and the drive goes online; the password is in
// no output, log or file of the data folder.
TEST_F(ConnectionCommandTest, APasswordIsChangedOnlyWhenTheDriveCanBeReachedWithIt) {
  const std::string id = add_drive(webdav_drive("Studio NAS", "the old wrong one"));
  ASSERT_FALSE(id.empty());
  ProcessRun failed_test = invoke({"test_connection", nlohmann::json{{"id", id}}.dump()});
  ASSERT_EQ(failed_test.exit_code, 0) << failed_test.err;
  ASSERT_EQ(stored_drive(id).status, "error");
  const size_t entries_before = activity().size();

  ProcessRun wrong = invoke({"change_drive_password", nlohmann::json{{"id", id}, {"password", "still wrong"}}.dump()});
  ASSERT_EQ(wrong.exit_code, 0) << wrong.err;
  EXPECT_EQ(wrong.out, "{\"ok\":false,\"status\":\"error\",\"errorCode\":\"auth_failed\"}\n");
  EXPECT_EQ(activity().size(), entries_before);
  ProcessRun still_old = invoke({"test_connection", nlohmann::json{{"id", id}}.dump()});
  EXPECT_EQ(nlohmann::json::parse(still_old.out)["errorCode"], "auth_failed") << "the old password stays";

  const std::string right = std::string("  ") + ApacheServer::kPassword + "  ";
  ProcessRun changed = invoke({"change_drive_password", nlohmann::json{{"id", id}, {"password", right}}.dump()});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_EQ(changed.out, "{\"ok\":true,\"status\":\"online\",\"errorCode\":null}\n");
  EXPECT_EQ(stored_drive(id).status, "online");
  EXPECT_EQ(meta_of(id, "drive.test.ok")["reason"], "change_password");
  // Stored (trimmed): the next test finds it.
  ProcessRun tested = invoke({"test_connection", nlohmann::json{{"id", id}}.dump()});
  EXPECT_EQ(tested.out, "{\"ok\":true,\"status\":\"online\",\"errorCode\":null}\n");

  for (const ProcessRun* run : {&wrong, &changed, &tested}) {
    EXPECT_EQ(run->out.find(ApacheServer::kPassword), std::string::npos);
    EXPECT_EQ(run->err.find(ApacheServer::kPassword), std::string::npos);
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(slurp(entry.path()).find(ApacheServer::kPassword), std::string::npos) << entry.path();
  }
}

TEST_F(ConnectionCommandTest, APasswordChangeRefusesWhatCannotBeTried) {
  const auto folder = home_.path() / "Local Work";
  std::filesystem::create_directories(folder);
  const std::string local = add_drive({{"name", "Desk"}, {"type", "local"}, {"localMountPath", folder.string()}});
  const std::string dav = add_drive(webdav_drive("Studio NAS", ApacheServer::kPassword));
  struct Case {
    const char* label;
    std::string id;
    std::string password;
    std::string code;
  };
  const Case cases[] = {
      {"blank", dav, "   ", "missing_password"},
      {"too long", dav, std::string(8193, 'x'), "invalid_input"},
      {"a local folder", local, "pw", "invalid_drive_type"},
      {"no such drive", dav + "x", "pw", "drive_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessRun run = invoke({"change_drive_password", nlohmann::json{{"id", c.id}, {"password", c.password}}.dump()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.code + "\n");
  }
  ProcessRun tested = invoke({"test_connection", nlohmann::json{{"id", dav}}.dump()});
  EXPECT_EQ(nlohmann::json::parse(tested.out)["ok"], true) << "the stored password is untouched";
}

}  // namespace
}  // namespace kelvo
