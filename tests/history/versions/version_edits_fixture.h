// A data root with one tracked file whose history document the test writes as raw
// JSON (so it can hold what older builds left: a note without annotations, annotations
// out of order, missing defaults), and a wall clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/record_kit/record_io.h"
#include "core/app_state.h"
#include "core/history_root.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/records/local_history_document.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::testing {

class VersionEditsTest : public ::testing::Test {
 protected:
  VersionEditsTest() : state_(make_app_state(data_.path())), clock_(std::make_shared<ManualClock>()) {
    state_->services->clock = clock_;
  }

  std::filesystem::path doc_path() const {
    return *history::history_rel_to_abs(history_root(data_.path()), history::local_history_rel_path(drive_, file_));
  }
  // Writes the file's history document with these versions, as given (not normalised).
  void store_raw(std::vector<history::LocalHistoryVersion> versions) const {
    history::LocalHistory doc = history::new_local_history(drive_, file_);
    doc.versions = std::move(versions);
    put(doc_path(), kit::to_json_pretty(doc));
  }
  history::LocalHistory stored() const {
    auto doc = history::local_history_load(data_.path(), drive_, file_);
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().message);
    return doc.ok() ? *doc : history::LocalHistory{};
  }
  history::LocalHistoryVersion stored_version(const std::string& id) const {
    for (const auto& v : stored().versions) {
      if (v.id == id) return v;
    }
    ADD_FAILURE() << "no stored version " << id;
    return {};
  }
  static history::LocalHistoryVersion edit_version(std::string id, uint64_t ts) {
    history::LocalHistoryVersion v;
    v.id = std::move(id);
    v.timestamp_ms = ts;
    v.reason = "saved";
    v.reason_label = "파일 저장";
    return v;
  }
  static history::VersionAnnotationEntry annotation(std::string id, uint64_t at, std::string note,
                                                    std::vector<std::string> tags = {}) {
    return {std::move(id), at, std::move(note), std::move(tags)};
  }

  TempFolder data_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ManualClock> clock_;
  std::string drive_ = "drive_local_1";
  std::string file_ = "art/poster.psd";
};

}  // namespace kelvo::testing
