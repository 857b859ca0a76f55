#include <gtest/gtest.h>

#include "app_updates/update_feed.h"
#include "app_updates/update_fixture.h"

namespace kelvo::testing {
namespace {

using app_updates::compare_versions;
using app_updates::feed_date_text;
using app_updates::parse_semantic_version;

TEST(SemanticVersions, PrecedenceFollowsTheRules) {
  struct Row {
    const char* lower;
    const char* higher;
  };
  const Row rows[] = {{"0.1.0", "0.2.0"},           {"0.9.0", "0.10.0"},       {"1.0.0-alpha", "1.0.0"},
                      {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                      {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"}, {"1.9.9", "2.0.0"}};
  for (const Row& row : rows) {
    auto lower = parse_semantic_version(row.lower);
    auto higher = parse_semantic_version(row.higher);
    ASSERT_TRUE(lower && higher) << row.lower << " " << row.higher;
    EXPECT_LT(compare_versions(*lower, *higher), 0) << row.lower << " < " << row.higher;
    EXPECT_GT(compare_versions(*higher, *lower), 0) << row.higher << " > " << row.lower;
  }
  EXPECT_EQ(compare_versions(*parse_semantic_version("1.2.3+a"), *parse_semantic_version("1.2.3+b")), 0);
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+build.5")->text(), "1.2.3-rc.1+build.5");
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3", "a.b.c", "1.2.3 ", ""})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(FeedDates, WrittenWithTheirOffset) {
  EXPECT_EQ(feed_date_text("2025-01-15T09:30:00+09:00"), "2025-01-15 9:30:00.0 +09:00:00");
  EXPECT_EQ(feed_date_text("2025-01-15T09:30:00Z"), "2025-01-15 9:30:00.0 +00:00:00");
  EXPECT_EQ(feed_date_text("2025-01-15T19:05:07.250-05:30"), "2025-01-15 19:05:07.25 -05:30:00");
  EXPECT_EQ(feed_date_text("2024-02-29T00:00:00.000000001Z"), "2024-02-29 0:00:00.000000001 +00:00:00");
  for (const char* bad : {"2025-02-29T00:00:00Z", "2025-01-15 9:30", "2025-13-01T00:00:00Z", "2025-01-15T24:00:00Z",
                          "2025-01-15T09:30:00", "2025-01-15T09:30:00+0900", "2025-01-15T09:30:00Zjunk"})
    EXPECT_FALSE(feed_date_text(bad)) << bad;
}

TEST_F(UpdateCommandsTest, InstalledVersionIsTheBuildsVersion) {
  EXPECT_EQ(ok("desktop_app_installed_version", nlohmann::json::object()), "0.1.0");
}

TEST_F(UpdateCommandsTest, FeedAnswering204OffersNothing) {
  stand_in_.set_update_feed(204, "");
  EXPECT_TRUE(ok("check_desktop_app_update", nlohmann::json::object()).is_null());
  EXPECT_EQ(stand_in_.feed_requests(), 1u);
}

TEST_F(UpdateCommandsTest, EqualOrOlderReleaseOffersNothing) {
  for (const char* version : {"0.1.0", "0.0.9", "0.1.0-rc.1", "0.1.0+build.7"}) {
    stand_in_.set_update_feed(200, release(version).dump());
    EXPECT_TRUE(ok("check_desktop_app_update", nlohmann::json::object()).is_null()) << version;
  }
}

TEST_F(UpdateCommandsTest, NewerReleaseIsDescribedWithItsDate) {
  nlohmann::json doc = release("0.2.0");
  doc["notes"] = "Faster restores";
  doc["pub_date"] = "2025-01-15T09:30:00+09:00";
  stand_in_.set_update_feed(200, doc.dump());
  CommandReply reply = call("check_desktop_app_update", {{"ignored", 1}});
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json,
            R"({"version":"0.2.0","body":"Faster restores","date":"2025-01-15 9:30:00.0 +09:00:00"})");
  // No Authorization on the feed.
  for (const StandInRequest& r : stand_in_.requests()) EXPECT_EQ(r.authorization, "") << r.path;
}

TEST_F(UpdateCommandsTest, ReleaseWithoutNotesOrDateHasNulls) {
  stand_in_.set_update_feed(200, release("1.0.0").dump());
  CommandReply reply = call("check_desktop_app_update", nlohmann::json::object());
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, R"({"version":"1.0.0","body":null,"date":null})");
}

TEST_F(UpdateCommandsTest, SecondAddressIsAskedWhenTheFirstFails) {
  // Nothing listens at the first address.
  settings_.feed_urls = std::vector<std::string>{"http://127.0.0.1:1/releases/updates/latest.json",
                                                 stand_in_.origin() + "/releases/updates/latest.json"};
  install_settings();
  stand_in_.set_update_feed(200, release("0.3.0").dump());
  EXPECT_EQ(ok("check_desktop_app_update", nlohmann::json::object())["version"], "0.3.0");
}

// No address answering at all is said as such, apart from a feed that answered badly.
TEST_F(UpdateCommandsTest, NoAddressAnsweringIsTheServerUnreachable) {
  settings_.feed_urls = std::vector<std::string>{"http://127.0.0.1:1/releases/updates/latest.json"};
  install_settings();
  EXPECT_EQ(rejected("check_desktop_app_update", nlohmann::json::object()), "update_server_unreachable");
}

TEST_F(UpdateCommandsTest, UnusableFeedsGiveTheUpdatersText) {
  const std::string no_release = "Could not fetch a valid release JSON from the remote";
  stand_in_.set_update_feed(200, "not json");
  EXPECT_EQ(rejected("check_desktop_app_update", nlohmann::json::object()), no_release);
  stand_in_.set_update_feed(200, R"({"version":"banana","platforms":{}})");
  EXPECT_EQ(rejected("check_desktop_app_update", nlohmann::json::object()), no_release);
  stand_in_.set_update_feed(200, R"({"version":"9.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
  EXPECT_EQ(rejected("check_desktop_app_update", nlohmann::json::object()), "update_platform_missing");
}

TEST_F(UpdateCommandsTest, FeedOverSixtyFourKibIsRefused) {
  nlohmann::json doc = release("0.2.0");
  doc["notes"] = "";
  const size_t base = doc.dump().size();
  doc["notes"] = std::string(65536 - base, 'n');
  ASSERT_EQ(doc.dump().size(), 65536u);
  stand_in_.set_update_feed(200, doc.dump());
  EXPECT_EQ(ok("check_desktop_app_update", nlohmann::json::object())["version"], "0.2.0");
  doc["notes"] = std::string(65536 - base + 1, 'n');
  stand_in_.set_update_feed(200, doc.dump());
  EXPECT_EQ(rejected("check_desktop_app_update", nlohmann::json::object()),
            "Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdateCommandsTest, PlainHttpToAnotherHostIsNeverAsked) {
  settings_.feed_urls = std::vector<std::string>{"http://updates.kelvo.invalid/releases/updates/latest.json"};
  install_settings();
  EXPECT_EQ(rejected("check_desktop_app_update", nlohmann::json::object()),
            "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(stand_in_.feed_requests(), 0u);
}

TEST_F(UpdateCommandsTest, SlowFeedEndsInTheCheckTimeout) {
  settings_.check_bound = std::chrono::milliseconds(300);
  install_settings();
  stand_in_.intercept([this](const httplib::Request&, httplib::Response& res) {
    stand_in_.wait_released();
    res.status = 204;
    return true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rejected("check_desktop_app_update", nlohmann::json::object()), "update_check_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// --- the local test feed ---

TEST_F(UpdateCommandsTest, TestModeReportsAnyVersionWithoutAskingTheFeed) {
  put(test_feed_folder() / ".active", "");
  put(test_feed_folder() / "latest.json", R"({"version":"0.0.1"})");
  stand_in_.set_update_feed(200, release("5.0.0").dump());
  EXPECT_EQ(ok("local_update_test_mode_active", nlohmann::json::object()), true);
  CommandReply reply = call("check_desktop_app_update", nlohmann::json::object());
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json, R"({"version":"0.0.1","body":null,"date":null})");
  EXPECT_EQ(call("check_local_update_test", nlohmann::json::object()).json, reply.json);
  EXPECT_EQ(stand_in_.feed_requests(), 0u);
}

TEST_F(UpdateCommandsTest, TestModeKeepsThePublicationDateAsWritten) {
  put(test_feed_folder() / ".active", "anything");
  put(test_feed_folder() / "latest.json",
      R"({"version":"2.0.0","notes":"Try me","pub_date":"2025-01-15T09:30:00Z","extra":[1]})");
  EXPECT_EQ(call("check_local_update_test", nlohmann::json::object()).json,
            R"({"version":"2.0.0","body":"Try me","date":"2025-01-15T09:30:00Z"})");
  // The positional form reads the same; fewer than three values do not.
  put(test_feed_folder() / "latest.json", R"(["2.0.1", null, "x"])");
  EXPECT_EQ(call("check_local_update_test", nlohmann::json::object()).json,
            R"({"version":"2.0.1","body":null,"date":"x"})");
  put(test_feed_folder() / "latest.json", R"(["2.0.1", null])");
  EXPECT_TRUE(ok("check_local_update_test", nlohmann::json::object()).is_null());
}

TEST_F(UpdateCommandsTest, UnreadableTestFeedOffersNothingWithoutError) {
  put(test_feed_folder() / ".active", "");
  for (const char* text : {R"({"version":"1.0.0","version":"2.0.0"})", R"({"version":"1.0.0"} trailing)",
                           R"({"notes":"no version"})", "", "[]"}) {
    put(test_feed_folder() / "latest.json", text);
    EXPECT_EQ(ok("local_update_test_mode_active", nlohmann::json::object()), true) << text;
    EXPECT_TRUE(ok("check_local_update_test", nlohmann::json::object()).is_null()) << text;
    EXPECT_TRUE(ok("check_desktop_app_update", nlohmann::json::object()).is_null()) << text;
  }
  put(test_feed_folder() / "latest.json", std::string(65537, ' '));
  EXPECT_TRUE(ok("check_local_update_test", nlohmann::json::object()).is_null());
  EXPECT_EQ(stand_in_.feed_requests(), 0u);
}

TEST_F(UpdateCommandsTest, TestModeNeedsBothFilesAsFiles) {
  stand_in_.set_update_feed(204, "");
  // .active without latest.json: off, and the feed is asked.
  put(test_feed_folder() / ".active", "");
  EXPECT_EQ(ok("local_update_test_mode_active", nlohmann::json::object()), false);
  EXPECT_TRUE(ok("check_desktop_app_update", nlohmann::json::object()).is_null());
  EXPECT_EQ(stand_in_.feed_requests(), 1u);
  // .active a folder: off.
  std::filesystem::remove(test_feed_folder() / ".active");
  std::filesystem::create_directories(test_feed_folder() / ".active");
  put(test_feed_folder() / "latest.json", R"({"version":"0.0.1"})");
  EXPECT_EQ(ok("local_update_test_mode_active", nlohmann::json::object()), false);
  EXPECT_TRUE(ok("check_local_update_test", nlohmann::json::object()).is_null());
  EXPECT_TRUE(ok("check_desktop_app_update", nlohmann::json::object()).is_null());
  EXPECT_EQ(stand_in_.feed_requests(), 2u);
}

}  // namespace
}  // namespace kelvo::testing
