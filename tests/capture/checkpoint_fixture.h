// A data root with one tracked file whose versions have real stored content, a wall
// clock the test sets, and helpers that persist the file's history document and the
// history index the way the capture finds them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "base/sha256.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/index/history_index_file.h"
#include "history/open_context_fixture.h"
#include "history/records/history_index.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::testing {

class CheckpointTest : public StoredVersionsTest {
 protected:
  CheckpointTest() {
    state_->services->clock = clock_;
    clock_->set_wall_ms(kOpenContextT0);
  }

  uint64_t now() const { return static_cast<uint64_t>(kOpenContextT0); }

  // Writes `doc` as the file's history document.
  void persist(const history::LocalHistory& doc) {
    auto saved = history::local_history_persist(*state_, history::local_history_rel_path(drive_, file_), doc, config_);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
  }

  // Writes a history index whose recent list is `recent`.
  void write_index(std::vector<history::RecentFileItem> recent) {
    history::HistoryIndex index = history::history_index_default(now());
    index.recent = std::move(recent);
    auto written = history::history_index_json_write(data_.path(), index);
    ASSERT_TRUE(written.ok()) << written.error().message;
  }

  // The recent item of a version of the tracked file.
  history::RecentFileItem item_of(const history::LocalHistoryVersion& v) const {
    history::RecentFileItem item;
    item.id = v.id;
    item.drive_id = drive_;
    item.file_name = file_;
    item.reason = v.reason;
    item.timestamp_ms = v.timestamp_ms;
    if (v.branch_id) item.branch_id = *v.branch_id;
    return item;
  }

  // A full-snapshot version of `content` stored with its content hash.
  history::LocalHistoryVersion hashed_version(const std::string& id, uint64_t ts, const std::string& content) const {
    auto v = full_version(id, ts, content);
    v.content_hash = sha256_hex(content);
    return v;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

}  // namespace kelvo::testing
