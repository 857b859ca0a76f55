// The usage summary's cloud part against the stand-in service: the quota while the
// cloud history is on and signed in, the fetch's failure as the summary's
// cloudFetchError (never the summary's), and nothing asked while it is off.
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "base/record_kit/record_io.h"
#include "history/index/usage_summary.h"
#include "settings/app_preferences.h"

namespace kelvo::cloud {
namespace {

class CloudUsageSummaryTest : public testing::CloudTest {
 protected:
  CloudUsageSummaryTest() { history::invalidate_usage_summary_cache(); }
  ~CloudUsageSummaryTest() override { history::invalidate_usage_summary_cache(); }

  // A failure is recorded without ending the test, and the caller goes on with a default summary.
  history::HistoryUsageSummary summary() {
    auto got = history::get_history_usage_summary(*state_, true);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error());
    return got.ok() ? *got : history::HistoryUsageSummary{};
  }
  size_t quota_requests() const {
    size_t n = 0;
    for (const auto& r : stand_in_.requests()) n += r.path == "/v1/cloud-history/quota";
    return n;
  }
  // The quota answer from now on.
  void answer_quota(int status, std::string body) {
    // Status and body are captured by value because the handler runs after this call has returned.
    stand_in_.intercept([status, body](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/v1/cloud-history/quota") return false;
      res.status = status;
      res.set_content(body, "application/json");
      return true;
    });
  }
};

TEST_F(CloudUsageSummaryTest, OnAndSignedInTheQuotaIsAsked) {
  stand_in_.set_quota(uint64_t{5000});
  history::HistoryUsageSummary s = summary();
  EXPECT_TRUE(s.cloud_history_enabled);
  ASSERT_TRUE(s.cloud_quota.has_value());
  EXPECT_EQ(s.cloud_quota->quota_bytes, uint64_t{5000});
  EXPECT_EQ(s.cloud_quota->quota_source, "stand-in");
  EXPECT_FALSE(s.cloud_quota_full);
  EXPECT_EQ(s.cloud_fetch_error, std::nullopt);
  EXPECT_EQ(quota_requests(), 1u);
  const nlohmann::json sent = nlohmann::json::parse(kit::to_json_compact(s));
  EXPECT_EQ(sent["cloudQuota"]["quotaBytes"], 5000);
  EXPECT_EQ(sent["cloudQuota"]["usedBytes"], 0);

  // 6000 used of 5000 is full. The same numbers with unlimited set are not, and neither is a quota
  // of 0, though 6000 exceeds it.
  answer_quota(200, R"({"usedBytes":6000,"quotaBytes":5000,"unlimited":false,"maxUploadBytes":10})");
  EXPECT_TRUE(summary().cloud_quota_full);
  answer_quota(200, R"({"usedBytes":6000,"quotaBytes":5000,"unlimited":true,"maxUploadBytes":10})");
  EXPECT_FALSE(summary().cloud_quota_full);
  answer_quota(200, R"({"usedBytes":6000,"quotaBytes":0,"unlimited":false,"maxUploadBytes":10})");
  EXPECT_FALSE(summary().cloud_quota_full);
}

TEST_F(CloudUsageSummaryTest, AFailedFetchIsTheSummarysCloudFetchError) {
  answer_quota(500, "{}");
  history::HistoryUsageSummary s = summary();
  EXPECT_TRUE(s.cloud_history_enabled);
  EXPECT_EQ(s.cloud_quota, std::nullopt);
  EXPECT_EQ(s.cloud_fetch_error, "cloud_history_http_error");
  EXPECT_FALSE(s.cloud_quota_full);

  // The status is 200 this time, so the error comes from the body alone.
  answer_quota(200, "not json");
  s = summary();
  EXPECT_EQ(s.cloud_quota, std::nullopt);
  EXPECT_EQ(s.cloud_fetch_error, "invalid_data");
}

TEST_F(CloudUsageSummaryTest, OffOrSignedOutNothingIsAsked) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.cloud_history.enabled = false;
                return true;
              }).ok());
  history::HistoryUsageSummary s = summary();
  EXPECT_FALSE(s.cloud_history_enabled);
  EXPECT_EQ(s.cloud_quota, std::nullopt);
  EXPECT_EQ(s.cloud_fetch_error, std::nullopt);

  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.cloud_history.enabled = true;
                return true;
              }).ok());
  // The preference is on again here, so only the missing token can turn cloud_history_enabled
  // false.
  ASSERT_TRUE(cloud_history_token_delete(*state_->services->credentials).ok());
  s = summary();
  EXPECT_FALSE(s.cloud_history_enabled);
  EXPECT_EQ(s.cloud_fetch_error, std::nullopt);
  // Covers both summaries above, the switched off one and the signed out one.
  EXPECT_EQ(quota_requests(), 0u);
}

}  // namespace
}  // namespace kelvo::cloud
