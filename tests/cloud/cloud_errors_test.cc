/*
 * Checks how the cloud code reads what a service sends and what it refuses. Most tests call plain
 * functions with fixed input: error texts, strict JSON, token expiry, base addresses, upload plans
 * and completion rows. The last one uses the cloud fixture, because an unauthorized answer can
 * also delete the stored token and emit an event. Its calls share one state, so their order
 * matters to the event count.
 */
#include <gtest/gtest.h>

#include "cloud/cloud_errors.h"
#include "cloud/cloud_session.h"
#include "cloud/upload_answers.h"
#include "cloud/cloud_fixture.h"

namespace kelvo::cloud {
namespace {

TEST(CloudErrorTexts, FromAnUnexpectedAnswer) {
  const std::string long_text(300, 'x');
  // The detail is built from message, error and code, and a repeated text appears once. It is cut
  // at 200 bytes: after 199 letters the two-byte é would end at byte 201, so it is dropped whole
  // and the ellipsis follows. A body that is an object without these members is shown as it is.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {"members joined, repeats once", 500, R"({"message":"busy","error":"busy","code":"overloaded"})",
       "op_http_500 busy \u2014 overloaded"},
      {"empty body", 502, "", "op_http_502"},
      {"plain text cut to 200 bytes", 503, long_text, "op_http_503 " + std::string(200, 'x') + "\u2026"},
      {"exactly 200 bytes kept", 503, std::string(200, 'y'), "op_http_503 " + std::string(200, 'y')},
      {"a cut never splits a character", 400, std::string(199, 'a') + "\u00e9\u00e9",
       "op_http_400 " + std::string(199, 'a') + "\u2026"},
      {"not UTF-8 gives no detail", 400, "\xff\xfe", "op_http_400"},
      {"an object without the members", 404, R"({"other":"x"})", R"(op_http_404 {"other":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_from_response(c.status, c.body, "op"), c.expected) << c.name;
}

TEST(CloudErrorTexts, StrictReadingOfAnswers) {
  EXPECT_TRUE(parse_single_root(" {\"a\":1} \n ").ok());
  // A second root after the first, a repeated member name and nesting 200 deep all count as
  // invalid JSON; nesting 100 deep is still read.
  EXPECT_EQ(parse_single_root("{\"a\":1} {}").error(), "invalid_json");
  EXPECT_EQ(parse_single_root("{\"a\":1,\"a\":2}").error(), "invalid_json");
  EXPECT_EQ(parse_single_root(std::string(200, '[') + std::string(200, ']')).error(), "invalid_json");
  EXPECT_TRUE(parse_single_root(std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(CloudTokens, ExpiryAt120Seconds) {
  auto token = testing::test_jwt;
  const uint64_t now = 1000000;
  // The border is inclusive: 120 seconds left counts as expiring, 121 does not. An expiry that is
  // a fraction or a string, or a token without a dot, is not reported as expiring.
  EXPECT_TRUE(access_token_expiring(token(R"({"exp":1000120})"), now));
  EXPECT_FALSE(access_token_expiring(token(R"({"exp":1000121})"), now));
  EXPECT_FALSE(access_token_expiring(token(R"({"exp":1000000.5})"), now));
  EXPECT_FALSE(access_token_expiring(token(R"({"exp":"1"})"), now));
  EXPECT_FALSE(access_token_expiring("no-dot", now));
  EXPECT_EQ(jwt_session_id(token(R"({"jti":" s1 "})")), "s1");
}

TEST(CloudBaseUrl, HttpsOnlyElseLoopback) {
  // Outer spaces and all closing slashes go, so paths can be appended to the result. Plain http
  // passes for the loopback address but not for another host.
  EXPECT_EQ(validate_base_url("  https://api.example.com///  ").value_or("?"), "https://api.example.com");
  EXPECT_EQ(validate_base_url("http://127.0.0.1:8080/").value_or("?"), "http://127.0.0.1:8080");
  EXPECT_EQ(validate_base_url("http://api.example.com").error(), "insecure_url");
  EXPECT_EQ(validate_base_url("ftp://x").error(), "invalid_cloud_history_base_url");
  EXPECT_EQ(validate_base_url("   ").error(), "missing_cloud_history_base_url");
}

TEST(CloudUploadAnswers, PlanRules) {
  const std::string h(64, 'a');
  auto plan = [](std::string body) { return upload_plan_from_json(body); };
  // Joins the two stages, reading the JSON and checking the plan, and gives the first error or
  // "ok", so a row does not tell which stage refused it.
  auto check = [&](std::string body) -> std::string {
    auto p = plan(std::move(body));
    if (!p.ok()) return p.error();
    auto c = upload_plan_check(*p);
    return c.ok() ? "ok" : c.error();
  };
  EXPECT_EQ(check(R"({"versionId":"v","upload":{"strategy":" single_put ","putUrl":"https://s/x"}})"), "ok");
  EXPECT_EQ(check(R"({"versionId":"v","upload":{"strategy":"single_put","putUrl":"ftp://s/x"}})"), "invalid_data");
  // The blank id is reported ahead of the unknown strategy; with a proper id the same strategy
  // gets its own code in the next check.
  EXPECT_EQ(check(R"({"versionId":" ","upload":{"strategy":"multipart"}})"), "invalid_data");
  EXPECT_EQ(check(R"({"versionId":"v","upload":{"strategy":"multipart"}})"), "cloud_upload_strategy_unsupported");
  EXPECT_EQ(check(R"({"versionId":"v","upload":{"strategy":"delta_manifest","manifestPutUrl":"https://m","chunks":null}})"),
            "invalid_data");
  // The same hash listed twice makes the plan invalid, even with equal addresses.
  EXPECT_EQ(check(R"({"versionId":"v","upload":{"strategy":"delta_manifest","manifestPutUrl":"https://m","chunks":[{"hash":")" +
                  h + R"(","putUrl":"https://c"},{"hash":")" + h + R"(","putUrl":"https://c"}]}})"),
            "invalid_data");
  // Chunk hashes must be in lower case; 64 capital letters are refused, not converted.
  EXPECT_EQ(check(R"({"versionId":"v","upload":{"strategy":"delta_manifest","manifestPutUrl":"https://m","chunks":[{"hash":")" +
                  std::string(64, 'A') + R"(","putUrl":"https://c"}]}})"),
            "invalid_data");
}

TEST(CloudUploadAnswers, CompletionKindComparesInLowerCase) {
  const std::string m(64, 'b');
  // The kind is trimmed and lowered before it is compared, so " DELTA " passes. The name of the
  // upload strategy, delta_manifest, is not accepted as a kind.
  UploadCompleteRow row{"v", "s", std::string(" DELTA "), 10, m};
  EXPECT_TRUE(upload_complete_row_check(row, "v", "s", 10, m).ok());
  row.kind = "delta_manifest";
  EXPECT_FALSE(upload_complete_row_check(row, "v", "s", 10, m).ok());
  // For a full snapshot a missing length matches an expected 0 but not 1, and a blank manifest
  // hash counts as none.
  UploadCompleteRow full{"v", "s", std::string("full_snapshot"), std::nullopt, std::string(" ")};
  EXPECT_TRUE(upload_complete_row_check(full, "v", "s", 0, std::nullopt).ok());
  EXPECT_FALSE(upload_complete_row_check(full, "v", "s", 1, std::nullopt).ok());
}

class CloudUnauthorizedTest : public testing::CloudTest {};

TEST_F(CloudUnauthorizedTest, SessionReplacedDeletesTheTokenAndEmitsOnce) {
  EXPECT_EQ(map_unauthorized(*state_, R"({"code":"session_replaced"})", true), "cloud_history_session_replaced");
  // The fallback "x" keeps a failed read apart from an absent token, so only a real deletion
  // passes.
  EXPECT_EQ(cloud_history_token_get(*state_->services->credentials).value_or("x"), std::nullopt);
  EXPECT_EQ(events_->count("cloud-history:session-replaced"), 1u);
  EXPECT_EQ(map_unauthorized(*state_, R"({"code":"invalid_token"})", true), "unauthorized invalid_token");
  // A code that is not a string is passed over and errorCode is used instead.
  EXPECT_EQ(map_unauthorized(*state_, R"({"code":5,"errorCode":"missing_bearer"})", true), "unauthorized missing_bearer");
  EXPECT_EQ(map_unauthorized(*state_, "not json", true), "unauthorized");
  // The three other answers added no event; only session_replaced does.
  EXPECT_EQ(events_->count("cloud-history:session-replaced"), 1u);
}

}  // namespace
}  // namespace kelvo::cloud
