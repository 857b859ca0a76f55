// Save reasons: the machine code of why a version was saved, the fixed label the
// interface shows for it, and which saves of real local drives are shown.
//
// Codes are compared exactly (case-sensitive). Labels are fixed texts, the same in
// every interface language.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::history {

// The label of a reason code: "saved" gives "파일 저장", "auto_saved" "자동 저장",
// "live_guard" "Live Guard checkpoint", "large_change" (a save whose size changed
// sharply from the one before, size_change_detail in capture/checkpoint_decisions.h)
// "큰 변경", ... ; any other text, "work_error_saved"
// included, gives "기타". The code is not trimmed: callers pass a trimmed code.
std::string_view save_reason_label(std::string_view reason);

// True when `text`, trimmed of white space, is a save reason code whose stored label
// counts as a bare code: every code with its own label except "client_share_sent".
bool is_known_save_reason(std::string_view text);

// The label to show for a record with `reason` and `stored_label`: the trimmed stored
// label, unless it is empty, equals the trimmed reason or is a known reason code; then
// the label of the trimmed reason.
std::string reason_label_or_default(std::string_view reason, std::string_view stored_label);

// True when a recent-file item with `reason` may be shown for `drive_id`: always for
// drives that are not real local drives (ids not beginning with "drive_local_", and the
// demo drive "drive_local_demo"); for real local drives only for the user's own and
// protective saves ("live_guard" included, "client_share_sent" not).
bool local_drive_item_reason_filter(std::string_view drive_id, std::string_view reason);

// As local_drive_item_reason_filter for a version of a history document, except that
// "client_share_sent" passes and "live_guard" does not.
bool local_drive_version_reason_filter(std::string_view drive_id, std::string_view reason);

}  // namespace kelvo::history
