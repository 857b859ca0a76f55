// The Figma request frame against the stand-in hub: the address, the bearer, the
// headers of each method, the classification of answers and the bounds of a request.
#include <gtest/gtest.h>

#include "hub/hub_request.h"
#include "hub_fixture.h"
#include "os/credentials/credential_store.h"

namespace kelvo::testing {
namespace {

using hub::figma_hub_get;
using hub::figma_hub_get_json;
using hub::figma_hub_post_json;

class FigmaRequestTest : public HubTest {};

TEST_F(FigmaRequestTest, AnOriginWithTrailingSlashesGivesOneSlashBeforeThePath) {
  // Plain joining would give four slashes here, three from the origin and one from the path. The
  // override lasts until the end of the test.
  ScopedEnv hub("KELVO_ACCOUNT_HUB_URL", stand_in_.origin() + "///");
  auto body = figma_hub_get(*state_, "/api/desktop/figma/status");
  ASSERT_TRUE(body.ok()) << body.error();
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/desktop/figma/status");
  EXPECT_EQ(requests[0].authorization, "Bearer " + stand_in_.token());
}

TEST_F(FigmaRequestTest, TheDesktopTokenIsPreferredTrimmedAndABlankOneFallsToTheCloudToken) {
  const struct {
    const char* label;
    std::string desktop;
    std::string expected;
  } cases[] = {
      {"spaces around", "  desktop-1 \t", "Bearer desktop-1"},
      {"blank", " \t ", "Bearer token-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto& store = *state_->services->credentials;
    // The rows share one store, so the token of the first row has to go before the blank row.
    // Otherwise desktop-1 could still be found there and hide the fall to the cloud token.
    ASSERT_TRUE(desktop_session_token_delete(store).ok());
    (void)desktop_session_token_set(store, c.desktop);
    // The log grows over the rows, so each row counts from here. The count is taken before
    // figma_hub_token, so the later check for one more request also shows that reading the token
    // sends nothing.
    const size_t before = sent().size();
    auto token = hub::figma_hub_token(*state_);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ("Bearer " + *token, c.expected);
    ASSERT_TRUE(figma_hub_get(*state_, "/api/desktop/figma/status").ok());
    ASSERT_EQ(sent().size(), before + 1);
    EXPECT_EQ(sent().back().authorization, c.expected);
  }
}

TEST_F(FigmaRequestTest, WithoutABearerNothingIsSentAndWithoutAnOriginThatWinsFirst) {
  // No desktop token is stored in this test, so removing the cloud token leaves no bearer at all.
  ASSERT_TRUE(cloud_history_token_delete(*state_->services->credentials).ok());
  EXPECT_EQ(figma_hub_get(*state_, "/api/desktop/figma/status").error(), "figma_not_connected");
  EXPECT_EQ(figma_hub_post_json(*state_, "/api/desktop/figma/track", "{}").error(), "figma_not_connected");
  EXPECT_EQ(hub::figma_hub_token(*state_).error(), "figma_not_connected");
  {
    ScopedEnv hub("KELVO_ACCOUNT_HUB_URL", "");
    EXPECT_EQ(figma_hub_get(*state_, "/api/desktop/figma/status").error(), "figma_hub_unavailable");
  }
  {
    // A hub that may not carry credentials is no hub.
    ScopedEnv hub("KELVO_ACCOUNT_HUB_URL", "http://hub.example.com");
    // The bearer is still missing here too. Getting the hub's error instead of figma_not_connected
    // shows that the address is judged before the token is looked for.
    EXPECT_EQ(figma_hub_get(*state_, "/api/desktop/figma/status").error(), "figma_hub_unavailable");
  }
  // Covers the whole test: each refusal above came before a request went out.
  EXPECT_TRUE(sent().empty());
}

TEST_F(FigmaRequestTest, ErrorAnswersGiveTheirCodeOrUnavailable) {
  // A 401 gives figma_not_connected whatever its body says, so token_expired is not handed on. For
  // other statuses a usable string under error, errorCode or code is taken and trimmed: " x "
  // gives x, and the number 7 is passed over for missing_file. A message key is not read. An
  // array, HTML, or text after the closing brace gives figma_hub_unavailable.
  const struct {
    int status;
    std::string body;
    std::string type;
    std::string expected;
  } cases[] = {
      {401, R"({"error":"token_expired"})", "application/json", "figma_not_connected"},
      {403, R"({"error":" x "})", "application/json", "x"},
      {403, R"({"error":"","errorCode":"quota_exceeded"})", "application/json", "quota_exceeded"},
      {404, R"({"error":7,"code":"missing_file"})", "application/json", "missing_file"},
      {403, R"({"message":"no"})", "application/json", "figma_hub_unavailable"},
      {403, R"(["error"])", "application/json", "figma_hub_unavailable"},
      {502, "<html><body>Bad gateway</body></html>", "text/html", "figma_hub_unavailable"},
      {502, "", "text/plain", "figma_hub_unavailable"},
      {500, R"({"error":"a"} trailing)", "application/json", "figma_hub_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer_all("/api/desktop/figma/", c.status, c.body, c.type);
    // GET and POST must classify an answer alike, so each row runs through both.
    EXPECT_EQ(figma_hub_get(*state_, "/api/desktop/figma/status").error(), c.expected);
    EXPECT_EQ(figma_hub_post_json(*state_, "/api/desktop/figma/track", "{}").error(), c.expected);
  }
}

TEST_F(FigmaRequestTest, GetJsonHandsOnEveryStatusButA401) {
  answer_all("/api/desktop/figma/", 404, R"({"error":"snapshot_not_found"})");
  auto answer = figma_hub_get_json(*state_, "/api/desktop/figma/preview?fileKey=k&versionId=v");
  // The same 404 would be an error from figma_hub_get. Here it is a value with its status and
  // untouched body, so the caller can decide what a missing snapshot means.
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, R"({"error":"snapshot_not_found"})");
  // A 401 is the exception and ends as an error, because it concerns the connection and not the
  // thing asked for.
  answer_all("/api/desktop/figma/", 401, "");
  EXPECT_EQ(figma_hub_get_json(*state_, "/api/desktop/figma/status").error(), "figma_not_connected");
}

TEST_F(FigmaRequestTest, A204WithoutABodyIsASuccess) {
  answer_all("/api/desktop/figma/", 204, "");
  auto got = figma_hub_get(*state_, "/api/desktop/figma/status");
  // The body is not required to be JSON, so an answer without one still counts as a value.
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "");
  auto posted = figma_hub_post_json(*state_, "/api/desktop/figma/track", R"({"fileKey":"k"})");
  ASSERT_TRUE(posted.ok()) << posted.error();
  EXPECT_EQ(*posted, "");
}

TEST_F(FigmaRequestTest, PostCarriesContentTypeAndTheBodyGetNeither) {
  const std::string body = R"({"fileKey":"k","registerWebhook":true})";
  ASSERT_TRUE(figma_hub_post_json(*state_, "/api/desktop/figma/track", body).ok());
  ASSERT_TRUE(figma_hub_get(*state_, "/api/desktop/figma/status").ok());
  // The log keeps the order of arrival, so index 0 is the POST and index 1 the GET.
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].content_type, "");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(FigmaRequestTest, AStalledHubEndsAtTheRequestsBound) {
  hub::HubRequestTimes times;
  // Replaces the fixture's ten seconds, so that the two stalled calls end quickly.
  times.figma_get = std::chrono::milliseconds(700);
  times.figma_post = std::chrono::milliseconds(700);
  set_times(times);
  stand_in_.intercept([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/desktop/figma/", 0) != 0) return false;
    // Holds the answer back until release() is called, so the client can only end by its own time
    // bound.
    stand_in_.wait_released();
    res.status = 200;
    return true;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(figma_hub_get(*state_, "/api/desktop/figma/status").error(), "timeout");
  EXPECT_EQ(figma_hub_post_json(*state_, "/api/desktop/figma/track", "{}").error(), "timeout");
  // Two bounds of 700 ms come to about 1.4 seconds. Eight seconds leaves room for a slow machine
  // but stays under the fixture's ten, so a call that ignored the new times would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  // Lets the held handlers go. The checks above are EXPECT and not ASSERT, so this line is reached
  // even when one of them fails.
  stand_in_.release();
}

TEST_F(FigmaRequestTest, AnAnswerIsReadUnderItsCap) {
  const std::string at_cap(hub::kFigmaAnswerCap, 'a');
  // The body is not JSON and still succeeds, so a 200 is handed on by figma_hub_get without being
  // parsed.
  answer_all("/api/desktop/figma/", 200, at_cap, "text/plain");
  auto whole = figma_hub_get(*state_, "/api/desktop/figma/status");
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->size(), hub::kFigmaAnswerCap);
  answer_all("/api/desktop/figma/", 200, at_cap + "a", "text/plain");
  // One byte past the cap is an error, not a shortened body. The cap itself is still allowed.
  EXPECT_EQ(figma_hub_get(*state_, "/api/desktop/figma/status").error(), "response_body_too_large");
  EXPECT_EQ(figma_hub_post_json(*state_, "/api/desktop/figma/track", "{}").error(), "response_body_too_large");
}

TEST_F(FigmaRequestTest, HubErrorCodeReadsOnlyAStringOfAnObject) {
  // Blanks around the document and inside the value are both dropped.
  EXPECT_EQ(hub::hub_error_code(R"( {"code":" c1 "} )"), "c1");
  // A null and a blank string do not end the search; it goes on to the next key.
  EXPECT_EQ(hub::hub_error_code(R"({"error":null,"errorCode":" ","code":"c2"})"), "c2");
  // Only the top level is read, so the code inside the nested object is not found.
  EXPECT_EQ(hub::hub_error_code(R"({"error":{"code":"x"}})"), std::nullopt);
  EXPECT_EQ(hub::hub_error_code(R"("error")"), std::nullopt);
  EXPECT_EQ(hub::hub_error_code(""), std::nullopt);
  // This is well-formed JSON, 200 arrays deep. It has to end as no code, like other input that is
  // not an object.
  EXPECT_EQ(hub::hub_error_code(std::string(200, '[') + std::string(200, ']')), std::nullopt);
}

}  // namespace
}  // namespace kelvo::testing
