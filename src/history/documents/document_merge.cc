#include "history/documents/document_merge.h"

#include <algorithm>
#include <list>
#include <string>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/malloc_reuse.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_key.h"
#include "history/documents/version_id_table.h"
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
// id (version_id_table.h; positions stay valid when the versions move). The first
// position of an id is kept; room for `most` versions is made at once. Each position
// is inserted once, as the version comes to be there.
//
// Another copy of the document lists its versions in the same order, shifted by the
// versions one of them has and the other lacks: a walk over it (`Follower::find`) looks
// first where the previous id it was asked for lay, as shifted, and asks the table only
// on a miss.
// That place is the table's answer when every version of the list is in the table
// and no two share an id (an id has then one place).
class VersionPositions {
 public:
  static constexpr size_t kNone = VersionIdTable::kNone;

  VersionPositions(size_t most, const LocalHistoryVersions* versions) : versions_(versions), table_(*versions, most) {}

  // Adds position `at` unless its id is there already.
  void insert(size_t at) {
    ++inserted_;
    if (table_.add(at) == at) ++size_;
  }
  // The first position of `id`, or kNone.
  size_t find(std::string_view id) const { return table_.find(id); }
  bool contains(std::string_view id) const { return table_.contains(id); }
  // How many distinct ids it holds.
  size_t size() const { return size_; }

  // A walk over another copy's versions in their order, finding each in the base.
  class Follower {
   public:
    explicit Follower(const VersionPositions& positions) : positions_(positions) {}
    // find(`id`) for the copy's version at `i`.
    size_t find(size_t i, std::string_view id) {
      const LocalHistoryVersions& versions = *positions_.versions_;
      const bool one_place = positions_.size_ == positions_.inserted_ && positions_.inserted_ == versions.size();
      const ptrdiff_t guess = static_cast<ptrdiff_t>(i) + shift_;
      if (one_place && guess >= 0 && static_cast<size_t>(guess) < versions.size() && versions[guess].id == id)
        return static_cast<size_t>(guess);
      const size_t found = positions_.find(id);
      if (found != kNone) shift_ = static_cast<ptrdiff_t>(found) - static_cast<ptrdiff_t>(i);
      return found;
    }

   private:
    const VersionPositions& positions_;
    ptrdiff_t shift_ = 0;
  };

 private:
  const LocalHistoryVersions* versions_;
  VersionIdTable table_;
  size_t size_ = 0;
  size_t inserted_ = 0;
};

thread_local uint64_t copies_folded_on_this_thread = 0;

// Folds `copy` into `base`: its records moved out when `kUseUp`, else copied where
// they are taken. The caller folds a copy whose text another copy repeats once for
// each, except a copy of the document folded just before, which it passes over when
// that fold met no version twice (see the return value).
// True when no version of `base` was met twice (no two versions of `copy` share an
// id): folding the same copy again at once then changes nothing. A version met once
// either became the incoming one (pinned when either was), or took from it every field
// it lacked, so that it is at least as rich; the fold met again keeps it (the richness
// does not grow) and takes nothing more (every blank the incoming version could fill
// is filled). A version met twice may take from the first what the second replaced.
template <bool kUseUp, class Copy>
bool fold_copy(LocalHistory& base, VersionPositions& index_of, Copy& copy) {
  ++copies_folded_on_this_thread;
  const auto taken = [](auto& from) -> decltype(auto) {
    if constexpr (kUseUp) {
      return std::move(from);
    } else {
      return std::as_const(from);
    }
  };
  // The versions of `base` met so far, by position (those appended included).
  std::vector<bool> met(base.versions.size() + copy.versions.size(), false);
  bool each_once = true;
  const auto meet = [&](size_t at) {
    if (at >= met.size()) met.resize(at + 1, false);
    if (met[at]) each_once = false;
    met[at] = true;
  };
  VersionPositions::Follower follower(index_of);
  for (size_t i = 0; i < copy.versions.size(); ++i) {
    auto& incoming = copy.versions[i];
    const size_t found = follower.find(i, incoming.id);
    if (found == VersionPositions::kNone) {
      base.versions.push_back(taken(incoming));
      index_of.insert(base.versions.size() - 1);
      meet(base.versions.size() - 1);
      continue;
    }
    meet(found);
    LocalHistoryVersion& existing = base.versions[found];
    if (richness(incoming) > richness(existing)) {
      const bool pinned = existing.pinned || incoming.pinned;
      existing = taken(incoming);  // ids equal: the match is exact
      existing.pinned = pinned;
    } else {
      take_missing_fields(existing, incoming);
    }
  }
  for (auto& branch : copy.branches) {
    const bool known = std::any_of(base.branches.begin(), base.branches.end(),
                                   [&](const LocalHistoryBranch& mine) { return mine.branch_id == branch.branch_id; });
    if (!known) base.branches.push_back(taken(branch));
  }
  if (!has_text(base.active_branch_id) && has_text(copy.active_branch_id)) base.active_branch_id = copy.active_branch_id;
  // A copy read to the loader's bound leaves older versions out of the merge too.
  // What its versions left out name is not what the base's would: not known.
  if (copy.loaded_at_bound) {
    base.loaded_at_bound = true;
    base.ids_named_past_bound.reset();
  }
  return each_once;
}

}  // namespace

uint64_t local_history_copies_folded_on_this_thread() { return copies_folded_on_this_thread; }

bool local_history_merge_keeps(const LocalHistoryVersion& kept, const LocalHistoryVersion& other) {
  return richness(other) <= richness(kept);
}

LocalHistoryVersion local_history_merge_records(std::span<const LocalHistoryVersion* const> records) {
  LocalHistoryVersion existing = *records.front();
  for (const LocalHistoryVersion* incoming : records.subspan(1)) {
    if (richness(*incoming) > richness(existing)) {  // as fold_copy
      const bool pinned = existing.pinned || incoming->pinned;
      existing = *incoming;
      existing.pinned = pinned;
    } else {
      take_missing_fields(existing, *incoming);
    }
  }
  return existing;
}

std::vector<fs::path> local_history_copy_paths(const AppState& state, std::string_view drive_id,
                                               std::string_view file_name) {
  std::vector<fs::path> paths;
  for (auto& candidate : copy_candidates(state, drive_id, file_name)) paths.push_back(std::move(candidate.path));
  return paths;
}

LocalHistory local_history_open_or_fresh(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name) {
  auto doc = local_history_load(state.root, drive_id, file_name);
  if (doc.ok()) return std::move(doc).value();
  return new_local_history(std::string(drive_id), std::string(file_name));
}

namespace {

// Every readable copy naming the file, in the candidates' order. Copies whose texts
// are the same bytes (a pool holding the same document as another) are parsed once
// and share one document: `documents` holds each once, `order` names the copies.
struct FoundCopy {
  const LocalHistory* doc = nullptr;
  LocalHistory* owned = nullptr;  // the same document when it is one of `documents`
};
struct FoundCopies {
  std::list<LocalHistory> documents;  // stable addresses
  std::vector<FoundCopy> order;
};

// The copy at `known->path`, when given, is taken from `known->doc` instead of being
// read.
FoundCopies find_copies(const AppState& state, std::string_view drive_id, std::string_view file_name,
                        const LoadedHistoryCopy* known) {
  const std::vector<Candidate> candidates = copy_candidates(state, drive_id, file_name);
  const fs::path known_path = known != nullptr ? known->path.lexically_normal() : fs::path();
  FoundCopies found;
  // The texts read so far, each with its document (null: not a readable copy of the
  // file), the known copy's first when its text is given.
  struct ReadText {
    std::string owned;
    std::string_view text;
    const LocalHistory* doc = nullptr;
    LocalHistory* owned_doc = nullptr;
  };
  std::list<ReadText> texts;
  LocalHistory* const known_own = known != nullptr && known->doc != nullptr ? known->own : nullptr;
  if (known != nullptr && known->doc != nullptr && known->text != nullptr)
    texts.push_back(ReadText{{}, *known->text, known->doc, known_own});
  // One after the other: read on threads of their own, the copies' records come from
  // those threads' heaps, which give their memory back after every load; that cost
  // more than parsing side by side saved (measured with the history document bench).
  for (const Candidate& candidate : candidates) {
    if (known != nullptr && candidate.path == known_path) {
      if (known->doc != nullptr) found.order.push_back({known->doc, known_own});
      continue;
    }
    // A copy that repeats a text read already is compared as it is read, not held.
    const auto same = std::find_if(texts.begin(), texts.end(),
                                   [&](const ReadText& t) { return local_history_abs_text_is(candidate.path, t.text); });
    if (same != texts.end()) {
      if (same->doc != nullptr) found.order.push_back({same->doc, same->owned_doc});
      continue;
    }
    auto text = local_history_read_abs_text(candidate.path);
    if (!text.ok()) continue;
    // Changed since it was compared: another look, as the text read would have had.
    const auto now_same = std::find_if(texts.begin(), texts.end(), [&](const ReadText& t) { return t.text == *text; });
    if (now_same != texts.end()) {
      if (now_same->doc != nullptr) found.order.push_back({now_same->doc, now_same->owned_doc});
      continue;
    }
    ReadText& read = texts.emplace_back(ReadText{std::move(text).value()});
    read.text = read.owned;
    auto doc = local_history_parse_abs_text(read.text);
    if (!doc.ok() || !local_history_names_file(*doc, drive_id, file_name)) continue;
    // A copy read to the loader's bound is read again whole: a save of the merge reads
    // the versions left out from the current path only, and this copy's may be nowhere
    // else (its oldest kept would name a parent the merge does not hold).
    if (doc->loaded_at_bound) {
      auto whole = local_history_read_abs_whole(candidate.path);
      if (whole.ok() && local_history_names_file(*whole, drive_id, file_name)) doc = std::move(whole);
    }
    read.owned_doc = &found.documents.emplace_back(std::move(doc).value());
    read.doc = read.owned_doc;
    found.order.push_back({read.doc, read.owned_doc});
  }
  return found;
}

// `doc` without its versions: every other declared field copied.
LocalHistory without_versions(const LocalHistory& doc) {
  LocalHistory out;
  std::apply(
      [&](const auto&... fields) {
        const auto one = [&](const auto& fd) {
          using Member = std::decay_t<decltype(doc.*(fd.member))>;
          if constexpr (!std::is_same_v<Member, LocalHistoryVersions>) out.*(fd.member) = doc.*(fd.member);
        };
        (one(fields), ...);
      },
      kit::RecordSpec<LocalHistory>::fields);
  return out;
}

// A copy of `doc` whose versions lie in memory made present at once (malloc_reuse.h):
// the document is tens of MiB, and each new page's first write costs a fault.
}  // namespace

LocalHistory local_history_copy_with_room(const LocalHistory& doc, size_t room) {
  LocalHistory out = without_versions(doc);
  out.loaded_at_bound = doc.loaded_at_bound;  // not declared fields
  out.ids_named_past_bound = doc.ids_named_past_bound;
  // Room before the first too (about a sixteenth), for the versions later saves put in
  // front: a view made from this one and a new version then moves none of the others.
  const size_t front = doc.versions.size() / 16 + 8;
  out.versions.reserve(front + doc.versions.size() + room);  // exactly: the room is made here
  populate_for_writing(out.versions.data(), out.versions.capacity() * sizeof(LocalHistoryVersion));
  out.versions.insert(out.versions.end(), front, LocalHistoryVersion{});
  out.versions.insert(out.versions.end(), doc.versions.begin(), doc.versions.end());
  out.versions.erase(out.versions.begin(), out.versions.begin() + static_cast<std::ptrdiff_t>(front));
  return out;
}

namespace {

LocalHistory copied(const LocalHistory& doc) { return local_history_copy_with_room(doc, 0); }

LocalHistory merged(std::string_view drive_id, std::string_view file_name, FoundCopies found) {
  // A document of its own is used up by the last copy that names it; one only lent
  // (the known copy, unless its holder gave it up) is only read.
  std::unordered_map<const LocalHistory*, size_t> last_use;
  for (size_t c = 0; c < found.order.size(); ++c) last_use[found.order[c].doc] = c;
  const auto used_up = [&](size_t c) -> LocalHistory* {
    const FoundCopy& copy = found.order[c];
    return copy.owned != nullptr && last_use[copy.doc] == c ? copy.owned : nullptr;
  };

  // The base takes the first copy's document when it is its own, even when the same
  // document comes again: a later copy of it that is folded in (not passed over below)
  // is folded from a copy of it made before anything else is.
  const LocalHistory* const first_doc = found.order[0].doc;
  const bool first_taken = found.order[0].owned != nullptr;
  LocalHistory base = first_taken ? std::move(*found.order[0].owned) : copied(*first_doc);
  base.drive_id = std::string(drive_id);
  base.file_name = std::string(file_name);
  // Room in the table for every version of every document (each document once).
  size_t most = base.versions.size();
  {
    std::unordered_set<const LocalHistory*> met{found.order[0].doc};
    for (const FoundCopy& copy : found.order) {
      if (met.insert(copy.doc).second) most += copy.doc->versions.size();
    }
  }
  VersionPositions index_of(most, &base.versions);
  for (size_t i = 0; i < base.versions.size(); ++i) index_of.insert(i);
  // Room for exactly the versions the other copies add (positions stay valid when the
  // versions move); a document met again adds none.
  std::unordered_set<const LocalHistory*> counted{found.order[0].doc};
  std::unordered_set<std::string_view> added;
  for (size_t c = 1; c < found.order.size(); ++c) {
    if (!counted.insert(found.order[c].doc).second) continue;
    VersionPositions::Follower follower(index_of);
    const LocalHistoryVersions& versions = found.order[c].doc->versions;
    for (size_t i = 0; i < versions.size(); ++i) {
      if (follower.find(i, versions[i].id) == VersionPositions::kNone) added.insert(versions[i].id);
    }
  }
  base.versions.reserve(base.versions.size() + added.size());
  added = {};
  // The base's own document met again before any other was folded in adds nothing,
  // unless two of its versions share an id (the later one could replace the first).
  const bool base_ids_unique = index_of.size() == base.versions.size();
  const auto passed_over = [&](size_t c, bool other_folded) {
    return found.order[c].doc == first_doc && base_ids_unique && !other_folded;
  };
  // The first document as it came, for its later copies folded in once it was taken.
  std::optional<LocalHistory> first_again;
  if (first_taken) {
    bool other_folded = false;
    for (size_t c = 1; c < found.order.size() && !first_again; ++c) {
      if (passed_over(c, other_folded)) continue;
      other_folded = true;
      if (found.order[c].doc == first_doc) first_again = copied(base);  // nothing folded in yet
    }
  }
  bool other_folded = false;
  // The document folded last, when folding it again at once would change nothing (the
  // pools often hold one text, read once: the same document comes once per pool).
  const LocalHistory* refolds_nothing = nullptr;
  for (size_t c = 1; c < found.order.size(); ++c) {
    if (passed_over(c, other_folded)) continue;
    other_folded = true;
    const LocalHistory* const doc = found.order[c].doc;
    if (doc == refolds_nothing) continue;
    if (first_taken && doc == first_doc) {
      fold_copy<false>(base, index_of, *first_again);
      refolds_nothing = nullptr;
      continue;
    }
    // The document is used up by its last copy; passed over there, it was copied from
    // by an earlier one.
    if (LocalHistory* own = used_up(c)) {
      fold_copy<true>(base, index_of, *own);
      refolds_nothing = nullptr;
    } else {
      refolds_nothing = fold_copy<false>(base, index_of, *doc) ? doc : nullptr;
    }
  }
  return base;
}

}  // namespace

std::vector<LocalHistory> local_history_find_copies(const AppState& state, std::string_view drive_id,
                                                    std::string_view file_name) {
  FoundCopies found = find_copies(state, drive_id, file_name, nullptr);
  std::vector<LocalHistory> copies;
  copies.reserve(found.order.size());
  // Each document copied for its copies but the last, which takes it.
  for (size_t c = 0; c < found.order.size(); ++c) {
    const FoundCopy& copy = found.order[c];
    const bool later = std::any_of(found.order.begin() + static_cast<std::ptrdiff_t>(c) + 1, found.order.end(),
                                   [&](const FoundCopy& other) { return other.doc == copy.doc; });
    copies.push_back(copy.owned != nullptr && !later ? std::move(*copy.owned) : *copy.doc);
  }
  return copies;
}

LocalHistory local_history_merge_copies(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name) {
  FoundCopies found = find_copies(state, drive_id, file_name, nullptr);
  if (found.order.empty()) return local_history_open_or_fresh(state, drive_id, file_name);
  return merged(drive_id, file_name, std::move(found));
}

LocalHistory local_history_merge_copies(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name, const LoadedHistoryCopy& known) {
  FoundCopies found = find_copies(state, drive_id, file_name, &known);
  if (found.order.empty()) return new_local_history(std::string(drive_id), std::string(file_name));
  return merged(drive_id, file_name, std::move(found));
}

LocalHistory local_history_merge_read_copies(std::string_view drive_id, std::string_view file_name,
                                             const std::vector<ReadHistoryCopy>& copies) {
  if (copies.empty()) return new_local_history(std::string(drive_id), std::string(file_name));
  FoundCopies found;
  found.order.reserve(copies.size());
  for (const ReadHistoryCopy& copy : copies) found.order.push_back({copy.doc, copy.own});
  return merged(drive_id, file_name, std::move(found));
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
