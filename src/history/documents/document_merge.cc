#include "history/documents/document_merge.h"

#include <algorithm>
#include <string>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_key.h"
#include "history/location/storage_pool_resolution.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// The clamp's cut of a stored driveId (document_load.h compares the requested id cut
// the same way).
constexpr size_t kStoredDriveIdBytes = 8192;

struct Candidate {
  fs::path path;
  bool in_data_root = false;  // one of the history root's own paths
};

// Where a copy of the file's document may lie, each path once, in the order they are
// searched: the history root's current, unsuffixed and legacy paths, then the same
// three forms under every local folder (history_local_roots_with_recovery).
std::vector<Candidate> copy_candidates(const AppState& state, std::string_view drive_id,
                                       std::string_view file_name) {
  std::vector<Candidate> out;
  auto add = [&](fs::path path, bool in_data_root) {
    path = path.lexically_normal();
    for (const auto& c : out) {
      if (c.path == path) return;
    }
    out.push_back({std::move(path), in_data_root});
  };
  for (const std::string& rel : {local_history_rel_path(drive_id, file_name),
                                 local_history_unsuffixed_rel_path(drive_id, file_name),
                                 local_history_legacy_rel_path(drive_id, file_name)}) {
    if (auto path = resolve_data_path(state.root, rel); path.ok()) add(std::move(path).value(), true);
  }
  const std::string drive = drive_path_segment(drive_id);
  const std::string segments[] = {sanitize_file_path_segment(file_name), unsuffixed_file_path_segment(file_name),
                                  legacy_file_path_segment(file_name)};
  for (const auto& root : history_local_roots_with_recovery(state.root)) {
    for (const auto& segment : segments) add(root / drive / segment / "history.json", false);
  }
  return out;
}

bool is_regular_file_here(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool same_drive(const LocalHistory& doc, std::string_view drive_id) {
  return normalize_file_key(doc.drive_id) == normalize_file_key(truncate_utf8_to(drive_id, kStoredDriveIdBytes));
}

bool has_text(const std::string& text) { return !is_blank(text); }
bool has_text(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// How much of a version's stored content and description a copy holds.
unsigned richness(const LocalHistoryVersion& v) {
  return (has_text(v.snapshot_rel) ? 8 : 0) + (has_text(v.thumb_rel) ? 4 : 0) +
         (has_text(v.cloud_version_id) ? 8 : 0) + (v.size_bytes != 0 ? 2 : 0) + (has_text(v.reason) ? 1 : 0) +
         (has_text(v.reason_label) ? 1 : 0) + (has_text(v.storage_pool_id) ? 1 : 0);
}

template <class T>
void fill_blank(T& mine, const T& theirs) {
  if (!has_text(mine) && has_text(theirs)) mine = theirs;
}

// `kept` stays, taking from `other` (the same version in another copy) what it lacks.
void take_missing_fields(LocalHistoryVersion& kept, const LocalHistoryVersion& other) {
  fill_blank(kept.snapshot_rel, other.snapshot_rel);
  fill_blank(kept.thumb_rel, other.thumb_rel);
  fill_blank(kept.cloud_version_id, other.cloud_version_id);
  if (kept.size_bytes == 0) kept.size_bytes = other.size_bytes;
  if (!has_text(kept.reason) && has_text(other.reason)) {
    kept.reason = other.reason;
    kept.reason_label = other.reason_label;  // the reason's own label, even a blank one
  } else {
    fill_blank(kept.reason_label, other.reason_label);
  }
  fill_blank(kept.source, other.source);
  fill_blank(kept.storage_pool_id, other.storage_pool_id);
  kept.pinned = kept.pinned || other.pinned;
  fill_blank(kept.note, other.note);
  if (kept.tags.empty() && !other.tags.empty()) kept.tags = other.tags;
  kept.is_milestone = kept.is_milestone || other.is_milestone;
  fill_blank(kept.milestone_title, other.milestone_title);
}

// The positions of the base document's versions, found by id without a copy of each
// id: the set holds positions and hashes the id stored there (a replaced version keeps
// an equal id, so its entry stays right).
struct VersionIdHash {
  using is_transparent = void;
  const std::vector<LocalHistoryVersion>* versions;
  size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  size_t operator()(size_t at) const { return (*this)(std::string_view((*versions)[at].id)); }
};
struct VersionIdEqual {
  using is_transparent = void;
  const std::vector<LocalHistoryVersion>* versions;
  std::string_view id(size_t at) const { return (*versions)[at].id; }
  bool operator()(size_t a, size_t b) const { return id(a) == id(b); }
  bool operator()(size_t a, std::string_view b) const { return id(a) == b; }
  bool operator()(std::string_view a, size_t b) const { return a == id(b); }
};
using VersionPositions = std::unordered_set<size_t, VersionIdHash, VersionIdEqual>;

// Folds `copy` (used up) into `base`.
void fold_copy(LocalHistory& base, VersionPositions& index_of, LocalHistory&& copy) {
  for (auto& incoming : copy.versions) {
    auto found = index_of.find(std::string_view(incoming.id));
    if (found == index_of.end()) {
      base.versions.push_back(std::move(incoming));
      index_of.insert(base.versions.size() - 1);
      continue;
    }
    LocalHistoryVersion& existing = base.versions[*found];
    if (richness(incoming) > richness(existing)) {
      const bool pinned = existing.pinned || incoming.pinned;
      existing = std::move(incoming);  // ids equal: the match is exact
      existing.pinned = pinned;
    } else {
      take_missing_fields(existing, incoming);
    }
  }
  for (auto& branch : copy.branches) {
    const bool known = std::any_of(base.branches.begin(), base.branches.end(),
                                   [&](const LocalHistoryBranch& mine) { return mine.branch_id == branch.branch_id; });
    if (!known) base.branches.push_back(std::move(branch));
  }
  if (!has_text(base.active_branch_id) && has_text(copy.active_branch_id)) base.active_branch_id = copy.active_branch_id;
}

}  // namespace

LocalHistory local_history_open_or_fresh(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name) {
  auto doc = local_history_load(state.root, drive_id, file_name);
  if (doc.ok()) return std::move(doc).value();
  return new_local_history(std::string(drive_id), std::string(file_name));
}

namespace {

// Every readable copy naming the file, in the candidates' order; the copy at
// `known->path`, when given, is taken from `known->doc` instead of being read.
std::vector<LocalHistory> find_copies(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                      const LoadedHistoryCopy* known) {
  const std::vector<Candidate> candidates = copy_candidates(state, drive_id, file_name);
  const fs::path known_path = known != nullptr ? known->path.lexically_normal() : fs::path();
  std::vector<LocalHistory> copies;
  // One after the other: read on threads of their own, the copies' records come from
  // those threads' heaps, which give their memory back after every load; that cost
  // more than parsing side by side saved (measured with the history document bench).
  for (const Candidate& candidate : candidates) {
    if (known != nullptr && candidate.path == known_path) {
      if (known->doc != nullptr) copies.push_back(*known->doc);
      continue;
    }
    auto doc = local_history_read_abs(candidate.path);
    if (doc.ok() && local_history_names_file(*doc, drive_id, file_name)) copies.push_back(std::move(doc).value());
  }
  return copies;
}

LocalHistory merged(std::string_view drive_id, std::string_view file_name, std::vector<LocalHistory> copies) {
  LocalHistory base = std::move(copies.front());
  base.drive_id = std::string(drive_id);
  base.file_name = std::string(file_name);
  size_t total = base.versions.size();
  for (size_t c = 1; c < copies.size(); ++c) total += copies[c].versions.size();
  base.versions.reserve(total);
  VersionPositions index_of(total, VersionIdHash{&base.versions}, VersionIdEqual{&base.versions});
  for (size_t i = 0; i < base.versions.size(); ++i) index_of.insert(i);
  for (size_t c = 1; c < copies.size(); ++c) fold_copy(base, index_of, std::move(copies[c]));
  return base;
}

}  // namespace

std::vector<LocalHistory> local_history_find_copies(const AppState& state, std::string_view drive_id,
                                                    std::string_view file_name) {
  return find_copies(state, drive_id, file_name, nullptr);
}

LocalHistory local_history_merge_copies(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name) {
  std::vector<LocalHistory> copies = find_copies(state, drive_id, file_name, nullptr);
  if (copies.empty()) return local_history_open_or_fresh(state, drive_id, file_name);
  return merged(drive_id, file_name, std::move(copies));
}

LocalHistory local_history_merge_copies(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name, const LoadedHistoryCopy& known) {
  std::vector<LocalHistory> copies = find_copies(state, drive_id, file_name, &known);
  if (copies.empty()) return new_local_history(std::string(drive_id), std::string(file_name));
  return merged(drive_id, file_name, std::move(copies));
}

std::optional<LocatedHistoryCopy> local_history_find_located(const AppState& state, std::string_view drive_id,
                                                             std::string_view file_name,
                                                             std::string_view version_id) {
  const std::vector<Candidate> candidates = copy_candidates(state, drive_id, file_name);
  std::vector<std::optional<LocalHistory>> read(candidates.size());
  std::vector<bool> regular(candidates.size(), false);
  std::optional<size_t> other_file_holding;  // a copy of the same drive that holds the version
  std::optional<size_t> first_of_file;       // the first copy of the file
  const auto found = [&](size_t i) { return LocatedHistoryCopy{candidates[i].path, std::move(read[i])}; };
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!is_regular_file_here(candidates[i].path)) continue;
    regular[i] = true;
    auto doc = local_history_read_abs(candidates[i].path);
    if (!doc.ok()) continue;
    read[i] = std::move(doc).value();
    const LocalHistory& copy = *read[i];
    const bool of_file = local_history_names_file(copy, drive_id, file_name);
    if (of_file && !first_of_file) first_of_file = i;
    const bool holds = std::any_of(copy.versions.begin(), copy.versions.end(),
                                   [&](const LocalHistoryVersion& v) { return v.id == version_id; });
    if (!holds) continue;
    if (of_file) return found(i);
    if (!other_file_holding && same_drive(copy, drive_id)) other_file_holding = i;
  }
  if (other_file_holding) return found(*other_file_holding);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].in_data_root && regular[i]) return found(i);
  }
  if (first_of_file) return found(*first_of_file);
  return std::nullopt;
}

std::optional<fs::path> local_history_read_located(const AppState& state, std::string_view drive_id,
                                                   std::string_view file_name, std::string_view version_id) {
  auto located = local_history_find_located(state, drive_id, file_name, version_id);
  if (!located) return std::nullopt;
  return std::move(located->path);
}

}  // namespace kelvo::history
