// A history document against its one size limit on real folders: a history recorded
// without a version cap past the write limit is saved within it (the oldest
// unprotected versions pruned) and loads after every save, never set aside, every
// protected version kept; a save that only protected versions would keep over the
// limit fails and leaves the stored document; a document an older build wrote past the
// write limit is read.
#include "history/documents/document_size_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "core/data_paths.h"
#include "history/documents/document_fit.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/versions/version_protection.h"
#include "support/recording_archive_hooks.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

class DocumentSizeLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = make_app_state(data_.path());
    state_->services->provide<TimelineArchiveHooks>(std::make_shared<testing::RecordingArchiveHooks>());
  }
  void TearDown() override { local_history_set_write_max_bytes_for_testing(0); }

  std::string rel() const { return local_history_rel_path(drive_, file_); }
  fs::path doc_path() const { return *resolve_data_path(data_.path(), rel()); }
  // The names in the document's folder that are not history.json (a set-aside copy).
  std::vector<std::string> others_in_folder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(doc_path().parent_path())) {
      if (entry.path().filename() != "history.json") names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // The n-th version recorded: each names the one before as its parent; every 25th
  // carries a note and is protected.
  static LocalHistoryVersion recorded(size_t n) {
    LocalHistoryVersion v;
    v.id = "v" + std::to_string(n);
    v.timestamp_ms = 1000000 + n * 1000;
    v.reason = "saved";
    if (n > 0) v.parent_ids = {"v" + std::to_string(n - 1)};
    if (n % 25 == 0) v.note = "kept " + std::to_string(n);
    return v;
  }

  testing::TempFolder data_;
  std::shared_ptr<AppState> state_;
  const HistoryStoragePoolsConfig config_{};
  const std::string drive_ = "drive_1";
  const std::string file_ = "art/poster.psd";
};

TEST_F(DocumentSizeLimit, AHistoryWithoutACapStaysWithinTheLimitAndAlwaysLoads) {
  constexpr uint64_t kLimit = 64 * 1024;
  local_history_set_write_max_bytes_for_testing(kLimit);
  LocalHistory doc = new_local_history(drive_, file_);
  std::set<std::string> protected_ids;
  size_t next = 0;
  bool pruned = false;
  for (int step = 0; step < 30; ++step) {
    // As a capture does: the stored document loaded, versions added, saved.
    for (int i = 0; i < 40; ++i, ++next) {
      LocalHistoryVersion v = recorded(next);
      if (version_is_protected(v)) protected_ids.insert(v.id);
      doc.versions.insert(doc.versions.begin(), std::move(v));
    }
    ASSERT_TRUE(local_history_persist(*state_, rel(), doc, config_).ok()) << "step " << step;
    EXPECT_LE(fs::file_size(doc_path()), kLimit) << "step " << step;
    auto loaded = local_history_load(data_.path(), drive_, file_);
    ASSERT_TRUE(loaded.ok()) << "step " << step << ": " << loaded.error().message;
    EXPECT_TRUE(others_in_folder().empty()) << "step " << step << ": nothing set aside";
    std::set<std::string> ids;
    for (const LocalHistoryVersion& v : loaded->versions) ids.insert(v.id);
    for (const std::string& id : protected_ids) EXPECT_TRUE(ids.contains(id)) << "step " << step << ": " << id;
    EXPECT_TRUE(ids.contains("v" + std::to_string(next - 1))) << "the newest version stays";
    EXPECT_EQ(local_history_validate_parent_graph(loaded->versions), std::nullopt);
    if (loaded->versions.size() < next) pruned = true;
    doc = std::move(loaded).value();
  }
  EXPECT_TRUE(pruned) << "the history passed the limit";
  // The oldest unprotected versions went first.
  EXPECT_FALSE(std::any_of(doc.versions.begin(), doc.versions.end(), [](const LocalHistoryVersion& v) {
    return v.id == "v1";
  }));
}

TEST_F(DocumentSizeLimit, OnlyProtectedVersionsOverTheLimitFailTheSaveAndKeepTheStoredDocument) {
  LocalHistory doc = new_local_history(drive_, file_);
  // Only protected versions, none naming a parent.
  for (size_t n = 0; n <= 50; ++n) {
    LocalHistoryVersion v = recorded(n * 25);
    v.parent_ids.clear();
    doc.versions.insert(doc.versions.begin(), std::move(v));
  }
  const LocalHistoryVersion newest = doc.versions.front();
  doc.versions.erase(doc.versions.begin());
  ASSERT_TRUE(local_history_persist(*state_, rel(), doc, config_).ok());
  const std::string stored = testing::slurp(doc_path());

  local_history_set_write_max_bytes_for_testing(stored.size() / 2);
  doc.versions.insert(doc.versions.begin(), newest);
  auto saved = local_history_persist(*state_, rel(), doc, config_);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, kLocalHistoryTooLargeToSave);
  EXPECT_EQ(testing::slurp(doc_path()), stored);
}

TEST_F(DocumentSizeLimit, ADocumentWrittenPastTheWriteLimitIsRead) {
  LocalHistory doc = new_local_history(drive_, file_);
  doc.versions = {recorded(0)};
  std::string text = kit::to_json_pretty(doc);
  text.resize(kLocalHistoryWriteMaxBytes + 1024 * 1024, ' ');  // white space after it keeps it one document
  testing::put(doc_path(), text);
  auto loaded = local_history_load(data_.path(), drive_, file_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->versions.size(), 1u);
  EXPECT_TRUE(others_in_folder().empty()) << "nothing set aside";
  EXPECT_EQ(fs::file_size(doc_path()), text.size());
}

}  // namespace
}  // namespace kelvo::history
