#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "app_updates/usage_report.h"
#include "base/clock.h"
#include "base/json.h"
#include "cloud/device_identity.h"
#include "support/cloud_stand_in.h"
#include "settings/app_preferences.h"
#include "support/commands_fixture.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Wall time stands still at now_ms while steady time runs on, so a stored time can be compared for
// exact equality. Sleeping through this clock returns at once.
struct WallClock final : Clock {
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds) const override {}
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms));
  }
  int64_t now_ms = 1734480000000;
};

class UsageReportTest : public CommandsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stand_in_.start());
    const char* previous = std::getenv("KELVO_ACCOUNT_HUB_URL");
    // Copied before setenv runs, because the pointer getenv gives may not outlive a change to the
    // environment.
    if (previous) previous_hub_ = previous;
    ::setenv("KELVO_ACCOUNT_HUB_URL", (stand_in_.origin() + "/").c_str(), 1);
    env_.state->services->clock = clock_;
  }
  // The environment belongs to the whole process, so the old hub address is put back, or the
  // variable removed if there was none, before another test runs.
  void TearDown() override {
    if (previous_hub_) ::setenv("KELVO_ACCOUNT_HUB_URL", previous_hub_->c_str(), 1);
    else ::unsetenv("KELVO_ACCOUNT_HUB_URL");
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(stand_in_.problems().empty()) << stand_in_.problems().front();
  }

  fs::path marker() const { return root_.path() / app_updates::kUsageMarkerRel; }
  fs::path device_id_file() const { return root_.path() / cloud::kDeviceIdRel; }
  void write_marker(const std::string& text) {
    fs::create_directories(marker().parent_path());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next send reads it.
    std::ofstream(marker()) << text;
  }
  fs::path legacy_switch() const { return root_.path() / app_updates::kLegacyUsageSwitchRel; }
  void write_legacy_switch(const std::string& text) {
    fs::create_directories(legacy_switch().parent_path());
    std::ofstream(legacy_switch()) << text;
  }
  bool preference() const { return app_preferences_load(root_.path()).usage_reports.enabled; }
  Status send() { return app_updates::send_usage_report(*env_.state); }
  // A failed ASSERT here returns from this helper only; the test that called it carries on.
  void switch_on() { ASSERT_EQ(ok("set_usage_reports_enabled", {{"enabled", true}})["enabled"], true); }

  // Declared before stand_in_, whose initializer uses its path; members are built in this order
  // and destroyed in reverse.
  TempFolder storage_;
  CloudStandIn stand_in_{storage_.path()};
  std::shared_ptr<WallClock> clock_ = std::make_shared<WallClock>();
  std::optional<std::string> previous_hub_;
};

TEST_F(UsageReportTest, OffSendsNothingAndMakesNoDeviceId) {
  const nlohmann::json preview = ok("get_usage_report_preview", nlohmann::json::object());
  EXPECT_EQ(preview["enabled"], false);
  const nlohmann::json payload = nlohmann::json::parse(preview["payload"].get<std::string>());
  // While reports are off the preview carries a placeholder, so looking at the payload creates no
  // identifier.
  EXPECT_EQ(payload["deviceId"], "<device-id>");
  EXPECT_EQ(preview["deviceIdMade"], false);
  // Being switched off is a success, not an error, so the checks below have to show that nothing
  // went out.
  EXPECT_TRUE(send().ok());
  EXPECT_TRUE(stand_in_.usage_reports().empty());
  EXPECT_FALSE(fs::exists(device_id_file()));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(UsageReportTest, SwitchedOnTheShownPayloadIsWhatIsSent) {
  switch_on();
  const std::string shown = ok("get_usage_report_preview", nlohmann::json::object())["payload"];
  ASSERT_TRUE(fs::exists(device_id_file()));
  ASSERT_TRUE(send().ok());
  ASSERT_EQ(stand_in_.usage_reports().size(), 1u);
  // Compared as raw text, not as parsed JSON, so even a change in key order or spacing between
  // preview and report would fail.
  EXPECT_EQ(stand_in_.usage_reports()[0], shown);
  const nlohmann::json sent = nlohmann::json::parse(shown);
  EXPECT_EQ(sent["appVersion"], "0.1.0");
  EXPECT_NE(sent["osVersion"], "Windows");
  EXPECT_EQ(sent["deviceId"], *cloud::cloud_history_device_id(root_.path()));
  for (const StandInRequest& r : stand_in_.requests()) {
    EXPECT_EQ(r.authorization, "");
    EXPECT_EQ(r.content_type, "application/json");
  }
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(marker()))["last_sent_ms"], clock_->now_ms);
}

// Six hours are 21,600,000 ms. A marker 21,599,999 ms old holds the report back, and one exactly
// 21,600,000 ms old lets it go. A report held back still returns ok, so the server's count is what
// tells the cases apart.
TEST_F(UsageReportTest, SixHoursLieBetweenReports) {
  switch_on();
  write_marker(R"({"last_sent_ms": )" + std::to_string(clock_->now_ms - 21599999) + "}");
  ASSERT_TRUE(send().ok());
  EXPECT_TRUE(stand_in_.usage_reports().empty());
  write_marker(R"({"last_sent_ms": )" + std::to_string(clock_->now_ms - 21600000) + "}");
  ASSERT_TRUE(send().ok());
  EXPECT_EQ(stand_in_.usage_reports().size(), 1u);
  // A marker in the future holds reports back.
  write_marker(R"({"last_sent_ms": )" + std::to_string(clock_->now_ms + 1000) + "}");
  ASSERT_TRUE(send().ok());
  EXPECT_EQ(stand_in_.usage_reports().size(), 1u);
}

// Covers a fraction, a number in quotes, an empty file, JSON that is not an object, and an integer
// too large for 64 bits. The marker is written anew each round because an accepted report stores
// the current time, which would hold back the next one.
TEST_F(UsageReportTest, MarkersThatDoNotReadLetTheReportGo) {
  switch_on();
  size_t expected = 0;
  for (const char* text : {R"({"last_sent_ms": 1.5})", R"({"last_sent_ms": "1734480000000"})", "", "[]",
                           R"({"last_sent_ms": 99999999999999999999})"}) {
    write_marker(text);
    ASSERT_TRUE(send().ok()) << text;
    EXPECT_EQ(stand_in_.usage_reports().size(), ++expected) << text;
  }
}

TEST_F(UsageReportTest, RefusedReportKeepsTheMarker) {
  switch_on();
  // One millisecond after the epoch is far more than six hours ago, so the report is due in both
  // rounds.
  const std::string old = R"({"last_sent_ms": 1})";
  for (int status : {404, 500}) {
    write_marker(old);
    stand_in_.set_usage_report_status(status);
    ASSERT_TRUE(send().ok());
    std::ifstream in(marker());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old) << status;
  }
  // The server records refused reports too: one for 404 and one for 500.
  EXPECT_EQ(stand_in_.usage_reports().size(), 2u);
  // 204 counts as accepted.
  stand_in_.set_usage_report_status(204);
  ASSERT_TRUE(send().ok());
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(marker()))["last_sent_ms"], clock_->now_ms);
}

TEST_F(UsageReportTest, SwitchingOffStopsTheNextReport) {
  switch_on();
  EXPECT_EQ(ok("set_usage_reports_enabled", {{"enabled", false}})["enabled"], false);
  ASSERT_TRUE(send().ok());
  // No marker was written, so the interval cannot be what held this report back.
  EXPECT_TRUE(stand_in_.usage_reports().empty());
}

TEST_F(UsageReportTest, TheSwitchIsAPreference) {
  switch_on();
  EXPECT_TRUE(preference());
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(root_.path() / kAppPreferencesRel))["usageReportsEnabled"], true);
  EXPECT_FALSE(fs::exists(legacy_switch()));
  // Another setting's save keeps it.
  ASSERT_TRUE(app_preferences_update(root_.path(), [](AppPreferences& p) {
                p.ui_locale = "en";
                return true;
              }).ok());
  EXPECT_TRUE(preference());
  EXPECT_EQ(ok("get_usage_report_preview", nlohmann::json::object())["enabled"], true);
  EXPECT_EQ(ok("set_usage_reports_enabled", {{"enabled", false}})["enabled"], false);
  EXPECT_FALSE(preference());
}

// An earlier version's switch file is read once into the preference and removed.
TEST_F(UsageReportTest, AnEarlierVersionsSwitchIsCarriedOverOnce) {
  const struct {
    const char* name;
    const char* stored;
    bool enabled;
  } cases[] = {
      {"on", R"({"enabled": true})", true},
      {"off", R"({"enabled": false})", false},
      {"not JSON", "{on", false},
      {"a wrong type", R"({"enabled": "yes"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the choice carried over in the previous round would still be stored and the
    // case would not start from an unset preference.
    fs::remove(root_.path() / kAppPreferencesRel);
    write_legacy_switch(c.stored);
    // Asking for the preview is enough to trigger the carrying over; no send is needed.
    EXPECT_EQ(ok("get_usage_report_preview", nlohmann::json::object())["enabled"], c.enabled);
    // The old file goes even when its content could not be read, and the preference then stays
    // off.
    EXPECT_FALSE(fs::exists(legacy_switch()));
    EXPECT_EQ(preference(), c.enabled);
  }
  // Carried once: switched off afterwards, it stays off.
  write_legacy_switch(R"({"enabled": true})");
  // The old file says on, but the explicit choice made now wins and the file is removed with it.
  EXPECT_EQ(ok("set_usage_reports_enabled", {{"enabled", false}})["enabled"], false);
  EXPECT_FALSE(fs::exists(legacy_switch()));
  EXPECT_EQ(ok("get_usage_report_preview", nlohmann::json::object())["enabled"], false);
  ASSERT_TRUE(send().ok());
  EXPECT_TRUE(stand_in_.usage_reports().empty());
}

// The launch's start decides: off, no task is started at all; an earlier version's
// switch left on is carried over first and its report goes.
TEST_F(UsageReportTest, TheLaunchDecidesAsItStartsAfterCarryingAnEarlierSwitchOver) {
  std::vector<std::thread> tasks;
  // Each task gets a real thread that the test keeps, so tasks can be counted and waited for.
  env_.state->services->spawn_blocking = [&tasks](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
  app_updates::start_usage_report(env_.state);
  EXPECT_TRUE(tasks.empty());
  EXPECT_FALSE(fs::exists(device_id_file()));

  write_legacy_switch(R"({"enabled": true})");
  app_updates::start_usage_report(env_.state);
  // Checked before the join: the carrying over must be done by the time start_usage_report
  // returns, not left to the task.
  EXPECT_TRUE(preference());
  EXPECT_FALSE(fs::exists(legacy_switch()));
  ASSERT_EQ(tasks.size(), 1u);
  // The report is sent on the task's thread, so the server's count and the marker are settled only
  // after the join.
  for (std::thread& task : tasks) task.join();
  EXPECT_EQ(stand_in_.usage_reports().size(), 1u);
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(UsageReportTest, ALinkInPlaceOfTheOldSwitchIsRemovedUnread) {
  TempFolder elsewhere;
  const fs::path target = elsewhere.path() / "switch.json";
  std::ofstream(target) << R"({"enabled": true})";
  fs::create_directories(legacy_switch().parent_path());
  fs::create_symlink(target, legacy_switch());
  ASSERT_TRUE(app_updates::carry_over_usage_switch(root_.path()).ok());
  // symlink_status looks at the link itself; a plain exists would follow it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy_switch())));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(preference());
}

// The system's name comes from its os-release file, which on Debian is a link into
// /usr/lib: the link is followed; what is not a regular file of at most 64 KiB is not
// read (and a FIFO never blocks), and then the kernel's name and release stand in.
TEST(OperatingSystemText, NamesTheSystemFromItsOsReleaseFileThroughALink) {
  TempFolder system;
  fs::create_directories(system.path() / "etc");
  fs::create_directories(system.path() / "usr" / "lib");
  std::ofstream(system.path() / "usr" / "lib" / "os-release")
      << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
  const fs::path linked = system.path() / "etc" / "os-release";
  // A relative target is resolved from the link's own folder, so this leads to the usr/lib inside
  // the temporary folder, not the machine's.
  fs::create_symlink("../usr/lib/os-release", linked);
  EXPECT_EQ(app_updates::operating_system_text(linked), "Debian GNU/Linux 12 (bookworm)");

  const std::string kernel = cloud::device_os_version();
  const fs::path fifo = system.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = system.path() / "big";
  // The name comes first and the file is over 65,536 bytes, so a reader that merely cut the file
  // at the limit would answer "Big" and fail.
  std::ofstream(big) << "PRETTY_NAME=Big\n" << std::string(70000, '#');
  const fs::path unnamed = system.path() / "unnamed";
  // NAME alone is not enough: without PRETTY_NAME the kernel's text is used.
  std::ofstream(unnamed) << "NAME=Something\n";
  for (const fs::path& path : {fifo, big, unnamed, system.path() / "missing", system.path() / "usr"})
    EXPECT_EQ(app_updates::operating_system_text(path), kernel) << path;
}

TEST_F(UsageReportTest, NoHubOriginIsAnError) {
  switch_on();
  ::setenv("KELVO_ACCOUNT_HUB_URL", "not an address", 1);
  // The address is looked up at sending time, so the change made after SetUp counts. Unlike a
  // report the server refuses, which returns ok, an unusable address is returned as an error.
  auto sent = send();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "account_hub_site_origin_missing");
}

}  // namespace
}  // namespace kelvo::testing
