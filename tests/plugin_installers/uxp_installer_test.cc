#include "plugin_installers/uxp_installer.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "plugin_installers/file_digest.h"
#include "plugin_installers/installer_env.h"

namespace kelvo::plugin_installers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::put;
using testing::slurp;

// Both ids serve as the front part of a plug-in folder's name, as in "<id>_1.0.0" under the
// External folder.
constexpr const char* kPhotoshopId = "app.kelvo.desktop.photoshop";
constexpr const char* kPremiereId = "app.kelvo.desktop.premiere";

class UxpInstallerTest : public testing::PluginEnvTest {
 protected:
  // Builds a real ZIP, unlike the Photoshop helper, because the Premiere comparison reads the
  // manifest and the panel inside it. The version in the file name and the one in the manifest are
  // separate arguments, so that a test can change one without the other.
  fs::path premiere_package(const std::string& version, const std::string& manifest_version,
                            const std::string& panel = "panel()") {
    fs::path ccx = temp_.path() / "packages" / ("kelvo-premiere-uxp-" + version + ".ccx");
    testing::write_zip(ccx, {{"manifest.json", "{\"version\": \"" + manifest_version + "\"}"},
                             {"dist/panel-app.js", panel},
                             {"dist/bootstrap.js", "boot"}});
    vars_.set("KELVO_PREMIERE_UXP_CCX_PATH", ccx.string());
    return ccx;
  }
  // Starts from a healthy folder, so any difference a test finds comes from the manifest or the
  // panel added here and not from a missing bootstrap.
  fs::path put_premiere_plugin(const std::string& manifest_version, const std::string& panel) {
    fs::path dir = put_healthy_plugin(kPremiereId);
    put(dir / "manifest.json", "{\"version\": \"" + manifest_version + "\"}");
    put(dir / "dist" / "panel-app.js", panel);
    return dir;
  }
  void plugin_appears_on_install(const std::string& id) {
    vars_.set("FAKE_UPIA_PLUGIN_DIR", (external_dir() / (id + "_1.0.0")).string());
  }
  std::string log(const std::string& name = "uxp-install.log") const { return slurp(metadata(name)); }

  InstallerOptions options_{.command_limit = 10s};
};

TEST_F(UxpInstallerTest, AFreshInstallRunsUpiaAndWritesTheMarkers) {
  fs::path ccx = photoshop_package("1.0.0");
  install_fake_upia();
  plugin_appears_on_install(kPhotoshopId);
  auto result = install_uxp(photoshop_profile(), options_);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string digest = *file_sha256_hex(ccx);
  // The whole object is compared, so an added or lost key fails too. pluginListed is false
  // although the install succeeded: the listing was taken before it and printed nothing. The
  // message is the tool's own output without its final newline.
  EXPECT_EQ(*result, (nlohmann::json{{"status", "installed"},
                                     {"message", "installed " + ccx.string()},
                                     {"ccxPath", ccx.string()},
                                     {"bundledCcxVersion", "1.0.0"},
                                     {"installedCcxVersion", "1.0.0"},
                                     {"bundledCcxSha256", digest},
                                     {"installedCcxSha256", digest},
                                     {"pluginListed", false},
                                     {"installReason", "fresh_install"}}));
  EXPECT_EQ(upia_calls(), (std::vector<std::string>{"--list all", "--install " + ccx.string()}));
  EXPECT_EQ(slurp(metadata("uxp-installed-ccx-version.txt")), "1.0.0\n");
  EXPECT_EQ(slurp(metadata("uxp-installed-ccx-sha256.txt")), digest + "\n");
  EXPECT_NE(log().find("] installing kelvo-photoshop-uxp-1.0.0.ccx via UPIA (fresh_install)\n"), std::string::npos);
  EXPECT_NE(log().find("] note: UPIA reload may reset a floating KELVO panel"), std::string::npos);
}

TEST_F(UxpInstallerTest, ASecondRunTakesTheFastPathWithoutUpiaEvenWhenItIsGone) {
  photoshop_package("1.0.0");
  install_fake_upia();
  plugin_appears_on_install(kPhotoshopId);
  ASSERT_TRUE(install_uxp(photoshop_profile(), options_).ok());
  // Counted after the first install, so that the later comparison shows that the second run made
  // no call at all, not even a listing.
  const size_t calls = upia_calls().size();
  auto again = install_uxp(photoshop_profile(), options_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["status"], "already_installed");
  EXPECT_EQ((*again)["message"], "already_synced_fast_path");
  EXPECT_EQ((*again)["pluginListed"], true);
  EXPECT_EQ(upia_calls().size(), calls);
  // With a package and no tool a run normally ends in "no_upia". Success here shows that the fast
  // path is decided before the tool is looked for.
  vars_.unset("KELVO_UPIA_PATH");
  auto without = install_uxp(photoshop_profile(), options_);
  ASSERT_TRUE(without.ok()) << without.error();
  EXPECT_EQ((*without)["message"], "already_synced_fast_path");
  EXPECT_NE(log().find("] startup: metadata+disk already synced — skipping UPIA\n"), std::string::npos);
}

TEST_F(UxpInstallerTest, AHangingListingOverAHealthyFolderFallsBackToTheDiskAndFillsTheMarkers) {
  fs::path ccx = photoshop_package("1.0.0");
  // The folder is there but the markers are not, so the fast path cannot apply and the run has to
  // ask the tool, which hangs.
  put_healthy_plugin(kPhotoshopId);
  install_fake_upia();
  vars_.set("FAKE_UPIA_LIST_SLEEP", "30");
  options_.command_limit = 2s;
  auto result = install_uxp(photoshop_profile(), options_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["status"], "already_installed");
  EXPECT_EQ((*result)["message"], "already_synced_disk_fallback");
  EXPECT_EQ((*result)["pluginListed"], true);
  // The fallback records the package's version and digest without having installed anything; these
  // are the markers that a later run compares with the package.
  EXPECT_EQ(slurp(metadata("uxp-installed-ccx-version.txt")), "1.0.0\n");
  EXPECT_EQ(slurp(metadata("uxp-installed-ccx-sha256.txt")), *file_sha256_hex(ccx) + "\n");
  EXPECT_NE(log().find("UPIA --list timed out or failed: command_timeout"), std::string::npos);
  EXPECT_NE(log().find("UPIA --list unavailable but Adobe plugin folder looks healthy — skipping reinstall"),
            std::string::npos);
}

TEST_F(UxpInstallerTest, AHangingListingWithoutAFolderStopsPhotoshopButNotPremiere) {
  photoshop_package("1.0.0");
  premiere_package("1.0.0", "1.0.0");
  install_fake_upia();
  vars_.set("FAKE_UPIA_LIST_SLEEP", "30");
  options_.command_limit = 2s;
  // Same hang and same missing folder for both hosts: Photoshop gives up with an error, while
  // Premiere below goes on to install. The difference comes from the profile alone.
  auto photoshop = install_uxp(photoshop_profile(), options_);
  ASSERT_FALSE(photoshop.ok());
  EXPECT_EQ(photoshop.error(), "upia_list_timeout_skip_install");

  plugin_appears_on_install(kPremiereId);
  auto premiere = install_uxp(premiere_profile(), options_);
  ASSERT_TRUE(premiere.ok()) << premiere.error();
  EXPECT_EQ((*premiere)["status"], "installed");
  EXPECT_EQ((*premiere)["installReason"], "fresh_install");
  EXPECT_NE(log("premiere-uxp-install.log").find("UPIA --list timed out — proceeding with --install"),
            std::string::npos);
}

TEST_F(UxpInstallerTest, AFailedInstallKeepsTheMarkers) {
  fs::path ccx = photoshop_package("2.0.0");
  put(metadata("uxp-installed-ccx-version.txt"), "1.0.0\n");
  // "old" can never equal a SHA-256 in hex, so the package counts as changed, and the text is easy
  // to recognise if it survives.
  put(metadata("uxp-installed-ccx-sha256.txt"), "old\n");
  install_fake_upia();
  vars_.set("FAKE_UPIA_LISTING", "KELVO for Photoshop 1.0.0 enabled");
  vars_.set("FAKE_UPIA_INSTALL_EXIT", "1");
  auto result = install_uxp(photoshop_profile(), options_);
  ASSERT_FALSE(result.ok());
  // The part after the bar is what the tool printed, kept even though its exit code was 1.
  EXPECT_EQ(result.error(), "upia_install_failed|installed " + ccx.string());
  EXPECT_EQ(slurp(metadata("uxp-installed-ccx-version.txt")), "1.0.0\n");
  EXPECT_EQ(slurp(metadata("uxp-installed-ccx-sha256.txt")), "old\n");
  // Listed: removed first, by its display name.
  EXPECT_EQ(upia_calls(), (std::vector<std::string>{"--list all", "--remove KELVO for Photoshop",
                                                     "--install " + ccx.string()}));
}

TEST_F(UxpInstallerTest, AnInstallThatLeavesNoBootstrapIsRetriedOnceThenWarned) {
  fs::path ccx = photoshop_package("1.0.0");
  install_fake_upia();
  auto result = install_uxp(photoshop_profile(), options_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["status"], "installed");
  EXPECT_EQ(upia_calls(), (std::vector<std::string>{"--list all", "--install " + ccx.string(),
                                                     "--install " + ccx.string()}));
  EXPECT_NE(log().find("install ok but dist/bootstrap.js missing — retrying remove+install"), std::string::npos);
  EXPECT_NE(log().find("warning: Adobe UXP plugin folder still missing dist/bootstrap.js after retry"),
            std::string::npos);
  // The version marker is written even though the folder is still incomplete: the run counts as a
  // success, and only the log carries the warning.
  EXPECT_EQ(slurp(metadata("uxp-installed-ccx-version.txt")), "1.0.0\n");
}

TEST_F(UxpInstallerTest, ListedWithoutAVersionMarkerIsAnUpgrade) {
  photoshop_package("1.1.0");
  install_fake_upia();
  // The listing names the plug-in by its id here and by its display name in other tests; both
  // count as listed.
  vars_.set("FAKE_UPIA_LISTING", "app.kelvo.desktop.photoshop 1.0.0");
  plugin_appears_on_install(kPhotoshopId);
  auto result = install_uxp(photoshop_profile(), options_);
  ASSERT_TRUE(result.ok()) << result.error();
  // A listed plug-in with no record of its version is treated as older than the package, so the
  // result is "upgraded" and not "installed".
  EXPECT_EQ((*result)["status"], "upgraded");
  EXPECT_EQ((*result)["installReason"], "upgrade");
  EXPECT_EQ((*result)["pluginListed"], true);
}

TEST_F(UxpInstallerTest, TheSkipSwitchCountsOnlyAsExactlyOne) {
  vars_.set("KELVO_SKIP_UXP_INSTALL", "1");
  auto skipped = install_uxp(photoshop_profile(), options_);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, (nlohmann::json{{"status", "skipped_env"}, {"message", "KELVO_SKIP_UXP_INSTALL"}}));
  vars_.set("KELVO_SKIP_UXP_INSTALL", "true");
  auto run = install_uxp(photoshop_profile(), options_);
  ASSERT_FALSE(run.ok());
  // Reaching the missing package proves that "true" did not switch the install off; a skip would
  // have come back as a success.
  EXPECT_EQ(run.error(), "no_bundled_ccx");
}

TEST_F(UxpInstallerTest, ARunningHostIsLeftAloneUnlessForced) {
  photoshop_package("1.0.0");
  // The child is only a sleep whose argv[0] ends in Photoshop.exe, which is enough for the check
  // that goes by process name.
  testing::NamedChild host("/opt/wine/drive_c/Program Files/Adobe/Adobe Photoshop 2024/Photoshop.exe");
  // The fixture forces installs by default, so this has to be taken back before a running host can
  // matter.
  vars_.unset("KELVO_FORCE_UXP_INSTALL");
  auto skipped = install_uxp(photoshop_profile(), options_);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, (nlohmann::json{{"status", "skipped_photoshop_running"}, {"message", "photoshop_running"}}));
  EXPECT_NE(log().find("skipped: Photoshop is running — UPIA reload would reset"), std::string::npos);
  vars_.set("KELVO_FORCE_UXP_INSTALL", "1");
  auto forced = install_uxp(photoshop_profile(), options_);
  ASSERT_FALSE(forced.ok());
  EXPECT_EQ(forced.error(), "no_upia");
}

TEST_F(UxpInstallerTest, WithoutAPackageOrUpiaTheRunFails) {
  auto none = install_uxp(photoshop_profile(), options_);
  ASSERT_FALSE(none.ok());
  // Package and tool are both missing at first, and the package is what gets reported, so it is
  // looked up first.
  EXPECT_EQ(none.error(), "no_bundled_ccx");
  photoshop_package("1.0.0");
  auto no_upia = install_uxp(photoshop_profile(), options_);
  ASSERT_FALSE(no_upia.ok());
  EXPECT_EQ(no_upia.error(), "no_upia");
}

TEST_F(UxpInstallerTest, TheStartupCheckLogsTheOutcome) {
  // The check's outcome is read from the log, where a failure appears as its code in parentheses.
  startup_check_uxp(photoshop_profile(), options_);
  EXPECT_NE(log().find("] startup: checking bundled Photoshop UXP (.ccx)\n"), std::string::npos);
  EXPECT_NE(log().find("] startup: failed (no_bundled_ccx)\n"), std::string::npos);
}

TEST(UxpPackageLookup, TheGreatestNameWinsByBytesNotByVersion) {
  testing::TempFolder temp;
  // Compared byte by byte, 0.10.0 loses to 0.9.0: the names first differ after "0.", where '1' is
  // less than '9'. The folder called 9.0.0 would beat both if folders counted.
  put(temp.path() / "resources" / "kelvo-photoshop-uxp-0.10.0.ccx", "a");
  put(temp.path() / "kelvo-photoshop-uxp-0.9.0.ccx", "b");
  put(temp.path() / "resources" / "Kelvo-photoshop-uxp-9.9.9.ccx", "c");  // other case: not ours
  fs::create_directories(temp.path() / "resources" / "kelvo-photoshop-uxp-9.0.0.ccx");  // a folder
  // "Resources" was never created here; on a case-sensitive file system the lookup must pass over
  // a folder that is absent.
  auto found = find_resource_package({temp.path() / "resources", temp.path() / "Resources", temp.path()},
                                     "kelvo-photoshop-uxp-", ".ccx");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, temp.path() / "kelvo-photoshop-uxp-0.9.0.ccx");
  // Two equal names cannot be told apart by comparison, so the order of the folders in the list
  // decides, and the earlier one wins.
  put(temp.path() / "resources" / "kelvo-photoshop-uxp-0.9.0.ccx", "d");  // same name, earlier folder
  found = find_resource_package({temp.path() / "resources", temp.path()}, "kelvo-photoshop-uxp-", ".ccx");
  EXPECT_EQ(*found, temp.path() / "resources" / "kelvo-photoshop-uxp-0.9.0.ccx");
}

TEST(UxpPackageVersion, ComesFromTheFileNameAlone) {
  const auto& host = photoshop_profile();
  EXPECT_EQ(ccx_version_from_file_name(host, "/x/kelvo-photoshop-uxp-1.2.3.ccx"), "1.2.3");
  // Blanks around the version are trimmed off; if nothing is left between prefix and extension, as
  // in the next case, there is no version.
  EXPECT_EQ(ccx_version_from_file_name(host, "/x/kelvo-photoshop-uxp- 1.2.3 .ccx"), "1.2.3");
  EXPECT_EQ(ccx_version_from_file_name(host, "/x/kelvo-photoshop-uxp-.ccx"), std::nullopt);
  // The extension is matched with its case, and a name without the expected prefix gives no
  // version either.
  EXPECT_EQ(ccx_version_from_file_name(host, "/x/kelvo-photoshop-uxp-1.0.CCX"), std::nullopt);
  EXPECT_EQ(ccx_version_from_file_name(host, "/x/custom.ccx"), std::nullopt);
}

// One row of the comparison between an installed Premiere copy and a package. The manifest fields
// hold only version numbers and the panel fields hold the whole file content.
struct CopyCase {
  const char* label;
  const char* installed_manifest;
  const char* package_manifest;
  const char* installed_panel;  // nullptr: no panel-app.js installed
  const char* package_panel;
  bool differs;
};

// Without this, gtest would print the raw bytes of the struct in its messages. It must stay in the
// struct's own namespace to be found by argument-dependent lookup.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.label; }

class PremiereCopyTable : public UxpInstallerTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(PremiereCopyTable, ComparesManifestVersionAndPanelDigest) {
  const CopyCase& c = GetParam();
  fs::path ccx = premiere_package("1.0.0", c.package_manifest, c.package_panel);
  // The helper takes a std::string, which must not be built from a null pointer, so a missing
  // panel is first written empty and then removed on the next line.
  fs::path dir = put_premiere_plugin(c.installed_manifest, c.installed_panel ? c.installed_panel : "");
  if (!c.installed_panel) fs::remove(dir / "dist" / "panel-app.js");
  EXPECT_EQ(premiere_installed_copy_differs(ccx), c.differs);
}

// The last row shows that a panel missing on the installed side is not counted as a difference.
// Labels become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, PremiereCopyTable,
    ::testing::Values(CopyCase{"same", "1.0.0", "1.0.0", "panel()", "panel()", false},
                      CopyCase{"manifest_version", "1.0.0", "1.0.1", "panel()", "panel()", true},
                      CopyCase{"panel_digest", "1.0.0", "1.0.0", "old()", "panel()", true},
                      CopyCase{"no_installed_panel", "1.0.0", "1.0.0", nullptr, "panel()", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UxpInstallerTest, AnUnsafePremierePackageIsNotReadForTheComparison) {
  fs::path ccx = temp_.path() / "kelvo-premiere-uxp-1.0.0.ccx";
  // Version and panel both differ from the installed copy, so a comparison that used this package
  // would answer true. The entry that climbs out of the folder makes the lookup refuse it, and the
  // answer is false.
  testing::write_zip(ccx, {{"manifest.json", "{\"version\": \"2.0.0\"}"}, {"dist/panel-app.js", "new()"},
                           {"../escape.js", "x"}});
  put_premiere_plugin("1.0.0", "old()");
  EXPECT_FALSE(premiere_installed_copy_differs(ccx));
  // Looks where the climbing entry would land if it were unpacked directly under the test's
  // folder.
  EXPECT_FALSE(fs::exists(temp_.path().parent_path() / "escape.js"));
}

TEST_F(UxpInstallerTest, APremiereCopyThatDiffersIsReinstalledEvenWithAgreeingMarkers) {
  fs::path ccx = premiere_package("1.0.0", "1.0.0", "panel-new()");
  put_premiere_plugin("1.0.0", "panel-old()");
  // Both markers agree with the package and the folder is healthy, so by the markers alone the run
  // would stop at the fast path. Only the different panel content forces the install.
  put(metadata("premiere-uxp-installed-ccx-version.txt"), "1.0.0\n");
  put(metadata("premiere-uxp-installed-ccx-sha256.txt"), *file_sha256_hex(ccx) + "\n");
  install_fake_upia();
  vars_.set("FAKE_UPIA_LISTING", "KELVO for Premiere Pro");
  auto result = install_uxp(premiere_profile(), options_);
  ASSERT_TRUE(result.ok()) << result.error();
  // The version stays the same, so this counts as "installed" and not "upgraded"; the reason tells
  // the refresh apart from a fresh install.
  EXPECT_EQ((*result)["status"], "installed");
  EXPECT_EQ((*result)["installReason"], "content_refresh");
  EXPECT_EQ(upia_calls().front(), "--list all");  // no fast path
}

// The status rules, row by row.
struct UxpStatusCase {
  const char* label;
  bool package;
  bool upia;
  const char* listing;       // what the listing prints
  bool hang;                 // the listing times out
  bool plugin_folder;        // a healthy folder
  bool broken_index;         // its index.html lacks the bootstrap
  const char* package_version;  // nullptr: a package named without a version
  const char* marker;           // the version marker, nullptr: none
  // False leaves the digest marker out altogether, and the rows expect a missing digest to count
  // as different. It has no effect in a row without a package.
  bool digest_marker;           // the digest marker equals the package's
  const char* status;
  // The expected pluginListed; in the hang rows it can be true without any listing, on the
  // strength of the folder.
  bool listed;
};

void PrintTo(const UxpStatusCase& c, std::ostream* os) { *os << c.label; }

class UxpStatusTable : public UxpInstallerTest, public ::testing::WithParamInterface<UxpStatusCase> {};

TEST_P(UxpStatusTable, ChoosesTheStatus) {
  const UxpStatusCase& c = GetParam();
  std::optional<fs::path> ccx;
  if (c.package) {
    if (c.package_version) {
      ccx = photoshop_package(c.package_version);
    } else {
      // Nothing stands between the prefix and the extension, so the package is found but yields no
      // version.
      ccx = temp_.path() / "packages" / "kelvo-photoshop-uxp-.ccx";
      put(*ccx, "ccx");
      vars_.set("KELVO_UXP_CCX_PATH", ccx->string());
    }
  }
  if (c.upia) install_fake_upia();
  vars_.set("FAKE_UPIA_LISTING", c.listing);
  if (c.hang) vars_.set("FAKE_UPIA_LIST_SLEEP", "30");
  if (c.hang) options_.command_limit = 2s;
  if (c.plugin_folder) {
    fs::path dir = put_healthy_plugin(kPhotoshopId);
    // dist/bootstrap.js stays in place; only the page no longer loads it. The folder then needs
    // repair although no file is missing.
    if (c.broken_index) put(dir / "index.html", "<html></html>");
  }
  if (c.marker) put(metadata("uxp-installed-ccx-version.txt"), std::string(c.marker) + "\n");
  // The blank before the newline is deliberate: the listed_current row still expects "installed",
  // so the digest has to be trimmed before it is compared.
  if (c.digest_marker && ccx) put(metadata("uxp-installed-ccx-sha256.txt"), *file_sha256_hex(*ccx) + " \n");
  nlohmann::json status = uxp_install_status(photoshop_profile(), options_);
  EXPECT_EQ(status["status"], c.status) << status.dump();
  EXPECT_EQ(status["pluginListed"], c.listed) << status.dump();
  // Without the tool the answer is a shorter object with four keys and a null tool path; with it
  // there are eight, whatever the status.
  if (!c.upia) {
    EXPECT_EQ(status.size(), 4u);
    EXPECT_TRUE(status["upiaPath"].is_null());
    EXPECT_FALSE(fs::exists(upia_log()));
  } else {
    EXPECT_EQ(status.size(), 8u);
  }
  // Asking for the status must not change anything: a version marker may exist afterwards only if
  // the row itself put it there.
  EXPECT_FALSE(fs::exists(metadata("uxp-installed-ccx-version.txt")) && !c.marker);  // writes nothing
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UxpStatusTable,
    ::testing::Values(
        UxpStatusCase{"no_upia_no_package", false, false, "", false, false, false, "1.0.0", nullptr, false, "skipped_no_ccx", false},
        UxpStatusCase{"no_upia", true, false, "", false, false, false, "1.0.0", nullptr, false, "skipped_no_upia", false},
        UxpStatusCase{"listed_no_package", false, true, "kelvo", false, true, false, "1.0.0", nullptr, false, "skipped_no_ccx", true},
        UxpStatusCase{"not_listed", true, true, "other plug-in", false, true, false, "1.0.0", "1.0.0", true, "not_installed", false},
        UxpStatusCase{"listed_no_version", true, true, "KELVO", false, false, false, nullptr, nullptr, false, "installed", true},
        UxpStatusCase{"listed_no_marker", true, true, "KELVO", false, true, false, "1.0.0", nullptr, false, "upgrade_available", true},
        UxpStatusCase{"listed_old_marker", true, true, "KELVO", false, true, false, "1.1.0", "1.0.0", true, "upgrade_available", true},
        UxpStatusCase{"listed_digest_differs", true, true, "KELVO", false, true, false, "1.0.0", "1.0.0", false, "upgrade_available", true},
        UxpStatusCase{"listed_needs_repair", true, true, "KELVO", false, true, true, "1.0.0", "1.0.0", true, "upgrade_available", true},
        UxpStatusCase{"listed_current", true, true, "KELVO", false, true, false, "1.0.0", "1.0.0", true, "installed", true},
        UxpStatusCase{"hang_healthy_no_version", true, true, "", true, true, false, nullptr, nullptr, false, "installed", true},
        UxpStatusCase{"hang_healthy_version", true, true, "", true, true, false, "1.0.0", nullptr, false, "upgrade_available", true},
        UxpStatusCase{"empty_listing_no_folder", true, true, "", false, false, false, "1.0.0", nullptr, false, "not_installed", false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kelvo::plugin_installers
