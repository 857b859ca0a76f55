/*
 * Exercises the installer of the Illustrator extension from the package archive to the installed
 * folder, including its markers, log and status report. The fixture writes a zip, names it in an
 * environment variable and calls the installer, which unpacks into a staging folder before the
 * live one is replaced. Many tests therefore install a good version first, let a second run fail,
 * and check that the old page and the version marker are still there. Later tests set up folder
 * and marker by hand to check the status report alone.
 */
#include "plugin_installers/cep_installer.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "plugin_fixture.h"

namespace kelvo::plugin_installers {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::ZipItem;

// The smallest package these tests treat as healthy has a manifest under CSXS and an index.html at
// the top. A different page text gives an archive of other content under the same version, and
// shows afterwards which package is installed.
std::vector<ZipItem> extension_items(const std::string& page = "<html>v1</html>") {
  return {{"CSXS/", ""}, {"CSXS/manifest.xml", "<ExtensionManifest/>"}, {"index.html", page}, {"js/main.js", "main()"}};
}

class CepInstallerTest : public testing::PluginEnvTest {
 protected:
  // The version is carried by the file name alone, so the name has to follow this pattern. A
  // second call with the same version overwrites the first archive; one with another version
  // leaves it on disk and points the variable at the new file.
  fs::path package(const std::string& version, const std::vector<ZipItem>& items) {
    fs::path zip = temp_.path() / "packages" / ("kelvo-illustrator-cep-" + version + ".zip");
    testing::write_zip(zip, items);
    vars_.set("KELVO_ILLUSTRATOR_CEP_PATH", zip.string());
    return zip;
  }
  // Nothing but the extension folder (and no staging folder) beside it.
  std::vector<std::string> extensions_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload gives an end iterator when the folder does not exist, so a test in
    // which nothing was installed gets an empty list and not an exception.
    for (const auto& entry : fs::directory_iterator(extension_dir().parent_path(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  CepInstallOptions options_;
};

TEST_F(CepInstallerTest, InstallsTheExtensionWritesTheMarkersAndGivesItTheBridgeFile) {
  fs::path zip = package("1.0.0", extension_items());
  const fs::path discovery = temp_.path() / "data" / "Metadata" / "host_bridge.json";
  put(discovery, "{\"port\":1234,\"token\":\"secret\"}");
  options_.bridge_discovery_file = discovery;

  auto result = install_illustrator_cep(options_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["status"], "installed");
  EXPECT_EQ((*result)["bundledCepVersion"], "1.0.0");
  EXPECT_EQ((*result)["installedCepVersion"], "1.0.0");
  EXPECT_EQ((*result)["pluginListed"], true);
  EXPECT_EQ((*result)["extensionDir"], extension_dir().string());
  EXPECT_EQ((*result)["zipPath"], zip.string());
  EXPECT_EQ(slurp(extension_dir() / "js" / "main.js"), "main()");
  EXPECT_EQ(slurp(metadata("cep-illustrator-installed-version.txt")), "1.0.0\n");
  // 64 hexadecimal digits of a SHA-256 and the newline make 65.
  EXPECT_EQ(slurp(metadata("cep-illustrator-installed-sha256.txt")).size(), 65u);
  const fs::path copy = extension_dir() / "bridge" / "host_bridge.json";
  EXPECT_EQ(slurp(copy), slurp(discovery));
  struct stat st{};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The copied file holds a token, so its owner alone may read it. The mask removes the file type
  // bits that st_mode also contains.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(extensions_entries(), std::vector<std::string>{"app.kelvo.desktop.illustrator"});
  std::string log = slurp(metadata("cep-illustrator-install.log"));
  // The search starts at the bracket that closes the line's prefix, so the test does not depend on
  // what the prefix says.
  EXPECT_NE(log.find("] installing kelvo-illustrator-cep-1.0.0.zip → " + extension_dir().string()), std::string::npos);
}

TEST_F(CepInstallerTest, ASecondRunIsAlreadySyncedAndOnlySaysThereIsNoRegistry) {
  package("1.0.0", extension_items());
  ASSERT_TRUE(install_illustrator_cep().ok());
  // A file the package does not contain would be lost if the folder were replaced, so its survival
  // shows that the second run left the folder alone.
  put(extension_dir() / "user-note.txt", "kept");  // an untouched folder keeps it
  auto again = install_illustrator_cep();
  ASSERT_TRUE(again.ok()) << again.error();
  // The whole object is compared, so an additional key would fail the test too. This answer has no
  // extensionDir, unlike the one of a fresh installation.
  EXPECT_EQ(*again, (nlohmann::json{{"bundledCepVersion", "1.0.0"},
                                    {"installedCepVersion", "1.0.0"},
                                    {"message", "already_synced"},
                                    {"pluginListed", true},
                                    {"status", "already_installed"},
                                    {"zipPath", (temp_.path() / "packages" / "kelvo-illustrator-cep-1.0.0.zip").string()}}));
  EXPECT_EQ(slurp(extension_dir() / "user-note.txt"), "kept");
  std::string log = slurp(metadata("cep-illustrator-install.log"));
  EXPECT_NE(log.find("PlayerDebugMode: no registry here, nothing changed"), std::string::npos);
}

TEST_F(CepInstallerTest, AnExtraTopFolderIsAMissingManifestAndLeavesNoStaging) {
  package("1.0.0", {{"ext/CSXS/manifest.xml", "<m/>"}, {"ext/index.html", "x"}});
  auto result = install_illustrator_cep();
  ASSERT_FALSE(result.ok());
  // The manifest is in the archive but one folder too deep. The installer does not look for it
  // below a wrapping folder; CSXS must be at the top.
  EXPECT_EQ(result.error(), "zip_missing_manifest");
  EXPECT_TRUE(extensions_entries().empty());
  EXPECT_FALSE(fs::exists(metadata("cep-illustrator-installed-version.txt")));
}

// One kind of forbidden entry: the label names the test, the items are added to an otherwise good
// package, and the code is the expected error.
struct UnsafeCase {
  const char* label;
  std::vector<ZipItem> items;
  const char* code;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the raw bytes of the struct.
void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.label; }

// Joins the fixture with the parameter source. The leading :: is needed because plain "testing"
// finds the project's own namespace here, not GoogleTest's.
class CepUnsafePackage : public CepInstallerTest, public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(CepUnsafePackage, IsRefusedWithNothingWrittenAndTheOldInstallationIntact) {
  package("1.0.0", extension_items("<html>old</html>"));
  ASSERT_TRUE(install_illustrator_cep().ok());
  std::vector<ZipItem> items = extension_items("<html>new</html>");
  // The forbidden entry goes after the good ones. An installer that wrote into the live folder
  // while still checking would already have replaced index.html by the time it reached it.
  for (const ZipItem& extra : GetParam().items) items.push_back(extra);
  package("2.0.0", items);

  auto result = install_illustrator_cep();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), GetParam().code);
  EXPECT_EQ(slurp(extension_dir() / "index.html"), "<html>old</html>");
  EXPECT_EQ(extensions_entries(), std::vector<std::string>{"app.kelvo.desktop.illustrator"});
  // Unpacked in a staging folder beside the extension, "../x" would land here. The next check
  // covers one level higher, and the one after it the absolute entry.
  EXPECT_FALSE(fs::exists(extension_dir().parent_path() / "x"));
  EXPECT_FALSE(fs::exists(extension_dir().parent_path().parent_path() / "x"));
  EXPECT_FALSE(fs::exists("/abs/x"));
  EXPECT_EQ(slurp(metadata("cep-illustrator-installed-version.txt")), "1.0.0\n");
}

// The rule concerns the form of a name, not just where it ends: "./x" and "js//x" would stay
// inside the folder and are refused all the same, and a backslash is refused although Linux allows
// it in names. "js/../../x" goes down one level and up two, so it ends outside. The link entry has
// its target as content and true as its link flag. Labels become test names, so they must be
// unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Entries, CepUnsafePackage,
    ::testing::Values(UnsafeCase{"dotdot", {{"../x", "escape"}}, "zip_unsafe_entry"},
                      UnsafeCase{"absolute", {{"/abs/x", "escape"}}, "zip_unsafe_entry"},
                      UnsafeCase{"link", {{"js/link", "/etc/passwd", true}}, "zip_unsafe_entry"},
                      UnsafeCase{"inner_dotdot", {{"js/../../x", "escape"}}, "zip_unsafe_entry"},
                      UnsafeCase{"dot", {{"./x", "escape"}}, "zip_unsafe_entry"},
                      UnsafeCase{"empty_part", {{"js//x", "escape"}}, "zip_unsafe_entry"},
                      UnsafeCase{"backslash", {{"..\\x", "escape"}}, "zip_unsafe_entry"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CepInstallerTest, APackageOfTooManyEntriesIsRefusedBeforeAnythingIsWritten) {
  std::vector<ZipItem> items = extension_items();
  // With the four entries of extension_items this makes 10004. The added ones are empty, so it is
  // their number and not their size that has to trigger the refusal.
  for (int i = 0; i < 10000; ++i) items.push_back({"many/" + std::to_string(i), ""});
  package("1.0.0", items);
  auto result = install_illustrator_cep();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "zip_too_large");
  EXPECT_TRUE(extensions_entries().empty());
}

TEST_F(CepInstallerTest, AnArchiveThatIsNoZipIsRefused) {
  fs::path zip = temp_.path() / "kelvo-illustrator-cep-1.0.0.zip";
  // The name carries a valid version and the file exists, so the failure comes from opening the
  // archive and not from finding it.
  put(zip, "not a zip");
  vars_.set("KELVO_ILLUSTRATOR_CEP_PATH", zip.string());
  auto result = install_illustrator_cep();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "zip_open_failed");
  EXPECT_TRUE(extensions_entries().empty());
}

TEST_F(CepInstallerTest, AFailedCopyLeavesTheOldInstallationAndNoStaging) {
  package("1.0.0", extension_items("<html>old</html>"));
  ASSERT_TRUE(install_illustrator_cep().ok());
  package("1.1.0", extension_items("<html>new</html>"));
  int written = 0;
  // The hook runs after a file is written, and a failure it returns ends the installation. Failing
  // on the second call means that one file went through and staging is already partly filled,
  // which is the state the cleanup has to deal with. The counter is captured by reference and must
  // outlive the install call.
  options_.after_each_unpacked_file = [&](const fs::path&) -> Status {
    if (++written == 2) return failure("unpack_failed|No space left on device (os error 28)");
    return {};
  };
  auto result = install_illustrator_cep(options_);
  ASSERT_FALSE(result.ok());
  // The hook's text, including the part after the bar, must reach the caller unchanged.
  EXPECT_EQ(result.error(), "unpack_failed|No space left on device (os error 28)");
  EXPECT_EQ(slurp(extension_dir() / "index.html"), "<html>old</html>");
  EXPECT_EQ(extensions_entries(), std::vector<std::string>{"app.kelvo.desktop.illustrator"});
  EXPECT_EQ(slurp(metadata("cep-illustrator-installed-version.txt")), "1.0.0\n");
}

TEST_F(CepInstallerTest, ARebuiltPackageOfTheSameVersionIsInstalledAgain) {
  package("1.0.0", extension_items("<html>a</html>"));
  ASSERT_TRUE(install_illustrator_cep().ok());
  package("1.0.0", extension_items("<html>rebuilt</html>"));
  auto result = install_illustrator_cep();
  ASSERT_TRUE(result.ok()) << result.error();
  // The version is equal and the folder healthy, so comparing versions alone would answer
  // already_installed. The changed content of the archive has to force the copy, and the status is
  // "installed" because the version did not rise.
  EXPECT_EQ((*result)["status"], "installed");
  EXPECT_EQ(slurp(extension_dir() / "index.html"), "<html>rebuilt</html>");
}

TEST_F(CepInstallerTest, ANewerVersionOverAHealthyInstallationIsAnUpgrade) {
  package("1.0.0", extension_items());
  ASSERT_TRUE(install_illustrator_cep().ok());
  package("1.1.0", extension_items("<html>1.1</html>"));
  auto result = install_illustrator_cep();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["status"], "upgraded");
  EXPECT_EQ(slurp(metadata("cep-illustrator-installed-version.txt")), "1.1.0\n");
}

TEST_F(CepInstallerTest, ANewerVersionOverABrokenInstallationIsAnInstall) {
  package("1.0.0", extension_items());
  ASSERT_TRUE(install_illustrator_cep().ok());
  // The marker still says 1.0.0, but without index.html the folder no longer counts as healthy.
  // This makes the next run an "installed" and not an "upgraded", even though the version is
  // higher.
  fs::remove(extension_dir() / "index.html");
  package("1.1.0", extension_items());
  auto result = install_illustrator_cep();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["status"], "installed");
  EXPECT_TRUE(fs::is_regular_file(extension_dir() / "index.html"));
}

TEST_F(CepInstallerTest, SkipsOnlyForExactlyOne) {
  vars_.set("KELVO_SKIP_ILLUSTRATOR_CEP_INSTALL", "1");
  auto skipped = install_illustrator_cep();
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, (nlohmann::json{{"message", "KELVO_SKIP_ILLUSTRATOR_CEP_INSTALL"}, {"status", "skipped_env"}}));
  // The value is compared exactly, without trimming, so " 1" does not skip. No package was set in
  // this test, so a run that is not skipped shows itself by failing with no_bundled_zip.
  for (const char* other : {"true", " 1"}) {
    vars_.set("KELVO_SKIP_ILLUSTRATOR_CEP_INSTALL", other);
    auto run = install_illustrator_cep();
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), "no_bundled_zip");
  }
}

TEST_F(CepInstallerTest, WithoutTheRoamingFolderThereIsNoExtensionsFolder) {
  package("1.0.0", extension_items());
  // The package is in place, so the missing folder setting is the one thing that can fail here.
  vars_.unset("KELVO_ADOBE_APPDATA");
  auto result = install_illustrator_cep();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no_cep_extensions_dir");
}

TEST_F(CepInstallerTest, APackageUnderAnotherNameHasNoVersionAndIsCopiedEachTime) {
  fs::path zip = temp_.path() / "custom.zip";
  testing::write_zip(zip, extension_items());
  // Unlike the skip variable, the path is trimmed of surrounding blanks and line breaks before
  // use.
  vars_.set("KELVO_ILLUSTRATOR_CEP_PATH", "  " + zip.string() + "\n");
  // Without a version the second run cannot be recognised as already done, so it reports
  // "installed" again. The version is null both times and no version marker is written.
  for (int i = 0; i < 2; ++i) {
    auto result = install_illustrator_cep();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ((*result)["status"], "installed");
    EXPECT_TRUE((*result)["installedCepVersion"].is_null());
  }
  EXPECT_FALSE(fs::exists(metadata("cep-illustrator-installed-version.txt")));
}

// One row of the status table. Healthy means that both the manifest and index.html are present;
// the two pointers use null for "has none", which is different from an empty version.
struct CepStatusCase {
  const char* label;
  bool package;
  bool healthy;
  const char* package_version;  // nullptr: a package without a version
  const char* marker;           // nullptr: none
  const char* status;
};

void PrintTo(const CepStatusCase& c, std::ostream* os) { *os << c.label; }

class CepStatusTable : public CepInstallerTest, public ::testing::WithParamInterface<CepStatusCase> {};

// Sets up each state by hand, without running the installer, so that combinations such as a
// healthy folder with no marker can be reached.
TEST_P(CepStatusTable, ChoosesTheStatus) {
  const CepStatusCase& c = GetParam();
  if (c.package) {
    if (c.package_version) {
      package(c.package_version, extension_items());
    } else {
      fs::path zip = temp_.path() / "other.zip";
      testing::write_zip(zip, extension_items());
      vars_.set("KELVO_ILLUSTRATOR_CEP_PATH", zip.string());
    }
  }
  if (c.healthy) {
    put(extension_dir() / "CSXS" / "manifest.xml", "<m/>");
    put(extension_dir() / "index.html", "x");
  } else {
    put(extension_dir() / "CSXS" / "manifest.xml", "<m/>");  // index.html missing
  }
  // The newline matches what the installer writes, so reading the status must strip it before
  // comparing versions.
  if (c.marker) put(metadata("cep-illustrator-installed-version.txt"), std::string(c.marker) + "\n");
  nlohmann::json status = illustrator_cep_status();
  EXPECT_EQ(status["status"], c.status);
  EXPECT_EQ(status["pluginListed"], c.healthy);
  EXPECT_EQ(status["extensionDir"], extension_dir().string());
  EXPECT_EQ(status["zipPath"].is_null(), !c.package);
  // The installed version comes from the marker alone: it is reported even for the broken folder
  // and for the package without a version.
  EXPECT_EQ(status["installedCepVersion"].is_null(), c.marker == nullptr);
}

// The rows fix which condition wins. A missing package decides first, even with a healthy folder
// and a marker. A broken folder comes next and beats equal versions. A package without a version
// then counts as installed, since there is nothing to compare. Otherwise the marker must equal the
// package's version, and a missing marker counts as different, which gives upgrade_available.
INSTANTIATE_TEST_SUITE_P(
    Rows, CepStatusTable,
    ::testing::Values(CepStatusCase{"no_package", false, true, "1.0.0", "1.0.0", "skipped_no_zip"},
                      CepStatusCase{"broken", true, false, "1.0.0", "1.0.0", "not_installed"},
                      CepStatusCase{"no_version", true, true, nullptr, "1.0.0", "installed"},
                      CepStatusCase{"no_marker", true, true, "1.0.0", nullptr, "upgrade_available"},
                      CepStatusCase{"equal", true, true, "1.0.0", "1.0.0", "installed"},
                      CepStatusCase{"different", true, true, "1.1.0", "1.0.0", "upgrade_available"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CepInstallerTest, StartupCheckLogsItsOutcome) {
  ::testing::internal::CaptureStderr();
  startup_check_illustrator_cep();
  // Reading the captured text also ends the capture, so stderr works normally again for the checks
  // that follow.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a normal start prints nothing";
  std::string log = slurp(metadata("cep-illustrator-install.log"));
  EXPECT_NE(log.find("] startup: checking bundled Illustrator CEP (.zip)\n"), std::string::npos);
  // No package is set, so the check fails, and the log is the one place where this shows. The
  // newline in the searched text requires the error code in brackets to end the line.
  EXPECT_NE(log.find("] startup: failed (no_bundled_zip)\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::plugin_installers
