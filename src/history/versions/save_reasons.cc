/*
 * Answers questions about save reasons from one constant table: the label to show, whether a text
 * is itself a code, and whether a save on a real local drive is shown. The public functions all
 * find their row through the same exact-match search and keep nothing between calls. Trimming is
 * done only by the functions that do it themselves; the plain label look-up and the two drive
 * filters compare the text as given.
 */
#include "history/versions/save_reasons.h"

#include <array>

#include "base/utf8.h"

namespace kelvo::history {
namespace {

struct ReasonRow {
  std::string_view code;
  std::string_view label;
  bool known;        // a stored label equal to the code counts as a bare code
  bool item_shown;   // recent items of real local drives
  bool version_shown;  // versions of real local drives
};

// The row count is written out: with fewer rows than the count, the rest would be blank rows, and
// an empty code would match one of them.
constexpr std::array<ReasonRow, 12> kReasons = {{
    {"saved", "파일 저장", true, true, true},
    {"auto_saved", "자동 저장", true, true, true},
    {"live_guard", "Live Guard checkpoint", true, true, false},
    {"manual_backup", "수동 백업", true, true, true},
    {"conflict_saved", "충돌로 보관됨", true, true, true},
    {"risk_checkpoint", "위험 작업 보호", true, true, true},
    {"large_change", "큰 변경", true, true, true},
    {"live_guard_swap", "작업 전환 시 보존", true, true, true},
    {"adobe_autorecover", "Adobe 자동복구본", true, false, false},
    {"adobe_autorecover_orphan", "Adobe 복구본(원본 불명)", true, false, false},
    {"client_share_sent", "클라이언트 공유", false, false, true},
    {"network_error_saved", "네트워크 오류로 보관됨", true, true, true},
}};

constexpr std::string_view kOtherLabel = "기타";

const ReasonRow* find_reason(std::string_view code) {
  for (const auto& row : kReasons) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

bool is_real_local_drive(std::string_view drive_id) {
  return drive_id.starts_with("drive_local_") && drive_id != "drive_local_demo";
}

}  // namespace

std::string_view save_reason_label(std::string_view reason) {
  const ReasonRow* row = find_reason(reason);
  return row ? row->label : kOtherLabel;
}

bool is_known_save_reason(std::string_view text) {
  const ReasonRow* row = find_reason(trim_unicode_whitespace(text));
  return row && row->known;
}

std::string reason_label_or_default(std::string_view reason, std::string_view stored_label) {
  const std::string_view code = trim_unicode_whitespace(reason);
  const std::string_view label = trim_unicode_whitespace(stored_label);
  // The label comes from the reason, not from the stored code: reason "saved" with stored label
  // "auto_saved" gives the label of "saved".
  if (label.empty() || label == code || is_known_save_reason(label)) {
    return std::string(save_reason_label(code));
  }
  return std::string(label);
}

bool local_drive_item_reason_filter(std::string_view drive_id, std::string_view reason) {
  // Other drives pass before the table is searched, so even an unknown reason is shown there; on a
  // real local drive a reason without a row is hidden.
  if (!is_real_local_drive(drive_id)) return true;
  const ReasonRow* row = find_reason(reason);
  return row && row->item_shown;
}

bool local_drive_version_reason_filter(std::string_view drive_id, std::string_view reason) {
  if (!is_real_local_drive(drive_id)) return true;
  const ReasonRow* row = find_reason(reason);
  return row && row->version_shown;
}

}  // namespace kelvo::history
