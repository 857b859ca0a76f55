// The selected version's sharing with a client and the file's cloud versions in the real
// webview, served by the whole desktop program against the cloud stand-in: a version
// shared and the client's answer arriving through the program's response watch; the
// cloud versions paged through by their cursor, after a refusal, with progress while
// the second page is held back. Drivers: tests/ui/history_share_driver.js and
// tests/ui/history_cloud_versions_driver.js.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "base/json.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/secret_service_backend.h"
#include "shell/desktop/opener.h"
#include "support/cloud_stand_in.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/test_files.h"
#include "ui/cloud_page_services.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

// Passed both to the ChildMode registration and to the fixture's constructor below, so that run()
// reaches the scenarios registered in this file. The two uses have to stay the same string.
constexpr const char* kShareMode = "history-share";
constexpr const char* kPosterName = "poster.png";
// Not among the values given to the driver, so the text the driver types has to equal this one:
// the test compares it with the body of the create request, then looks for it in the kept files
// and in the output.
constexpr const char* kPassword = "s3cret pw";
// Selects the requests that versions_scenario reports in seen["asked"]. The interceptor's regular
// expression spells the same path again, so a change to one needs the other.
constexpr const char* kVersionsPrefix = "/v1/cloud-history/files/";


// Sets up the service, the keyring and the folder, runs the page, then adds to `seen` what the
// service, the opener and the disk hold afterwards. Returns 3 when the setup fails, otherwise the
// code of run_page.
int share_scenario(const ScenarioContext& context, json& seen) {
  auto stand_in = testing::cloud_page_services(context, seen);
  if (!stand_in) return 3;
  SecretServiceBackend keyring;
  // Stored before run_page, so the token is already in the keyring when the page starts. When
  // storing fails, the error text stops the test at its first ASSERT instead of at some later
  // expectation.
  if (!client_share_token_set(keyring, stand_in->share_token()).ok()) {
    seen["error"] = "the share token could not be stored";
    return 3;
  }
  // The response watch has had its first pass on this installation, so a new answer
  // is announced rather than only recorded.
  testing::put(context.dir / testing::kPageDataDir / "Metadata/app_preferences.json",
               R"({"clientShareResponseWatchBootstrapped": true})");
  const fs::path folder = context.dir / "Posters";
  fs::create_directories(folder);
  auto opener = std::make_shared<desktop::RecordingOpenerBackend>();
  // The hook captures this plain pointer. It stays valid because `stand_in` is declared before
  // `page` and lives until the scenario returns.
  testing::CloudStandIn* service = stand_in.get();
  // The opener is shared with the page run and also kept here, so that its recorded calls can be
  // read once the run is over.
  testing::PageRun page{.driver = "history_share_driver.js",
                        .given = {{"folder", folder.string()}, {"fileName", kPosterName}},
                        .opener = opener};
  // The client answers the link on the service.
  page.hook = [service](desktop::DesktopApp&, desktop::PageInvocation& call) {
    // False hands the call on to the harness; true means that the hook has answered it. Each path
    // that returns true therefore calls respond first, or the driver would wait for its answer.
    if (call.name != "e2e_client_answers") return false;
    // A call without a shareId reads as an empty id and normally ends in the no_such_link answer
    // below, which the driver sees as a failed call.
    const std::string id = testing::args_of(call).value("shareId", std::string());
    const auto links = service->share_links();
    const auto it = links.find(id);
    if (it == links.end()) {
      call.respond(false, json("no_such_link").dump());
      return true;
    }
    // The link is stored as JSON text. Only hasResponse changes, so the title, expiry and other
    // fields go back just as the page's create request left them.
    json link = json::parse(it->second);
    link["hasResponse"] = true;
    // These values come back in the test: changes_requested and Kim as “Changes requested by Kim
    // on …”, and the comment word for word as linkComment.
    service->add_share_link(link.dump(), json{{"responseId", "resp-1"},
                                              {"shareId", id},
                                              {"decision", "changes_requested"},
                                              {"comment", "Make the logo bigger"},
                                              {"respondentLabel", "Kim"},
                                              {"respondedAt", "2026-01-19T09:30:00Z"}}
                                             .dump());
    // Answered only after the response is on the service, so once the driver's call returns, the
    // next pass of the watch can find it.
    call.respond(true, "null");
    return true;
  };
  const int code = testing::run_page(context, seen, page);
  seen["problems"] = stand_in->problems();
  seen["openerCalls"] = opener->calls();
  seen["origin"] = stand_in->origin();
  json creates = json::array();
  json lists = json::array();
  for (const auto& r : stand_in->requests()) {
    // The body is parsed because the test checks its fields one by one. For the lists below the
    // whole target is kept instead, since the test looks for stableFileId in the query, which
    // `path` leaves out.
    if (r.method == "POST" && r.path == "/v1/cloud-history/share-links") creates.push_back(json::parse(r.body));
    if (r.method == "GET" && r.path == "/v1/cloud-history/share-links") lists.push_back(r.target);
  }
  seen["creates"] = creates;
  seen["lists"] = lists;
  // Searched after the run, so that what the program wrote up to then is covered. The test expects
  // an empty array: no file holding the password.
  seen["passwordKept"] = testing::files_holding(context.dir / testing::kPageDataDir, kPassword);
  return code;
}

// The first page is refused once; the second (asked for by its cursor) waits until the
// driver releases it. Rows: the version this computer sent, one from another device,
// and on the second page one without a size.
int versions_scenario(const ScenarioContext& context, json& seen) {
  auto stand_in = testing::cloud_page_services(context, seen);
  if (!stand_in) return 3;
  testing::CloudStandIn* service = stand_in.get();
  // Shared because the service keeps the interceptor beyond this statement and the flag has to
  // last from one request to the next. It is never reset, so exactly one authorised request is
  // refused.
  auto refused = std::make_shared<bool>(false);
  service->intercept([service, refused](const httplib::Request& req, httplib::Response& res) {
    static const std::regex versions_path(R"(^/v1/cloud-history/files/([^/]+)/versions$)");
    std::smatch m;
    if (req.method != "GET" || !std::regex_match(req.path, m, versions_path)) return false;
    const std::string id = m[1].str();
    res.set_header("Content-Type", "application/json");
    // Checked before the refusal, so a request with a wrong token gets its 401 without using up
    // the single 503.
    if (req.get_header_value("Authorization") != "Bearer " + service->token()) {
      res.status = 401;
      res.body = R"({"code":"invalid_token"})";
      return true;
    }
    if (!*refused) {
      *refused = true;
      res.status = 503;
      res.body = R"({"code":"unavailable"})";
      return true;
    }
    json items = json::array();
    // Stays null on the second page, and that null nextCursor tells the page that it has reached
    // the end.
    json next = nullptr;
    if (!req.has_param("cursor")) {
      // Finds the finished upload of this file. With several, the last in the map's order wins;
      // with none, the id stays empty.
      std::string sent;
      for (const auto& [version_id, v] : service->versions())
        if (v.stable_file_id == id && v.complete) sent = version_id;
      // This row names no device, and the test expects “on this computer” for it; 2048 bytes read
      // as “2 KB”.
      items.push_back({{"versionId", sent}, {"stableFileId", id}, {"createdAt", "2026-01-03T10:00:00Z"},
                       {"reason", "manual_backup"}, {"kind", "full_snapshot"}, {"byteLength", 2048}});
      // Here the device id sits under storage, while the laptop row has it at the top level, so
      // both places are covered. The test expects only the part before the first dash, “studio42”,
      // and 1536000 bytes as “1.5 MB”.
      items.push_back({{"versionId", "cv-studio-2"}, {"stableFileId", id}, {"createdAt", "2026-01-02T09:15:00Z"},
                       {"reason", "saved"}, {"kind", "full_snapshot"}, {"byteLength", 1536000},
                       {"storage", {{"type", "cloud"}, {"deviceId", "studio42-aaaa-bbbb"}}}});
      // The space, slash and ampersand are there to test the encoding: sent raw, the ampersand
      // would end the parameter and the cursor would arrive as “page 2/”.
      next = "page 2/&b";
    } else {
      // Blocks this answer until the hook below handles e2e_release_versions. The driver has to
      // look at the progress text and the row count before it makes that call.
      service->wait_released();
      items.push_back({{"versionId", "cv-laptop-1"}, {"stableFileId", id}, {"createdAt", "2026-01-01T08:00:00Z"},
                       {"reason", "saved"}, {"kind", "full_snapshot"}, {"deviceId", "laptop07-cccc"}});
    }
    res.status = 200;
    res.body = json{{"items", items}, {"nextCursor", next}}.dump();
    return true;
  });
  testing::PageRun page{.driver = "history_cloud_versions_driver.js",
                        .given = {{"folder", (context.dir / "Posters").string()},
                                  {"fileName", kPosterName},
                                  {"token", service->token()}}};
  fs::create_directories(context.dir / "Posters");
  page.hook = [service](desktop::DesktopApp&, desktop::PageInvocation& call) {
    if (call.name != "e2e_release_versions") return false;
    service->release();
    call.respond(true, "null");
    return true;
  };
  const int code = testing::run_page(context, seen, page);
  seen["problems"] = stand_in->problems();
  json asked = json::array();
  for (const auto& r : stand_in->requests()) {
    // Cutting the path off the target leaves the query, such as “?limit=20”. Any GET under the
    // prefix is counted, so an additional request by the page changes the four that the test
    // expects.
    if (r.method == "GET" && r.path.rfind(kVersionsPrefix, 0) == 0) asked.push_back(r.target.substr(r.path.size()));
  }
  seen["asked"] = asked;
  return code;
}

const testing::ChildMode kShareChild(kShareMode, [] {
  // The names are what the tests pass to run(), so renaming a scenario means changing both.
  static const testing::Scenario scenarios[] = {{"share", share_scenario, testing::kLongestScenarioLimit},
                                                {"cloud-versions", versions_scenario, testing::kLongestScenarioLimit}};
  return testing::run_scenario_child(scenarios);
});

class HistoryShare : public testing::DesktopScenarioTest {
 protected:
  HistoryShare() : DesktopScenarioTest(kShareMode) {}
};

TEST_F(HistoryShare, AVersionSharedWithAClientShowsTheClientsAnswerWhenItArrives) {
  auto result = run("share");
  const json seen = testing::seen_of(result);
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;
  EXPECT_EQ(seen["before"], "No share link has been made for this file yet.");
  EXPECT_EQ(seen["openFocused"], true);
  EXPECT_EQ(seen["titleFocused"], true);
  EXPECT_EQ(seen["defaultTitle"], kPosterName);
  EXPECT_EQ(seen["defaultDays"], "14");
  EXPECT_EQ(seen["passwordType"], "password");
  EXPECT_EQ(seen["blankTitle"], "Enter a title.");

  // One create, with what was typed: the password exactly, the days, the message.
  ASSERT_EQ(seen["creates"].size(), 1u) << seen["creates"].dump(2);
  // The size is asserted first because indexing an empty array here would not be valid.
  const json& body = seen["creates"][0];
  EXPECT_EQ(body["title"], "First draft");
  EXPECT_EQ(body["message"], "Please look at the colours");
  EXPECT_EQ(body["expiresInDays"], 7);
  EXPECT_EQ(body["password"], kPassword);
  EXPECT_EQ(body["fileDisplayName"], kPosterName);
  EXPECT_EQ(body["versionIds"], json::array({seen["versionId"]}));
  EXPECT_EQ(seen["markedReason"], "client_share_sent");
  EXPECT_NE(seen["milestoneBadge"].get<std::string>().find("Shared with a client: First draft"), std::string::npos)
      << seen["milestoneBadge"];

  // The review address, shown, focused and opened in the browser.
  const std::string url = seen["reviewUrl"];
  EXPECT_EQ(url, seen["origin"].get<std::string>() + "/review/" + seen["shareId"].get<std::string>());
  EXPECT_EQ(seen["made"], "The link “First draft” is made. Send this address to the client.");
  EXPECT_EQ(seen["dialogGone"], true);
  EXPECT_EQ(seen["urlFocused"], true);
  EXPECT_EQ(seen["openerCalls"], json::array({"uri " + url}));
  EXPECT_EQ(seen["openStatus"], "Opened the review page in the browser.");
  const std::string copied = seen["copyStatus"];
  // Either outcome of the clipboard write passes; what is fixed is the wording of each.
  EXPECT_TRUE(copied == "Copied the address." ||
              copied == "The address could not be copied. It is selected in its field: copy it from there.")
      << copied;

  // The file's link, listed for its stable id.
  EXPECT_EQ(seen["rowStatus"], "Open");
  EXPECT_EQ(seen["rowAnswer"], "No answer from the client yet.");
  EXPECT_NE(seen["rowText"].get<std::string>().find("protected by a password"), std::string::npos) << seen["rowText"];
  ASSERT_FALSE(seen["lists"].empty());
  EXPECT_NE(seen["lists"].back().get<std::string>().find("stableFileId=" + body["stableFileId"].get<std::string>()),
            std::string::npos)
      << seen["lists"];

  // The answer the watch announced, on its link.
  const std::string arrived = seen["arrived"];
  // Position 0 means “starts with”. The date and time that follow are left open.
  EXPECT_EQ(arrived.find("The client answered “First draft”: Changes requested by Kim on "), 0u) << arrived;
  EXPECT_EQ(seen["linkAnswer"].get<std::string>().find("Changes requested by Kim on "), 0u) << seen["linkAnswer"];
  EXPECT_EQ(seen["linkComment"], "Make the logo bigger");

  // The password is neither shown nor kept nor written to the log.
  EXPECT_EQ(seen["passwordShown"], false);
  EXPECT_EQ(seen["passwordKept"], json::array());
  EXPECT_EQ(result.output.find(kPassword), std::string::npos);

  EXPECT_EQ(seen["englishHangul"], json::array());
  EXPECT_EQ(seen["rawKeys"], json::array());
  EXPECT_EQ(seen["missingTexts"], json::array());
  EXPECT_EQ(seen["overflows"], false) << seen["width"];

  // Withdrawn only after the confirmation; Escape leaves it as it was.
  EXPECT_EQ(seen["revokeExplain"],
            "The link “First draft” closes: the client can no longer see the version through it. This can’t be undone.");
  EXPECT_EQ(seen["cancelFocused"], true);
  EXPECT_EQ(seen["focusAfterEscape"], "share-link-revoke");
  EXPECT_EQ(seen["revoked"], "Stopped sharing the link “First draft”.");
  EXPECT_EQ(seen["revokedRow"], "Sharing stopped");
  EXPECT_EQ(seen["revokeButtonGone"], true);
  const auto links = seen["problems"];
  EXPECT_EQ(links, json::array()) << links.dump(2);

  EXPECT_EQ(seen["koHeading"], "클라이언트에게 공유");
  EXPECT_EQ(seen["koStatus"], "공유 중지됨");
  EXPECT_EQ(seen["koAnswer"].get<std::string>().find("Kim 님이 "), 0u) << seen["koAnswer"];
}

TEST_F(HistoryShare, TheFilesCloudVersionsPageThroughTheirCursorAfterARefusal) {
  auto result = run("cloud-versions");
  const json seen = testing::seen_of(result);
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;
  EXPECT_EQ(seen["showFocused"], true);
  // The refusal in words, never its code.
  const std::string problem = seen["problem"];
  EXPECT_EQ(problem.find("The cloud versions could not be loaded."), 0u) << problem;
  EXPECT_EQ(problem.find("503"), std::string::npos) << problem;
  // The code is still reported, but apart from the sentence, which must not contain 503.
  EXPECT_EQ(seen["problemCode"].get<std::string>().rfind("cloud_history_file_versions_http_503", 0), 0u)
      << seen["problemCode"];

  // Each row a sentence: when, from which device, how large.
  ASSERT_EQ(seen["firstPage"].size(), 2u) << seen.dump(2);
  // Date and time are matched only as two words without spaces, while the rest of the sentence is
  // fixed to its final full stop.
  const std::regex here(R"(^Saved on \S+ \S+ on this computer, 2 KB\.$)");
  const std::regex studio(R"(^Saved on \S+ \S+ on the device “studio42”, 1\.5 MB\.$)");
  const std::regex laptop(R"(^Saved on \S+ \S+ on the device “laptop07”; its size is not known\.$)");
  EXPECT_TRUE(std::regex_match(seen["firstPage"][0].get<std::string>(), here)) << seen["firstPage"];
  EXPECT_TRUE(std::regex_match(seen["firstPage"][1].get<std::string>(), studio)) << seen["firstPage"];
  EXPECT_EQ(seen["moreFocused"], true);
  EXPECT_EQ(seen["progress"], "Loading more versions…");
  // The first two rows stay on screen while the second page is held back.
  EXPECT_EQ(seen["rowsWhileLoading"], 2);
  ASSERT_EQ(seen["allRows"].size(), 3u) << seen.dump(2);
  EXPECT_TRUE(std::regex_match(seen["allRows"][2].get<std::string>(), laptop)) << seen["allRows"];
  // Focus goes to the first row that the new page added, as the “more” button is gone by then.
  EXPECT_EQ(seen["focusAfterMore"], "cv-laptop-1");
  EXPECT_EQ(seen["end"], "These are all the versions in the cloud history.");
  EXPECT_EQ(seen["moreGone"], true);

  // Refused, asked again, then the next page by the cursor the first gave, encoded.
  ASSERT_EQ(seen["asked"].size(), 4u) << seen["asked"];
  EXPECT_EQ(seen["asked"][0], "?limit=20");
  EXPECT_EQ(seen["asked"][1], "?limit=20");
  EXPECT_EQ(seen["asked"][2], "?limit=20&cursor=page%202%2F%26b");
  // The fourth request starts again without a cursor and meets no refusal, which fits the two rows
  // expected in Korean below.
  EXPECT_EQ(seen["asked"][3], "?limit=20");

  EXPECT_EQ(seen["englishHangul"], json::array());
  EXPECT_EQ(seen["rawKeys"], json::array());
  EXPECT_EQ(seen["missingTexts"], json::array());
  EXPECT_EQ(seen["overflows"], false);

  ASSERT_EQ(seen["korean"].size(), 2u);
  EXPECT_NE(seen["korean"][0].get<std::string>().find("이 컴퓨터에서 저장한 2 KB 버전이에요."), std::string::npos)
      << seen["korean"];
  EXPECT_EQ(seen["koMore"], "더 보기");
  EXPECT_EQ(seen["problems"], json::array()) << seen["problems"].dump(2);
}

}  // namespace
}  // namespace kelvo
