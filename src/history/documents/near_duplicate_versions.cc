#include "history/documents/near_duplicate_versions.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/text.h"
#include "history/versions/version_protection.h"

namespace kelvo::history {
namespace {

constexpr uint64_t kSameSaveMs = 2000;
constexpr uint64_t kAutoSaveRunMs = 45000;

// Both versions name their content by hash, and it is the same content.
bool same_hashed_content(const LocalHistoryVersion& a, const LocalHistoryVersion& b) {
  if (!a.content_hash || !b.content_hash || is_blank(*a.content_hash) || is_blank(*b.content_hash)) return false;
  return *a.content_hash == *b.content_hash;
}

uint64_t fold_window_ms(const LocalHistoryVersion& a, const LocalHistoryVersion& b) {
  return a.reason == "auto_saved" && b.reason == "auto_saved" ? kAutoSaveRunMs : kSameSaveMs;
}

}  // namespace

bool version_always_listed(const LocalHistoryVersion& version) {
  if (version.reason == "manual_backup" || version.reason == "risk_checkpoint") return true;
  return version_is_protected(version);
}

void fold_near_duplicate_versions(std::vector<LocalHistoryVersion>& versions) {
  // The listed versions are compacted to the front, in place: versions[0, kept).
  size_t kept = 0;
  for (size_t i = 0; i < versions.size(); ++i) {
    LocalHistoryVersion& cur = versions[i];
    if (kept > 0) {
      LocalHistoryVersion& last = versions[kept - 1];
      const uint64_t gap = last.timestamp_ms > cur.timestamp_ms ? last.timestamp_ms - cur.timestamp_ms : 0;
      const bool cur_listed = version_always_listed(cur);
      const bool last_listed = version_always_listed(last);
      const bool folds = !(cur_listed && last_listed) && gap <= fold_window_ms(cur, last) &&
                         same_hashed_content(cur, last);
      if (folds) {
        if (cur_listed) last = std::move(cur);
        continue;
      }
    }
    if (kept != i) versions[kept] = std::move(cur);
    ++kept;
  }
  versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(kept), versions.end());
}

}  // namespace kelvo::history
