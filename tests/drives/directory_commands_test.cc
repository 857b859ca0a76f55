#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/commands_fixture.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class DirectoryCommands : public testing::CommandsTest {
 protected:
  void SetUp() override {
    drive_ = tree_.path() / "drive";
    fs::create_directories(drive_);
  }

  std::string add(json new_drive) { return ok("add_drive", {{"newDrive", new_drive}})["id"]; }
  std::string add_local() { return add({{"name", "Work"}, {"type", "local"}, {"localMountPath", drive_.string()}}); }

  void file(const fs::path& rel) {
    fs::create_directories((drive_ / rel).parent_path());
    std::ofstream(drive_ / rel) << "x";
  }
  void folder(const fs::path& rel) { fs::create_directories(drive_ / rel); }

  json list(const std::string& id, const std::string& rel) {
    return ok("list_directory_contents", {{"driveId", id}, {"relativePath", rel}});
  }
  json search(const std::string& id, const std::string& query) {
    return ok("search_drive_directory", {{"driveId", id}, {"query", query}});
  }
  static std::vector<std::string> paths(const json& entries) {
    std::vector<std::string> out;
    for (const json& e : entries) out.push_back(e["relativePath"]);
    return out;
  }

  testing::TempFolder tree_;
  fs::path drive_;
};

TEST_F(DirectoryCommands, ListsFoldersFirstByLowerCasedNameWithoutHiddenEntries) {
  std::string id = add_local();
  file("b.txt");
  file("A.txt");
  folder("zeta");
  folder("Alpha/inner");
  file(".hidden");
  folder(".git/objects");
  file("Alpha/x.psd");

  std::ofstream(drive_ / "b.txt") << "twelve bytes";
  // 2026-01-02 03:04:05.678 UTC, to the millisecond.
  const auto at = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
      std::chrono::milliseconds(1767323045678)));
  fs::last_write_time(drive_ / "A.txt", at);
  fs::last_write_time(drive_ / "b.txt", at);

  // The reply text itself, to see the key order; files carry their size and time.
  CommandReply root = call("list_directory_contents", {{"driveId", id}, {"relativePath", "   "}});
  ASSERT_TRUE(root.ok);
  EXPECT_EQ(root.json,
            R"([{"name":"Alpha","type":"folder","relativePath":"Alpha"},)"
            R"({"name":"zeta","type":"folder","relativePath":"zeta"},)"
            R"({"name":"A.txt","type":"file","relativePath":"A.txt","sizeBytes":1,"modifiedAtMs":1767323045678},)"
            R"({"name":"b.txt","type":"file","relativePath":"b.txt","sizeBytes":12,"modifiedAtMs":1767323045678}])");
  // A trailing "/" leaves exactly one between the folder's path and each name.
  EXPECT_EQ(paths(list(id, "Alpha//")), (std::vector<std::string>{"Alpha/inner", "Alpha/x.psd"}));
  EXPECT_EQ(paths(list(id, "./Alpha")), (std::vector<std::string>{"./Alpha/inner", "./Alpha/x.psd"}));
}

TEST_F(DirectoryCommands, PathsOutsideTheDriveAndLinksAreRefused) {
  std::string id = add_local();
  folder("inside");
  testing::TempFolder outside;
  std::ofstream(outside.path() / "secret.txt") << "s";
  fs::create_directory_symlink(outside.path(), drive_ / "out");
  fs::create_directory_symlink(drive_ / "inside", drive_ / "loop");

  for (const char* rel : {"../drive", "inside/../../x", "/etc", "\\etc", "C:\\x", "c:x", "out", "out/",
                          "loop", "inside/../out"}) {
    EXPECT_EQ(rejected("list_directory_contents", {{"driveId", id}, {"relativePath", rel}}), "invalid_path")
        << rel;
  }
  // Links are files in a listing and never searched into.
  json root = list(id, "");
  EXPECT_EQ(root[1], (json{{"name", "loop"}, {"type", "file"}, {"relativePath", "loop"}}));
  EXPECT_EQ(root[2]["type"], "file");
  EXPECT_EQ(search(id, "secret"), json::array());
  EXPECT_EQ(rejected("list_directory_contents", {{"driveId", id}, {"relativePath", "missing"}}),
            "No such file or directory (os error 2)");
}

// Cut at the NUL, "..\0" would open the folder above the drive's; no component is
// compared before control characters are refused. The payload's "\u0000" is a NUL.
TEST_F(DirectoryCommands, NulAndControlCharactersInAPathAreRefusedAndListNothing) {
  std::string id = add_local();
  folder("inside");
  std::ofstream(tree_.path() / "beside-the-drive.txt") << "s";
  const std::vector<std::string> payloads = {
      R"("..\u0000")",          R"("a\u0000b")",          R"("..\u0000/..\u0000/etc")",
      R"("\u0000")",            R"("inside/..\u0000")",   R"("inside\u0000/..")",
      R"("..\t")",              R"("inside/\u0001")",     R"("in\u001fside")",
      R"("inside\u007f")",      R"("ins\u0085ide")",      R"("..\u009f")",
  };
  for (const std::string& rel : payloads) {
    CommandReply r = call("list_directory_contents",
                          json::parse(R"({"driveId":")" + id + R"(","relativePath":)" + rel + "}"));
    EXPECT_FALSE(r.ok) << rel;
    EXPECT_EQ(r.json, R"("invalid_path")") << rel;
    EXPECT_EQ(r.json.find("beside-the-drive"), std::string::npos) << rel;
  }
  // The drive's own folder still lists, and the same names without the controls work.
  EXPECT_EQ(paths(list(id, "")), (std::vector<std::string>{"inside"}));
  EXPECT_EQ(list(id, "inside"), json::array());

  // Ids go through the same check.
  EXPECT_EQ(rejected("list_directory_contents", {{"driveId", id + std::string(1, '\0')}, {"relativePath", ""}}),
            "invalid_input");
  EXPECT_EQ(rejected("search_drive_directory", {{"driveId", id + "\u009b"}, {"query", "inside"}}), "invalid_input");
}

// A folder stored before folders had to be absolute is never resolved against the
// working folder.
TEST_F(DirectoryCommands, AStoredRelativeFolderIsRefused) {
  std::string id = add_local();
  const fs::path registry = root_.path() / "drives.json";
  std::stringstream text;
  text << std::ifstream(registry).rdbuf();
  json file = json::parse(text.str());
  file["drives"][0]["localMountPath"] = "drive";
  std::ofstream(registry, std::ios::trunc) << file.dump(2);
  EXPECT_EQ(rejected("list_directory_contents", {{"driveId", id}, {"relativePath", ""}}), "invalid_local_path");
  EXPECT_EQ(rejected("list_directory_contents", {{"driveId", id}, {"relativePath", "x"}}), "invalid_local_path");
  EXPECT_EQ(rejected("search_drive_directory", {{"driveId", id}, {"query", "x"}}), "invalid_local_path");
}

TEST_F(DirectoryCommands, ArgumentAndDriveFailures) {
  struct Case {
    std::string command;
    json args;
    std::string code;
  };
  std::string s3 = add({{"name", "S"}, {"type", "s3"}});
  std::string dav = add({{"name", "D"}, {"type", "webdav"}, {"serverUrl", "https://dav.example.com/"}});
  // A local drive is added with a folder; an update can take it away.
  std::string no_path = add({{"name", "L"}, {"type", "local"}, {"localMountPath", "/l"}});
  ok("update_drive", {{"id", no_path}, {"patch", {{"name", "L"}, {"type", "local"}}}});
  std::vector<Case> cases = {
      {"list_directory_contents", {{"driveId", "  "}, {"relativePath", ""}}, "invalid_input"},
      {"list_directory_contents", {{"driveId", "x"}, {"relativePath", std::string(262145, 'a')}}, "invalid_input"},
      {"list_directory_contents", {{"driveId", "nope"}, {"relativePath", ""}}, "drive_not_found"},
      {"list_directory_contents", {{"driveId", s3}, {"relativePath", ""}}, "local_drive_only"},
      {"list_directory_contents", {{"driveId", dav}, {"relativePath", ""}}, "drive_not_mounted"},
      {"list_directory_contents", {{"driveId", no_path}, {"relativePath", ""}}, "invalid_local_path"},
      {"search_drive_directory", {{"driveId", " "}, {"query", ""}}, "invalid_input"},
      {"search_drive_directory", {{"driveId", "x"}, {"query", std::string(8193, 'a')}}, "invalid_input"},
      {"search_drive_directory", {{"driveId", "nope"}, {"query", "a"}}, "drive_not_found"},
      {"search_drive_directory", {{"driveId", s3}, {"query", "a"}}, "local_drive_only"},
      {"search_drive_directory", {{"driveId", dav}, {"query", "a"}}, "drive_not_mounted"},
      {"search_drive_directory", {{"driveId", no_path}, {"query", "a"}}, "invalid_local_path"},
  };
  for (const Case& c : cases) EXPECT_EQ(rejected(c.command, c.args), c.code) << c.command << " " << c.args.dump().substr(0, 80);

  // No usable word: an empty answer before the registry is read.
  EXPECT_EQ(search("nope", " \t\u3000 "), json::array());
  EXPECT_EQ(search("nope", std::string(257, 'a')), json::array());
}

TEST_F(DirectoryCommands, SearchMatchesWordsInNameOrPathIgnoringCaseAndNormalisation) {
  std::string id = add_local();
  file("2023/Photos/a.jpg");
  file("b/report.txt");
  file("caf\u0065\u0301.txt");   // stored decomposed (NFD)
  file("R\u00e9sum\u00e9.doc");  // stored precomposed
  file("ÜBER.txt");
  file(".secret/photos.txt");

  EXPECT_EQ(paths(search(id, "photos 2023")), (std::vector<std::string>{"2023/Photos", "2023/Photos/a.jpg"}));
  EXPECT_EQ(paths(search(id, "report")), (std::vector<std::string>{"b/report.txt"}));
  EXPECT_EQ(paths(search(id, "b")), (std::vector<std::string>{"b", "b/report.txt", "ÜBER.txt"}));
  EXPECT_EQ(paths(search(id, "CAF\u00c9")), (std::vector<std::string>{"caf\u0065\u0301.txt"}));
  EXPECT_EQ(paths(search(id, "re\u0301sume\u0301")), (std::vector<std::string>{"R\u00e9sum\u00e9.doc"}));
  EXPECT_EQ(paths(search(id, "über")), (std::vector<std::string>{"ÜBER.txt"}));
  // Only the first 64 words count.
  std::string query = "report";
  for (int i = 0; i < 63; ++i) query += " t";
  EXPECT_EQ(paths(search(id, query + " nomatch")), (std::vector<std::string>{"b/report.txt"}));
  EXPECT_EQ(search(id, query.substr(0, 6) + " nomatch"), json::array());
}

TEST_F(DirectoryCommands, WorkFileKeywordSelectsFoldersAndDesignFiles) {
  std::string id = add_local();
  file("art/cover.PSD");
  file("art/cover.psd.bak");
  file("ui.sketch");
  file("notes.txt");
  EXPECT_EQ(paths(search(id, "작업파일")), (std::vector<std::string>{"art", "art/cover.PSD", "ui.sketch"}));
}

TEST_F(DirectoryCommands, SearchStopsAtFiveHundredFoldersFirst) {
  std::string id = add_local();
  for (int i = 0; i < 300; ++i) folder("m" + std::to_string(i));
  for (int i = 0; i < 300; ++i) file("m" + std::to_string(i) + ".txt");
  json found = search(id, "m");
  ASSERT_EQ(found.size(), 500u);
  size_t folders = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i]["type"] == "folder") {
      EXPECT_EQ(folders, i) << "a folder after a file";
      ++folders;
    }
  }
  EXPECT_GT(folders, 0u);
}

// Drops the capabilities that let root read any folder, for the calling thread only.
bool drop_dac_override_on_this_thread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int bit : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[bit / 32].effective &= ~(1u << (bit % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(DirectoryCommands, SearchSkipsAFolderItCannotRead) {
  std::string id = add_local();
  file("locked/hit-inside.txt");
  file("open/hit.txt");
  fs::permissions(drive_ / "locked", fs::perms::none);

  json found;
  std::string listing;
  std::thread([&] {
    // As root the folder stays readable unless the override is dropped; the thread
    // ends with its reduced capabilities.
    if (::geteuid() == 0) {
      ASSERT_TRUE(drop_dac_override_on_this_thread());
    }
    found = search(id, "hit");
    listing = rejected("list_directory_contents", {{"driveId", id}, {"relativePath", "locked"}});
  }).join();
  fs::permissions(drive_ / "locked", fs::perms::owner_all);

  EXPECT_EQ(paths(found), (std::vector<std::string>{"open/hit.txt"}));
  EXPECT_EQ(listing, "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kelvo
