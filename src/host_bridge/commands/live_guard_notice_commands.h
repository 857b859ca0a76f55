// The notice of Live Guard's version-2 migration: Metadata/live_guard_v2_wiped.json,
// when it exists, says when Live Guard's data was wiped and whether the user still
// has to be told. The program never creates the file; it only reads it and clears
// the pending notice.
#pragma once

#include <cstdint>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo {

inline constexpr std::string_view kLiveGuardWipedFlagRel = "Metadata/live_guard_v2_wiped.json";

// The file's record; its keys are snake_case and stand in this order.
struct WipedFlag {
  uint32_t v = 0;
  int64_t wiped_at_ms = 0;
  bool user_notice_pending = false;
};

// Clears a pending notice: no regular file there, or no notice pending, writes
// nothing; a pending one is rewritten atomically with "user_notice_pending" false and
// the rest unchanged. Errors: "file_too_large" (over 64 MiB), "invalid_json" (the
// line "read_json parse error (...)" on standard error), the I/O code of a failed
// read or write; the file then stays as it was. Under the I/O lock.
Status ack_live_guard_v2_migration_notice(AppState& state);

// Always false: the interface never shows the notice. Reads nothing.
bool get_live_guard_v2_migration_notice();

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<WipedFlag> {
  using R = WipedFlag;
  static constexpr std::string_view name = "WipedFlag";
  static constexpr auto fields = std::tuple{
      field("v", &R::v).required(),
      field("wiped_at_ms", &R::wiped_at_ms).required(),
      field("user_notice_pending", &R::user_notice_pending),
  };
};

}  // namespace kelvo::kit
