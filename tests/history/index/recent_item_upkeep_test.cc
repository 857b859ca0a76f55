// The recent-item filters and checks, as pure functions on item lists.
#include "history/index/recent_item_upkeep.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvo::history {
namespace {

// Pins down which recent items survive the upkeep rules, from a single item's manifest fields and
// artefact status up to filters over stored, collected and built lists. The first helper builds
// items that share one id and differ in drive, file and reason, the inputs the filters decide on.
// The second reduces a result to its file names, so one comparison checks both which items remain
// and their order. Many inputs are near misses in letter case or spacing, because some rules
// normalise text and others compare it exactly.
RecentFileItem upkeep_item(std::string drive, std::string file, std::string reason = "saved") {
  RecentFileItem i;
  i.id = "ev_1";
  i.drive_id = std::move(drive);
  i.file_name = std::move(file);
  i.reason = std::move(reason);
  return i;
}

std::vector<std::string> upkeep_files_of(const std::vector<RecentFileItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.file_name);
  return out;
}

TEST(RecentItemCheckManifestId, KeepsManifestIdAndKindConsistent) {
  const std::string hex(64, 'a');
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::optional<std::string> manifest, kind;
    std::optional<std::string> want_manifest, want_kind;
  };
  // The kind is matched trimmed and without regard to case, but a kind that survives keeps its
  // original spelling, as " FULL_SNAPSHOT " shows. A delta needs a valid id: "Delta" with "xyz"
  // loses the id for its form and then the kind too. "deltas" stays because the whole word must
  // match.
  const Case cases[] = {
      {"lowercase hex stays", hex, none, hex, none},
      {"surrounding spaces are trimmed", "  " + hex + "\t", none, hex, none},
      {"an uppercase letter clears it", std::string(63, 'a') + "B", none, none, none},
      {"63 characters clear it", std::string(63, 'a'), none, none, none},
      {"a non-hex letter clears it", std::string(63, 'a') + "g", none, none, none},
      {"Delta with a bad id: both absent", "xyz", std::string("Delta"), none, none},
      {"delta without an id loses kind", none, std::string(" delta "), none, none},
      {"delta with a valid id: both stay", hex, std::string("delta"), hex, std::string("delta")},
      {"FULL_SNAPSHOT clears the id, kind unchanged", hex, std::string(" FULL_SNAPSHOT "), none,
       std::string(" FULL_SNAPSHOT ")},
      {"an unknown kind is left alone", hex, std::string("Other"), hex, std::string("Other")},
      {"an unknown kind without an id stays", none, std::string("deltas"), none, std::string("deltas")},
  };
  for (const Case& c : cases) {
    RecentFileItem i = upkeep_item("d", "f");
    i.manifest_id = c.manifest;
    i.kind = c.kind;
    // The check edits the item in place, so every case starts from a newly built one.
    recent_item_check_manifest_id(i);
    EXPECT_EQ(i.manifest_id, c.want_manifest) << c.name;
    EXPECT_EQ(i.kind, c.want_kind) << c.name;
  }
}

TEST(RecentItemIsArtifact, FileNamesAndFigmaReasons) {
  struct Case {
    std::string file, reason;
    bool artifact;
  };
  // Reasons are trimmed but compared whole and with letter case, so "figma_previews" and
  // "Figma_Preview" are not artefacts. Either the path or the reason is enough to make an item
  // one.
  const Case cases[] = {
      {"art/poster.psd", "saved", false},
      {"History/local/d/f/history.json", "saved", true},  // the store's own file
      {"proj/_kelvo/x.bin", "saved", true},
      {"docs/report.docx.sb-1a2b-3c4d", "saved", true},   // editor temporary file
      {"team/Figma/frame.png", "saved", true},             // stored Figma snapshot
      {"art/poster.psd", "figma_snapshot", true},
      {"art/poster.psd", "  figma_preview \t", true},       // trimmed reason
      {"art/poster.psd", "Figma_Preview", false},           // letter case counts
      {"art/poster.psd", "figma_previews", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recent_item_is_artifact(upkeep_item("drive_local_1", c.file, c.reason)), c.artifact)
        << c.file << " / " << c.reason;
  }
}

TEST(RecentItemsStoredListFilters, DropKeepsTheOrderOfTheRest) {
  HistoryIndex index;
  // The filters edit the list inside the index, so each block below works on its own copy of this
  // one. File names serve as labels for the items expected to stay.
  index.recent = {upkeep_item("drive_local_demo", "demo1"),  upkeep_item("Drive_Local_Demo", "upper"),
                  upkeep_item("drive_local_1", "a", "live_guard"), upkeep_item("drive_local_1", "b", " live_guard"),
                  upkeep_item("drive_webdav_demo", "demo2"), upkeep_item("drive_cloud", "c"),
                  upkeep_item("drive_local_1", "d", " figma_preview "), upkeep_item("drive_local_1", "e")};

  HistoryIndex demo = index;
  recent_items_drop_demo_drives(demo);
  EXPECT_EQ(upkeep_files_of(demo.recent), (std::vector<std::string>{"upper", "a", "b", "c", "d", "e"}));

  // The live_guard reason is compared exactly: "a" goes, while "b", with a leading space in its
  // reason, stays.
  HistoryIndex live_guard = index;
  recent_items_drop_live_guard(live_guard);
  EXPECT_EQ(upkeep_files_of(live_guard.recent),
            (std::vector<std::string>{"demo1", "upper", "b", "demo2", "c", "d", "e"}));

  // An empty drive set means no drive is excluded; only "d" goes, since its padded figma_preview
  // reason is trimmed before the comparison.
  HistoryIndex no_drives = index;
  recent_items_drop_artifacts_and_drives(no_drives, {});
  EXPECT_EQ(upkeep_files_of(no_drives.recent),
            (std::vector<std::string>{"demo1", "upper", "a", "b", "demo2", "c", "e"}))
      << "with no cloud-history drives only artefacts go";

  HistoryIndex cloud = index;
  // Every item on a listed drive goes, whatever its reason: "c" from drive_cloud, and "a", "b",
  // "d" and "e" from drive_local_1. Demo drives stay, because this filter does not look for them.
  recent_items_drop_artifacts_and_drives(cloud, {"drive_cloud", "drive_local_1"});
  EXPECT_EQ(upkeep_files_of(cloud.recent), (std::vector<std::string>{"demo1", "upper", "demo2"}));
}

TEST(RecentItemsCollecting, DemoDrivesAndLiveGuardAreNeverCollected) {
  const std::vector<RecentFileItem> items = {
      upkeep_item("drive_webdav_demo", "demo"),         upkeep_item("drive_webdav_1", "w1"),
      upkeep_item("Drive_WebDAV_Demo", "upper"),        upkeep_item("drive_webdav_1", "lg", "live_guard"),
      upkeep_item("drive_webdav_1 ", "spaced"),         upkeep_item("drive_webdav_1", "w2", "adobe_autorecover")};
  EXPECT_EQ(upkeep_files_of(recent_items_collect_filtered(items)),
            (std::vector<std::string>{"w1", "upper", "spaced", "w2"}));
  // The drive id must match exactly, so "spaced", whose id ends in a space, is left out. The
  // live_guard item is dropped even though its drive matches.
  EXPECT_EQ(upkeep_files_of(recent_items_of_drive(items, "drive_webdav_1")), (std::vector<std::string>{"w1", "w2"}));
  // Asking for a demo drive by its own id still yields nothing, although the list holds an item on
  // it.
  EXPECT_TRUE(recent_items_of_drive(items, "drive_webdav_demo").empty());
  EXPECT_EQ(upkeep_files_of(recent_items_of_drive(items, "Drive_WebDAV_Demo")), (std::vector<std::string>{"upper"}))
      << "another letter case is not a demo drive";
}

TEST(RecentItemsCollecting, RealSavesAndArtifactsOfABuiltList) {
  std::vector<RecentFileItem> items = {
      upkeep_item("drive_local_1", "saved.psd"),
      upkeep_item("drive_local_1", "recovered.psd", "adobe_autorecover"),
      upkeep_item("drive_webdav_1", "recovered.psd", "adobe_autorecover"),
      upkeep_item("drive_local_1", "shared.psd", "client_share_sent"),
      upkeep_item("drive_local_1", "lg.psd", "live_guard"),
      upkeep_item("drive_local_1", "x.psd.sb-11-22"),
  };
  // Removes the local autorecover item and the client_share_sent one, taking six items to four.
  // Live_guard items and artefacts pass this step.
  recent_items_retain_real_saves(items);
  // Stops the test on a wrong size, so that indexing items[1] below cannot run past the end.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].drive_id, "drive_webdav_1") << "adobe_autorecover shows on WebDAV only";
  EXPECT_EQ(upkeep_files_of(items), (std::vector<std::string>{"saved.psd", "recovered.psd", "lg.psd", "x.psd.sb-11-22"}));
  // Runs on the list already reduced above; only the .sb- temporary file is left for it to remove.
  recent_items_drop_artifacts(items);
  EXPECT_EQ(upkeep_files_of(items), (std::vector<std::string>{"saved.psd", "recovered.psd", "lg.psd"}));
}

TEST(CloudHistoryDriveIds, OnlyWebDavDrivesUsedForCloudHistory) {
  const auto drive = [](std::string id, std::string type, std::optional<std::string> usage) {
    Drive d;
    d.id = std::move(id);
    d.type = std::move(type);
    d.webdav_usage = std::move(usage);
    return d;
  };
  // Type and usage must both match, each without regard to letter case. The fourth drive has no
  // usage at all, and the local one fails on type despite its cloud_history usage.
  const std::vector<Drive> drives = {
      drive("drive_webdav_1", "webdav", "cloud_history"), drive("drive_webdav_2", "WebDAV", "Cloud_History"),
      drive("drive_webdav_3", "webdav", "protection"),    drive("drive_webdav_4", "webdav", std::nullopt),
      drive("drive_local_1", "local", "cloud_history"),
  };
  EXPECT_EQ(cloud_history_drive_ids(drives), (std::set<std::string>{"drive_webdav_1", "drive_webdav_2"}));
  EXPECT_TRUE(cloud_history_drive_ids({}).empty());
}

}  // namespace
}  // namespace kelvo::history
