// The placeholder drive's commands through the program's dispatcher.
#include <string>

#include <gtest/gtest.h>

#include "support/commands_fixture.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

using FileProviderCommands = testing::CommandsTest;

// Calls the commands by name with JSON arguments and compares the report text or the error code
// that comes back. The diagnostic is run without the item store folder and then with two files and
// a subfolder in it; its report does not end in a newline, so the lines are the newlines plus one.
// Adding a domain is refused in the cases here, and the code tells how far the call got:
// invalid_input for a bad argument, macos_only once the arguments have passed.
size_t line_count(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

TEST_F(FileProviderCommands, TheDiagnosticWithoutAnItemStoreFolderHasThreeLines) {
  const std::string report = ok("get_file_provider_items_diagnostic", nlohmann::json::object());
  EXPECT_EQ(line_count(report), 3u) << report;
  EXPECT_EQ(report, "store_root=" + root_.path().string() + "\nitems_dir=" +
                        (root_.path() / "Metadata" / "Items").string() + "\nitems_dir_exists=false");
}

TEST_F(FileProviderCommands, TheDiagnosticListsTheItemStoreFolder) {
  testing::put(root_.path() / "Metadata" / "Items" / "drive_a.json", "{}");
  testing::put(root_.path() / "Metadata" / "Items" / "drive_b.json", "{ }");
  std::filesystem::create_directories(root_.path() / "Metadata" / "Items" / "sub");
  const std::string report = ok("get_file_provider_items_diagnostic", nlohmann::json::object());
  // Three header lines, two files and the subfolder make six.
  EXPECT_EQ(line_count(report), 6u) << report;
  EXPECT_NE(report.find("\nitems_dir_exists=true\n"), std::string::npos);
  EXPECT_NE(report.find("\n  drive_a.json size=2 is_file=true"), std::string::npos) << report;
  EXPECT_NE(report.find("\n  drive_b.json size=3 is_file=true"), std::string::npos);
  // A folder's size depends on the file system, so no number is expected.
  EXPECT_NE(report.find("\n  sub size="), std::string::npos);
  EXPECT_NE(report.find(" is_file=false"), std::string::npos);
}

TEST_F(FileProviderCommands, AddingADomainIsJudgedThenRefusedOnThisPlatform) {
  struct Case {
    std::string id;
    std::string name;
    std::string code;
  };
  // The name is trimmed before it is measured: 1024 letters with four spaces around them pass,
  // while 1025 letters do not. An id of blanks counts as empty, but an empty name is accepted.
  const std::vector<Case> cases = {
      {"   ", "Name", "invalid_input"},
      {"dom", "", "macos_only"},
      {"dom", std::string(1025, 'n'), "invalid_input"},
      {"dom", "  " + std::string(1024, 'n') + "  ", "macos_only"},
      {std::string(2000, 'd'), "", "invalid_input"},
      {std::string(8193, 'd'), "Name", "invalid_input"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejected("test_add_file_provider_domain", {{"domainId", c.id}, {"displayName", c.name}}), c.code)
        << c.id.size() << " / " << c.name.size();
  }
  // With displayName left out, the test asks for a refusal and leaves its code open.
  EXPECT_FALSE(rejected("test_add_file_provider_domain", {{"domainId", "dom"}}).empty());
}

}  // namespace
}  // namespace kelvo
