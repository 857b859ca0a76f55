// The team, share-link and cloud-versions commands through the real dispatcher and the
// command table, against the stand-in services: argument decoding, bounds, the
// commands' defaults as the stand-in received them, and the I/O lock left free while a
// versions page is under way.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "cloud/commands/register.h"
#include "collab/collab_fixture.h"
#include "collab/commands/register.h"
#include "collab/share_links.h"
#include "history/location/stable_file_ids.h"
#include "settings/commands/register.h"
#include "support/image_test_files.h"

namespace kelvo::testing {
namespace {

// The id in its canonical form: lower case, no blanks. Tests hand in an upper-case, padded copy
// and expect exactly this text in the address.
constexpr std::string_view kFileId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Stands in for the renderer in the creation test, where the recorded bytes are plain text and not
// a picture. It ignores its arguments, so creation gets a usable preview whatever version it
// names.
class FixedSharePreview final : public collab::SharePreviewRenderer {
 public:
  Result<std::string> render(const AppState&, const history::HistoryStoragePoolsConfig&,
                             const previews::VersionPreviewTarget&, uint32_t) override {
    return make_test_png(8, 8);
  }
};

class ServiceCommandsTest : public CollabTest {
 protected:
  // The base constructor has already installed the team features and stored both tokens, so a test
  // can call a command at once.
  ServiceCommandsTest() {
    // The commands under test, and a synchronous one that takes the I/O lock.
    register_collab_commands(table_);
    register_cloud_commands(table_);
    register_settings_commands(table_);
    // The commands share the fixture's own state, so a lock a test holds or a service it provides
    // is the one the dispatched command meets.
    env_.state = state_;
    // Each spawned task gets a thread of its own, so a stalled command cannot hold up another.
    // Nothing joins these threads: a test has to wait for the reply before it ends, since the task
    // works on the fixture's state.
    env_.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }

  // The call's answer once it has come (dispatched as the program does).
  std::future<CommandReply> start(const std::string& name, nlohmann::json args) {
    // Shared, because the callback has to keep the promise alive after this function returns and a
    // promise cannot be copied. The command must answer once only: a second set_value throws. If
    // every copy of the callback is dropped unanswered, get() throws broken_promise instead of
    // hanging.
    auto replied = std::make_shared<std::promise<CommandReply>>();
    auto answer = replied->get_future();
    Invocation inv{name, std::move(args), [replied](CommandReply r) { replied->set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(table_, env_, std::move(inv))) << name;
    return answer;
  }
  // Waits with no deadline. A command that the test itself holds up, by the I/O lock or a stalled
  // service, has to go through start() and wait_for() instead, or the test would never come back.
  CommandReply call(const std::string& name, nlohmann::json args) { return start(name, std::move(args)).get(); }
  // Gives the parsed answer of a call that must succeed. After a failure it gives a null value;
  // indexing that yields null again, so the caller's comparison fails in the ordinary way and does
  // not throw.
  nlohmann::json ok(const std::string& name, nlohmann::json args) {
    CommandReply r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return r.ok ? nlohmann::json::parse(r.json) : nlohmann::json();
  }
  // Gives the error text of a call that must fail. Errors travel as a JSON string, so parsing
  // takes off the quotes: the reply "invalid_input" with its quotes becomes the bare code. Should
  // the call succeed with something other than a string, get throws and ends the test.
  std::string rejected(const std::string& name, nlohmann::json args) {
    CommandReply r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << ": " << r.json;
    return nlohmann::json::parse(r.json).get<std::string>();
  }
  // The last request target that starts with `prefix`, "" when none.
  std::string last_target(std::string_view prefix) const {
    // Each match overwrites the one before. rfind from position 0 can match only at the start, so
    // this is a starts-with test, and a prefix also matches longer paths below it.
    std::string found;
    for (const auto& r : stand_in_.requests())
      if (r.target.rfind(prefix, 0) == 0) found = r.target;
    return found;
  }
  // Taken before and after a group of refused calls, to show that none of them reached the
  // service.
  size_t requests_now() const { return stand_in_.requests().size(); }

  CommandTable table_;
  CommandEnv env_;
};

// Decoding errors name the key and the command, and come before any request. A missing key is
// compared in full; for a wrong type only the stable part of the text is compared, which leaves
// the rest of the reason free to change.
TEST_F(ServiceCommandsTest, ArgumentsAreDecodedByKeyWithTheFramesTexts) {
  EXPECT_EQ(rejected("team_collab_list_members", nlohmann::json::object()),
            "invalid args `projectId` for command `team_collab_list_members`: command team_collab_list_members "
            "missing required key projectId");
  // The first missing key in parameter order, though later ones are missing too.
  EXPECT_EQ(rejected("team_collab_respond_review", nlohmann::json::object()),
            "invalid args `projectId` for command `team_collab_respond_review`: command team_collab_respond_review "
            "missing required key projectId");
  // Null for a required key counts as present with the wrong type, so the text differs from that
  // of a missing key.
  const std::string null_reason = rejected("team_collab_list_members", {{"projectId", nullptr}});
  EXPECT_EQ(null_reason.rfind("invalid args `projectId` for command `team_collab_list_members`: invalid type: null", 0),
            0u)
      << null_reason;
  const std::string number_reason = rejected("team_collab_list_members", {{"projectId", 5}});
  EXPECT_NE(number_reason.find("invalid type: integer `5`, expected a string"), std::string::npos) << number_reason;
  // A negative limit is a decoding error. It is not raised to the lower bound the way 0 is.
  const std::string negative = rejected("team_collab_list_activity", {{"projectId", "proj-1"}, {"limit", -1}});
  EXPECT_EQ(negative.rfind("invalid args `limit` for command `team_collab_list_activity`: ", 0), 0u) << negative;
  // Covers all the calls above: none of them got as far as the service.
  EXPECT_TRUE(stand_in_.requests().empty());
}

// Calls the same command with keys left out, null, superfluous and blank, and compares both the
// answer and the address sent. Comparing the answer alone would miss a stray query parameter.
TEST_F(ServiceCommandsTest, AnOptionalNullIsAbsentAndExtraKeysChangeNothing) {
  const nlohmann::json plain{{"projectId", "proj-1"}, {"userId", "user-2"}};
  const std::string prefix = "/v1/cloud-history/projects/proj-1/members/user-2/versions";
  const auto absent = ok("team_collab_list_member_versions", plain);
  const std::string absent_target = last_target(prefix);
  nlohmann::json with_null = plain;
  with_null["cursor"] = nullptr;
  with_null["limit"] = nullptr;
  EXPECT_EQ(ok("team_collab_list_member_versions", with_null), absent);
  EXPECT_EQ(last_target(prefix), absent_target);
  nlohmann::json extra = plain;
  // The extra keys hold a string, a number and an array, so unknown keys are passed over whatever
  // their type.
  extra["state"] = "x";
  extra["app"] = 1;
  extra["somethingElse"] = {1, 2};
  EXPECT_EQ(ok("team_collab_list_member_versions", extra), absent);
  EXPECT_EQ(last_target(prefix), absent_target);
  // The checks before this only show that the addresses agree; this one fixes what they are: the
  // default of 50, and no cursor parameter at all.
  EXPECT_EQ(absent_target, prefix + "?limit=50");
  // A cursor of blanks counts as none.
  nlohmann::json blank = plain;
  blank["cursor"] = "   ";
  ok("team_collab_list_member_versions", blank);
  EXPECT_EQ(last_target(prefix), absent_target);
}

TEST_F(ServiceCommandsTest, TheCommandsDefaultsReachTheService) {
  ok("team_collab_list_activity", {{"projectId", "proj-1"}});
  EXPECT_EQ(last_target("/v1/cloud-history/projects/proj-1/activity"),
            "/v1/cloud-history/projects/proj-1/activity?limit=40");
  // Zero is a given value, so it does not fall back to the default of 40; it is raised to the
  // smallest page, 1.
  ok("team_collab_list_activity", {{"projectId", "proj-1"}, {"limit", 0}});
  EXPECT_EQ(last_target("/v1/cloud-history/projects/proj-1/activity"),
            "/v1/cloud-history/projects/proj-1/activity?limit=1");
  ok("list_client_share_links", nlohmann::json::object());
  EXPECT_EQ(last_target("/v1/cloud-history/share-links"), "/v1/cloud-history/share-links?limit=50");
  // A limit inside the bounds goes out as given.
  ok("team_collab_list_member_versions", {{"projectId", "proj-1"}, {"userId", "u"}, {"limit", 7}});
  EXPECT_EQ(last_target("/v1/cloud-history/projects/proj-1/members/u/versions"),
            "/v1/cloud-history/projects/proj-1/members/u/versions?limit=7");
}

// Runs the team commands in order against one project. The review made near the start supplies the
// id that the later answer and merge calls need.
TEST_F(ServiceCommandsTest, EachTeamCommandAnswersTheServicesRecord) {
  EXPECT_EQ(ok("team_collab_list_projects", nlohmann::json::object())[0]["projectId"], "proj-1");
  EXPECT_EQ(ok("team_collab_list_members", {{"projectId", "proj-1"}})[0]["userId"], "user-2");
  EXPECT_TRUE(ok("team_collab_list_reviews", {{"projectId", "proj-1"}}).is_array());
  auto review = ok("team_collab_create_review", {{"projectId", "proj-1"}, {"versionIds", {"v1"}}, {"message", "look"}});
  // Has to stop the test here: the next line turns a field into a string, which throws when the
  // creation failed and the answer is null.
  ASSERT_TRUE(review.is_object());
  const std::string review_id = review["reviewId"];
  auto answered = ok("team_collab_respond_review",
                     {{"projectId", "proj-1"}, {"reviewId", review_id}, {"decision", "approved"}, {"comment", " ok "}});
  EXPECT_EQ(answered["reviewId"], review_id);
  // Reads the newest request, so it must come straight after the answer to the review. The blanks
  // around the comment are gone, and objects compare without regard to key order.
  EXPECT_EQ(nlohmann::json::parse(stand_in_.requests().back().body),
            nlohmann::json({{"comment", "ok"}, {"decision", "approved"}}));
  // The decision is matched by case: "Approved" is refused where "approved" was taken. The comment
  // is left out here, and decoding does not complain about that.
  EXPECT_EQ(rejected("team_collab_respond_review",
                     {{"projectId", "proj-1"}, {"reviewId", review_id}, {"decision", "Approved"}}),
            "invalid_input");
  EXPECT_TRUE(ok("team_collab_merge_review_to_main", {{"projectId", "proj-1"}, {"reviewId", review_id}}).is_object());
  EXPECT_TRUE(ok("team_collab_list_locks", {{"projectId", "proj-1"}}).is_array());
  // Releasing one's own lock takes the file's id alone, the forced release needs the project too.
  // Both answer a bare JSON true, not a record.
  EXPECT_EQ(ok("team_collab_release_lock", {{"stableFileId", "sf-1"}}), true);
  EXPECT_EQ(ok("team_collab_force_release_lock", {{"projectId", "proj-1"}, {"stableFileId", "sf-1"}}), true);
  EXPECT_EQ(ok("team_collab_set_main_protected", {{"projectId", "proj-1"}, {"mainProtected", true}})["mainProtected"],
            true);
  EXPECT_EQ(ok("team_collab_set_workspace_roots", {{"projectId", "proj-1"}, {"workspaceRoots", {"/a", "/b"}}})
                ["workspaceRoots"],
            nlohmann::json({"/a", "/b"}));
}

// Five calls, each with one argument out of bounds: too many ids, an overlong project id, an
// overlong version id, a blank share id, and a project id too long for its command. The request
// count must not move.
TEST_F(ServiceCommandsTest, ArgumentsBeyondTheirBoundsSendNothing) {
  const size_t before = requests_now();
  EXPECT_EQ(rejected("team_collab_create_review", {{"projectId", "proj-1"}, {"versionIds", std::vector<std::string>(201, "v")}}),
            "invalid_input");
  EXPECT_EQ(rejected("team_collab_set_main_protected", {{"projectId", std::string(65537, 'p')}, {"mainProtected", true}}),
            "invalid_input");
  EXPECT_EQ(rejected("team_collab_create_review",
                     {{"projectId", "proj-1"}, {"versionIds", {std::string(65537, 'v')}}}),
            "invalid_input");
  EXPECT_EQ(rejected("get_client_share_link_detail", {{"shareId", "  "}}), "invalid_input");
  // The bound on a project id depends on the command: 81 characters are refused here, while
  // team_collab_set_main_protected sends 65536 and refuses only 65537.
  EXPECT_EQ(rejected("team_collab_list_members", {{"projectId", std::string(81, 'p')}}), "invalid_input");
  EXPECT_EQ(requests_now(), before);
  // Within the bound it goes out (an address that long is more than the stand-in reads:
  // its refusal shows the request was sent).
  EXPECT_EQ(rejected("team_collab_set_main_protected", {{"projectId", std::string(65536, 'p')}, {"mainProtected", false}}),
            "team_collab_http_414");
}

// Follows one link through its life: created, read, listed, revoked. The id from the creation's
// answer drives the later steps.
TEST_F(ServiceCommandsTest, ShareLinksAreCreatedListedReadAndRevoked) {
  // Must be in place before the creation, since the version recorded next is text that no picture
  // can be made from.
  state_->services->provide<collab::SharePreviewRenderer>(std::make_shared<FixedSharePreview>());
  const std::string id = record_version("bytes of the poster", "poster.png");
  auto link = ok("create_client_share_link", {{"driveId", "drive_1"},
                                              {"fileName", "poster.png"},
                                              {"versionIds", {id}},
                                              {"title", "First draft"},
                                              {"message", nullptr},
                                              {"password", nullptr}});
  ASSERT_TRUE(link.is_object());
  // Read before the list call below, which goes to the same path and would then be the last
  // request there.
  const auto sent = nlohmann::json::parse(requests_to("/v1/cloud-history/share-links").back().body);
  // No expiry was given, so the command filled in 14 days.
  EXPECT_EQ(sent["expiresInDays"], 14);
  EXPECT_EQ(sent["message"], nullptr);
  const std::string share_id = link["shareId"];
  EXPECT_EQ(ok("get_client_share_link_detail", {{"shareId", share_id}})["shareId"], share_id);
  EXPECT_FALSE(ok("list_client_share_links", {{"limit", 500}})["items"].empty());
  // The limit of 500 was cut to 100. The `?` ties the match to the list address with its query,
  // not to a longer path below it.
  EXPECT_EQ(last_target("/v1/cloud-history/share-links?"), "/v1/cloud-history/share-links?limit=100");
  EXPECT_EQ(ok("revoke_client_share_link", {{"shareId", share_id}})["shareId"], share_id);
  // Message and password are left out here where the first call gave null; both forms decode as
  // absent, and the call gets as far as looking for the version.
  EXPECT_EQ(rejected("create_client_share_link",
                     {{"driveId", "drive_1"}, {"fileName", "poster.png"}, {"versionIds", {"nope"}}, {"title", "t"}}),
            "client_share_version_not_found");
}

// --- the cloud versions page ---

TEST_F(ServiceCommandsTest, AVersionsPageAsksForItsSizeAndCanonicalId) {
  const std::string prefix = "/v1/cloud-history/files/" + std::string(kFileId) + "/versions";
  const std::string shouted = "  0F8FAD5B-D9CB-469F-A165-70867728950E ";
  ok("cloud_history_fetch_file_versions_page", {{"stableFileId", shouted}});
  EXPECT_EQ(last_target(prefix), prefix + "?limit=60");
  ok("cloud_history_fetch_file_versions_page", {{"stableFileId", shouted}, {"limit", 500}});
  EXPECT_EQ(last_target(prefix), prefix + "?limit=200");
  ok("cloud_history_fetch_file_versions_page", {{"stableFileId", shouted}, {"limit", 0}, {"cursor", "   "}});
  EXPECT_EQ(last_target(prefix), prefix + "?limit=1");
  // A stable id wins over a drive and file, which are then not checked.
  ok("cloud_history_fetch_file_versions_page",
     {{"stableFileId", shouted}, {"driveId", ""}, {"fileName", "x"}, {"cursor", " a b "}});
  // Only the outer blanks of the cursor are trimmed; the inner one stays and is encoded, so " a b
  // " goes out as a%20b.
  EXPECT_EQ(last_target(prefix), prefix + "?limit=60&cursor=a%20b");
  // A cursor of 8192 bytes is sent: the stand-in reads no address that long, and its
  // refusal shows the request went out.
  EXPECT_EQ(rejected("cloud_history_fetch_file_versions_page", {{"stableFileId", shouted}, {"cursor", std::string(8192, 'c')}}),
            "cloud_history_file_versions_http_414");
  // Text that is not shaped like an id is refused, with no attempt to look it up as a name.
  EXPECT_EQ(rejected("cloud_history_fetch_file_versions_page", {{"stableFileId", "abc"}}), "invalid_input");
}

// A drive and file name are turned into an id by the local record. With no record the answer is
// invalid_data; with the drive missing it is invalid_input, as the arguments themselves are
// incomplete.
TEST_F(ServiceCommandsTest, ADriveAndFileWithoutARecordedIdSendNothing) {
  const size_t before = requests_now();
  EXPECT_EQ(rejected("cloud_history_fetch_file_versions_page", {{"driveId", "drive_1"}, {"fileName", "poster.png"}}),
            "invalid_data");
  EXPECT_EQ(rejected("cloud_history_fetch_file_versions_page", {{"fileName", "poster.png"}}), "invalid_input");
  EXPECT_EQ(requests_now(), before);
  // The same drive and file now resolve. The padded drive id in the next call finds the record
  // made under the plain one, so it is trimmed before the lookup.
  ASSERT_TRUE(history::set_stable_file_id(data_.path(), "drive_1", "poster.png", kFileId).ok());
  ok("cloud_history_fetch_file_versions_page", {{"driveId", " drive_1 "}, {"fileName", "poster.png"}});
  EXPECT_EQ(last_target("/v1/cloud-history/files/"),
            "/v1/cloud-history/files/" + std::string(kFileId) + "/versions?limit=60");
}

TEST_F(ServiceCommandsTest, AnOverlongCursorIsRefusedWithoutWaitingForTheLock) {
  // Held by this thread until the test ends, so a command that tried to take the I/O lock could
  // not answer.
  auto held = state_->io_lock->lock();
  ASSERT_TRUE(held);
  // 8193 bytes remain after trimming, one more than the 8192 that the page test sends. Started and
  // not called: call() has no deadline and would hang if the check ever moved behind the lock.
  auto answer = start("cloud_history_fetch_file_versions_page",
                      {{"stableFileId", std::string(kFileId)}, {"cursor", " " + std::string(8193, 'c') + " "}});
  // Answered while the lock is still held here.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  CommandReply r = answer.get();
  EXPECT_FALSE(r.ok);
  // The raw reply, so the JSON quotes are part of the expected text.
  EXPECT_EQ(r.json, R"("invalid_input")");
  EXPECT_TRUE(requests_to("/v1/cloud-history/files").empty());
}

// The service's rows carry neither drive nor file name; these are filled in from the local record
// of the id, made first. Of the two rows only the manual backup comes back: the one with reason
// figma_snapshot is left out.
TEST_F(ServiceCommandsTest, AVersionsPageKeepsItsRowsCursorAndLocalDetails) {
  ASSERT_TRUE(history::set_stable_file_id(data_.path(), "drive_1", "poster.png", kFileId).ok());
  const std::string id = record_version("bytes of the poster", "poster.png");
  stand_in_.set_file_versions(std::string(kFileId),
                              R"([{"versionId":"cv-7","stableFileId":")" + std::string(kFileId) +
                                  R"(","createdAt":"2026-01-02T03:04:05Z","reason":"manual_backup"},)"
                                  R"({"versionId":"cv-8","stableFileId":")" + std::string(kFileId) +
                                  R"(","createdAt":"2026-01-02T03:04:06Z","reason":"figma_snapshot"}])",
                              "next-1");
  auto page = ok("cloud_history_fetch_file_versions_page", {{"stableFileId", std::string(kFileId)}});
  // Stops here on a wrong count, since the lines below index the first item.
  ASSERT_EQ(page["items"].size(), 1u) << page.dump();
  // The cursor passes through although a row was dropped, so a caller can go on to the next page
  // even when this one came back shorter.
  EXPECT_EQ(page["nextCursor"], "next-1");
  EXPECT_EQ(page["items"][0]["id"], "cv-7");
  EXPECT_EQ(page["items"][0]["driveId"], "drive_1");
  EXPECT_EQ(page["items"][0]["fileName"], "poster.png");
  // A row the service gave no branch keeps none; its branch type is the main line's.
  EXPECT_FALSE(page["items"][0].contains("branchId") && !page["items"][0]["branchId"].is_null()) << page.dump();
  EXPECT_EQ(page["items"][0]["branchType"], "main") << page.dump();
  EXPECT_FALSE(id.empty());
}

// Shows that the page does not hold the I/O lock while it waits for the network. The order is
// fixed: the page reaches the service and stalls, the second command is answered, then the stall
// is lifted and the page completes.
TEST_F(ServiceCommandsTest, ASynchronousCommandTakesTheLockWhileAVersionsPageStalls) {
  std::promise<void> arrived;
  auto arrived_at_service = arrived.get_future();
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response&) {
    if (req.path.rfind("/v1/cloud-history/files/", 0) != 0) return false;
    // Signalled before blocking, or the test would wait out its deadline for an arrival it never
    // hears of. A promise can be set once only, so this relies on a single request to that path.
    arrived.set_value();
    stand_in_.wait_released();
    return false;  // then the stand-in's own answer
  });
  auto page = start("cloud_history_fetch_file_versions_page", {{"stableFileId", std::string(kFileId)}});
  ASSERT_EQ(arrived_at_service.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The page is under way at the service; a command that needs the I/O lock is answered.
  auto sync = start("set_max_versions_per_file", {{"value", 30}});
  ASSERT_EQ(sync.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(sync.get().ok);
  // A wait of zero only polls. That the page is still open proves the other command was answered
  // during the stall and not after it.
  EXPECT_EQ(page.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  stand_in_.release();
  ASSERT_EQ(page.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(page.get().ok);
}

// A service error becomes the call's label, the status and the service's message, here ending in
// "http_503 down".
TEST_F(ServiceCommandsTest, TheServicesFailuresPassUnchanged) {
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/v1/cloud-history/files/", 0) != 0) return false;
    res.status = 503;
    res.set_content(R"({"message":"down"})", "application/json");
    return true;
  });
  EXPECT_EQ(rejected("cloud_history_fetch_file_versions_page", {{"stableFileId", std::string(kFileId)}}),
            "cloud_history_file_versions_http_503 down");
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.cloud_history.enabled = false;
                return true;
              }).ok());
  // The intercept is still in place and would answer 503, so getting this code shows that the
  // setting is checked before a request is made.
  EXPECT_EQ(rejected("cloud_history_fetch_file_versions_page", {{"stableFileId", std::string(kFileId)}}),
            "cloud_history_disabled");
  EXPECT_EQ(rejected("team_collab_list_projects", nlohmann::json::object()), "cloud_history_disabled");
}

}  // namespace
}  // namespace kelvo::testing
