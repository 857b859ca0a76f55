// The cloud client's test fixture: a data root with the cloud history on, the
// stand-in service as its base URL and hub, a token in an in-memory keyring, the
// client installed with short time limits, and the events and activity entries kept.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "capture/record_local_version.h"
#include "cloud/cloud_hooks.h"
#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"
#include "support/cloud_stand_in.h"
#include "support/temp_folder.h"

namespace kelvo::testing {

// Events can arrive from a worker or from a test's own threads while the test reads, so both sides
// take the mutex. Pairs stay in order of arrival, which the check on the events after an upload
// relies on.
class KeptEvents final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
  }
  // Gives a copy, so iterators into the result stay valid while more events arrive.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  size_t count(std::string_view event) const {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e.first == event;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv gave.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the fixture passes string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// An unsigned JWT whose payload is `payload` (base64url without padding).
inline std::string test_jwt(const std::string& payload) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string b64;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : payload) {
    // At most 4 unread bits are left from the byte before, so no more than 12 matter at once; what
    // the shift pushes out at the top has been written already.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      b64.push_back(abc[(acc >> bits) & 63]);
    }
  }
  // A length that is no multiple of three leaves 2 or 4 bits, filled with zeros on the right: the
  // one-byte payload a is 01100001, which gives 011000 (Y) and 01 padded to 010000 (Q).
  if (bits > 0) b64.push_back(abc[(acc << (6 - bits)) & 63]);
  return "h." + b64 + ".s";
}

inline cloud::CloudClientLimits short_cloud_limits() {
  cloud::CloudClientLimits l;
  l.service.total = std::chrono::seconds(10);
  l.service.connect = std::chrono::seconds(5);
  l.hub = l.service;
  l.object_total = std::chrono::seconds(20);
  l.object_low_speed_time = std::chrono::seconds(2);
  return l;
}

class CloudTest : public ::testing::Test {
 protected:
  CloudTest()
      : stand_in_(storage_.path()),
        started_(stand_in_.start()),
        base_env_("KELVO_CLOUD_HISTORY_BASE_URL", stand_in_.origin()),
        hub_env_("KELVO_ACCOUNT_HUB_URL", stand_in_.origin()),
        state_(make_app_state(data_.path())) {
    events_ = std::make_shared<KeptEvents>();
    state_->services->events = events_;
    state_->services->record_activity = [this](const std::filesystem::path&, const std::string& kind,
                                               const nlohmann::json& meta) {
      std::lock_guard<std::mutex> hold(activity_mutex_);
      activity_.emplace_back(kind, meta);
    };
    cloud::install_cloud_history_client(*state_->services, short_cloud_limits());
    EXPECT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                  p.cloud_history.enabled = true;
                  return true;
                }).ok());
    EXPECT_TRUE(cloud_history_token_set(*state_->services->credentials, stand_in_.token()).ok());
  }

  // A fatal assertion cannot be used in a constructor, so the result of start() is checked here,
  // where a failure skips the test body.
  void SetUp() override { ASSERT_TRUE(started_); }
  void TearDown() override {
    for (const auto& p : stand_in_.problems()) ADD_FAILURE() << "stand-in: " << p;
  }

  // A new version of `file` holding `content`; its id.
  std::string record_version(const std::string& content, const std::string& file = "poster.bin",
                      const std::string& reason = "manual_backup") {
    capture::RecordVersionRequest request;
    request.drive_id = "drive_1";
    request.file_name = file;
    request.reason = reason;
    request.content = content;
    auto recorded = capture::record_local_version(*state_, request);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().message);
    // A failed capture is reported as a nonfatal failure and gives an empty id, so the test runs
    // on.
    return recorded.ok() ? recorded->item.id : std::string();
  }

  // Opens the history at each call and returns a copy: an upload state read before a sync does not
  // change with it, so tests call this again afterwards.
  history::LocalHistoryVersion version(const std::string& id, const std::string& file = "poster.bin") const {
    auto h = history::FileHistory::open_for_read(*state_, "drive_1", history::FileKey::of(file));
    if (h.ok()) {
      for (const auto& v : h->doc().versions)
        if (v.id == id) return v;
    }
    ADD_FAILURE() << "no version " << id;
    return {};
  }

  std::vector<std::pair<std::string, nlohmann::json>> activity(std::string_view kind) const {
    std::lock_guard<std::mutex> hold(activity_mutex_);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& a : activity_)
      if (a.first == kind) out.push_back(a);
    return out;
  }

  std::vector<StandInRequest> requests_to(std::string_view prefix) const {
    std::vector<StandInRequest> out;
    // Searching backwards from position 0 can match only at the start of the path.
    for (auto& r : stand_in_.requests())
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  TempFolder data_;
  TempFolder storage_;
  CloudStandIn stand_in_;
  bool started_;
  ScopedEnv base_env_;
  ScopedEnv hub_env_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<KeptEvents> events_;
  mutable std::mutex activity_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> activity_;
};

}  // namespace kelvo::testing
