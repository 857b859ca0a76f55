// The History page in the real webview, served by the whole desktop program with its
// watcher, history and previews: saves made while it is open, its two languages, a
// long timeline with its pictures, and a new user's first steps through comparing and
// restoring. The drivers are tests/ui/history_page_*_driver.js.
#include <array>
#include <chrono>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include "base/json.h"

#include "app/command_registry.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "core/command_table.h"
#include "previews/png_codec.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/image_test_files.h"
#include "support/manual_clock.h"
#include "support/page_scenario.h"
#include "support/secret_service_session.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// --- the scenarios (in the child) ---

std::array<int, 3> history_rgb(const std::string& hex) {
  return {std::stoi(hex.substr(1, 2), nullptr, 16), std::stoi(hex.substr(3, 2), nullptr, 16),
          std::stoi(hex.substr(5, 2), nullptr, 16)};
}

const json kHistoryCaptureColours = {{"posterColour", "#d03a2f"}, {"sketchColour", "#2f6ad0"}};
const json kHistoryDoneColours = {
    {"poster1", "#d03a2f"}, {"poster2", "#2f6ad0"}, {"scene1", "#2fa84a"}, {"scene2", "#e0b020"}};

// Twenty colours far enough apart to be told apart on a screenshot.
json history_twenty_colours() {
  json colours = json::array();
  for (int i = 0; i < 20; ++i) {
    const int r = (i * 53) % 200 + 40, g = (i * 97 + 80) % 200 + 40, b = (i * 151 + 160) % 200 + 40;
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", r, g, b);
    colours.push_back(text);
  }
  return colours;
}

fs::path history_work_folder(const testing::ScenarioContext& context, const char* name) {
  const fs::path folder = context.dir / name;
  fs::create_directories(folder);
  return folder;
}

int history_capture_scenario(const testing::ScenarioContext& context, json& seen) {
  json given = kHistoryCaptureColours;
  given["folder"] = history_work_folder(context, "Illustrations").string();
  return testing::run_page(context, seen, "history_page_capture_driver.js", "en", {}, given);
}

int history_language_scenario(const testing::ScenarioContext& context, json& seen) {
  // The Settings page reads the keyring: a private, unlocked one on this child's bus.
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  return testing::run_page(context, seen, "history_page_language_driver.js", "en", {},
                           {{"folder", history_work_folder(context, "Studio").string()}});
}

// The reply of `name` called through the program's own command table, or the
// rejection (with its text in `error`).
json history_seed_call(const CommandTable& table, const CommandEnv& env, const std::string& name, json args,
                       std::string& error) {
  std::promise<CommandReply> replied;
  auto answer = replied.get_future();
  if (!dispatch_command(table, env, Invocation{name, std::move(args), [&](CommandReply r) { replied.set_value(r); }})) {
    error = name + ": no such command";
    return json();
  }
  const CommandReply reply = answer.get();
  if (!reply.ok) error = name + ": " + reply.json;
  return reply.ok ? json::parse(reply.json) : json();
}

// Twenty checkpoints of poster.png in the folder, each in its colour, a minute apart
// and ending now, recorded by the program's own commands on its data folder before it
// starts (saves closer together than that read as one save). The drive stays
// unmounted, so no watcher adds versions of its own. Empty, or what failed.
std::string history_seed_twenty(const testing::ScenarioContext& context, const fs::path& folder, const json& colours) {
  const CommandTable table = make_command_table();
  CommandEnv env;
  env.state = make_app_state(context.dir / testing::kPageDataDir);
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  auto clock = std::make_shared<testing::ManualClock>(now_ms - 60'000 * int64_t(colours.size()));
  env.state->services->clock = clock;
  env.spawn = [](std::function<void()> task) { task(); };
  std::string error;
  const json drive = history_seed_call(
      table, env, "add_drive", {{"newDrive", {{"name", "Posters"}, {"type", "local"}, {"localMountPath", folder.string()}}}},
      error);
  for (const json& colour : colours) {
    if (!error.empty()) break;
    const auto rgb = history_rgb(colour);
    testing::put(folder / "poster.png", testing::make_test_png(320, 200, [rgb](uint32_t, uint32_t) {
                   return std::array<uint8_t, 3>{uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2])};
                 }));
    clock->set_wall_ms(clock->wall_now().time_since_epoch() / std::chrono::milliseconds(1) + 60'000);
    history_seed_call(table, env, "history_create_user_checkpoint", {{"driveId", drive.value("id", "")}, {"fileName", "poster.png"}},
                      error);
  }
  return error;
}

int history_twenty_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path folder = history_work_folder(context, "Posters");
  if (const std::string error = history_seed_twenty(context, folder, history_twenty_colours()); !error.empty()) {
    seen["error"] = "the versions were not made: " + error;
    return 3;
  }
  return testing::run_page(context, seen, "history_page_twenty_driver.js", "en", {},
                           {{"colours", history_twenty_colours()}});
}

// One version of poster.psd taken from an AutoRecover copy tied to it by name alone,
// recorded on the program's data folder before it starts; the drive stays unmounted.
int history_autorecover_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path folder = history_work_folder(context, "Posters");
  const CommandTable table = make_command_table();
  CommandEnv env;
  env.state = make_app_state(context.dir / testing::kPageDataDir);
  env.spawn = [](std::function<void()> task) { task(); };
  std::string error;
  const json drive = history_seed_call(
      table, env, "add_drive", {{"newDrive", {{"name", "Posters"}, {"type", "local"}, {"localMountPath", folder.string()}}}},
      error);
  testing::put(folder / "poster.psd", "recovered layers");
  capture::RecordVersionRequest request;
  request.drive_id = drive.value("id", "");
  request.file_name = "poster.psd";
  request.reason = "adobe_autorecover_orphan";
  request.source_path = folder / "poster.psd";
  auto recorded = capture::record_local_version(*env.state, request);
  if (!error.empty() || !recorded.ok()) {
    seen["error"] = "the copy was not recorded: " + (error.empty() ? recorded.error().message : error);
    return 3;
  }
  return testing::run_page(context, seen, "history_autorecover_driver.js", "en", {}, json::object());
}

int history_done_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path folder = history_work_folder(context, "My Work");
  return testing::run_page(context, seen, "history_page_done_driver.js", "en", {folder},
                           {{"folder", folder.string()}, {"colours", kHistoryDoneColours}});
}

const testing::ChildMode kHistoryPageMode("history-page", [] {
  static const testing::Scenario scenarios[] = {
      {"capture", history_capture_scenario},
      {"language", history_language_scenario},
      {"twenty", history_twenty_scenario},
      {"done", history_done_scenario},
      {"autorecover", history_autorecover_scenario}};
  return testing::run_scenario_child(scenarios);
});

// --- what the tests check ---

class HistoryPage : public testing::DesktopScenarioTest {
 protected:
  HistoryPage() : DesktopScenarioTest("history-page") {}
};

// Whether `text` holds a Hangul syllable (U+AC00..U+D7A3): English texts never do.
bool has_hangul(const std::string& text) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if ((b0 & 0xF0) != 0xE0) continue;
    const uint32_t cp = (b0 & 0x0Fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6 |
                        (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if (cp >= 0xAC00 && cp <= 0xD7A3) return true;
  }
  return false;
}

// A text key shown in place of its text ("history.recent.empty"), or a raw code.
bool shows_raw_text(const std::string& text) {
  static const std::regex raw(R"(\b(history|version|compare|branch|replay|archive|error|common|restore)\.[a-z]\w*)"
                              R"(|\bauto_saved\b|\bmanual_backup\b|\bundefined\b|\bNaN\b|\[object)");
  return std::regex_search(text, raw);
}

// Each channel within `tolerance` (pictures keep their colour through scaling and the
// JPEG thumbnail of a Photoshop document).
bool alike(const json& a, const json& b, int tolerance = 24) {
  if (!a.is_string() || !b.is_string() || a.get<std::string>().size() != 7 || b.get<std::string>().size() != 7) {
    return false;
  }
  const auto x = history_rgb(a), y = history_rgb(b);
  for (int i = 0; i < 3; ++i) {
    if (std::abs(x[i] - y[i]) > tolerance) return false;
  }
  return true;
}

TEST_F(HistoryPage, ASaveWhileThePageIsOpenAppearsInTheRecentFilesWithItsPicture) {
  auto result = run("capture");
  json seen = testing::seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("sketch")) << seen.dump(2) << result.output;

  EXPECT_EQ(seen["before"], 0);
  for (const char* name : {"poster", "sketch"}) {
    const json& item = seen[name];
    EXPECT_EQ(item["name"], std::string(name) + ".png") << item;
    EXPECT_EQ(item["driveId"], seen["driveId"]) << item;
    // The reason and time read as English words, not the stored code or label.
    const std::string reason = item.value("reason", std::string());
    EXPECT_FALSE(reason.empty()) << item;
    EXPECT_FALSE(has_hangul(reason) || shows_raw_text(reason)) << reason;
    EXPECT_FALSE(item.value("time", std::string()).empty()) << item;
    // The thumbnail is the saved picture itself, not a placeholder.
    ASSERT_TRUE(item["thumb"].is_object()) << item;
    EXPECT_GT(item["thumb"]["width"].get<int>(), 0);
    EXPECT_TRUE(alike(item["thumb"]["middle"], kHistoryCaptureColours[std::string(name) + "Colour"])) << item;
  }
  EXPECT_EQ(seen["order"], json::parse(R"(["sketch.png", "poster.png"])")) << "newest first";
  EXPECT_EQ(seen["samePage"], true) << "the list followed the saves without the page being built again";
  const std::string text = seen["pageText"];
  EXPECT_FALSE(has_hangul(text)) << text;
  EXPECT_FALSE(shows_raw_text(text)) << text;
}

TEST_F(HistoryPage, SwitchingTheLanguageChangesEveryTextOfThePage) {
  auto result = run("language");
  json seen = testing::seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("en") && seen.contains("ko")) << seen.dump(2) << result.output;

  EXPECT_EQ(seen["en"]["title"], "History");
  EXPECT_EQ(seen["ko"]["title"], "작업 기록");
  EXPECT_EQ(seen["en"]["tabs"], json::parse(R"(["Recent files", "Archive & search"])"));
  EXPECT_EQ(seen["ko"]["tabs"], json::parse(R"(["최근 파일", "보관함·검색"])"));
  for (const char* part : {"reason", "restore"}) {
    EXPECT_NE(seen["en"][part], seen["ko"][part]) << part << " stayed in one language";
    EXPECT_TRUE(has_hangul(seen["ko"].value(part, std::string()))) << part << ": " << seen["ko"][part];
  }
  // A text one language lacks would show in Korean on the English page, or as its key.
  const std::string en = seen["en"]["text"], ko = seen["ko"]["text"];
  EXPECT_FALSE(has_hangul(en)) << en;
  EXPECT_FALSE(shows_raw_text(en)) << en;
  EXPECT_FALSE(shows_raw_text(ko)) << ko;
  // Every text of the page's parts and of the failures it shows, in both languages
  // (English plural forms of other pages have no Korean twin, by design).
  json missing = json::array();
  static const std::regex page_key(R"(^(ko|en):(history|version|compare|branch|replay|archive|restore|error)\.)");
  for (const json& entry : seen["missing"]) {
    if (std::regex_search(entry.get<std::string>(), page_key)) missing.push_back(entry);
  }
  EXPECT_EQ(missing, json::array());
  EXPECT_TRUE(seen["missing"].is_array()) << seen["missing"];
}

TEST_F(HistoryPage, AScreenshotOfTwentyVersionsShowsTheirPictures) {
  auto result = run("twenty");
  json seen = testing::seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("shot")) << seen.dump(2) << result.output;
  const json colours = history_twenty_colours();

  EXPECT_EQ(seen["stored"], 20) << "the history the page reads";
  EXPECT_EQ(seen["count"], "20 versions") << "every version is on the timeline";
  // Walking down to old versions keeps the selected row in view and no row cut at the top.
  ASSERT_EQ(seen["walked"].size(), 12u) << seen;
  for (const json& step : seen["walked"]) {
    EXPECT_EQ(step["selectedShown"], true) << seen["walked"];
    EXPECT_LE(step["cutAtTop"].get<int>(), 0) << "the row at the top is cut: " << seen["walked"];
  }
  EXPECT_GT(seen["rows"].get<int>(), 3) << "a screenful of versions";
  ASSERT_FALSE(seen["visibleThumbs"].empty());
  for (const json& middle : seen["visibleThumbs"]) {
    EXPECT_TRUE(std::any_of(colours.begin(), colours.end(), [&](const json& c) { return alike(middle, c, 4); }))
        << middle << " is none of the saved pictures";
  }
  EXPECT_TRUE(alike(seen["visibleThumbs"][0], colours.back(), 4)) << "the newest version comes first";

  // The screenshot is kept for people to look at, and shows the pictures: several of
  // the versions' colours each cover a thumbnail's worth of pixels.
  const fs::path shot = seen["shot"]["path"].get<std::string>();
  EXPECT_EQ(shot.filename(), "history-twenty-versions.png");
  const auto picture = previews::decode_png_rgba(testing::slurp(shot));
  ASSERT_TRUE(picture.has_value()) << shot;
  EXPECT_GT(seen["shot"]["colours"].get<int>(), 100) << shot;
  std::vector<int> covered(colours.size(), 0);
  for (size_t p = 0; p + 3 < picture->pixels.size(); p += 4) {
    for (size_t c = 0; c < colours.size(); ++c) {
      const auto rgb = history_rgb(colours[c]);
      if (std::abs(picture->pixels[p] - rgb[0]) <= 3 && std::abs(picture->pixels[p + 1] - rgb[1]) <= 3 &&
          std::abs(picture->pixels[p + 2] - rgb[2]) <= 3) {
        ++covered[c];
      }
    }
  }
  const auto shown = std::count_if(covered.begin(), covered.end(), [](int n) { return n >= 300; });
  EXPECT_GE(shown, 3) << "pixels per version colour: " << json(covered) << " in " << shot;
}

TEST_F(HistoryPage, ANewUserSeesComparesAndRestoresTheVersionsOfAPictureAndADocument) {
  auto result = run("done");
  json seen = testing::seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("result")) << seen.dump(2) << result.output;
  const json& c = kHistoryDoneColours;
  EXPECT_EQ(seen["dialogRequests"], json::parse(R"([["open", true]])"));

  // Both versions of each file, newest first, each with its own picture.
  for (const auto& [file, newer, older] : {std::tuple{"poster", "poster2", "poster1"}, {"scene", "scene2", "scene1"}}) {
    const json& versions = seen[file];
    ASSERT_EQ(versions.size(), 2u) << file << ": " << versions;
    EXPECT_TRUE(alike(versions[0]["middle"], c[newer])) << file << ": " << versions;
    EXPECT_TRUE(alike(versions[1]["middle"], c[older])) << file << ": " << versions;
  }
  // The comparison shows the two pictures.
  EXPECT_EQ(seen["compare"].size(), 2u) << seen["compare"];
  if (seen["compare"].size() == 2) {
    const bool first_left = alike(seen["compare"][0], c["poster1"]);
    EXPECT_TRUE(alike(seen["compare"][first_left ? 1 : 0], c["poster2"])) << seen["compare"];
    EXPECT_TRUE(first_left || alike(seen["compare"][1], c["poster1"])) << seen["compare"];
  }

  // The restore said what it would do and did it: a new file with the first version's
  // bytes, the picture itself left at its second version.
  const std::string explain = seen.value("explain", std::string());
  EXPECT_FALSE(explain.empty() || has_hangul(explain) || shows_raw_text(explain)) << explain;
  const fs::path folder = result.dir / "My Work";
  const auto first = testing::page_base64_decode(seen["posterFirst"]["base64"].get<std::string>());
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(testing::slurp(folder / "poster.png"), *first);
  std::vector<std::string> restored;
  for (const auto& [rel, size] : seen["files"].items()) {
    if (rel == "poster.png" || rel == "scene.psd" || rel.starts_with(".kelvo/")) continue;
    restored.push_back(rel);
  }
  ASSERT_EQ(restored.size(), 1u) << seen["files"];
  EXPECT_EQ(testing::slurp(folder / restored[0]), *first) << restored[0];
  const std::string said = seen.value("result", std::string());
  EXPECT_NE(said.find(fs::path(restored[0]).filename().string()), std::string::npos) << said;
  EXPECT_FALSE(has_hangul(said) || shows_raw_text(said)) << said;
}

// Without a tray, a recovery copy tied to its file by name alone is on the History
// page: a notice that there is one, its list, and the version when picked.
TEST_F(HistoryPage, RecoveryCopiesMatchedByNameAreNoticedAndListedWithoutATray) {
  auto result = run("autorecover");
  json seen = testing::seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("korean")) << seen.dump(2) << result.output;
  EXPECT_EQ(seen["notice"], "There are Adobe recovery copies matched to a file by name only. Please check that each "
                            "belongs to its file. Show recovery copies");
  EXPECT_EQ(seen["items"], json::array({"poster.psd"}));
  EXPECT_EQ(seen["inView"], "poster.psd");
  EXPECT_EQ(seen["korean"], "원본을 이름으로만 찾은 Adobe 자동 복구본이 있어요. 맞는 파일인지 확인해 주세요. 자동 복구본 보기");
}

}  // namespace
}  // namespace kelvo
