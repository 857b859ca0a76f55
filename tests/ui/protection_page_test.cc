// The Protection page of the real interface, in the real webview, served by the whole
// desktop program with its own commands and data folder. Only the folder dialog is a
// test double; a small script clicks through the page as a user would.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop_run.h"
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/dialogs.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kMode = "protection-page";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The interface as shipped, plus the driver script loaded after the application.
fs::path interface_with_driver(const fs::path& dir) {
  const fs::path ui = dir / "ui";
  fs::remove_all(ui);
  fs::copy(testing::source_dir() / "ui", ui, fs::copy_options::recursive);
  fs::copy_file(testing::source_dir() / "tests/ui/protection_driver.js", ui / "protection_driver.js");
  std::ifstream in(ui / "index.html");
  std::string html((std::istreambuf_iterator<char>(in)), {});
  const std::string tag = "<script type=\"module\" src=\"app.js\"></script>";
  html.replace(html.find(tag), tag.size(), tag + "\n  <script type=\"module\" src=\"protection_driver.js\"></script>");
  write(ui / "index.html", html);
  return ui;
}

int protection_scenario(const ScenarioContext& context, json& seen) {
  const fs::path work = context.dir / "작업 폴더";
  write(work / "장면1.psd", "psd");
  // A name whose right-to-left override would make "xexe.jpg" of it.
  write(work / "x\u202Egpj.exe", "exe");
  fs::create_directories(work / "Renders");
  // A user who finished the first-run steps.
  write(context.dir / "data/app.kelvo.desktop/KELVO/Metadata/app_preferences.json",
        R"({"setupCompleted": true, "uiLocale": "ko"})");

  auto dialogs = std::make_shared<desktop::ScriptedDialogBackend>();
  dialogs->answer_open(std::vector<fs::path>{work});

  DesktopTestHooks hooks;
  hooks.services.dialogs = dialogs;
  hooks.asset_override_dir = interface_with_driver(context.dir);
  hooks.intercept = [&seen, dialogs](desktop::DesktopApp& app, desktop::PageInvocation& call) {
    if (call.name != "e2e_report") return false;
    seen = testing::args_of(call)["seen"];
    json requests = json::array();
    for (const auto& r : dialogs->requests()) requests.push_back({r.kind, r.open.directory});
    seen["dialogRequests"] = requests;
    call.respond(true, "null");
    app.exit(0);
    return true;
  };

  std::vector<std::string> args = {context.argv[0]};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run(static_cast<int>(args.size()), argv.data(), &hooks);
}

const testing::ChildMode kProtectionMode(kMode, [] {
  static const testing::Scenario scenarios[] = {{"add-and-browse", protection_scenario}};
  return testing::run_scenario_child(scenarios);
});

class ProtectionPage : public testing::DesktopScenarioTest {
 protected:
  ProtectionPage() : DesktopScenarioTest(kMode) {}
};

TEST_F(ProtectionPage, AddsAFolderFromTheDialogAndBrowsesIt) {
  auto result = run("add-and-browse");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const json& seen = result.seen;
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2);
  ASSERT_TRUE(seen.contains("drive") && seen.contains("entries")) << seen.dump(2) << result.output;

  const fs::path work = result.dir / "작업 폴더";
  EXPECT_EQ(seen["dialogRequests"], json::parse(R"([["open", true]])"));
  EXPECT_EQ(seen["drive"]["type"], "local");
  EXPECT_EQ(seen["drive"]["name"], "작업 폴더");
  EXPECT_EQ(seen["drive"]["location"], work.string());
  EXPECT_EQ(seen["drive"]["status"], "오프라인");
  EXPECT_EQ(seen["count"], "1개 드라이브");
  EXPECT_EQ(seen["notice"], "‘작업 폴더’ 폴더를 추가했어요");
  // The override shows as its code, so the real extension is seen.
  EXPECT_EQ(seen["entries"], json::parse(R"(["folder:Renders", "file:x[U+202E]gpj.exe", "file:장면1.psd"])"))
      << seen["entries"];
  EXPECT_EQ(seen["isolated"], true);
  EXPECT_EQ(seen["paths"], json::parse(R"(["Renders", "x\u202Egpj.exe", "장면1.psd"])"));

  // What the page showed is what the program stored.
  std::ifstream in(result.dir / "data/app.kelvo.desktop/KELVO/drives.json");
  json drives = json::parse(in, nullptr, false);
  ASSERT_TRUE(drives.is_object());
  ASSERT_EQ(drives["drives"].size(), 1u);
  EXPECT_EQ(drives["drives"][0]["id"], seen["drive"]["id"]);
  EXPECT_EQ(drives["drives"][0]["localMountPath"], work.string());
  EXPECT_TRUE(fs::is_regular_file(work / ".kelvo/workspace.json"));
}

}  // namespace
}  // namespace kelvo
