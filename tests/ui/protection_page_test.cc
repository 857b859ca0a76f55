// The pages of the real interface, in the real webview, served by the whole desktop
// program with its own commands and data folder. Only the folder dialog is a test
// double; a small script per page (tests/ui/*_driver.js) clicks through it as a user
// would and reports what it saw.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include <regex>

#include <gtest/gtest.h>
#include "base/json.h"

#include "os/credentials/credential_store.h"
#include "os/credentials/secret_service_backend.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/secret_service_session.h"
#include "support/test_files.h"
#include "support/apache_server.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;
using testing::run_page;
using testing::seen_of;

constexpr const char* kMode = "protection-page";

int protection_scenario(const ScenarioContext& context, json& seen) {
  const fs::path work = context.dir / "작업 폴더";
  testing::put(work / "장면1.psd", "psd");
  // A name whose right-to-left override would make "xexe.jpg" of it.
  testing::put(work / "x\u202Egpj.exe", "exe");
  testing::put(work / "Renders/frame 0001.png", std::string(2048, 'x'));
  // The same folder is picked twice: the second time it is already protected.
  return run_page(context, seen, "protection_driver.js", "ko", {work, work},
                  {{"renamedTo", "클라이언트 작업"}});
}

// A drive whose folder is gone since it was added.
int missing_folder_scenario(const ScenarioContext& context, json& seen) {
  const fs::path gone = context.dir / "Gone";
  fs::create_directories(gone);
  return run_page(context, seen, "protection_missing_driver.js", "en", {}, {{"folder", gone.string()}});
}

int activity_scenario(const ScenarioContext& context, json& seen) {
  const fs::path work = context.dir / "Design Projects";
  fs::create_directories(work);
  return run_page(context, seen, "activity_driver.js", "en", {}, {{"folder", work.string()}});
}

int settings_scenario(const ScenarioContext& context, json& seen) {
  // The settings read the keyring: a private, unlocked one on this child's own bus.
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  return run_page(context, seen, "settings_driver.js", "en", {});
}

// The history the storage section moves: 60 files of different sizes in folders of the
// default history root, one of them empty and one with a Korean name.
std::map<std::string, std::string> storage_history_files() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 58; ++i) {
    files["local/doc" + std::to_string(i % 6) + "/v" + std::to_string(i) + ".bin"] =
        std::string(size_t(100 + 37 * i), char('a' + i % 26)) + std::to_string(i);
  }
  files["local/포스터/버전 1.psd"] = std::string(4096, '\x7f');
  files["local/empty.bin"] = "";
  return files;
}

// The storage section: a storage folder is added and removed, then the history is moved
// to another folder. The keyring is read by the settings.
int storage_scenario(const ScenarioContext& context, json& seen) {
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  for (const auto& [rel, bytes] : storage_history_files()) testing::put(context.dir / testing::kPageDataDir / "History" / rel, bytes);
  const fs::path pool = context.dir / "Spare Disk";
  const fs::path target = context.dir / "새 기록 폴더";
  fs::create_directories(pool);
  fs::create_directories(target);
  return run_page(context, seen, "settings_storage_driver.js", "en", {pool, target},
                  {{"oldRoot", (context.dir / testing::kPageDataDir / "History").string()}, {"target", target.string()}});
}

// The storage section's refusals: the chosen history folder is gone (as when its disk
// is unplugged), the history folder itself is offered as a storage folder, and the
// history is to move into a folder inside it.
int storage_refusal_scenario(const ScenarioContext& context, json& seen) {
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  const fs::path history = context.dir / testing::kPageDataDir / "History";
  testing::put(history / "local/doc/v1.bin", "v1");
  fs::create_directories(history / "inner");
  testing::put(context.dir / testing::kPageDataDir / "Metadata/history_folder.json",
               json{{"storageKind", "customPath"}, {"path", (context.dir / "Unplugged").string()}}.dump());
  return run_page(context, seen, "settings_storage_refusal_driver.js", "en", {history, history / "inner"});
}

// The private keyring and the Apache WebDAV server of a WebDAV scenario; none (with
// seen["error"] saying why) when either cannot start.
std::unique_ptr<testing::ApacheServer> start_webdav_scenario_services(json& seen) {
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return nullptr;
  }
  std::string error;
  auto server = testing::ApacheServer::start(error);
  if (!server) seen["error"] = "the Apache WebDAV server did not start: " + error;
  return server;
}

// A WebDAV drive added on the page against Apache on loopback, with the drive passwords
// in a private keyring of this child. After the run the keyring's entry of each drive
// the page added is reported, read the way the program reads it.
int webdav_scenario(const ScenarioContext& context, json& seen) {
  auto server = start_webdav_scenario_services(seen);
  if (!server) return 3;
  server->make_remote_folder("Studio");
  const json given = {{"serverUrl", server->dav_url() + "Studio/"},
                      {"user", testing::ApacheServer::kUser},
                      {"password", testing::ApacheServer::kPassword},
                      {"wrongPassword", "not the password"}};
  const int code = run_page(context, seen, "protection_webdav_driver.js", "en", {}, given);

  SecretServiceBackend backend;
  json stored = json::object();
  const json drives = json::parse(std::ifstream(context.dir / testing::kPageDataDir / "drives.json"), nullptr, false);
  if (drives.is_object() && drives["drives"].is_array()) {
    for (const json& d : drives["drives"]) {
      const std::string id = d.value("id", std::string());
      auto password = drive_password_get(backend, id);
      stored[id] = !password.ok() ? json("error: " + password.error()) : *password ? json(**password) : json(nullptr);
    }
  }
  seen["keyring"] = stored;
  return code;
}

// A WebDAV drive added on the page, mounted and browsed: a small tree on Apache on
// loopback, the password in a private keyring of this child.
int webdav_browse_scenario(const ScenarioContext& context, json& seen) {
  auto server = start_webdav_scenario_services(seen);
  if (!server) return 3;
  server->put_remote_file("Library/Poster.psd", "layers");
  server->put_remote_file("Library/Shoots/day 1.jpg", "jpg");
  const json given = {{"serverUrl", server->dav_url() + "Library/"},
                      {"user", testing::ApacheServer::kUser},
                      {"password", testing::ApacheServer::kPassword}};
  return run_page(context, seen, "protection_webdav_browse_driver.js", "en", {}, given);
}

int history_scenario(const ScenarioContext& context, json& seen) {
  const fs::path work = context.dir / "Illustrations";
  fs::create_directories(work);
  return run_page(context, seen, "history_driver.js", "en", {}, {{"folder", work.string()}});
}

const testing::ChildMode kProtectionMode(kMode, [] {
  static const testing::Scenario scenarios[] = {
      {"add-and-browse", protection_scenario}, {"missing-folder", missing_folder_scenario},
      {"activity", activity_scenario},         {"settings", settings_scenario},
      {"history", history_scenario},           {"webdav", webdav_scenario},
      {"webdav-browse", webdav_browse_scenario}, {"storage", storage_scenario},
      {"storage-refusals", storage_refusal_scenario}};
  return testing::run_scenario_child(scenarios);
});

class ProtectionPage : public testing::DesktopScenarioTest {
 protected:
  ProtectionPage() : DesktopScenarioTest(kMode) {}
};

json read_json(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in, nullptr, false);
}

TEST_F(ProtectionPage, AddsBrowsesRenamesAndPausesAFolderInItsOwnWords) {
  auto result = run("add-and-browse");
  json seen = seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("drive") && seen.contains("entries")) << seen.dump(2) << result.output;

  const fs::path work = result.dir / "작업 폴더";
  EXPECT_EQ(seen["dialogRequests"], json::parse(R"([["open", true], ["open", true]])"));
  EXPECT_EQ(seen["drive"]["type"], "local");
  EXPECT_EQ(seen["drive"]["name"], "작업 폴더");
  EXPECT_EQ(seen["drive"]["location"], work.string());
  // Protected right after it was added (mounted, in the core's words).
  EXPECT_EQ(seen["drive"]["status"], "보호 중");
  EXPECT_EQ(seen["drive"]["mounted"], "true");
  EXPECT_EQ(seen["drive"]["unmountOffered"], true);
  EXPECT_EQ(seen["drive"]["pauseLabel"], "보호 멈추기");
  EXPECT_EQ(seen["count"], "1개 드라이브");
  EXPECT_EQ(seen["notice"], "‘작업 폴더’ 폴더를 추가했어요");
  // Picking it again says so, and adds nothing.
  EXPECT_EQ(seen["againNotice"], "‘작업 폴더’ 폴더는 이미 보호하고 있어요");
  EXPECT_EQ(seen["againCount"], 1);

  // The override shows as its code, so the real extension is seen; the path it opens
  // is the stored one.
  EXPECT_EQ(seen["entries"], json::parse(R"(["folder:Renders", "file:x[U+202E]gpj.exe", "file:장면1.psd"])"))
      << seen["entries"];
  EXPECT_EQ(seen["isolated"], true);
  EXPECT_EQ(seen["paths"], json::parse(R"(["Renders", "x\u202Egpj.exe", "장면1.psd"])"));
  EXPECT_EQ(seen["fileDetails"]["size"], "3 B");
  EXPECT_TRUE(seen["fileDetails"]["modified"].get<std::string>().ends_with("수정")) << seen["fileDetails"];
  EXPECT_EQ(seen["subEntries"], json::parse(R"(["file:frame 0001.png"])"));
  EXPECT_EQ(seen["subFileSize"], "2 KB");
  EXPECT_EQ(seen["titledInListing"], 0) << "a tooltip of a row that is gone would stay on screen";
  EXPECT_EQ(seen["openedFromBrowse"], "frame 0001.png") << "a file's row opens its history";

  EXPECT_EQ(seen["afterUnmount"]["status"], "보호 멈춤");
  EXPECT_EQ(seen["afterUnmount"]["mountOffered"], true);
  EXPECT_EQ(seen["afterUnmount"]["resumeLabel"], "보호 다시 시작");
  EXPECT_EQ(seen["afterUnmount"]["notice"],
            "‘클라이언트 작업’ 폴더의 보호를 멈췄어요. 다시 시작할 때까지 새 버전을 남기지 않아요.");
  EXPECT_EQ(seen["problems"], 0);
  // A local folder is protected or paused: never connected, online or mounted, in
  // either language.
  for (const char* state : {"card", "pausedCard"}) {
    for (const char* locale : {"ko", "en"}) {
      const json& card = seen[state][locale];
      ASSERT_TRUE(card.is_string()) << state << " " << locale;
      for (const char* word : {"Connected", "Online", "Unmount", "Mount", "mounted", "연결", "온라인", "마운트"}) {
        EXPECT_EQ(card.get<std::string>().find(word), std::string::npos) << state << " " << locale << ": " << word
                                                                          << " in " << card;
      }
    }
  }
  EXPECT_NE(seen["pausedCard"]["en"].get<std::string>().find("Paused"), std::string::npos) << seen["pausedCard"];
  EXPECT_NE(seen["card"]["en"].get<std::string>().find("Protected"), std::string::npos) << seen["card"];

  // What the page showed is what the program stored, and the folder's sidecar keeps
  // the new name.
  json drives = read_json(result.dir / testing::kPageDataDir / "drives.json");
  ASSERT_TRUE(drives.is_object());
  ASSERT_EQ(drives["drives"].size(), 1u);
  EXPECT_EQ(drives["drives"][0]["id"], seen["drive"]["id"]);
  EXPECT_EQ(drives["drives"][0]["localMountPath"], work.string());
  EXPECT_EQ(drives["drives"][0]["name"], "클라이언트 작업");
  EXPECT_EQ(drives["drives"][0]["mounted"], false);
  EXPECT_EQ(read_json(work / ".kelvo/workspace.json")["name"], "클라이언트 작업");
}

TEST_F(ProtectionPage, AMissingFolderSaysWhyInWords) {
  const json seen = seen_of(run("missing-folder"));
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2);
  ASSERT_TRUE(seen.contains("problem")) << seen.dump(2);
  EXPECT_EQ(seen["problem"]["key"], "missing") << seen.dump(2);
  EXPECT_EQ(seen["problem"]["text"],
            "The folder is not there: it may have been moved or renamed, or be on a disk that is not connected.");
  EXPECT_EQ(seen["status"], "Error");
  EXPECT_EQ(seen["stored"], "error");
}

TEST_F(ProtectionPage, ActivityReadsAsSentences) {
  const json seen = seen_of(run("activity"));
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2);
  ASSERT_TRUE(seen.contains("entries") && seen.contains("pageText")) << seen.dump(2);
  std::map<std::string, std::string> sentence;
  std::map<std::string, std::vector<std::string>> all_said;
  for (const json& e : seen["entries"]) {
    sentence[e["kind"]] = e["sentence"];
    all_said[e["kind"]].push_back(e["sentence"]);
    // The sentence is all the row says: the time beside it, never the kind's code.
    const std::string row_text = e["rowText"];
    EXPECT_EQ(row_text.find(e["kind"].get<std::string>()), std::string::npos) << row_text;
    EXPECT_NE(row_text.find(e["sentence"].get<std::string>()), std::string::npos) << row_text;
  }
  EXPECT_EQ(sentence["drive.add"], "Design Projects was added to the protected folders");
  EXPECT_EQ(sentence["drive.update"], "Design Projects was renamed to Client Work 2026");
  // A local folder's protection starts and pauses; a WebDAV drive is mounted (newest
  // first: the drive's entries were recorded last).
  EXPECT_EQ(all_said["drive.mount"],
            (std::vector<std::string>{"Studio Server was mounted", "Protection of Client Work 2026 started"}));
  EXPECT_EQ(all_said["drive.unmount"],
            (std::vector<std::string>{"Studio Server was unmounted", "Protection of Client Work 2026 paused"}));
  // The folder's mount recorded that it can be read; a local folder is never online or
  // offline, a WebDAV drive is.
  EXPECT_EQ(all_said["drive.status"],
            (std::vector<std::string>{"KELVO cannot read the folder Client Work 2026: access was denied",
                                      "Studio Server went offline", "Studio Server is online",
                                      "KELVO can read the folder Client Work 2026"}));
  const struct {
    std::string entry;
    std::string english;
    std::string korean;
  } drive_entries[] = {
      {"folder drive.mount", "Protection of Client Work 2026 started", "‘Client Work 2026’ 폴더의 보호를 시작했어요"},
      {"folder drive.unmount", "Protection of Client Work 2026 paused", "‘Client Work 2026’ 폴더의 보호를 멈췄어요"},
      {"folder drive.status online", "KELVO can read the folder Client Work 2026",
       "‘Client Work 2026’ 폴더를 읽을 수 있어요"},
      {"folder drive.status offline",
       "KELVO cannot read the folder Client Work 2026: the folder or address was not found",
       "‘Client Work 2026’ 폴더를 읽을 수 없어요: 폴더나 주소를 찾을 수 없어요"},
      {"folder drive.status error", "Client Work 2026 needs attention: the folder or address was not found",
       "‘Client Work 2026’에 문제가 있어요: 폴더나 주소를 찾을 수 없어요"},
      {"server drive.mount", "Studio Server was mounted", "‘Studio Server’을(를) 연결했어요"},
      {"server drive.unmount", "Studio Server was unmounted", "‘Studio Server’의 연결을 해제했어요"},
      {"server drive.status online", "Studio Server is online", "‘Studio Server’에 연결됐어요"},
      {"server drive.status offline", "Studio Server went offline", "‘Studio Server’이(가) 오프라인이 됐어요"},
      {"server drive.status error", "Studio Server needs attention: the folder or address was not found",
       "‘Studio Server’에 문제가 있어요: 폴더나 주소를 찾을 수 없어요"},
  };
  ASSERT_EQ(seen["said"]["en"].size(), std::size(drive_entries)) << seen["said"].dump(2);
  for (const auto& c : drive_entries) {
    EXPECT_EQ(seen["said"]["en"][c.entry], c.english) << c.entry;
    EXPECT_EQ(seen["said"]["ko"][c.entry], c.korean) << c.entry;
  }
  // A save and a restore on the WebDAV drive name the file, not the drive; a branch is
  // the History page's "작업 흐름".
  EXPECT_EQ(seen["named"], json::parse(R"({
    "en": {"history.auto_saved": "Save recorded by KELVO: Posters/cover.psd",
           "history.restore": "Version restored: Posters/cover.psd",
           "history.branch_create": "Branch created: cover.psd"},
    "ko": {"history.auto_saved": "KELVO가 기록한 저장: ‘Posters/cover.psd’",
           "history.restore": "버전 복원: ‘Posters/cover.psd’",
           "history.branch_create": "작업 흐름 만들기: ‘cover.psd’"}})")) << seen["named"].dump(2);
  EXPECT_EQ(seen["ones"], json::parse(R"({
    "catchUp": "Kept a version of 1 file of Client Work 2026 saved while KELVO was not running",
    "places": "The change is in 1 place.",
    "deleted": "Deleted the 1 version of “cover.psd”.",
    "explain": "The 1 saved version of “cover.psd” is removed. The file itself stays where it is. A deleted history can’t be brought back.",
    "review": "1 version"})")) << seen["ones"].dump(2);
  EXPECT_EQ(sentence["something.new"], "KELVO recorded an event");
  EXPECT_EQ(sentence["drive.folder_changed"],
            "The folder of Client Work 2026 is no longer the folder you picked, so no versions are being kept. "
            "Pick the folder again");
  EXPECT_EQ(sentence["history.catch_up"], "Kept versions of 2 files of Client Work 2026 saved while KELVO was not running");
  for (const json& e : seen["entries"]) EXPECT_EQ(e["warns"], e["kind"] == "drive.folder_changed") << e["kind"];
  const std::string text = seen["pageText"];
  for (const char* raw : {"driveId", "driveType", "drive_local_", "fromStatus", "drive.mount", "history.catch_up"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << raw << " in: " << text;
  }
}

TEST_F(ProtectionPage, SettingsRefuseWhatIsNotANumberAndSaveOnLeavingAField) {
  auto result = run("settings");
  json seen = seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2);
  ASSERT_EQ(seen["cases"].size(), 3u) << seen.dump(2);
  for (const json& c : seen["cases"]) {
    EXPECT_EQ(c["message"], "Enter a whole number, 0 or more. Nothing was saved.") << c["value"];
    EXPECT_EQ(c["besideField"], true) << c["value"];
    EXPECT_EQ(c["stored"], seen["before"]) << c["value"];
  }
  EXPECT_EQ(seen["saved"], "Saved");
  EXPECT_EQ(seen["storedAfter"], 50);
  EXPECT_EQ(seen["adaptive"]["tier1MaxVersions"], 30);
  EXPECT_EQ(seen["adaptive"]["preset"], "balanced");
  EXPECT_EQ(seen["adaptive"]["tieredGcEnabled"], true);
  EXPECT_EQ(seen["ai"]["onAtFirst"], false) << seen["ai"].dump();
  EXPECT_EQ(seen["ai"]["storedAtFirst"], false);
  EXPECT_EQ(seen["ai"]["hint"],
            "When on, KELVO sends the file type, why the version was saved and the short description of what "
            "changed to the KELVO account service, which writes the summary; the file itself is never sent.");
  // Signed out: the switch stays off and says why, in both languages.
  EXPECT_EQ(seen["ai"]["disabled"], true);
  EXPECT_EQ(seen["ai"]["checkedAfterClick"], false);
  EXPECT_EQ(seen["ai"]["storedAfter"], false);
  EXPECT_EQ(seen["ai"]["usage"]["en"],
            "The summaries are written by the KELVO account service: sign in under “Account and cloud history” "
            "above to turn them on.");
  EXPECT_EQ(seen["ai"]["usage"]["ko"],
            "AI 요약은 KELVO 계정 서비스가 만들어요. 위의 ‘계정과 클라우드 기록’에서 로그인하면 켤 수 있어요.");
  // What the size rule does (local files are told by their modification time), and no
  // field for the retention hours nothing acts on.
  EXPECT_TRUE(seen["sizeRule"]["en"].get<std::string>().starts_with(
      "Used only for local files that have no modification time")) << seen["sizeRule"];
  EXPECT_TRUE(seen["sizeRule"]["ko"].get<std::string>().starts_with("수정 시각이 없는 로컬 파일에만")) << seen["sizeRule"];
  EXPECT_EQ(seen["retentionHours"], false);
  for (const char* locale : {"en", "ko"}) {
    const std::string text = seen["text"][locale].is_string() ? seen["text"][locale].get<std::string>() : "";
    for (const char* gone : {"Local retention", "로컬 보관 시간", "0 of 50", "0 / 50"}) {
      EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in the " << locale << " page";
    }
  }
  EXPECT_EQ(seen["saveButtons"], 0) << "one way of saving: every control applies its change";
  EXPECT_EQ(seen["notes"]["tier1Window"], "KELVO’s built-in value is in use: 15 minutes.");
  EXPECT_EQ(seen["notes"]["tier1Label"], "Recent versions are those younger than");
  EXPECT_EQ(seen["notes"]["localInterval"], "Enter 0 to use KELVO’s built-in value, 2 seconds.");
  EXPECT_EQ(seen["notes"]["webdavInterval"], "KELVO’s built-in value is in use: 15 seconds.");
  EXPECT_EQ(seen["notes"]["tier1Max"], "Enter 0 to use KELVO’s built-in value, 24 versions.");

  // Times are typed in seconds and sizes read in MB; the core keeps its milliseconds and
  // bytes.
  EXPECT_EQ(seen["interval"], json::parse(R"({"stored": 3500, "shown": "3.5", "unit": "seconds"})"));
  EXPECT_EQ(seen["minSize"]["unit"], "MB");
  EXPECT_EQ(seen["minSize"]["shown"], std::to_string(seen["minSize"]["stored"].get<long long>() / 1048576))
      << seen["minSize"];
  // The storage knobs sit under the Advanced heading, the everyday settings above it.
  EXPECT_EQ(seen["advanced"],
            json::parse(R"({"heading": "Advanced", "delta": true, "adaptive": true, "retention": false, "general": false})"));
  // No unit or shorthand a designer does not use, in either language.
  const std::regex foreign(R"(\bms\b|MiB|0 =|FastCDC|[Cc]hunk|청크|델타|[Dd]elta)");
  for (const char* locale : {"en", "ko"}) {
    const std::string text = seen["text"][locale].is_string() ? seen["text"][locale].get<std::string>() : "";
    EXPECT_FALSE(text.empty()) << locale;
    std::smatch found;
    EXPECT_FALSE(std::regex_search(text, found, foreign)) << locale << ": \"" << found.str() << "\" in " << text;
  }
  EXPECT_NE(seen["text"]["ko"].get<std::string>().find("고급"), std::string::npos);
}

TEST_F(ProtectionPage, TheStorageSectionMovesTheHistoryWithProgressAndListsStorageFolders) {
  auto result = run("storage");
  const json seen = seen_of(result);
  ASSERT_TRUE(seen.contains("after") && seen.contains("progress")) << seen.dump(2) << result.output;
  const fs::path data = result.dir / testing::kPageDataDir;
  const fs::path pool = result.dir / "Spare Disk";
  const fs::path target = result.dir / "새 기록 폴더";

  // Where the history lives, in words, and the space bar with the history's part.
  EXPECT_EQ(seen["title"], "History storage");
  EXPECT_EQ(seen["before"]["kind"], "appDefault");
  EXPECT_EQ(seen["before"]["text"], "The history is kept in KELVO’s own folder, ‘" + (data / "History").string() + "’.");
  EXPECT_EQ(seen["before"]["state"], "Available");
  const std::string usage = seen["usage"]["text"];
  EXPECT_TRUE(usage.starts_with("The history takes ") && usage.find(" is free.") != std::string::npos) << usage;
  EXPECT_NE(usage.find(" KB;"), std::string::npos) << "the 60 files take some kilobytes: " << usage;
  EXPECT_EQ(seen["usage"]["label"], usage);
  EXPECT_EQ(seen["usage"]["parts"][0], "history");
  EXPECT_GT(seen["usage"]["historyWidth"].get<double>(), 0.0);

  // A storage folder: added from the dialog with its space, then removed after asking.
  EXPECT_EQ(seen["dialogRequests"], json::parse(R"([["open", true], ["open", true]])"));
  EXPECT_EQ(seen["poolsEmpty"], "No extra storage folders yet.");
  EXPECT_EQ(seen["spillDisabledEmpty"], true);
  EXPECT_EQ(seen["pool"]["path"], pool.string());
  EXPECT_NE(seen["pool"]["space"].get<std::string>().find(" free of "), std::string::npos) << seen["pool"];
  EXPECT_EQ(seen["pool"]["bar"], true);
  EXPECT_EQ(seen["pool"]["notice"], "‘" + pool.string() + "’ was added as a storage folder.");
  EXPECT_EQ(seen["pool"]["spillEnabled"], true);
  ASSERT_EQ(seen["poolConfig"]["secondaryPools"].size(), 1u) << seen["poolConfig"];
  EXPECT_EQ(seen["poolConfig"]["secondaryPools"][0]["path"], pool.string());
  EXPECT_EQ(seen["poolRemoveAsk"],
            "Remove ‘" + pool.string() + "’ from the storage folders? The files in it are not deleted.");
  EXPECT_EQ(seen["poolRemoveFocused"], "storage-pool-remove-confirm");
  EXPECT_EQ(seen["poolRemoved"], "‘" + pool.string() + "’ was removed from the storage folders.");
  EXPECT_EQ(seen["poolConfigAfter"]["secondaryPools"], json::array());
  EXPECT_TRUE(fs::is_directory(pool)) << "removing a storage folder from the list deletes nothing";

  // The move: asked first, with the old folder's removal offered; the bar showed the
  // copy's progress (the first file, then every 25th) and the result is a sentence.
  EXPECT_EQ(seen["moveAsk"],
            "Move the history to ‘" + target.string() + "’? While every version is copied and checked, new versions wait.");
  EXPECT_EQ(seen["moveFocused"], "storage-move-start");
  EXPECT_EQ(seen["deleteOldOffered"], true);
  const json& files = seen["progress"]["files"];
  EXPECT_GT(seen["progress"]["bars"].get<int>(), 0);
  for (int n : {0, 1, 25, 50}) {
    EXPECT_NE(std::find(files.begin(), files.end(), json(n)), files.end()) << n << " not shown: " << seen["progress"];
  }
  const json& texts = seen["progress"]["texts"];
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const json& t) { return t.get<std::string>().starts_with("Copying… files copied so far: 25 ("); }),
            texts.end())
      << texts;
  EXPECT_EQ(seen["result"]["state"], "ok") << seen["result"];
  EXPECT_EQ(seen["result"]["text"], "The history now lives in ‘" + target.string() + "’. Every file was copied and checked.");
  EXPECT_EQ(seen["after"]["text"], "The history is kept in a folder you chose, ‘" + target.string() + "’.");
  EXPECT_EQ(seen["after"]["state"], "Available");
  EXPECT_EQ(seen["status"]["actualPath"], target.string());
  EXPECT_EQ(seen["afterKo"], "KELVO 기본 폴더 ‘" + (data / "History").string() + "’에 기록을 보관하고 있어요.");
  EXPECT_TRUE(seen["usageKo"].get<std::string>().starts_with("기록이 ")) << seen["usageKo"];
  const std::string text = seen["sectionText"];
  for (const char* raw : {"customLocal", "appDefault", "storage_pool", "poolId", "filesDone", "null", "undefined"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << raw << " in: " << text;
  }

  // After the move every file was in the new folder byte for byte and gone from the
  // old one (the driver reports what it found then).
  for (const auto& [rel, bytes] : storage_history_files()) {
    EXPECT_EQ(seen["movedFiles"].value(rel, json()), bytes.size()) << rel;
    EXPECT_FALSE(seen["oldLeft"].contains(rel)) << rel << " was still in the old folder";
  }
  EXPECT_EQ(seen["status"]["storageKind"], "customLocal") << seen["status"];

  // Back to KELVO's own folder: asked first, the removal of the chosen folder's copy
  // offered and kept, the history copied back whole, no copy left in the chosen folder
  // (it held nothing else, so it is gone too), and the saved location gone.
  EXPECT_EQ(seen["backAsk"], "Move the history back to KELVO’s own folder? Every file of the history in ‘" +
                                 target.string() + "’ is copied and checked.");
  EXPECT_EQ(seen["backDeleteOffered"], true);
  EXPECT_EQ(seen["back"]["state"], "ok") << seen["back"];
  EXPECT_EQ(seen["back"]["text"], "The history is back in KELVO’s own folder, ‘" + (data / "History").string() +
                                      "’. Every file was checked, and the history was removed from ‘" +
                                      target.string() + "’.");
  EXPECT_EQ(seen["afterBack"]["text"],
            "The history is kept in KELVO’s own folder, ‘" + (data / "History").string() + "’.");
  for (const auto& [rel, bytes] : storage_history_files()) {
    EXPECT_EQ(testing::slurp(data / "History" / rel), bytes) << rel << " did not come back whole";
    EXPECT_FALSE(fs::exists(target / rel)) << rel << " was left in the chosen folder";
  }
  EXPECT_FALSE(fs::exists(target)) << "the chosen folder's emptied tree was left";
  EXPECT_FALSE(fs::exists(data / "Metadata/history_folder.json"));
}

TEST_F(ProtectionPage, TheStorageSectionSaysInWordsWhatCannotBeDone) {
  auto result = run("storage-refusals");
  const json seen = seen_of(result);
  ASSERT_TRUE(seen.contains("location") && seen.contains("move")) << seen.dump(2) << result.output;
  const fs::path history = result.dir / testing::kPageDataDir / "History";

  EXPECT_EQ(seen["location"]["kind"], "customLocal");
  EXPECT_EQ(seen["location"]["state"], "Not reachable");
  EXPECT_EQ(seen["location"]["text"],
            "The folder you chose for the history, ‘" + (result.dir / "Unplugged").string() +
                "’, can’t be reached right now. Check that its disk is connected. Until it is back, new versions are "
                "kept in KELVO’s own folder, ‘" + history.string() + "’.");
  EXPECT_EQ(seen["resetOffered"], true);

  EXPECT_EQ(seen["pool"]["text"], "That is the history folder itself. Choose another folder.");
  EXPECT_EQ(seen["pool"]["code"], "storage_pool_same_as_primary");
  EXPECT_EQ(seen["pool"]["listed"], 0);

  EXPECT_EQ(seen["move"]["state"], "error");
  EXPECT_EQ(seen["move"]["code"], "history_folder_nested");
  EXPECT_EQ(seen["move"]["text"],
            "The history can’t move into a folder inside its current folder, or into one that contains it. "
            "The history is still in ‘" + history.string() + "’ and nothing was lost.");
  EXPECT_EQ(seen["focused"], "storage-move");
  EXPECT_EQ(testing::slurp(history / "local/doc/v1.bin"), "v1");
  EXPECT_FALSE(fs::exists(history / "inner/local")) << "nothing was copied into the history's own folder";
}

TEST_F(ProtectionPage, AddsAndTestsAWebdavDriveWhosePasswordStaysInTheKeyring) {
  auto result = run("webdav");
  const json seen = seen_of(result);
  ASSERT_TRUE(seen.contains("good") && seen.contains("wrong") && seen.contains("keyring")) << seen.dump(2);

  // The form: every field has its label, an empty field is named, Esc adds nothing.
  EXPECT_EQ(seen["labels"], json::parse(R"(["Server address", "User name", "Password"])"));
  EXPECT_EQ(seen["passwordType"], "password");
  EXPECT_EQ(seen["emptyNeed"], "Enter the server address.");
  EXPECT_EQ(seen["afterEscape"], json::parse(R"({"formOpen": false, "drives": 0})"));

  // Added with Enter, then tested at once: the server took the user and password.
  EXPECT_EQ(seen["good"]["type"], "webdav");
  EXPECT_EQ(seen["good"]["name"], "Studio");
  EXPECT_EQ(seen["good"]["test"], "Connected: the server accepted the user name and password.");
  EXPECT_EQ(seen["good"]["status"], "Online");
  EXPECT_EQ(seen["good"]["formOpen"], false);
  EXPECT_EQ(seen["good"]["passwordOnPage"], false);
  // The wrong password reads as a sentence, and the row's own test says the same.
  EXPECT_EQ(seen["wrong"]["code"], "auth_failed");
  EXPECT_EQ(seen["wrong"]["test"], "The server refused the user name or password. Check them and try again.");
  EXPECT_EQ(seen["wrong"]["status"], "Error");
  EXPECT_EQ(seen["retest"], seen["wrong"]["test"]);
  EXPECT_EQ(seen["wrongKo"], "서버가 사용자 이름이나 비밀번호를 받아들이지 않았어요. 확인하고 다시 시도해 주세요.");
  EXPECT_EQ(seen["labelsKo"], json::parse(R"(["서버 주소", "사용자 이름", "비밀번호"])"));
  // A bad address is refused with its sentence and keeps the form.
  EXPECT_EQ(seen["badAddress"]["code"], "invalid_server_url");
  EXPECT_EQ(seen["badAddress"]["text"],
            "Couldn’t add the WebDAV drive: This is not a server address KELVO can use. Write it as "
            "https://server/folder/.");
  EXPECT_EQ(seen["badAddress"]["formOpen"], true);

  // Mount and Unmount answer in sentences, and the row follows what was stored.
  EXPECT_EQ(seen["mount"]["notice"], "Mounted “Studio”. Its folders are read from the server as you open them.");
  EXPECT_EQ(seen["mount"]["mounted"], "true");
  EXPECT_EQ(seen["mount"]["stored"], true);
  EXPECT_EQ(seen["unmount"]["notice"], "Unmounted “Studio”");
  EXPECT_EQ(seen["unmount"]["stored"], false);
  // A drive whose password the server refuses mounts all the same, in Korean too.
  EXPECT_EQ(seen["mountKo"], "‘Studio’을(를) 연결했어요. 폴더를 열면 서버에서 읽어 와요.");
  // A drive whose address would send its password in the clear is refused, in words
  // (the page is in Korean by then).
  EXPECT_EQ(seen["insecure"]["text"],
            "연결하지 못했어요: 비밀번호가 암호화되지 않은 채 전송될 수 있어요. https:// 주소를 사용해 "
            "주세요(http://는 이 컴퓨터 안에서만 쓸 수 있어요).");
  EXPECT_EQ(seen["insecure"]["stored"], false);
  // Browsing while unmounted says so, and the drive stays.
  EXPECT_EQ(seen["browse"]["code"], "drive_not_mounted");
  EXPECT_EQ(seen["browse"]["text"], "This drive is not mounted. Mount it first to browse it.");
  EXPECT_EQ(seen["browse"]["drivesAfter"], 2);

  // The wrong password is changed on the page: a new one the server refuses too is said
  // beside its field and not kept; the right one (in Korean, with Enter) is tried, kept
  // and the drive goes online.
  EXPECT_EQ(seen["passwordLabel"], "New password for ‘Studio’");
  EXPECT_EQ(seen["passwordRefused"]["code"], "auth_failed");
  EXPECT_EQ(seen["passwordRefused"]["text"],
            "The server refused the user name or password. Check them and try again. The password was not changed.");
  EXPECT_EQ(seen["passwordRefused"]["besideField"], true);
  EXPECT_EQ(seen["passwordRefused"]["status"], "Error");
  EXPECT_EQ(seen["passwordButtonKo"], "비밀번호 바꾸기");
  EXPECT_EQ(seen["passwordChangedKo"]["text"], "새 비밀번호로 연결됐어요. 비밀번호를 시스템 키링에 저장했어요.");
  EXPECT_EQ(seen["passwordChangedKo"]["status"], "online");
  EXPECT_EQ(seen["passwordChangedKo"]["passwordOnPage"], false);
  EXPECT_EQ(seen["retestAfterChange"], true);

  // Each password is in the keyring under its drive, and nowhere in drives.json or the output.
  const std::string good_id = seen["good"]["id"], wrong_id = seen["wrong"]["id"];
  EXPECT_EQ(seen["keyring"][good_id], testing::ApacheServer::kPassword);
  EXPECT_EQ(seen["keyring"][wrong_id], testing::ApacheServer::kPassword);
  std::ifstream in(result.dir / testing::kPageDataDir / "drives.json");
  const std::string registry((std::istreambuf_iterator<char>(in)), {});
  const json drives = json::parse(registry, nullptr, false);
  ASSERT_TRUE(drives.is_object()) << registry;
  ASSERT_EQ(drives["drives"].size(), 2u) << registry;
  for (const json& d : drives["drives"]) {
    EXPECT_FALSE(d.contains("password")) << d.dump();
    EXPECT_EQ(d["username"], testing::ApacheServer::kUser);
  }
  for (const char* secret : {testing::ApacheServer::kPassword, "not the password", "not the password-again"}) {
    EXPECT_EQ(registry.find(secret), std::string::npos) << registry;
    EXPECT_EQ(result.output.find(secret), std::string::npos) << "the password was printed";
  }
}

TEST_F(ProtectionPage, AddsTestsMountsAndBrowsesAWebdavDrive) {
  auto result = run("webdav-browse");
  json seen = seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("root")) << seen.dump(2);
  EXPECT_EQ(seen["test"], "Connected: the server accepted the user name and password.");
  EXPECT_EQ(seen["mountNotice"], "Mounted “Library”. Its folders are read from the server as you open them.");
  // The root and a sub-folder, in the same folder view as a local drive's.
  EXPECT_EQ(seen["root"]["entries"], json::parse(R"(["folder:Shoots", "file:Poster.psd"])")) << seen.dump(2);
  EXPECT_EQ(seen["root"]["paths"], json::parse(R"(["Shoots", "Poster.psd"])"));
  EXPECT_EQ(seen["crumbs"], json::parse(R"(["Library"])"));
  EXPECT_EQ(seen["sub"]["entries"], json::parse(R"(["file:day 1.jpg"])")) << seen.dump(2);
  EXPECT_EQ(seen["sub"]["paths"], json::parse(R"(["Shoots/day 1.jpg"])"));
  EXPECT_EQ(seen["subCrumbs"], json::parse(R"(["Library", "Shoots"])"));
  EXPECT_EQ(seen["up"], seen["root"]);
  EXPECT_EQ(seen["backToList"], true);
  const json drives = read_json(result.dir / testing::kPageDataDir / "drives.json");
  ASSERT_TRUE(drives.is_object());
  ASSERT_EQ(drives["drives"].size(), 1u);
  EXPECT_EQ(drives["drives"][0]["mounted"], true);
}

TEST_F(ProtectionPage, HistoryLeadsToProtectionUntilAFolderIsProtected) {
  const json seen = seen_of(run("history"));
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2);
  ASSERT_TRUE(seen.contains("emptyText")) << seen.dump(2);
  EXPECT_NE(seen["emptyText"].get<std::string>().find("Protect a folder"), std::string::npos);
  EXPECT_EQ(seen["emptyShown"], false);
}

}  // namespace
}  // namespace kelvo
