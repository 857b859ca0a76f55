// The pending semantic-merge session as its loader and the capture's lookup see it: the
// 2 MiB guard (an oversized file moved aside, never deleted), the strict read, the
// clamps of every field, and the 8-hour expiry to the millisecond.
#include "history/documents/pending_semantic_merge_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/record_kit/record_io.h"
#include "capture/semantic_merge_commit.h"
#include "core/app_state.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace kelvo::capture {
namespace {

using history::PendingSemanticMergeSession;
using nlohmann::json;

// Runs the loader and the lookup on one session file in a temporary data root, with the clock held
// at 1'765'000'000'000. That is also the default preparation time of minimal(), so a session
// written without an argument has age 0.
class PendingSessionTest : public ::testing::Test {
 protected:
  PendingSessionTest() {
    state_.root = data_.path();
    state_.services->clock = clock_;
    // An ofstream makes no folders and reports nothing by itself, so without this folder write()
    // would silently leave no file.
    std::filesystem::create_directories(data_.path() / "Metadata");
  }

  std::filesystem::path file() const { return data_.path() / "Metadata" / "pending_semantic_merge.json"; }

  // The temporary stream closes at the end of the statement, so a load right after sees all the
  // bytes; binary mode keeps the size exact for the size guard test.
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary | std::ios::trunc) << text; }

  // These keys are enough for a session to load; tests take one away or add to it to get their
  // case.
  json minimal(uint64_t prepared = 1'765'000'000'000) const {
    return {{"driveId", "drive"},    {"fileName", "Art/poster.psd"}, {"sourceVersionId", "ev_s"},
            {"targetVersionId", "ev_t"}, {"saveMode", "new"},         {"branchId", "main"},
            {"preparedAtMs", prepared}};
  }

  // Lists whatever is in the folder, since the full name of a file moved aside is not known
  // beforehand; the order is unspecified.
  std::vector<std::filesystem::path> metadata_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(data_.path() / "Metadata")) out.push_back(e.path());
    return out;
  }

  testing::TempFolder data_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>(1'765'000'000'000);
  AppState state_;
};

TEST_F(PendingSessionTest, ExpiryToTheMillisecond) {
  // Eight hours are 8 * 3'600'000 = 28'800'000 ms, so this session was prepared at
  // 1'764'971'200'000 and is still live; one millisecond more expires it.
  write(minimal(1'765'000'000'000 - 28'800'000).dump());
  auto live = pending_semantic_merge_for_file(state_, "drive", "Art/poster.psd");
  ASSERT_TRUE(live.ok());
  EXPECT_TRUE(live->has_value()) << "exactly eight hours old";
  write(minimal(1'765'000'000'000 - 28'800'001).dump());
  auto expired = pending_semantic_merge_for_file(state_, "other", "other.psd");
  ASSERT_TRUE(expired.ok());
  EXPECT_FALSE(expired->has_value());
  EXPECT_FALSE(std::filesystem::exists(file())) << "an expired session goes, whichever file was asked for";
  // Prepared a minute after now: an unsigned now minus prepared would wrap to a huge age and
  // expire the session, so the age has to stop at 0.
  write(minimal(1'765'000'000'000 + 60'000).dump());
  EXPECT_TRUE(pending_semantic_merge_for_file(state_, "drive", "Art/poster.psd")->has_value()) << "future: age 0";
}

TEST_F(PendingSessionTest, MatchingIsTrimmedAndCaseSensitive) {
  json session = minimal();
  // The spaces are in the stored id only, so it is the stored value that must be trimmed before
  // comparing.
  session["driveId"] = "  drive ";
  write(session.dump());
  EXPECT_TRUE(pending_semantic_merge_for_file(state_, "drive", "Art/poster.psd")->has_value());
  EXPECT_FALSE(pending_semantic_merge_for_file(state_, "drive", "art/poster.psd")->has_value());
  EXPECT_FALSE(pending_semantic_merge_for_file(state_, "drive", "Other.psd")->has_value());
  EXPECT_TRUE(std::filesystem::exists(file())) << "another document's live session stays";
}

TEST_F(PendingSessionTest, AnOversizedFileIsMovedAsideAndALimitSizedOneRead) {
  std::string text = minimal().dump();
  // The padding goes in before the closing brace. Its fixed part is 9 bytes, 8 in front of the p's
  // and the closing quote, hence the 9 taken off. Were the text 170 bytes, 2'096'973 p's would
  // bring it to 170 + 9 + 2'096'973 = 2'097'152.
  text.insert(text.size() - 1, ",\"pad\":\"" + std::string(history::kPendingSemanticMergeMaxBytes - text.size() - 9, 'p') + "\"");
  ASSERT_EQ(text.size(), history::kPendingSemanticMergeMaxBytes);
  write(text);
  EXPECT_TRUE(history::load_pending_semantic_merge(data_.path()).ok()) << "2 MiB exactly is read";
  // A trailing space is still valid JSON, so only the size can be the cause of the refusal.
  write(text + " ");
  auto loaded = history::load_pending_semantic_merge(data_.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, IoErrorKind::not_found);
  EXPECT_EQ(loaded.error().message, "pending_semantic_merge_json_too_large");
  EXPECT_FALSE(std::filesystem::exists(file()));
  const auto kept = metadata_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename().string().rfind("pending_semantic_merge.json.oversized.", 0), 0u);
  EXPECT_EQ(std::filesystem::file_size(kept[0]), history::kPendingSemanticMergeMaxBytes + 1);
  // The load above moved the file away, so it is written again for the lookup, which answers "no
  // session" here rather than an error.
  write(text + " ");
  EXPECT_FALSE(pending_semantic_merge_for_file(state_, "drive", "Art/poster.psd")->has_value());
}

TEST_F(PendingSessionTest, StrictReading) {
  json no_branch = minimal();
  no_branch.erase("branchId");
  // Inserted just after the opening brace, so driveId appears twice; a lenient parser would keep
  // one of the two and accept the text.
  const std::string duplicate = minimal().dump().insert(1, "\"driveId\":\"x\",");
  json null_drive = minimal();
  null_drive["driveId"] = nullptr;
  json fractional = minimal();
  fractional["preparedAtMs"] = 1.5;
  for (const std::string& bad : {no_branch.dump(), duplicate, minimal().dump() + " {}", null_drive.dump(),
                                 fractional.dump()}) {
    write(bad);
    auto loaded = history::load_pending_semantic_merge(data_.path());
    ASSERT_FALSE(loaded.ok()) << bad;
    EXPECT_EQ(loaded.error().message, "invalid_json");
    // Unlike an oversized file, an unreadable one is an error to the lookup too, not an absent
    // session.
    EXPECT_FALSE(pending_semantic_merge_for_file(state_, "drive", "Art/poster.psd").ok());
    EXPECT_TRUE(std::filesystem::exists(file())) << "an unreadable file stays";
  }
  // Strictness ends at unknown keys: they are ignored, even nested ones, and the absent reference
  // path reads as empty.
  json extra = minimal();
  extra["unknown"] = json{{"deep", json::array({1, 2})}};
  write(extra.dump());
  auto read = history::load_pending_semantic_merge(data_.path());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->reference_path, "");
}

TEST_F(PendingSessionTest, ClampsOnLoad) {
  json session = minimal();
  session["parentIds"] = json::array();
  for (int i = 0; i < 200; ++i) session["parentIds"].push_back("ev_" + std::to_string(i));
  session["appliedLayerNames"] = json::array();
  // The last character takes three bytes in UTF-8, making 502 in all. A cut inside it would leave
  // a broken character, so it goes whole and 499 bytes remain.
  for (int i = 0; i < 600; ++i) session["appliedLayerNames"].push_back(std::string(499, 'n') + "가");
  session["matchedLayerCount"] = 5'000'000;
  session["appliedLayerCount"] = 7;
  session["summary"] = std::string(3000, 's');
  session["saveMode"] = std::string(100, 'm');
  // Operations are dropped one by one, not cut: the number and the string are no objects, and the
  // last object is too big with its 9000-byte blob. Only "keep" remains.
  session["semanticOperations"] = json::array({1, "text", json{{"opType", "keep"}},
                                               json{{"opType", "big"}, {"blob", std::string(9000, 'b')}}});
  write(session.dump());
  auto loaded = history::load_pending_semantic_merge(data_.path());
  // Values over a limit are cut and the session still loads, where a wrong type would refuse the
  // whole file.
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->parent_ids.size(), 128u);
  ASSERT_EQ(loaded->applied_layer_names.size(), 500u);
  EXPECT_EQ(loaded->applied_layer_names[0], std::string(499, 'n')) << "cut on a character boundary";
  EXPECT_EQ(loaded->matched_layer_count, 1'000'000u);
  EXPECT_EQ(loaded->applied_layer_count, 7u);
  EXPECT_EQ(loaded->summary.size(), 2048u);
  EXPECT_EQ(loaded->save_mode.size(), 64u);
  EXPECT_EQ(loaded->semantic_operations, (history::SemanticOperations{json{{"opType", "keep"}}}));
}

TEST_F(PendingSessionTest, ValuesWithinTheClampsComeBackEqual) {
  // The fields get non-empty, non-zero or true values, so that one lost on the way out or back
  // shows as a difference.
  PendingSemanticMergeSession session;
  session.drive_id = "drive";
  session.file_name = "Art/poster.psd";
  session.source_version_id = "ev_s";
  session.target_version_id = "ev_t";
  session.reference_path = "/tmp/KELVON_semantic_merge_poster.psd";
  session.reference_file_name = "KELVON_semantic_merge_poster.psd";
  session.save_mode = "continue";
  session.branch_id = "merge-1";
  session.parent_ids = {"ev_t", "ev_s"};
  session.summary = "레이어 병합";
  session.semantic_operations = {json{{"opType", "merge_layer_selection"}, {"layerId", "psd-layer-0"}}};
  session.apply_source = "uxp";
  session.apply_reported_at_ms = 1'765'000'000'500;
  session.matched_layer_count = 3;
  session.applied_layer_count = 2;
  session.applied_layer_names = {"A", "B"};
  session.missing_layer_names = {"C"};
  session.auto_apply_requested = true;
  session.prepared_at_ms = 1'765'000'000'000;
  // Written by the record's own serializer rather than as hand-made JSON, so the writer and the
  // strict loader must agree on key names and types.
  write(kit::to_json_pretty(session));
  auto loaded = history::load_pending_semantic_merge(data_.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, session);
}

}  // namespace
}  // namespace kelvo::capture
