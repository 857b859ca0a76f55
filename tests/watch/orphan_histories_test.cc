// Listing the histories of a drive whose file is gone, on a real data root.
#include "watch/orphan_histories.h"

#include <gtest/gtest.h>

#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "watch/file_identity_fixture.h"

namespace kelvo::watch {
namespace {

using testing::put;

class OrphanListingTest : public testing::FileIdentityTest {
 protected:
  std::vector<OrphanFileHistory> orphans(uint32_t limit, std::optional<std::string_view> excluded = std::nullopt) {
    auto listed = file_identity_orphan_candidates(*state_, *DriveId::from_arg(drive_), limit, excluded);
    EXPECT_TRUE(listed.ok());
    return listed.ok() ? *listed : std::vector<OrphanFileHistory>{};
  }
  static std::vector<std::string> names_of(const std::vector<OrphanFileHistory>& rows) {
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.file_name);
    return names;
  }
};

TEST_F(OrphanListingTest, OnlyHistoriesOfThisDriveWithVersionsAndNoFileAreListedNewestFirst) {
  write_doc("gone/old.psd", {stored_version("gone/old.psd", "ev_1", 100)});
  write_doc("newest.psd", {stored_version("newest.psd", "ev_2", 50), stored_version("newest.psd", "ev_3", 300)});
  write_doc("middle.psd", {stored_version("middle.psd", "ev_4", 200)});
  const std::string id = give_stable_id("middle.psd");
  write_doc("still-here.psd", {stored_version("still-here.psd", "ev_5", 900)});
  put_work_file("still-here.psd");
  write_doc("empty.psd", {});
  write_doc("excluded.psd", {stored_version("excluded.psd", "ev_6", 800)});
  // A document of another drive lying in this drive's folder, and one that cannot be read.
  history::LocalHistory stranger = history::new_local_history("drive-other", "stranger.psd");
  stranger.versions = {stored_version("stranger.psd", "ev_7", 700)};
  put(*resolve_data_path(root(), history::local_history_rel_path(drive_, "stranger.psd")), kit::to_json_pretty(stranger));
  put(*resolve_data_path(root(), history::local_history_rel_path(drive_, "broken.psd")), "{ broken");

  const auto rows = orphans(100, "excluded.psd");

  EXPECT_EQ(names_of(rows), (std::vector<std::string>{"newest.psd", "middle.psd", "gone/old.psd"}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].version_count, 2u);
  EXPECT_EQ(rows[0].latest_timestamp_ms, 300u);
  EXPECT_EQ(rows[0].stable_file_id, std::nullopt);
  EXPECT_EQ(rows[1].stable_file_id, id);
  EXPECT_EQ(names_of(orphans(0)), std::vector<std::string>{"excluded.psd"});
  EXPECT_EQ(orphans(2).size(), 2u);
}

// The histories of files still there are told apart without parsing them; a folder whose
// name does not say which file its document is of, or whose journal names another, is
// read as before.
TEST_F(OrphanListingTest, HistoriesOfFilesStillThereAreNotParsed) {
  for (const std::string name : {"here.psd", "folder/here too.psd", "shared.psd", "journaled.psd"}) {
    write_doc(name, {stored_version(name, "ev_" + std::to_string(name.size()), 100)});
    put_work_file(name);
  }
  // The folder of shared.psd (whose file is there) holds another file's document, as an
  // older build's shared folder could: that file is gone, so it is an orphan.
  history::LocalHistory other = history::new_local_history(drive_, "gone/other.psd");
  other.versions = {stored_version("gone/other.psd", "ev_9", 500)};
  put(*resolve_data_path(root(), history::local_history_rel_path(drive_, "shared.psd")), kit::to_json_pretty(other));
  // A journal beside journaled.psd's document naming another file: the document is loaded.
  const auto journaled = *resolve_data_path(root(), history::local_history_rel_path(drive_, "journaled.psd"));
  put(history::history_journal_path(journaled), "{\"head\":{\"v\":1,\"fileName\":\"elsewhere.psd\"}}\n");
  // A gone file's history is loaded, to be listed.
  write_doc("gone.psd", {stored_version("gone.psd", "ev_8", 300)});

  const uint64_t parses_before = history::local_history_parses_on_this_thread();
  const auto rows = orphans(100);
  EXPECT_EQ(history::local_history_parses_on_this_thread() - parses_before, 3u);  // shared, journaled, gone
  EXPECT_EQ(names_of(rows), (std::vector<std::string>{"gone/other.psd", "gone.psd"}));
}

// The capture's question (is there exactly one?) is answered by the second orphan found,
// whatever else the drive holds.
TEST_F(OrphanListingTest, TheSoleOrphanLookEndsAtTheSecondFound) {
  const auto drive = *DriveId::from_arg(drive_);
  EXPECT_EQ(*file_identity_sole_orphan(*state_, drive), std::nullopt);
  write_doc("first.psd", {stored_version("first.psd", "ev_1", 100)});
  auto sole = file_identity_sole_orphan(*state_, drive);
  ASSERT_TRUE(sole.ok() && sole->has_value());
  EXPECT_EQ((*sole)->file_name, "first.psd");
  EXPECT_EQ(*file_identity_sole_orphan(*state_, drive, "first.psd"), std::nullopt);
  for (int i = 0; i < 5; ++i) {
    const std::string name = "gone" + std::to_string(i) + ".psd";
    write_doc(name, {stored_version(name, "ev_g" + std::to_string(i), 200 + i)});
  }
  const uint64_t parses_before = history::local_history_parses_on_this_thread();
  EXPECT_EQ(*file_identity_sole_orphan(*state_, drive), std::nullopt);
  EXPECT_EQ(history::local_history_parses_on_this_thread() - parses_before, 2u);
}

TEST_F(OrphanListingTest, TheListingIsCutAtFiveHundred) {
  for (int i = 0; i < 501; ++i) {
    const std::string name = "f" + std::to_string(i) + ".psd";
    history::LocalHistory doc = history::new_local_history(drive_, name);
    history::LocalHistoryVersion v;
    v.id = "ev_" + std::to_string(i);
    v.timestamp_ms = 1000 + i;
    doc.versions = {v};
    put(*resolve_data_path(root(), history::local_history_rel_path(drive_, name)), kit::to_json_pretty(doc));
  }
  const auto rows = orphans(1000);
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front().file_name, "f500.psd");
  EXPECT_EQ(rows.back().file_name, "f1.psd");
}

TEST_F(OrphanListingTest, ADriveWithoutHistoriesHasNoOrphans) {
  auto listed = file_identity_orphan_candidates(*state_, *DriveId::from_arg("drive-none"), 10);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace kelvo::watch
