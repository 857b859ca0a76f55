#include "history/documents/near_duplicate_versions.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/text.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_protection.h"

namespace kelvo::history {
namespace {

constexpr uint64_t kSameSaveMs = 2000;

// Both versions name their content by hash, and it is the same content.
bool same_hashed_content(const LocalHistoryVersion& a, const LocalHistoryVersion& b) {
  if (!a.content_hash || !b.content_hash || is_blank(*a.content_hash) || is_blank(*b.content_hash)) return false;
  return *a.content_hash == *b.content_hash;
}

uint64_t fold_window_ms(const LocalHistoryVersion& a, const LocalHistoryVersion& b) {
  return a.reason == "auto_saved" && b.reason == "auto_saved" ? kLongestFoldWindowMs : kSameSaveMs;
}

uint64_t gap_ms(const LocalHistoryVersion& newer, const LocalHistoryVersion& older) {
  return newer.timestamp_ms > older.timestamp_ms ? newer.timestamp_ms - older.timestamp_ms : 0;
}

// The one folding walk over a newest-first sequence (`at(i)` is its i-th version): the
// indices of the versions that stay listed, in order.
template <typename At>
std::vector<size_t> listed_indices(size_t count, const At& at) {
  std::vector<size_t> kept;
  kept.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const LocalHistoryVersion& cur = at(i);
    if (!kept.empty()) {
      const LocalHistoryVersion& last = at(kept.back());
      const bool cur_listed = version_always_listed(cur);
      const bool last_listed = version_always_listed(last);
      const bool folds = !(cur_listed && last_listed) && gap_ms(last, cur) <= fold_window_ms(cur, last) &&
                         same_hashed_content(cur, last);
      if (folds) {
        // The earlier one, always listed, takes the later one's place.
        if (cur_listed) kept.back() = i;
        continue;
      }
    }
    kept.push_back(i);
  }
  return kept;
}

}  // namespace

bool version_always_listed(const LocalHistoryVersion& version) {
  if (version.reason == "manual_backup" || version.reason == "risk_checkpoint") return true;
  return version_is_protected(version);
}

bool version_reason_listed(const LocalHistoryVersion& version, std::string_view drive_id) {
  if (version.source && *version.source == "catalog_stub") return true;
  return local_drive_version_reason_filter(drive_id, version.reason);
}

bool versions_may_fold(const LocalHistoryVersion& a, const LocalHistoryVersion& b) {
  const uint64_t gap = a.timestamp_ms > b.timestamp_ms ? a.timestamp_ms - b.timestamp_ms : b.timestamp_ms - a.timestamp_ms;
  return gap <= kLongestFoldWindowMs && same_hashed_content(a, b);
}

void fold_near_duplicate_versions(std::vector<LocalHistoryVersion>& versions) {
  const std::vector<size_t> kept = listed_indices(versions.size(), [&](size_t i) -> const LocalHistoryVersion& {
    return versions[i];
  });
  // The kept indices rise, each at or after its new place: moved forward in order.
  for (size_t j = 0; j < kept.size(); ++j) {
    if (kept[j] != j) versions[j] = std::move(versions[kept[j]]);
  }
  versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(kept.size()), versions.end());
}

TimelineListing timeline_listing(const std::vector<LocalHistoryVersion>& versions, std::string_view drive_id) {
  TimelineListing listing;
  listing.newest_first.reserve(versions.size());
  for (size_t i = 0; i < versions.size(); ++i) {
    if (version_reason_listed(versions[i], drive_id)) listing.newest_first.push_back(i);
  }
  const auto newer = [&](size_t a, size_t b) { return versions[a].timestamp_ms > versions[b].timestamp_ms; };
  // A stored document is mostly newest first already.
  if (!std::is_sorted(listing.newest_first.begin(), listing.newest_first.end(), newer)) {
    std::stable_sort(listing.newest_first.begin(), listing.newest_first.end(), newer);
  }
  const auto at = [&](size_t i) -> const LocalHistoryVersion& { return versions[listing.newest_first[i]]; };
  listing.listed.assign(listing.newest_first.size(), false);
  for (size_t i : listed_indices(listing.newest_first.size(), at)) listing.listed[i] = true;
  return listing;
}

}  // namespace kelvo::history
