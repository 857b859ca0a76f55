// Save reason labels, the stored-label rule and the reason filters of local drives.
#include "history/versions/save_reasons.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::history {
namespace {

// Fixed tables of reason codes go through the label lookup, the known-code check, the stored-label
// rule and the two drive filters, and each result is compared exactly. The label lookup and the
// filters take a code as it stands, while the known-code check and the stored-label rule trim it
// first. No fixture or stored document is involved, so the tests do not depend on their order.
TEST(SaveReasonLabel, GivesTheFixedLabelOfEachCode) {
  const std::pair<std::string, std::string> cases[] = {
      {"saved", "파일 저장"},
      {"auto_saved", "자동 저장"},
      {"live_guard", "Live Guard checkpoint"},
      {"manual_backup", "수동 백업"},
      {"conflict_saved", "충돌로 보관됨"},
      {"risk_checkpoint", "위험 작업 보호"},
      {"large_change", "큰 변경"},
      {"live_guard_swap", "작업 전환 시 보존"},
      {"adobe_autorecover", "Adobe 자동복구본"},
      {"adobe_autorecover_orphan", "Adobe 복구본(원본 불명)"},
      {"client_share_sent", "클라이언트 공유"},
      {"network_error_saved", "네트워크 오류로 보관됨"},
      {"work_error_saved", "기타"},
      {"Auto_saved", "기타"},
      {" auto_saved", "기타"},
      {"", "기타"},
  };
  // The lookup neither trims nor folds case: "Auto_saved" and " auto_saved" get the same fallback
  // label as an unknown or empty code.
  for (const auto& [code, label] : cases) EXPECT_EQ(save_reason_label(code), label) << code;
}

// The known codes are fewer than the labelled ones: client_share_sent has its own label above but
// does not count as known, which decides how the stored-label rule treats it. Surrounding blanks
// are ignored, capitals are not.
TEST(IsKnownSaveReason, CountsTrimmedCodesExceptClientShares) {
  EXPECT_TRUE(is_known_save_reason(" adobe_autorecover_orphan\t"));
  EXPECT_TRUE(is_known_save_reason("network_error_saved"));
  EXPECT_FALSE(is_known_save_reason("client_share_sent"));
  EXPECT_FALSE(is_known_save_reason("work_error_saved"));
  EXPECT_FALSE(is_known_save_reason("SAVED"));
}

// The stored text, trimmed, wins unless it is empty or a known code; then the label of the trimmed
// reason is used. Stored "auto_saved" with reason "saved" therefore gives the label of "saved".
// Trimming also removes the ideographic space U+3000.
TEST(ReasonLabelOrDefault, KeepsRealLabelsAndReplacesBareCodes) {
  struct Case {
    std::string reason, stored, want;
  };
  const Case cases[] = {
      {" saved ", "", "파일 저장"},
      {"saved", "auto_saved", "파일 저장"},  // a code, not a label
      {"client_share_sent", "client_share_sent", "클라이언트 공유"},
      {"saved", "client_share_sent", "client_share_sent"},  // not a known code: kept
      {"work_error_saved", "", "기타"},
      {"saved", "  로고 시안 확정 \u3000", "로고 시안 확정"},
      {"anything", " user note ", "user note"},
      {"auto_saved", "\t\n", "자동 저장"},
      {"saved", "파일 저장", "파일 저장"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_label_or_default(c.reason, c.stored), c.want) << c.reason << " / " << c.stored;
  }
}

// The two filters differ in two rows: live_guard passes for items but not for versions, and
// client_share_sent the other way round. Codes outside the table's accepted ones, even " saved",
// are hidden by both.
TEST(LocalDriveReasonFilters, HideSomeSavesOfRealLocalDrivesOnly) {
  struct Case {
    std::string reason;
    bool item, version;
  };
  const Case cases[] = {
      {"saved", true, true},
      {"auto_saved", true, true},
      {"live_guard", true, false},
      {"manual_backup", true, true},
      {"conflict_saved", true, true},
      {"risk_checkpoint", true, true},
      {"large_change", true, true},
      {"live_guard_swap", true, true},
      {"network_error_saved", true, true},
      {"client_share_sent", false, true},
      {"adobe_autorecover", false, false},
      {"adobe_autorecover_orphan", false, false},
      {"work_error_saved", false, false},
      {" saved", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_drive_item_reason_filter("drive_local_abc", c.reason), c.item) << c.reason;
    EXPECT_EQ(local_drive_version_reason_filter("drive_local_abc", c.reason), c.version) << c.reason;
    // These ids are exempt, so every reason passes, including the empty one. "drive_local_demo"
    // has the local prefix and is still exempt, and "drive_local" lacks the final underscore.
    for (const char* other : {"drive_local_demo", "drive_webdav_demo", "drive_webdav_1", "drive_local", ""}) {
      EXPECT_TRUE(local_drive_item_reason_filter(other, c.reason)) << other << " " << c.reason;
      EXPECT_TRUE(local_drive_version_reason_filter(other, c.reason)) << other << " " << c.reason;
    }
  }
}

}  // namespace
}  // namespace kelvo::history
