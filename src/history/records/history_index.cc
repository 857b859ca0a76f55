/*
 * Builds protection statuses from fixed level and subtitle pairs and turns the index into JSON
 * text; the statuses created here carry a protected file count of 0.
 */
#include "history/records/history_index.h"

#include "base/record_kit/record_io.h"
#include "base/utf8.h"

namespace kelvo::history {

SafetyStatus safety_status_new(uint64_t now_ms) {
  return {"safe", "드라이브를 추가하고 파일을 저장하면 보호가 시작돼요.", now_ms, 0};
}

SafetyStatus safety_status_after_save(std::string_view reason, uint64_t now_ms) {
  if (reason == "conflict_saved") return {"risky", "충돌이 감지되어 안전하게 보관했어요.", now_ms, 0};
  // Kept before a risky step: information, never a failure.
  if (reason == "risk_checkpoint") return {"safe", std::string(kRiskCheckpointSubtitle), now_ms, 0};
  if (reason == "network_error_saved") {
    return {"risky", "네트워크 오류가 있었지만 로컬에서 보호 중이에요.", now_ms, 0};
  }
  return {"safe", "보호 상태가 안정적이에요.", now_ms, 0};
}

SafetyStatus safety_status_as_read(SafetyStatus stored) {
  // Level and subtitle must both match, so a "danger" with another subtitle stays; rewording
  // kRiskCheckpointSubtitle would stop stored entries from matching.
  if (stored.level == "danger" && stored.subtitle == kRiskCheckpointSubtitle) stored.level = "safe";
  return stored;
}

Result<std::string, std::string> history_index_write_json(const HistoryIndex& index) {
  // Checked before serialising, since JSON text is UTF-8 and this path may hold other bytes; an
  // absent slot or path passes.
  if (index.live_guard && index.live_guard->slot_root_abs &&
      !is_valid_utf8(*index.live_guard->slot_root_abs)) {
    return failure("path contains invalid UTF-8 characters");
  }
  return kit::to_json_pretty(index);
}

}  // namespace kelvo::history
