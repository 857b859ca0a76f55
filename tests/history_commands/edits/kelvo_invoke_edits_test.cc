// The version-edit commands through kelvo-invoke, each call a process of its own, on
// versions recorded by real captures into the program's data folder: metadata, a
// branch and its merge, the refusals, a link to a new name and the deletion of the
// whole history, with the activity log the processes leave; the text comparison of
// two recorded versions; and many processes at once editing one version's notes and
// taking checkpoints of one file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "activity/activity_log.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "history/documents/document_load.h"
#include "history/index/history_index_file.h"
#include "history/versions/version_annotations.h"
#include "settings/app_preferences.h"
#include "support/manual_clock.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class KelvoInvokeEditsTest : public ::testing::Test {
 protected:
  // One kelvo-invoke run; its output files go to `scratch` (the home folder when empty).
  testing::ProcessRun invoke(const std::string& name, const nlohmann::json& args, const fs::path& scratch = {}) {
    return testing::run_process({KELVO_INVOKE_PATH, name, args.dump()},
                                {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                 "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"},
                                scratch.empty() ? home_.path() : scratch);
  }
  // `count` runs started together, run `i` after `before(i)` on its own thread, each
  // with a scratch folder of its own; their results in order, once every run ended.
  std::vector<testing::ProcessRun> invoke_together(
      int count, const std::function<std::pair<std::string, nlohmann::json>(int)>& command_of,
      const std::function<void(int)>& before = {}) {
    std::vector<std::future<testing::ProcessRun>> runs;
    for (int i = 0; i < count; ++i) {
      const fs::path scratch = home_.path() / "scratch" / ("run-" + std::to_string(i));
      fs::create_directories(scratch);
      runs.push_back(std::async(std::launch::async, [this, i, scratch, command = command_of(i), before] {
        if (before) before(i);
        return invoke(command.first, command.second, scratch);
      }));
    }
    std::vector<testing::ProcessRun> results;
    for (auto& run : runs) results.push_back(run.get());
    return results;
  }
  nlohmann::json invoked(const std::string& name, const nlohmann::json& args) {
    auto run = invoke(name, args);
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json();
  }
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  fs::path drive_folder() const { return home_.path() / "Studio"; }

  // Records the working file `name` with `content` in this process, ten seconds after
  // the capture before, for the save reason `reason`.
  std::string capture(const std::string& name, const std::string& content,
                      const std::string& reason = "manual_backup") {
    clock_->set_wall_ms(wall_ms_ += 10'000);
    testing::put(drive_folder() / name, content);
    capture::RecordVersionRequest request;
    request.drive_id = "studio";
    request.file_name = name;
    request.reason = reason;
    request.source_path = drive_folder() / name;
    auto recorded = capture::record_local_version(*state_, request);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().message);
    return recorded.ok() ? recorded->item.id : "";
  }
  nlohmann::json file_args(const std::string& name, nlohmann::json extra) {
    nlohmann::json all = {{"driveId", "studio"}, {"fileName", name}};
    all.update(extra);
    return all;
  }

  void SetUp() override {
    ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);  // the data folder
    state_ = make_app_state(data_root());
    state_->services->clock = clock_;
    ASSERT_TRUE(testing::register_only_drive(data_root(), testing::mounted_local_drive("studio", "Studio", drive_folder())));
  }

  testing::TempFolder home_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  int64_t wall_ms_ = 1'765'000'000'000;
  std::shared_ptr<AppState> state_;
};

TEST_F(KelvoInvokeEditsTest, EditsBranchesMergesLinksAndDeletesAcrossProcesses) {
  const std::string a = capture("poster.psd", "base art");
  auto pinned = invoked("history_update_version_meta", file_args("poster.psd", {{"versionId", a}, {"pinned", true}}));
  EXPECT_EQ(pinned["pinned"], true);
  EXPECT_EQ(pinned["isMilestone"], true) << "a pin alone sets the milestone";

  auto branch = invoked("history_create_branch",
                        file_args("poster.psd", {{"fromVersionId", a}, {"branchId", "take/42"}}));
  EXPECT_EQ(branch, nlohmann::json({{"branchId", "take/42"},
                                    {"branchType", "take"},
                                    {"baseVersionId", a},
                                    {"headVersionId", a}}));
  const std::string b = capture("poster.psd", "warmer colours");
  invoked("history_append_version_annotation", file_args("poster.psd", {{"versionId", b}, {"note", "Color fix"}}));
  invoked("history_set_active_branch", file_args("poster.psd", {{"branchId", "main"}}));

  testing::put(drive_folder() / "poster.psd", "merged art");
  auto merged = invoked("history_merge_branch", file_args("poster.psd", {{"sourceBranchId", "take/42"}}));
  const std::string m = merged["id"];
  auto doc = history::local_history_load(data_root(), "studio", "poster.psd");
  ASSERT_TRUE(doc.ok());
  const history::LocalHistoryVersion* merge = nullptr;
  for (const auto& v : doc->versions) {
    if (v.id == m) merge = &v;
  }
  ASSERT_NE(merge, nullptr);
  EXPECT_EQ(merge->parent_ids, (std::vector<std::string>{a, b}));
  EXPECT_EQ(merge->summary, std::optional<std::string>("작업안 42의 최신 변경 \"Color fix\"을 기본 흐름에 합쳤어요."));

  auto pinned_delete = invoke("history_delete_version", file_args("poster.psd", {{"versionId", a}}));
  EXPECT_EQ(pinned_delete.exit_code, 1);
  EXPECT_EQ(pinned_delete.err, "version_delete_pinned\n");
  auto main_delete = invoke("history_delete_branch", file_args("poster.psd", {{"branchId", " MAIN "}}));
  EXPECT_EQ(main_delete.exit_code, 1);
  EXPECT_EQ(main_delete.err, "branch_delete_main\n");

  fs::rename(drive_folder() / "poster.psd", drive_folder() / "final.psd");
  auto linked = invoked("history_link_file_history",
                        {{"driveId", "studio"}, {"fromFileName", "poster.psd"}, {"toFileName", "final.psd"}});
  EXPECT_EQ(linked["applied"], true);
  EXPECT_EQ(linked["versionsAfter"], 3);

  auto refused = invoke("history_delete_file_history", file_args("final.psd", nlohmann::json::object()));
  EXPECT_EQ(refused.err, "file_history_delete_protected\n");
  auto count = invoke("history_delete_file_history", file_args("final.psd", {{"force", true}}));
  EXPECT_EQ(count.exit_code, 0) << count.err;
  EXPECT_EQ(count.out, "3\n");
  EXPECT_FALSE(history::local_history_load(data_root(), "studio", "final.psd").ok());

  auto items = activity_log_list(data_root(), 600);
  ASSERT_TRUE(items.ok());
  std::multiset<std::string> kinds;
  for (const auto& item : *items) kinds.insert(item.kind);
  for (const char* kind : {"history.version_meta", "history.branch_create", "history.branch_switch",
                           "history.branch_merge", "history.file_history_link", "history.file_history_delete"}) {
    EXPECT_EQ(kinds.count(kind), 1u) << kind;
  }
  EXPECT_EQ(kinds.count("history.version_delete"), 0u) << "a refusal writes no entry";
  EXPECT_EQ(kinds.count("history.branch_delete"), 0u);
}

TEST_F(KelvoInvokeEditsTest, TwoRecordedVersionsCompareInAnotherProcess) {
  const std::string v1 = capture("brief.md", "# Brief\nblue cover\n");
  const std::string v2 = capture("brief.md", "# Brief\nred cover\n");
  const nlohmann::json pair = file_args("brief.md", {{"sourceVersionId", v1}, {"targetVersionId", v2}});

  const auto reply = invoked("history_get_text_compare_result", pair);
  ASSERT_EQ(reply["hunks"].size(), 1u) << reply;
  EXPECT_EQ(reply["hunks"][0]["kind"], "change");
  EXPECT_EQ(reply["hunks"][0]["leftText"], "blue cover") << "the last line, its terminator left out";
  EXPECT_EQ(reply["hunks"][0]["rightText"], "red cover");

  nlohmann::json by_path = pair;
  by_path["sourceVersionId"] = "path:" + (drive_folder() / "brief.md").string();
  auto refused = invoke("history_get_text_compare_result", by_path);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "invalid_input\n");
}

// Processes appending annotations and setting the note of one version at once: every
// append that succeeded is stored, and the notes all went into the one note annotation.
TEST_F(KelvoInvokeEditsTest, ConcurrentNotesAndAppendsKeepEveryAppendedAnnotation) {
  const std::string id = capture("poster.psd", "base art");
  constexpr int kRuns = 20;
  const auto started = std::chrono::steady_clock::now();
  auto runs = invoke_together(kRuns, [&](int i) {
    const std::string text = (i % 2 == 0 ? "A" : "M") + std::to_string(i);
    return std::pair{std::string(i % 2 == 0 ? "history_append_version_annotation" : "history_update_version_meta"),
                     file_args("poster.psd", {{"versionId", id}, {"note", text}})};
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  std::map<std::string, std::string> appended;  // annotation id -> note
  std::set<std::string> notes_set;
  for (int i = 0; i < kRuns; ++i) {
    const std::string text = (i % 2 == 0 ? "A" : "M") + std::to_string(i);
    ASSERT_EQ(runs[i].exit_code, 0) << text << ": " << runs[i].err;
    if (i % 2 != 0) {
      notes_set.insert(text);
      continue;
    }
    const auto reply = nlohmann::json::parse(runs[i].out);
    for (const auto& a : reply["annotations"]) {
      if (a["note"] == text) appended[a["id"]] = text;
    }
  }
  ASSERT_EQ(appended.size(), static_cast<size_t>(kRuns / 2)) << "each append answers its own annotation";

  auto doc = history::local_history_load(data_root(), "studio", "poster.psd");
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->versions.size(), 1u);
  const history::LocalHistoryVersion& stored = doc->versions[0];
  std::map<std::string, std::string> kept;
  for (const auto& a : stored.annotations) kept[a.id] = a.note;
  for (const auto& [annotation_id, note] : appended) {
    EXPECT_EQ(kept.count(annotation_id) ? kept[annotation_id] : "(lost)", note) << annotation_id;
  }
  ASSERT_EQ(stored.annotations.size(), appended.size() + 1) << "the appends and one note annotation";
  const std::string note_id = history::version_note_annotation_id(stored);
  ASSERT_TRUE(kept.count(note_id));
  EXPECT_TRUE(notes_set.count(kept[note_id])) << kept[note_id];
}

// Processes taking checkpoints of one file at once, each after writing the file anew:
// the timeline lists every checkpoint, the full history and the page alike. (A file
// of no picture type: its versions get no thumbnail to draw.)
// Deletions of some versions beside annotations of the others, each a process of its
// own, all started together and run several rounds: every deletion of a version that is
// there succeeds, every annotation is kept, and the history holds exactly the versions
// not deleted.
TEST_F(KelvoInvokeEditsTest, DeletionsBesideConcurrentAnnotationsFindTheirVersions) {
  constexpr int kRounds = 6;
  constexpr int kDeletions = 4;
  constexpr int kAnnotations = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "poster-" + std::to_string(round) + ".psd";
    std::vector<std::string> ids;
    for (int i = 0; i < kDeletions + kAnnotations; ++i) ids.push_back(capture(name, "art " + std::to_string(i)));
    auto runs = invoke_together(kDeletions + kAnnotations, [&](int i) {
      if (i < kDeletions) {
        return std::pair{std::string("history_delete_version"), file_args(name, {{"versionId", ids[size_t(i)]}})};
      }
      return std::pair{std::string("history_append_version_annotation"),
                       file_args(name, {{"versionId", ids[size_t(i)]}, {"note", "note " + std::to_string(i)}})};
    });
    for (int i = 0; i < kDeletions + kAnnotations; ++i) {
      EXPECT_EQ(runs[size_t(i)].exit_code, 0)
          << (i < kDeletions ? "deleting " : "annotating ") << ids[size_t(i)] << ": " << runs[size_t(i)].err;
    }
    auto doc = history::local_history_load(data_root(), "studio", name);
    ASSERT_TRUE(doc.ok());
    std::map<std::string, std::vector<std::string>> notes;  // version id -> its annotations' notes
    for (const auto& v : doc->versions) {
      auto& of = notes[v.id];
      for (const auto& a : v.annotations) of.push_back(a.note);
    }
    for (int i = 0; i < kDeletions + kAnnotations; ++i) {
      const std::string& id = ids[size_t(i)];
      if (i < kDeletions) {
        EXPECT_EQ(notes.count(id), 0u) << id << " was not deleted";
      } else {
        EXPECT_EQ(notes.count(id) ? notes[id] : std::vector<std::string>{"(gone)"},
                  std::vector<std::string>{"note " + std::to_string(i)})
            << id;
      }
    }
    EXPECT_EQ(doc->versions.size(), size_t(kAnnotations));
  }
}

// Saves beyond what retention keeps (a cap of 10 here): the versions it drops leave
// the recent list with the document, so the listings that fill documents from that
// list never bring them back without content once deletions make room, and every
// version the history shows is one a deletion finds.
TEST_F(KelvoInvokeEditsTest, VersionsRetentionDroppedNeverComeBackWhenDeletionsMakeRoom) {
  ASSERT_TRUE(app_preferences_update(data_root(), [](AppPreferences& p) {
    p.max_versions_per_file = 10;
    return true;
  }).ok());
  std::vector<std::string> ids;
  for (int i = 0; i < 13; ++i) ids.push_back(capture("sketch.txt", "draft " + std::to_string(i), "saved"));
  const nlohmann::json file = file_args("sketch.txt", nlohmann::json::object());
  const std::set<std::string> dropped(ids.begin(), ids.begin() + 3);

  for (int i = 3; i < 6; ++i) {
    auto run = invoke("history_delete_version", file_args("sketch.txt", {{"versionId", ids[size_t(i)]}}));
    EXPECT_EQ(run.exit_code, 0) << ids[size_t(i)] << ": " << run.err;
    invoked("history_list_recent_files", {{"limit", 50}});
    invoked("get_local_history", file);
  }
  const std::set<std::string> kept(ids.begin() + 6, ids.end());
  std::set<std::string> listed;
  const nlohmann::json shown = invoked("get_local_history", file);
  for (const auto& v : shown["history"]["versions"]) {
    listed.insert(v["id"].get<std::string>());
    EXPECT_FALSE(dropped.contains(v["id"].get<std::string>())) << "a dropped version came back: " << v.dump();
  }
  EXPECT_EQ(listed, kept);
  auto index = history::history_index_load(data_root());
  ASSERT_TRUE(index.ok());
  std::set<std::string> recent;
  for (const auto& item : index->recent) {
    if (item.file_name == "sketch.txt") recent.insert(item.id);
  }
  EXPECT_EQ(recent, kept) << "the recent list names exactly the versions the history keeps";
  for (const std::string& id : listed) {
    auto run = invoke("history_delete_version", file_args("sketch.txt", {{"versionId", id}}));
    EXPECT_EQ(run.exit_code, 0) << "a listed version " << id << ": " << run.err;
  }
}

// A lower cap met first by an annotation (a writer that holds no history index lock):
// the versions its retention drops leave the recent list too, so a deletion's freed
// place never brings one back without content.
TEST_F(KelvoInvokeEditsTest, VersionsAnAnnotationsRetentionDroppedLeaveTheRecentList) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(capture("sketch.txt", "draft " + std::to_string(i), "saved"));
  ASSERT_TRUE(app_preferences_update(data_root(), [](AppPreferences& p) {
    p.max_versions_per_file = 10;
    return true;
  }).ok());
  const std::set<std::string> dropped(ids.begin(), ids.begin() + 2);
  invoked("history_append_version_annotation", file_args("sketch.txt", {{"versionId", ids.back()}, {"note", "pick"}}));

  const auto recent_ids = [&] {
    std::set<std::string> recent;
    auto index = history::history_index_load(data_root());
    EXPECT_TRUE(index.ok());
    if (index.ok()) {
      for (const auto& item : index->recent) {
        if (item.file_name == "sketch.txt") recent.insert(item.id);
      }
    }
    return recent;
  };
  for (const std::string& id : recent_ids()) EXPECT_FALSE(dropped.contains(id)) << "still listed: " << id;

  auto run = invoke("history_delete_version", file_args("sketch.txt", {{"versionId", ids[5]}}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  invoked("history_list_recent_files", {{"limit", 50}});
  std::set<std::string> kept(ids.begin() + 2, ids.end());
  kept.erase(ids[5]);
  std::set<std::string> listed;
  const nlohmann::json shown = invoked("get_local_history", file_args("sketch.txt", nlohmann::json::object()));
  for (const auto& v : shown["history"]["versions"]) {
    listed.insert(v["id"].get<std::string>());
    EXPECT_FALSE(dropped.contains(v["id"].get<std::string>())) << "a dropped version came back: " << v.dump();
  }
  EXPECT_EQ(listed, kept);
  EXPECT_EQ(recent_ids(), kept);
}

TEST_F(KelvoInvokeEditsTest, ConcurrentCheckpointsAreAllListed) {
  constexpr int kRuns = 20;
  testing::put(drive_folder() / "take.bin", "take 0");
  const nlohmann::json file = file_args("take.bin", nlohmann::json::object());
  const auto started = std::chrono::steady_clock::now();
  auto runs = invoke_together(
      kRuns, [&](int) { return std::pair{std::string("history_create_user_checkpoint"), file}; },
      [&](int i) {
        // A whole new content, put in place at once for whichever checkpoint reads next.
        const fs::path next = drive_folder() / (".take-" + std::to_string(i) + ".tmp");
        testing::put(next, "take " + std::to_string(i + 1));
        fs::rename(next, drive_folder() / "take.bin");
      });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  std::set<std::string> recorded;
  for (const auto& run : runs) {
    ASSERT_EQ(run.exit_code, 0) << run.err;
    recorded.insert(nlohmann::json::parse(run.out)["id"].get<std::string>());
  }
  ASSERT_EQ(recorded.size(), static_cast<size_t>(kRuns)) << "every checkpoint is a version of its own";

  auto ids_of = [](const nlohmann::json& versions) {
    std::set<std::string> ids;
    for (const auto& v : versions) ids.insert(v["id"].get<std::string>());
    return ids;
  };
  EXPECT_EQ(ids_of(invoked("get_local_history", file)["history"]["versions"]), recorded);
  EXPECT_EQ(ids_of(invoked("list_local_history_versions_page", file)["versions"]), recorded);
}

}  // namespace
}  // namespace kelvo
