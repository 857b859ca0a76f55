// The plug-in's apply report stored in the pending semantic merge session.
#include "history/documents/pending_semantic_merge_apply_report.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/record_kit/record_io.h"
#include "base/utf8.h"
#include "core/json_file.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

// In milliseconds; the manual clock starts here, so a report's time can be compared exactly.
constexpr int64_t kNow = 1'765'000'000'000;

// Each test gets its own folder with the session as one JSON file in it, written by store(),
// changed through record() and read back by stored().
class ApplyReportTest : public ::testing::Test {
 protected:
  ApplyReportTest() {
    state_ = make_app_state(root_.path());
    state_->services->clock = clock_;
  }

  PendingSemanticMergeSession session(uint64_t prepared_at) const {
    PendingSemanticMergeSession s;
    // The spaces matter: reports name "d1", which matches only because lookup trims both sides.
    s.drive_id = " d1 ";
    s.file_name = "art/poster.psd";
    s.source_version_id = "ev_src";
    s.target_version_id = "ev_tgt";
    s.save_mode = "new_version";
    s.branch_id = "main";
    s.semantic_operations = {nlohmann::json{{"opType", "semantic_merge_session"}, {"schema", 1}}};
    // Starts true, so a test can see a report clear it.
    s.auto_apply_requested = true;
    s.prepared_at_ms = prepared_at;
    return s;
  }
  void store(const PendingSemanticMergeSession& s) {
    ASSERT_TRUE(write_json_atomic(root_.path(), kPendingSemanticMergeRel, s).ok());
  }
  PendingSemanticMergeSession stored() const {
    auto read = read_json_capped<PendingSemanticMergeSession>(root_.path(), kPendingSemanticMergeRel);
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : PendingSemanticMergeSession{};
  }
  // The stored session when it names the document (trimmed names equal).
  static IoResult<std::optional<PendingSemanticMergeSession>> lookup(const AppState& state, std::string_view drive,
                                                                     std::string_view file) {
    auto read = read_json_capped<PendingSemanticMergeSession>(state.root, kPendingSemanticMergeRel);
    if (!read.ok()) {
      // No file is the ordinary case of no session and gives an empty answer; another error, such
      // as invalid JSON, goes back to the caller as a failure.
      if (read.error().kind == IoErrorKind::not_found) return std::optional<PendingSemanticMergeSession>{};
      return std::move(read).take_failure();
    }
    // A session of another document is also an empty answer and not an error, so record leaves
    // that file as it is.
    if (trim_unicode_whitespace(read->drive_id) != trim_unicode_whitespace(drive) ||
        trim_unicode_whitespace(read->file_name) != trim_unicode_whitespace(file)) {
      return std::optional<PendingSemanticMergeSession>{};
    }
    return std::optional<PendingSemanticMergeSession>(std::move(read).value());
  }
  IoResult<std::optional<PendingSemanticMergeSession>> record(SemanticMergeApplyReport report) {
    return record_semantic_merge_apply_report(*state_, report, lookup);
  }
  // The matched count comes before the applied one; both have the same type, so swapping them
  // would still compile. The counts need not agree with the lists of names.
  static SemanticMergeApplyReport report(uint64_t matched, uint64_t applied, std::vector<std::string> names,
                                         std::vector<std::string> missing, std::string source = "uxp") {
    return SemanticMergeApplyReport{"d1", "art/poster.psd", std::move(source), matched, applied, std::move(names),
                                    std::move(missing)};
  }

  testing::TempFolder root_;
  // Shared with the state's services, so moving it here changes the time the next report is stored
  // with.
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>(kNow);
  std::shared_ptr<AppState> state_;
};

TEST(ApplyReportNames, CleanedTrimmedWithoutRepeatsAndCutAt24) {
  // "  Logo " trims to "Logo" and equals the second name, and the blank ones go, so two of the
  // five are left, in their first order.
  EXPECT_EQ(normalize_reported_layer_names({"  Logo ", "Logo", "", "  ", "Title"}),
            (std::vector<std::string>{"Logo", "Title"}));
  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("layer " + std::to_string(i));
  // Thirty different names: the first 24 stay, numbers 0 to 23, and the rest are cut.
  const auto kept = normalize_reported_layer_names(thirty);
  ASSERT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept.front(), "layer 0");
  EXPECT_EQ(kept.back(), "layer 23");
}

TEST(ApplyReportFields, TheBodysEightKeysAndNothingElse) {
  // The answer is a position among the keys, 0 to 7, so 0 is a found key, while an unknown one
  // gives no value. Letter case counts, as "Source" shows.
  EXPECT_EQ(apply_report_fields("token"), 0u);
  EXPECT_EQ(apply_report_fields("missingLayerNames"), 6u);
  EXPECT_EQ(apply_report_fields("source"), 7u);
  EXPECT_FALSE(apply_report_fields("Source").has_value());
  EXPECT_FALSE(apply_report_fields("label").has_value());
}

TEST_F(ApplyReportTest, AReportIsStoredInTheSessionAndAsItsLastOperation) {
  // Prepared one second before the clock's time, so the report's time below is seen to come from
  // the clock.
  store(session(kNow - 1000));
  auto recorded = record(report(5, 3, {"a", "b", "c"}, {"x", "y"}));
  ASSERT_TRUE(recorded.ok());
  ASSERT_TRUE(recorded->has_value());
  const PendingSemanticMergeSession s = stored();
  EXPECT_EQ(s, **recorded);
  EXPECT_EQ(s.apply_source, "uxp");
  EXPECT_EQ(s.apply_reported_at_ms, static_cast<uint64_t>(kNow));
  EXPECT_EQ(s.matched_layer_count, 5u);
  EXPECT_EQ(s.applied_layer_count, 3u);
  EXPECT_FALSE(s.auto_apply_requested);
  ASSERT_EQ(s.semantic_operations.size(), 2u);
  const nlohmann::json& op = s.semantic_operations.back();
  EXPECT_EQ(op.at("opType"), "semantic_merge_apply_report");
  EXPECT_EQ(op.at("schema"), 1);
  EXPECT_EQ(op.at("source"), "uxp");
  EXPECT_EQ(op.at("reportedAtMs"), kNow);
  // 3 is the applied count; 2 fits the two missing names as well as 5 matched less 3 applied.
  EXPECT_EQ(op.at("label"), "operation:PSD apply report · 적용 3개 / 누락 2개");
  EXPECT_EQ(op.dump().find("\"appliedLayerCount\""), 1u);  // keys in byte order
}

TEST_F(ApplyReportTest, TheAppliedCountNeverPassesTheMatchedOneAndABlankSourceIsExternalInTheOperation) {
  store(session(kNow));
  auto recorded = record(report(4, 10, {}, {}, "   "));
  ASSERT_TRUE(recorded.ok() && recorded->has_value());
  // 10 applied of 4 matched is cut down to 4.
  EXPECT_EQ((*recorded)->applied_layer_count, 4u);
  // The session keeps the trimmed, empty source; only the operation gets the replacement name.
  EXPECT_EQ((*recorded)->apply_source, "");
  EXPECT_EQ((*recorded)->semantic_operations.back().at("source"), "external_app");
}

TEST_F(ApplyReportTest, ASecondReportReplacesTheFirstOperation) {
  store(session(kNow));
  ASSERT_TRUE(record(report(1, 1, {"a"}, {})).ok());
  // Five milliseconds on, so the time in the operation tells which of the two reports is held.
  clock_->set_wall_ms(kNow + 5);
  ASSERT_TRUE(record(report(2, 2, {"a", "b"}, {})).ok());
  const auto ops = stored().semantic_operations;
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].at("opType"), "semantic_merge_session");
  EXPECT_EQ(ops[1].at("reportedAtMs"), kNow + 5);
  EXPECT_EQ(ops[1].at("appliedLayerCount"), 2);
}

TEST_F(ApplyReportTest, AFullOperationListDropsTheNewReportButKeepsTheFields) {
  PendingSemanticMergeSession full = session(kNow);
  full.semantic_operations.clear();
  // 256 operations fill the list; a new report is then neither added nor put in place of the last
  // one.
  for (int i = 0; i < 256; ++i) full.semantic_operations.push_back(nlohmann::json{{"opType", "x"}, {"i", i}});
  store(full);
  auto recorded = record(report(3, 3, {"a"}, {}));
  ASSERT_TRUE(recorded.ok() && recorded->has_value());
  EXPECT_EQ((*recorded)->semantic_operations.size(), 256u);
  EXPECT_EQ((*recorded)->semantic_operations.back().at("opType"), "x");
  EXPECT_EQ((*recorded)->matched_layer_count, 3u);
}

TEST_F(ApplyReportTest, NoSessionOfTheDocumentWritesNothing) {
  auto none = record(report(1, 1, {}, {}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(std::filesystem::exists(root_.path() / kPendingSemanticMergeRel));

  PendingSemanticMergeSession other = session(kNow);
  other.file_name = "other.psd";
  store(other);
  const std::string before = testing::slurp(root_.path() / kPendingSemanticMergeRel);
  // The session names other.psd, so the lookup finds none for art/poster.psd and the bytes stay
  // equal.
  ASSERT_TRUE(record(report(1, 1, {}, {})).ok());
  EXPECT_EQ(testing::slurp(root_.path() / kPendingSemanticMergeRel), before);
}

TEST_F(ApplyReportTest, AnUnreadableSessionIsAnErrorAndStaysAsItWas) {
  testing::put(root_.path() / kPendingSemanticMergeRel, "{not json");
  auto failed = record(report(1, 1, {}, {}));
  ASSERT_FALSE(failed.ok());
  // The failure to parse reaches the caller through lookup, and nothing is written over the
  // unreadable text.
  EXPECT_EQ(failed.error().message, "invalid_json");
  EXPECT_EQ(testing::slurp(root_.path() / kPendingSemanticMergeRel), "{not json");
}

}  // namespace
}  // namespace kelvo::history
