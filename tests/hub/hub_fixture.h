// The hub service tests' fixture: the cloud client's fixture (the stand-in as service
// and hub on loopback, the cloud-history token in an in-memory keyring) with short
// request times, a recording desktop opener, and helpers for the AI switch and for
// the requests the stand-in received.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_fixture.h"
#include "core/recording_desktop_opener.h"
#include "hub/hub_request.h"
#include "settings/app_preferences.h"

namespace kelvo::testing {

class HubTest : public CloudTest {
 protected:
  HubTest() {
    hub::HubRequestTimes times;
    times.figma_get = times.figma_post = times.figma_delete = std::chrono::seconds(10);
    times.ai_summary = times.ai_search = std::chrono::seconds(10);
    state_->services->provide<hub::HubRequestTimes>(std::make_shared<hub::HubRequestTimes>(times));
    opener_ = std::make_shared<RecordingDesktopOpener>();
    state_->services->provide<DesktopOpener>(opener_);
  }

  void set_times(hub::HubRequestTimes times) {
    state_->services->provide<hub::HubRequestTimes>(std::make_shared<hub::HubRequestTimes>(times));
  }

  void set_ai_enabled(bool enabled) {
    ASSERT_TRUE(app_preferences_update(data_.path(), [&](AppPreferences& p) {
                  p.ai_summary.enabled = enabled;
                  return true;
                }).ok());
  }

  // The requests whose path starts with `prefix`.
  std::vector<StandInRequest> sent(std::string_view prefix = "/api/desktop/") const {
    std::vector<StandInRequest> out;
    for (const auto& r : stand_in_.requests())
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  // Answers every request whose path starts with `prefix` with `status` and `body`.
  void answer_all(std::string prefix, int status, std::string body, std::string type = "application/json") {
    stand_in_.intercept([=](const httplib::Request& req, httplib::Response& res) {
      if (req.path.rfind(prefix, 0) != 0) return false;
      res.status = status;
      if (!body.empty()) res.set_content(body, type);
      return true;
    });
  }

  std::shared_ptr<RecordingDesktopOpener> opener_;
};

}  // namespace kelvo::testing
