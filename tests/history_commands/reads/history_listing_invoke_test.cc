// The listings of the local history through kelvo-invoke: a file's archived versions
// and milestones with their limits, the milestones across files, the page of a file's
// versions, the side branches, the file search and the AutoRecover orphans.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "history/documents/document_paths.h"
#include "history_commands/reads/archive_invoke_fixture.h"

namespace kelvo {
namespace {

using testing::kInvokeDayMs;

// Checks the listing commands against small, known histories placed in two ways: versions put into
// the timeline index, which the timeline lists and the file search read, and whole documents
// written to the history store, which the version page, the branches and the orphans read. Each
// test seeds its data first, then calls a command and compares ids, counts and refusals. Version
// times rise with the loop index, so the expected newest-first order follows from the numbers in
// the ids. A limit of zero is raised to one and an oversized one is cut to the command's cap.
class HistoryListingInvokeTest : public testing::ArchiveInvokeTest {
 protected:
  // Writes `doc` where the history store keeps the document of its drive id and file name.
  void write_tracked_document(const history::LocalHistory& doc) {
    const std::string rel = history::local_history_rel_path(doc.drive_id, doc.file_name);
    // The history root already stands for the "History/" folder, so those eight characters are cut
    // from the path below. Were the prefix to change, the cut would land in the wrong place, and
    // this check stops the helper first.
    ASSERT_EQ(rel.rfind("History/", 0), 0u);
    testing::put(history_root(data_root()) / rel.substr(8), kit::to_json_compact(doc));
  }
  nlohmann::json file_args(const std::string& file, nlohmann::json extra) {
    nlohmann::json all = {{"driveId", "d"}, {"fileName", file}};
    // Keys in `extra` replace the defaults of the same name.
    all.update(extra);
    return all;
  }
};

TEST_F(HistoryListingInvokeTest, FileVersionAndMilestoneListsBoundTheirLimits) {
  std::vector<history::LocalHistoryVersion> versions;
  // 2100 versions exceed the largest cap of 2000, so a capped answer can be told from a complete
  // one. They lie one second apart, which makes v2099 the newest.
  for (int i = 0; i < 2100; ++i) {
    auto v = invoke_version("v" + std::to_string(i), kInvokeDayMs + i * 1000);
    // With a title on every version, the milestone lists draw on the same 2100 rows as the version
    // list.
    v.milestone_title = "Milestone " + std::to_string(i);
    versions.push_back(std::move(v));
  }
  index_versions("d", "poster.psd", versions);

  struct Case {
    const char* command;
    nlohmann::json args;
    size_t rows;
  };
  const nlohmann::json poster = {{"driveId", "d"}, {"fileName", "poster.psd"}};
  // Works on a copy, so one case's limit or offset does not leak into the next.
  auto with = [&](nlohmann::json extra) {
    nlohmann::json all = poster;
    all.update(extra);
    return all;
  };
  // A missing or null limit takes the command's default. An offset of 2090 leaves 2100 - 2090 = 10
  // rows even though 50 are asked for. Across files the default is 500 and the cap 2000, and there
  // a blank drive id means no filter, while an unknown drive gives an empty list rather than an
  // error.
  const std::vector<Case> cases = {
      {"timeline_list_file_versions", poster, 2000},
      {"timeline_list_file_versions", with({{"limit", 0}}), 1},
      {"timeline_list_file_versions", with({{"limit", 5000}}), 2000},
      {"timeline_list_file_versions", with({{"limit", nullptr}}), 2000},
      {"timeline_list_milestones", poster, 200},
      {"timeline_list_milestones", with({{"limit", 500}}), 200},
      {"timeline_list_milestones", with({{"limit", 0}}), 1},
      {"timeline_list_milestones", with({{"offset", 2090}, {"limit", 50}}), 10},
      {"timeline_list_milestones_all", nlohmann::json::object(), 500},
      {"timeline_list_milestones_all", {{"limit", 3000}}, 2000},
      {"timeline_list_milestones_all", {{"limit", 0}, {"driveId", "   "}}, 1},
      {"timeline_list_milestones_all", {{"driveId", "elsewhere"}}, 0},
  };
  for (const Case& c : cases) {
    auto rows = invoked(c.command, c.args);
    EXPECT_EQ(rows.size(), c.rows) << c.command << " " << c.args.dump();
    // Rows read from an offset do not start at the newest version: offset 2090 would begin at v9.
    if (!rows.empty() && c.args.value("offset", 0) == 0) {
      EXPECT_EQ(rows[0]["versionId"], "v2099") << c.command << ": newest first";
    }
  }
  // Trimmed drive id and file name; a blank one, or a negative or fractional limit, refused.
  EXPECT_EQ(invoked("timeline_list_file_versions", {{"driveId", " d "}, {"fileName", "poster.psd"}, {"limit", 1}})[0]
                ["versionId"],
            "v2099");
  // A blank drive id is refused here, unlike in the listing across files, because one file cannot
  // be found without it.
  EXPECT_EQ(refusal("timeline_list_file_versions", {{"driveId", "  "}, {"fileName", "poster.psd"}}), "invalid_input");
  EXPECT_EQ(refusal("timeline_list_milestones", {{"driveId", "d"}, {"fileName", ""}}), "invalid_input");
  // Only the start of the message is compared, so the wording after the colon may differ for each
  // kind of bad value. The string "10" is refused too: digits in quotes are not converted.
  for (const nlohmann::json& bad : {nlohmann::json(-1), nlohmann::json(2.5), nlohmann::json("10")}) {
    EXPECT_EQ(refusal("timeline_list_file_versions", with({{"limit", bad}}))
                  .rfind("invalid args `limit` for command `timeline_list_file_versions`: ", 0),
              0u)
        << bad.dump();
  }
}

// The versions get falling times in the order they are named, so the expected lists read in that
// same order. Each one qualifies by a single trait: a title, a pin, the milestone flag or the
// manual backup reason.
TEST_F(HistoryListingInvokeTest, MilestonesOfAFileIncludePinsAndBackupsButAcrossFilesOnlyTitledOnes) {
  auto titled = invoke_version("titled", kInvokeDayMs + 4000);
  titled.milestone_title = "Final";
  auto pinned = invoke_version("pinned", kInvokeDayMs + 3000);
  pinned.pinned = true;
  auto flagged = invoke_version("flagged", kInvokeDayMs + 2000);
  flagged.is_milestone = true;
  auto backup = invoke_version("backup", kInvokeDayMs + 1000);
  backup.reason = "manual_backup";
  auto blank_title = invoke_version("blank-title", kInvokeDayMs + 500);
  // A title of spaces counts as no title, so this version appears in neither list.
  blank_title.milestone_title = "   ";
  index_versions("d", "poster.psd", {titled, pinned, flagged, backup, blank_title, invoke_version("plain", kInvokeDayMs)});
  // The newest version of all, on another drive: it heads the list across files and drops out once
  // that list is narrowed to drive d.
  auto other = invoke_version("other", kInvokeDayMs + 9000);
  other.milestone_title = "Cover";
  index_versions("e", "cover.psd", {other});

  EXPECT_EQ(row_ids(invoked("timeline_list_milestones", file_args("poster.psd", nlohmann::json::object()))),
            (std::vector<std::string>{"titled", "pinned", "flagged", "backup"}));
  // The offset counts milestones, not versions, and is applied before the limit: skipping "titled"
  // and taking two gives "pinned" and "flagged".
  EXPECT_EQ(row_ids(invoked("timeline_list_milestones", file_args("poster.psd", {{"offset", 1}, {"limit", 2}}))),
            (std::vector<std::string>{"pinned", "flagged"}));
  EXPECT_EQ(row_ids(invoked("timeline_list_milestones_all", nlohmann::json::object())),
            (std::vector<std::string>{"other", "titled"}));
  EXPECT_EQ(row_ids(invoked("timeline_list_milestones_all", {{"driveId", " d "}})), (std::vector<std::string>{"titled"}));
  auto row = invoked("timeline_list_file_versions", file_args("poster.psd", {{"limit", 1}}))[0];
  EXPECT_EQ(row["branchType"], "main") << "a row without a branch id";
  EXPECT_EQ(row["reasonLabel"].is_string(), true);
}

TEST_F(HistoryListingInvokeTest, VersionPageSlicesTheNewestFirstListAndKeepsTheBranchTable) {
  history::LocalHistory doc;
  doc.drive_id = "d";
  doc.file_name = "poster.psd";
  doc.active_branch_id = "main";
  // The document holds its versions oldest first, so the page has to reverse them: v249 comes
  // first and v0 last.
  for (int i = 0; i < 250; ++i) {
    auto v = invoke_version("v" + std::to_string(i), kInvokeDayMs + i * 60'000);
    v.size_bytes = 1000 + static_cast<uint64_t>(i);
    doc.versions.push_back(std::move(v));
  }
  write_tracked_document(doc);

  struct Case {
    nlohmann::json extra;
    size_t versions;
    std::string first;  // the first version's id, "" for none
    uint32_t offset;
    uint32_t limit;
    bool has_more;
  };
  // The reply repeats the limit after bounding, so 10000 comes back as 500 and 0 as 1, but the
  // offset as it was given, even past the end. Offset 200 starts at v49, since 249 - 200 = 49.
  // More rows remain when offset plus returned versions is below 250: 0 + 200 is, 249 + 1 is not.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), 200, "v249", 0, 200, true},
      {{{"offset", 200}}, 50, "v49", 200, 200, false},
      {{{"offset", 1000}}, 0, "", 1000, 200, false},
      {{{"limit", 0}}, 1, "v249", 0, 1, true},
      {{{"limit", 10000}}, 250, "v249", 0, 500, false},
      {{{"offset", 249}, {"limit", 1}}, 1, "v0", 249, 1, false},
      {{{"offset", nullptr}, {"limit", nullptr}}, 200, "v249", 0, 200, true},
  };
  for (const Case& c : cases) {
    auto page = invoked("list_local_history_versions_page", file_args("poster.psd", c.extra));
    SCOPED_TRACE(c.extra.dump());
    // Stops the test on a wrong count, so the first version is not read from an empty list.
    ASSERT_EQ(page["versions"].size(), c.versions);
    if (c.versions > 0) {
      EXPECT_EQ(page["versions"][0]["id"], c.first);
    }
    EXPECT_EQ(page["totalVersions"], 250);
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(page["limit"], c.limit);
    EXPECT_EQ(page["hasMore"], c.has_more);
    EXPECT_EQ(page["nasFallbackUsed"], false);
    EXPECT_EQ(page["driveId"], "d");
    EXPECT_EQ(page["activeBranchId"], "main");
    ASSERT_TRUE(page["branches"].is_array());
    // The document lists no branches of its own, yet the reply's table still has the main one.
    EXPECT_EQ(page["branches"][0]["branchId"], "main");
  }
  // The record's keys in their order, the stable id left out while the file has none.
  auto run = invoke("list_local_history_versions_page", file_args("poster.psd", {{"limit", 1}}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The raw output is compared because parsed JSON objects sort their keys, which would hide a
  // change in their order.
  EXPECT_EQ(run.out.rfind(R"({"v":1,"driveId":"d","fileName":"poster.psd","activeBranchId":"main","branches":[)", 0), 0u)
      << run.out.substr(0, 200);
  EXPECT_NE(run.out.find(R"(],"totalVersions":250,"offset":0,"limit":1,"hasMore":true,"nasFallbackUsed":false}
)"),
            std::string::npos);

  // A file without any history gives an empty page, not a refusal.
  auto empty = invoked("list_local_history_versions_page", file_args("never.psd", nlohmann::json::object()));
  EXPECT_EQ(empty["versions"], nlohmann::json::array());
  EXPECT_EQ(empty["totalVersions"], 0);
  EXPECT_EQ(empty["hasMore"], false);
  EXPECT_EQ(refusal("list_local_history_versions_page", {{"driveId", "   "}, {"fileName", "poster.psd"}}),
            "invalid_input");
}

TEST_F(HistoryListingInvokeTest, BranchesSearchAndOrphansAnswerWithinTheirLimits) {
  // The spaces around the name are deliberate: the replies below must show it trimmed as "Studio".
  register_drive("d", " Studio ");
  history::LocalHistory doc;
  doc.drive_id = "d";
  doc.file_name = "poster.psd";
  for (int i = 0; i < 3; ++i) {
    auto v = invoke_version("t" + std::to_string(i), kInvokeDayMs + i * 60'000);
    // A slash in the branch id has to come back unchanged in the listing.
    v.branch_id = "take/" + std::to_string(i);
    doc.versions.push_back(v);
    history::LocalHistoryBranch b;
    b.branch_id = *v.branch_id;
    b.branch_type = "take";
    // The listing orders branches by the time of their head version, so take/2, whose head t2 is
    // the latest, comes first.
    b.head_version_id = v.id;
    doc.branches.push_back(b);
  }
  auto orphan_old = invoke_version("o-old", kInvokeDayMs);
  orphan_old.reason = "adobe_autorecover_orphan";
  auto orphan_new = invoke_version("o-new", kInvokeDayMs + 500'000);
  orphan_new.reason = "adobe_autorecover_orphan";
  doc.versions.push_back(orphan_old);
  doc.versions.push_back(orphan_new);
  write_tracked_document(doc);
  history::LocalHistory internal;
  internal.drive_id = "d";
  internal.file_name = "History/local/x/history.json";
  // Later than both real orphans, so it would lead the list if documents under the program's own
  // storage path were not skipped.
  auto hidden = invoke_version("hidden", kInvokeDayMs + 900'000);
  hidden.reason = "adobe_autorecover_orphan";
  internal.versions = {hidden};
  write_document("d", "internal", internal);

  auto branches = invoked("list_all_local_branches", nlohmann::json::object());
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_EQ(branches[0]["branchId"], "take/2") << "newest head first";
  EXPECT_EQ(branches[0]["driveName"], "Studio");
  EXPECT_EQ(invoked("list_all_local_branches", {{"limit", 0}}).size(), 1u);
  EXPECT_EQ(refusal("list_all_local_branches", {{"limit", -1}})
                .rfind("invalid args `limit` for command `list_all_local_branches`: ", 0),
            0u);

  // A blank query matches nothing rather than everything, and is not an error.
  EXPECT_EQ(invoked("search_history_files", {{"query", "   "}}),
            nlohmann::json::parse(R"({"hits":[],"hasMore":false})"));
  index_versions("d", "poster.psd", {invoke_version("a1", kInvokeDayMs)});
  index_versions("d", "poster-2.psd", {invoke_version("a2", kInvokeDayMs + 1)});
  // The query is trimmed and the zero limit raised to one, so one of the two matching files is
  // returned and the reply says that more remain.
  auto hits = invoked("search_history_files", {{"query", " poster "}, {"limit", 0}});
  ASSERT_EQ(hits["hits"].size(), 1u);
  EXPECT_EQ(hits["hasMore"], true);
  EXPECT_EQ(invoked("search_history_files", {{"query", "poster"}, {"limit", 500}})["hits"].size(), 2u);
  // Leaving the key out is refused, unlike sending it blank.
  EXPECT_EQ(refusal("search_history_files", nlohmann::json::object()),
            "invalid args `query` for command `search_history_files`: command search_history_files missing "
            "required key query");

  auto orphans = invoked("list_adobe_autorecover_orphan_versions", nlohmann::json::object());
  EXPECT_EQ(row_ids(orphans), (std::vector<std::string>{"o-new", "o-old"}))
      << "newest first, the program's own storage paths passed over";
  EXPECT_EQ(orphans[0]["driveName"], "Studio");
  EXPECT_EQ(orphans[0]["reason"], "adobe_autorecover_orphan");
  // The one orphan that fits is the newest, so the sorting comes before the cut.
  EXPECT_EQ(row_ids(invoked("list_adobe_autorecover_orphan_versions", {{"limit", 0}})),
            (std::vector<std::string>{"o-new"}));
}

}  // namespace
}  // namespace kelvo
