// The bridge started in-process on a temporary data root with a local drive, asked by
// libcurl; histories made by real captures, contexts by the open-context writer.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_client.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "history/opened_copies/open_context.h"
#include "host_bridge/bridge_server.h"
#include "host_bridge/discovery_file.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"
#include "support/test_files.h"
#include "webdav/webdav_drive_client.h"

namespace kelvo::testing {

// Wall time in milliseconds at which every test's clock starts. Ages are measured from it by
// setting the clock forward, so a limit of 8 hours is reached without waiting.
inline constexpr int64_t kRoutesNow = 1'765'000'000'000;

// Runs the bridge on the same AppState object the tests hold. A lock taken, a service provided or
// a clock moved in a test therefore takes effect in the requests that follow, although those
// arrive over HTTP.
class HostRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = make_app_state(root_.path());
    // Set before the bridge starts, so requests read the time the test controls and not the
    // system's.
    state_->services->clock = clock_;
    ASSERT_TRUE(register_only_drive(root_.path(), mounted_local_drive("d1", "Work", work_.path())));
    HostBridgeOptions options;
    // Only HOME has a value, a temporary folder; any other variable reads as unset, so the lookup
    // takes nothing from the machine's own environment.
    options.environment = [home = home_.path()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.string();
      return std::nullopt;
    };
    options.state = state_;
    options.threads = 1;
    bridge_ = std::make_unique<HostBridge>(root_.path(), options);
    ASSERT_TRUE(bridge_->start().ok());
    // Read after start(), because the token is taken from the discovery file of the running
    // bridge.
    token_ = nlohmann::json::parse(slurp(discovery_file_path(root_.path()))).at("token").get<std::string>();
  }
  void TearDown() override { bridge_->stop(); }

  // The path is appended as it is, so callers percent-encode their own query values, such as %20
  // for a space.
  std::string route(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/kelvon-host/v1/" + std::string(path);
  }
  HttpReply get(std::string_view path) const { return http_request("GET", route(path), {"Authorization: Bearer " + token_}); }
  HttpReply post(std::string_view path, const nlohmann::json& body) const {
    return http_request("POST", route(path), {"Authorization: Bearer " + token_, "Content-Type: application/json"},
                        body.dump());
  }
  static nlohmann::json json_of(const HttpReply& reply) {
    // Parsing without exceptions lets a reply that is not JSON fail the test with its body
    // printed.
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply.body;
    return parsed;
  }
  // Gives the whole body in angle brackets when there is no error code, so a failed comparison
  // shows what the bridge answered instead.
  static std::string code_of(const HttpReply& reply) {
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("errorCode")) return "<" + reply.body + ">";
    return parsed.at("errorCode").get<std::string>();
  }

  // A capture of `content` as the file's next version, the clock a second later after.
  std::string capture(const std::string& file, const std::string& content, bool advance = true) {
    std::filesystem::create_directories((work_.path() / file).parent_path());
    put(work_.path() / file, content);
    capture::RecordVersionRequest request;
    request.drive_id = "d1";
    request.file_name = file;
    request.reason = "saved";
    request.content = content;
    auto recorded = capture::record_local_version(*state_, request);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().message);
    // Dividing the duration by one millisecond gives a plain count, to which 1000 is added. With
    // advance false the next capture gets the same timestamp.
    if (advance) clock_->set_wall_ms(clock_->wall_now().time_since_epoch() / std::chrono::milliseconds(1) + 1000);
    return recorded.ok() ? recorded->item.id : "";
  }
  void open_context(const std::string& drive, const std::string& file, const std::string& opened_path = "") {
    ASSERT_TRUE(history::open_context_begin(*state_, drive, file, "", opened_path).ok());
  }
  int64_t now() const { return clock_->wall_now().time_since_epoch() / std::chrono::milliseconds(1); }

  // Members are destroyed in reverse order, so the bridge and the state are gone before the
  // folders they work in.
  TempFolder root_;
  TempFolder home_;
  TempFolder work_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kRoutesNow);
  std::shared_ptr<AppState> state_;
  std::unique_ptr<HostBridge> bridge_;
  std::string token_;
};

}  // namespace kelvo::testing
