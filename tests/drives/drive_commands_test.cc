#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/commands_fixture.h"
#include "support/temp_folder.h"
#include "os/credentials/credential_backend.h"
#include "os/credentials/memory_credential_backend.h"
#include "os/volumes/fake_volume_probe.h"

namespace kelvo {
namespace {

using nlohmann::json;

class DriveCommands : public testing::CommandsTest {
 protected:
  void SetUp() override { env_.state->services->credentials = store_; }

  json drives_file() {
    std::ifstream in(root_.path() / "drives.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }
  std::vector<std::string> activity_kinds() {
    std::vector<std::string> kinds;
    for (const json& item : ok("activity_list", json::object())) kinds.push_back(item["kind"]);
    return kinds;
  }
  std::optional<std::string> password_of(const std::string& id) {
    return store_->peek("KELVO", "drive:" + id);
  }

  json local_drive(const std::string& name, const std::string& path) {
    return {{"newDrive", {{"name", name}, {"type", "LOCAL"}, {"localMountPath", path}}}};
  }

  std::shared_ptr<MemoryCredentialBackend> store_ = std::make_shared<MemoryCredentialBackend>();
};

TEST_F(DriveCommands, AddListUpdateAndRemoveALocalDrive) {
  EXPECT_EQ(ok("get_drives", json::object()), json::array());

  json added = ok("add_drive", local_drive("  Work  ", " /home/me/Work "));
  std::string id = added["id"];
  EXPECT_TRUE(id.starts_with("drive_local_")) << id;
  EXPECT_EQ(added["name"], "Work");
  EXPECT_EQ(added["type"], "local");
  EXPECT_EQ(added["localMountPath"], "/home/me/Work");
  EXPECT_EQ(added["status"], "offline");

  json file = drives_file();
  ASSERT_EQ(file["drives"].size(), 1u);
  EXPECT_EQ(file["drives"][0], added);
  EXPECT_EQ(ok("get_drives", json::object()), json::array({added}));

  // The positional form of the patch; webdavUsage may be left out.
  json updated = ok("update_drive", {{"id", " " + id + " "},
                                     {"patch", {"Clients", "local", nullptr, nullptr, nullptr, nullptr,
                                                "/home/me/Clients", "bookmark-1"}}});
  EXPECT_EQ(updated["id"], id);
  EXPECT_EQ(updated["name"], "Clients");
  EXPECT_EQ(updated["localBookmark"], "bookmark-1");
  EXPECT_EQ(drives_file()["drives"][0], updated);
  EXPECT_EQ(ok("get_drive_display_name", {{"driveId", id}}), "Clients");

  EXPECT_EQ(ok("remove_drive", {{"id", id}}), nullptr);
  EXPECT_EQ(drives_file()["drives"], json::array());
  EXPECT_EQ(rejected("remove_drive", {{"id", id}}), "drive_not_found");

  // Entries of one millisecond list in the order they were made, so compare as a set.
  auto kinds = activity_kinds();
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"drive.add", "drive.remove", "drive.update"}));
  for (const json& item : ok("activity_list", json::object())) {
    if (item["kind"] == "drive.remove") {
      EXPECT_EQ(item["meta"], (json{{"driveId", id}, {"driveName", "Clients"}}));
    }
  }
}

TEST_F(DriveCommands, PasswordsAreStoredTrimmedAndBlankDeletes) {
  json added = ok("add_drive", {{"newDrive", {{"name", "Dav"},
                                              {"type", "webdav"},
                                              {"serverUrl", "https://dav.example.com/"},
                                              {"password", "   "}}}});
  std::string id = added["id"];
  EXPECT_FALSE(added.contains("password"));
  EXPECT_FALSE(password_of(id).has_value());
  EXPECT_EQ(ok("drive_has_password", {{"id", id}}), false);

  ok("save_drive_password", {{"args", {id, "  s3cret  "}}});
  EXPECT_EQ(password_of(id), "s3cret");
  EXPECT_EQ(ok("drive_has_password", {{"id", id}}), true);
  EXPECT_EQ(drives_file().dump().find("s3cret"), std::string::npos);

  // An update without a password keeps it; one with a password replaces it.
  ok("update_drive", {{"id", id}, {"patch", {{"name", "Dav 2"}, {"type", "webdav"}}}});
  EXPECT_EQ(password_of(id), "s3cret");
  ok("update_drive", {{"id", id}, {"patch", {{"name", "Dav 2"}, {"type", "webdav"}, {"password", "new"}}}});
  EXPECT_EQ(password_of(id), "new");

  ok("save_drive_password", {{"args", {{"driveId", id}, {"password", " \t"}}}});
  EXPECT_FALSE(password_of(id).has_value());
  ok("save_drive_password", {{"args", {{"driveId", id}, {"password", ""}}}});  // none to delete

  ok("save_drive_password", {{"args", {id, "again"}}});
  EXPECT_EQ(ok("drive_clear_password", {{"id", id}}), nullptr);
  EXPECT_FALSE(password_of(id).has_value());
  EXPECT_EQ(ok("drive_clear_password", {{"id", id}}), nullptr);

  // An unregistered drive id of the generated form still gets its password.
  ok("save_drive_password", {{"args", {"drive_webdav_42", "x"}}});
  EXPECT_EQ(password_of("drive_webdav_42"), "x");

  // Removing the drive removes its password.
  ok("save_drive_password", {{"args", {id, "gone"}}});
  ok("remove_drive", {{"id", id}});
  EXPECT_FALSE(password_of(id).has_value());
}

TEST_F(DriveCommands, AStoreThatRefusesThePasswordKeepsTheDriveWithoutAnEntry) {
  store_->fail_all(true);
  EXPECT_EQ(rejected("add_drive", {{"newDrive", {{"name", "Dav"},
                                                 {"type", "webdav"},
                                                 {"serverUrl", "https://dav.example.com/"},
                                                 {"password", "pw"}}}}),
            "keychain_error");
  EXPECT_EQ(rejected("drive_has_password", {{"id", "drive_webdav_1"}}), "keychain_error");
  store_->fail_all(false);
  EXPECT_EQ(ok("get_drives", json::object()).size(), 1u);
  EXPECT_EQ(activity_kinds(), std::vector<std::string>{});
}

TEST_F(DriveCommands, WebDavUrlsNeedHttpsUnlessTheHostIsLoopback) {
  struct Case {
    const char* url;
    bool accepted;
  };
  for (const Case& c : {Case{"http://example.com/dav", false}, Case{"HTTP://example.com", false},
                        Case{"http://127.0.0.1.example.com/", false}, Case{"http://[::2]/", false},
                        Case{"http://0x7f000001/", false}, Case{"http://2130706433/", false},
                        Case{"http://127.0.0.1:8080/dav", true}, Case{"http://127.9.8.7/", true},
                        Case{"http://localhost/", true}, Case{"http://LOCALHOST:81", true},
                        Case{"http://[::1]/", true}, Case{"http://[::1]:8080/dav", true},
                        Case{"https://example.com/dav", true}, Case{"HTTPS://example.com", true}}) {
    CommandReply r = call("add_drive", {{"newDrive", {{"name", "Dav"}, {"type", "webdav"}, {"serverUrl", c.url}}}});
    if (c.accepted) {
      EXPECT_TRUE(r.ok) << c.url << ": " << r.json;
      if (r.ok) ok("remove_drive", {{"id", json::parse(r.json)["id"]}});
    } else {
      EXPECT_EQ(r.json, "\"insecure_url\"") << c.url;
    }
  }
  EXPECT_EQ(drives_file()["drives"], json::array());

  // An update is held to the same rule; the stored drive is left as it was.
  json added = ok("add_drive", {{"newDrive", {{"name", "Dav"}, {"type", "webdav"}, {"serverUrl", "https://a.example/"}}}});
  EXPECT_EQ(rejected("update_drive", {{"id", added["id"]},
                                      {"patch", {{"name", "Dav"}, {"type", "webdav"}, {"serverUrl", "http://a.example/"}}}}),
            "insecure_url");
  EXPECT_EQ(drives_file()["drives"][0]["serverUrl"], "https://a.example/");
}

TEST_F(DriveCommands, ServerUrlsTheClientWouldRefuseAreNeverStored) {
  struct Case {
    std::string url;
    std::string code;  // "" when accepted
  };
  const std::vector<Case> cases = {
      // user information: a password inside the URL is never stored
      {"https://user:secret@dav.example.com/", "invalid_server_url"},
      {"https://user@dav.example.com/", "invalid_server_url"},
      {"https://:secret@dav.example.com/", "invalid_server_url"},
      {"http://user:secret@127.0.0.1/", "invalid_server_url"},
      {"http://localhost@example.com/", "invalid_server_url"},
      // a backslash that other parsers read as the start of the path
      {"http://evil.com\\@127.0.0.1/", "invalid_server_url"},
      {"http://127.0.0.1\\@evil.com/", "invalid_server_url"},
      {"https://dav.example.com\\dav/", "invalid_server_url"},
      // ports
      {"https://dav.example.com:0/", "invalid_server_url"},
      {"https://dav.example.com:65536/", "invalid_server_url"},
      {"https://dav.example.com:99999/", "invalid_server_url"},
      {"https://dav.example.com:-1/", "invalid_server_url"},
      {"https://dav.example.com:8o/", "invalid_server_url"},
      {"https://dav.example.com:/", "invalid_server_url"},
      {"https://dav.example.com:65535/", ""},
      {"https://dav.example.com:1/", ""},
      // schemes, hosts and the rest of the form
      {"ftp://dav.example.com/", "invalid_server_url"},
      {"webdav://dav.example.com/", "invalid_server_url"},
      {"javascript:alert(1)", "invalid_server_url"},
      {"https:dav.example.com", "invalid_server_url"},
      {"https:///dav", "invalid_server_url"},
      {"https://dav example.com/", "invalid_server_url"},
      {"https://dav.example.com/?token=secret", "invalid_server_url"},
      {"https://dav.example.com/#x", "invalid_server_url"},
      {"https://dav.example.com/a/../b/", "invalid_server_url"},
      {"https://[::1/", "invalid_server_url"},
      {"https://[not:an:address::zz]/", "invalid_server_url"},
      {"HTTPS://DAV.example.com/Dav/", ""},
      {"https://[::1]:8443/dav/", ""},
      {"http://[::1]:8080/dav/", ""},
      {"http://127.0.0.1/", ""},
      // plain http to another machine would carry the password in the clear
      {"http://dav.example.com/", "insecure_url"},
      {"http://[2001:db8::1]/", "insecure_url"},
  };
  json kept = ok("add_drive", {{"newDrive", {{"name", "Kept"}, {"type", "webdav"}, {"serverUrl", "https://a.example/"}}}});
  const json before = drives_file();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const json drive = {{"name", "Dav"}, {"type", "webdav"}, {"serverUrl", c.url}, {"username", "u"}};
    if (c.code.empty()) {
      json added = ok("add_drive", {{"newDrive", drive}});
      EXPECT_EQ(added["serverUrl"], c.url);
      ok("remove_drive", {{"id", added["id"]}});
      continue;
    }
    EXPECT_EQ(rejected("add_drive", {{"newDrive", drive}}), c.code);
    EXPECT_EQ(rejected("update_drive", {{"id", kept["id"]}, {"patch", drive}}), c.code);
    EXPECT_EQ(drives_file()["drives"], before["drives"]);
  }
  // Other drive types are held to the same parser when they carry a URL.
  EXPECT_EQ(rejected("add_drive", {{"newDrive", {{"name", "S"}, {"type", "s3"}, {"serverUrl", "https://k:s@s3.example/"}}}}),
            "invalid_server_url");
  EXPECT_EQ(ok("get_drives", json::object()), json::array({kept}));
  std::ifstream in(root_.path() / "drives.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("secret"), std::string::npos);
}

TEST_F(DriveCommands, ArgumentsAreCheckedBeforeAnythingIsWritten) {
  std::string long_id(8193, 'a');
  std::string long_password(8193, 'p');
  struct Case {
    const char* command;
    json args;
    std::string code;
  };
  std::vector<Case> cases = {
      {"remove_drive", {{"id", "  "}}, "invalid_input"},
      {"remove_drive", {{"id", long_id}}, "invalid_input"},
      {"update_drive", {{"id", ""}, {"patch", {{"name", "A"}, {"type", "local"}}}}, "invalid_input"},
      {"drive_has_password", {{"id", "\t"}}, "invalid_input"},
      {"drive_has_password", {{"id", "../../x"}}, "invalid_input"},
      {"drive_clear_password", {{"id", ""}}, "invalid_input"},
      {"get_drive_display_name", {{"driveId", " "}}, "invalid_input"},
      {"set_drive_delta_override", {{"payload", {{"driveId", ""}}}}, "invalid_input"},
      {"save_drive_password", {{"args", {"", "pw"}}}, "invalid_input"},
      {"save_drive_password", {{"args", {"drive_webdav_1", long_password}}}, "invalid_input"},
      {"add_drive", {{"newDrive", {{"name", "  "}, {"type", "local"}}}}, "invalid_input"},
      {"add_drive", {{"newDrive", {{"name", "A"}, {"type", "ftp"}}}}, "invalid_drive_type"},
      {"add_drive", {{"newDrive", {{"name", "A"}, {"type", "webdav"}, {"serverUrl", "ftp://x"}}}},
       "invalid_server_url"},
      {"add_drive",
       {{"newDrive", {{"name", "A"}, {"type", "local"}, {"localBookmark", std::string(65537, 'b')}}}},
       "invalid_input"},
      {"update_drive", {{"id", "drive_local_1"}, {"patch", {{"name", "A"}, {"type", "local"}}}},
       "drive_not_found"},
      {"set_drive_delta_override", {{"payload", {"drive_local_1"}}}, "drive_not_found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejected(c.command, c.args), c.code) << c.command << " " << c.args.dump().substr(0, 80);
  }
  EXPECT_EQ(drives_file()["drives"], json::array());
  EXPECT_EQ(store_->operation_count(), 0);

  // Decoding failures name the record and the field; the body does not run.
  CommandReply missing = call("add_drive", {{"newDrive", {{"name", "A"}}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("missing field `type`"), std::string::npos) << missing.json;
  CommandReply short_array = call("add_drive", {{"newDrive", {"A", "local"}}});
  EXPECT_NE(short_array.json.find("struct NewDrive with 9 elements"), std::string::npos) << short_array.json;
}

// Names and folders arrive from the page: control characters and folders that are
// not absolute are refused before anything is stored, on adds and on updates alike.
TEST_F(DriveCommands, ControlCharactersAndRelativeFoldersAreRefused) {
  using namespace std::string_literals;
  struct Case {
    json new_drive;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{{"name", "A"}, {"type", "local"}, {"localMountPath", "Work"}}, "invalid_local_path"},
      {{{"name", "A"}, {"type", "local"}, {"localMountPath", "./Work"}}, "invalid_local_path"},
      {{{"name", "A"}, {"type", "local"}, {"localMountPath", "../etc"}}, "invalid_local_path"},
      {{{"name", "A"}, {"type", "local"}, {"localMountPath", "~/Work"}}, "invalid_local_path"},
      {{{"name", "A"}, {"type", "local"}, {"localMountPath", "C:\\Work"}}, "invalid_local_path"},
      {{{"name", "A"}, {"type", "local"}, {"localMountPath", "/w/..\0"s}}, "invalid_local_path"},
      {{{"name", "A"}, {"type", "local"}, {"localMountPath", "/w\x1b"}}, "invalid_local_path"},
      {{{"name", "A"}, {"type", "webdav"}, {"serverUrl", "https://a.example/"}, {"localMountPath", "cache"}},
       "invalid_local_path"},
      {{{"name", "A\0B"s}, {"type", "local"}, {"localMountPath", "/w"}}, "invalid_input"},
      {{{"name", "A\u009bB"}, {"type", "local"}, {"localMountPath", "/w"}}, "invalid_input"},
      {{{"name", "A"}, {"type", "local\0"s}, {"localMountPath", "/w"}}, "invalid_input"},
      {{{"name", "A"}, {"type", "webdav"}, {"serverUrl", "https://a.example/"}, {"username", "u\x7f"}},
       "invalid_input"},
      {{{"name", "A"}, {"type", "webdav"}, {"serverUrl", "https://a.example/"}, {"mountPoint", "team/..\0"s}},
       "invalid_path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejected("add_drive", {{"newDrive", c.new_drive}}), c.code) << c.new_drive.dump();
  }
  // Refused before the body runs: not even the empty registry is written.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "drives.json"));

  json added = ok("add_drive", local_drive("Work", "/home/me/Work"));
  const json before = drives_file();
  for (const Case& c : cases) {
    EXPECT_EQ(rejected("update_drive", {{"id", added["id"]}, {"patch", c.new_drive}}), c.code)
        << c.new_drive.dump();
  }
  for (const std::string& id : {added["id"].get<std::string>() + "\0"s, "drive_local_1\t2"s, "x\u009bx"s}) {
    EXPECT_EQ(rejected("update_drive", {{"id", id}, {"patch", {{"name", "A"}, {"type", "local"}}}}), "invalid_input");
    EXPECT_EQ(rejected("remove_drive", {{"id", id}}), "invalid_input");
    EXPECT_EQ(rejected("get_drive_display_name", {{"driveId", id}}), "invalid_input");
  }
  EXPECT_EQ(drives_file(), before);
  EXPECT_EQ(store_->operation_count(), 0);
}

// Runs the test body with the working folder moved into `folder`, and back.
class DriveCommandsWorkingFolder {
 public:
  explicit DriveCommandsWorkingFolder(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~DriveCommandsWorkingFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// A local drive's folder gets a ".kelvo" folder: a folder that is empty, relative (it
// would be the working folder or one below it) or the file-system root is refused
// before anything is written, on adds and on updates.
TEST_F(DriveCommands, FoldersThatAreNoDriveFolderGetNoSidecar) {
  testing::TempFolder work;
  std::filesystem::create_directories(work.path() / "Work");
  DriveCommandsWorkingFolder inside(work.path());
  std::string up_to_root = work.path().string();
  for (const auto& part : work.path().relative_path()) {
    (void)part;
    up_to_root += "/..";
  }
  const bool root_had_sidecar = std::filesystem::exists("/.kelvo");
  const std::vector<std::string> folders = {"",    "   ", ".",  "./",     "..",        "Work", "./Work",
                                            "/",   "///", "/.", "/./.", "/..",       "/tmp/..", " / ",
                                            up_to_root};
  for (const std::string& folder : folders) {
    EXPECT_EQ(rejected("add_drive", local_drive("Work", folder)), "invalid_local_path") << '"' << folder << '"';
  }
  EXPECT_EQ(ok("get_drives", json::object()), json::array());

  json added = ok("add_drive", local_drive("Work", (work.path() / "Work").string()));
  EXPECT_TRUE(std::filesystem::is_regular_file(work.path() / "Work" / ".kelvo" / "workspace.json"));
  const json before = drives_file();
  for (const std::string& folder : folders) {
    if (folder.find_first_not_of(' ') == std::string::npos) continue;  // no folder: the drive loses its folder
    EXPECT_EQ(rejected("update_drive", {{"id", added["id"]}, {"patch", local_drive("Renamed", folder)["newDrive"]}}),
              "invalid_local_path")
        << '"' << folder << '"';
  }
  EXPECT_EQ(drives_file(), before);
  EXPECT_FALSE(std::filesystem::exists(work.path() / ".kelvo"));
  EXPECT_EQ(std::filesystem::exists("/.kelvo"), root_had_sidecar);
}

TEST_F(DriveCommands, ABookmarkAtTheLimitStillFitsTheRegistry) {
  json added = ok("add_drive", {{"newDrive", {{"name", "A"}, {"type", "local"}, {"localMountPath", "/w"},
                                              {"localBookmark", std::string(65536, 'b')}}}});
  EXPECT_EQ(drives_file()["drives"][0]["localBookmark"].get<std::string>().size(), 65536u);
  EXPECT_EQ(ok("get_drives", json::object())[0], added);
}

TEST_F(DriveCommands, DeltaOverrideIsSetAndCleared) {
  std::string id = ok("add_drive", local_drive("Work", "/w"))["id"];
  json set = ok("set_drive_delta_override",
                {{"payload", {{"driveId", id}, {"deltaOverride", {{"localHistoryEnabled", false}}}}}});
  EXPECT_EQ(set["deltaOverride"]["localHistoryEnabled"], false);
  EXPECT_EQ(drives_file()["drives"][0]["deltaOverride"]["localHistoryEnabled"], false);
  json cleared = ok("set_drive_delta_override", {{"payload", {{"driveId", id}}}});
  EXPECT_EQ(cleared["deltaOverride"], nullptr);
  EXPECT_EQ(drives_file()["drives"][0]["deltaOverride"], nullptr);
}

TEST_F(DriveCommands, DisplayNamesFallBackToTheFolderOrTheOnlyLocalDrive) {
  std::string generated = ok("add_drive", local_drive("drive_local_123", "/D\\Work\\Clients\\"))["id"];
  EXPECT_EQ(ok("get_drive_display_name", {{"driveId", generated}}), "Clients");
  // An unknown id names the only local drive.
  EXPECT_EQ(ok("get_drive_display_name", {{"driveId", " drive_local_9 "}}), "Clients");

  std::string second = ok("add_drive", local_drive("drive_local_", "/\\/"))["id"];
  // A bare generated prefix with a path of separators only falls back to the id.
  EXPECT_EQ(ok("get_drive_display_name", {{"driveId", second}}), second);
  // Two local drives: an unknown id is answered with itself, trimmed.
  EXPECT_EQ(ok("get_drive_display_name", {{"driveId", " drive_local_9 "}}), "drive_local_9");
}

TEST_F(DriveCommands, ABrokenLockAnswersIoErrorAndWritesNothing) {
  env_.state->io_lock->mark_broken();
  struct Case {
    const char* command;
    json args;
  };
  for (const Case& c : std::vector<Case>{{"get_drives", json::object()},
                                         {"add_drive", local_drive("Work", "/w")},
                                         {"update_drive", {{"id", "drive_local_1"}, {"patch", {{"name", "A"}, {"type", "local"}}}}},
                                         {"remove_drive", {{"id", "drive_local_1"}}},
                                         {"save_drive_password", {{"args", {"drive_local_1", "pw"}}}},
                                         {"drive_has_password", {{"id", "drive_local_1"}}},
                                         {"drive_clear_password", {{"id", "drive_local_1"}}},
                                         {"set_drive_delta_override", {{"payload", {"drive_local_1"}}}},
                                         {"get_drive_display_name", {{"driveId", "drive_local_1"}}},
                                         {"sync_drive_finder_sidebar", {{"id", "drive_local_1"}}},
                                         {"list_portable_workspaces_needing_grant", json::object()}}) {
    EXPECT_EQ(rejected(c.command, c.args), "io_error") << c.command;
  }
  EXPECT_TRUE(std::filesystem::is_empty(root_.path()));
  EXPECT_EQ(store_->operation_count(), 0);
}

// The sidebar belongs to another platform's file manager: each command checks its
// drive and says why it cannot be done here.
TEST_F(DriveCommands, SidebarCommandsAnswerTheirFixedCodes) {
  std::string with_folder = ok("add_drive", local_drive("Work", (root_.path() / "nowhere").string()))["id"];
  // A local drive needs a folder when added; an update can take it away.
  std::string without_folder = ok("add_drive", local_drive("Bare", "/bare"))["id"];
  ok("update_drive", {{"id", without_folder}, {"patch", {{"name", "Bare"}, {"type", "local"}}}});
  std::string webdav =
      ok("add_drive", {{"newDrive", {{"name", "NAS"}, {"type", "webdav"}, {"serverUrl", "https://nas/dav"}}}})["id"];
  const std::string unknown = "drive_local_404";
  struct Case {
    std::string id;
    const char* sync;
    const char* add;
    const char* remove;
  };
  const Case cases[] = {
      {with_folder, "macos_only", "unsupported_platform", "unsupported_platform"},
      {without_folder, "invalid_path", "unsupported_platform", "invalid_local_path"},
      {webdav, "local_drive_only", "unsupported_platform", "local_drive_only"},
      {unknown, "drive_not_found", "drive_not_found", "drive_not_found"},
      {"   ", "invalid_input", "invalid_input", "invalid_input"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejected("sync_drive_finder_sidebar", {{"id", " " + c.id + " "}}), c.sync) << c.id;
    EXPECT_EQ(rejected("add_drive_folder_to_finder_sidebar", {{"driveId", c.id}}), c.add) << c.id;
    EXPECT_EQ(rejected("remove_drive_folder_from_finder_sidebar", {{"driveId", c.id}}), c.remove) << c.id;
  }
}

TEST_F(DriveCommands, PortableWorkspaceCommands) {
  EXPECT_EQ(ok("grant_portable_workspace_folder", {{"expectedDriveId", " drive_local_1 "}}), nullptr);
  EXPECT_EQ(ok("grant_portable_workspace_folder", json::object()), nullptr);
  EXPECT_TRUE(ok("list_portable_workspaces_needing_grant", json::object()).is_array());
}

// The commands look at the volumes of the state's services: a removable volume with
// a workspace of an unknown drive, and a local drive added on another of its folders.
TEST_F(DriveCommands, PortableWorkspacesAreFoundOnTheServicesVolumes) {
  testing::TempFolder usb;
  env_.state->services->volumes = std::make_shared<FakeVolumeProbe>(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:17 / " + usb.path().string() + " rw - vfat /dev/sdb1 rw\n",
      std::map<std::string, bool>{{"sda", false}, {"sdb", true}});
  std::filesystem::create_directories(usb.path() / "Old" / ".kelvo");
  std::ofstream(usb.path() / "Old" / ".kelvo" / "workspace.json")
      << R"({"workspaceId":"w","driveId":"drive_local_77","name":"Old work","createdAtMs":1,"updatedAtMs":2})";
  std::filesystem::create_directories(usb.path() / "Work");
  std::string id = ok("add_drive", local_drive("Work", (usb.path() / "Work").string()))["id"];

  json listed = ok("list_portable_workspaces_needing_grant", json::object());
  EXPECT_EQ(listed, (json{{{"driveId", "drive_local_77"}, {"name", "Old work"},
                           {"localMountPath", (usb.path() / "Old").string()}, {"reason", "missing_drive"}}}));
  // The added drive's folder got its sidecar, written with the volume it lies on.
  std::ifstream sidecar(usb.path() / "Work" / ".kelvo" / "workspace.json");
  json written = json::parse(sidecar);
  EXPECT_EQ(written["driveId"], id);
  EXPECT_EQ(written["volumeMount"], usb.path().string());
}

// A folder that is already protected, by the same text or through a link, is refused
// with its own code: no second drive, no second "drive.add", the stored name kept.
TEST_F(DriveCommands, AddingAnAlreadyProtectedFolderIsRefusedAndLogsNothing) {
  testing::TempFolder tree;
  std::filesystem::create_directories(tree.path() / "Work");
  std::filesystem::create_directory_symlink(tree.path() / "Work", tree.path() / "Link");
  const std::string work = (tree.path() / "Work").string();
  json added = ok("add_drive", local_drive("Work", work));
  json renamed = ok("update_drive", {{"id", added["id"]}, {"patch", {{"name", "Client Work"}, {"type", "local"},
                                                                     {"localMountPath", work}}}});
  for (const std::string& again : {work, " " + work + " ", (tree.path() / "Link").string(), work + "/"}) {
    EXPECT_EQ(rejected("add_drive", local_drive("Work", again)), "drive_already_added") << again;
  }
  EXPECT_EQ(drives_file()["drives"], json::array({renamed}));
  auto kinds = activity_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "drive.add"), 1);
  // Another folder is still added.
  std::filesystem::create_directories(tree.path() / "Other");
  EXPECT_EQ(ok("add_drive", local_drive("Other", (tree.path() / "Other").string()))["name"], "Other");
}

// A rename is kept in the folder's sidecar, so the folder removed and added again
// comes back under the name the user gave it; the log entry names both names.
TEST_F(DriveCommands, ARenameTravelsWithTheFolderAndIsLoggedWithBothNames) {
  testing::TempFolder tree;
  const std::filesystem::path folder = tree.path() / "Design Projects";
  std::filesystem::create_directories(folder);
  auto sidecar_name = [&] {
    std::ifstream in(folder / ".kelvo" / "workspace.json");
    return json::parse(in)["name"];
  };
  std::string id = ok("add_drive", local_drive("Design Projects", folder.string()))["id"];
  EXPECT_EQ(sidecar_name(), "Design Projects");
  ok("update_drive", {{"id", id}, {"patch", {{"name", "  Client Work 2026 "}, {"type", "local"},
                                             {"localMountPath", folder.string()}}}});
  EXPECT_EQ(sidecar_name(), "Client Work 2026");
  for (const json& item : ok("activity_list", json::object())) {
    if (item["kind"] != "drive.update") continue;
    EXPECT_EQ(item["meta"], (json{{"driveId", id}, {"driveName", "Client Work 2026"}, {"driveType", "local"},
                                  {"previousDriveName", "Design Projects"}}));
  }

  ok("remove_drive", {{"id", id}});
  json back = ok("add_drive", local_drive("Design Projects", folder.string()));
  EXPECT_EQ(back["id"], id);
  EXPECT_EQ(back["name"], "Client Work 2026");
  EXPECT_EQ(sidecar_name(), "Client Work 2026");
}

}  // namespace
}  // namespace kelvo
