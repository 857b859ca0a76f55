/*
 * Decides from the record alone whether a version is marked, testing the flags and the reason
 * before the texts that need trimming, and stopping at the first mark found.
 */
#include "history/versions/version_protection.h"

#include <algorithm>
#include <string>

#include "base/utf8.h"

namespace kelvo::history {

bool version_is_protected(const LocalHistoryVersion& version) {
  if (version.pinned || version.is_milestone) return true;
  if (version.reason == "conflict_saved" || version.reason == "risk_checkpoint" ||
      version.reason == "large_change" || version.reason == "network_error_saved") {
    return true;
  }
  if (!trim_unicode_whitespace(version.note).empty()) return true;
  return std::any_of(version.tags.begin(), version.tags.end(),
                     [](const std::string& tag) { return !trim_unicode_whitespace(tag).empty(); });
}

}  // namespace kelvo::history
