// A bare version on a branch, for the tests of branches and of their heads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "history/records/local_history_version.h"

namespace kelvo::testing {

// A "saved" version without content: `id`, time `ts`, on `branch`, with `parents`.
inline history::LocalHistoryVersion version_on_branch(std::string id, uint64_t ts, std::string branch = "main",
                                                      std::vector<std::string> parents = {}) {
  history::LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = ts;
  v.reason = "saved";
  v.branch_id = std::move(branch);
  v.parent_ids = std::move(parents);
  return v;
}

}  // namespace kelvo::testing
