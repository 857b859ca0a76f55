/*
 * Looks up a merge's versions and branches in a loaded history without changing it; both branch
 * lookups share one fallback, so an absent, empty or blank id reads as "main".
 */
#include "semantic_merge/merge_versions.h"

#include <algorithm>

#include "base/utf8.h"

namespace kelvo::semantic_merge {
namespace {

std::string trimmed_or_main(const std::optional<std::string>& id) {
  const std::string_view t = id ? trim_unicode_whitespace(*id) : std::string_view();
  return t.empty() ? std::string("main") : std::string(t);
}

}  // namespace

const history::LocalHistoryVersion* merge_version(const history::LocalHistory& doc, std::string_view id) {
  auto it = std::find_if(doc.versions.begin(), doc.versions.end(),
                         [&](const history::LocalHistoryVersion& v) { return v.id == id; });
  // The pointer aims into `doc.versions`, so it holds only while that vector is neither changed
  // nor destroyed.
  return it == doc.versions.end() ? nullptr : &*it;
}

std::string merge_version_branch(const history::LocalHistoryVersion& version) {
  return trimmed_or_main(version.branch_id);
}

std::string merge_active_branch(const history::LocalHistory& doc) { return trimmed_or_main(doc.active_branch_id); }

}  // namespace kelvo::semantic_merge
