/*
 * Decides how two folders relate and lists what a copy has to carry over. Relations are compared
 * by whole path components, in written and in resolved form, and guard against a target that
 * overlaps the current root. The planner then walks the source recursively, creating the
 * destination folders as it goes and collecting files and links for the copy step. The collected
 * folders keep parents before children, which the later cleanup relies on.
 */
#include "history/location/history_migration_plan.h"

#include <cstdio>
#include <optional>

#include "base/utf8.h"
#include "core/argument_types.h"

namespace kelvo::history {

namespace fs = std::filesystem;

namespace {

constexpr int kListingAttempts = 4;

// The target often does not exist yet, so only its existing leading part is resolved. If even that
// fails, the written form is tidied and used.
fs::path canonical_as_far_as_it_exists(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : canonical;
}

// The components of `path` after those of `prefix`, or none when `prefix` is not a
// leading run of whole components of `path`.
std::optional<size_t> migration_components_after(const fs::path& prefix, const fs::path& path) {
  // Compares components and not characters: "/a" before "/a/b/c" leaves 2, "/a" before "/a" leaves
  // 0, and "/a/b" is no prefix of "/a/bc".
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q) {
    if (q->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *q) return std::nullopt;
    ++p;
  }
  size_t rest = 0;
  for (; p != path.end(); ++p) {
    if (!p->empty()) ++rest;
  }
  return rest;
}

IoResult<std::vector<fs::directory_entry>> list_folder(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(IoError::from_errno(ec.value()));
    entries.push_back(*it);
  }
  // An increment that fails turns the iterator into the end iterator, so the loop can stop without
  // reaching its own check. Without this line a cut-off listing would pass as complete.
  if (ec) return failure(IoError::from_errno(ec.value()));
  return entries;
}

// Each attempt lists the folder from the start, so a partial result is never mixed into the next
// one. The waits are 300, 600 and 900 ms.
IoResult<std::vector<fs::directory_entry>> list_folder_with_retries(const fs::path& folder, const Clock& clock) {
  std::optional<IoError> last;
  for (int attempt = 1; attempt <= kListingAttempts; ++attempt) {
    if (attempt > 1) clock.sleep_for(std::chrono::milliseconds(300 * (attempt - 1)));
    auto listed = list_folder(folder);
    if (listed.ok()) return listed;
    last = listed.error();
  }
  if (last) return failure(*last);
  return failure(IoError::with_message(IoErrorKind::other, "read_dir_failed_no_error"));
}

// The answer describes `b` as seen from `a`: with a = "/h" and b = "/h/x" it is inside, with the
// two swapped it is contains.
FolderRelation relation_of_forms(const fs::path& a, const fs::path& b) {
  if (auto rest = migration_components_after(a, b)) return *rest == 0 ? FolderRelation::same : FolderRelation::inside;
  if (migration_components_after(b, a)) return FolderRelation::contains;
  return FolderRelation::distinct;
}

}  // namespace

FolderRelation folder_relation(const fs::path& a, const fs::path& b) {
  // Both as written and as resolved: a folder named through a link inside the other is
  // related even when the link leads elsewhere, since removing the link would lose it.
  const FolderRelation written = relation_of_forms(a.lexically_normal(), b.lexically_normal());
  const FolderRelation resolved = relation_of_forms(canonical_as_far_as_it_exists(a), canonical_as_far_as_it_exists(b));
  // Equality in either form wins over nesting in the other. After that the written relation is
  // preferred, and the resolved one decides only when the written paths are distinct.
  if (written == FolderRelation::same || resolved == FolderRelation::same) return FolderRelation::same;
  return written != FolderRelation::distinct ? written : resolved;
}

Result<std::string> HistoryFolderTargetRule::check(std::string_view text) {
  auto path = FilePathRule::check(text);
  if (!path.ok()) return path;
  const fs::path target(*path);
  if (!target.is_absolute()) return failure("invalid_path");
  // Refused and not resolved, so "/h/../x" is invalid even though it names a proper folder.
  for (const auto& part : target) {
    if (part == "." || part == "..") return failure("invalid_path");
  }
  return path;
}

Status check_history_folder_target(const fs::path& current_root, const fs::path& target) {
  switch (folder_relation(current_root, target)) {
    case FolderRelation::same: return failure("history_folder_same");
    case FolderRelation::inside:
    case FolderRelation::contains: return failure("history_folder_nested");
    case FolderRelation::distinct: return {};
  }
  return {};
}

// Appends to `plan`, also across its recursive calls, so the caller passes in an empty one. A
// source that is missing or not a folder leaves the plan as it is and counts as success.
IoStatus plan_history_copy(const fs::path& source, const fs::path& destination, const Clock& clock,
                           HistoryCopyPlan& plan) {
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);  // a root named through a link is followed
  if (ec || !fs::is_directory(status)) return {};
  // Folders are made during planning, so empty ones are carried over although they yield no item.
  // The callers have refused nested folders by now; otherwise the walk could enter its own
  // destination.
  fs::create_directories(destination, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  // Added before its subfolders are visited, which puts parents ahead of children.
  plan.source_folders.push_back(source);
  auto entries = list_folder_with_retries(source, clock);
  if (!entries.ok()) return failure(entries.error());
  for (const fs::directory_entry& entry : *entries) {
    // The type of the entry itself, not of a link's target: a link to a folder becomes an item and
    // is not walked, so a cycle of links cannot trap the recursion.
    const fs::file_status entry_status = entry.symlink_status(ec);
    if (ec) return failure(IoError::from_errno(ec.value()));
    const fs::path name = entry.path().filename();
    if (fs::is_directory(entry_status)) {
      IoStatus walked = plan_history_copy(entry.path(), destination / name, clock, plan);
      if (!walked.ok()) return walked;
    } else if (fs::is_regular_file(entry_status) || fs::is_symlink(entry_status)) {
      plan.items.push_back({entry.path(), destination / name, fs::is_symlink(entry_status)});
    } else {
      std::fprintf(stderr, "[history-folder] not copied (not a file or link): %s\n", entry.path().c_str());
    }
  }
  return {};
}

}  // namespace kelvo::history
