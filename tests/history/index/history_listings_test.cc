// The listings across history documents on real documents in the history root and a
// secondary pool: every side branch of every file, and one file's summary.
#include "history/index/history_listings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "drives/drive_records.h"
#include "history/documents/document_paths.h"
#include "history/location/stable_file_ids.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using history::LocalHistory;
using history::LocalHistoryBranch;
using history::LocalHistoryBranchRow;

// Each test writes documents and drive records to disk and then calls a listing, so what it checks
// has been read back from real files. Helpers here build the records and write them; none keeps
// state of its own, so a later write is what the next listing call sees.
class HistoryListingsTest : public StoredVersionsTest {
 protected:
  // Writes `doc` as its file's history document under the history root of `root`.
  void put_doc(const LocalHistory& doc, const fs::path& root) const {
    // The path comes from the document's own drive and file name. Putting the same pair again
    // under one root replaces the document, while another root gives that file a second copy.
    put(in_root(root, history::local_history_rel_path(doc.drive_id, doc.file_name)), kit::to_json_pretty(doc));
  }
  void put_doc(const LocalHistory& doc) const { put_doc(doc, primary()); }

  LocalHistory listing_doc(const std::string& drive, const std::string& file) const {
    return history::new_local_history(drive, file);
  }
  history::LocalHistoryVersion on_branch(const std::string& id, uint64_t ts, const std::string& branch) const {
    history::LocalHistoryVersion v = bare_version(id, ts);
    v.branch_id = branch;
    return v;
  }
  void register_drives(std::vector<Drive> drives) const {
    // The whole drives file is written each time, so a second call replaces the drives of the
    // first. A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_TRUE(drives_json_write(data_.path(), kDrivesFileRel, DrivesFile{1, std::move(drives)}).ok());
  }
  static Drive listing_drive(const std::string& id, const std::string& name, const std::string& type = "local") {
    Drive d;
    d.id = id;
    d.name = name;
    d.type = type;
    d.status = "online";
    if (type == "webdav") d.server_url = "https://dav.example.test/";
    return d;
  }
  std::vector<LocalHistoryBranchRow> branches(uint32_t limit) const {
    auto rows = history::list_all_local_branches(data_.path(), limit);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
    // A failed listing is recorded as a test failure and turned into an empty list, so callers can
    // compare rows without reading the value of a failed result.
    return rows.ok() ? *rows : std::vector<LocalHistoryBranchRow>{};
  }
  static std::vector<std::string> ids_of(const std::vector<LocalHistoryBranchRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.branch_id);
    return out;
  }
};

TEST_F(HistoryListingsTest, BranchesNewestHeadFirstWithinTheLimit) {
  LocalHistory doc = listing_doc("drive_1", "a.psd");
  // Collected in branch-id order (the normalised table's): a-old, b-new, c-mid, x-mid.
  doc.versions = {on_branch("v10", 10000, "take/a-old"), on_branch("v30", 30000, "take/b-new"),
                  on_branch("v20", 20000, "take/c-mid"), on_branch("v20b", 20000, "x-mid")};
  // No head version is given for these branches, so each head is the branch's newest version and
  // its time is the sort key: 10000, 30000, 20000 and 20000.
  doc.branches = {{"take/a-old", "take"}, {"take/b-new", "take"}, {"take/c-mid", "take"}, {"x-mid", ""}};
  put_doc(doc);

  // The branches take/c-mid and x-mid tie at 20000 and keep the order they were collected in.
  EXPECT_EQ(ids_of(branches(500)), (std::vector<std::string>{"take/b-new", "take/c-mid", "x-mid", "take/a-old"}));
  // Collecting stops at the limit; what was collected is then ordered.
  EXPECT_EQ(ids_of(branches(2)), (std::vector<std::string>{"take/b-new", "take/a-old"}));
  // A limit of 0 works as 1. Only the first branch collected is returned, which is take/a-old
  // although its head is the oldest; in the same way limit 2 misses take/c-mid, which is newer
  // than take/a-old.
  EXPECT_EQ(ids_of(branches(0)), (std::vector<std::string>{"take/a-old"}));

  LocalHistory many = listing_doc("drive_1", "many.psd");
  // The head "h" matches no version but is still needed, because a branch with neither versions
  // nor a head makes no row.
  for (int i = 0; i < 2005; ++i) many.branches.push_back({"take/" + std::to_string(i), "take", {}, "h"});
  put_doc(many);
  // The requested 5000 is cut to the listing's own maximum. The two documents offer 4 + 2005 =
  // 2009 rows, so raising the maximum above 2009 means adding branches here.
  EXPECT_EQ(branches(5000).size(), history::kBranchListingMax);
}

TEST_F(HistoryListingsTest, WhichBranchesMakeRowsAndWhatTheyHold) {
  // Drive names are trimmed in the rows: the first becomes "Studio", and the second, being blank,
  // becomes no name at all.
  register_drives({listing_drive("drive_named", "  Studio  "), listing_drive("drive_blank", "   ")});
  LocalHistory main_only = listing_doc("drive_named", "main.psd");
  main_only.versions = {bare_version("m1", 1000)};
  // The main branch is recognised despite the spaces and capitals, so this document adds no row.
  main_only.branches = {{" MAIN ", "main"}};
  put_doc(main_only);

  LocalHistory doc = listing_doc("drive_named", "b.psd");
  // The version on feat is newer than the one on take/same, so leaving that branch out depends on
  // its type and not on its age.
  doc.versions = {on_branch("t1", 5000, "take/new"), on_branch("t2", 9000, "take/new"),
                  on_branch("s1", 7000, "take/same"), on_branch("f1", 8000, "feat")};
  // The values run branch id, type, base version, head version and title. Spaces around ids and
  // titles are put in on purpose, to be trimmed in the rows.
  doc.branches = {
      {"feat", "feature", {}, "f1"},                                 // not a take nor an experiment
      {"take/empty", "", {}, " ghost ", "  "},                       // no versions, head matches none
      {" take/new ", "take", {}, {}, "  New take  "},                // head from its newest version
      {"take/same", "take", " s1 ", "s1"},                           // base = head: pending
      {"take/nohead", "take"},                                       // no head at all: no row
  };
  put_doc(doc);
  LocalHistory other = listing_doc("drive_blank", "c.psd");
  other.branches = {{"exp", "experiment", {}, "x"}};
  put_doc(other);
  LocalHistory unknown = listing_doc("drive_unknown", "d.psd");
  unknown.branches = {{"exp2", "", {}, "y"}};
  put_doc(unknown);
  // A document that cannot be parsed is passed over: the listing still succeeds with the rows of
  // the others.
  put(in_root(primary(), history::local_history_rel_path("drive_named", "broken.psd")), "{ not a document");

  std::vector<LocalHistoryBranchRow> rows = branches(500);
  std::map<std::string, LocalHistoryBranchRow> by_id;
  // A repeated key would overwrite its earlier row here without notice, which is why the count
  // below is taken from the list and not from this map.
  for (const auto& r : rows) by_id[r.drive_id + ":" + r.branch_id] = r;
  // Three rows come from b.psd (take/empty, take/new, take/same) and one each from c.psd and
  // d.psd.
  ASSERT_EQ(rows.size(), 5u) << kit::to_json_compact(rows);

  const LocalHistoryBranchRow& empty = by_id.at("drive_named:take/empty");
  // The stored type is blank, so it is taken from the id: the "take/" prefix gives a take. The
  // blank type of exp2, which has no such prefix, becomes an experiment.
  EXPECT_EQ(empty.branch_type, "take");
  EXPECT_EQ(empty.head_version_id, "ghost");
  // The head id is kept although no version has it; with no version to give a time, the time is 0
  // and the row sorts last.
  EXPECT_EQ(empty.head_timestamp_ms, 0u);
  EXPECT_EQ(empty.version_count, 0u);
  // A branch without versions is pending.
  EXPECT_TRUE(empty.pending);
  EXPECT_EQ(empty.title, std::nullopt);
  EXPECT_EQ(empty.drive_name, "Studio");
  EXPECT_EQ(empty.file_name, "b.psd");

  const LocalHistoryBranchRow& fresh = by_id.at("drive_named:take/new");
  // The branch was stored as " take/new " and its versions name "take/new"; they match only after
  // trimming. Of t1 at 5000 and t2 at 9000, the newer is the head.
  EXPECT_EQ(fresh.head_version_id, "t2");
  EXPECT_EQ(fresh.head_timestamp_ms, 9000u);
  EXPECT_EQ(fresh.version_count, 2u);
  EXPECT_FALSE(fresh.pending);
  EXPECT_EQ(fresh.title, "New take");

  const LocalHistoryBranchRow& same = by_id.at("drive_named:take/same");
  // The base " s1 " equals the head once trimmed. Having a version of its own does not stop the
  // branch from being pending.
  EXPECT_TRUE(same.pending);
  EXPECT_EQ(same.version_count, 1u);
  EXPECT_EQ(same.head_timestamp_ms, 7000u);

  EXPECT_EQ(by_id.at("drive_blank:exp").drive_name, std::nullopt);
  EXPECT_EQ(by_id.at("drive_unknown:exp2").drive_name, std::nullopt);
  EXPECT_EQ(by_id.at("drive_unknown:exp2").branch_type, "experiment");
  for (const auto& r : rows) EXPECT_FALSE(r.active) << r.branch_id;
  // Its head time of 9000 beats 7000 for take/same and 0 for the three rows whose head matches no
  // version.
  EXPECT_EQ(rows.front().branch_id, "take/new");
}

TEST_F(HistoryListingsTest, EachPoolsCopyContributesItsRows) {
  LocalHistory doc = listing_doc("drive_1", "a.psd");
  doc.branches = {{"take/one", "take", {}, "h1"}};
  put_doc(doc);
  doc.branches = {{"take/one", "take", {}, "h2"}};
  // Only the head differs between the two copies, so the rows show which copy each came from.
  put_doc(doc, pool());
  std::vector<std::string> heads;
  for (const auto& r : branches(10)) heads.push_back(r.head_version_id);
  // Neither head matches a version, so both times are 0 and tie. Sorting keeps the test from
  // depending on which root is visited first.
  std::sort(heads.begin(), heads.end());
  EXPECT_EQ(heads, (std::vector<std::string>{"h1", "h2"}));
}

TEST_F(HistoryListingsTest, AutoRecoverOrphansOncePerVersionNewestFirstWithDriveNameAndStableId) {
  register_drives({listing_drive("drive_1", "  Studio ")});
  ASSERT_TRUE(history::set_stable_file_id(data_.path(), "drive_1", "a.psd", "stable-a").ok());
  auto orphan = [&](const std::string& id, uint64_t ts) {
    history::LocalHistoryVersion v = on_branch(id, ts, "take/x");
    v.reason = "adobe_autorecover_orphan";
    // A blank detail must come out as no detail, checked on the first row below.
    v.risk_detail = "   ";
    return v;
  };
  LocalHistory doc = listing_doc("drive_1", "a.psd");
  // The saved version is the newest in the document, so it would lead the list if the reason were
  // not checked.
  doc.versions = {orphan("o1", 10000), bare_version("saved", 40000), orphan("o3", 30000)};
  doc.branches = {{"take/x", "take"}};
  put_doc(doc);
  doc.versions = {orphan("o1", 10000), orphan("o2", 20000)};  // o1 again, in the pool's copy
  put_doc(doc, pool());
  // This orphan is the newest of all at 90000, yet its file under figma/ keeps it out of the list.
  LocalHistory figma = listing_doc("drive_1", "figma/frames/cover.png");
  figma.versions = {orphan("f1", 90000)};
  put_doc(figma);
  LocalHistory other = listing_doc("drive_2", "b.psd");
  other.versions = {orphan("b1", 5000)};
  put_doc(other);

  auto rows = history::list_adobe_autorecover_orphan_versions(data_.path(), 10);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.version_id);
  // The times are 30000, 20000, 10000 and 5000. Version o2 exists only in the pool's copy, and o1,
  // held by both copies, appears once.
  EXPECT_EQ(ids, (std::vector<std::string>{"o3", "o2", "o1", "b1"}));
  const auto& top = rows->front();
  EXPECT_EQ(top.drive_name, std::optional<std::string>("Studio"));
  EXPECT_EQ(top.stable_file_id, std::optional<std::string>("stable-a"));
  EXPECT_EQ(top.branch_type, std::optional<std::string>("take"));
  EXPECT_EQ(top.risk_detail, std::nullopt);
  EXPECT_FALSE(top.reason_label.empty());
  EXPECT_EQ(rows->back().drive_name, std::nullopt) << "an unregistered drive";
  EXPECT_EQ(rows->back().stable_file_id, std::nullopt);

  // A limit of 0 works as 1, and a limit above the number of orphans returns all four.
  for (auto [limit, count] : {std::pair<uint32_t, size_t>{0, 1}, {2, 2}, {1000, 4}}) {
    auto bounded = history::list_adobe_autorecover_orphan_versions(data_.path(), limit);
    ASSERT_TRUE(bounded.ok());
    EXPECT_EQ(bounded->size(), count) << limit;
  }
}

TEST_F(HistoryListingsTest, WhetherAnyAutoRecoverOrphanExists) {
  EXPECT_FALSE(history::adobe_autorecover_orphans_exist(data_.path())) << "nothing yet";
  LocalHistory tied = listing_doc("drive_1", "a.psd");
  tied.versions = {bare_version("s1", 1000), bare_version("r1", 2000)};
  tied.versions[1].reason = "adobe_autorecover";  // tied to the opened document: no orphan
  put_doc(tied);
  // A broken document neither counts as an orphan nor hides the answer for the rest.
  put(in_root(primary(), history::local_history_rel_path("drive_1", "broken.psd")), "{ not json");
  EXPECT_FALSE(history::adobe_autorecover_orphans_exist(data_.path()));

  // Found in a pool's copy too, and in a document of the program's own paths.
  for (const fs::path& root : {pool(), primary()}) {
    // Unlike the orphan listing, which leaves out files under figma/, this check counts them.
    LocalHistory orphaned = listing_doc("drive_1", root == pool() ? "b.psd" : "figma/frames/cover.png");
    orphaned.versions = {bare_version("o1", 3000)};
    orphaned.versions[0].reason = "adobe_autorecover_orphan";
    put_doc(orphaned, root);
    EXPECT_TRUE(history::adobe_autorecover_orphans_exist(data_.path())) << root;
    fs::remove(in_root(root, history::local_history_rel_path(orphaned.drive_id, orphaned.file_name)));
    // The answer returns to false once the document is gone, so it follows the files as they are
    // now, and the next pass starts without an orphan.
    EXPECT_FALSE(history::adobe_autorecover_orphans_exist(data_.path())) << root;
  }
}

TEST_F(HistoryListingsTest, AnUnlistableDriveFolderFailsTheListing) {
  LocalHistory doc = listing_doc("drive_1", "a.psd");
  doc.branches = {{"take/one", "take", {}, "h1"}};
  put_doc(doc);
  // The document lies in its file's folder, which lies in the drive's folder, hence two steps up.
  const fs::path drive_folder = in_root(primary(), history::local_history_rel_path("drive_1", "a.psd"))
                                    .parent_path()
                                    .parent_path();
  fs::permissions(drive_folder, fs::perms::none);
  // A privileged user such as root can read the folder whatever its mode, and the failure under
  // test would then not occur.
  if (::access(drive_folder.c_str(), R_OK) == 0) GTEST_SKIP() << "permissions are not enforced here";
  auto rows = history::list_all_local_branches(data_.path(), 10);
  // Access is given back before the checks, because a failing ASSERT leaves the test at once and
  // the folder would stay unreadable.
  fs::permissions(drive_folder, fs::perms::owner_all);
  // A broken document is skipped, but a folder that cannot be listed fails the whole call, so the
  // caller does not mistake a partial list for a full one.
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(io_error_code(rows.error()), "permission_denied");
}

TEST_F(HistoryListingsTest, SummaryCountsEveryRestorableVersion) {
  auto pinned = [&](history::LocalHistoryVersion v) {
    v.pinned = true;
    return v;
  };
  put_doc(doc_of({pinned(full_version("v1", 50000, "one")), pinned(full_version("v2", 40000, "two")),
                  pinned(bare_version("v3", 30000)), full_version("v4", 20000, "four"),
                  full_version("v5", 10000, "five")}));
  auto summary = history::local_history_file_summary(*state_, drive_, file_);
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(summary->version_count, 5u);
  // The four full versions count. The bare v3 does not, as being pinned does not make a version
  // restorable.
  EXPECT_EQ(summary->restorable_count, 4u);
  EXPECT_TRUE(summary->has_pinned);
  EXPECT_FALSE(summary->has_note);
  EXPECT_EQ(summary->drive_id, drive_);
  EXPECT_EQ(summary->file_name, file_);

  // The newest version is pinned, noted and stored: the others still count.
  history::LocalHistoryVersion newest = pinned(full_version("v6", 60000, "six"));
  newest.note = "final";
  history::LocalHistoryVersion cloud = bare_version("v7", 5000);
  // A cloud version id alone makes a bare version restorable, so v6, v4, v5 and v7 count and v8
  // does not.
  cloud.cloud_version_id = "cv_7";
  put_doc(doc_of({newest, full_version("v4", 20000, "four"), full_version("v5", 10000, "five"), cloud,
                  bare_version("v8", 1000)}));
  // The same state object is used again, so the summary has to reflect the replaced document and
  // not the first one.
  summary = history::local_history_file_summary(*state_, drive_, file_);
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(summary->restorable_count, 4u);
  EXPECT_TRUE(summary->has_pinned);
  EXPECT_TRUE(summary->has_note);
}

TEST_F(HistoryListingsTest, OnAWebdavDriveASizedVersionIsRestorable) {
  struct Case {
    const char* label;
    uint64_t size;
    const char* source;  // nullptr: none stored
    const char* cloud_id;
    bool webdav;
    uint32_t restorable;
  };
  // On a WebDAV drive a size above 0 is enough unless the source is the cloud, and a missing
  // source is accepted. On a local drive size alone is not enough. A cloud id counts even at size
  // 0, but a blank one is treated as none.
  const Case cases[] = {
      {"sized, local source", 10, "local", nullptr, true, 1},
      {"sized, no source", 10, nullptr, nullptr, true, 1},
      {"empty", 0, "local", nullptr, true, 0},
      {"from the cloud", 10, "cloud", nullptr, true, 0},
      {"blank cloud id", 10, "local", "  ", false, 0},
      {"cloud id", 0, "cloud", "cv_1", false, 1},
      {"local drive", 10, "local", nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same drive id is registered anew on each pass with its type switched as needed, so the
    // summary must use the drive's current type.
    register_drives({listing_drive(drive_, "Drive", c.webdav ? "webdav" : "local")});
    history::LocalHistoryVersion v = bare_version("v1", 1000);
    v.size_bytes = c.size;
    // A null entry leaves the field as the bare version has it, which keeps "not stored" distinct
    // from a stored blank.
    if (c.source) v.source = std::string(c.source);
    if (c.cloud_id) v.cloud_version_id = std::string(c.cloud_id);
    put_doc(doc_of({v}));
    auto summary = history::local_history_file_summary(*state_, drive_, file_);
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(summary->restorable_count, c.restorable);
  }
}

}  // namespace
}  // namespace kelvo::testing
