#include "history/documents/document_fit.h"

#include <span>
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <string_view>
#include <unordered_set>

#include "base/record_kit/record_io.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_size_limit.h"
#include "history/documents/version_parents.h"
#include "history/versions/version_protection.h"

namespace kelvo::history {
namespace {

// The indices of the versions a save may prune, oldest first (stable on equal times):
// unprotected and not the newest version.
std::vector<size_t> prunable_oldest_first(std::span<const LocalHistoryVersion> versions) {
  std::vector<size_t> order(versions.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return versions[a].timestamp_ms < versions[b].timestamp_ms; });
  if (!order.empty()) order.pop_back();  // the newest stays
  std::erase_if(order, [&](size_t i) { return version_is_protected(versions[i]); });
  return order;
}

// Removes the versions at `drop` (indices) from `doc`, the parents naming them too.
void remove_versions(LocalHistory& doc, const std::vector<size_t>& drop, std::vector<std::string>& pruned_pool_ids) {
  std::vector<bool> dropped(doc.versions.size(), false);
  for (size_t i : drop) dropped[i] = true;
  std::vector<LocalHistoryVersion> kept;
  kept.reserve(doc.versions.size() - drop.size());
  for (size_t i = 0; i < doc.versions.size(); ++i) {
    if (!dropped[i]) {
      kept.push_back(std::move(doc.versions[i]));
    } else if (doc.versions[i].storage_pool_id) {
      pruned_pool_ids.push_back(*doc.versions[i].storage_pool_id);
    }
  }
  doc.versions = std::move(kept);
  std::unordered_set<std::string_view> known;
  known.reserve(doc.versions.size());
  for (const LocalHistoryVersion& v : doc.versions) known.insert(v.id);
  for (LocalHistoryVersion& v : doc.versions) retain_known_parent_ids(v.parent_ids, v.id, known);
  local_history_normalize(doc);
}

}  // namespace

IoResult<std::string> local_history_text_within_limit(LocalHistory& doc, std::vector<std::string>& pruned_pool_ids) {
  const uint64_t limit = local_history_write_max_bytes();
  std::string text = kit::to_json_pretty(doc);
  if (text.size() <= limit) return text;
  // Once over, pruned to a sixteenth below the limit, so the saves that follow write
  // without pruning for a while instead of pruning a little at every save.
  const uint64_t target = limit - limit / 16;
  size_t pruned = 0;
  while (text.size() > target) {
    const std::vector<size_t> prunable = prunable_oldest_first(doc.versions);
    if (prunable.empty()) {
      if (text.size() <= limit) break;
      std::cerr << "history.json of " << doc.file_name << " would be " << text.size()
                << " bytes with only protected versions left; not saved" << std::endl;
      return failure(IoError::with_message(IoErrorKind::invalid_data, kLocalHistoryTooLargeToSave));
    }
    // As many as the excess takes at the document's mean bytes per version, one more
    // for the rounding; at least one.
    const uint64_t per_version = std::max<uint64_t>(1, text.size() / std::max<size_t>(1, doc.versions.size()));
    const uint64_t wanted = (text.size() - target) / per_version + 1;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(wanted, prunable.size()));
    remove_versions(doc, std::vector<size_t>(prunable.begin(), prunable.begin() + count), pruned_pool_ids);
    pruned += count;
    text = kit::to_json_pretty(doc);
  }
  if (pruned > 0) {
    std::cerr << "history.json of " << doc.file_name << ": " << pruned
              << " oldest unprotected versions pruned to stay within " << limit << " bytes" << std::endl;
  }
  return text;
}

}  // namespace kelvo::history
