// The running program's host bridge: its discovery file appears with the bridge's
// port and token, curl's ping with that token gets the ping's reply and a wrong token
// the refusal; kelvo-invoke clears a pending Live Guard migration notice meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"

#include "e2e/e2e_support.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using e2e::slurp;
using e2e::wait_until;
using namespace std::chrono_literals;

TEST(KelvonHostBridge, APluginFindsTheBridgeThroughItsFileAndIsAnsweredOnlyWithItsToken) {
  if (!e2e::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
  if (!e2e::have("curl")) GTEST_SKIP() << "curl is not installed";
  testing::TempFolder home;
  const fs::path output = home.path() / "kelvon.out";
  const fs::path tools_log = home.path() / "tools.log";
  auto xvfb = e2e::XDisplay::start(tools_log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(tools_log);
  const std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  const fs::path data_root = home.path() / "data/app.kelvo.desktop/KELVO";
  const fs::path discovery = data_root / "Metadata/host_bridge.json";
  const fs::path notice = data_root / "Metadata/live_guard_v2_wiped.json";

  e2e::Child kelvon({KELVON_PATH}, env, output);
  ASSERT_TRUE(kelvon.started());
  ASSERT_TRUE(wait_until([&] { return nlohmann::json::accept(slurp(discovery)); }, 120s)) << slurp(output);
  struct stat st {};
  ASSERT_EQ(::stat(discovery.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const nlohmann::json record = nlohmann::json::parse(slurp(discovery));
  const std::string url = "http://127.0.0.1:" + std::to_string(record.at("port").get<int>()) + "/kelvon-host/v1/ping";
  const std::string token = record.at("token").get<std::string>();

  auto ping = [&](const std::string& presented, const fs::path& body) {
    const fs::path log = body.string() + ".log";
    const int code = e2e::run({"curl", "-s", "--noproxy", "*", "-o", body.string(), "-H",
                               "Authorization: Bearer " + presented, url},
                              env, log, 30s);
    EXPECT_EQ(code, 0) << slurp(log);
    return slurp(body);
  };
  const nlohmann::json reply = nlohmann::json::parse(ping(token, home.path() / "ping.json"));
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("protocolVersion"), 1);
  EXPECT_EQ(reply.at("capabilities").at("ping"), true);
  EXPECT_EQ(ping(token + "x", home.path() / "refused.json"),
            R"({"error":"unauthorized","errorCode":"unauthorized","ok":false})");
  EXPECT_EQ(slurp(output).find(token), std::string::npos) << "the token never reaches a log";

  std::ofstream(notice) << R"({"v":2,"wiped_at_ms":1700000000000,"user_notice_pending":true})";
  e2e::Invoker invoke(home.path(), env);
  EXPECT_TRUE(invoke("ack_live_guard_v2_migration_notice", nlohmann::json::object()).is_null());
  EXPECT_EQ(slurp(notice), "{\n  \"v\": 2,\n  \"wiped_at_ms\": 1700000000000,\n  \"user_notice_pending\": false\n}");
  EXPECT_TRUE(kelvon.running());
}

}  // namespace
}  // namespace kelvo
