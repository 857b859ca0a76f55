/*
 * Drives client_share_response_poll and the ClientShareResponseWatch task against share links held
 * by stand_in_, and checks what each pass announces, emits and saves. A first pass that gets the
 * list records the answers it finds without announcing them and sets a flag in the stored
 * preferences. Later passes announce answers whose ids are not yet in seen_response_ids, then save
 * those ids. The order of steps therefore matters in these tests: an answer added before the first
 * pass is silent, one added after it is news.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "collab/collab_fixture.h"
#include "collab/share_response_watch.h"
#include "settings/app_preferences.h"

namespace kelvo::testing {
namespace {

using namespace collab;

class ShareWatchTest : public CollabTest {
 protected:
  // Adds a share link together with the detail that holds its answer. Both name and extra are
  // spliced in as raw JSON, so name needs its own quotes or the word null, and extra must begin
  // with a comma. The blank first entry in versionIds is deliberate: the event payload checked
  // below carries cv-7, the first id that is not blank.
  void add_answered(const std::string& id, const std::string& response_id, const std::string& decision = "approved",
                    const std::string& extra = "", const std::string& name = R"("poster.png")") {
    stand_in_.add_share_link(
        R"({"shareId":")" + id + R"(","publicToken":"pub","reviewPath":"r","title":"t","stableFileId":"sf-1",)"
            R"("fileDisplayName":)" + name + R"(,"versionIds":[" ","cv-7"],"status":"active","expiresAt":"e",)"
            R"("createdAt":"c","hasPassword":false,"allowDownload":false,"hasResponse":true})",
        R"({"responseId":")" + response_id + R"(","shareId":")" + id + R"(","decision":")" + decision +
            R"(","respondedAt":"2026-01-18T10:00:00Z")" + extra + "}");
  }
  // Loads from disk on each call, so the assertions see what a pass saved and not a copy in
  // memory.
  ClientSharePreferences share_prefs() const { return app_preferences_load(data_.path()).client_share; }
};

TEST_F(ShareWatchTest, TheFirstPassRecordsSilentlyAndALaterAnswerIsAnnouncedOnce) {
  add_answered("s1", "r1");
  add_answered("s2", "r2", "changes_requested");
  // The trailing space is accepted, because r3 appears among the recorded ids below, while the
  // capitalised decision of s4 is not: decisions are trimmed but compared with case.
  add_answered("s3", "r3", "approved ");
  add_answered("s4", "r4", "Approved");  // neither announced nor recorded
  auto first = client_share_response_poll(*state_);
  EXPECT_TRUE(first.listed);
  EXPECT_TRUE(first.announced.empty());
  EXPECT_TRUE(notifier_->shown().empty());
  EXPECT_EQ(events_->count(kClientShareResponseEvent), 0u);
  EXPECT_TRUE(share_prefs().response_watch_bootstrapped);
  EXPECT_EQ(share_prefs().seen_response_ids, (std::vector<std::string>{"r1", "r2", "r3"}));

  // A null file name stays null in the event, while the notification falls back to a general
  // label. The respondent label differs in the same way: " Kim " is trimmed for the notification
  // and sent untouched in the payload.
  add_answered("s5", "r5", "changes_requested", R"(,"respondentLabel":" Kim ","comment":"more red")", "null");
  auto second = client_share_response_poll(*state_);
  ASSERT_EQ(second.announced.size(), 1u);
  EXPECT_EQ(notifier_->shown(),
            (std::vector<std::pair<std::string, std::string>>{{"클라이언트 답장", "공유 파일 · 수정 요청 · Kim"}}));
  const auto events = events_->events();
  // Without this count the loop below would pass even if no matching event had been emitted.
  ASSERT_EQ(events_->count(kClientShareResponseEvent), 1u);
  for (const auto& [name, payload] : events) {
    if (name != kClientShareResponseEvent) continue;
    EXPECT_EQ(payload, R"({"shareId":"s5","stableFileId":"sf-1","cloudVersionId":"cv-7","fileDisplayName":null,)"
                         R"("decision":"changes_requested","comment":"more red","respondentLabel":" Kim ",)"
                         R"("respondedAt":"2026-01-18T10:00:00Z","responseId":"r5"})");
  }
  EXPECT_EQ(second.calls, 6u);  // the list and five details

  // Nothing was added since the second pass, so r5 must now be found among the saved ids.
  auto third = client_share_response_poll(*state_);
  EXPECT_TRUE(third.announced.empty());
  EXPECT_EQ(notifier_->shown().size(), 1u);
}

TEST_F(ShareWatchTest, AFailedListLeavesTheInstallationNotBootstrapped) {
  add_answered("s1", "r1");
  // Returning true means the handler has answered, and false lets stand_in_ answer as usual. The
  // exact path match makes just the list fail.
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/cloud-history/share-links") return false;
    res.status = 503;
    return true;
  });
  EXPECT_FALSE(client_share_response_poll(*state_).listed);
  // Had the flag been set here, the next pass would announce r1, an old answer, as if it were new.
  EXPECT_FALSE(share_prefs().response_watch_bootstrapped);
  EXPECT_TRUE(share_prefs().seen_response_ids.empty());
}

TEST_F(ShareWatchTest, AnEmptyFirstListStillBootstraps) {
  // With no links there is nothing to record, yet the flag must be set, or the first real answer
  // would be swallowed as part of a silent pass.
  EXPECT_TRUE(client_share_response_poll(*state_).listed);
  EXPECT_TRUE(share_prefs().response_watch_bootstrapped);
}

TEST_F(ShareWatchTest, WithoutAnySessionNothingIsAsked) {
  ASSERT_TRUE(client_share_token_delete(*state_->services->credentials).ok());
  ASSERT_TRUE(desktop_session_token_delete(*state_->services->credentials).ok());
  EXPECT_FALSE(client_share_response_poll(*state_).listed);
  EXPECT_TRUE(stand_in_.requests().empty());
}

TEST_F(ShareWatchTest, TheTwoHundredAndFirstIdDropsTheOldest) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) remember_response_id(ids, "id-" + std::to_string(i));
  // The id is trimmed, recognised as a duplicate and moved to the back, so the size stays 200 and
  // id-0 is still the oldest.
  remember_response_id(ids, " id-5 ");
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.back(), "id-5");
  // Now a new id goes over the limit: id-0 falls out and id-1 becomes the front.
  remember_response_id(ids, "id-200");
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "id-1");
  remember_response_id(ids, "   ");
  EXPECT_EQ(ids.size(), 200u);

  // The same through a pass: 200 seen ids, one new answer.
  ASSERT_TRUE(app_preferences_update(data_.path(), [&](AppPreferences& p) {
                p.client_share.seen_response_ids = ids;
                // Set by hand so that the pass counts as a later one; otherwise r-new would be
                // recorded without being announced.
                p.client_share.response_watch_bootstrapped = true;
                return true;
              }).ok());
  add_answered("s1", "r-new");
  ASSERT_EQ(client_share_response_poll(*state_).announced.size(), 1u);
  const auto seen = share_prefs().seen_response_ids;
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(seen.back(), "r-new");
  // The list went in with id-1 at the front, and r-new pushed that one out.
  EXPECT_EQ(seen.front(), "id-2");
}

TEST_F(ShareWatchTest, ASettingsWriteDuringAPassIsKept) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.client_share.response_watch_bootstrapped = true;
                return true;
              }).ok());
  add_answered("s1", "r1");
  // Changes the locale while the pass is asking for the detail of s1. A pass that wrote back
  // preferences loaded before this point would lose the change. The handler returns false, so the
  // detail is still delivered.
  stand_in_.intercept([this](const httplib::Request& req, httplib::Response&) {
    if (req.path == "/v1/cloud-history/share-links/s1") {
      EXPECT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                    p.ui_locale = "en";
                    return true;
                  }).ok());
    }
    return false;
  });
  ASSERT_EQ(client_share_response_poll(*state_).announced.size(), 1u);
  const AppPreferences after = app_preferences_load(data_.path());
  EXPECT_EQ(after.ui_locale, "en");
  EXPECT_EQ(after.client_share.seen_response_ids, std::vector<std::string>{"r1"});
}

TEST_F(ShareWatchTest, TheWatchTaskRecordsFirstAndAnnouncesALaterAnswer) {
  add_answered("s1", "r1");
  auto watch = std::make_unique<ClientShareResponseWatch>(state_, std::chrono::milliseconds(0),
                                                          std::chrono::milliseconds(20));
  // The first pass bootstraps: wait for the preferences to say so.
  ASSERT_TRUE(watch->wait_for_passes(1, std::chrono::seconds(60)));
  EXPECT_TRUE(share_prefs().response_watch_bootstrapped);
  EXPECT_TRUE(notifier_->shown().empty());
  add_answered("s2", "r2", "approved", R"(,"respondentLabel":"  ")");
  ASSERT_TRUE(notifier_->wait_for(1));
  // A label made of blanks is left out altogether, together with its separator.
  EXPECT_EQ(notifier_->shown().front().second, "poster.png · 승인");
  // The task is stopped before the final counts, which show that repeated passes did not announce
  // r2 again.
  watch->stop();
  EXPECT_EQ(notifier_->shown().size(), 1u);
  EXPECT_EQ(events_->count(kClientShareResponseEvent), 1u);
}

}  // namespace
}  // namespace kelvo::testing
