/*
 * Reads a byte limit from the environment and fills an otherwise default diagnostic record with
 * it.
 */
#include "history/index/live_guard_debug_info.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::history {

uint64_t live_guard_auto_exempt_bytes() {
  const char* raw = std::getenv(kLiveGuardAutoExemptEnv);
  if (raw == nullptr || !is_valid_utf8(raw)) return kLiveGuardAutoExemptDefaultBytes;
  const std::optional<uint64_t> value = parse_decimal_u64(trim_unicode_whitespace(raw));
  if (!value || *value == 0) return kLiveGuardAutoExemptDefaultBytes;
  return *value;
}

LiveGuardDebugInfo live_guard_debug_info_empty() {
  LiveGuardDebugInfo info;
  info.effective_cutoff_bytes = live_guard_auto_exempt_bytes();
  // Copied from the field above instead of read again, so both cut-offs agree even if the
  // environment changes meanwhile.
  info.fallback_cutoff_bytes = info.effective_cutoff_bytes;
  return info;
}

}  // namespace kelvo::history
