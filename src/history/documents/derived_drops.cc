#include "history/documents/derived_drops.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"
#include "base/utf8.h"
#include "history/documents/document_load.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_normalize.h"
#include "history/documents/semantic_mode.h"
#include "history/documents/near_duplicate_versions.h"

namespace kelvo::history {
namespace {

// The branch a version is on once its defaults are filled.
std::string_view version_branch(const LocalHistoryVersion& v) {
  if (!v.branch_id || trim_unicode_whitespace(*v.branch_id).empty()) return "main";
  return *v.branch_id;
}

bool names_one_of(const std::optional<std::string>& id, const std::unordered_set<std::string_view>& ids) {
  return id && ids.contains(trim_unicode_whitespace(*id));
}

// The record written as the view's texts and the merge compare it: its compact JSON.
std::string record_text(const LocalHistoryVersion& v) { return kit::to_json_compact(v); }

// Whether the load makes the same of the merged records `a` and `b` of one version: the
// same but what the normalisation fills or rewrites (which nothing before it reads but
// the adapter hints' pass, `hints` when it applies), and the same once normalised.
// The pass reads the change operations: they are the same, or both ask for hints from
// the content (the same content: the same read, whose outcome, nothing found where the
// view was settled, does not depend on them; the version after it in time then finds
// the one before it asking for hints, and takes no difference from it either way).
bool same_for_the_load(const LocalHistoryVersion& a, const LocalHistoryVersion& b, std::string_view file_name,
                       const AdapterHintAnalysis* hints) {
  LocalHistoryVersion b_as_a = b;
  b_as_a.branch_id = a.branch_id;
  if (!b.commit_kind && a.commit_kind) {
    LocalHistoryVersion filled = b;
    version_fill_defaults(filled);
    if (filled.commit_kind == a.commit_kind) b_as_a.commit_kind = a.commit_kind;
  }
  b_as_a.semantic_mode = a.semantic_mode;
  const auto operations_of = [](const LocalHistoryVersion& v) {
    return v.semantic_operations ? &*v.semantic_operations : nullptr;
  };
  if (hints == nullptr || (!trim_unicode_whitespace(a.snapshot_rel).empty() &&
                           hints->needs_adapter_hints(file_name, operations_of(a)) &&
                           hints->needs_adapter_hints(file_name, operations_of(b))))
    b_as_a.semantic_operations = a.semantic_operations;
  b_as_a.summary = a.summary;
  b_as_a.milestone_title = a.milestone_title;
  b_as_a.is_milestone = a.is_milestone;
  b_as_a.annotations = a.annotations;
  if (record_text(b_as_a) != record_text(a)) return false;
  const SemanticInference inference = semantic_inference_for_file(file_name);
  LocalHistoryVersion na = a;
  LocalHistoryVersion nb = b;
  for (LocalHistoryVersion* v : {&na, &nb}) {
    version_fill_defaults(*v);
    version_apply_semantic_inference(inference, *v);
  }
  return record_text(na) == record_text(nb);
}

// The documents the merge reads, each once, in the merge's order (the copies' order):
// those that name the file. None when one of them is journaled and beyond the bound
// (the merge clamps it, and what it then holds is not proved here).
std::optional<std::vector<size_t>> merged_documents(const KeptViewSources& sources, std::string_view drive_id,
                                                    std::string_view file_name) {
  std::vector<size_t> out;
  std::vector<bool> seen(sources.documents.size(), false);
  for (const KeptViewSources::Copy& copy : sources.copies) {
    if (copy.document == KeptViewSources::kNoDocument || seen[copy.document]) continue;
    seen[copy.document] = true;
    const KeptViewSources::Document& document = sources.documents[copy.document];
    if (!local_history_names_file(document.doc, drive_id, file_name)) continue;
    if (document.journaled && document.doc.versions.size() > kLocalHistoryMaxLoadedVersions) return std::nullopt;
    out.push_back(copy.document);
  }
  return out;
}

}  // namespace

std::optional<DerivedDrops> derived_drops_plan(const LocalHistory& before, const KeptViewSources& sources,
                                               const LocalHistory& root, const LocalHistory& head_now,
                                               std::string_view added_id, LocalHistoryGetOptions options,
                                               const KeptViewSources::ViewFacts& facts,
                                               const AdapterHintAnalysis* hints) {
  const KeptViewSources::Change& change = sources.last_change;
  if (!change.before_kept || change.dropped.size() > kDerivedDropsMost || change.replaced.size() > kDerivedDropsMost)
    return std::nullopt;
  if (before.versions.empty()) return std::nullopt;
  // The records as they were, each told once.
  std::unordered_map<std::string_view, const LocalHistoryVersion*> was;
  for (const LocalHistoryVersion& v : change.before) was.emplace(v.id, &v);
  for (const auto* ids : {&change.dropped, &change.replaced}) {
    for (const std::string& id : *ids) {
      if (id == added_id || !was.contains(id)) return std::nullopt;
    }
  }
  std::unordered_set<std::string_view> dropped(change.dropped.begin(), change.dropped.end());
  if (dropped.size() != change.dropped.size()) return std::nullopt;

  // The copies the merge reads.
  const std::optional<std::vector<size_t>> merged = merged_documents(sources, before.drive_id, before.file_name);
  if (!merged) return std::nullopt;
  // Of the dropped, those another copy holds: every other copy's record, in order.
  std::unordered_map<std::string_view, std::vector<const LocalHistoryVersion*>> held;
  if (!dropped.empty()) {
    for (const size_t d : *merged) {
      if (d == change.document) continue;
      std::unordered_set<std::string_view> here;
      for (const LocalHistoryVersion& v : sources.documents[d].doc.versions) {
        if (!dropped.contains(v.id)) continue;
        if (!here.insert(v.id).second) return std::nullopt;  // twice in one copy
        held[v.id].push_back(&v);
      }
    }
  }
  std::unordered_set<std::string_view> gone;  // they leave the view
  // The parents of each dropped version in the view before, as the merge gave them:
  // the root's record as it was, or, where another copy holds it, the merged record.
  std::unordered_map<std::string_view, std::vector<std::string>> view_parents;
  // The versions whose parents change, with their parents as they were and as they are
  // (clamped as the load clamps them, not yet kept to the known ones).
  std::unordered_map<std::string_view, std::vector<std::string>> old_parents;
  std::unordered_map<std::string_view, std::vector<std::string>> new_parents;
  for (const std::string& id : change.dropped) {
    auto others = held.find(id);
    if (others == held.end()) {
      gone.insert(id);
      LocalHistoryVersion clamped = *was.at(id);
      kit::apply_load_limits(clamped);
      view_parents.emplace(id, std::move(clamped.parent_ids));
      continue;
    }
    // The merge with the root's record as it was, and without it, clamped per copy.
    std::vector<LocalHistoryVersion> clamped;
    clamped.reserve(others->second.size() + 1);
    clamped.push_back(*was.at(id));
    for (const LocalHistoryVersion* other : others->second) clamped.push_back(*other);
    std::vector<const LocalHistoryVersion*> records;
    for (LocalHistoryVersion& v : clamped) {
      kit::apply_load_limits(v);
      records.push_back(&v);
    }
    const LocalHistoryVersion then = local_history_merge_records(records);
    LocalHistoryVersion now = local_history_merge_records(std::span(records).subspan(1));
    // The same but its parents, perhaps (the root's copy may have cut a link the others
    // keep): those the others give are then its parents.
    std::vector<std::string> parents = std::exchange(now.parent_ids, then.parent_ids);
    if (!same_for_the_load(then, now, before.file_name, hints)) return std::nullopt;
    view_parents.emplace(id, then.parent_ids);
    if (parents != then.parent_ids) {
      old_parents.emplace(id, then.parent_ids);
      new_parents.emplace(id, std::move(parents));
    }
  }

  DerivedDrops plan;
  // The rewritten records now: the same but their parents.
  if (!change.replaced.empty()) {
    std::unordered_set<std::string_view> replaced(change.replaced.begin(), change.replaced.end());
    std::unordered_map<std::string_view, const LocalHistoryVersion*> mine;  // the root's records now
    for (const LocalHistoryVersion& v : root.versions) {
      if (!replaced.contains(v.id) || new_parents.contains(v.id)) continue;
      mine.emplace(v.id, &v);
      LocalHistoryVersion same = v;
      same.parent_ids = was.at(v.id)->parent_ids;
      if (record_text(same) != record_text(*was.at(v.id))) return std::nullopt;
      LocalHistoryVersion clamped = v;
      kit::apply_load_limits(clamped);
      old_parents.emplace(v.id, was.at(v.id)->parent_ids);
      new_parents.emplace(v.id, std::move(clamped.parent_ids));
    }
    if (old_parents.size() != new_parents.size() || !std::all_of(replaced.begin(), replaced.end(), [&](auto id) {
          return new_parents.contains(id);
        }))
      return std::nullopt;
    // The merge keeps the root's record of each (its parents with it) over every other
    // copy's.
    for (size_t d = 0; d < sources.documents.size(); ++d) {
      if (d == change.document) continue;
      for (const LocalHistoryVersion& v : sources.documents[d].doc.versions) {
        if (replaced.contains(v.id) && !local_history_merge_keeps(*mine.at(v.id), v)) return std::nullopt;
      }
    }
  }
  // Each new parent an ancestor already (an old parent, or a parent of an old parent
  // that was dropped, and so on up through those dropped), or one from which a short
  // walk up the parents after the save does not reach the version (checked below).
  std::vector<std::pair<std::string_view, std::string_view>> to_walk;  // (version, new parent)
  {
    for (auto& [id, parents] : new_parents) {
      std::unordered_set<std::string_view> ancestors;
      std::vector<std::string_view> through;  // ancestors that were dropped: theirs too
      for (const std::string& p : old_parents.at(id)) {
        const std::string_view parent = trim_unicode_whitespace(p);
        if (ancestors.insert(parent).second && dropped.contains(parent)) through.push_back(parent);
      }
      while (!through.empty()) {
        const std::string_view dropped_parent = through.back();
        through.pop_back();
        for (const std::string& p : view_parents.at(dropped_parent)) {
          const std::string_view parent = trim_unicode_whitespace(p);
          if (ancestors.insert(parent).second && dropped.contains(parent)) through.push_back(parent);
        }
      }
      for (const std::string& p : parents) {
        const std::string_view parent = trim_unicode_whitespace(p);
        if (parent.empty()) continue;
        if (parent == id || gone.contains(parent)) return std::nullopt;
        if (!ancestors.contains(parent)) to_walk.emplace_back(id, parent);
      }
    }
  }

  // Where each is in the view; no version but those rewritten naming one that leaves;
  // the new parents listed.
  std::unordered_map<std::string_view, size_t> at;
  std::unordered_set<std::string_view> wanted;  // the new parents
  for (const auto& [id, parents] : new_parents) {
    for (const std::string& p : parents) {
      const std::string_view parent = trim_unicode_whitespace(p);
      if (!parent.empty()) wanted.insert(parent);
    }
  }
  for (size_t i = 0; i < before.versions.size(); ++i) {
    const LocalHistoryVersion& v = before.versions[i];
    const bool rewritten = new_parents.contains(v.id);
    if (rewritten || dropped.contains(v.id)) {
      if (!at.emplace(v.id, i).second) return std::nullopt;  // listed twice
    }
    if (wanted.contains(v.id) && !gone.contains(v.id)) wanted.erase(v.id);
    if (gone.empty() || rewritten || gone.contains(v.id)) continue;
    for (const std::string& p : v.parent_ids) {
      if (gone.contains(trim_unicode_whitespace(p))) return std::nullopt;
    }
  }
  if (!wanted.empty()) return std::nullopt;
  if (!to_walk.empty()) {
    // A new link closes a cycle only where the version is an ancestor of its new parent.
    std::unordered_map<std::string_view, size_t> position;
    position.reserve(before.versions.size());
    for (size_t i = 0; i < before.versions.size(); ++i) position.try_emplace(before.versions[i].id, i);
    constexpr size_t kMostWalked = 256;
    for (const auto& [id, parent] : to_walk) {
      std::vector<std::string_view> stack{parent};
      std::unordered_set<std::string_view> met{parent};
      while (!stack.empty()) {
        const std::string_view x = stack.back();
        stack.pop_back();
        if (x == id) return std::nullopt;
        if (met.size() > kMostWalked) return std::nullopt;
        const std::vector<std::string>* links = nullptr;
        if (auto rewritten = new_parents.find(x); rewritten != new_parents.end()) {
          links = &rewritten->second;
        } else if (auto found = position.find(x); found != position.end()) {
          links = &before.versions[found->second].parent_ids;
        }
        if (links == nullptr) continue;
        for (const std::string& p : *links) {
          const std::string_view next = trim_unicode_whitespace(p);
          if (!next.empty() && met.insert(next).second) stack.push_back(next);
        }
      }
    }
  }
  for (const auto& [id, parents] : new_parents) {
    auto found = at.find(id);
    if (found == at.end()) return std::nullopt;
    plan.rewritten.push_back({found->second, parents});
  }
  std::sort(plan.rewritten.begin(), plan.rewritten.end(),
            [](const DerivedDrops::Rewritten& a, const DerivedDrops::Rewritten& b) { return a.at < b.at; });
  for (const std::string_view id : gone) {
    auto found = at.find(id);
    if (found == at.end() || found->second == 0) return std::nullopt;  // unlisted, or the newest
    plan.gone.push_back(found->second);
    plan.gone_ids.emplace_back(id);
  }
  std::sort(plan.gone.begin(), plan.gone.end());

  // A dropped version another copy holds keeps its record; it moved in the merge's walk,
  // so no other version of the view may share its time; where the view folds, none
  // folded away either (one of the same time folded into it would come first now).
  if (!held.empty() && options.fold_near_duplicates && facts.unfolded != before.versions.size())
    return std::nullopt;
  for (const auto& [id, records] : held) {
    auto found = at.find(id);
    if (found == at.end()) continue;  // not listed (its reason): its place changes nothing
    const size_t i = found->second;
    const uint64_t ms = before.versions[i].timestamp_ms;
    if ((i > 0 && before.versions[i - 1].timestamp_ms == ms) ||
        (i + 1 < before.versions.size() && before.versions[i + 1].timestamp_ms == ms))
      return std::nullopt;
  }

  // The branches: every one a version that leaves, moves or is rewritten is on keeps
  // its stored base, "main" is stored, and none names a version that leaves.
  std::unordered_set<std::string_view> based;
  const auto stored_base = [&](std::string_view branch) {
    for (const LocalHistoryBranch& b : head_now.branches) {
      if (b.branch_id != branch) continue;
      return b.base_version_id.has_value() && !trim_unicode_whitespace(*b.base_version_id).empty();
    }
    return false;
  };
  if (!plan.gone.empty() || !held.empty() || !plan.rewritten.empty()) {
    if (!std::any_of(head_now.branches.begin(), head_now.branches.end(),
                     [](const LocalHistoryBranch& b) { return b.branch_id == "main"; }))
      return std::nullopt;
  }
  for (const std::string& id : change.dropped) {
    if (!stored_base(version_branch(*was.at(id)))) return std::nullopt;
  }
  for (const DerivedDrops::Rewritten& r : plan.rewritten) {
    if (!stored_base(version_branch(before.versions[r.at]))) return std::nullopt;
  }
  if (!gone.empty()) {
    // A head found among the versions (a stored one is looked up); a base stays as
    // stored, and the view's is the stored one where the root's copy stores it.
    for (const LocalHistory* doc : {&before, &head_now, &change.head_before}) {
      for (const LocalHistoryBranch& b : doc->branches) {
        if (names_one_of(b.head_version_id, gone)) return std::nullopt;
        if (names_one_of(b.base_version_id, gone) && !stored_base(b.branch_id)) return std::nullopt;
      }
    }
    for (const auto& document : sources.documents) {
      for (const LocalHistoryBranch& b : document.doc.branches) {
        if (names_one_of(b.head_version_id, gone)) return std::nullopt;
        if (names_one_of(b.base_version_id, gone) && !stored_base(b.branch_id)) return std::nullopt;
      }
    }
    // The pass over the versions in time: its budget of reads and its differences
    // follow each version's neighbours.
    if (hints != nullptr) return std::nullopt;
    // The fold: none folded away, and no two versions that become neighbours may fold.
    if (options.fold_near_duplicates) {
      if (facts.unfolded != before.versions.size()) return std::nullopt;
      for (size_t k = 0; k < plan.gone.size(); ++k) {
        const size_t first = plan.gone[k];
        size_t last = first;
        while (k + 1 < plan.gone.size() && plan.gone[k + 1] == last + 1) last = plan.gone[++k];
        if (last + 1 < before.versions.size() &&
            versions_may_fold(before.versions[first - 1], before.versions[last + 1]))
          return std::nullopt;
      }
    }
    // Nothing comes back: no stub of one that leaves, and no item of the index of a
    // version the copies lack (the back-fill adds none).
    if (!facts.read.read) return std::nullopt;
    for (const CatalogVersionStub& stub : facts.read.catalog.stubs()) {
      if (gone.contains(stub.version_id)) return std::nullopt;
    }
    if (options.backfill_from_index && facts.read.index_items && !facts.read.index_items->empty()) {
      std::unordered_set<std::string_view> lacked;
      for (const RecentFileItem& item : *facts.read.index_items) {
        if (item.id != added_id) lacked.insert(item.id);
      }
      for (const size_t d : *merged) {
        if (lacked.empty()) break;
        for (const LocalHistoryVersion& v : sources.documents[d].doc.versions) {
          if (lacked.erase(v.id) > 0 && lacked.empty()) break;
        }
      }
      if (!lacked.empty()) return std::nullopt;
    }
  }
  return plan;
}

}  // namespace kelvo::history
