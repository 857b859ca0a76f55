// The team and share tests' fixture: the cloud client's fixture (stand-in service and
// hub on loopback, the cloud history on, its token in an in-memory keyring) with the
// team features installed, the client-share and desktop session tokens stored, and a
// notifier that keeps what it is asked to show.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloud_fixture.h"
#include "collab/team_locks.h"
#include "desktop_shell/desktop_notifier.h"
#include "os/credentials/credential_store.h"

namespace kelvo::testing {

class RecordingNotifier final : public desktop_shell::DesktopNotifier {
 public:
  Status show(std::string_view title, std::string_view body) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      shown_.emplace_back(std::string(title), std::string(body));
    }
    changed_.notify_all();
    return {};
  }
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return shown_;
  }
  // Waits until `count` notifications were shown (or the deadline passed).
  bool wait_for(size_t count, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, deadline, [&] { return shown_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

class CollabTest : public CloudTest {
 protected:
  CollabTest() {
    collab::install_team_collab(*state_->services);
    notifier_ = std::make_shared<RecordingNotifier>();
    state_->services->provide<desktop_shell::DesktopNotifier>(notifier_);
    EXPECT_TRUE(client_share_token_set(*state_->services->credentials, stand_in_.share_token()).ok());
    EXPECT_TRUE(desktop_session_token_set(*state_->services->credentials, "desktop-1").ok());
  }

  // The requests whose raw target starts with `prefix` (query included in the path).
  size_t count_to(std::string_view method, std::string_view prefix) const {
    size_t n = 0;
    for (const auto& r : stand_in_.requests()) n += r.method == method && r.target.rfind(prefix, 0) == 0;
    return n;
  }

  std::shared_ptr<RecordingNotifier> notifier_;
};

}  // namespace kelvo::testing
