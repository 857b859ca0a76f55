// The Settings page's Figma section in the real webview against the stand-in hub: a
// file tracked by its key, its two snapshots shown with their previews, the two
// compared with the changed element and the render, the file handed to the Figma
// application, and the connection ended after a confirmation; in English without Hangul
// or missing texts, then in Korean.
#include <gtest/gtest.h>

#include "base/json.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/secret_service_backend.h"
#include "shell/desktop/opener.h"
#include "support/cloud_stand_in.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/image_test_files.h"
#include "support/page_scenario.h"
#include "ui/cloud_page_services.h"

namespace kelvo {
namespace {

using nlohmann::json;
using testing::ScenarioContext;

// Runs one page script against a prepared hub and checks what the two sides recorded. The mode
// string joins the parts: the fixture passes it to its base, and the ChildMode registered under it
// picks the scenario by name. The scenario sets the hub's answers, runs the page, then adds the
// hub's own record to `seen`; the test works only from that JSON.
constexpr const char* kSettingsFigmaMode = "settings-figma";

int figma_scenario(const ScenarioContext& context, json& seen) {
  auto stand_in = testing::cloud_page_services(context, seen);
  // Exit code 3 marks a setup that failed before the page was run, here as for the token below.
  if (!stand_in) return 3;
  // Signed in already: the desktop session token in this child's keyring.
  SecretServiceBackend keyring;
  if (!desktop_session_token_set(keyring, "desktop-1").ok()) {
    seen["error"] = "the token could not be stored";
    return 3;
  }
  stand_in->set_desktop_token("desktop-1");
  // Each picture has its own width, which lets the test tell them apart: 96 and 80 for the
  // previews in the order v1, v2, and 120 for the render.
  stand_in->add_image("v1.png", testing::make_test_png(96, 64));
  stand_in->add_image("v2.png", testing::make_test_png(80, 60));
  stand_in->add_image("render.png", testing::make_test_png(120, 90));
  // The picture's name is built from the version id, "v1" giving "v1.png", so an id added here
  // needs an image added under that name above.
  for (const char* v : {"v1", "v2"}) {
    stand_in->set_figma_preview(
        v, 200, json({{"ok", true}, {"previewUrl", stand_in->image_url(std::string(v) + ".png")}}).dump());
  }
  // The semanticOps list holds a single object, which is where the expected "Changed elements: 1"
  // comes from.
  stand_in->set_hub_answer("POST /api/desktop/figma/compare", 200,
                           json({{"ok", true},
                                 {"fileKey", "K1"},
                                 {"semanticOps",
                                  {{{"kind", "update"}, {"nodeId", "1:2"}, {"label", "Title"}, {"changeKind", "text"}}}},
                                 {"render", {{"pngUrl", stand_in->image_url("render.png")}}}})
                               .dump());
  auto opener = std::make_shared<desktop::RecordingOpenerBackend>();
  testing::PageRun page;
  page.driver = "settings_figma_driver.js";
  page.opener = opener;
  // The lambda shares ownership of the opener and answers with the calls recorded so far. Any
  // other command returns false and is left without a response here.
  page.hook = [opener](desktop::DesktopApp&, desktop::PageInvocation& call) {
    if (call.name != "e2e_opener_calls") return false;
    call.respond(true, json(opener->calls()).dump());
    return true;
  };
  const int code = testing::run_page(context, seen, page);
  seen["problems"] = stand_in->problems();
  // Starts as an empty array, so a run without changes gives [] and not null. Reads are left out,
  // and an entry is method, target and body joined by spaces.
  json figma = json::array();
  for (const auto& r : stand_in->requests()) {
    if (r.path.rfind("/api/desktop/figma/", 0) == 0 && r.method != "GET") figma.push_back(r.method + " " + r.target + " " + r.body);
  }
  seen["changes"] = figma;
  return code;
}

const testing::ChildMode kFigmaMode(kSettingsFigmaMode, [] {
  static const testing::Scenario scenarios[] = {{"figma", figma_scenario}};
  return testing::run_scenario_child(scenarios);
});

class SettingsFigmaSection : public testing::DesktopScenarioTest {
 protected:
  SettingsFigmaSection() : DesktopScenarioTest(kSettingsFigmaMode) {}
};

TEST_F(SettingsFigmaSection, TracksAFileComparesTwoSnapshotsAndDisconnects) {
  auto result = run("figma");
  // Not const, so a key the script did not report reads as null and fails its comparison.
  json seen = testing::seen_of(result);
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;
  EXPECT_EQ(seen["state"], "Connected to Figma.");
  EXPECT_EQ(seen["emptyFiles"], "No files are tracked yet.");
  EXPECT_EQ(seen["blankRefusal"], "Enter a Figma file key.");
  EXPECT_EQ(seen["keyFocused"], true);
  EXPECT_EQ(seen["tracked"], "The file is now tracked.");
  EXPECT_EQ(seen["refusalBeside"], true) << "the refusal stands beside the key field";
  EXPECT_EQ(seen["trackedBeside"], true);
  EXPECT_EQ(seen["files"], json::array({"K1"}));
  EXPECT_EQ(seen["showFocused"], true);
  EXPECT_EQ(seen["snapshots"], json::array({"v1", "v2"}));
  // The hub hands out image URLs, yet the page must show data: sources. The widths below tell
  // which picture each one holds.
  EXPECT_EQ(seen["previewSources"], json::array({"data:image/png;base64,", "data:image/png;base64,"}));
  EXPECT_EQ(seen["previewWidths"], json::array({96, 80}));
  EXPECT_EQ(seen["compareFocused"], true);
  EXPECT_EQ(seen["count"], "Changed elements: 1");
  EXPECT_EQ(seen["renderWidth"], 120);
  EXPECT_EQ(seen["opened"], "The file was handed to the Figma app.");
  // Stops here unless there is exactly one call, since the next line reads the first entry.
  ASSERT_EQ(seen["opener"].size(), 1u) << seen["opener"].dump();
  EXPECT_NE(seen["opener"][0].get<std::string>().find("figma://file/K1"), std::string::npos) << seen["opener"];
  EXPECT_EQ(seen["englishHangul"], json::array());
  EXPECT_EQ(seen["rawKeys"], json::array());
  EXPECT_EQ(seen["overflows"], false) << seen["width"];
  EXPECT_NE(seen["ask"].get<std::string>().find("Disconnect Figma?"), std::string::npos) << seen["ask"];
  EXPECT_EQ(seen["cancelFocused"], true);
  EXPECT_EQ(seen["disconnected"], "Not connected to Figma.");
  EXPECT_EQ(seen["koState"], "Figma에 연결되어 있지 않아요.");
  // The whole list is compared, so an extra, missing or reordered change fails. The DELETE entry
  // ends in a space because its body is empty.
  EXPECT_EQ(seen["changes"], json::array({
                                 R"(POST /api/desktop/figma/track {"fileKey":"K1","registerWebhook":true})",
                                 R"(POST /api/desktop/figma/compare {"fileKey":"K1","leftVersionId":"v1","renderNodeId":null,"rightVersionId":"v2"})",
                                 "DELETE /api/desktop/figma/status ",
                             }));
  EXPECT_EQ(seen["problems"], json::array()) << seen["problems"].dump(2);
}

}  // namespace
}  // namespace kelvo
