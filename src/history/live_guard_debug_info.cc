/*
 * Reads a byte limit from an environment variable, falling back to the built-in default when it is
 * unset, not UTF-8, not a number, too large or zero, and fills a debug record with it.
 */
#include "history/live_guard_debug_info.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "base/utf8.h"

namespace kelvo::history {

namespace {

// A decimal unsigned 64-bit number with an optional leading "+"; none otherwise.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // One sign is removed, so "++5" fails at the second plus and a lone "+" fails as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 gives the
    // maximum and is accepted, while 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

uint64_t live_guard_auto_exempt_bytes() {
  const char* raw = std::getenv(kLiveGuardAutoExemptEnv);
  if (raw == nullptr || !is_valid_utf8(raw)) return kLiveGuardAutoExemptDefaultBytes;
  const std::optional<uint64_t> value = parse_unsigned(trim_unicode_whitespace(raw));
  if (!value || *value == 0) return kLiveGuardAutoExemptDefaultBytes;
  return *value;
}

LiveGuardDebugInfo live_guard_debug_info_empty() {
  LiveGuardDebugInfo info;
  info.effective_cutoff_bytes = live_guard_auto_exempt_bytes();
  info.fallback_cutoff_bytes = info.effective_cutoff_bytes;
  return info;
}

}  // namespace kelvo::history
