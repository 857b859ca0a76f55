// The sign-in window's rules: which addresses it opens, which navigation ends it, and
// the one pending sign-in (a newer open, a manual close, the callback, a failure).
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "cloud/account_auth_window.h"
#include "cloud/cloud_fixture.h"

namespace kelvo::cloud {
namespace {

// Checks the address and scheme rules directly, then plays a user against a fake window to test
// the pending sign-in. open_account_hub_auth_window blocks until the shared AccountAuthSlot is
// completed or a newer open replaces the call, so the tests run it on another thread. They wait
// until FakeWindows has recorded the open before they complete the slot, which fixes the order of
// events. Calls that are refused early return directly and leave no record in the fake.
TEST(AccountAuthWindow, TheAddressTable) {
  testing::ScopedEnv hub("KELVO_ACCOUNT_HUB_URL", "https://account.example.com/some/path");
  // The configured path plays no part: /login passes although the hub is set to /some/path. The
  // host is compared without regard to case or a trailing dot, but the result keeps its spelling.
  // The marker goes before any fragment and is added even after authSession=0. Loopback hosts may
  // use plain http and any port, while the hub's own host is refused on port 444.
  struct Case {
    std::string url;
    std::string expected;  // "" for invalid_input
  } cases[] = {
      {"https://account.example.com/login", "https://account.example.com/login?authSession=1"},
      {"  https://ACCOUNT.example.com./login?next=x  ", "https://ACCOUNT.example.com./login?next=x&authSession=1"},
      {"https://account.example.com/login?authSession=1", "https://account.example.com/login?authSession=1"},
      {"https://account.example.com/login?authSession=0", "https://account.example.com/login?authSession=0&authSession=1"},
      {"https://account.example.com", "https://account.example.com/?authSession=1"},
      {"https://account.example.com:444/login", ""},
      {"https://other.example.com/login", ""},
      {"http://localhost:8123/login", "http://localhost:8123/login?authSession=1"},
      {"http://127.0.0.1/login#top", "http://127.0.0.1/login?authSession=1#top"},
      {"http://account.example.com/login", ""},
      {"ftp://account.example.com/login", ""},
      {"HTTPS://account.example.com/login", ""},
      {"", ""},
      {"https://account.example.com/" + std::string(kMaxAuthWindowUrlBytes - 28, 'a'), "ok"},
      {"https://account.example.com/" + std::string(kMaxAuthWindowUrlBytes - 27, 'a'), ""},
  };
  for (const auto& c : cases) {
    auto checked = account_hub_auth_url_check(c.url);
    if (c.expected.empty()) {
      // An address accepted by mistake is compared as text, so the failure message shows it.
      EXPECT_EQ(checked.ok() ? checked.value() : checked.error(), "invalid_input") << c.url.substr(0, 80);
    } else {
      ASSERT_TRUE(checked.ok()) << c.url.substr(0, 80);
      if (c.expected != "ok") {
        EXPECT_EQ(*checked, c.expected);
      }
    }
  }
  // The host comes back trimmed and in lower case, with its trailing dot and port kept.
  EXPECT_EQ(http_url_host(" https://Hub.Example.com.:8443/x?y "), "hub.example.com.:8443");
  EXPECT_EQ(http_url_host("https:///x"), std::nullopt);
}

TEST(AccountAuthWindow, TheCallbackTest) {
  EXPECT_FALSE(url_has_scheme("kelvo://auth/callback", "kelvo-mas:"));
  EXPECT_TRUE(url_has_scheme(" KELVO-MAS://auth/callback ", "kelvo-mas:"));
  EXPECT_TRUE(url_has_scheme("kelvo://auth/callback", "https"));
  EXPECT_TRUE(url_has_scheme("kelvo://auth/callback", ""));
  EXPECT_FALSE(url_has_scheme("https://account.example.com/kelvo://", "kelvo"));
}

// Windows that record what they were asked and let the test play the user.
class FakeWindows final : public AccountAuthWindows {
 public:
  // Runs on the thread of the caller under test, hence the lock. The open is recorded before fail_
  // is looked at, so a failed window counts too.
  Status open(const std::string& url, const std::string& scheme) override {
    std::lock_guard<std::mutex> hold(mutex_);
    opened_.push_back(url + " " + scheme);
    cv_.notify_all();
    if (fail_) return failure("window_not_created");
    return {};
  }
  void close() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++closes_;
  }
  // Counts opens since the start of the test, so one that happened before the wait is not missed.
  void wait_opens(size_t n) {
    std::unique_lock<std::mutex> hold(mutex_);
    cv_.wait(hold, [&] { return opened_.size() >= n; });
  }
  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> hold(mutex_);
    return opened_;
  }
  bool fail_ = false;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> opened_;
  int closes_ = 0;
};

class AccountAuthWindowCalls : public ::testing::Test {
 protected:
  // The members are declared in the order they depend on each other, and windows_ and slot_
  // already exist when the body hands them to the services.
  AccountAuthWindowCalls() : state_(make_app_state(root_.path())) {
    state_->services->provide<AccountAuthWindows>(windows_);
    state_->services->provide<AccountAuthSlot>(slot_);
  }
  std::future<Result<std::string>> open_async() {
    return std::async(std::launch::async, [this] {
      return open_account_hub_auth_window(*state_, "http://127.0.0.1:9/login", "kelvo");
    });
  }
  testing::TempFolder root_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<FakeWindows> windows_ = std::make_shared<FakeWindows>();
  std::shared_ptr<AccountAuthSlot> slot_ = std::make_shared<AccountAuthSlot>();
};

TEST_F(AccountAuthWindowCalls, OfTwoOpensTheFirstIsCancelled) {
  auto first = open_async();
  // Without this wait the second thread might open first, and the wrong call would be cancelled.
  windows_->wait_opens(1);
  auto second = open_async();
  EXPECT_EQ(first.get().error(), "user_cancelled");
  windows_->wait_opens(2);
  slot_->complete(std::string("kelvo://auth/callback?code=1"));
  slot_->complete(failure("user_cancelled"));  // the window's own closing: dropped
  EXPECT_EQ(second.get().value(), "kelvo://auth/callback?code=1");
  EXPECT_EQ(windows_->opened()[0], "http://127.0.0.1:9/login?authSession=1 kelvo");
}

TEST_F(AccountAuthWindowCalls, AManualCloseAndAFailedBuild) {
  auto call = open_async();
  windows_->wait_opens(1);
  slot_->complete(failure("user_cancelled"));
  EXPECT_EQ(call.get().error(), "user_cancelled");
  windows_->fail_ = true;
  EXPECT_EQ(open_account_hub_auth_window(*state_, "http://localhost/login", "kelvo").error(), "window_not_created");
  EXPECT_EQ(open_account_hub_auth_window(*state_, "http://localhost/login", std::string(33, 's')).error(),
            "invalid_input");
  EXPECT_EQ(open_account_hub_auth_window(*state_, "http://localhost/login", "  ").error(), "invalid_input");
  // The two records are the window closed by hand and the one that failed; the 33-byte and the
  // blank scheme were refused before open() was reached.
  EXPECT_EQ(windows_->opened().size(), 2u);
}

// With nobody answering the account service's address, no window opens (it would show
// the web engine's own English error page): the call says the service cannot be reached.
// The probe over the network tells a closed port from an answering server.
TEST_F(AccountAuthWindowCalls, AnAccountServiceNobodyAnswersOpensNoWindow) {
  state_->services->provide<AccountServiceProbe>(network_account_service_probe());
  EXPECT_EQ(open_account_hub_auth_window(*state_, "http://127.0.0.1:1/login", "kelvo").error(),
            "account_service_unreachable");
  EXPECT_TRUE(windows_->opened().empty());

  httplib::Server server;
  // A 404 is enough for the probe: it matters that somebody answers, not what the status is.
  server.Get("/login", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  auto call = std::async(std::launch::async, [&] {
    return open_account_hub_auth_window(*state_, "http://127.0.0.1:" + std::to_string(port) + "/login", "kelvo");
  });
  windows_->wait_opens(1);
  slot_->complete(std::string("kelvo://auth/callback?code=2"));
  EXPECT_EQ(call.get().value(), "kelvo://auth/callback?code=2");
  // Stopping makes listen_after_bind return; join() would otherwise wait forever.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace kelvo::cloud
