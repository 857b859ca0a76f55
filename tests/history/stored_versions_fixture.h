// A data root with one tracked file whose versions have real stored content: full
// snapshots and chunked deltas in the history root or a secondary pool, and a cloud
// history whose downloads the test decides.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/history_root.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/delta_writer.h"
#include "history/hooks/cloud_version_download.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/chunks/file_pair_id.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "history/versions/version_paths.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/storage_pool_setup.h"

namespace kelvo::testing {

// Cloud downloads served from a map of cloud version id -> content; an id without
// content fails with "cloud_version_not_found". Records every request.
class MapCloudDownloads final : public history::CloudVersionDownloads {
 public:
  Status download_version(const AppState&, std::string_view id, const std::filesystem::path& destination) override {
    requested_ids.emplace_back(id);
    destinations.push_back(destination);
    auto it = contents.find(std::string(id));
    if (it == contents.end()) return failure("cloud_version_not_found");
    put(destination, it->second);
    existed_after_write.push_back(std::filesystem::exists(destination));
    return {};
  }
  std::map<std::string, std::string> contents;
  std::vector<std::string> requested_ids;
  std::vector<std::filesystem::path> destinations;
  std::vector<bool> existed_after_write;
};

class StoredVersionsTest : public ::testing::Test {
 protected:
  StoredVersionsTest() : state_(make_app_state(data_.path())) {
    config_ = save_one_secondary_pool(data_.path(), pool_.path(), "pool_a");
  }

  std::filesystem::path primary() const { return history_root(data_.path()); }
  std::filesystem::path pool() const { return pool_.path(); }
  std::filesystem::path in_root(const std::filesystem::path& root, const std::string& rel) const {
    return *history::history_rel_to_abs(root, rel);
  }

  // Installs cloud downloads served from `contents` and returns them for inspection.
  MapCloudDownloads& install_cloud(std::map<std::string, std::string> contents = {}) {
    auto cloud = std::make_shared<MapCloudDownloads>();
    cloud->contents = std::move(contents);
    state_->services->provide<history::CloudVersionDownloads>(cloud);
    return *cloud;
  }

  history::LocalHistoryVersion bare_version(std::string id, uint64_t ts) const {
    history::LocalHistoryVersion v;
    v.id = std::move(id);
    v.timestamp_ms = ts;
    v.reason = "saved";
    return v;
  }
  // A version whose content is stored as a full snapshot under `root`.
  history::LocalHistoryVersion full_version(const std::string& id, uint64_t ts, const std::string& content,
                                            const std::filesystem::path& root) const {
    history::LocalHistoryVersion v = bare_version(id, ts);
    v.snapshot_rel = history::version_snapshot_rel_path(drive_, file_, id);
    put(in_root(root, v.snapshot_rel), content);
    v.size_bytes = content.size();
    return v;
  }
  history::LocalHistoryVersion full_version(const std::string& id, uint64_t ts, const std::string& content) const {
    return full_version(id, ts, content, primary());
  }
  // A version whose content is stored as a chunked delta in the history root.
  history::LocalHistoryVersion delta_version(const std::string& id, uint64_t ts, const std::string& content) const {
    history::LocalHistoryVersion v = bare_version(id, ts);
    v.snapshot_rel = history::version_manifest_rel_path(drive_, file_, id);
    history::DeltaWriteTarget target{primary(), history::local_chunk_dir_rel_for_file(drive_, file_),
                                     in_root(primary(), v.snapshot_rel), history::delta_manifest_file_id(drive_, file_),
                                     static_cast<int64_t>(ts / 1000), file_};
    auto written = history::write_local_delta_version(target, content, history::ChunkingMode::fastcdc_v1);
    EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().message);
    v.commit_kind = "delta";
    v.size_bytes = content.size();
    return v;
  }
  history::LocalHistory doc_of(std::vector<history::LocalHistoryVersion> versions) const {
    history::LocalHistory doc = history::new_local_history(drive_, file_);
    doc.versions = std::move(versions);
    return doc;
  }

  // Saves `doc` as the file's history document (the store's own save).
  void save(const history::LocalHistory& doc) {
    ASSERT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path(drive_, file_), doc, config_)
                    .ok());
  }
  // The file's history document as stored now.
  history::LocalHistory stored() {
    auto opened = history::FileHistory::open_for_read(*state_, drive_, history::FileKey::of(file_));
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? opened->doc() : history::LocalHistory{};
  }
  // The version `id` of `doc` (a failure when there is none).
  static const history::LocalHistoryVersion& version(const history::LocalHistory& doc, const std::string& id) {
    for (const auto& v : doc.versions)
      if (v.id == id) return v;
    ADD_FAILURE() << "no version " << id;
    static history::LocalHistoryVersion none;
    return none;
  }

  TempFolder data_, pool_;
  std::shared_ptr<AppState> state_;
  history::HistoryStoragePoolsConfig config_;
  std::string drive_ = "drive_1";
  std::string file_ = "notes/plan.md";
};

}  // namespace kelvo::testing
