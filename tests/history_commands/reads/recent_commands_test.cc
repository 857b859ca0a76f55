// The recent-work commands, a file's whole history, the Live Guard queries and the
// maintenance commands through the real dispatcher: the limits the recent-files list
// hands on and reads the log with, the event flags, the summaries' checks, the two
// history reads, the broken I/O lock, and the reset waiting for the watchers.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "base/record_kit/record_io.h"
#include "history/documents/document_get.h"
#include "history/documents/kept_views.h"
#include "history/hooks/cloud_recent_versions.h"
#include "history/index/history_index_file.h"
#include "history/location/stable_file_ids.h"
#include "history_commands/history_edits_fixture.h"
#include "history_commands/reads/history_document_commands.h"
#include "watch/watcher_pause.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using history::RecentFileItem;
using namespace std::chrono_literals;

// The cloud history client's stand-in (no client exists on this machine): records the
// limit it is given and answers the local items followed by `extra` made-up ones.
class LimitRecordingCloud : public history::CloudRecentVersions {
 public:
  std::vector<RecentFileItem> recent(const AppState&, std::vector<RecentFileItem> local, size_t limit) override {
    limits.push_back(limit);
    for (size_t i = 0; i < extra; ++i) {
      RecentFileItem item;
      item.id = "cloud-" + std::to_string(i);
      item.drive_id = testing::kEditsDrive;
      item.file_name = "c" + std::to_string(i) + ".psd";
      item.reason = "manual_backup";
      item.timestamp_ms = 1'000'000 + i;
      item.source = "cloud";
      local.push_back(std::move(item));
    }
    return local;
  }
  std::vector<size_t> limits;
  size_t extra = 0;
};

class RecentCommandsTest : public testing::HistoryEditsTest {
 protected:
  ActivityItem logged(uint64_t at_ms, const std::string& kind, const std::string& event_id) {
    return ActivityItem{"act_" + std::to_string(at_ms), at_ms, kind,
                        {{"historyEventId", event_id}, {"driveId", testing::kEditsDrive}, {"fileName", "log.psd"}}};
  }
  void write_activity(std::vector<ActivityItem> items) {
    ActivityFile file;
    file.items = std::move(items);
    ASSERT_TRUE(activity_json_write(root_.path(), kActivityLogRel, file).ok());
  }
  void write_history(const std::string& drive_id, const std::string& file_name,
                     std::vector<history::LocalHistoryVersion> versions) {
    history::LocalHistory doc;
    doc.drive_id = drive_id;
    doc.file_name = file_name;
    doc.versions = std::move(versions);
    ASSERT_TRUE(history::local_history_persist(state(), history::local_history_rel_path(drive_id, file_name), doc,
                                               history::load_history_storage_pools_config(root_.path()))
                    .ok());
  }
  static history::LocalHistoryVersion version(std::string id, uint64_t at_ms) {
    history::LocalHistoryVersion v;
    v.id = std::move(id);
    v.timestamp_ms = at_ms;
    v.reason = "manual_backup";
    return v;
  }
};

// The limit handed to the cloud history: 10 without one, cut to 8000; the answer is
// cut to the same limit however many items come back.
TEST_F(RecentCommandsTest, RecentFilesHandTheClampedLimitOnAndCutTheAnswer) {
  auto cloud = std::make_shared<LimitRecordingCloud>();
  cloud->extra = 9000;
  state().services->provide<history::CloudRecentVersions>(cloud);
  struct Case {
    nlohmann::json args;
    size_t limit;
  };
  for (const Case& c : {Case{nlohmann::json::object(), 10}, Case{{{"limit", nullptr}}, 10},
                        Case{{{"limit", 100000}}, 8000}, Case{{{"limit", 8000}}, 8000}, Case{{{"limit", 7}}, 7},
                        Case{{{"limit", 0}}, 0}}) {
    cloud->limits.clear();
    const nlohmann::json list = ok("history_list_recent_files", c.args);
    ASSERT_EQ(cloud->limits, std::vector<size_t>{c.limit}) << c.args.dump();
    EXPECT_EQ(list.size(), c.limit) << c.args.dump();
  }
}

// The list is in the order of the times it shows: files found on the first walk this
// morning but saved yesterday, last week and years ago sit below today's work, even
// though they were recorded after it.
TEST_F(RecentCommandsTest, RecentFilesAreListedByTheSavedTimeTheyShow) {
  const uint64_t today = 1'741'514'400'000;  // 2025-03-09 10:00 UTC
  const auto item = [&](std::string id, uint64_t recorded, uint64_t saved) {
    RecentFileItem i;
    i.id = id;
    i.drive_id = testing::kEditsDrive;
    i.file_name = id + ".psd";
    i.reason = "manual_backup";
    i.timestamp_ms = recorded;
    i.saved_at_ms = saved;
    return i;
  };
  history::HistoryIndex index = history::history_index_default(1);
  index.live_guard_layer_migrated = true;
  index.recent = {item("work", today, today), item("yesterday", today + 1000, today - 86'400'000),
                  item("lastweek", today + 2000, today - 8 * 86'400'000),
                  item("oldwalk", today + 3000, 1'559'390'400'000), item("unknown", today - 5000, 0)};
  ASSERT_TRUE(history::history_index_json_write(root_.path(), index).ok());
  std::vector<std::string> ids;
  for (const nlohmann::json& listed : ok("history_list_recent_files", {{"limit", 10}})) ids.push_back(listed["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"work", "unknown", "yesterday", "lastweek", "oldwalk"}));
  ids.clear();
  for (const nlohmann::json& listed : ok("history_list_recent_files", {{"limit", 2}})) ids.push_back(listed["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"work", "unknown"})) << "the cut keeps the newest shown times";
}

// The log is read four entries per listed item, at least 40 and at most 600: older
// automatic saves are not looked at.
TEST_F(RecentCommandsTest, RecentFilesReadTheLogInAWindowTiedToTheLimit) {
  std::vector<ActivityItem> items;
  for (int i = 0; i < 40; ++i) items.push_back(logged(100'000 - i, "drive.status", "x"));
  for (int i = 0; i < 10; ++i) items.push_back(logged(50'000 - i, "history.auto_saved", "e" + std::to_string(i)));
  write_activity(items);
  struct Case {
    uint32_t limit;
    size_t added;  // 4 × limit entries within 40..600, less the 40 newer ones
  };
  for (const Case& c : {Case{5, 0}, Case{10, 0}, Case{11, 4}, Case{12, 8}, Case{200, 10}}) {
    EXPECT_EQ(ok("history_list_recent_files", {{"limit", c.limit}}).size(), c.added) << c.limit;
  }
}

// Pinned, note and tags come from the version; a thumbnail alone is a snapshot; on a
// WebDAV drive a sized version is restorable unless it came from the cloud; an id the
// history lacks gives an empty entry without storagePoolId; blank and repeated events
// are skipped, and each file's entries stand together in request order.
TEST_F(RecentCommandsTest, EventMetaFlagsEachVersion) {
  Drive dav;
  dav.id = "dav";
  dav.name = "Server";
  dav.type = "webdav";
  dav.status = "online";
  dav.server_url = "https://dav.example.test";
  Drive local;
  local.id = testing::kEditsDrive;
  local.name = "Studio";
  local.type = "local";
  local.status = "online";
  local.local_mount_path = drive_folder().string();
  register_drives({local, dav});
  auto from_cloud = version("w-cloud", 30'000'000);
  from_cloud.size_bytes = 1;
  from_cloud.source = "cloud";
  auto sized = version("w-local", 20'000'000);
  sized.size_bytes = 1;
  sized.source = "local";
  auto annotated = version("w-thumb", 10'000'000);
  annotated.thumb_rel = "History/local/dav/w.psd/thumbs/w.png";
  annotated.pinned = true;
  annotated.note = "final";
  annotated.tags = {"client"};
  write_history("dav", "w.psd", {from_cloud, sized, annotated});
  write_history(testing::kEditsDrive, "l.psd", {sized});

  const nlohmann::json metas = ok(
      "history_get_recent_event_meta",
      {{"events",
        {{{"id", " w-thumb "}, {"driveId", "dav"}, {"fileName", "w.psd"}},
         {{"id", "w-local"}, {"driveId", testing::kEditsDrive}, {"fileName", "l.psd"}},
         {{"id", "   "}, {"driveId", "dav"}, {"fileName", "w.psd"}},
         {"w-cloud", "dav", "w.psd"},
         {{"id", "w-thumb"}, {"driveId", "dav"}, {"fileName", "w.psd"}},
         {{"id", "gone"}, {"driveId", "dav"}, {"fileName", "w.psd"}},
         {{"id", "w-local"}, {"driveId", "dav"}, {"fileName", "w.psd"}}}}});
  ASSERT_EQ(metas.size(), 5u) << metas.dump();
  EXPECT_EQ(metas[0], nlohmann::json::parse(R"({"id":"w-thumb","driveId":"dav","fileName":"w.psd","pinned":true,
      "note":"final","tags":["client"],"hasSnapshot":true,"restorableIndicator":false})"));
  EXPECT_EQ(metas[1].at("id"), "w-cloud");
  EXPECT_EQ(metas[1].at("restorableIndicator"), false);
  EXPECT_EQ(metas[2], nlohmann::json::parse(R"({"id":"gone","driveId":"dav","fileName":"w.psd","pinned":false,
      "note":"","tags":[],"hasSnapshot":false,"restorableIndicator":false})"));
  EXPECT_EQ(metas[3].at("id"), "w-local");
  EXPECT_EQ(metas[3].at("restorableIndicator"), true);
  // The same version on a local drive is not restorable without stored content.
  EXPECT_EQ(metas[4].at("driveId"), testing::kEditsDrive);
  EXPECT_EQ(metas[4].at("restorableIndicator"), false);

  EXPECT_EQ(ok("history_get_recent_event_meta", {{"events", nlohmann::json::array()}}), nlohmann::json::array());
}

// One blank file name fails the whole batch; a file listed twice is summed once.
TEST_F(RecentCommandsTest, SummariesCheckEveryEntryAndSkipRepeats) {
  capture("a.psd", "one");
  capture("a.psd", "two");
  EXPECT_EQ(rejected("history_get_local_history_summaries",
                     {{"files", nlohmann::json::array({nlohmann::json::array({testing::kEditsDrive, "a.psd"}),
                                                      nlohmann::json::array({testing::kEditsDrive, "  "})})}}),
            "invalid_input");
  const nlohmann::json summaries = ok(
      "history_get_local_history_summaries",
      {{"files", nlohmann::json::array({nlohmann::json::array({testing::kEditsDrive, "a.psd"}),
                                        {{"driveId", " drive-edits "}, {"fileName", "a.psd"}}})}});
  EXPECT_EQ(summaries, nlohmann::json::parse(R"([{"driveId":"drive-edits","fileName":"a.psd","versionCount":2,
      "restorableCount":2,"hasPinned":false,"hasNote":false}])"));
  EXPECT_EQ(rejected("history_get_local_history_summaries", {{"files", nlohmann::json::array({nlohmann::json{{"driveId", "d"}}})}}).rfind(
                "invalid args `files` for command `history_get_local_history_summaries`: ", 0),
            0u);
}

// The full read adds a version only the index lists and saves it; the quick read
// leaves it out. Spaces around the arguments are ignored; the stable id is written
// only when the file has one.
TEST_F(RecentCommandsTest, TheFullReadRepairsFromTheIndexAndTheQuickOneDoesNot) {
  const std::string captured = capture("a.psd", "one");
  auto index = history::history_index_load(root_.path());
  ASSERT_TRUE(index.ok());
  RecentFileItem extra;
  extra.id = "v-index-only";
  extra.drive_id = testing::kEditsDrive;
  extra.file_name = "a.psd";
  extra.reason = "manual_backup";
  extra.timestamp_ms = static_cast<uint64_t>(wall_ms_) + 60'000;
  index->recent.insert(index->recent.begin(), extra);
  ASSERT_TRUE(history::history_index_json_write(root_.path(), *index).ok());

  auto ids = [](const nlohmann::json& reply) {
    std::vector<std::string> out;
    for (const auto& v : reply.at("history").at("versions")) out.push_back(v.at("id").get<std::string>());
    return out;
  };
  const nlohmann::json quick = ok("get_local_history_quick", {{"driveId", " drive-edits "}, {"fileName", "a.psd"}});
  EXPECT_EQ(ids(quick), std::vector<std::string>{captured});
  EXPECT_EQ(quick.at("history").at("driveId"), testing::kEditsDrive);
  EXPECT_EQ(quick.at("nasFallbackUsed"), false);
  EXPECT_FALSE(quick.contains("stableFileId"));
  EXPECT_EQ(quick.size(), 2u);

  ASSERT_TRUE(history::set_stable_file_id(root_.path(), testing::kEditsDrive, "a.psd", "sid-1").ok());
  const nlohmann::json full = ok("get_local_history", {{"driveId", testing::kEditsDrive}, {"fileName", "a.psd"}});
  EXPECT_EQ(ids(full), (std::vector<std::string>{"v-index-only", captured}));
  EXPECT_EQ(full.at("nasFallbackUsed"), false);
  EXPECT_EQ(full.at("stableFileId"), "sid-1");
  EXPECT_TRUE(version_in(history_of("a.psd"), "v-index-only").has_value());
}

// With kept views, the full read answers the view itself, not a copy of it: two reads
// of an unchanged history hand out one document, and its reply is what a fresh load
// writes.
TEST_F(RecentCommandsTest, TheFullReadSharesTheKeptViewAndWritesWhatAFreshLoadGives) {
  state().services->provide<history::KeptHistoryViews>(
      std::make_shared<history::KeptHistoryViews>(history::KeptHistoryViews::Limits{.min_versions = 1, .racy_ms = 0}));
  capture("a.psd", "one");
  capture("a.psd", "two");
  auto first = history_commands::get_local_history(state(), testing::kEditsDrive, "a.psd");
  auto second = history_commands::get_local_history(state(), testing::kEditsDrive, "a.psd");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  ASSERT_NE(first->history.doc, nullptr);
  EXPECT_EQ(first->history.doc.get(), second->history.doc.get());
  auto fresh = history::local_history_get(
      state(), testing::kEditsDrive, "a.psd",
      {.backfill_from_index = true, .resolve_pool_refs = true, .fold_near_duplicates = true});
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(first->history.doc->versions.size(), 2u);
  const nlohmann::json reply = ok("get_local_history", {{"driveId", testing::kEditsDrive}, {"fileName", "a.psd"}});
  EXPECT_EQ(reply.at("history"), nlohmann::json::parse(kit::to_json_compact(*fresh)));
}

// The byte limits: a drive id of 8192 bytes and a file name of 262144 are read, one
// byte more is refused; blank ones too; a missing key is the framework's message.
TEST_F(RecentCommandsTest, HistoryReadsCheckTheirArguments) {
  struct Case {
    std::string drive_id;
    std::string file_name;
    bool accepted;
  };
  for (const char* command : {"get_local_history", "get_local_history_quick"}) {
    for (const Case& c : {Case{std::string(8192, 'd'), "a.psd", true}, Case{std::string(8193, 'd'), "a.psd", false},
                          Case{"d", std::string(262144, 'f'), true}, Case{"d", std::string(262145, 'f'), false},
                          Case{"        ", "a.psd", false}, Case{"d", " \n ", false}}) {
      const CommandReply reply = call(command, {{"driveId", c.drive_id}, {"fileName", c.file_name}});
      EXPECT_EQ(reply.ok, c.accepted) << command << " " << c.drive_id.size() << "/" << c.file_name.size();
      if (!c.accepted) {
        EXPECT_EQ(reply.json, "\"invalid_input\"");
      }
    }
    EXPECT_EQ(rejected(command, {{"driveId", "d"}}), std::string("invalid args `fileName` for command `") + command +
                                                         "`: command " + command + " missing required key fileName");
  }
}

// With the I/O lock broken every command that reaches its lock answers "io_error";
// argument checks, empty batches and the commands that take no lock answer as ever.
TEST_F(RecentCommandsTest, ABrokenIoLockFailsOnlyTheCommandsThatTakeIt) {
  state().io_lock->mark_broken();
  const nlohmann::json file = {{"driveId", testing::kEditsDrive}, {"fileName", "a.psd"}};
  for (const auto& [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"history_list_recent_files", nlohmann::json::object()},
           {"history_get_recent_event_meta",
            {{"events", nlohmann::json::array({nlohmann::json::array({"v", testing::kEditsDrive, "a.psd"})})}}},
           {"history_get_local_history_summaries",
            {{"files", nlohmann::json::array({nlohmann::json::array({testing::kEditsDrive, "a.psd"})})}}},
           {"get_local_history", file},
           {"get_local_history_quick", file},
           {"get_live_guard_debug_info", nlohmann::json::object()},
           {"get_live_guard_history", nlohmann::json::object()},
           {"reset_all", nlohmann::json::object()}}) {
    EXPECT_EQ(rejected(command, args), "io_error") << command;
  }
  EXPECT_EQ(rejected("get_local_history", {{"driveId", " "}, {"fileName", "a.psd"}}), "invalid_input");
  EXPECT_EQ(rejected("history_list_recent_files", {{"driveId", std::string(8193, 'd')}}), "invalid_input");
  EXPECT_EQ(rejected("reset_file_provider", nlohmann::json::object()), "macos_only");
  EXPECT_EQ(ok("get_live_guard_active_summary", nlohmann::json::object()), nullptr);
  EXPECT_EQ(ok("get_live_guard_target_file", nlohmann::json::object()), nullptr);
  EXPECT_EQ(ok("history_get_local_history_summaries", {{"files", nlohmann::json::array()}}), nlohmann::json::array());
  EXPECT_TRUE(fs::exists(drive_folder()));
}

// A Live Guard slot in the index changes none of the answers.
TEST_F(RecentCommandsTest, LiveGuardQueriesIgnoreAStoredSlot) {
  ASSERT_TRUE(history::history_index_ensure(root_.path()).ok());
  auto index = history::history_index_load(root_.path());
  ASSERT_TRUE(index.ok());
  history::HistoryIndex stored = *index;
  stored.live_guard = history::LiveGuardSlot{};
  stored.live_guard->drive_id = testing::kEditsDrive;
  stored.live_guard->file_name = "a.psd";
  ASSERT_TRUE(history::history_index_json_write(root_.path(), stored).ok());
  const nlohmann::json info = ok("get_live_guard_debug_info", nlohmann::json::object());
  EXPECT_EQ(info.at("hasSlot"), false);
  EXPECT_EQ(info.at("mode"), "empty");
  EXPECT_EQ(info.at("driveId"), "");
  for (const char* command : {"get_live_guard_active_summary", "get_live_guard_target_file", "get_live_guard_history"}) {
    EXPECT_EQ(ok(command, nlohmann::json::object()), nullptr) << command;
  }
}

// The reset waits for a watcher cycle in progress before it deletes anything, and
// lets the watchers go on once it has answered.
TEST_F(RecentCommandsTest, ResetAllWaitsForTheWatchersCycle) {
  capture("a.psd", "one");
  watch::WatcherPause& pause = watch::install_watcher_pause(*state().services);
  ASSERT_TRUE(pause.try_begin_cycle());  // a cycle of the watcher is running
  auto reset = std::async(std::launch::async, [&] { return call("reset_all", nlohmann::json::object()); });
  EXPECT_EQ(reset.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(root_.path() / "History/local"));
  EXPECT_FALSE(pause.try_begin_cycle());  // and no new one starts meanwhile
  pause.end_cycle();
  const CommandReply reply = reset.get();
  EXPECT_TRUE(reply.ok) << reply.json;
  EXPECT_FALSE(fs::exists(root_.path() / "History/local"));
  EXPECT_TRUE(pause.try_begin_cycle());
  pause.end_cycle();
}

}  // namespace
}  // namespace kelvo
