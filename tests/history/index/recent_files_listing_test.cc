// The recent-files listing on a real data root: its filters, order and labels, the
// clean-up of the stored index, the back-fill of listed versions and the one-time
// removal of the Live Guard layer.
#include "history/index/recent_files_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "core/group_commit.h"
#include "core/history_root.h"
#include "drives/drive_records.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/index/history_index_file.h"
#include "history/index/retention_dropped_items.h"
#include "history/versions/save_reasons.h"
#include "settings/app_preferences.h"
#include "history/versions/version_append.h"
#include "history/versions/version_delete.h"
#include "support/recording_archive_hooks.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

RecentFileItem listed_item(std::string drive, std::string file, uint64_t ts, std::string id,
                           std::string reason = "saved") {
  RecentFileItem i;
  i.id = std::move(id);
  i.drive_id = std::move(drive);
  i.file_name = std::move(file);
  i.reason = std::move(reason);
  i.timestamp_ms = ts;
  return i;
}

std::vector<std::string> listed_ids(const std::vector<RecentFileItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// The index file's bytes, inode and modification time: what a rewrite would change.
struct IndexStamp {
  std::string bytes;
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const IndexStamp&) const = default;
};

IndexStamp listing_stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {slurp(p), st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

class RecentFilesListing : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = make_app_state(data_.path());
    archive_ = std::make_shared<testing::RecordingArchiveHooks>();
    state_->services->provide<TimelineArchiveHooks>(archive_);
  }
  // Stores an index holding `items`; `migrated` as given (true keeps the migration out).
  void store_index(std::vector<RecentFileItem> items, bool migrated = true) {
    HistoryIndex index = history_index_default(1);
    index.recent = std::move(items);
    index.live_guard_layer_migrated = migrated;
    ASSERT_TRUE(history_index_json_write(data_.path(), index).ok());
  }
  HistoryIndex stored_index() const {
    auto index = history_index_load(data_.path());
    EXPECT_TRUE(index.ok());
    return index.ok() ? *index : HistoryIndex{};
  }
  fs::path index_path() const { return data_.path() / "History/history_index.json"; }
  fs::path doc_path(const std::string& drive, const std::string& file) const {
    return *history_rel_to_abs(history_root(data_.path()), local_history_rel_path(drive, file));
  }
  void store_doc(const std::string& drive, const std::string& file, std::vector<LocalHistoryVersion> versions) {
    LocalHistory doc = new_local_history(drive, file);
    doc.versions = std::move(versions);
    ASSERT_TRUE(local_history_persist(*state_, local_history_rel_path(drive, file), doc, HistoryStoragePoolsConfig{})
                    .ok());
  }
  static LocalHistoryVersion doc_version(std::string id, uint64_t ts, std::string reason) {
    LocalHistoryVersion v;
    v.id = std::move(id);
    v.timestamp_ms = ts;
    v.reason = std::move(reason);
    return v;
  }
  std::vector<RecentFileItem> list(size_t limit, std::optional<std::string> drive = std::nullopt) {
    auto listed = history_list_recent_files_core(*state_, drive, limit);
    EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error().message);
    return listed.ok() ? *listed : std::vector<RecentFileItem>{};
  }

  testing::TempFolder data_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<testing::RecordingArchiveHooks> archive_;
};

TEST_F(RecentFilesListing, AMissingIndexFails) {
  auto listed = history_list_recent_files_core(*state_, std::nullopt, 10);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind, IoErrorKind::not_found);
}

TEST_F(RecentFilesListing, NewestFirstEqualTimesInIndexOrderCutToTheLimit) {
  store_index({listed_item("drive_local_1", "a.psd", 100, "a"), listed_item("drive_local_1", "b.psd", 300, "b"),
               listed_item("drive_local_1", "c.psd", 200, "c"), listed_item("drive_local_1", "d.psd", 300, "d"),
               listed_item("drive_local_1", "e.psd", 300, "e")});
  EXPECT_EQ(listed_ids(list(10)), (std::vector<std::string>{"b", "d", "e", "c", "a"}));
  EXPECT_EQ(listed_ids(list(2)), (std::vector<std::string>{"b", "d"}));
}

TEST_F(RecentFilesListing, LimitZeroListsAndAppendsNothing) {
  store_index({listed_item("drive_local_1", "a.psd", 100, "ev_a")});
  EXPECT_TRUE(list(0).empty());
  EXPECT_FALSE(fs::exists(doc_path("drive_local_1", "a.psd")));
  EXPECT_TRUE(archive_->indexed.empty());
}

TEST_F(RecentFilesListing, FiltersByDriveAndReason) {
  store_index({
      listed_item("drive_local_demo", "demo.psd", 10, "demo"),
      listed_item("drive_local_1", "lg.psd", 9, "lg", "live_guard"),
      listed_item("drive_local_1", "rec.psd", 8, "rec_local", "adobe_autorecover"),
      listed_item("drive_webdav_1", "rec.psd", 7, "rec_webdav", "adobe_autorecover"),
      listed_item("drive_local_1", "share.psd", 6, "share_local", "client_share_sent"),
      listed_item("drive_local_1", "a.psd", 5, "a"),
      listed_item("drive_local_10", "b.psd", 4, "b"),
  });
  struct Case {
    std::optional<std::string> drive;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, {"rec_webdav", "a", "b"}},
      {"drive_local_1", {"a"}},
      {"drive_webdav_1", {"rec_webdav"}},
      {"drive_local_demo", {}},
      {"drive_local_", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed_ids(list(50, c.drive)), c.want) << c.drive.value_or("<all>");
}

TEST_F(RecentFilesListing, LabelsAndSummariesAreShownForm) {
  struct Case {
    std::string reason, stored_label;
    std::string want;
  };
  const Case cases[] = {
      {"saved", "", std::string(save_reason_label("saved"))},
      {"auto_saved", " auto_saved ", std::string(save_reason_label("auto_saved"))},  // equals its reason
      {"saved", "manual_backup", std::string(save_reason_label("saved"))},           // another reason code
      {"saved", "  표지 완성  ", "표지 완성"},                                        // a real label, trimmed
      {"work_error_saved", "", "기타"},
  };
  std::vector<RecentFileItem> items;
  for (size_t n = 0; n < std::size(cases); ++n) {
    RecentFileItem i = listed_item("drive_webdav_1", "f" + std::to_string(n), 100 - n, "id" + std::to_string(n),
                                   cases[n].reason);
    i.reason_label = cases[n].stored_label;
    i.summary = n == 0 ? std::optional<std::string>(" saved ") : std::optional<std::string>("  새 표지 ");
    items.push_back(i);
  }
  store_index(items);
  const auto listed = list(50);
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t n = 0; n < listed.size(); ++n) EXPECT_EQ(listed[n].reason_label, cases[n].want) << n;
  EXPECT_FALSE(listed[0].summary.has_value()) << "a reason code is no summary";
  EXPECT_EQ(listed[1].summary, "새 표지");
}

TEST_F(RecentFilesListing, ArtifactsAndCloudHistoryItemsLeaveTheStoredIndex) {
  DrivesFile drives;
  Drive cloud;
  cloud.id = "drive_webdav_cloud";
  cloud.type = "webdav";
  cloud.status = "online";
  cloud.webdav_usage = "cloud_history";
  drives.drives.push_back(cloud);
  put(data_.path() / "drives.json", drives_file_to_pretty_json(drives));

  const RecentFileItem keep = listed_item("drive_local_1", "a.psd", 5, "a");
  store_index({listed_item("drive_local_1", "History/local/x/y/history.json", 9, "internal"), keep,
               listed_item("drive_local_1", "a.psd.sb-12-34", 8, "temp"),
               listed_item("drive_local_1", "Figma/frame.png", 7, "figma"),
               listed_item("drive_local_1", "b.psd", 6, "preview", " figma_preview "),
               listed_item("drive_webdav_cloud", "c.psd", 4, "cloud"),
               listed_item("drive_webdav_1", "c.psd", 3, "other_case", "Figma_Preview")});
  const auto listed = list(50);
  EXPECT_EQ(listed_ids(listed), (std::vector<std::string>{"a", "other_case"}));
  EXPECT_EQ(listed_ids(stored_index().recent), (std::vector<std::string>{"a", "other_case"}));

  // Nothing left to remove: the file is not rewritten.
  const IndexStamp before = listing_stamp_of(index_path());
  list(50);
  EXPECT_EQ(listing_stamp_of(index_path()), before);
}

TEST_F(RecentFilesListing, BackFillAddsAMissingVersionOnce) {
  store_doc("drive_local_1", "a.psd", {doc_version("ev_old", 50, "saved")});
  store_index({listed_item("drive_local_1", "a.psd", 100, "ev_new", "manual_backup"),
               listed_item("drive_local_1", "a.psd", 50, "ev_old")});
  EXPECT_EQ(listed_ids(list(10)), (std::vector<std::string>{"ev_new", "ev_old"}));

  auto doc = local_history_load(data_.path(), "drive_local_1", "a.psd");
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->versions.size(), 2u);
  const LocalHistoryVersion& added = doc->versions[0];
  EXPECT_EQ(added.id, "ev_new");
  EXPECT_EQ(added.timestamp_ms, 100u);
  EXPECT_EQ(added.reason, "manual_backup");
  EXPECT_EQ(added.branch_id, "main");
  EXPECT_EQ(added.snapshot_rel, "");
  EXPECT_EQ(added.thumb_rel, "");
  EXPECT_EQ(added.size_bytes, 0u);

  const std::string bytes = slurp(doc_path("drive_local_1", "a.psd"));
  list(10);
  EXPECT_EQ(slurp(doc_path("drive_local_1", "a.psd")), bytes);
}

// A version deleted after the listing read the index and before it filled the file's
// document (the deletion takes the version's items out of the index first) is not put
// back as a version without content; a version the index still lists is filled.
TEST_F(RecentFilesListing, AVersionDeletedBetweenTheIndexReadAndTheFillIsNotPutBack) {
  store_doc("drive_local_1", "a.psd", {doc_version("ev_kept", 60, "saved"), doc_version("ev_gone", 50, "saved")});
  store_index({listed_item("drive_local_1", "a.psd", 100, "ev_new"),
               listed_item("drive_local_1", "a.psd", 60, "ev_kept"),
               listed_item("drive_local_1", "a.psd", 50, "ev_gone")});
  bool deleted = false;
  set_recent_backfill_hook_for_testing([&] {
    if (deleted) return;
    deleted = true;
    EXPECT_TRUE(history_delete_version_core(*state_, "drive_local_1", "a.psd", "ev_gone").ok());
  });
  list(10);
  set_recent_backfill_hook_for_testing({});
  ASSERT_TRUE(deleted);

  auto doc = local_history_load(data_.path(), "drive_local_1", "a.psd");
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> ids;
  for (const auto& v : doc->versions) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ev_new", "ev_kept"})) << "the deleted version came back";
  EXPECT_EQ(listed_ids(list(10)), (std::vector<std::string>{"ev_new", "ev_kept"}));
}

// A version the index alone lists is not filled into a document that retention keeps
// full: it would take the place of a version with content (the oldest kept one) and
// be dropped and filled back in turn.
TEST_F(RecentFilesListing, ABackFillNeverTakesTheRetainedPlaceOfAVersion) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
    p.max_versions_per_file = 10;
    return true;
  }).ok());
  std::vector<LocalHistoryVersion> kept;
  std::vector<RecentFileItem> items{listed_item("drive_local_1", "a.psd", 5000, "ev_index_only")};
  for (uint64_t i = 0; i < 10; ++i) {
    kept.push_back(doc_version("n" + std::to_string(i), 1000 + i, "saved"));
    items.push_back(listed_item("drive_local_1", "a.psd", 1000 + i, "n" + std::to_string(i)));
  }
  store_doc("drive_local_1", "a.psd", kept);
  store_index(items);
  list(20);
  auto doc = local_history_load(data_.path(), "drive_local_1", "a.psd");
  ASSERT_TRUE(doc.ok());
  std::set<std::string> ids;
  for (const auto& v : doc->versions) ids.insert(v.id);
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_TRUE(ids.contains("n0")) << "the oldest kept version was dropped for a version without content";
  EXPECT_FALSE(ids.contains("ev_index_only"));
}

// The back-fill leaves only its folders' syncs to the end: each document's bytes are
// synced before the document takes its name, so a failing sync leaves the document as
// it was (whole) and the next listing fills it.
TEST_F(RecentFilesListing, ABackFilledDocumentsBytesAreSyncedBeforeItReplacesTheOld) {
  store_doc("drive_local_1", "a.psd", {doc_version("ev_old", 50, "saved")});
  store_index({listed_item("drive_local_1", "a.psd", 100, "ev_new"), listed_item("drive_local_1", "a.psd", 50, "ev_old")});
  const std::string before = slurp(doc_path("drive_local_1", "a.psd"));
  set_atomic_write_fault_for_testing(AtomicWriteFault::sync_error);
  const auto listed = list(10);
  set_atomic_write_fault_for_testing(AtomicWriteFault::none);
  EXPECT_EQ(listed_ids(listed), (std::vector<std::string>{"ev_new", "ev_old"}));
  EXPECT_EQ(slurp(doc_path("drive_local_1", "a.psd")), before);

  list(10);
  auto doc = local_history_load(data_.path(), "drive_local_1", "a.psd");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->versions.size(), 2u);
}

// An item stored before items kept their version's detail sentence takes it from the
// document the listing reads; one that has it keeps it, and an item back-filled into
// its document gives it to the version it adds.
TEST_F(RecentFilesListing, ItemsWithoutTheirVersionsDetailTakeItFromTheDocument) {
  const std::string restored = "작업 파일을 버전(ev_1)으로 복구했어요.";
  const std::string backup = "덮어쓰기 복구 전에 현재 파일을 자동 백업했어요.";
  LocalHistoryVersion with_detail = doc_version("ev_3", 300, "manual_backup");
  with_detail.risk_detail = restored;
  LocalHistoryVersion stored_backup = doc_version("ev_2", 200, "risk_checkpoint");
  stored_backup.risk_detail = backup;
  store_doc("drive_local_1", "a.psd", {with_detail, stored_backup, doc_version("ev_1", 100, "saved")});
  RecentFileItem kept = listed_item("drive_local_1", "a.psd", 200, "ev_2", "risk_checkpoint");
  kept.risk_detail = "the item's own";
  RecentFileItem missing = listed_item("drive_local_1", "b.psd", 400, "ev_b", "risk_checkpoint");
  missing.risk_detail = backup;
  store_index({listed_item("drive_local_1", "a.psd", 300, "ev_3", "manual_backup"), kept,
               listed_item("drive_local_1", "a.psd", 100, "ev_1"), missing});

  const std::vector<RecentFileItem> items = list(10);
  ASSERT_EQ(listed_ids(items), (std::vector<std::string>{"ev_b", "ev_3", "ev_2", "ev_1"}));
  EXPECT_EQ(items[1].risk_detail, restored);
  EXPECT_EQ(items[2].risk_detail, "the item's own");
  EXPECT_EQ(items[3].risk_detail, std::nullopt);
  auto doc = local_history_load(data_.path(), "drive_local_1", "b.psd");
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->versions.size(), 1u);
  EXPECT_EQ(doc->versions[0].risk_detail, backup);
}

// Several listed versions missing from one file's document, between items of another
// file and one the document already holds: the back-fill leaves each document as the
// single appends, one after the other in list order, leave it on another data root.
TEST_F(RecentFilesListing, BackFillOfManyItemsOfAFileMatchesOneAppendAfterTheOther) {
  const std::vector<RecentFileItem> items = {
      listed_item("drive_local_1", "a.psd", 400, "ev_a4", "manual_backup"), listed_item("drive_local_1", "b.psd", 350, "ev_b1"),
      listed_item("drive_local_1", "a.psd", 300, "ev_a3"), listed_item("drive_local_1", "a.psd", 200, "ev_a2"),
      listed_item("drive_local_1", "b.psd", 150, "ev_b0", "manual_backup"), listed_item("drive_local_1", "a.psd", 100, "ev_a1")};
  const std::vector<LocalHistoryVersion> stored_a = {doc_version("ev_a2", 200, "saved"), doc_version("ev_a0", 50, "saved")};
  store_doc("drive_local_1", "a.psd", stored_a);
  store_index(items);
  ASSERT_EQ(list(10).size(), items.size());

  testing::TempFolder other;
  auto one_by_one = make_app_state(other.path());
  one_by_one->services->provide<TimelineArchiveHooks>(std::make_shared<testing::RecordingArchiveHooks>());
  LocalHistory doc = new_local_history("drive_local_1", "a.psd");
  doc.versions = stored_a;
  ASSERT_TRUE(local_history_persist(*one_by_one, local_history_rel_path("drive_local_1", "a.psd"), doc,
                                    HistoryStoragePoolsConfig{})
                  .ok());
  for (const RecentFileItem& item : items) {
    ASSERT_TRUE(local_history_append_version(*one_by_one, item.drive_id, item.file_name, item.id, item.timestamp_ms,
                                             item.reason, "", std::nullopt)
                    .ok());
  }
  for (const std::string file : {"a.psd", "b.psd"}) {
    auto listed = local_history_load(data_.path(), "drive_local_1", file);
    auto expected = local_history_load(other.path(), "drive_local_1", file);
    ASSERT_TRUE(listed.ok() && expected.ok()) << file;
    EXPECT_EQ(listed->versions, expected->versions) << file;
    EXPECT_EQ(listed->versions.size(), file == "a.psd" ? 5u : 2u) << file;
  }
}

// Nothing of one call stands in for the files as the next call finds them: an item
// the index gained since is listed, and a listed version its document lost since is
// back-filled again.
// The archive hears of every back-filled file once, all in one batch after the
// appends, each with the document as it was saved and only its added versions.
TEST_F(RecentFilesListing, TheArchiveHearsOfEveryBackFilledFileAtOnce) {
  for (const char* file : {"a.psd", "b.psd", "c.psd"}) store_doc("drive_local_1", file, {doc_version("ev_old", 50, "saved")});
  archive_->synced.clear();
  archive_->changes.clear();
  store_index({listed_item("drive_local_1", "a.psd", 300, "ev_a"), listed_item("drive_local_1", "b.psd", 200, "ev_b"),
               listed_item("drive_local_1", "c.psd", 100, "ev_old")});
  list(10);
  EXPECT_EQ(archive_->batches, 1u);
  ASSERT_EQ(archive_->synced.size(), 2u) << "c held its version already";
  EXPECT_EQ(archive_->synced[0].file_name, "a.psd");
  EXPECT_EQ(archive_->synced[0].versions.size(), 2u);
  ASSERT_TRUE(archive_->changes[0].has_value());
  EXPECT_EQ(archive_->changes[0]->written_version_ids, std::vector<std::string>{"ev_a"});
  EXPECT_EQ(archive_->synced[1].file_name, "b.psd");
  EXPECT_EQ(archive_->changes[1]->written_version_ids, std::vector<std::string>{"ev_b"});
}

// An archive that notes, when it hears of a back-fill, whether the folders of the
// documents written were still to be synced.
class FoldersAtArchiveSync final : public testing::RecordingArchiveHooks {
 public:
  std::optional<bool> folders_unsynced;
  void sync_many_changes_after_history_writes(const AppState& state,
                                              const std::vector<HistoryWriteChanges>& files) override {
    if (auto* group = state.services->find<GroupCommit>()) folders_unsynced = group->pending();
    RecordingArchiveHooks::sync_many_changes_after_history_writes(state, files);
  }
};

// The back-fill's folders (the documents' renames) are synced before the archive hears
// of the files and their notes leave the ledger: a power cut after that cannot take the
// documents back to before the rows the archive holds.
TEST_F(RecentFilesListing, TheBackFilledDocumentsFoldersAreSyncedBeforeTheArchiveHearsOfThem) {
  auto archive = std::make_shared<FoldersAtArchiveSync>();
  state_->services->provide<TimelineArchiveHooks>(archive);
  store_doc("drive_local_1", "a.psd", {doc_version("ev_old", 50, "saved")});
  store_index({listed_item("drive_local_1", "a.psd", 300, "ev_a"), listed_item("drive_local_1", "a.psd", 50, "ev_old")});
  list(10);
  ASSERT_EQ(archive->batches, 1u);
  ASSERT_TRUE(archive->folders_unsynced.has_value());
  EXPECT_FALSE(*archive->folders_unsynced);
}

// An archive that records, in order, what it is told of the writes' notes.
class NotesInOrder final : public testing::RecordingArchiveHooks {
 public:
  std::vector<std::string> said;
  std::function<void()> at_batch_note;
  std::vector<bool> before_history_writes(const AppState&,
                                          std::span<const std::pair<std::string, std::string>> files) override {
    std::string line = "noted";
    for (const auto& file : files) line += " " + file.second;
    said.push_back(line);
    if (at_batch_note) at_batch_note();
    return std::vector<bool>(files.size(), true);
  }
  void before_history_write(const AppState&, std::string_view, std::string_view file_name) override {
    said.push_back("note " + std::string(file_name));
  }
  void before_noted_history_write(const AppState&, std::string_view, std::string_view file_name) override {
    said.push_back("write " + std::string(file_name));
  }
  void history_writes_not_made(const AppState&, std::span<const std::pair<std::string, std::string>> files) override {
    for (const auto& file : files) said.push_back("released " + file.second);
  }
  void history_writes_left_noted(const AppState&, std::span<const std::pair<std::string, std::string>> files) override {
    for (const auto& file : files) said.push_back("left noted " + file.second);
  }
  void sync_many_changes_after_history_writes(const AppState& state,
                                              const std::vector<HistoryWriteChanges>& files) override {
    for (const HistoryWriteChanges& file : files) said.push_back("synced " + file.doc->file_name);
    RecordingArchiveHooks::sync_many_changes_after_history_writes(state, files);
  }
};

// The back-fill notes every file it is to fill at once, before its first write (one
// ledger write where each file's write made its own); a file already whole is not
// noted, and one planned but not written after all (its version deleted meanwhile)
// has its note released at the flush, so no note is left that no sync will end.
TEST_F(RecentFilesListing, TheBackFillNotesItsFilesAtOnceAndReleasesThoseItDidNotWrite) {
  auto archive = std::make_shared<NotesInOrder>();
  state_->services->provide<TimelineArchiveHooks>(archive);
  store_doc("drive_local_1", "whole.psd", {doc_version("ev_w", 40, "saved")});
  const std::vector<RecentFileItem> all = {
      listed_item("drive_local_1", "a.psd", 300, "ev_a"), listed_item("drive_local_1", "b.psd", 200, "ev_b"),
      listed_item("drive_local_1", "gone.psd", 100, "ev_g"), listed_item("drive_local_1", "whole.psd", 40, "ev_w")};
  store_index(all);
  archive->said.clear();
  // The deletion of gone.psd's version takes its item out of the index after the
  // listing read it.
  archive->at_batch_note = [&] { store_index({all[0], all[1], all[3]}); };
  list(10);
  ASSERT_FALSE(archive->said.empty());
  EXPECT_EQ(archive->said.front(), "noted a.psd b.psd gone.psd");
  std::multiset<std::string> rest(archive->said.begin() + 1, archive->said.end());
  EXPECT_EQ(rest, (std::multiset<std::string>{"write a.psd", "write b.psd", "released gone.psd", "synced a.psd",
                                              "synced b.psd"}));
  const auto at = [&](const std::string& line) {
    return std::find(archive->said.begin(), archive->said.end(), line) - archive->said.begin();
  };
  EXPECT_LT(at("released gone.psd"), at("synced a.psd")) << "released by the flush";
  EXPECT_FALSE(fs::exists(doc_path("drive_local_1", "gone.psd")));
  EXPECT_TRUE(fs::exists(doc_path("drive_local_1", "a.psd")));

  // A listing with nothing to fill notes nothing.
  archive->at_batch_note = nullptr;
  archive->said.clear();
  list(10);
  EXPECT_TRUE(archive->said.empty());
}

// A planned file not written here whose document another writer wrote after the note
// (it found the file listed, counted nothing, relying on this note, and was killed
// before its sync) keeps the note on the ledger for the replay: only this process's
// count goes. One nobody wrote since is released as before.
TEST_F(RecentFilesListing, APlannedFileAnotherWriterWroteKeepsItsNoteAtTheFlush) {
  auto archive = std::make_shared<NotesInOrder>();
  state_->services->provide<TimelineArchiveHooks>(archive);
  const std::vector<RecentFileItem> all = {listed_item("drive_local_1", "other.psd", 300, "ev_o"),
                                           listed_item("drive_local_1", "gone.psd", 200, "ev_g")};
  store_index(all);
  archive->said.clear();
  // Both items leave the index after the listing read it (so nothing is added to
  // either); other.psd's document is written meanwhile by another writer.
  archive->at_batch_note = [&] {
    store_index({});
    store_doc("drive_local_1", "other.psd", {doc_version("ev_x", 50, "saved")});
  };
  list(10);
  ASSERT_FALSE(archive->said.empty());
  EXPECT_EQ(archive->said.front(), "noted other.psd gone.psd");
  std::multiset<std::string> rest(archive->said.begin() + 1, archive->said.end());
  // "note other.psd" is the other writer's own (its write, never synced).
  EXPECT_EQ(rest, (std::multiset<std::string>{"note other.psd", "left noted other.psd", "released gone.psd"}));
}

// A listed version the append refuses for good (retention keeps the document full of
// versions with content) is neither noted nor released on the ledger: a listing of it
// writes nothing, the first time and every time after.
TEST_F(RecentFilesListing, AVersionTheAppendRefusesForGoodIsNeverNotedOnTheLedger) {
  auto archive = std::make_shared<NotesInOrder>();
  state_->services->provide<TimelineArchiveHooks>(archive);
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
    p.max_versions_per_file = 10;
    return true;
  }).ok());
  std::vector<LocalHistoryVersion> kept;
  std::vector<RecentFileItem> items{listed_item("drive_local_1", "a.psd", 500, "ev_index_only"),
                                    listed_item("drive_local_1", "b.psd", 400, "ev_b")};
  for (uint64_t i = 0; i < 10; ++i) {
    kept.push_back(doc_version("n" + std::to_string(i), 1000 + i, "saved"));
    items.push_back(listed_item("drive_local_1", "a.psd", 1000 + i, "n" + std::to_string(i)));
  }
  store_doc("drive_local_1", "a.psd", kept);
  store_index(items);
  const auto doc_before = listing_stamp_of(doc_path("drive_local_1", "a.psd"));
  archive->said.clear();
  list(20);
  // b.psd lacks its version and gets it; a.psd is refused and never planned.
  EXPECT_EQ(archive->said, (std::vector<std::string>{"noted b.psd", "write b.psd", "synced b.psd"}));
  for (int call = 0; call < 2; ++call) {
    archive->said.clear();
    list(20);
    EXPECT_TRUE(archive->said.empty()) << "call " << call << ": " << ::testing::PrintToString(archive->said);
  }
  EXPECT_EQ(listing_stamp_of(doc_path("drive_local_1", "a.psd")), doc_before) << "a.psd's document is not written";
}

TEST_F(RecentFilesListing, TheNextCallSeesTheIndexAndDocumentsAsTheyAreNow) {
  store_index({listed_item("drive_local_1", "a.psd", 100, "ev_1")});
  ASSERT_EQ(listed_ids(list(10)), (std::vector<std::string>{"ev_1"}));
  ASSERT_TRUE(fs::exists(doc_path("drive_local_1", "a.psd")));

  store_doc("drive_local_1", "a.psd", {doc_version("ev_0", 50, "saved")});
  store_index({listed_item("drive_local_1", "a.psd", 200, "ev_2"), listed_item("drive_local_1", "a.psd", 100, "ev_1")});
  EXPECT_EQ(listed_ids(list(10)), (std::vector<std::string>{"ev_2", "ev_1"}));
  auto doc = local_history_load(data_.path(), "drive_local_1", "a.psd");
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> ids;
  for (const auto& v : doc->versions) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ev_2", "ev_1", "ev_0"}));
}

TEST_F(RecentFilesListing, TheSlotItemIsListedNeverBackFilledAndNotCounted) {
  std::vector<RecentFileItem> items = {listed_item("drive_webdav_1", "slot.psd", 100000, "live_guard_slot",
                                                   "live_guard_swap")};
  for (size_t n = 0; n <= kRecentBackfillMaxItems; ++n) {
    items.push_back(listed_item("drive_webdav_1", "f" + std::to_string(n) + ".psd", 1000 - n, "ev_" + std::to_string(n)));
  }
  store_index(items);
  const auto listed = list(1000);
  ASSERT_EQ(listed.size(), kRecentBackfillMaxItems + 2);
  EXPECT_EQ(listed[0].id, "live_guard_slot");
  EXPECT_FALSE(fs::exists(doc_path("drive_webdav_1", "slot.psd")));
  for (size_t n = 0; n < kRecentBackfillMaxItems; ++n) {
    ASSERT_TRUE(fs::exists(doc_path("drive_webdav_1", "f" + std::to_string(n) + ".psd"))) << n;
  }
  EXPECT_FALSE(fs::exists(doc_path("drive_webdav_1", "f" + std::to_string(kRecentBackfillMaxItems) + ".psd")))
      << "the 261st item is past the back-fill limit";
}

TEST_F(RecentFilesListing, MigrationWithoutLocalHistorySetsTheFlagAndDropsLiveGuardItems) {
  store_index({listed_item("drive_local_1", "a.psd", 3, "lg1", "live_guard"),
               listed_item("drive_local_1", "a.psd", 2, "ev_a"),
               listed_item("drive_local_1", "b.psd", 1, "lg2", " live_guard")},
              /*migrated=*/false);
  ASSERT_FALSE(fs::exists(history_root(data_.path()) / "local"));
  list(0);
  const HistoryIndex index = stored_index();
  EXPECT_TRUE(index.live_guard_layer_migrated);
  EXPECT_EQ(listed_ids(index.recent), (std::vector<std::string>{"ev_a", "lg2"})) << "only the exact reason goes";
}

TEST_F(RecentFilesListing, AMigratedIndexIsNotMigratedAgain) {
  store_doc("drive_local_1", "a.psd", {doc_version("lg1", 20, "live_guard"), doc_version("ev_a", 10, "saved")});
  store_index({listed_item("drive_local_1", "a.psd", 20, "lg1", "live_guard")}, /*migrated=*/true);
  const std::string doc_bytes = slurp(doc_path("drive_local_1", "a.psd"));
  EXPECT_TRUE(list(0).empty());
  EXPECT_EQ(listed_ids(stored_index().recent), (std::vector<std::string>{"lg1"}));
  EXPECT_EQ(slurp(doc_path("drive_local_1", "a.psd")), doc_bytes);
}

TEST_F(RecentFilesListing, MigrationDeletesEveryLiveGuardVersion) {
  store_doc("drive_local_1", "a.psd",
            {doc_version("lg3", 40, "live_guard"), doc_version("ev_b", 30, "saved"), doc_version("lg2", 20, "live_guard"),
             doc_version("lg1", 10, "live_guard"), doc_version("ev_a", 5, "saved")});
  store_doc("drive_local_2", "b.psd", {doc_version("ev_c", 7, "saved")});
  // The item of lg2 carries another reason: only the deletion's own index edit removes
  // it, which the migration's final write must keep.
  store_index({listed_item("drive_local_1", "a.psd", 40, "lg3", "live_guard"),
               listed_item("drive_local_1", "a.psd", 30, "ev_b"),
               listed_item("drive_local_1", "a.psd", 20, "lg2", "saved")},
              /*migrated=*/false);

  EXPECT_EQ(listed_ids(list(10)), (std::vector<std::string>{"ev_b"}));

  auto doc = local_history_load(data_.path(), "drive_local_1", "a.psd");
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> ids;
  for (const auto& v : doc->versions) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ev_b", "ev_a"}));
  EXPECT_TRUE(live_guard_version_ids(doc->versions).empty());
  const HistoryIndex index = stored_index();
  EXPECT_TRUE(index.live_guard_layer_migrated);
  EXPECT_EQ(listed_ids(index.recent), (std::vector<std::string>{"ev_b"}));
  auto other = local_history_load(data_.path(), "drive_local_2", "b.psd");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->versions.size(), 1u);
}

TEST(LiveGuardVersionIds, ExactReasonInDocumentOrder) {
  std::vector<LocalHistoryVersion> versions(5);
  const char* reasons[] = {"live_guard", "saved", " live_guard", "Live_Guard", "live_guard"};
  for (size_t n = 0; n < versions.size(); ++n) {
    versions[n].id = "v" + std::to_string(n);
    versions[n].reason = reasons[n];
  }
  EXPECT_EQ(live_guard_version_ids(versions), (std::vector<std::string>{"v0", "v4"}));
}

// After a writer's retention dropped versions: their items leave the index, but only
// the file's, and not one whose version the document holds again (put back meanwhile).
TEST_F(RecentFilesListing, DroppedVersionsLeaveTheIndexUnlessTheDocumentHoldsThemAgain) {
  store_doc("drive_local_1", "a.psd", {doc_version("kept", 300, "saved"), doc_version("readded", 200, "saved")});
  store_index({listed_item("drive_local_1", "a.psd", 300, "kept"), listed_item("drive_local_1", "a.psd", 200, "readded"),
               listed_item("drive_local_1", "a.psd", 100, "gone"), listed_item("drive_local_1", "b.psd", 100, "gone"),
               listed_item("drive_local_2", "a.psd", 100, "gone")});
  const std::vector<std::string> dropped{"readded", "gone"};
  history_index_forget_dropped_versions(*state_, "drive_local_1", "a.psd", dropped);
  EXPECT_EQ(listed_ids(stored_index().recent), (std::vector<std::string>{"kept", "readded", "gone", "gone"}));
  EXPECT_EQ(stored_index().recent[2].file_name, "b.psd");

  // Nothing left to take (the one listed item is held): the index is not written again.
  const IndexStamp before = listing_stamp_of(index_path());
  history_index_forget_dropped_versions(*state_, "drive_local_1", "a.psd", dropped);
  EXPECT_EQ(listing_stamp_of(index_path()), before);
}

}  // namespace
}  // namespace kelvo::history
