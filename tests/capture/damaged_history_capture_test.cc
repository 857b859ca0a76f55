// A tracked file whose history document is damaged on disk (cut short, emptied,
// overwritten, JSON of another shape), its versions still stored as a snapshot, a
// delta and a snapshot in a secondary pool: the document is set aside with its bytes,
// the versions come back from the stores, the protection summary warns, and the next
// capture records into the rebuilt history.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture/checkpoint_fixture.h"
#include "capture/record_local_version.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_get.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/index/history_index_file.h"
#include "history/records/history_damage_notice.h"
#include "support/test_files.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;

struct DamageCase {
  const char* name;
  std::string (*damaged)(const std::string& good);
};

const DamageCase kDamageCases[] = {
    {"truncated", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
    {"zero_bytes", [](const std::string&) { return std::string(); }},
    {"junk", [](const std::string&) { return std::string("\x7f\x45junk\x00\xff{{{[[", 14); }},
    {"wrong_shape", [](const std::string&) { return std::string(R"({"kind":"notes","versions":"none","list":[1,2,3]})"); }},
};

const std::string kFirstId = "ev_1765000060000_" + std::string(32, 'a');
const std::string kDeltaId = "ev_1765000120000_" + std::string(32, 'b');
const std::string kPoolId = "ev_1765000180000_" + std::string(32, 'c');

class DamagedHistoryCaptureTest : public testing::CheckpointTest, public ::testing::WithParamInterface<DamageCase> {
 protected:
  // Three stored versions (a pinned manual backup in the history root, a delta, a
  // snapshot in the pool), their document and the index's item of the first; then the
  // document replaced by the case's bytes, which are returned.
  std::string lay_out_and_damage(const DamageCase& damage) {
    auto first = hashed_version(kFirstId, 1765000060000, "first content");
    first.reason = "manual_backup";
    first.pinned = true;
    auto delta = delta_version(kDeltaId, 1765000120000, delta_content());
    auto pooled = full_version(kPoolId, 1765000180000, "pooled content", pool());
    pooled.storage_pool_id = "pool_a";
    persist(doc_of({first, delta, pooled}));
    history::RecentFileItem known = item_of(first);
    known.pinned = true;
    write_index({known});
    std::string good = testing::slurp(document_path());
    std::string bytes = damage.damaged(good);
    testing::put(document_path(), bytes);
    return bytes;
  }

  static std::string delta_content() {
    std::string content;
    for (int i = 0; i < 4000; ++i) content += "line " + std::to_string(i) + "\n";
    return content;
  }

  fs::path document_path() const { return in_root(primary(), history::local_history_rel_path(drive_, file_)); }

  // The documents set aside beside the file's history.json, with their bytes.
  std::vector<std::string> kept_aside() const {
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(document_path().parent_path())) {
      if (entry.path().filename().string().starts_with("history.json.corrupt.")) {
        kept.push_back(testing::slurp(entry.path()));
      }
    }
    return kept;
  }

  history::SafetyStatus safety() const {
    auto status = history::history_index_safety_status(data_.path(), "");
    EXPECT_TRUE(status.ok());
    return status.ok() ? *status : history::SafetyStatus{};
  }

  IoResult<RecordedCheckpoint> capture(std::string content) {
    RecordVersionRequest request;
    request.drive_id = drive_;
    request.file_name = file_;
    request.reason = "saved";
    request.content = std::move(content);
    return record_local_version(*state_, request);
  }

  std::string materialized(const history::LocalHistoryVersion& v) const {
    auto bytes = history::materialize_version_in_memory(data_.path(), config_,
                                                        {.snapshot_rel = v.snapshot_rel, .storage_pool_id = v.storage_pool_id});
    return bytes.ok() ? std::move(bytes).value() : std::string("(unreadable)");
  }
};

TEST_P(DamagedHistoryCaptureTest, IsSetAsideRebuiltFromTheStoresSaidAndTheNextCaptureRecords) {
  const std::string damaged = lay_out_and_damage(GetParam());

  // The file's history as the History page asks for it: the stored versions, not a stub.
  auto shown = history::local_history_get(*state_, drive_, file_, {});
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  std::map<std::string, history::LocalHistoryVersion> by_id;
  for (const auto& v : shown->versions) by_id.emplace(v.id, v);
  ASSERT_EQ(by_id.size(), 3u);
  ASSERT_TRUE(by_id.contains(kFirstId) && by_id.contains(kDeltaId) && by_id.contains(kPoolId));
  for (const auto& [id, v] : by_id) EXPECT_NE(v.source.value_or(""), "catalog_stub") << id;
  EXPECT_EQ(by_id[kFirstId].reason, "manual_backup");  // as the index's item of it says
  EXPECT_TRUE(by_id[kFirstId].pinned);
  EXPECT_EQ(by_id[kDeltaId].reason, "saved");
  EXPECT_EQ(by_id[kFirstId].timestamp_ms, 1765000060000u);
  EXPECT_EQ(materialized(by_id[kFirstId]), "first content");
  EXPECT_EQ(by_id[kDeltaId].commit_kind.value_or(""), "delta");
  EXPECT_EQ(by_id[kDeltaId].size_bytes, delta_content().size());
  EXPECT_EQ(materialized(by_id[kDeltaId]), delta_content());
  EXPECT_EQ(by_id[kPoolId].storage_pool_id.value_or(""), "pool_a");
  EXPECT_EQ(materialized(by_id[kPoolId]), "pooled content");

  // The damaged bytes are kept beside the rebuilt document, which reads again.
  EXPECT_EQ(kept_aside(), std::vector<std::string>{damaged});
  EXPECT_TRUE(history::local_history_load(data_.path(), drive_, file_).ok());

  const history::SafetyStatus warned = safety();
  EXPECT_EQ(warned.level, "risky");
  EXPECT_EQ(warned.subtitle, history::kDamagedHistorySubtitle);

  // The next capture records into the rebuilt history, after its last version.
  auto recorded = capture("the newest content");
  ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  EXPECT_TRUE(recorded->is_new);
  auto saved = history::local_history_load(data_.path(), drive_, file_);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  std::set<std::string> ids;
  for (const auto& v : saved->versions) ids.insert(v.id);
  EXPECT_EQ(ids, (std::set<std::string>{kFirstId, kDeltaId, kPoolId, recorded->item.id}));
  EXPECT_EQ(recorded->item.parent_ids, std::vector<std::string>{kPoolId});
  EXPECT_EQ(safety().level, "safe");
  EXPECT_EQ(kept_aside(), std::vector<std::string>{damaged});
}

INSTANTIATE_TEST_SUITE_P(DamageCases, DamagedHistoryCaptureTest, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// A capture that is the first to meet the damage records its version into the rebuilt
// history and leaves the warning; the capture after it ends the warning.
TEST_F(DamagedHistoryCaptureTest, ACaptureMeetingTheDamageRecordsAndLeavesTheWarningToTheNext) {
  lay_out_and_damage(kDamageCases[0]);
  auto first = capture("content after the damage");
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto saved = history::local_history_load(data_.path(), drive_, file_);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->versions.size(), 4u);
  EXPECT_EQ(safety().level, "risky");
  EXPECT_EQ(safety().subtitle, history::kDamagedHistorySubtitle);

  clock_->set_wall_ms(testing::kOpenContextT0 + 60000);
  auto second = capture("content a minute later");
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(safety().level, "safe");
}

}  // namespace
}  // namespace kelvo::capture
