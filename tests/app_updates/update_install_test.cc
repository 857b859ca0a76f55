#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "app_updates/update_install.h"
#include "app_updates/update_fixture.h"
#include "base/base64.h"
#include "core/recording_desktop_opener.h"
#include "os/folders/private_temp_dir.h"
#include "support/process_run.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> plain_environment() {
  std::vector<std::string> env;
  for (const char* name : {"HOME", "PATH", "XDG_RUNTIME_DIR"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

// A minisign key pair (without a password) in `folder`.
struct SigningKey {
  fs::path public_file;
  fs::path secret_file;
  std::string public_base64() const { return base64_encode(read_bytes(public_file)); }
};

class UpdateInstallTest : public UpdateCommandsTest {
 protected:
  void SetUp() override {
    UpdateCommandsTest::SetUp();
    key_ = make_key("main");
    settings_.public_key_base64 = key_.public_base64();
    settings_.installed_by_package = [](const fs::path&) { return true; };
    install_settings();
    opener_ = std::make_shared<RecordingDesktopOpener>();
    opener_->add_app("deb", {"org.gnome.Software.desktop", "Software"});
    env_.state->services->provide<DesktopOpener>(opener_);
  }

  ProcessRun run(std::vector<std::string> argv) {
    ProcessRun done = run_process(std::move(argv), plain_environment(), work_.path());
    EXPECT_EQ(done.exit_code, 0) << done.err;
    return done;
  }

  SigningKey make_key(const std::string& name) {
    SigningKey key{work_.path() / (name + ".pub"), work_.path() / (name + ".key")};
    run({"/usr/bin/minisign", "-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
    return key;
  }

  // A Debian package built here with dpkg-deb; `filler` random bytes make it as large
  // as a test needs.
  std::string build_deb(const std::string& package, const std::string& version, const std::string& arch,
                        size_t filler = 0) {
    const fs::path tree = work_.path() / ("tree-" + package + "-" + version + "-" + arch);
    fs::create_directories(tree / "DEBIAN");
    fs::create_directories(tree / "usr/share/doc/kelvo");
    std::ofstream(tree / "DEBIAN/control") << "Package: " << package << "\nVersion: " << version
                                           << "\nArchitecture: " << arch
                                           << "\nMaintainer: Kelvo <dev@kelvo.invalid>\nDescription: test\n";
    std::ofstream(tree / "usr/share/doc/kelvo/README") << "release " << version << "\n";
    if (filler > 0) std::ofstream(tree / "usr/share/doc/kelvo/filler", std::ios::binary) << random_bytes(filler);
    const fs::path deb = tree.string() + ".deb";
    run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree.string(), deb.string()});
    return read_bytes(deb);
  }

  static std::string random_bytes(size_t size) {
    std::mt19937_64 random(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  }

  // The base64 of the minisign signature of `bytes` made with `key`.
  std::string sign(const std::string& bytes, const SigningKey& key) {
    const fs::path file = work_.path() / ("signed-" + std::to_string(++signed_));
    std::ofstream(file, std::ios::binary) << bytes;
    const fs::path sig = file.string() + ".minisig";
    run({"/usr/bin/minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(), "-x", sig.string()});
    return base64_encode(read_bytes(sig));
  }

  void offer(const std::string& version, const std::string& served, const std::string& signature) {
    stand_in_.set_package("kelvo.deb", served);
    stand_in_.set_update_feed(200, release(version, stand_in_.origin() + "/packages/kelvo.deb", signature).dump());
  }

  // The update work folders left in the private temporary folder.
  static std::vector<fs::path> leftovers() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(desktop::private_temp_dir_path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind("update-", 0) == 0) out.push_back(it->path());
    return out;
  }
  void TearDown() override {
    for (const fs::path& left : leftovers()) fs::remove_all(left);
    UpdateCommandsTest::TearDown();
  }

  TempFolder work_;
  SigningKey key_;
  std::shared_ptr<RecordingDesktopOpener> opener_;
  int signed_ = 0;
};

TEST_F(UpdateInstallTest, SignedPackageReachesThePackageInstaller) {
  const std::string deb = build_deb("kelvo", "0.2.0", app_updates::debian_architecture());
  offer("0.2.0", deb, sign(deb, key_));
  EXPECT_TRUE(ok("install_desktop_app_update", nlohmann::json::object()).is_null());
  const auto calls = opener_->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0], "open");
  const fs::path handed = calls[0][1];
  EXPECT_EQ(handed.filename(), "kelvo_0.2.0_" + app_updates::debian_architecture() + ".deb");
  EXPECT_EQ(read_bytes(handed), deb);
  EXPECT_EQ(fs::status(handed).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Only the package stays beside it: no signature or key file.
  size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(handed.parent_path())) beside += entry.path() != handed;
  EXPECT_EQ(beside, 0u);
  for (const StandInRequest& r : stand_in_.requests()) EXPECT_EQ(r.authorization, "") << r.path;
}

TEST_F(UpdateInstallTest, BadSignaturesReachNothingAndLeaveNoFile) {
  const std::string deb = build_deb("kelvo", "0.2.0", app_updates::debian_architecture());
  const SigningKey other = make_key("other");
  std::string changed = deb;
  changed[changed.size() / 2] ^= 0x01;
  struct Case {
    const char* what;
    std::string served;
    std::string signature;
  };
  const Case cases[] = {
      {"signature of another file", deb, sign("something else", key_)},
      {"another key", deb, sign(deb, other)},
      {"one changed byte", changed, sign(deb, key_)},
      {"not base64", deb, "%%%"},
      {"over 4 KiB", deb, std::string(4100, 'A')},
  };
  for (const Case& c : cases) {
    offer("0.2.0", c.served, c.signature);
    EXPECT_EQ(rejected("install_desktop_app_update", nlohmann::json::object()), "update_signature_invalid") << c.what;
    EXPECT_TRUE(opener_->calls().empty()) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

TEST_F(UpdateInstallTest, AnotherNameVersionOrArchitectureIsRefused) {
  const std::string arch = app_updates::debian_architecture();
  const std::string other_arch = arch == "amd64" ? "arm64" : "amd64";
  for (const std::string& deb : {build_deb("kelvo-beta", "0.2.0", arch), build_deb("kelvo", "0.2.1", arch),
                                 build_deb("kelvo", "0.2.0", other_arch)}) {
    offer("0.2.0", deb, sign(deb, key_));
    EXPECT_EQ(rejected("install_desktop_app_update", nlohmann::json::object()), "update_package_mismatch");
    EXPECT_TRUE(opener_->calls().empty());
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST(PackageDownloadTimeout, AFloorPlusATimePerAnnouncedMiBUpToTheCap) {
  const app_updates::UpdaterSettings settings;
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::optional<uint64_t> length;
    int64_t seconds;
  };
  const Case cases[] = {
      {0, 60},          {1, 64},          {kMiB, 64},   {kMiB + 1, 68}, {100 * kMiB, 460},
      {512 * kMiB, 2108}, {513 * kMiB, 2108}, {std::nullopt, 2108},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_updates::package_download_timeout(c.length, settings), std::chrono::seconds(c.seconds))
        << (c.length ? std::to_string(*c.length) : "unknown");
  }
}

TEST_F(UpdateInstallTest, ASlowButSteadyLargeDownloadCompletes) {
  // 3 MiB at 1.5 MiB/s: about 2 s, four times the floor, well within the floor and
  // 1.5 s for each announced MiB.
  settings_.download_floor = std::chrono::milliseconds(500);
  settings_.download_per_mib = std::chrono::milliseconds(1500);
  install_settings();
  const std::string deb = build_deb("kelvo", "0.2.0", app_updates::debian_architecture(), 3 * 1024 * 1024);
  ASSERT_GT(deb.size(), 3u * 1024 * 1024);
  stand_in_.set_paced_package("slow.deb", deb, 3 * 512 * 1024);
  stand_in_.set_update_feed(200, release("0.2.0", stand_in_.origin() + "/packages/slow.deb", sign(deb, key_)).dump());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(ok("install_desktop_app_update", nlohmann::json::object()).is_null());
  EXPECT_GT(std::chrono::steady_clock::now() - began, settings_.download_floor);
  const auto calls = opener_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(read_bytes(calls[0][1]), deb);
}

TEST_F(UpdateInstallTest, AStalledDownloadEndsWithTheTimeOutCode) {
  settings_.download_floor = std::chrono::milliseconds(500);
  settings_.download_per_mib = std::chrono::milliseconds(1500);
  install_settings();
  const std::string bytes = random_bytes(1024 * 1024);
  // A quarter comes quickly, then nothing: the time-out for 1 MiB (2 s) ends it long
  // before a minute of silence would.
  stand_in_.set_paced_package("stalled.deb", bytes, 8 * 1024 * 1024, 256 * 1024);
  stand_in_.set_update_feed(200, release("0.2.0", stand_in_.origin() + "/packages/stalled.deb", sign(bytes, key_)).dump());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(rejected("install_desktop_app_update", nlohmann::json::object()), "update_download_timeout");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(2000));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(opener_->calls().empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateInstallTest, MissingPackageGivesTheStatusText) {
  stand_in_.set_update_feed(200, release("0.2.0", stand_in_.origin() + "/packages/gone.deb", "c2ln").dump());
  EXPECT_EQ(rejected("install_desktop_app_update", nlohmann::json::object()),
            "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateInstallTest, NothingNewerIsNotAvailable) {
  stand_in_.set_update_feed(204, "");
  EXPECT_EQ(rejected("install_desktop_app_update", nlohmann::json::object()), "update_not_available");
  // The local test feed is not consulted by the install.
  put(test_feed_folder() / ".active", "");
  put(test_feed_folder() / "latest.json", R"({"version":"9.9.9"})");
  EXPECT_EQ(ok("check_desktop_app_update", nlohmann::json::object())["version"], "9.9.9");
  EXPECT_EQ(rejected("install_desktop_app_update", nlohmann::json::object()), "update_not_available");
}

TEST_F(UpdateInstallTest, WithoutAPackageInstallerTheVerifiedFileIsKeptForApt) {
  env_.state->services->provide<DesktopOpener>(std::make_shared<RecordingDesktopOpener>());
  const std::string deb = build_deb("kelvo", "0.2.0", app_updates::debian_architecture());
  offer("0.2.0", deb, sign(deb, key_));
  const std::string error = rejected("install_desktop_app_update", nlohmann::json::object());
  const std::string prefix = "update_installer_unavailable|";
  ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_EQ(read_bytes(error.substr(prefix.size())), deb);
}

TEST_F(UpdateInstallTest, ProgramNotInstalledByThePackageIsUnsupported) {
  // This test program runs from the build tree: no package owns it.
  settings_.installed_by_package = app_updates::owned_by_kelvo_package;
  settings_.program_path = fs::read_symlink("/proc/self/exe");
  install_settings();
  const std::string deb = build_deb("kelvo", "0.2.0", app_updates::debian_architecture());
  offer("0.2.0", deb, sign(deb, key_));
  EXPECT_EQ(rejected("install_desktop_app_update", nlohmann::json::object()), "update_install_unsupported");
  EXPECT_EQ(stand_in_.feed_requests(), 0u);
  EXPECT_EQ(stand_in_.package_requests(), 0u);
  EXPECT_FALSE(app_updates::owned_by_kelvo_package("/usr/bin/dpkg"));
}

}  // namespace
}  // namespace kelvo::testing
