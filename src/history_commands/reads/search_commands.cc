/*
 * Answers a search over all local versions by trimming and bounding the arguments, ensuring the
 * history index under the I/O lock, and running the search once that lock is released.
 */
#include "history_commands/reads/search_commands.h"

#include <algorithm>

#include "base/utf8.h"
#include "history/index/history_index_file.h"
#include "search/local_version_search.h"

namespace kelvo::history_commands {

namespace {

constexpr uint32_t kDefaultLimit = 100;
constexpr uint32_t kMaxLimit = 500;

}  // namespace

Result<std::vector<history::LocalHistoryVersionRow>> search_all_local_versions(AppState& state, std::string query,
                                                                               std::optional<uint32_t> limit) {
  const std::string_view text = trim_unicode_whitespace(query);
  if (text.empty()) return std::vector<history::LocalHistoryVersionRow>{};
  if (text.size() > kVersionSearchMaxQueryBytes) return failure("invalid_input");
  // Only the upper end is bounded: an absent limit becomes 100, 800 becomes 500, and 0 stays 0.
  const uint32_t rows_wanted = std::min(limit.value_or(kDefaultLimit), kMaxLimit);
  {
    // The guard dies with this inner block, so a long search does not keep the I/O lock.
    auto guard = state.io_lock->lock();
    if (!guard) return failure("io_error");
    if (auto ensured = history::history_index_ensure(state.root); !ensured.ok()) {
      return failure(io_error_code(ensured.error()));
    }
  }
  auto rows = search::search_all_local_versions(state, text, rows_wanted);
  if (!rows.ok()) return failure(io_error_code(rows.error()));
  return std::move(rows).value();
}

}  // namespace kelvo::history_commands
