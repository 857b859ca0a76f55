#include "history/documents/near_duplicate_versions.h"

#include <span>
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

// The places of `listing` that a change at one of `times` (sorted) may turn: those
// within the longest folding window of a time, each with its whole run of linked
// versions.
std::vector<bool> places_near(std::span<const LocalHistoryVersion> versions, const TimelineListing& listing,
                              const std::vector<uint64_t>& times) {
  const size_t n = listing.newest_first.size();
  std::vector<bool> look(n, false);
  if (times.empty()) return look;
  const auto at = [&](size_t k) -> const LocalHistoryVersion& { return versions[listing.newest_first[k]]; };
  for (size_t k = 0; k < n; ++k) {
    const uint64_t ts = at(k).timestamp_ms;
    const uint64_t from = ts > kLongestFoldWindowMs ? ts - kLongestFoldWindowMs : 0;
    auto near = std::lower_bound(times.begin(), times.end(), from);
    look[k] = near != times.end() && *near <= ts + kLongestFoldWindowMs;
  }
  for (size_t start = 0; start < n;) {
    size_t end = start + 1;
    while (end < n && versions_may_fold(at(end - 1), at(end))) ++end;
    const auto from = look.begin() + static_cast<std::ptrdiff_t>(start);
    const auto to = look.begin() + static_cast<std::ptrdiff_t>(end);
    if (std::find(from, to, true) != to) std::fill(from, to, true);
    start = end;
  }
  return look;
}

// Whether no version of `versions` is newer than the one before it.
bool newest_first(std::span<const LocalHistoryVersion> versions) {
  for (size_t i = 1; i < versions.size(); ++i) {
    if (versions[i].timestamp_ms > versions[i - 1].timestamp_ms) return false;
  }
  return true;
}

constexpr size_t kNoPlace = static_cast<size_t>(-1);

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

void fold_near_duplicate_versions(LocalHistoryVersions& versions) {
  const std::vector<size_t> kept = listed_indices(versions.size(), [&](size_t i) -> const LocalHistoryVersion& {
    return versions[i];
  });
  // The kept indices rise, each at or after its new place: moved forward in order.
  for (size_t j = 0; j < kept.size(); ++j) {
    if (kept[j] != j) versions[j] = std::move(versions[kept[j]]);
  }
  versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(kept.size()), versions.end());
}

TimelineListing timeline_listing(std::span<const LocalHistoryVersion> versions, std::string_view drive_id) {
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

TimelineListing timeline_listing_near(std::span<const LocalHistoryVersion> versions, std::string_view drive_id,
                                      std::vector<uint64_t> times) {
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  TimelineListing near;
  if (times.empty()) return near;
  near.reaches_last = true;
  if (versions.empty()) return near;
  if (!newest_first(versions)) {
    const TimelineListing whole = timeline_listing(versions, drive_id);
    const std::vector<bool> look = places_near(versions, whole, times);
    for (size_t k = 0; k < look.size(); ++k) {
      if (!look[k]) continue;
      near.newest_first.push_back(whole.newest_first[k]);
      near.listed.push_back(whole.listed[k]);
    }
    return near;
  }
  near.reaches_last = false;
  // Newest first: the whole listing's order is the list's own (a stable sort by time
  // moves nothing), so a place's neighbours in the listing are its shown neighbours here.
  const size_t n = versions.size();
  const auto shown = [&](size_t i) { return version_reason_listed(versions[i], drive_id); };
  const auto shown_before = [&](size_t i) {
    while (i-- > 0) {
      if (shown(i)) return i;
    }
    return kNoPlace;
  };
  const auto shown_after = [&](size_t i) {
    while (++i < n) {
      if (shown(i)) return i;
    }
    return kNoPlace;
  };
  // Each time's shown versions within the window, out to the ends of their runs: the
  // first and last place of each such stretch.
  std::vector<std::pair<size_t, size_t>> stretches;
  for (const uint64_t t : times) {
    const uint64_t top = t > UINT64_MAX - kLongestFoldWindowMs ? UINT64_MAX : t + kLongestFoldWindowMs;
    const uint64_t bottom = t > kLongestFoldWindowMs ? t - kLongestFoldWindowMs : 0;
    const auto newer_than = [&](uint64_t bound) {
      size_t lo = 0;
      size_t hi = n;
      while (lo < hi) {  // the first place not newer than `bound`
        const size_t mid = lo + (hi - lo) / 2;
        if (versions[mid].timestamp_ms > bound) lo = mid + 1; else hi = mid;
      }
      return lo;
    };
    const size_t from = newer_than(top);
    const size_t to = bottom == 0 ? n : newer_than(bottom - 1);  // past the last at or after `bottom`
    // A window down to the last version may go on among versions older than it.
    if (to == n) near.reaches_last = true;
    size_t first = from;
    while (first < to && !shown(first)) ++first;
    if (first >= to) continue;
    size_t last = to - 1;
    while (!shown(last)) --last;
    for (size_t p = shown_before(first); p != kNoPlace && versions_may_fold(versions[p], versions[first]);
         p = shown_before(first))
      first = p;
    size_t next = shown_after(last);
    for (; next != kNoPlace && versions_may_fold(versions[last], versions[next]); next = shown_after(last)) last = next;
    // A run with no shown version after it may go on among older versions.
    if (next == kNoPlace) near.reaches_last = true;
    stretches.emplace_back(first, last);
  }
  std::sort(stretches.begin(), stretches.end());
  std::vector<size_t> places;
  for (size_t s = 0; s < stretches.size();) {
    // Stretches that share a place share its run: one stretch.
    size_t first = stretches[s].first;
    size_t last = stretches[s].second;
    for (++s; s < stretches.size() && stretches[s].first <= last; ++s) last = std::max(last, stretches[s].second);
    // Each stretch begins a run, so its walk keeps what the whole walk keeps there.
    places.clear();
    for (size_t i = first; i <= last; ++i) {
      if (shown(i)) places.push_back(i);
    }
    const auto at = [&](size_t k) -> const LocalHistoryVersion& { return versions[places[k]]; };
    const size_t begin = near.newest_first.size();
    near.newest_first.insert(near.newest_first.end(), places.begin(), places.end());
    near.listed.resize(near.newest_first.size(), false);
    for (size_t k : listed_indices(places.size(), at)) near.listed[begin + k] = true;
  }
  return near;
}

}  // namespace kelvo::history
