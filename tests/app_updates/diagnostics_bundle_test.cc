#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <gtest/gtest.h>
#include <set>

#include "app_updates/diagnostics_bundle.h"
#include "base/json.h"
#include "core/history_root.h"
#include "os/credentials/credential_store.h"
#include "support/commands_fixture.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

std::string slurp_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file below `folder`, by its path relative to it.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && !entry.is_symlink())
      out[fs::relative(entry.path(), folder).generic_string()] = slurp_file(entry.path());
  }
  return out;
}

// Every member of the zip at `path`, by name.
std::map<std::string, std::string> zip_members(const fs::path& path) {
  std::map<std::string, std::string> out;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return out;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    std::string bytes(st.size, '\0');
    if (file) {
      zip_fread(file, bytes.data(), st.size);
      zip_fclose(file);
    }
    out[st.name] = bytes;
  }
  zip_close(archive);
  return out;
}

class DiagnosticsTest : public CommandsTest {
 protected:
  fs::path logs() const { return root_.path() / "Logs"; }

  fs::path export_bundle(nlohmann::json args = nlohmann::json::object()) {
    nlohmann::json path = ok("export_diagnostics_bundle", std::move(args));
    EXPECT_TRUE(path.is_string());
    return path.is_string() ? fs::path(path.get<std::string>()) : fs::path();
  }
};

TEST_F(DiagnosticsTest, NoSecretReachesTheFolderOrTheZip) {
  const std::string password = "dav-pass-Qm7!x\"9";
  const std::string cloud_token = "cloud-token-7f1e2d3c4b5a";
  const std::string share_token = "share-token-0a9b8c7d6e5f";
  const std::string desktop_token = "desktop-session-11223344";
  const std::string email = "designer@studio.example";
  const std::string log_jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJlLWJ5dGVz";
  const std::string link_token = "AbCdEf123456";
  auto& keyring = *env_.state->services->credentials;
  ASSERT_TRUE(drive_password_set(keyring, "drive-1", password).ok());
  ASSERT_TRUE(cloud_history_token_set(keyring, cloud_token).ok());
  ASSERT_TRUE(client_share_token_set(keyring, share_token).ok());
  ASSERT_TRUE(desktop_session_token_set(keyring, desktop_token).ok());
  write_file(root_.path() / "drives.json", nlohmann::json({{"v", 1},
                                                           {"drives",
                                                            {{{"id", "drive-1"},
                                                              {"name", "Studio"},
                                                              {"type", "webdav"},
                                                              {"status", "online"},
                                                              {"serverUrl", "https://dav.studio.example/files"},
                                                              {"username", "alice-studio"}}}}})
                                               .dump());
  write_file(root_.path() / "Metadata/app_preferences.json",
             nlohmann::json({{"kelvoAccountDisplayEmailCache", email}, {"liveGuardEnabled", true}}).dump());
  write_file(root_.path() / "Metadata/history_folder.json",
             nlohmann::json({{"storageKind", "cloudHistoryWebdav"}, {"path", ""}, {"server", "https://hist.example"},
                             {"user", "history-user-9"}})
                 .dump());
  write_file(root_.path() / "Metadata/host_bridge.json",
             nlohmann::json({{"port", 4321}, {"token", "bridge-token-55aa"}}).dump());
  write_file(logs() / "diagnostics.log", "signed in as " + email + " with " + log_jwt + "\n" +
                                             "opened kelvo://auth/callback?access_token=" + link_token +
                                             "&state=1 and code=" + link_token + "\n" + "desktop " +
                                             desktop_token + " password " + password + "\n");

  const fs::path folder = export_bundle();
  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(folder.parent_path(), root_.path() / "Logs" / "Diagnostics");
  EXPECT_EQ(folder.filename().string().rfind("diag_", 0), 0u);
  const fs::path zip = folder.string() + ".zip";
  ASSERT_TRUE(fs::is_regular_file(zip));

  const auto files = files_below(folder);
  const auto members = zip_members(zip);
  ASSERT_TRUE(files.count("meta.json") && files.count("README.txt") && files.count("drives.redacted.json") &&
              files.count("logs/diagnostics.log") && files.count("app_preferences.json") &&
              files.count("history_folder.json") && files.count("host_bridge.redacted.json"));
  EXPECT_EQ(members.size(), files.size());
  for (const auto& [name, bytes] : files) {
    const std::string member = folder.filename().string() + "/" + name;
    ASSERT_TRUE(members.count(member)) << member;
    EXPECT_EQ(members.at(member), bytes) << member;
  }
  const std::string secret_list[] = {password,       cloud_token,   share_token, desktop_token,  email, log_jwt,
                                     link_token,     "bridge-token-55aa", "alice-studio", "history-user-9",
                                     "dav.studio.example", "hist.example"};
  for (const auto& [name, bytes] : files)
    for (const std::string& secret : secret_list) EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << name;
  const std::string log = files.at("logs/diagnostics.log");
  EXPECT_NE(log.find("access_token=[REDACTED]&state=1"), std::string::npos) << log;
  EXPECT_NE(log.find("code=[REDACTED]"), std::string::npos) << log;

  const nlohmann::json drives = nlohmann::json::parse(files.at("drives.redacted.json"));
  EXPECT_EQ(drives["drives"][0]["serverUrl"], "<redacted>");
  EXPECT_EQ(drives["drives"][0]["name"], "Studio");
  EXPECT_FALSE(drives["drives"][0].contains("mountPoint"));
  EXPECT_EQ(nlohmann::json::parse(files.at("host_bridge.redacted.json")),
            nlohmann::json({{"port", 4321}, {"token", "[REDACTED]"}}));

  const std::string meta_text = files.at("meta.json");
  const nlohmann::json meta = nlohmann::json::parse(meta_text);
  EXPECT_EQ(meta["platform"], "linux");
  EXPECT_EQ(meta["appVersion"], "0.1.0");
  EXPECT_FALSE(meta["arch"].get<std::string>().empty());
  EXPECT_EQ(meta["truncated"], false);
  EXPECT_EQ(meta["diagnosticsContext"]["liveGuardEnabled"], true);
  EXPECT_EQ(meta["diagnosticsContext"]["liveGuardUnsavedProtectionEnabled"], false);
  EXPECT_EQ("diag_" + std::to_string(meta["tsMs"].get<uint64_t>()), folder.filename().string());
  EXPECT_LT(meta_text.find("\"appVersion\""), meta_text.find("\"arch\""));
  EXPECT_LT(meta_text.find("\"platform\""), meta_text.find("\"tsMs\""));
  EXPECT_EQ(files.at("README.txt").rfind("KELVO 진단 번들 (Diagnostics Bundle)\n", 0), 0u);
  EXPECT_NE(files.at("README.txt").find("\n--- English ---\n"), std::string::npos);
}

TEST_F(DiagnosticsTest, HundredLogsGiveEightyPriorityFirst) {
  for (int i = 0; i < 100; ++i) write_file(logs() / ("app-" + std::to_string(i) + ".log"), "line " + std::to_string(i));
  write_file(logs() / "queue_trace.log", "queue");
  write_file(logs() / "fileprovider_calls.log", "calls");
  write_file(logs() / "UPPER.LOG", "not taken");
  write_file(logs() / "notes.md", "not taken");
  write_file(logs() / "queue_trace.log.1", std::string(5242881, 'q'));  // over 5 MiB
  const fs::path folder = export_bundle();
  std::set<std::string> taken;
  for (const auto& entry : fs::directory_iterator(folder / "logs")) taken.insert(entry.path().filename().string());
  EXPECT_EQ(taken.size(), 80u);
  EXPECT_TRUE(taken.count("queue_trace.log"));
  EXPECT_TRUE(taken.count("fileprovider_calls.log"));
  EXPECT_FALSE(taken.count("queue_trace.log.1"));
  EXPECT_FALSE(taken.count("UPPER.LOG"));
  EXPECT_FALSE(taken.count("notes.md"));
  // Earlier bundles under Logs/Diagnostics are never taken.
  const fs::path second = export_bundle();
  EXPECT_FALSE(fs::exists(second / "logs" / "Diagnostics"));
}

TEST_F(DiagnosticsTest, OversizedPayloadMemberMakesNoFolder) {
  // A string of n characters is n + 2 bytes of compact JSON.
  const std::string exact(524288 - 2, 'p');
  const fs::path folder = export_bundle({{"payload", {{"uiPerformance", exact}, {"otherMember", 1}}}});
  EXPECT_TRUE(fs::is_regular_file(folder / "ui_performance.json"));
  EXPECT_FALSE(fs::exists(folder / "last_render_error.json"));
  fs::remove_all(root_.path() / "Logs" / "Diagnostics");
  EXPECT_EQ(rejected("export_diagnostics_bundle", {{"payload", {{"lastRenderError", exact + "p"}}}}), "invalid_input");
  EXPECT_FALSE(fs::exists(root_.path() / "Logs" / "Diagnostics"));
  // Null members are absent.
  const fs::path quiet = export_bundle({{"payload", {{"lastRenderError", nullptr}}}});
  EXPECT_FALSE(fs::exists(quiet / "last_render_error.json"));
}

TEST_F(DiagnosticsTest, FifoAndLinkLoopNeitherBlockNorEscape) {
  fs::create_directories(logs());
  ASSERT_EQ(::mkfifo((logs() / "queue_trace.log").c_str(), 0600), 0);
  const fs::path local = history_root(root_.path()) / "local";
  write_file(local / "drive-1" / "file-a" / "history.json", R"({"versions":[]})");
  write_file(local / "drive-1" / "file-a" / "snapshot.bin", "content bytes");
  fs::create_directory_symlink("..", local / "drive-1" / "loop");
  fs::create_directory_symlink("/etc", local / "drive-1" / "outside");
  fs::create_symlink("/etc/passwd", local / "drive-1" / "file-a" / "history.json.link");
  // Deeper than the walk goes.
  write_file(local / "a" / "b" / "c" / "d" / "e" / "history.json", "{}");
  const fs::path folder = export_bundle();
  EXPECT_FALSE(fs::exists(folder / "logs" / "queue_trace.log"));
  EXPECT_EQ(slurp_file(folder / "local_history" / "drive-1" / "file-a" / "history.json"), R"({"versions":[]})");
  EXPECT_FALSE(fs::exists(folder / "local_history" / "drive-1" / "file-a" / "snapshot.bin"));
  EXPECT_FALSE(fs::exists(folder / "local_history" / "drive-1" / "loop"));
  EXPECT_FALSE(fs::exists(folder / "local_history" / "drive-1" / "outside"));
  EXPECT_TRUE(fs::is_directory(folder / "local_history" / "a" / "b" / "c"));
  EXPECT_FALSE(fs::exists(folder / "local_history" / "a" / "b" / "c" / "d" / "e"));
}

TEST_F(DiagnosticsTest, TwoExportsInOneMillisecondMakeTwoFolders) {
  struct FixedClock final : Clock {
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds) const override {}
    std::chrono::system_clock::time_point wall_now() const override {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(1734480000123));
    }
  };
  env_.state->services->clock = std::make_shared<FixedClock>();
  const fs::path first = export_bundle();
  const fs::path second = export_bundle();
  EXPECT_EQ(first.filename(), "diag_1734480000123");
  EXPECT_EQ(second.filename(), "diag_1734480000123-1");
  EXPECT_TRUE(fs::is_regular_file(first.string() + ".zip"));
  EXPECT_TRUE(fs::is_regular_file(second.string() + ".zip"));
}

TEST_F(DiagnosticsTest, DrivesThatDoNotParseAreNamedSo) {
  write_file(root_.path() / "drives.json", "{ not json");
  const fs::path folder = export_bundle();
  EXPECT_EQ(nlohmann::json::parse(slurp_file(folder / "drives.redacted.json")),
            nlohmann::json({{"error", "invalid_json"}, {"errorCode", "invalid_json"}}));
}

TEST(DiagnosticsScrub, ReplacesSecretsTokensAndParameters) {
  using app_updates::scrub_secrets;
  EXPECT_EQ(scrub_secrets("pw=hunter22 and \"hun\\\"ter\"", {"hunter22", "hun\"ter"}),
            "pw=[REDACTED] and \"[REDACTED]\"");
  EXPECT_EQ(scrub_secrets("x eyJa.eyJb.sig y", {}), "x [REDACTED] y");
  EXPECT_EQ(scrub_secrets("keyJa.b.c stays", {}), "keyJa.b.c stays");
  EXPECT_EQ(scrub_secrets("errorCode=42 code=abc&x", {}), "errorCode=42 code=[REDACTED]&x");
  EXPECT_EQ(scrub_secrets("short abc stays", {"abc"}), "short abc stays");
}

}  // namespace
}  // namespace kelvo::testing
