// The search intent against the stand-in hub: the request, and how the answer is read
// and tidied.
#include <gtest/gtest.h>

#include <ctime>

#include "hub/ai_search_intent.h"
#include "hub_fixture.h"
#include "support/scoped_time_zone.h"

namespace kelvo::testing {
namespace {

class AiSearchIntentTest : public HubTest {
 protected:
  AiSearchIntentTest() { set_ai_enabled(true); }

  // Scripts the hub's next answers and then asks with a fixed query, so the answer is the one
  // thing that varies between callers.
  Result<hub::AiSearchIntent> parse_answer(const std::string& answer) {
    stand_in_.set_hub_answer("POST /api/desktop/ai/search-intent", 200, answer);
    return hub::ai_search_intent_request(*state_, "posters", std::nullopt);
  }
  // Needs at least one AI request to have been sent, because back() on an empty list is undefined.
  nlohmann::ordered_json last_body() const {
    return nlohmann::ordered_json::parse(sent("/api/desktop/ai/").back().body);
  }
};

// The date `offset_hours` east of UTC, "YYYY-MM-DD".
std::string date_east_of_utc(int offset_hours) {
  // Moves the clock and then formats it as UTC, so the process's own time zone plays no part. At
  // 23:00 UTC an offset of 14 gives 13:00 on the next day.
  const std::time_t shifted = std::time(nullptr) + offset_hours * 3600;
  std::tm t{};
  ::gmtime_r(&shifted, &t);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &t);
  return text;
}

TEST_F(AiSearchIntentTest, TheSwitchAndABlankQueryStopTheRequest) {
  EXPECT_EQ(hub::ai_search_intent_request(*state_, " \t ", "en").error(), "invalid_input");
  set_ai_enabled(false);
  // With the switch off even an empty query reports the missing opt-in, so the switch is checked
  // before the query.
  EXPECT_EQ(hub::ai_search_intent_request(*state_, "", "en").error(), "ai_summary_opt_in_required");
  EXPECT_EQ(hub::ai_search_intent_request(*state_, "posters", "en").error(), "ai_summary_opt_in_required");
  EXPECT_TRUE(sent().empty());
}

TEST_F(AiSearchIntentTest, TheRequestCarriesTheLocaleTheCutQueryAndToday) {
  // Trimming comes before the cut: 250 letters inside spaces are sent as exactly 200 letters.
  auto intent = hub::ai_search_intent_request(*state_, "  " + std::string(250, 'q') + " ", " EN ");
  ASSERT_TRUE(intent.ok()) << intent.error();
  EXPECT_EQ(hub::ai_search_intent_to_json(*intent),
            R"({"keywords":["poster"],"dateFrom":null,"dateTo":null,"fileExtension":"psd","timeFrom":null,"timeTo":null})");
  auto body = last_body();
  EXPECT_EQ(body["locale"], "en");
  EXPECT_EQ(body["query"], std::string(200, 'q'));
  std::string korean;
  // Each of these characters takes three bytes in UTF-8, so the text is 600 bytes long and still
  // goes out whole. The limit of 200 counts characters, not bytes.
  for (int i = 0; i < 200; ++i) korean += "가";
  ASSERT_TRUE(hub::ai_search_intent_request(*state_, korean, std::nullopt).ok());
  EXPECT_EQ(last_body()["query"], korean);
  EXPECT_EQ(last_body()["locale"], "ko");
  // The two zones are 26 hours apart, so their dates differ at any moment and a date taken from
  // UTC would fail at least one of them.
  for (int east : {14, -12}) {
    SCOPED_TRACE(east);
    // POSIX zones need no time zone data: "AAA-14" is 14 hours east of UTC.
    ScopedTimeZone tz(east > 0 ? "AAA-14" : "BBB12");
    ASSERT_TRUE(hub::ai_search_intent_request(*state_, "q", "en").ok());
    EXPECT_EQ(last_body()["todayIso"], date_east_of_utc(east));
  }
  EXPECT_EQ(sent("/api/desktop/ai/search-intent")[0].content_type, "application/json");
}

TEST_F(AiSearchIntentTest, TheAnswerIsTidied) {
  // Of ten keywords the blank one is dropped and the first eight of the rest are kept, which loses
  // "j". Reversed dates and reversed times are swapped, and the extension loses its dots and space
  // and becomes lower case.
  auto ten = parse_answer(R"({"keywords":[" a ","","c","d","e","f","g","h","i","j"],)"
                          R"("dateFrom":"2024-05-10","dateTo":"2024-05-01","fileExtension":"..Ai ",)"
                          R"("timeFrom":"18:00","timeTo":" 09:00 "})");
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(hub::ai_search_intent_to_json(*ten),
            R"({"keywords":["a","c","d","e","f","g","h","i"],"dateFrom":"2024-05-01","dateTo":"2024-05-10",)"
            R"("fileExtension":"ai","timeFrom":"09:00","timeTo":"18:00"})");
  // "2024-5-1" and "9:30" lack their leading zeros and are dropped, as is an extension with a dot
  // inside. "25:99" stays, because the form of a time is checked and not its range.
  auto dropped = parse_answer(R"({"keywords":["k"],"dateFrom":"2024-5-1","dateTo":" 2024-05-01",)"
                              R"("fileExtension":"tar.gz","timeFrom":"9:30","timeTo":"25:99"})");
  ASSERT_TRUE(dropped.ok()) << dropped.error();
  EXPECT_EQ(hub::ai_search_intent_to_json(*dropped),
            R"({"keywords":["k"],"dateFrom":null,"dateTo":null,"fileExtension":null,"timeFrom":null,"timeTo":"25:99"})");
  // An inner space, no text, thirteen letters and a letter outside ASCII each clear the extension.
  for (const char* ext : {"jpeg 2000", "", "abcdefghijklm", "é"}) {
    hub::AiSearchIntent i;
    i.file_extension = ext;
    hub::ai_search_intent_normalize(i);
    EXPECT_EQ(i.file_extension, std::nullopt) << ext;
  }
  hub::AiSearchIntent psd;
  // Has the right form, so it is kept although there is no month 13.
  psd.date_from = "2024-13-45";
  psd.file_extension = ".PSD";
  hub::ai_search_intent_normalize(psd);
  EXPECT_EQ(psd.file_extension, "psd");
  EXPECT_EQ(psd.date_from, "2024-13-45");
}

TEST_F(AiSearchIntentTest, AnAnswerWithoutKeywordsOrAStartDateIsRefused) {
  // The first row shows that an end date, an extension and a time are not enough on their own. The
  // others have missing, mistyped or repeated fields, text after the value, or no JSON at all, and
  // all share one error code.
  for (const char* bad : {R"({"keywords":[],"dateTo":"2024-05-01","fileExtension":"psd","timeFrom":"09:00"})",
                          R"({"dateFrom":"2024-05-01"})", R"({"keywords":null})", R"({"keywords":[1]})",
                          R"({"keywords":["a"],"dateFrom":5})", R"({"keywords":["a"],"keywords":["b"]})",
                          R"({"keywords":["a"]} x)", "<html>"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_answer(bad).error(), "ai_service_unavailable");
  }
  // A start date alone makes an answer usable, even with an empty keyword list.
  auto dated = parse_answer(R"({"keywords":[],"dateFrom":"2024-05-01"})");
  ASSERT_TRUE(dated.ok()) << dated.error();
  // The six fields may also come as an array in their fixed order.
  auto positional = parse_answer(R"([["a"],null,null,null,null,null])");
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->keywords, (std::vector<std::string>{"a"}));
}

TEST_F(AiSearchIntentTest, AStalledSearchEndsAtItsBound) {
  hub::HubRequestTimes times;
  times.ai_search = std::chrono::milliseconds(700);
  set_times(times);
  stand_in_.intercept([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/api/desktop/ai/search-intent") return false;
    // Holds the answer back until release(), so the request can end no other way than by its 700
    // ms bound.
    stand_in_.wait_released();
    res.status = 200;
    return true;
  });
  EXPECT_EQ(hub::ai_search_intent_request(*state_, "q", "en").error(), "timeout");
  stand_in_.release();
}

}  // namespace
}  // namespace kelvo::testing
