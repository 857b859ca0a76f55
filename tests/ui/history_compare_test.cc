// The compare view of the History page in the real webview, with the whole program:
// versions recorded before the program starts are compared as the user would reach
// them, from the recent files through the timeline's pick boxes.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/image_test_files.h"
#include "support/manual_clock.h"
#include "support/page_scenario.h"
#include "support/test_drives.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Records versions of files in one local drive's folder into the program's data
// folder, a minute apart, before the program runs.
class CompareSeedHistory {
 public:
  CompareSeedHistory(const fs::path& data_root, const fs::path& folder) : folder_(folder) {
    fs::create_directories(data_root);
    state_ = make_app_state(data_root);
    state_->services->clock = clock_;
    ok_ = testing::register_only_drive(data_root, testing::mounted_local_drive("studio", "Studio", folder));
  }

  // The new version's id ("" when it could not be recorded).
  std::string record(const std::string& name, const std::string& content) {
    clock_->set_wall_ms(wall_ms_ += 60'000);
    testing::put(folder_ / name, content);
    capture::RecordVersionRequest request;
    request.drive_id = "studio";
    request.file_name = name;
    request.reason = "manual_backup";
    request.source_path = folder_ / name;
    auto recorded = capture::record_local_version(*state_, request);
    if (!recorded.ok()) ok_ = false;
    return recorded.ok() ? recorded->item.id : "";
  }
  bool ok() const { return ok_; }

 private:
  fs::path folder_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  int64_t wall_ms_ = 1'765'000'000'000;
  std::shared_ptr<AppState> state_;
  bool ok_ = false;
};

int compare_scenario(const testing::ScenarioContext& context, json& seen) {
  CompareSeedHistory seed(context.dir / testing::kPageDataDir, context.dir / "Studio");
  const auto paint = [](uint8_t r, uint8_t g, uint8_t b) {
    return testing::PaintRgb([=](uint32_t x, uint32_t) { return std::array<uint8_t, 3>{uint8_t(x % 2 ? r : r / 2), g, b}; });
  };
  const std::string png_older = seed.record("cover.png", testing::make_test_png(320, 200, paint(200, 40, 40)));
  const std::string png_newer = seed.record("cover.png", testing::make_test_png(320, 200, paint(40, 40, 200)));
  const std::string txt_older = seed.record("notes.txt", "Title\nfirst draft of the brief\nEnd\n");
  const std::string txt_newer = seed.record("notes.txt", "Title\nsecond draft of the brief\nEnd\n");
  const std::string log_older = seed.record("log.txt", "Monday: sketches\nTuesday: colours");
  const std::string log_newer = seed.record("log.txt", "Monday: sketches\nTuesday: colours\nWednesday: layout\n");
  const std::string log_ko_older = seed.record("log-ko.txt", "월요일: 스케치\n화요일: 색");
  const std::string log_ko_newer = seed.record("log-ko.txt", "월요일: 스케치\n화요일: 색\n수요일: 레이아웃\n");
  const std::string cut_older = seed.record(
      "cut.fcpxml", R"(<fcpxml><asset-clip name="Interview" ref="r1" offset="1s" duration="2.5s"/>)"
                    R"(<asset src="file:///media/take1.mov"/></fcpxml>)");
  const std::string cut_newer = seed.record(
      "cut.fcpxml", R"(<fcpxml><asset-clip name="Interview" ref="r1" offset="65s" duration="2.5s"/>)"
                    R"(<asset src="file:///media/take2.mov"/></fcpxml>)");
  if (!seed.ok()) {
    seen["error"] = "the versions could not be recorded";
    return 3;
  }
  return testing::run_page(context, seen, "history_compare_driver.js", "en", {},
                           {{"png", {{"name", "cover.png"}, {"older", png_older}, {"newer", png_newer}}},
                            {"txt", {{"name", "notes.txt"}, {"older", txt_older}, {"newer", txt_newer}}},
                            {"log", {{"name", "log.txt"}, {"older", log_older}, {"newer", log_newer}}},
                            {"logKo", {{"name", "log-ko.txt"}, {"older", log_ko_older}, {"newer", log_ko_newer}}},
                            {"cut", {{"name", "cut.fcpxml"}, {"older", cut_older}, {"newer", cut_newer}}}});
}

// The comparison asked for while its module cannot be loaded (gone from the interface
// once the page is up, as a damaged installation would have it), in `locale`.
int compare_failed_scenario(const testing::ScenarioContext& context, json& seen, const char* locale) {
  CompareSeedHistory seed(context.dir / testing::kPageDataDir, context.dir / "Studio");
  const std::string older = seed.record("cover.txt", "first cover text\n");
  const std::string newer = seed.record("cover.txt", "second cover text\n");
  seed.record("notes.txt", "notes\n");
  if (!seed.ok()) {
    seen["error"] = "the versions could not be recorded";
    return 3;
  }
  testing::PageRun page;
  page.driver = "history_compare_failed_driver.js";
  page.locale = locale;
  page.given = {{"png", {{"name", "cover.txt"}, {"older", older}, {"newer", newer}}}, {"other", "notes.txt"}, {"locale", locale}};
  page.hook = [module = context.dir / "ui/pages/history_compare.js"](desktop::DesktopApp&, desktop::PageInvocation&) {
    std::error_code ignored;
    fs::remove(module, ignored);
    return false;  // the harness goes on with the call
  };
  return testing::run_page(context, seen, page);
}
int compare_failed_en(const testing::ScenarioContext& context, json& seen) {
  return compare_failed_scenario(context, seen, "en");
}
int compare_failed_ko(const testing::ScenarioContext& context, json& seen) {
  return compare_failed_scenario(context, seen, "ko");
}

const testing::ChildMode kHistoryCompareMode("history-compare", [] {
  static const testing::Scenario scenarios[] = {
      {"compare", compare_scenario}, {"compare-failed-en", compare_failed_en}, {"compare-failed-ko", compare_failed_ko}};
  return testing::run_scenario_child(scenarios);
});

class HistoryCompare : public testing::DesktopScenarioTest {
 protected:
  HistoryCompare() : DesktopScenarioTest("history-compare") {}
};

TEST_F(HistoryCompare, PicturesSideBySideAndTheChangedLineOfAText) {
  auto result = run("compare");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("png") && seen.contains("txt")) << seen.dump(2) << result.output;

  // Both pictures are drawn large (the view asks for 1200 pixels on the longer side and
  // scales what comes to its place): the 320×200 picture at its own size (its
  // high-quality picture is never enlarged) or, on a busy machine, the 640-pixel
  // thumbnail the core had drawn first; never larger than asked, the picture's shape
  // kept, never the timeline's row picture (256 pixels at most).
  for (const char* side : {"left", "right"}) {
    EXPECT_EQ(seen["png"][side]["state"], "ready") << side << seen.dump(2);
    const int width = seen["png"][side]["width"], height = seen["png"][side]["height"];
    EXPECT_GE(width, 320) << side;
    EXPECT_LE(width, 1200) << side;
    EXPECT_EQ(width * 5, height * 8) << side;
  }
  EXPECT_EQ(seen["png"]["left"]["version"], seen["given"]["png"]["older"]) << "the older version on the left";
  EXPECT_EQ(seen["png"]["right"]["version"], seen["given"]["png"]["newer"]);
  EXPECT_FALSE(seen["png"]["leftTime"].get<std::string>().empty());
  EXPECT_EQ(seen["png"]["rightReason"], "Checkpoint you made") << "why the version was kept, in words";
  EXPECT_EQ(seen["png"]["hunks"], 0);
  EXPECT_GT(seen["shot"]["colours"].get<int>(), 20) << "the view over the page, kept as "
                                                   << seen["shot"]["path"];

  // Overlaid, the after picture is as opaque as the slider is far.
  EXPECT_EQ(seen["overlay"]["under"], 2);
  EXPECT_EQ(seen["overlay"]["opacity"], json::parse(R"(["0", "0.3", "1"])"));

  // The focus is inside while the view is open and back on the compare button after.
  EXPECT_EQ(seen["focusOnOpen"], "compare-close");
  EXPECT_EQ(seen["focusAfterTab"], "compare-mode-side");
  EXPECT_EQ(seen["focusAfterShiftTab"], "compare-close");
  EXPECT_EQ(seen["focusAfterLeaving"], "compare-close");
  EXPECT_EQ(seen["pngClosedByEscape"], true);
  EXPECT_EQ(seen["focusAfterEscape"], "history-compare-selected");

  // The text's changed line: one change, the old text on the left beside the new on
  // the right; swapped, the other way round.
  EXPECT_EQ(seen["txt"]["hunks"], json::parse(R"([
      {"kind": "change", "left": "first draft of the brief", "right": "second draft of the brief"}])"))
      << seen.dump(2);
  EXPECT_EQ(seen["txt"]["summary"], "Between the two versions: 1 line changed.");
  EXPECT_EQ(seen["txt"]["pictures"], 0);
  EXPECT_EQ(seen["swapped"], json::parse(R"([
      {"kind": "change", "left": "second draft of the brief", "right": "first draft of the brief"}])"));
  // A line appended to a file whose last line had no line end: that line alone, in
  // both languages.
  EXPECT_EQ(seen["log"]["hunks"], json::parse(R"([{"kind": "add", "left": "", "right": "Wednesday: layout"}])"))
      << seen.dump(2);
  EXPECT_EQ(seen["log"]["summary"], "Between the two versions: 1 line added.");
  EXPECT_EQ(seen["log"]["summaryKo"], "두 버전 사이에 바뀐 내용: 1줄 추가.");
  EXPECT_EQ(seen["txtClosed"], true);

  // The timeline's moved clip with its start on both sides (its media named only by a
  // project-internal reference, which is not shown), and the media in words.
  EXPECT_EQ(seen["cut"]["blocks"], json::parse(R"([
      {"kind": "move", "text": "MovedInterviewTrack sequencefrom 0:01.0 for 0:02.5→from 1:05.0 for 0:02.5"}])"))
      << seen.dump(2);
  EXPECT_EQ(seen["cut"]["media"], json::parse(R"([
      {"kind": "removed_media", "text": "Used only in the before version: /media/take1.mov"},
      {"kind": "added_media", "text": "Used only in the after version: /media/take2.mov"}])"));
  EXPECT_EQ(seen["cut"]["summary"],
            "On the timeline: 1 clip moved. 2 media files are used in one version only.");
}

// The comparison's module cannot be loaded: the page says so where the request was made,
// in each language, with what helps (the page keeps a failed load for its life, so
// trying again in a moment would not); another file shown, the message goes.
TEST_F(HistoryCompare, AComparisonThatCannotBeLoadedSaysSoInViewAndWhatHelps) {
  const struct {
    const char* scenario;
    const char* title;
    const char* text;
  } cases[] = {
      {"compare-failed-en", "Couldn’t load this part of the page",
       "Close the window and open it again to load it once more."},
      {"compare-failed-ko", "이 부분을 불러오지 못했어요", "창을 닫았다가 다시 열면 이 부분을 새로 불러와요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto result = run(c.scenario);
    const json seen = testing::seen_of(result);
    EXPECT_EQ(seen["title"], c.title) << seen.dump(2);
    EXPECT_EQ(seen["text"], c.text);
    EXPECT_EQ(seen["role"], "alert");
    EXPECT_EQ(seen["inView"], true) << "the message is where the comparison was asked for";
    EXPECT_EQ(seen["afterOtherFile"], false);
  }
}

}  // namespace
}  // namespace kelvo
