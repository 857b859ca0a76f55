/*
 * Tests the team operations from argument to request to decoded answer. Arguments are trimmed,
 * bounded or clamped first, and a refusal at that stage gives invalid_input without a request.
 * What passes is sent to stand_in_, whose recorded targets and bodies show the exact encoding. The
 * answers are then decoded and written back as JSON, or turned into error codes. The later tests
 * cover the shared request path: token refresh, size limit, timeout, the cloud history switch and
 * the accepted methods.
 */
#include <gtest/gtest.h>

#include <string>

#include "collab/collab_fixture.h"
#include "collab/team_operations.h"
#include "collab/team_request.h"
#include "settings/app_preferences.h"

namespace kelvo::testing {
namespace {

using namespace collab;

// Adds a filtered view of the recorded requests, so that traffic such as a token refresh does not
// upset the expected order.
class TeamOperationsTest : public CollabTest {
 protected:
  // The raw targets of the requests to the team service, in order.
  std::vector<std::string> team_targets() const {
    // Uses the raw target and not the decoded path, because the tests compare percent-encoding and
    // query strings. Each entry reads like "GET /v1/cloud-history/projects".
    std::vector<std::string> out;
    for (const auto& r : stand_in_.requests())
      if (r.target.rfind("/v1/cloud-history/projects", 0) == 0 || r.target.rfind("/v1/cloud-history/file-locks", 0) == 0)
        out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(TeamOperationsTest, ListsEachRecordWithEveryKeyInOrder) {
  auto projects = team_collab_list_projects(*state_);
  ASSERT_TRUE(projects.ok()) << projects.error();
  // Comparing whole strings fixes the order of the keys and the rule that absent values are
  // written as null instead of being left out.
  EXPECT_EQ(team_collab_projects_to_json(*projects),
            R"([{"projectId":"proj-1","tenantId":"tenant-1","name":"Poster team","createdAt":"2026-01-02T03:04:05Z",)"
            R"("mainProtected":false,"workspaceRoots":[],"actorRole":"owner"}])");
  auto members = team_collab_list_members(*state_, "  proj-1 ");
  ASSERT_TRUE(members.ok()) << members.error();
  EXPECT_EQ(team_collab_members_to_json(*members),
            R"([{"projectId":"proj-1","userId":"user-2","email":null,"role":"editor","memberType":"user",)"
            R"("status":"active","expiresAt":null}])");
  auto activity = team_collab_list_activity(*state_, "proj-1", 40);
  ASSERT_TRUE(activity.ok()) << activity.error();
  // The negative timestamp shows that the number is kept as a signed value and not clamped to
  // zero.
  EXPECT_EQ(team_collab_activity_to_json(*activity),
            R"([{"eventType":"version.created","projectId":"proj-1","userId":"user-2","versionId":null,)"
            R"("createdAt":"2026-01-02T03:04:05Z","timestampMs":-5,"summary":"saved","source":"desktop"}])");
  auto page = team_collab_list_member_versions(*state_, "proj-1", "user-2", std::nullopt, 50);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(team_collab_member_versions_to_json(*page), R"({"items":[{"a":"x","b":1}],"nextCursor":null,"restoreAllowed":true})");
  auto reviews = team_collab_list_reviews(*state_, "proj-1");
  ASSERT_TRUE(reviews.ok()) << reviews.error();
  EXPECT_EQ(team_collab_reviews_to_json(*reviews),
            R"([{"reviewId":"rev-1","projectId":"proj-1","requesterUserId":"user-self","versionIds":["v1"],)"
            R"("branchId":null,"message":null,"status":"open","decision":null,"comment":null,)"
            R"("createdAt":"2026-01-02T03:04:05Z","mergedToMainAt":null}])");
  // Index 1 is the second call, the member listing. Its id was given as "  proj-1 " and must reach
  // the path trimmed.
  EXPECT_EQ(team_targets()[1], "GET /v1/cloud-history/projects/proj-1/members");
}

TEST_F(TeamOperationsTest, ProjectIdsOverEightyBytesAreRefusedBeforeARequestWhereTheListingsBoundThem) {
  // One byte over the limit of eighty.
  const std::string long_id(81, 'p');
  EXPECT_EQ(team_collab_list_members(*state_, long_id).error(), "invalid_input");
  EXPECT_EQ(team_collab_list_reviews(*state_, long_id).error(), "invalid_input");
  EXPECT_EQ(team_collab_list_activity(*state_, long_id, 5).error(), "invalid_input");
  EXPECT_EQ(team_collab_list_member_versions(*state_, long_id, "u", std::nullopt, 5).error(), "invalid_input");
  // Blanks alone trim to an empty id, which is refused with the same code as one that is too long.
  EXPECT_EQ(team_collab_list_members(*state_, " \t ").error(), "invalid_input");
  EXPECT_TRUE(team_targets().empty());
  // This operation does not apply the eighty-byte bound, so the same id goes out in full. The
  // empty target list just before it proves that the five refusals sent nothing.
  auto protectedp = team_collab_set_main_protected(*state_, long_id, true);
  ASSERT_TRUE(protectedp.ok()) << protectedp.error();
  EXPECT_TRUE(protectedp->main_protected);
  EXPECT_EQ(team_targets(), std::vector<std::string>{"POST /v1/cloud-history/projects/" + long_id + "/main-protect"});
  EXPECT_EQ(stand_in_.requests().back().body, R"({"mainProtected":true})");
}

TEST_F(TeamOperationsTest, LimitsAreClampedToOneThroughAHundred) {
  // Pairs of given and sent limits. Zero is raised to 1, 100 passes unchanged, and 101 and 1000
  // both come down to 100; none of them is an error.
  for (auto [given, sent] : std::vector<std::pair<uint32_t, std::string>>{{0, "1"}, {100, "100"}, {101, "100"}, {1000, "100"}}) {
    ASSERT_TRUE(team_collab_list_activity(*state_, "proj-1", given).ok());
    EXPECT_EQ(team_targets().back(), "GET /v1/cloud-history/projects/proj-1/activity?limit=" + sent) << given;
  }
}

TEST_F(TeamOperationsTest, CursorsAreBoundedAndPercentEncoded) {
  // The at sign in the user id is encoded in the path as %40.
  const std::string base = "GET /v1/cloud-history/projects/proj-1/members/user%402/versions?limit=50";
  // Two hundred bytes is the longest cursor accepted; with 201 the call is refused, not cut short.
  ASSERT_TRUE(team_collab_list_member_versions(*state_, "proj-1", "user@2", std::string(200, 'c'), 50).ok());
  EXPECT_EQ(team_targets().back(), base + "&cursor=" + std::string(200, 'c'));
  EXPECT_EQ(team_collab_list_member_versions(*state_, "proj-1", "user@2", std::string(201, 'c'), 50).error(),
            "invalid_input");
  // A blank cursor means the first page: the parameter is dropped entirely rather than sent empty.
  ASSERT_TRUE(team_collab_list_member_versions(*state_, "proj-1", "user@2", std::string("   "), 50).ok());
  EXPECT_EQ(team_targets().back(), base);
  ASSERT_TRUE(team_collab_list_member_versions(*state_, "proj-1", "user@2", std::string("a b&c"), 50).ok());
  // A space becomes %20 and not a plus sign, and the ampersand is encoded so that it cannot start
  // another parameter.
  EXPECT_EQ(team_targets().back(), base + "&cursor=a%20b%26c");
  EXPECT_EQ(team_collab_list_member_versions(*state_, "proj-1", std::string(129, 'u'), std::nullopt, 50).error(),
            "invalid_input");
}

TEST_F(TeamOperationsTest, DecisionsAreTrimmedButMatchedExactly) {
  // The decision is trimmed before matching, and a comment made of blanks is left out of the body.
  auto approved = team_collab_respond_review(*state_, "proj-1", "rev-1", " approved ", std::string("   "));
  ASSERT_TRUE(approved.ok()) << approved.error();
  EXPECT_EQ(approved->decision, "approved");
  EXPECT_EQ(stand_in_.requests().back().body, R"({"decision":"approved"})");
  // The count is taken after the one valid answer, so the three refusals below can be shown to
  // send nothing.
  const size_t sent = team_targets().size();
  // Matching is by case, so the capitalised form is refused even though it differs from the valid
  // one in a single letter.
  EXPECT_EQ(team_collab_respond_review(*state_, "proj-1", "rev-1", "Approved", std::nullopt).error(), "invalid_input");
  EXPECT_EQ(team_collab_respond_review(*state_, "proj-1", "rev-1", "rejected", std::nullopt).error(), "invalid_input");
  // One byte more than 16384, with a valid decision, so that the length of the comment is the
  // reason for the refusal.
  EXPECT_EQ(team_collab_respond_review(*state_, "proj-1", "rev-1", "approved", std::string(16385, 'c')).error(),
            "invalid_input");
  EXPECT_EQ(team_targets().size(), sent);
  auto merged = team_collab_merge_review_to_main(*state_, "proj-1", "rev-1");
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->merged_to_main_at, "2026-01-03T00:00:00Z");
}

TEST_F(TeamOperationsTest, ReviewsAreCreatedWithinTheirBounds) {
  // The message is trimmed but the version ids are not: " v2" arrives with its leading blank.
  auto made = team_collab_create_review(*state_, "proj-1", {"v1", " v2"}, std::string("  look  "));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(stand_in_.requests().back().body, R"({"versionIds":["v1"," v2"],"message":"look"})");
  // A review needs at least one version. The next two calls go over the other bounds, with 201 ids
  // and then a single id of 257 bytes.
  EXPECT_EQ(team_collab_create_review(*state_, "proj-1", {}, std::nullopt).error(), "invalid_input");
  EXPECT_EQ(team_collab_create_review(*state_, "proj-1", std::vector<std::string>(201, "v"), std::nullopt).error(),
            "invalid_input");
  EXPECT_EQ(team_collab_create_review(*state_, "proj-1", {std::string(257, 'v')}, std::nullopt).error(),
            "invalid_input");
  // Two hundred ids are accepted, even though here they are all the same; duplicates are not a
  // reason to refuse.
  EXPECT_TRUE(team_collab_create_review(*state_, "proj-1", std::vector<std::string>(200, "v"), std::nullopt).ok());
}

TEST_F(TeamOperationsTest, WorkspaceRootsAreBoundedInCountAndLength) {
  // Thirty-two roots fill the list to its limit, and the repeated path is allowed. The push below
  // makes 33, which is refused.
  std::vector<std::string> roots(32, "/Volumes/Work");
  ASSERT_TRUE(team_collab_set_workspace_roots(*state_, "proj-1", roots).ok());
  roots.push_back("/Volumes/More");
  EXPECT_EQ(team_collab_set_workspace_roots(*state_, "proj-1", roots).error(), "invalid_input");
  // A single root of 4097 bytes is refused for its length, although the count is well within
  // bounds.
  EXPECT_EQ(team_collab_set_workspace_roots(*state_, "proj-1", {std::string(4097, 'r')}).error(), "invalid_input");
  // An empty list is valid input, and it is sent as an explicit empty array rather than left out
  // of the body.
  auto none = team_collab_set_workspace_roots(*state_, "proj-1", {});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(stand_in_.requests().back().body, R"({"workspaceRoots":[]})");
}

TEST_F(TeamOperationsTest, AFourOhOneIsRefreshedOnceAndASecondOneIsUnauthorized) {
  stand_in_.set_token("token-0");  // the stored token-1 is refused; the hub hands out token-2
  auto projects = team_collab_list_projects(*state_);
  ASSERT_TRUE(projects.ok()) << projects.error();
  // Two listings for one call: the refused one and its repeat after the refresh.
  EXPECT_EQ(count_to("GET", "/v1/cloud-history/projects"), 2u);
  EXPECT_EQ(stand_in_.hub_refreshes(), 1u);

  int answered = 0;
  // From here on the project routes answer 401 whatever token is sent, and the counter shows how
  // often the client tries.
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/v1/cloud-history/projects", 0) != 0) return false;
    ++answered;
    res.status = 401;
    res.set_content(R"({"code":"expired"})", "application/json");
    return true;
  });
  // Gives the hub another token to hand out, so that the call gets as far as a second attempt.
  stand_in_.set_next_token("token-3");
  auto refused = team_collab_list_projects(*state_);
  EXPECT_EQ(refused.error(), "unauthorized");
  // One attempt and one repeat, then the call gives up. Without that bound a service that keeps
  // refusing would cause an endless loop.
  EXPECT_EQ(answered, 2);
}

TEST_F(TeamOperationsTest, HostileAnswersGiveTheirCodes) {
  std::string answer;
  int status = 200;
  // The handler reads answer and status by reference, so each step below sets them and then makes
  // its call.
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/v1/cloud-history/projects", 0) != 0) return false;
    res.status = status;
    res.set_content(answer, "application/json");
    return true;
  });
  // One byte over 256 KiB (262144).
  answer = std::string(262145, ' ');
  EXPECT_EQ(team_collab_list_projects(*state_).error(), "response_body_too_large");
  // The size limit comes before the status: an oversized 404 reports the size and not the HTTP
  // error.
  status = 404;
  EXPECT_EQ(team_collab_list_projects(*state_).error(), "response_body_too_large");
  status = 200;
  answer = R"({"items":[{"projectId":"p","userId":"u","memberType":"user","status":"active"}]})";
  const std::string missing = team_collab_list_members(*state_, "p").error();
  // Just the start of the message is compared, as the decoder may add a position after it.
  EXPECT_EQ(missing.rfind("team_collab_members: missing field `role`", 0), 0u) << missing;
  // Arrays nested 130 deep must come back as an ordinary decoding error under the operation's
  // name.
  answer = std::string(130, '[') + std::string(130, ']');
  EXPECT_EQ(team_collab_list_projects(*state_).error().rfind("team_collab_projects: ", 0), 0u);
  // A quoted text the service sent is never repeated at length.
  answer = R"({"items":[{"projectId":"p","tenantId":"t","name":"n","createdAt":"c","mainProtected":")" +
           std::string(100, 'k') + R"("}]})";
  const std::string typed = team_collab_list_projects(*state_).error();
  // The value sent is 100 letters long, and no run of 65 of them may appear in the error. The kind
  // of mismatch must still be named.
  EXPECT_EQ(typed.find(std::string(65, 'k')), std::string::npos) << typed;
  EXPECT_NE(typed.find("expected a boolean"), std::string::npos) << typed;
  answer = R"({"items":[{"projectId":"p","tenantId":"t","name":"n","createdAt":"c","mainProtected":"short"}]})";
  // A short value, by contrast, is quoted whole, which helps when reading the error.
  EXPECT_NE(team_collab_list_projects(*state_).error().find("\"short\""), std::string::npos);
  status = 409;
  answer = R"({"code":"project_locked"})";
  // For this status the error joins the HTTP number and the code taken from the body.
  EXPECT_EQ(team_collab_list_projects(*state_).error(), "team_collab_http_409 project_locked");
}

TEST_F(TeamOperationsTest, ASlowAnswerEndsWithATimeout) {
  // The client is installed again with a total limit of 800 ms, so the test does not have to wait
  // for a longer one.
  auto limits = short_cloud_limits();
  limits.service.total = std::chrono::milliseconds(800);
  cloud::install_cloud_history_client(*state_->services, limits);
  stand_in_.intercept([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/v1/cloud-history/projects", 0) != 0) return false;
    // Holds the answer back until release() is called, so the call below can end only by running
    // out of time.
    stand_in_.wait_released();
    res.status = 200;
    return true;
  });
  EXPECT_EQ(team_collab_list_projects(*state_).error(), "timeout");
  // Lets the waiting handler finish; left blocked, it could hold up the shutdown of stand_in_.
  stand_in_.release();
}

TEST_F(TeamOperationsTest, NothingIsSentWhileTheCloudHistoryIsOff) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.cloud_history.enabled = false;
                return true;
              }).ok());
  EXPECT_EQ(team_collab_list_projects(*state_).error(), "cloud_history_disabled");
  // The direct request is covered as well, since the switch must hold for callers that do not go
  // through a named operation.
  EXPECT_EQ(team_collab_request(*state_, "PATCH", "cloud-history/projects", std::nullopt, true).error(),
            "cloud_history_disabled");
  EXPECT_TRUE(team_targets().empty());
}

TEST_F(TeamOperationsTest, AMethodOtherThanTheThreeIsRefused) {
  // Methods are compared with case, so the lowercase form of a valid method is refused like an
  // unknown one.
  EXPECT_EQ(team_collab_request(*state_, "get", "cloud-history/projects", std::nullopt, true).error(), "invalid_input");
  EXPECT_EQ(team_collab_request(*state_, "PUT", "cloud-history/projects", std::nullopt, true).error(), "invalid_input");
  EXPECT_TRUE(team_targets().empty());
}

}  // namespace
}  // namespace kelvo::testing
