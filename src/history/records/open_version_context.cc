/*
 * Judges an opened version's context by its age alone.
 */
#include "history/records/open_version_context.h"

namespace kelvo::history {

bool open_context_is_fresh(const OpenContext& context, uint64_t now_ms) {
  // Without this early return the unsigned subtraction below would wrap to a huge age.
  if (now_ms <= context.opened_at_ms) return true;
  return now_ms - context.opened_at_ms <= kOpenContextFreshMs;
}

}  // namespace kelvo::history
