#include "history/versions/version_retention.h"

#include <span>
#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "settings/app_preferences.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "history/documents/version_id_table.h"
#include "history/documents/version_parents.h"
#include "history/versions/version_protection.h"

namespace kelvo::history {
namespace {

constexpr uint32_t kMinCap = 10;
constexpr uint32_t kMaxCap = 100000;

}  // namespace

RetentionSettings retention_settings_load(const std::filesystem::path& data_root) {
  const AppPreferences prefs = app_preferences_load(data_root);
  const AdaptiveSnapshotPreferences& a = prefs.adaptive_snapshot;
  RetentionSettings s;
  if (prefs.max_versions_per_file != 0) s.cap = std::clamp(prefs.max_versions_per_file, kMinCap, kMaxCap);
  s.tiered = a.tiered_gc_enabled;
  if (a.tier1_window_ms != 0) s.tier1_window_ms = a.tier1_window_ms;
  if (a.tier1_max_versions != 0) s.tier1_max = a.tier1_max_versions;
  if (a.tier2_window_ms != 0) s.tier2_window_ms = a.tier2_window_ms;
  if (a.tier2_max_versions != 0) s.tier2_max = a.tier2_max_versions;
  return s;
}

std::vector<LocalHistoryVersion> retention_protected_versions(std::span<const LocalHistoryVersion> versions) {
  std::vector<LocalHistoryVersion> out;
  for (const auto& v : versions) {
    if (version_is_protected(v)) out.push_back(v);
  }
  return out;
}

LocalHistoryVersions retention_apply(LocalHistoryVersions versions,
                                                 const RetentionSettings& settings, uint64_t now_ms,
                                                 std::string_view keep_version_id) {
  versions_sort_newest_first(versions);
  std::vector<bool> keep(versions.size(), false);
  // The ids of the versions kept so far (one table for the whole walk).
  VersionIdTable kept_ids(versions);
  size_t kept = 0;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (!version_is_protected(versions[i])) continue;
    keep[i] = true;
    kept_ids.add(i);
    ++kept;
  }

  // The version being added or edited: the first unprotected one with its id, unless
  // a protected version already holds that id.
  size_t must_keep = versions.size();
  if (!keep_version_id.empty() && !kept_ids.contains(keep_version_id)) {
    for (size_t i = 0; i < versions.size(); ++i) {
      if (versions[i].id == keep_version_id) {
        must_keep = i;
        break;
      }
    }
  }

  uint32_t tier1 = 0;
  uint32_t tier2 = 0;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (keep[i]) continue;
    const LocalHistoryVersion& v = versions[i];
    const bool must = i == must_keep;
    if (!must && settings.cap != 0 && kept >= settings.cap) {
      if (must_keep > i && must_keep < versions.size()) continue;  // walk on to the kept one
      break;
    }
    if (kept_ids.contains(v.id)) continue;
    if (settings.tiered) {
      const uint64_t age = now_ms > v.timestamp_ms ? now_ms - v.timestamp_ms : 0;
      if (age <= settings.tier1_window_ms) {
        if (tier1 >= settings.tier1_max && !must) continue;
        ++tier1;
      } else if (age <= settings.tier2_window_ms) {
        if (tier2 >= settings.tier2_max && !must) continue;
        ++tier2;
      }
    }
    keep[i] = true;
    kept_ids.add(i);
    ++kept;
  }

  // Compacted in place, still newest first (the walk kept the sorted order): a long
  // history that keeps every version is not moved at all.
  size_t kept_at = 0;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (!keep[i]) continue;
    if (kept_at != i) versions[kept_at] = std::move(versions[i]);
    ++kept_at;
  }
  const bool dropped_some = kept_at != versions.size();
  versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(kept_at), versions.end());
  // A kept version whose parent went no longer names it (a save refuses a parent graph
  // with a missing parent); nothing to look at when every version stays.
  if (dropped_some) {
    std::unordered_set<std::string_view> known;
    known.reserve(versions.size());
    for (const LocalHistoryVersion& v : versions) known.insert(v.id);
    const auto gone = [&](const std::string& parent) {
      const std::string_view id = trim_unicode_whitespace(parent);
      return !id.empty() && !known.contains(id);
    };
    for (LocalHistoryVersion& v : versions) {
      if (std::any_of(v.parent_ids.begin(), v.parent_ids.end(), gone))
        retain_known_parent_ids(v.parent_ids, v.id, known);
    }
  }
  return versions;
}

RetentionRoom::RetentionRoom(std::span<const LocalHistoryVersion> versions, const RetentionSettings& settings,
                             uint64_t now_ms)
    : settings_(settings), now_ms_(now_ms), count_(versions.size()) {
  if (!settings_.tiered) return;
  for (const LocalHistoryVersion& v : versions) {
    const Tier tier = tier_of(v);
    if (tier == Tier::first) ++tier1_;
    if (tier == Tier::second) ++tier2_;
  }
}

RetentionRoom::Tier RetentionRoom::tier_of(const LocalHistoryVersion& v) const {
  if (!settings_.tiered || version_is_protected(v)) return Tier::none;
  const uint64_t age = now_ms_ > v.timestamp_ms ? now_ms_ - v.timestamp_ms : 0;
  if (age <= settings_.tier1_window_ms) return Tier::first;
  if (age <= settings_.tier2_window_ms) return Tier::second;
  return Tier::none;
}

bool RetentionRoom::take(const LocalHistoryVersion& added) {
  if (settings_.cap != 0 && count_ + 1 > settings_.cap) return false;
  const Tier tier = tier_of(added);
  if (tier == Tier::first && tier1_ + 1 > settings_.tier1_max) return false;
  if (tier == Tier::second && tier2_ + 1 > settings_.tier2_max) return false;
  ++count_;
  if (tier == Tier::first) ++tier1_;
  if (tier == Tier::second) ++tier2_;
  return true;
}

bool retention_keeps_every_version(const RetentionSettings& settings, size_t count) {
  // Every version is then walked to and kept: the cap is never reached before the last,
  // and no later copy of an id is met.
  return !settings.tiered && (settings.cap == 0 || count <= settings.cap);
}

LocalHistoryVersions local_history_apply_retention(const std::filesystem::path& data_root,
                                                               LocalHistoryVersions versions,
                                                               std::string_view keep_version_id) {
  return retention_apply(std::move(versions), retention_settings_load(data_root), now_ms(),
                         keep_version_id);
}

void versions_sort_newest_first(LocalHistoryVersions& versions) {
  auto newer = [](const LocalHistoryVersion& a, const LocalHistoryVersion& b) { return a.timestamp_ms > b.timestamp_ms; };
  if (std::is_sorted(versions.begin(), versions.end(), newer)) return;
  // Oldest first with no two at the same time (a list kept in the order it was
  // recorded): the stable order newest first is that list reversed.
  const auto not_older = [](const LocalHistoryVersion& a, const LocalHistoryVersion& b) {
    return a.timestamp_ms >= b.timestamp_ms;
  };
  if (std::adjacent_find(versions.begin(), versions.end(), not_older) == versions.end()) {
    std::reverse(versions.begin(), versions.end());
    return;
  }
  // The records are large: sort their positions, then move each record once.
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(versions.size());
  for (size_t i = 0; i < versions.size(); ++i) order.emplace_back(versions[i].timestamp_ms, i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Position k receives the record now at order[k].second; each cycle of that
  // permutation is walked once, in place, so no second list is allocated.
  std::vector<bool> placed(order.size(), false);
  for (size_t start = 0; start < order.size(); ++start) {
    if (placed[start]) continue;
    if (order[start].second == start) {
      placed[start] = true;
      continue;
    }
    LocalHistoryVersion held = std::move(versions[start]);
    size_t to = start;
    while (true) {
      const size_t from = order[to].second;
      placed[to] = true;
      if (from == start) {
        versions[to] = std::move(held);
        break;
      }
      versions[to] = std::move(versions[from]);
      to = from;
    }
  }
}

}  // namespace kelvo::history
