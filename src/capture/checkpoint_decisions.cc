/*
 * Decides what a save is called, which version it descends from and which earlier content it can
 * be compared with, mostly by scanning a history document's version list. Two scans carry most of
 * the work: one picks the newest version that passes a test, for branch heads and duplicate
 * checks, and the other orders versions newest first to find a delta base. Size tests share one
 * helper, so the reason and its detail text agree. Document pointers found here lead into the
 * version list and hold only until that list is changed. Failures to load come back as an empty
 * answer or an untouched item, so callers need no error path.
 */
#include "capture/checkpoint_decisions.h"

#include <span>
#include <algorithm>
#include <cmath>

#include "analysis/document_font_names.h"
#include "base/text.h"
#include "base/utf8.h"
#include "capture/content_identity.h"
#include "history/branches/branch_ids.h"
#include "base/sha256.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_get.h"
#include "history/documents/file_history.h"
#include "history/documents/document_normalize.h"
#include "history/opened_copies/open_context.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_lookups.h"
#include "history/versions/version_prior_content.h"

namespace kelvo::capture {
namespace {

using history::LocalHistory;
using history::LocalHistoryVersion;
using history::RecentFileItem;

std::string decision_trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// An absent or blank optional text (std::optional or kit::OptionalBox).
template <typename Text>
bool decision_blank(const Text& text) {
  // Absence is tested first, so an empty optional is never dereferenced.
  return !text || is_blank(*text);
}

// The first size-change test that holds, as its detail text; "" for a save that is
// no large change.
std::string_view size_change_risk_detail(bool has_previous, uint64_t previous_size, uint64_t new_size) {
  // With no previous size there is no ratio to judge. This return also keeps zero out of the
  // division below.
  if (!has_previous || previous_size == 0) return {};
  // Must come before the half-size test, which a size of 0 would pass too and so be reported as
  // merely smaller.
  if (new_size == 0) return kLargeChangeEmptied;
  const double previous = static_cast<double>(previous_size);
  const double next = static_cast<double>(new_size);
  // The sizes are compared as doubles, so a shrinking file cannot wrap an unsigned subtraction.
  // From 1000 bytes, a save of 500 counts as smaller because 500 >= 500, while 501 goes on to the
  // next test.
  if (0.5 * previous >= next) return kLargeChangeSmaller;
  // Whatever reaches this point kept more than half its size, so a shrink gives a change below 0.5
  // and only growth can reach 0.8. From 1000 bytes, 1800 gives 0.8 and counts as larger; 1799
  // gives 0.799 and does not. The cap at 1.0 does not alter the outcome.
  const double change = std::min(std::fabs(next - previous) / previous, 1.0);
  if (change >= 0.8) return kLargeChangeLarger;
  return {};
}

// The wall time in Unix ms; none while the clock reads before 1970.
std::optional<uint64_t> decision_wall_ms(const AppState& state) {
  const auto now = state.services->clock->wall_now();
  // A negative count has no place in an unsigned millisecond value, so it is turned away before
  // the conversion.
  if (now.time_since_epoch().count() < 0) return std::nullopt;
  return unix_ms_from(now);
}

LocalHistoryVersion cloud_stub_version(std::string_view id, uint64_t checkpoint_ms) {
  LocalHistoryVersion stub;
  stub.id = std::string(id);
  // One millisecond earlier than the checkpoint, so the parent sorts before its child. A
  // checkpoint at 5000 gives 4999; 0 and 1 both give 1, which avoids wrapping below zero.
  stub.timestamp_ms = checkpoint_ms > 1 ? checkpoint_ms - 1 : 1;
  stub.reason = "saved";
  stub.reason_label = std::string(history::save_reason_label("saved"));
  stub.cloud_version_id = std::string(id);
  stub.source = std::string("cloud");
  stub.storage = history::RecentItemStorage{.type = "cloud"};
  stub.branch_id = "main";
  stub.commit_kind = "snapshot";
  stub.semantic_mode = "none";
  history::version_fill_defaults(stub);
  return stub;
}

// The newest of `versions` for which `keep` holds: greatest timestampMs, the later in
// the list on ties.
template <typename Keep>
const LocalHistoryVersion* newest_version_where(std::span<const LocalHistoryVersion> versions, Keep keep) {
  const LocalHistoryVersion* best = nullptr;
  for (const auto& version : versions) {
    if (!keep(version)) continue;
    // The >= lets a later entry replace an equal one: timestamps 5, 9, 9 yield the third version.
    // A plain > would yield the second.
    if (!best || version.timestamp_ms >= best->timestamp_ms) best = &version;
  }
  return best;
}

// Copies a non-blank `from` into an absent or blank `field`.
template <typename From>
void fill_blank_text(std::optional<std::string>& field, const From& from) {
  if (decision_blank(field) && !decision_blank(from)) field = std::string(*from);
}

}  // namespace

std::string_view checkpoint_reason_for_size_change(bool has_previous, uint64_t previous_size, uint64_t new_size) {
  return size_change_risk_detail(has_previous, previous_size, new_size).empty() ? "saved" : "large_change";
}

std::optional<std::string_view> risk_detail_for_size_change(bool has_previous, uint64_t previous_size,
                                                            uint64_t new_size) {
  const std::string_view detail = size_change_risk_detail(has_previous, previous_size, new_size);
  if (detail.empty()) return std::nullopt;
  return detail;
}

namespace {

// checkpoint_parent_from_open_context of `doc` with the open context `context` as read;
// `changed()` gives the document to append the stub to (the same document, or the
// whole one of a partial handle), called only when one may be appended.
template <class Changed>
std::optional<std::string> parent_from_open_context(const AppState& state, const history::OpenContext& context,
                                                    const LocalHistory& doc, uint64_t checkpoint_ms,
                                                    Changed&& changed) {
  // When the clock gives no usable time, the age test is skipped and the context is judged by its
  // drive, name and id alone.
  if (const auto now = decision_wall_ms(state); now && !history::open_context_is_fresh(context, *now)) return std::nullopt;
  if (decision_trimmed(context.drive_id) != decision_trimmed(doc.drive_id)) return std::nullopt;
  if (decision_trimmed(context.file_name) != decision_trimmed(doc.file_name) &&
      !history::file_stems_equal(doc.file_name, context.file_name)) {
    return std::nullopt;
  }
  // The id is trimmed once here, and that trimmed form is what gets searched for, stored in the
  // stub and returned. Version ids in the document are compared as they stand.
  std::string opened_from = decision_trimmed(context.opened_from_version_id);
  if (opened_from.empty()) return std::nullopt;
  const auto holds = [&](const LocalHistory& in) {
    return std::any_of(in.versions.begin(), in.versions.end(),
                       [&](const LocalHistoryVersion& v) { return v.id == opened_from; });
  };
  if (!holds(doc)) {
    // Looked for again in the document to change: a whole one may hold it.
    LocalHistory& into = changed();
    // The second look prevents a duplicate id when the whole document already holds the version.
    // Appending may move the list's storage, so pointers to versions taken earlier must not be
    // used afterwards.
    if (!holds(into)) into.versions.push_back(cloud_stub_version(opened_from, checkpoint_ms));
  }
  return opened_from;
}

// Accepts every name pair that parent_from_open_context accepts, and a few more, since raw and
// trimmed forms are both tried. A refusal here therefore means that function would refuse as well,
// which is what lets callers skip reading the older versions.
bool context_may_name(const history::OpenContext& context, const LocalHistory& doc) {
  // Its time is not looked at (its readers take it from different clocks).
  if (decision_trimmed(context.drive_id) != decision_trimmed(doc.drive_id)) return false;
  const std::string name = decision_trimmed(doc.file_name);
  const std::string named = decision_trimmed(context.file_name);
  return name == named || doc.file_name == context.file_name || history::file_stems_equal(doc.file_name, context.file_name) ||
         history::file_stems_equal(name, named);
}

}  // namespace

bool open_context_may_name(const AppState& state, const LocalHistory& doc) {
  auto context = history::open_context_load(state);
  return context.ok() && context_may_name(*context, doc);
}

std::optional<std::string> checkpoint_parent_from_open_context(const AppState& state, LocalHistory& doc,
                                                               uint64_t checkpoint_ms) {
  auto context = history::open_context_load(state);
  if (!context.ok()) return std::nullopt;
  // The document searched and the document changed are the same one here, so a version missing
  // from the first search is missing from the second and the stub is appended.
  return parent_from_open_context(state, *context, doc, checkpoint_ms, [&]() -> LocalHistory& { return doc; });
}

std::optional<std::string> checkpoint_parent_from_open_context(const AppState& state, history::FileHistory& history,
                                                               uint64_t checkpoint_ms) {
  // The context read once for both steps: with none that may name the file nothing is
  // read of the document but its fields (a partial handle's newest versions do); one
  // that may name a version completes.
  auto context = history::open_context_load(state);
  if (!context.ok()) return std::nullopt;
  const bool no_context = !context_may_name(*context, history.newest());
  // When the context cannot name the file, the newest versions suffice: the drive or name test
  // returns before the version list is searched or the edit callback runs.
  return parent_from_open_context(state, *context, no_context ? history.newest() : history.doc(), checkpoint_ms,
                                  [&]() -> LocalHistory& { return history.edit(); });
}

const LocalHistoryVersion* active_branch_head_version(const LocalHistory& doc) {
  const std::string branch = history::normalize_branch_id(doc.active_branch_id);
  // The versions mostly name one branch as one string: its answer is kept, and each
  // version naming that same string takes it without normalising again.
  std::optional<std::string> last_named;
  bool last_on_branch = false;
  bool met = false;
  return newest_version_where(doc.versions, [&](const LocalHistoryVersion& v) {
    // The flag covers the first version. If its branch id is absent it would equal the still empty
    // last_named and take the initial false, although an absent id may normalise to the active
    // branch. For ids main, main, side, normalising happens for the first and third only.
    if (!met || v.branch_id != last_named) {
      met = true;
      last_named = v.branch_id;
      last_on_branch = history::normalize_branch_id(v.branch_id) == branch;
    }
    return last_on_branch;
  });
}

std::optional<RecentFileItem> recent_item_find_previous_for_dedupe(const AppState& state,
                                                                   const history::HistoryStoragePoolsConfig& pools,
                                                                   const std::vector<RecentFileItem>& recent,
                                                                   const DedupeCandidateQuery& query) {
  // Checked before the document is opened, so a query without a hash costs no read.
  if (!query.content_hash || query.content_hash->empty()) return std::nullopt;
  auto history = history::FileHistory::open_for_read(state, query.drive_id, history::FileKey::of(query.file_name));
  if (!history.ok() || !history->existed()) return std::nullopt;
  return recent_item_find_previous_for_dedupe(state, pools, history->doc(), recent, query);
}

std::optional<RecentFileItem> recent_item_find_previous_for_dedupe(const AppState& state,
                                                                   const history::HistoryStoragePoolsConfig& pools,
                                                                   const LocalHistory& doc,
                                                                   const std::vector<RecentFileItem>& recent,
                                                                   const DedupeCandidateQuery& query) {
  if (!query.content_hash || query.content_hash->empty()) return std::nullopt;
  // The new version may already be in the document, and being the newest it would then be found as
  // its own predecessor, so its id is left out. The query's branch id is compared as given and
  // must arrive normalised.
  const LocalHistoryVersion* head = newest_version_where(doc.versions, [&](const LocalHistoryVersion& v) {
    return v.id != query.new_version_id && history::normalize_branch_id(v.branch_id) == query.branch_id;
  });
  if (!head) return std::nullopt;
  const RecentFileItem* item = nullptr;
  for (const auto& candidate : recent) {
    if (candidate.drive_id != query.drive_id || candidate.file_name != query.file_name) continue;
    if (candidate.id != head->id || history::normalize_branch_id(candidate.branch_id) != query.branch_id) continue;
    // Several recent items can match the head; the latest is taken, and on equal times the one
    // further down the list.
    if (!item || candidate.timestamp_ms >= item->timestamp_ms) item = &candidate;
  }
  if (!item) return std::nullopt;
  // A cheap refusal before the content check, which may have to read and hash a stored snapshot.
  // If either size is unknown, the decision is left to the hash.
  if (query.size && item->byte_length && *query.size != *item->byte_length) return std::nullopt;
  if (!version_has_content(state, pools, *head, {.content_hash = query.content_hash, .size = query.size})) {
    return std::nullopt;
  }
  return *item;
}

namespace {

// The versions of `doc` newest first (ties keep list order) that may give the prior
// content: a snapshot path or a cloud id, or (on a WebDAV drive) a non-zero size and a
// source other than "cloud".
std::vector<const LocalHistoryVersion*> prior_candidates(const AppState& state, const LocalHistory& doc,
                                                         std::string_view drive_id) {
  // Looked up once for the drive, since the answer is the same for all of its versions.
  const bool webdav = history::drive_is_webdav(state.root, drive_id);
  std::vector<const LocalHistoryVersion*> order;
  order.reserve(doc.versions.size());
  for (const auto& version : doc.versions) order.push_back(&version);
  // The strict > together with a stable sort keeps equal timestamps in list order. That differs
  // from newest_version_where, which prefers the later of two equals.
  std::stable_sort(order.begin(), order.end(), [](const LocalHistoryVersion* a, const LocalHistoryVersion* b) {
    return a->timestamp_ms > b->timestamp_ms;
  });
  // Removing entries after the sort keeps the order of those that remain. An absent source counts
  // as not being "cloud", so on a WebDAV drive such a version stays if its size is not 0.
  std::erase_if(order, [&](const LocalHistoryVersion* version) {
    return is_blank(version->snapshot_rel) && decision_blank(version->cloud_version_id) &&
           !(webdav && version->size_bytes != 0 && version->source.value_or("") != "cloud");
  });
  return order;
}

}  // namespace

std::optional<std::string> checkpoint_needs_prior(const AppState& state,
                                                  const history::HistoryStoragePoolsConfig& pools,
                                                  const LocalHistory& doc, std::string_view drive_id,
                                                  std::string_view file_name, std::string_view tried_version_id) {
  // Candidates are fetched one at a time and the loop stops at the first that yields, so older
  // versions are not read or downloaded without need.
  for (const LocalHistoryVersion* version : prior_candidates(state, doc, drive_id)) {
    // An empty tried id means nothing was tried, so it must not match a version whose own id is
    // empty.
    if (!tried_version_id.empty() && version->id == tried_version_id) continue;
    if (auto bytes = history::fetch_cloud_parent_prior(state, pools, doc, drive_id, file_name, *version)) {
      return bytes;
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkpoint_prior_from_newest(const AppState& state,
                                                        const history::HistoryStoragePoolsConfig& pools,
                                                        const LocalHistory& newest, std::string_view drive_id,
                                                        std::string_view file_name,
                                                        std::string& tried_version_id) {
  const std::vector<const LocalHistoryVersion*> candidates = prior_candidates(state, newest, drive_id);
  if (candidates.empty()) return std::nullopt;
  // Recorded before the fetch, so the id is known even when the fetch yields nothing. The caller
  // then hands it to checkpoint_needs_prior, which goes on with the other candidates.
  tried_version_id = candidates.front()->id;
  return history::fetch_cloud_parent_prior(state, pools, newest, drive_id, file_name, *candidates.front());
}

std::optional<std::vector<std::string>> version_fonts_snapshot(std::string_view file_name,
                                                               std::string_view content) {
  // Decided from the name alone, before the content is scanned.
  if (analysis::is_image_or_camera_raw_extension(file_name)) return std::nullopt;
  auto names = analysis::extract_document_font_names(content, file_name);
  // An empty list becomes an absent value, so callers have one form of "no fonts" to handle.
  if (names.empty()) return std::nullopt;
  return names;
}

void version_mark_upload_pending(LocalHistoryVersion& version, bool staged) {
  // Without the flag an earlier state is left in place, so this cannot be used to clear a pending
  // mark.
  if (staged) version.cloud_upload_state = std::string("pending");
}

void recent_item_from_version(const AppState& state, RecentFileItem& item) {
  // The loaded document is local to this call. The overload below copies values into the item, so
  // nothing in it refers to the document afterwards.
  auto doc = history::local_history_get(state, item.drive_id, item.file_name, {});
  if (!doc.ok()) return;
  recent_item_from_version(*doc, item);
}

void recent_item_from_version(const LocalHistory& doc, RecentFileItem& item) {
  auto found = std::find_if(doc.versions.begin(), doc.versions.end(),
                            [&](const LocalHistoryVersion& v) { return v.id == item.id; });
  if (found == doc.versions.end()) return;
  const LocalHistoryVersion& version = *found;
  fill_blank_text(item.commit_kind, version.commit_kind);
  // Written out because the version keeps this text as a plain string, while fill_blank_text
  // expects a source that can be absent.
  if (decision_blank(item.risk_detail) && !is_blank(version.risk_detail)) item.risk_detail = version.risk_detail;
  fill_blank_text(item.branch_id, version.branch_id);
  fill_blank_text(item.semantic_mode, version.semantic_mode);
  if (!item.semantic_operations && version.semantic_operations) item.semantic_operations = *version.semantic_operations;
  // The milestone title stands in only when the version has no summary of its own. An item that
  // already has a summary keeps it in both cases.
  if (!decision_blank(version.summary)) {
    fill_blank_text(item.summary, version.summary);
  } else {
    fill_blank_text(item.summary, version.milestone_title);
  }
  fill_blank_text(item.milestone_title, version.milestone_title);
  // The flags are only ever raised: an item already marked stays marked even if the version is
  // not.
  if (version.is_milestone) item.is_milestone = true;
  if (version.pinned) item.pinned = true;
  if (item.parent_ids.empty() && !version.parent_ids.empty()) item.parent_ids = version.parent_ids;
  if (decision_blank(item.branch_type)) {
    const std::string branch = history::normalize_branch_id(version.branch_id);
    auto entry = std::find_if(doc.branches.begin(), doc.branches.end(), [&](const history::LocalHistoryBranch& b) {
      return history::normalize_branch_id(b.branch_id) == branch;
    });
    // The type recorded in the document's branch entry wins. With no entry, or a blank type in it,
    // the type is worked out from the normalised branch id.
    const std::string type = entry != doc.branches.end() ? decision_trimmed(entry->branch_type) : std::string();
    item.branch_type = type.empty() ? std::string(history::branch_type_of(branch)) : type;
  }
  if (is_blank(item.reason_label)) item.reason_label = history::reason_label_or_default(item.reason, version.reason_label);
  // A size of 0 is taken as unknown, so the item's length stays absent instead of becoming 0.
  if (!item.byte_length && version.size_bytes != 0) item.byte_length = version.size_bytes;
  if (item.saved_at_ms == 0) item.saved_at_ms = version.saved_at_ms;
  if (!item.storage_pool_id && version.storage_pool_id) item.storage_pool_id = *version.storage_pool_id;
}

}  // namespace kelvo::capture
