#include "history/documents/document_normalize.h"

#include <span>
#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>

#include "base/utf8.h"
#include "history/branches/branch_ids.h"
#include "history/documents/document_load.h"
#include "history/documents/file_history.h"
#include "history/documents/near_duplicate_versions.h"
#include "history/documents/semantic_mode.h"
#include "history/documents/version_id_table.h"
#include "history/versions/milestone_title.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_annotations.h"

namespace kelvo::history {
namespace {

constexpr std::string_view kManifestSuffix = ".manifest.json";

std::string first_parent_or_own(const LocalHistoryVersion& v) {
  return v.parent_ids.empty() ? v.id : v.parent_ids.front();
}

constexpr size_t kNoHead = static_cast<size_t>(-1);

// The sweeps over a long list ask ahead for the memory they will read: the records
// some places on, and the texts of those nearer, whose places are read from their
// (already asked) records. A long history's records are out of the cache by the time
// they are normalised, and their strings' texts lie elsewhere on the heap, where no
// hardware prefetch follows; waiting for each costs more than the work on it.
constexpr size_t kRecordsAhead = 16;
constexpr size_t kTextsAhead = 8;

void prefetch_record(std::span<const LocalHistoryVersion> versions, size_t i) {
  if (i >= versions.size()) return;
  const char* const at = reinterpret_cast<const char*>(&versions[i]);
  for (size_t offset = 0; offset < sizeof(LocalHistoryVersion); offset += 64) __builtin_prefetch(at + offset);
}

// The first and the last bytes of `text` (the place of a short one's is the record).
void prefetch_text(const std::string& text) {
  __builtin_prefetch(text.data());
  if (!text.empty()) __builtin_prefetch(text.data() + text.size() - 1);
}

// What the walk reads of the version some places on beside its record: with `ids` its
// id (for the table of the ids met), with `fills` what filling the defaults reads, the
// end of its snapshot path, its note and its branch.
void prefetch_for_walk(std::span<const LocalHistoryVersion> versions, size_t i, bool ids, bool fills) {
  if (!ids && !fills) return;
  prefetch_record(versions, i + kRecordsAhead);
  if (i + kTextsAhead >= versions.size()) return;
  const LocalHistoryVersion& ahead = versions[i + kTextsAhead];
  if (ids) prefetch_text(ahead.id);
  if (!fills) return;
  prefetch_text(ahead.snapshot_rel);
  __builtin_prefetch(ahead.note.data());
  if (ahead.branch_id) __builtin_prefetch(ahead.branch_id->data());
}

// Where the version with `id` first is in `doc`: found by a walk from the front for a
// few ids (a branch's head is near the front of a newest-first document), then by a
// table of every id.
class FirstOfId {
 public:
  explicit FirstOfId(const LocalHistoryVersions& versions) : versions_(versions) {}
  size_t find(std::string_view id) {
    constexpr size_t kWalks = 4;
    if (walks_ < kWalks) {
      ++walks_;
      for (size_t i = 0; i < versions_.size(); ++i) {
        if (versions_[i].id == id) return i;
      }
      return VersionIdTable::kNone;
    }
    if (!table_) {
      table_.emplace(versions_);
      for (size_t i = 0; i < versions_.size(); ++i) table_->add(i);
    }
    return table_->find(id);
  }

 private:
  const LocalHistoryVersions& versions_;
  size_t walks_ = 0;
  std::optional<VersionIdTable> table_;
};

// With `unique_ids` the caller knows no two versions share an id: no table of them is
// built for the timestamps, and the stored heads are looked up by FirstOfId.
// `prepare` is given each version as the walk reaches it, before the walk reads it
// (a long list is then swept once for both); it must leave the version's id and
// timestamp as they are. `fills` when it fills the defaults (what it reads is asked
// ahead).
template <class Prepare>
std::vector<LocalHistoryBranch> rebuilt_branch_table(LocalHistory& doc, bool unique_ids, bool fills,
                                                     Prepare&& prepare) {
  std::map<std::string, LocalHistoryBranch> table;  // byte order of the ids
  for (const auto& stored : doc.branches) {
    std::string id(trim_unicode_whitespace(stored.branch_id));
    if (id.empty()) continue;
    LocalHistoryBranch b = stored;
    const std::string_view type = trim_unicode_whitespace(stored.branch_type);
    b.branch_type = type.empty() ? std::string(branch_type_of(id)) : std::string(type);
    b.branch_id = id;
    table.insert_or_assign(std::move(id), std::move(b));
  }

  // The first version of each id, for the stored heads; a head compares by the
  // timestamp of the first version of its id. Without `unique_ids` the walk adds each
  // version to a table of the ids met so far as it reaches it (the first version of an
  // id comes no later than any other), in the same sweep; a stored head not among them
  // is looked up in a table of every id, made only then.
  std::optional<VersionIdTable> met_ids;
  std::optional<VersionIdTable> all_ids;
  std::optional<FirstOfId> walked;
  if (unique_ids) {
    walked.emplace(doc.versions);
  } else {
    met_ids.emplace(doc.versions);
  }
  const auto find_first = [&](std::string_view id) {
    if (unique_ids) return walked->find(id);
    const size_t met = met_ids->find(id);
    if (met != VersionIdTable::kNone) return met;
    if (!all_ids) {
      all_ids.emplace(doc.versions);
      for (size_t i = 0; i < doc.versions.size(); ++i) all_ids->add(i);
    }
    return all_ids->find(id);
  };

  // Each branch met among the versions, with its head while that is one of them (the
  // position, and the timestamp it compares by); the head's id is copied once at the end.
  struct BranchHead {
    LocalHistoryBranch* branch = nullptr;
    size_t at = kNoHead;
    uint64_t ms = 0;
  };
  std::vector<BranchHead> heads;
  std::unordered_map<const LocalHistoryBranch*, size_t> head_of;
  BranchHead* last = nullptr;  // that of the previous version's branch
  for (size_t i = 0; i < doc.versions.size(); ++i) {
    prefetch_for_walk(doc.versions, i, !unique_ids, fills);
    prepare(doc.versions[i]);
    const LocalHistoryVersion& v = doc.versions[i];
    const uint64_t first_ms = unique_ids ? v.timestamp_ms : doc.versions[met_ids->add(i)].timestamp_ms;
    const std::string& key = *v.branch_id;  // filled by version_fill_defaults
    if (last == nullptr || last->branch->branch_id != key) {
      auto [it, added] = table.try_emplace(key);
      LocalHistoryBranch* branch = &it->second;
      if (added) {
        branch->branch_id = key;
        branch->branch_type = std::string(branch_type_of(key));
      }
      auto [slot, first] = head_of.try_emplace(branch, heads.size());
      if (first) heads.push_back({branch});
      last = &heads[slot->second];
    }
    LocalHistoryBranch& b = *last->branch;
    if (!b.base_version_id) b.base_version_id = first_parent_or_own(v);
    if (last->at != kNoHead) {
      if (last->ms > v.timestamp_ms) continue;
    } else if (b.head_version_id) {
      const size_t head = find_first(*b.head_version_id);
      if (head != VersionIdTable::kNone && doc.versions[head].timestamp_ms > v.timestamp_ms) continue;
    }
    last->at = i;
    last->ms = first_ms;
  }
  for (const BranchHead& head : heads) {
    if (head.at != kNoHead) head.branch->head_version_id = doc.versions[head.at].id;
  }
  if (!table.contains("main")) {
    LocalHistoryBranch main;
    main.branch_id = "main";
    main.branch_type = "main";
    if (!doc.versions.empty()) {
      main.base_version_id = doc.versions.front().id;
      main.head_version_id = doc.versions.front().id;
    }
    table.emplace("main", std::move(main));
  }

  std::vector<LocalHistoryBranch> out;
  out.reserve(table.size());
  for (auto& [id, b] : table) out.push_back(std::move(b));
  return out;
}

std::string resolved_active_branch(const LocalHistory& doc) {
  if (doc.active_branch_id && !trim_unicode_whitespace(*doc.active_branch_id).empty()) {
    const std::string wanted = normalize_branch_id(*doc.active_branch_id);
    for (const auto& b : doc.branches) {
      if (normalize_branch_id(b.branch_id) == wanted) return b.branch_id;
    }
  }
  for (const auto& b : doc.branches) {
    if (normalize_branch_id(b.branch_id) == "main") return b.branch_id;
  }
  return "main";  // not reached: the table always holds "main"
}

// The trimmed active branch id of `doc` normalised; none when blank.
std::optional<std::string> active_branch_of(LocalHistory doc) {
  local_history_normalize(doc);
  if (!doc.active_branch_id) return std::nullopt;
  const std::string_view id = trim_unicode_whitespace(*doc.active_branch_id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace

void version_fill_defaults(LocalHistoryVersion& v) {
  if (!v.branch_id || trim_unicode_whitespace(*v.branch_id).empty()) v.branch_id = "main";
  if (!v.commit_kind) v.commit_kind = v.snapshot_rel.ends_with(kManifestSuffix) ? "delta" : "snapshot";
  if (!v.semantic_mode) v.semantic_mode = "none";
  if (v.summary && trim_unicode_whitespace(*v.summary).empty()) v.summary.reset();
  drop_milestone_title_matching_note(v);
  version_normalize_annotations(v);
}

void local_history_normalize(LocalHistory& doc) {
  const SemanticInference inference = semantic_inference_for_file(doc.file_name);
  // Each version is filled as the branch walk reaches it: of a version the walk reads
  // its branch (filled here first), its first parent, id and time, which the filling
  // and the inference leave as they are (its table of ids reads only ids and times).
  // The same as filling every version first, in one sweep of the list.
  doc.branches = rebuilt_branch_table(doc, false, true, [&](LocalHistoryVersion& v) {
    version_fill_defaults(v);
    version_apply_semantic_inference(inference, v);
  });
  doc.active_branch_id = resolved_active_branch(doc);
}

void local_history_normalize_versions_at(LocalHistory& doc, std::span<const size_t> positions) {
  const SemanticInference inference = semantic_inference_for_file(doc.file_name);
  for (const size_t i : positions) {
    version_fill_defaults(doc.versions[i]);
    version_apply_semantic_inference(inference, doc.versions[i]);
  }
  doc.branches = rebuilt_branch_table(doc, true, false, [](LocalHistoryVersion&) {});
  doc.active_branch_id = resolved_active_branch(doc);
}

std::optional<std::string> history_active_branch_id(const std::filesystem::path& data_root,
                                                    std::string_view drive_id,
                                                    std::string_view file_name) {
  auto doc = local_history_load(data_root, drive_id, file_name);
  if (!doc.ok()) return std::nullopt;
  return active_branch_of(std::move(doc).value());
}

std::optional<std::string> history_active_branch_id(const AppState& state, std::string_view drive_id,
                                                    std::string_view file_name) {
  auto history = FileHistory::open_for_read(state, drive_id, FileKey::of(file_name));
  if (!history.ok() || !history->existed()) return std::nullopt;
  return active_branch_of(std::move(history).value().take());
}

std::optional<std::string> history_active_branch_id(const LocalHistory& doc) { return active_branch_of(doc); }

void versions_filter_by_reason(LocalHistoryVersions& versions, std::string_view drive_id) {
  kelvo::erase_if(versions, [&](const LocalHistoryVersion& v) { return !version_reason_listed(v, drive_id); });
}

}  // namespace kelvo::history
