#include "archive/catalog_part_summary.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "archive/activity_catalog.h"
#include "archive/catalog_lock.h"
#include "archive/period_keys.h"
#include "base/clock.h"
#include "base/file_stamp.h"
#include "base/read_at.h"
#include "base/record_kit/record_io.h"
#include "core/data_paths.h"
#include "core/group_commit.h"
#include "history/documents/derived_beside_file.h"
#include "history/documents/document_paths.h"
#include "history/index/archive_catalog_file.h"

namespace kelvo::archive {
namespace {

struct StoredPartSummary {
  history::DerivedFileStamp part;
  history::DerivedFileStamp journal;
  history::DerivedFileStamp document;
  std::optional<history::DerivedFileStamp> document_journal;
  std::string drive_id;
  std::string file_name;
  history::CatalogVersionStub front;
  uint64_t stub_count = 0;
  std::string year;
  std::string month;
  std::string day;
  std::string hour;
  history::PeriodRollup year_rollup;
  history::PeriodRollup month_rollup;
  history::PeriodRollup day_rollup;
  history::PeriodRollup hour_rollup;
  std::vector<history::DayFileRef> day_files;
  // The greatest year, month, day and hour key under which the part holds an entry:
  // a key past it holds none. Absent in a summary written before they were kept (the
  // part may then hold any key), and kept absent.
  std::optional<std::string> latest_year;
  std::optional<std::string> latest_month;
  std::optional<std::string> latest_day;
  std::optional<std::string> latest_hour;
};

}  // namespace
}  // namespace kelvo::archive

namespace kelvo::kit {

template <>
struct RecordSpec<archive::StoredPartSummary> {
  using R = archive::StoredPartSummary;
  static constexpr std::string_view name = "CatalogPartSummary";
  static constexpr auto fields = std::tuple{
      field("part", &R::part).required(),
      field("journal", &R::journal).required(),
      field("document", &R::document).required(),
      field("documentJournal", &R::document_journal).when_present(),
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
      field("front", &R::front).required(),
      field("stubCount", &R::stub_count).required(),
      field("year", &R::year).required(),
      field("month", &R::month).required(),
      field("day", &R::day).required(),
      field("hour", &R::hour).required(),
      field("yearRollup", &R::year_rollup).required(),
      field("monthRollup", &R::month_rollup).required(),
      field("dayRollup", &R::day_rollup).required(),
      field("hourRollup", &R::hour_rollup).required(),
      field("dayFiles", &R::day_files).required(),
      field("latestYear", &R::latest_year).when_present(),
      field("latestMonth", &R::latest_month).when_present(),
      field("latestDay", &R::latest_day).when_present(),
      field("latestHour", &R::latest_hour).when_present(),
  };
};

}  // namespace kelvo::kit

namespace kelvo::archive {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMostSummaryBytes = size_t{1} << 20;

// The part's, its journal's and the document's stamps now; false when one cannot be
// taken (no journal counts as such: a part the summary speaks for has one).
bool stamps_now(const fs::path& part, const fs::path& document, StoredPartSummary& out) {
  const std::optional<FileStamp> part_stamp = file_stamp_at(part);
  const std::optional<FileStamp> journal = file_stamp_at(history::archive_catalog_journal_path(part));
  const std::optional<history::HistoryDocumentStamp> doc = history::history_document_stamp_at(document);
  if (!part_stamp || !journal || !doc) return false;
  out.part = history::derived_stamp_of(*part_stamp);
  out.journal = history::derived_stamp_of(*journal);
  out.document = history::derived_stamp_of(doc->base);
  out.document_journal.reset();
  if (doc->journal) out.document_journal = history::derived_stamp_of(*doc->journal);
  return true;
}

history::HistoryDocumentStamp document_stamp_of(const StoredPartSummary& summary) {
  history::HistoryDocumentStamp stamp;
  stamp.base = history::file_stamp_of_derived(summary.document);
  if (summary.document_journal) stamp.journal = history::file_stamp_of_derived(*summary.document_journal);
  return stamp;
}

template <class V>
std::optional<std::string> greatest_key(const std::map<std::string, V>& from) {
  if (from.empty()) return std::nullopt;
  return from.rbegin()->first;
}

// Where a version newer than the front falls under the period key `key` of one kind,
// whose front key is `front_key` and whose greatest key in the part is `latest`: the
// front's period (its entry held by the summary), a new period past every one of the
// part (no entry yet), or one that cannot be told without the part (none).
enum class PeriodPlace { front, past_all };
std::optional<PeriodPlace> place_of(const std::string& key, const std::string& front_key,
                                    const std::optional<std::string>& latest) {
  if (key == front_key) return PeriodPlace::front;
  if (latest && key > *latest && key > front_key) return PeriodPlace::past_all;
  return std::nullopt;
}

template <class V>
V value_or_empty(const std::map<std::string, V>& from, const std::string& key) {
  auto it = from.find(key);
  return it == from.end() ? V{} : it->second;
}

// Writes `summary` (its stamps taken now, after the file exists) beside `part`. True
// when written; false when the file could not be opened, the stamps taken or the text
// written (a summary left then no longer matches, or is not read as one).
bool write_summary(const fs::path& part, const fs::path& document, StoredPartSummary summary) {
  UniqueFd fd = history::open_derived_beside(archive_catalog_part_summary_path(part), O_RDWR | O_CREAT);
  if (!fd.valid()) return false;
  if (!stamps_now(part, document, summary)) return false;
  return history::write_derived_in_place(fd.get(), kit::to_json_compact(summary));
}

std::optional<fs::path> document_path(const AppState& state, std::string_view drive_id, std::string_view file_name) {
  auto path = resolve_data_path(state.root, history::local_history_rel_path(drive_id, file_name));
  if (!path.ok()) return std::nullopt;
  return std::move(path).value();
}

// A part's summary read under the catalogue lock, with where it was read.
struct TrustedPartSummary {
  std::string rel;
  fs::path part;
  fs::path document;
  StoredPartSummary summary;
};

// Under the catalogue lock: the summary of `head`'s file's part when it speaks for the
// part and its journal as they are, and for the document as it was with the stamp
// `document_before`; none otherwise.
std::optional<TrustedPartSummary> read_trusted_summary(const AppState& state, const history::LocalHistory& head,
                                                       const history::HistoryDocumentStamp& document_before) {
  if (history::archive_catalog_whole_file_present(state.root)) return std::nullopt;  // not split into parts yet
  TrustedPartSummary out;
  out.rel = history::archive_catalog_part_rel(head.drive_id, head.file_name);
  auto part = resolve_data_path(state.root, out.rel);
  const std::optional<fs::path> document = document_path(state, head.drive_id, head.file_name);
  if (!part.ok() || !document) return std::nullopt;
  out.part = std::move(part).value();
  out.document = *document;
  UniqueFd fd = history::open_derived_beside(archive_catalog_part_summary_path(out.part), O_RDONLY);
  if (!fd.valid()) return std::nullopt;
  std::string text;
  if (!pread_up_to(fd.get(), text, 0, kMostSummaryBytes + 1) || text.size() > kMostSummaryBytes) return std::nullopt;
  auto stored = kit::read_json_text<StoredPartSummary>(text);
  if (!stored.ok()) return std::nullopt;
  out.summary = std::move(stored).value();
  StoredPartSummary now;
  if (!stamps_now(out.part, out.document, now)) return std::nullopt;
  if (history::file_stamp_of_derived(now.part) != history::file_stamp_of_derived(out.summary.part) ||
      history::file_stamp_of_derived(now.journal) != history::file_stamp_of_derived(out.summary.journal))
    return std::nullopt;
  if (document_stamp_of(out.summary) != document_before) return std::nullopt;
  if (out.summary.drive_id != head.drive_id || out.summary.file_name != head.file_name) return std::nullopt;
  return out;
}

}  // namespace

fs::path archive_catalog_part_summary_path(const fs::path& part) {
  fs::path path = part;
  path += ".summary";
  return path;
}

void archive_catalog_part_summary_write(const fs::path& part, const fs::path& document,
                                        const history::ArchiveActivityCatalog& catalog,
                                        const history::LocalHistory& doc) {
  // One file's part (so a sync never reorders other files' day lists or annotated rows
  // around it), its stubs the document's versions (the caller's proof).
  const std::string key = history::archive_catalog_file_key(doc.drive_id, doc.file_name);
  if (catalog.file_versions.size() != 1 || !catalog.file_versions.contains(key)) return;
  const std::vector<history::CatalogVersionStub>& stubs = catalog.file_versions.at(key);
  if (stubs.empty() || stubs.size() != doc.versions.size()) return;
  const auto of_file = [&](const auto& ref) { return ref.drive_id == doc.drive_id && ref.file_name == doc.file_name; };
  if (!std::all_of(catalog.annotated.begin(), catalog.annotated.end(), of_file)) return;
  for (const auto& [day, files] : catalog.day_files)
    if (!std::all_of(files.begin(), files.end(), of_file)) return;
  const history::CatalogVersionStub& front = stubs.front();
  if (front.version_id != doc.versions.front().id) return;
  if (front.timestamp_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
  const std::optional<PeriodKeys> keys = timeline_period_keys(static_cast<int64_t>(front.timestamp_ms));
  if (!keys) return;
  StoredPartSummary summary;
  summary.drive_id = doc.drive_id;
  summary.file_name = doc.file_name;
  summary.front = front;
  summary.stub_count = stubs.size();
  summary.year = keys->year;
  summary.month = keys->month;
  summary.day = keys->day;
  summary.hour = keys->hour;
  summary.year_rollup = value_or_empty(catalog.years, keys->year);
  summary.month_rollup = value_or_empty(catalog.months, keys->month);
  summary.day_rollup = value_or_empty(catalog.days, keys->day);
  summary.hour_rollup = value_or_empty(catalog.hours, keys->hour);
  summary.day_files = value_or_empty(catalog.day_files, keys->day);
  summary.latest_year = greatest_key(catalog.years);
  summary.latest_month = greatest_key(catalog.months);
  summary.latest_day = greatest_key(catalog.days);
  summary.latest_hour = greatest_key(catalog.hours);
  (void)write_summary(part, document, std::move(summary));
}

IoResult<bool> archive_catalog_add_front_from_summary(const AppState& state, const history::LocalHistory& head,
                                                      const history::LocalHistoryVersion& version,
                                                      std::string_view front_version_id,
                                                      const history::HistoryDocumentStamp& document_before) {
  auto lock = archive_catalog_lock(state.root);
  if (!lock.ok()) return std::move(lock).take_failure();
  std::optional<TrustedPartSummary> trusted = read_trusted_summary(state, head, document_before);
  if (!trusted) return false;
  const std::string& rel = trusted->rel;
  const fs::path* part = &trusted->part;
  const fs::path* document = &trusted->document;
  StoredPartSummary summary = std::move(trusted->summary);
  if (summary.front.version_id != front_version_id || version.id == front_version_id) return false;
  // Newer than the front, unannotated, under each kind either the front's very period
  // key or one past every key of the part (local-time keys: another key may be one
  // older versions already fill, after a change of zone), as the first save of a new
  // hour, day, month or year is.
  if (version.timestamp_ms <= summary.front.timestamp_ms || archive_catalog_version_annotated(version)) return false;
  if (version.timestamp_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  const std::optional<PeriodKeys> keys = timeline_period_keys(static_cast<int64_t>(version.timestamp_ms));
  if (!keys) return false;
  const std::optional<PeriodPlace> year = place_of(keys->year, summary.year, summary.latest_year);
  const std::optional<PeriodPlace> month = place_of(keys->month, summary.month, summary.latest_month);
  const std::optional<PeriodPlace> day = place_of(keys->day, summary.day, summary.latest_day);
  const std::optional<PeriodPlace> hour = place_of(keys->hour, summary.hour, summary.latest_hour);
  if (!year || !month || !day || !hour) return false;
  if (summary.stub_count < history::kArchiveCatalogJournalMinStubs) return false;

  // The part's entries under those keys, as the summary holds them (none under a new
  // period), with the version filed as a sync that loaded the part files it.
  history::ArchiveActivityCatalog entries;
  const auto held = [](std::optional<PeriodPlace> place, const history::PeriodRollup& rollup) {
    return *place == PeriodPlace::front ? rollup : history::PeriodRollup{};
  };
  entries.years[keys->year] = held(year, summary.year_rollup);
  entries.months[keys->month] = held(month, summary.month_rollup);
  entries.days[keys->day] = held(day, summary.day_rollup);
  entries.hours[keys->hour] = held(hour, summary.hour_rollup);
  entries.day_files[keys->day] = *day == PeriodPlace::front ? summary.day_files : std::vector<history::DayFileRef>{};
  for (auto* periods : {&entries.years, &entries.months, &entries.days, &entries.hours}) {
    std::erase_if(*periods, [](const auto& entry) { return entry.second.version_count == 0; });
  }
  if (entries.day_files[keys->day].empty()) entries.day_files.erase(keys->day);
  archive_catalog_apply_version(entries, head.drive_id, head.file_name, version, CatalogDirection::add);
  history::ArchiveCatalogPartChange change;
  change.updated_at_ms = unix_ms_from(state.services->clock->wall_now());
  change.years[keys->year] = entries.years.at(keys->year);
  change.months[keys->month] = entries.months.at(keys->month);
  change.days[keys->day] = entries.days.at(keys->day);
  change.hours[keys->hour] = entries.hours.at(keys->hour);
  change.day_files[keys->day] = entries.day_files.at(keys->day);
  change.file_key = history::archive_catalog_file_key(head.drive_id, head.file_name);
  history::CatalogVersionStub stub{version.id, version.timestamp_ms, false, archive_catalog_stub_content_hash(version)};
  change.put.push_back(history::CatalogStubPut{stub, summary.front.version_id});
  auto appended = history::archive_catalog_append_change_only(state.root, rel, change,
                                                             write_durability(state, state.root / "Metadata"));
  if (!appended.ok() || !*appended) return appended;
  summary.front = std::move(stub);
  summary.stub_count += 1;
  summary.year = keys->year;
  summary.month = keys->month;
  summary.day = keys->day;
  summary.hour = keys->hour;
  summary.year_rollup = change.years.at(keys->year);
  summary.month_rollup = change.months.at(keys->month);
  summary.day_rollup = change.days.at(keys->day);
  summary.hour_rollup = change.hours.at(keys->hour);
  summary.day_files = change.day_files.at(keys->day);
  // The part now holds an entry under each of the front's keys: one greater than the
  // greatest kept is the greatest now, whether it was new or the front's (a front whose
  // keys were worked out in another zone than its entries were filed in may have none
  // there before). An absent greatest stays absent: the part may hold greater ones.
  for (auto [key, latest] : {std::pair{&keys->year, &summary.latest_year}, std::pair{&keys->month, &summary.latest_month},
                             std::pair{&keys->day, &summary.latest_day}, std::pair{&keys->hour, &summary.latest_hour}}) {
    if (*latest && *key > **latest) *latest = *key;
  }
  // Filed whether or not the summary is written again: one not written leaves the next
  // save's step to refuse and read the document whole.
  (void)write_summary(*part, *document, std::move(summary));
  return true;
}

IoResult<bool> archive_catalog_keep_entries_from_summary(const AppState& state, const history::LocalHistory& head,
                                                         const history::LocalHistoryVersion& before,
                                                         const history::LocalHistoryVersion& after,
                                                         const history::HistoryDocumentStamp& document_before) {
  // The entries a version gives are of its id, time, content hash and, when
  // annotated, its annotation and thumbnail (archive_catalog_apply_version).
  if (before.id != after.id || before.timestamp_ms != after.timestamp_ms ||
      archive_catalog_stub_content_hash(before) != archive_catalog_stub_content_hash(after) ||
      archive_catalog_version_annotated(before) || archive_catalog_version_annotated(after))
    return false;
  auto lock = archive_catalog_lock(state.root);
  if (!lock.ok()) return std::move(lock).take_failure();
  std::optional<TrustedPartSummary> trusted = read_trusted_summary(state, head, document_before);
  if (!trusted) return false;
  // The part holds what it held, now for the document as this save left it.
  return write_summary(trusted->part, trusted->document, std::move(trusted->summary));
}

}  // namespace kelvo::archive
