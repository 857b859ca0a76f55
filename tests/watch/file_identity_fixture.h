// A data root with one registered local drive on a real folder, real history
// documents with stored snapshots, the stable-id table, the history index and the
// open-version context, for the tests of a file's identity across renames.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "core/app_state.h"
#include "core/data_paths.h"
#include "core/history_root.h"
#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_file.h"
#include "history/location/stable_file_ids.h"
#include "history/records/history_index.h"
#include "history/records/local_history_document.h"
#include "history/versions/version_paths.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::testing {

// The manual clock starts at this time, so a test can place an event at an exact distance before
// it and then move the clock by a single millisecond.
inline constexpr int64_t kIdentityNowMs = 1'765'000'000'000;

// The history root and the drive's folder are two separate temporary folders, so a file can be
// gone from the drive while its history stays. Tests lay out the starting state on disk with these
// helpers, run the relink on state_, then read the outcome back through the program's own loaders.
class FileIdentityTest : public ::testing::Test {
 protected:
  FileIdentityTest() : state_(make_app_state(data_.path())) {
    state_->services->clock = clock_;
    Drive drive;
    drive.id = drive_;
    drive.name = "Work";
    drive.type = "local";
    drive.status = "online";
    drive.local_mount_path = work_.path().string();
    // A constructor cannot use gtest's fatal assertions, so a failed registration marks the test
    // failed and the body still runs.
    EXPECT_TRUE(drives_json_write(data_.path(), kDrivesFileRel, DrivesFile{1, {drive}}).ok());
  }

  const std::filesystem::path& root() const { return data_.path(); }

  // A file of the drive on disk.
  void put_work_file(const std::string& name, const std::string& bytes = "pixels") { put(work_.path() / name, bytes); }

  // A version of `file` whose full snapshot holds `content`, stored in the file's folder.
  history::LocalHistoryVersion stored_version(const std::string& file, const std::string& id, uint64_t ts,
                                              const std::string& content = "") const {
    history::LocalHistoryVersion v;
    v.id = id;
    v.timestamp_ms = ts;
    v.reason = "saved";
    v.snapshot_rel = history::version_snapshot_rel_path(drive_, file, id);
    // Without content the id itself serves as the bytes: "ev_1" is stored as four bytes with size
    // 4, while the content "first" gives size 5.
    v.size_bytes = content.empty() ? id.size() : content.size();
    put(stored_abs(v.snapshot_rel), content.empty() ? id : content);
    return v;
  }
  std::filesystem::path stored_abs(const std::string& rel) const {
    return *history::history_rel_to_abs(history_root(root()), rel);
  }

  // Writes the history document of `file` with `versions`.
  void write_doc(const std::string& file, std::vector<history::LocalHistoryVersion> versions) const {
    history::LocalHistory doc = history::new_local_history(drive_, file);
    doc.versions = std::move(versions);
    // Put on disk directly rather than saved through the history code, so the versions keep the
    // order given, even oldest first.
    put(*resolve_data_path(root(), history::local_history_rel_path(drive_, file)), kit::to_json_pretty(doc));
  }
  // The document of `file`, which must load.
  history::LocalHistory doc_of(const std::string& file) const {
    // On a failed load the test is marked failed and an empty document comes back, so check the
    // size before indexing the versions.
    auto doc = history::local_history_load(root(), drive_, file);
    EXPECT_TRUE(doc.ok()) << file;
    return doc.ok() ? *doc : history::LocalHistory{};
  }
  // False means only that the document did not load. To show that the files are gone too, check
  // folder_of on disk.
  bool has_doc(const std::string& file) const { return history::local_history_load(root(), drive_, file).ok(); }
  std::filesystem::path folder_of(const std::string& file) const {
    return *resolve_data_path(root(), history::local_history_dir_rel_path(drive_, file));
  }
  static std::vector<std::string> ids_of(const history::LocalHistory& doc) {
    std::vector<std::string> ids;
    for (const auto& v : doc.versions) ids.push_back(v.id);
    return ids;
  }

  std::string give_stable_id(const std::string& file) const {
    auto id = history::get_or_create_stable_file_id(root(), drive_, file);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : std::string();
  }
  std::optional<std::string> stable_id(const std::string& file) const {
    return history::stable_file_id_get(root(), drive_, file);
  }
  // The whole table as raw bytes: equal text before and after a relink shows that no entry was
  // added, moved or dropped.
  std::string stable_table_bytes() const { return slurp(root() / history::kCloudHistoryFileIdsRel); }

  // The fatal assertion leaves only this helper; the calling test goes on after a failed write.
  void write_index(const history::HistoryIndex& index) const {
    ASSERT_TRUE(history::history_index_json_write(root(), index).ok());
  }
  history::HistoryIndex stored_index() const {
    auto loaded = history::history_index_load(root());
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : history::HistoryIndex{};
  }
  // An empty drive stands for the fixture's own; naming another makes a row that a relink on this
  // drive must leave alone.
  history::RecentFileItem recent_item(const std::string& id, const std::string& file,
                                      const std::string& drive = "") const {
    history::RecentFileItem item;
    item.id = id;
    item.drive_id = drive.empty() ? drive_ : drive;
    item.file_name = file;
    item.reason = "saved";
    item.timestamp_ms = 1;
    return item;
  }

  // Both folders are declared ahead of state_, so the state is built on a folder that exists, and
  // the fixture lets go of the state before the folders are destroyed.
  TempFolder data_;
  TempFolder work_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kIdentityNowMs);
  std::string drive_ = "drive-work";
};

}  // namespace kelvo::testing
