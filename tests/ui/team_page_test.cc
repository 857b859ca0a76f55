// The Team page in the real webview against the cloud stand-in's team service: a
// review approved with a comment and another member's file lock released after the
// confirmation, in English without Hangul or missing texts, then in Korean.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/secret_service_backend.h"
#include "support/cloud_stand_in.h"
#include "ui/cloud_page_services.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/secret_service_session.h"

namespace kelvo {
namespace {

using nlohmann::json;
using testing::ScenarioContext;

// Plays one page scenario and judges it afterwards from a single JSON object. The scenario signs
// in, lets the driver script work the page, then adds what the service received to the same
// object, which the test reads back from the run's result. The mode string ties the two halves
// together: the registered child mode and the fixture both use it.
constexpr const char* kTeamPageMode = "team-page";

int team_scenario(const ScenarioContext& context, json& seen) {
  auto stand_in = testing::cloud_page_services(context, seen);
  if (!stand_in) return 3;
  // Signed in already: the service's token in this child's keyring.
  SecretServiceBackend keyring;
  if (!cloud_history_token_set(keyring, stand_in->token()).ok()) {
    seen["error"] = "the token could not be stored";
    return 3;
  }
  // The code is held back, not returned at once, so the service's records are added even when the
  // page run fails.
  const int code = testing::run_page(context, seen, "team_page_driver.js", "en", {});
  seen["problems"] = stand_in->problems();
  json calls = json::array();
  for (const auto& r : stand_in->requests()) {
    // rfind with position 0 matches only at the start, so this is a prefix test; requests with
    // other methods or paths are left out of "posts".
    if (r.method == "POST" && r.path.rfind("/v1/cloud-history/projects/", 0) == 0) {
      calls.push_back(r.method + " " + r.target + " " + r.body);
    }
  }
  seen["posts"] = calls;
  return code;
}

const testing::ChildMode kTeamMode(kTeamPageMode, [] {
  static const testing::Scenario scenarios[] = {{"team", team_scenario}};
  return testing::run_scenario_child(scenarios);
});

class TeamPage : public testing::DesktopScenarioTest {
 protected:
  TeamPage() : DesktopScenarioTest(kTeamPageMode) {}
};

TEST_F(TeamPage, ApprovesAReviewAndReleasesALockAfterAsking) {
  auto result = run("team");
  json seen = testing::seen_of(result);
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;
  EXPECT_EQ(seen["navLabel"], "Team");
  EXPECT_EQ(seen["navFocused"], true);
  EXPECT_EQ(seen["project"], "Poster team");
  EXPECT_EQ(seen["reviewStatus"], "Waiting for review");
  EXPECT_EQ(seen["approveFocused"], true);
  EXPECT_EQ(seen["approved"], "The review was approved.");
  // A missing key reads as null here, and get on null throws instead of failing the expectation.
  EXPECT_NE(seen["ask"].get<std::string>().find("Release the lock anyway?"), std::string::npos) << seen["ask"];
  EXPECT_EQ(seen["released"], "The lock was released.");
  EXPECT_EQ(seen["englishHangul"], json::array());
  EXPECT_EQ(seen["rawKeys"], json::array());
  EXPECT_EQ(seen["overflows"], false) << seen["width"];
  EXPECT_EQ(seen["koNav"], "팀");
  // Whole arrays are compared, so an extra, missing or reordered POST fails, as does a body whose
  // text differs, even just in key order.
  EXPECT_EQ(seen["posts"], json::array({
                               "POST /v1/cloud-history/projects/proj-1/reviews/rev-1/respond "
                               R"({"decision":"approved","comment":"Looks good"})",
                               "POST /v1/cloud-history/projects/proj-1/file-locks/sf-1/force-release {}",
                           }));
  EXPECT_EQ(seen["problems"], json::array()) << seen["problems"].dump(2);
}

}  // namespace
}  // namespace kelvo
