#include "history/versions/version_append.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "base/json_object_list.h"
#include "base/utf8.h"
#include "history/branches/new_version_branch.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/documents/file_lock_stripes.h"
#include "history/hooks/archive_hooks.h"
#include "history/index/retention_dropped_items.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_retention.h"

namespace kelvo::history {
namespace {

HistoryStoragePoolsConfig config_or_saved(const AppState& state,
                                          const std::optional<HistoryStoragePoolsConfig>& config) {
  return config ? *config : load_history_storage_pools_config(state.root);
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

LocalHistoryVersion* find_version(LocalHistory& doc, std::string_view id) {
  for (LocalHistoryVersion& v : doc.versions) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

// The entry of a version that has no stored content: who, when and why only.
LocalHistoryVersion contentless_entry(std::string_view version_id, uint64_t timestamp_ms, std::string_view reason,
                                      std::string_view risk_detail) {
  LocalHistoryVersion v;
  v.id = std::string(version_id);
  v.timestamp_ms = timestamp_ms;
  v.reason = std::string(reason);
  v.reason_label = std::string(save_reason_label(trim_unicode_whitespace(reason)));
  v.risk_detail = std::string(risk_detail);
  v.branch_id = "main";
  v.commit_kind = "snapshot";
  v.semantic_mode = "none";
  return v;
}

// Trimmed, without blanks, without the version's own id, first occurrences only.
std::vector<std::string> cleaned_parent_ids(const std::vector<std::string>& given, std::string_view own_id) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& entry : given) {
    const std::string_view id = trim_unicode_whitespace(entry);
    if (id.empty() || id == own_id || !seen.insert(id).second) continue;
    out.emplace_back(id);
  }
  return out;
}

// A trimmed text that replaces `field` when it is not blank.
void replace_when_given(std::optional<std::string>& field, const std::optional<std::string>& given) {
  if (!given) return;
  const std::string_view text = trim_unicode_whitespace(*given);
  if (!text.empty()) field = std::string(text);
}

void apply_patch(LocalHistoryVersion& v, const VersionPatch& patch) {
  replace_when_given(v.branch_id, patch.branch_id);
  if (patch.parent_ids) v.parent_ids = cleaned_parent_ids(*patch.parent_ids, v.id);
  replace_when_given(v.commit_kind, patch.commit_kind);
  if (patch.summary) {
    const std::string_view text = trim_unicode_whitespace(*patch.summary);
    if (text.empty()) {
      v.summary.reset();
    } else {
      v.summary = std::string(text);
    }
  }
  if (patch.semantic_operations) {
    if (patch.semantic_operations->empty()) {
      v.semantic_operations.reset();
    } else {
      v.semantic_operations = json_object_list_bounded(*patch.semantic_operations);
    }
  }
  // Also derives note, tags and summary from the annotations, when there are any.
  version_fill_defaults(v);
}

}  // namespace

bool local_history_add_contentless_version(const std::filesystem::path& data_root, LocalHistory& doc,
                                           std::string_view version_id, uint64_t timestamp_ms,
                                           std::string_view reason, std::string_view risk_detail) {
  if (find_version(doc, version_id) != nullptr) return false;
  LocalHistoryVersion entry = contentless_entry(version_id, timestamp_ms, reason, risk_detail);
  new_version_fill_branch(data_root, doc, entry);
  version_set_default_parent(data_root, doc, entry);
  local_history_upsert_version_newest_first(doc, std::move(entry));
  // No version is held back from the cap: a back-filled entry older than what the
  // file keeps is dropped again here.
  doc.versions = local_history_apply_retention(data_root, std::move(doc.versions), "");
  return true;
}

IoStatus local_history_append_version(const AppState& state, std::string_view drive_id,
                                      std::string_view file_name, std::string_view version_id,
                                      uint64_t timestamp_ms, std::string_view reason,
                                      std::string_view risk_detail,
                                      const std::optional<HistoryStoragePoolsConfig>& config) {
  auto history = FileHistory::open_for_write(state, drive_id, FileKey::of(file_name));
  if (!history.ok()) return std::move(history).take_failure();
  if (!local_history_add_contentless_version(state.root, history->edit(), version_id, timestamp_ms, reason,
                                             risk_detail))
    return {};
  // The commit's archive sync indexes the entry when retention kept it.
  auto saved = history->commit(config_or_saved(state, config));
  if (!saved.ok()) return std::move(saved).take_failure();
  if (!saved->removed_version_ids.empty()) {
    history->release();
    history_index_forget_dropped_versions(state, drive_id, history->file_name(), saved->removed_version_ids);
  }
  return {};
}

namespace {

// Adds to `doc` each of `versions` it lacks that `still_wanted` (when given) wants, as
// local_history_append_versions does; the last version added as the single append
// would index it (an empty version when retention dropped it again), none when
// nothing was added.
std::optional<LocalHistoryVersion> add_contentless_versions(const AppState& state, LocalHistory& doc,
                                                            std::span<const ContentlessVersion> versions,
                                                            const std::function<bool(std::string_view)>& still_wanted) {
  std::optional<LocalHistoryVersion> last_added;
  RetentionRoom room(doc.versions, retention_settings_load(state.root), now_ms());
  for (const ContentlessVersion& wanted : versions) {
    if (find_version(doc, wanted.id) != nullptr) continue;
    if (still_wanted && !still_wanted(wanted.id)) continue;
    LocalHistoryVersion entry = contentless_entry(wanted.id, wanted.timestamp_ms, wanted.reason, wanted.risk_detail);
    // A version without content never takes the place of one the file keeps, and one
    // that retention dropped earlier does not come back each time a place frees.
    if (!room.take(entry)) continue;
    LocalHistory next = doc;
    new_version_fill_branch(state.root, next, entry);
    version_set_default_parent(state.root, next, entry);
    local_history_upsert_version_newest_first(next, std::move(entry));
    next.versions = local_history_apply_retention(state.root, std::move(next.versions), "");
    const LocalHistoryVersion* kept = find_version(next, wanted.id);
    std::optional<LocalHistoryVersion> added = kept ? std::optional(*kept) : std::nullopt;
    // What the save would write and the next load read back.
    local_history_normalize(next);
    if (local_history_validate_parent_graph(next.versions, next.loaded_at_bound)) continue;  // the save would refuse it
    // Every version kept: one past the loader's bound is the save's to keep, not to drop.
    local_history_clamp_keeping_versions(next);
    doc = std::move(next);
    last_added = std::move(added);
    if (!last_added) last_added = LocalHistoryVersion{};  // added, then dropped by retention
  }
  return last_added;
}

}  // namespace

bool local_history_would_append_versions(const AppState& state, const LocalHistory& doc,
                                         std::span<const ContentlessVersion> versions) {
  // One pass over the document's versions, whatever the length of its history.
  std::unordered_set<std::string_view> lacking;
  for (const ContentlessVersion& v : versions) lacking.insert(v.id);
  for (const LocalHistoryVersion& held : doc.versions) {
    if (lacking.empty()) break;
    lacking.erase(held.id);
  }
  if (lacking.empty()) return false;
  LocalHistory copy = doc;
  return add_contentless_versions(state, copy, versions, {}).has_value();
}

IoStatus local_history_append_versions(const AppState& state, std::string_view drive_id,
                                       std::string_view file_name, std::span<const ContentlessVersion> versions,
                                       const std::optional<HistoryStoragePoolsConfig>& config,
                                       const std::function<bool(std::string_view)>& still_wanted) {
  auto history = FileHistory::open_for_write(state, drive_id, FileKey::of(file_name));
  if (!history.ok()) return std::move(history).take_failure();
  // As the single append would index it.
  const std::optional<LocalHistoryVersion> last_added =
      add_contentless_versions(state, history->edit(), versions, still_wanted);
  if (!last_added) return {};
  // The commit's archive sync indexes every added entry that retention kept.
  auto saved = history->commit(config_or_saved(state, config));
  if (!saved.ok()) return std::move(saved).take_failure();
  // What retention dropped (the tiers' windows moved on since the versions were counted)
  // leaves the index as well, once the stripe is released.
  if (!saved->removed_version_ids.empty()) {
    history->release();
    history_index_forget_dropped_versions(state, drive_id, history->file_name(), saved->removed_version_ids);
  }
  return {};
}

void local_history_upsert_version(LocalHistory& doc, LocalHistoryVersion version) {
  LocalHistoryVersion* older = find_version(doc, version.id);
  if (older == nullptr) {
    doc.versions.push_back(std::move(version));
    return;
  }
  if (is_blank(version.note) && !is_blank(older->note)) version.note = older->note;
  const auto has_tag = [](const std::vector<std::string>& tags) {
    return std::any_of(tags.begin(), tags.end(), [](const std::string& t) { return !is_blank(t); });
  };
  if (!has_tag(version.tags) && has_tag(older->tags)) version.tags = older->tags;
  version.pinned = version.pinned || older->pinned;
  version.is_milestone = version.is_milestone || older->is_milestone;
  if (!version.milestone_title || is_blank(*version.milestone_title)) version.milestone_title = older->milestone_title;
  *older = std::move(version);
}

void local_history_upsert_version_newest_first(LocalHistory& doc, LocalHistoryVersion version) {
  const auto newer = [](const LocalHistoryVersion& a, const LocalHistoryVersion& b) {
    return a.timestamp_ms > b.timestamp_ms;
  };
  if (find_version(doc, version.id) == nullptr && std::is_sorted(doc.versions.begin(), doc.versions.end(), newer)) {
    const auto at = std::partition_point(doc.versions.begin(), doc.versions.end(), [&](const LocalHistoryVersion& v) {
      return v.timestamp_ms >= version.timestamp_ms;
    });
    doc.versions.insert(at, std::move(version));
    return;
  }
  local_history_upsert_version(doc, std::move(version));
  versions_sort_newest_first(doc.versions);
}

IoResult<LocalHistoryVersion> history_version_patch_core(const AppState& state, std::string_view drive_id,
                                                         std::string_view file_name, std::string_view version_id,
                                                         const VersionPatch& patch,
                                                         const std::optional<HistoryStoragePoolsConfig>& config) {
  auto history = FileHistory::open_for_write(state, drive_id, FileKey::of(file_name));
  if (!history.ok()) return std::move(history).take_failure();
  if (!history->existed()) return failure(history->absent_error());
  auto patched = local_history_patch_version(history->edit(), version_id, patch);
  if (!patched.ok()) return patched;
  auto saved = history->commit(config_or_saved(state, config));
  if (!saved.ok()) return std::move(saved).take_failure();
  return patched;
}

IoResult<LocalHistoryVersion> local_history_patch_version(LocalHistory& doc, std::string_view version_id,
                                                          const VersionPatch& patch) {
  LocalHistoryVersion* v = find_version(doc, version_id);
  if (v == nullptr) return failure(IoError::with_message(IoErrorKind::not_found, "version_not_found"));
  apply_patch(*v, patch);
  return *v;
}

}  // namespace kelvo::history
