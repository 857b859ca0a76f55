#include "archive/activity_catalog.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "archive/catalog_lock.h"
#include "archive/catalog_part_summary.h"
#include "archive/period_keys.h"
#include "base/clock.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "core/group_commit.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_paths.h"
#include "history/index/archive_catalog_file.h"

namespace kelvo::archive {
namespace {

using history::ArchiveActivityCatalog;
using history::LocalHistoryVersion;

uint32_t saturating_inc(uint32_t value) {
  return value == std::numeric_limits<uint32_t>::max() ? value : value + 1;
}

history::AnnotatedRow annotated_row(std::string_view drive_id, std::string_view file_name,
                                    const LocalHistoryVersion& version) {
  history::AnnotatedRow row;
  row.drive_id = std::string(drive_id);
  row.file_name = std::string(file_name);
  row.version_id = version.id;
  row.timestamp_ms = version.timestamp_ms;
  row.note_preview = truncate_utf8_to(trim_unicode_whitespace(version.note), kCatalogNotePreviewBytes);
  row.tags = version.tags;
  row.pinned = version.pinned;
  row.has_thumb = !is_blank(version.thumb_rel);
  return row;
}

// A version carrying only what a stub recorded.
LocalHistoryVersion version_of_stub(const history::CatalogVersionStub& stub) {
  LocalHistoryVersion v;
  v.id = stub.version_id;
  v.timestamp_ms = stub.timestamp_ms;
  v.pinned = stub.annotated;  // counts as annotated exactly when the stub did
  return v;
}

}  // namespace

std::string archive_catalog_stub_content_hash(const LocalHistoryVersion& version) {
  return history::expected_content_sha256({"", std::nullopt, version.content_hash}).value_or("");
}

bool archive_catalog_version_annotated(const LocalHistoryVersion& version) {
  return version.pinned || !is_blank(version.note) ||
         std::any_of(version.tags.begin(), version.tags.end(), [](const std::string& tag) { return !is_blank(tag); });
}

void archive_catalog_bump_period(std::map<std::string, history::PeriodRollup>& periods, const std::string& key,
                                 uint64_t timestamp_ms, bool annotated, CatalogDirection direction) {
  if (direction == CatalogDirection::add) {
    history::PeriodRollup& entry = periods[key];
    if (entry.version_count == 0) {
      entry.min_ts = timestamp_ms;
      entry.max_ts = timestamp_ms;
    } else {
      entry.min_ts = std::min(entry.min_ts, timestamp_ms);
      entry.max_ts = std::max(entry.max_ts, timestamp_ms);
    }
    entry.version_count = saturating_inc(entry.version_count);
    if (annotated) entry.annotated_count = saturating_inc(entry.annotated_count);
    return;
  }
  auto it = periods.find(key);
  if (it == periods.end()) return;
  history::PeriodRollup& entry = it->second;
  if (entry.version_count > 0) {
    --entry.version_count;
    if (annotated && entry.annotated_count > 0) --entry.annotated_count;
    if (entry.version_count > 0) return;
  }
  periods.erase(it);
}

void archive_catalog_apply_version(ArchiveActivityCatalog& catalog, std::string_view drive_id,
                                   std::string_view file_name, const LocalHistoryVersion& version,
                                   CatalogDirection direction) {
  if (version.timestamp_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
  const auto keys = timeline_period_keys(static_cast<int64_t>(version.timestamp_ms));
  if (!keys) return;
  const bool annotated = archive_catalog_version_annotated(version);
  const uint64_t ts = version.timestamp_ms;
  archive_catalog_bump_period(catalog.years, keys->year, ts, annotated, direction);
  archive_catalog_bump_period(catalog.months, keys->month, ts, annotated, direction);
  archive_catalog_bump_period(catalog.days, keys->day, ts, annotated, direction);
  archive_catalog_bump_period(catalog.hours, keys->hour, ts, annotated, direction);
  if (direction == CatalogDirection::add) {
    auto& files = catalog.day_files[keys->day];
    const bool listed = std::any_of(files.begin(), files.end(), [&](const history::DayFileRef& ref) {
      return ref.drive_id == drive_id && ref.file_name == file_name;
    });
    if (!listed) files.push_back({std::string(drive_id), std::string(file_name)});
  }
  std::erase_if(catalog.annotated, [&](const history::AnnotatedRow& row) {
    return row.drive_id == drive_id && row.file_name == file_name && row.version_id == version.id;
  });
  if (direction == CatalogDirection::add && annotated) {
    catalog.annotated.push_back(annotated_row(drive_id, file_name, version));
  }
}

IoStatus archive_catalog_sync_file(const AppState& state, const history::LocalHistory& doc) {
  return archive_catalog_sync_files(state, {&doc});
}

namespace {

// Replaces, in the loaded part `catalog`, the entries of the files of `docs` (all of
// whose files belong to this part) by those of their documents, the last document
// given for a file counting.
void replace_files_in_part(ArchiveActivityCatalog& catalog, const std::vector<const history::LocalHistory*>& docs) {
  // Every file's entries go first, in one pass over the day lists.
  std::set<std::pair<std::string_view, std::string_view>> files;
  for (const history::LocalHistory* doc : docs) {
    if (!files.emplace(doc->drive_id, doc->file_name).second) continue;
    const std::string key = history::archive_catalog_file_key(doc->drive_id, doc->file_name);
    if (auto node = catalog.file_versions.extract(key)) {
      for (const auto& stub : node.mapped()) {
        archive_catalog_apply_version(catalog, doc->drive_id, doc->file_name, version_of_stub(stub),
                                      CatalogDirection::remove);
      }
    }
  }
  for (auto it = catalog.day_files.begin(); it != catalog.day_files.end();) {
    std::erase_if(it->second, [&](const history::DayFileRef& ref) {
      return files.contains({std::string_view(ref.drive_id), std::string_view(ref.file_name)});
    });
    it = it->second.empty() ? catalog.day_files.erase(it) : std::next(it);
  }

  // Then each file's versions in the order given (as one sync after the other would
  // leave the lists).
  std::map<std::pair<std::string_view, std::string_view>, size_t> last;
  for (size_t i = 0; i < docs.size(); ++i) last[{docs[i]->drive_id, docs[i]->file_name}] = i;
  for (size_t i = 0; i < docs.size(); ++i) {
    const history::LocalHistory* doc = docs[i];
    if (last[{doc->drive_id, doc->file_name}] != i) continue;
    std::vector<history::CatalogVersionStub> stubs;
    stubs.reserve(doc->versions.size());
    for (const auto& version : doc->versions) {
      archive_catalog_apply_version(catalog, doc->drive_id, doc->file_name, version, CatalogDirection::add);
      stubs.push_back(
          {version.id, version.timestamp_ms, archive_catalog_version_annotated(version), archive_catalog_stub_content_hash(version)});
    }
    if (!stubs.empty())
      catalog.file_versions[history::archive_catalog_file_key(doc->drive_id, doc->file_name)] = std::move(stubs);
  }
}

// Writes a part, or removes it once it lists no file.
IoStatus store_part(const AppState& state, const std::string& rel, std::shared_ptr<ArchiveActivityCatalog> part) {
  if (part->file_versions.empty() && part->annotated.empty() && part->day_files.empty()) {
    return history::remove_archive_catalog_file(state.root, rel);
  }
  part->updated_at_ms = unix_ms_from(state.services->clock->wall_now());
  // Under a group commit (a batch of captures) the parts wait for its one sync: a
  // part lost to an unclean end is counted again from its file's stubs.
  return history::save_archive_catalog_file(state.root, rel, std::move(part),
                                            write_durability(state, state.root / "Metadata"));
}

// One file's share of the whole catalogue of an older data root: its stubs, its
// annotated rows and its periods and day lists counted again from the stubs.
void add_file_of_whole(ArchiveActivityCatalog& part, const std::string& key,
                       const std::vector<history::CatalogVersionStub>& stubs,
                       const std::vector<const history::AnnotatedRow*>& rows) {
  const size_t separator = key.find('\0');
  const std::string_view drive_id = std::string_view(key).substr(0, separator);
  const std::string_view file_name = std::string_view(key).substr(separator + 1);
  for (const auto& stub : stubs) {
    archive_catalog_apply_version(part, drive_id, file_name, version_of_stub(stub), CatalogDirection::add);
  }
  // The rows as the whole file had them (with their notes and tags), not the bare ones
  // the stubs give.
  std::erase_if(part.annotated, [&](const history::AnnotatedRow& row) {
    return row.drive_id == drive_id && row.file_name == file_name;
  });
  for (const history::AnnotatedRow* row : rows) part.annotated.push_back(*row);
  part.file_versions[key] = stubs;
}

// Splits the whole catalogue of an older data root into parts, then removes it. A file
// a part already lists (written after an earlier split stopped half-way) keeps the
// part's entries. The caller holds the catalogue lock.
IoStatus split_whole_catalogue(const AppState& state) {
  if (!history::archive_catalog_whole_file_present(state.root)) return {};
  auto loaded = history::load_archive_activity_catalog(state.root);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  const ArchiveActivityCatalog& whole = **loaded;
  // Each file's annotated rows, gathered in one pass over the whole list.
  std::map<std::string, std::vector<const history::AnnotatedRow*>> rows_by_file;
  for (const history::AnnotatedRow& row : whole.annotated)
    rows_by_file[history::archive_catalog_file_key(row.drive_id, row.file_name)].push_back(&row);
  static const std::vector<const history::AnnotatedRow*> kNoRows;
  std::map<std::string, std::vector<const std::string*>> keys_by_part;
  for (const auto& [key, stubs] : whole.file_versions) {
    const size_t separator = key.find('\0');
    if (separator == std::string::npos) continue;
    keys_by_part[history::archive_catalog_part_rel(std::string_view(key).substr(0, separator),
                                                   std::string_view(key).substr(separator + 1))]
        .push_back(&key);
  }
  for (const auto& [rel, keys] : keys_by_part) {
    auto existing = history::load_archive_catalog_file(state.root, rel);
    if (!existing.ok()) return std::move(existing).take_failure();
    auto part = std::make_shared<ArchiveActivityCatalog>(**existing);
    bool changed = false;
    for (const std::string* key : keys) {
      if (part->file_versions.contains(*key)) continue;
      const auto rows = rows_by_file.find(*key);
      add_file_of_whole(*part, *key, whole.file_versions.at(*key), rows == rows_by_file.end() ? kNoRows : rows->second);
      changed = true;
    }
    if (!changed) continue;
    if (auto stored = store_part(state, rel, std::move(part)); !stored.ok()) return stored;
  }
  return history::remove_archive_catalog_file(state.root, history::kArchiveActivityCatalogRel);
}

// Writes `part` after a sync that changed it as `change` says (its journal line, see
// history/index/archive_catalog_file.h).
IoStatus store_part_change(const AppState& state, const std::string& rel, std::shared_ptr<ArchiveActivityCatalog> part,
                           history::ArchiveCatalogPartChange& change) {
  part->updated_at_ms = unix_ms_from(state.services->clock->wall_now());
  change.updated_at_ms = part->updated_at_ms;
  return history::save_archive_catalog_file_change(state.root, rel, std::move(part), change,
                                                   write_durability(state, state.root / "Metadata"));
}

// Notes in `change` the entries of `part` under the period keys of `timestamp_ms`, as
// they now are (a count of 0 for one gone).
void note_periods(const ArchiveActivityCatalog& part, uint64_t timestamp_ms, history::ArchiveCatalogPartChange& change) {
  if (timestamp_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
  const auto keys = timeline_period_keys(static_cast<int64_t>(timestamp_ms));
  if (!keys) return;
  const auto note = [](const std::map<std::string, history::PeriodRollup>& from, const std::string& key,
                       std::map<std::string, history::PeriodRollup>& into) {
    auto it = from.find(key);
    into[key] = it == from.end() ? history::PeriodRollup{} : it->second;
  };
  note(part.years, keys->year, change.years);
  note(part.months, keys->month, change.months);
  note(part.days, keys->day, change.days);
  note(part.hours, keys->hour, change.hours);
  auto files = part.day_files.find(keys->day);
  change.day_files[keys->day] = files == part.day_files.end() ? std::vector<history::DayFileRef>{} : files->second;
}

// The save's entries in `part` in place of the whole file's, when they can be (see
// archive_catalog_sync_file_changes), and in `change` what that changed; false, `part`
// untouched, when the file's entries must be replaced whole.
bool apply_changes_in_part(ArchiveActivityCatalog& part, const history::LocalHistory& doc,
                           const history::HistoryDocumentChanges& changes, history::ArchiveCatalogPartChange& change) {
  if (!changes.removed_version_ids.empty()) return false;
  const std::string key = history::archive_catalog_file_key(doc.drive_id, doc.file_name);
  auto found = part.file_versions.find(key);
  if (found == part.file_versions.end()) return false;
  const std::vector<history::CatalogVersionStub>& stubs = found->second;
  // The written ids, sorted and without repeats: a save writes few, and each of the
  // document's versions is looked up among them.
  std::vector<std::string_view> written(changes.written_version_ids.begin(), changes.written_version_ids.end());
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  // A few are compared for equality (a length first), more searched for.
  constexpr size_t kFewWritten = 8;
  const auto is_written = [&](std::string_view id) {
    if (written.size() > kFewWritten) return std::binary_search(written.begin(), written.end(), id);
    return std::find(written.begin(), written.end(), id) != written.end();
  };
  // The stubs must be the document's versions in its order but for the written ones
  // not among them (added by the save); the written ones neither annotated nor once so.
  struct Step {
    const LocalHistoryVersion* version;
    const history::CatalogVersionStub* was;  // none for an added version
  };
  std::vector<Step> steps;
  size_t i = 0;
  size_t met = 0;
  for (const LocalHistoryVersion& v : doc.versions) {
    const bool written_here = is_written(v.id);
    if (i < stubs.size() && stubs[i].version_id == v.id) {
      if (written_here) {
        if (stubs[i].annotated || archive_catalog_version_annotated(v)) return false;
        steps.push_back({&v, &stubs[i]});
        ++met;
      }
      ++i;
      continue;
    }
    if (!written_here || archive_catalog_version_annotated(v)) return false;  // the part lags the document
    steps.push_back({&v, nullptr});
    ++met;
  }
  if (i != stubs.size() || met != written.size()) return false;

  std::vector<uint64_t> times;  // of every entry the steps take out or put in
  for (const Step& step : steps) {
    if (step.was != nullptr) {
      times.push_back(step.was->timestamp_ms);
      archive_catalog_apply_version(part, doc.drive_id, doc.file_name, version_of_stub(*step.was),
                                    CatalogDirection::remove);
    }
    times.push_back(step.version->timestamp_ms);
    archive_catalog_apply_version(part, doc.drive_id, doc.file_name, *step.version, CatalogDirection::add);
  }
  // The stubs in place: the written ones replaced, the added ones put where the
  // document has them. The steps are in the document's order, and the stubs before a
  // step's position are by then the document's versions before it (the added ones
  // already put in): so a step's document position is its stub's position.
  std::vector<history::CatalogVersionStub>& list = found->second;
  change.file_key = key;
  for (const Step& step : steps) {
    const LocalHistoryVersion& v = *step.version;
    const auto s = static_cast<size_t>(step.version - doc.versions.data());
    history::CatalogVersionStub stub{v.id, v.timestamp_ms, false, archive_catalog_stub_content_hash(v)};
    if (step.was != nullptr) {
      list[s] = std::move(stub);
    } else {
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(s), std::move(stub));
    }
    history::CatalogStubPut put{list[s], std::nullopt};
    if (s + 1 < doc.versions.size()) put.before = doc.versions[s + 1].id;
    change.put.push_back(std::move(put));
  }
  for (const uint64_t ts : times) note_periods(part, ts, change);
  // A whole replacement leaves the file's annotated rows last (in the document's order,
  // which they keep), and the file last in each day it has versions on: so here.
  const auto other_file = [&](const history::AnnotatedRow& row) {
    return row.drive_id != doc.drive_id || row.file_name != doc.file_name;
  };
  if (!std::is_partitioned(part.annotated.begin(), part.annotated.end(), other_file)) {
    std::stable_partition(part.annotated.begin(), part.annotated.end(), other_file);
    change.annotated = part.annotated;
  }
  for (auto& [day, files] : part.day_files) {
    auto it = std::find_if(files.begin(), files.end(), [&](const history::DayFileRef& ref) {
      return ref.drive_id == doc.drive_id && ref.file_name == doc.file_name;
    });
    if (it != files.end() && std::next(it) != files.end()) {
      std::rotate(it, std::next(it), files.end());
      change.day_files[day] = files;
    }
  }
  return true;
}

}  // namespace

IoStatus archive_catalog_sync_file_changes(const AppState& state, const history::LocalHistory& doc,
                                           const history::HistoryDocumentChanges& changes) {
  auto lock = archive_catalog_lock(state.root);
  if (!lock.ok()) return std::move(lock).take_failure();
  if (auto split = split_whole_catalogue(state); !split.ok()) return split;
  const std::string rel = history::archive_catalog_part_rel(doc.drive_id, doc.file_name);
  auto loaded = history::load_archive_catalog_file_to_change(state.root, rel);
  if (!loaded.ok()) return std::move(loaded).take_failure();
  std::shared_ptr<ArchiveActivityCatalog> part = std::move(loaded).value();
  history::ArchiveCatalogPartChange change;
  const std::shared_ptr<const ArchiveActivityCatalog> written = part;
  IoStatus stored = apply_changes_in_part(*part, doc, changes, change)
                        ? store_part_change(state, rel, std::move(part), change)
                        : (replace_files_in_part(*part, {&doc}), store_part(state, rel, std::move(part)));
  // Either way the part now holds the file's entries as the document has them.
  if (stored.ok() && changes.written_at_current_path) {
    auto at = resolve_data_path(state.root, rel);
    auto document = resolve_data_path(state.root, history::local_history_rel_path(doc.drive_id, doc.file_name));
    if (at.ok() && document.ok()) archive_catalog_part_summary_write(*at, *document, *written, doc);
  }
  return stored;
}

IoStatus archive_catalog_sync_files(const AppState& state, const std::vector<const history::LocalHistory*>& docs) {
  if (docs.empty()) return {};
  return archive_catalog_sync_files_read(state, [&] { return docs; });
}

IoStatus archive_catalog_sync_files_read(const AppState& state,
                                         const std::function<std::vector<const history::LocalHistory*>()>& read) {
  auto lock = archive_catalog_lock(state.root);
  if (!lock.ok()) return std::move(lock).take_failure();
  if (auto split = split_whole_catalogue(state); !split.ok()) return split;
  const std::vector<const history::LocalHistory*> docs = read();

  std::map<std::string, std::vector<const history::LocalHistory*>> docs_by_part;
  for (const history::LocalHistory* doc : docs) {
    docs_by_part[history::archive_catalog_part_rel(doc->drive_id, doc->file_name)].push_back(doc);
  }
  for (const auto& [rel, part_docs] : docs_by_part) {
    auto loaded = history::load_archive_catalog_file(state.root, rel);
    if (!loaded.ok()) return std::move(loaded).take_failure();
    auto part = std::make_shared<ArchiveActivityCatalog>(**loaded);
    replace_files_in_part(*part, part_docs);
    if (auto stored = store_part(state, rel, std::move(part)); !stored.ok()) return stored;
  }
  return {};
}

}  // namespace kelvo::archive
