// AI version summaries against the stand-in hub: what a request sends, how the text
// that comes back is cleaned and how it is stored with its version.
#include <gtest/gtest.h>

#include "base/record_kit/record_io.h"
#include "hub/ai_request.h"
#include "hub/ai_summary.h"
#include "hub_fixture.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"
#include "settings/settings_commands.h"

namespace kelvo::testing {
namespace {

// Follows a summary from request to storage: the version's record or, without one, the caller's
// context supplies the fields, the hub answers, and the text is cleaned, stored with the version
// and counted in the preferences. The tests share the fixture's state and check three places
// afterwards: the recorded requests, the version on disk and the usage count. The text helpers for
// extension, locale and cleaning are tested separately without a hub.
class AiSummaryTest : public HubTest {
 protected:
  AiSummaryTest() { set_ai_enabled(true); }

  Result<hub::AiSummaryResult> generate(const std::string& version_id,
                                        std::optional<std::string_view> locale = std::nullopt,
                                        std::optional<hub::AiSummaryUiContext> context = std::nullopt,
                                        const std::string& file = "poster.bin") {
    return hub::ai_summary_generate(*state_, "drive_1", file, version_id, locale, context);
  }
  nlohmann::ordered_json last_body() const {
    const auto requests = sent("/api/desktop/ai/");
    // Gives JSON null when nothing was sent, so a caller's comparison fails instead of reading
    // past an empty list.
    if (requests.empty()) return nullptr;
    return nlohmann::ordered_json::parse(requests.back().body);
  }
  // Loads the preferences from disk on each call, so a count that was never saved does not show.
  uint32_t usage() const { return app_preferences_load(data_.path()).ai_summary.usage_count; }
};

TEST_F(AiSummaryTest, WithTheSwitchOffNothingIsReadOrSent) {
  set_ai_enabled(false);
  const std::string id = record_version("one");
  // The version exists and the hub would answer, so the switch is the one reason left for the
  // refusal.
  EXPECT_EQ(generate(id).error(), "ai_summary_opt_in_required");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(usage(), 0u);
}

TEST_F(AiSummaryTest, AFoundVersionIsSummarisedStoredAndCounted) {
  const std::string id = record_version("CONTENT-XYZ", "Poster.PSD");
  // Taken before the summary is stored, so the body can be compared with the record the request
  // was built from.
  const history::LocalHistoryVersion before = version(id, "Poster.PSD");
  auto result = generate(id, " EN ", std::nullopt, "Poster.PSD");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->summary, "The title layer was renamed.");
  EXPECT_TRUE(result->persisted);
  ASSERT_TRUE(result->version.has_value());
  // The summary has to be in the returned version as well as in the stored one, which is read
  // again below.
  EXPECT_EQ(result->version->ai_summary.value_or(""), "The title layer was renamed.");
  EXPECT_EQ(version(id, "Poster.PSD").ai_summary.value_or(""), "The title layer was renamed.");
  EXPECT_EQ(usage(), 1u);
  EXPECT_EQ(app_preferences_load(data_.path()).ai_summary.usage_month, ai_summary_current_month());
  const auto body = last_body();
  EXPECT_EQ(body["locale"], "en");
  EXPECT_EQ(body["fileExtension"], ".psd");
  // A field the record lacks is sent as null; the key itself stays in the body.
  EXPECT_EQ(body["changeSummary"], before.change_summary ? nlohmann::ordered_json(*before.change_summary) : nullptr);
  EXPECT_EQ(body["semanticMode"], before.semantic_mode ? nlohmann::ordered_json(*before.semantic_mode) : nullptr);
  EXPECT_EQ(body["reason"], "manual_backup");
  EXPECT_TRUE(body["semanticLabels"].is_array());
  const auto requests = sent("/api/desktop/ai/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authorization, "Bearer " + stand_in_.token());
  EXPECT_EQ(requests[0].content_type, "application/json");
  // Nothing of the file's name or content goes out.
  EXPECT_EQ(requests[0].body.find("Poster"), std::string::npos);
  EXPECT_EQ(requests[0].body.find("CONTENT-XYZ"), std::string::npos);
  // rfind with position 0 can match at the start alone, so this is a prefix check. The version
  // object that follows holds values that differ from run to run.
  EXPECT_EQ(hub::ai_summary_result_to_json(*result).rfind(R"({"summary":"The title layer was renamed.","persisted":true,"version":{)", 0), 0u);
}

TEST_F(AiSummaryTest, AMissingVersionFallsBackToTheContext) {
  hub::AiSummaryUiContext context;
  // The blank label is dropped and the other one trimmed, which leaves a single label in the body.
  context.semantic_labels = std::vector<std::string>{" ", "Text edited "};
  auto result = generate("no-such-version", "en-US", context, "archive.tar.GZ");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result->persisted);
  EXPECT_FALSE(result->version.has_value());
  EXPECT_EQ(hub::ai_summary_result_to_json(*result),
            R"({"summary":"The title layer was renamed.","persisted":false,"version":null})");
  // "en-US" is not "en" and falls back to "ko". The context gives no reason, so "save" is sent.
  EXPECT_EQ(last_body().dump(), R"({"locale":"ko","fileExtension":".gz","changeSummary":null,)"
                                R"("semanticLabels":["Text edited"],"semanticMode":null,"reason":"save"})");
  // A summary that could not be stored with a version still counts as used.
  EXPECT_EQ(usage(), 1u);
  hub::AiSummaryUiContext blank;
  // A context holding nothing but blanks is the same as no context, so the missing version is
  // reported and nothing is sent.
  blank.reason = "  ";
  EXPECT_EQ(generate("no-such-version", std::nullopt, blank).error(), "ai_summary_version_not_found");
  EXPECT_EQ(generate("no-such-version").error(), "ai_summary_version_not_found");
  EXPECT_EQ(sent("/api/desktop/ai/").size(), 1u);
}

TEST_F(AiSummaryTest, AContextPastItsBoundsIsRefusedBeforeAnythingIsSent) {
  // The refused sizes are 65 labels, a label of 257 characters and a change summary of 16385.
  // Nothing is cut to fit, and 40 labels go out in full.
  hub::AiSummaryUiContext many;
  many.semantic_labels = std::vector<std::string>(65, "label");
  hub::AiSummaryUiContext long_label;
  long_label.semantic_labels = std::vector<std::string>{std::string(257, 'l')};
  hub::AiSummaryUiContext long_summary;
  long_summary.change_summary = std::string(16385, 's');
  for (const auto& c : {many, long_label, long_summary}) EXPECT_EQ(generate("v", std::nullopt, c).error(), "invalid_input");
  hub::AiSummaryUiContext forty;
  forty.semantic_labels = std::vector<std::string>(40, "label");
  ASSERT_TRUE(generate("v", std::nullopt, forty).ok());
  EXPECT_EQ(last_body()["semanticLabels"].size(), 40u);
  // The one request is that of the accepted context, so the three refusals sent nothing.
  EXPECT_EQ(sent("/api/desktop/ai/").size(), 1u);
}

TEST_F(AiSummaryTest, TheContextReadsStrictly) {
  // The array form needs all three values. A null may stand for a missing reason, but leaving it
  // off is refused on the next line.
  EXPECT_TRUE(kit::read_json_text<hub::AiSummaryUiContext>(R"(["c",["l"],null])").ok());
  EXPECT_FALSE(kit::read_json_text<hub::AiSummaryUiContext>(R"(["c",["l"]])").ok());
  auto twice = kit::read_json_text<hub::AiSummaryUiContext>(R"({"reason":"a","reason":"b"})");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().find("duplicate field `reason`"), std::string::npos);
  EXPECT_FALSE(kit::read_json_text<hub::AiSummaryUiContext>(R"({"reason":5})").ok());
}

TEST_F(AiSummaryTest, ServiceFailuresGiveTheirCodesAndStoreNothing) {
  const std::string id = record_version("one");
  // A 503 adds the hub's trimmed message after the code, cut to 160 characters. For the 400 the
  // number and the empty text are passed over and the first usable code is taken. A 200 still
  // fails if the summary is null, absent or repeated, or if cleaning leaves nothing, as with
  // "Summary:". One byte over the answer cap has its own code.
  const struct {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {503, R"({"message":" overloaded "})", "ai_service_unavailable: overloaded"},
      {503, "<html>", "ai_service_unavailable"},
      {503, R"({"message":")" + std::string(200, 'm') + R"("})", "ai_service_unavailable: " + std::string(160, 'm')},
      {400, R"({"errorCode":7,"error":"","code":"bad_locale"})", "bad_locale"},
      {500, "<html><body>oops</body></html>", "ai_service_unavailable"},
      {401, R"({"error":"token_expired"})", "token_expired"},
      {200, R"({"summary":null})", "ai_service_unavailable"},
      {200, R"({"text":"x"})", "ai_service_unavailable"},
      {200, R"({"summary":"Summary:"})", "ai_service_unavailable"},
      {200, R"({"summary":"a","summary":"b"})", "ai_service_unavailable"},
      {200, std::string(hub::kAiAnswerCap + 1, ' '), "response_body_too_large"},
  };
  for (const auto& c : cases) {
    // Cuts the body in the trace, since the last row is longer than the whole answer cap.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 60));
    answer_all("/api/desktop/ai/", c.status, c.body);
    EXPECT_EQ(generate(id).error(), c.expected);
  }
  // Checked once after all rows: not one of the failures stored a text or raised the count.
  EXPECT_EQ(version(id).ai_summary, std::nullopt);
  EXPECT_EQ(usage(), 0u);
}

TEST_F(AiSummaryTest, TheBearerAndTheOriginComeFirst) {
  const std::string id = record_version("one");
  {
    ScopedEnv hub("KELVO_ACCOUNT_HUB_URL", "");
    EXPECT_EQ(generate(id).error(), "ai_service_unavailable");
  }
  // With the cloud history token gone there is no bearer, which is reported before any request.
  // The desktop session token set below then serves in its place.
  ASSERT_TRUE(cloud_history_token_delete(*state_->services->credentials).ok());
  EXPECT_EQ(generate(id).error(), "ai_summary_auth_required");
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE(desktop_session_token_set(*state_->services->credentials, "desktop-1").ok());
  ASSERT_TRUE(generate(id).ok());
  EXPECT_EQ(sent().back().authorization, "Bearer desktop-1");
}

TEST_F(AiSummaryTest, ABrokenIoLockLosesTheSummary) {
  const std::string id = record_version("one");
  try {
    auto guard = state_->io_lock->lock();
    // The exception destroys the guard while the stack unwinds, and that leaves the lock broken
    // for the calls after it.
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // A broken lock is an error for the whole call; it is not reported as a summary with persisted
  // set to false.
  EXPECT_EQ(generate(id).error(), "io_error");
  EXPECT_EQ(version(id).ai_summary, std::nullopt);
}

TEST_F(AiSummaryTest, TheCountRollsTheMonthAndStopsAtItsTop) {
  // An old month makes the count start again: 7 becomes 1, not 8.
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.ai_summary.usage_month = "1999-01";
                p.ai_summary.usage_count = 7;
                return true;
              }).ok());
  // No such version is recorded, yet the call succeeds and the use is counted.
  ASSERT_TRUE(hub::ai_summary_after_generate(*state_, "drive_1", "gone.bin", "v", "text").ok());
  EXPECT_EQ(usage(), 1u);
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                // The call above has already moved the month on, so just the count is set. It is
                // at the top of uint32_t and must stay there; adding one would wrap it to 0.
                p.ai_summary.usage_count = 4294967295u;
                return true;
              }).ok());
  ASSERT_TRUE(hub::ai_summary_after_generate(*state_, "drive_1", "gone.bin", "v", "text").ok());
  EXPECT_EQ(usage(), 4294967295u);
}

TEST(AiSummaryText, TheExtensionAndTheLocale) {
  // The last dot of the last path part counts, with both slashes as separators, so "a.b/c" has no
  // extension. A leading dot starts a name and not an extension, while a closing dot gives ".".
  // Lower-casing covers letters outside ASCII, as in ".äi".
  const std::pair<const char*, const char*> names[] = {
      {"Poster.PSD", ".psd"}, {"archive.tar.GZ", ".gz"}, {".env", ""},      {"notes", ""},
      {"..", ""},             {"poster.", "."},          {"a.b/c", ""},     {"dir\\Файл.ÄI", ".äi"}};
  for (const auto& [name, ext] : names) EXPECT_EQ(hub::ai_file_extension(name), ext) << name;
  EXPECT_EQ(hub::ai_locale_normalize(" EN "), "en");
  EXPECT_EQ(hub::ai_locale_normalize("eN"), "en");
  // Only "en" itself, after trimming and lower-casing, selects English. Region tags, language
  // names and no value at all give "ko".
  for (const char* other : {"en-US", "English", "", "ko"}) EXPECT_EQ(hub::ai_locale_normalize(other), "ko") << other;
  EXPECT_EQ(hub::ai_locale_normalize(std::nullopt), "ko");
}

TEST(AiSummaryText, CleaningDropsMarkupAndOneLabel) {
  // Markup goes first, then one label at the start, and runs of white space become single spaces.
  // The label may have a space before its colon but needs the colon, and "SUMMARY:" in capitals is
  // not taken for one. A second label stays: "summary: Summary: twice" becomes "Summary: twice".
  const std::pair<std::string, std::string> cases[] = {
      {"**Summary:** text", "text"},
      {"- 요약: x", "x"},
      {"Summary:", ""},
      {"SUMMARY: kept", "SUMMARY: kept"},
      {"## • 변경 요약:  The `title`\n\tchanged", "The title changed"},
      {"요약 : 두 줄\n요약", "두 줄 요약"},
      {"summary: Summary: twice", "Summary: twice"},
      {"요약- dash", "요약- dash"},
      {"  \u3000 ", ""},
  };
  for (const auto& [text, cleaned] : cases) EXPECT_EQ(hub::ai_summary_clean(text), cleaned) << text;
}

}  // namespace
}  // namespace kelvo::testing
