// ArchiveActivityCatalog: the archive activity catalogue
// (Metadata/archive_activity_catalog.json), a small JSON index of the whole local
// history kept beside the timeline archive: per-period counts, the files of each day,
// the annotated versions, and a stub of every version of every file.
//
// Kept by the timeline archive in parts, each written whole or, for a long file's part,
// followed by a journal of the syncs since (ArchiveCatalogPartChange); read through
// load_archive_activity_catalog (history/index/archive_catalog_file.h). Every member of
// the catalogue and of a PeriodRollup may be missing on reading (0 or empty); the
// members marked required below must be present. Unknown keys are skipped; a key given
// twice (a map's key too), a missing required member or a value of the wrong type makes
// the whole file unreadable.
//
// A file key is the drive id, one U+0000 character and the file name, each exactly as
// the history document holds them (archive_catalog_file_key); JSON writes the
// character as \u0000.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"

namespace kelvo::history {

// Counts of the versions filed under one period key (YYYY, YYYY-MM, YYYY-MM-DD,
// YYYY-MM-DDTHH in local time). No stored entry has a versionCount of 0.
struct PeriodRollup {
  uint32_t version_count = 0;
  uint32_t annotated_count = 0;  // pinned, a non-blank note or a non-blank tag
  uint64_t min_ts = 0;           // smallest and largest timestampMs added
  uint64_t max_ts = 0;

  bool operator==(const PeriodRollup&) const = default;
};

// A file with at least one version on a day.
struct DayFileRef {
  std::string drive_id;   // required
  std::string file_name;  // required

  bool operator==(const DayFileRef&) const = default;
};

// One annotated version.
struct AnnotatedRow {
  std::string drive_id;    // required
  std::string file_name;   // required
  std::string version_id;  // required
  uint64_t timestamp_ms = 0;  // required
  std::string note_preview;   // trimmed note, at most 80 bytes; left out when empty
  std::vector<std::string> tags;  // left out when empty
  bool pinned = false;
  bool has_thumb = false;

  bool operator==(const AnnotatedRow&) const = default;
};

// One version of a file as the catalogue lists it; every member required but the
// content hash (64 lower-case hex digits; left out when the version has none, and in
// the parts written before stubs kept it).
struct CatalogVersionStub {
  std::string version_id;
  uint64_t timestamp_ms = 0;
  bool annotated = false;
  std::string content_hash;

  bool operator==(const CatalogVersionStub&) const = default;
};

struct ArchiveActivityCatalog {
  uint32_t v = 1;  // a 0 read becomes 1 (the loader)
  uint64_t updated_at_ms = 0;
  std::map<std::string, PeriodRollup> years;
  std::map<std::string, PeriodRollup> months;
  std::map<std::string, PeriodRollup> days;
  std::map<std::string, PeriodRollup> hours;
  std::map<std::string, std::vector<DayFileRef>> day_files;  // no list is empty
  std::vector<AnnotatedRow> annotated;
  // File key -> the stubs of that file's versions, in the document's order.
  std::map<std::string, std::vector<CatalogVersionStub>> file_versions;

  bool operator==(const ArchiveActivityCatalog&) const = default;
};

// The file key of a file: drive id, U+0000, file name, as given.
std::string archive_catalog_file_key(std::string_view drive_id, std::string_view file_name);

// One stub a sync wrote: in its place when the file's list held its version, else
// before the stub of `before` (after all of them without one).
struct CatalogStubPut {
  CatalogVersionStub stub;
  std::optional<std::string> before;

  bool operator==(const CatalogStubPut&) const = default;
};

// What one sync changed in a part (a line of the part's journal,
// history/index/archive_catalog_file.h): the period entries it changed, each as it now
// is (a versionCount of 0: the entry went), the day lists it changed (an empty list: the
// day went), the annotated rows whole when they changed, and the stubs it wrote of one
// file's list.
struct ArchiveCatalogPartChange {
  uint64_t updated_at_ms = 0;
  std::map<std::string, PeriodRollup> years;
  std::map<std::string, PeriodRollup> months;
  std::map<std::string, PeriodRollup> days;
  std::map<std::string, PeriodRollup> hours;
  std::map<std::string, std::vector<DayFileRef>> day_files;
  std::optional<std::vector<AnnotatedRow>> annotated;
  std::string file_key;  // required
  std::vector<CatalogStubPut> put;

  bool operator==(const ArchiveCatalogPartChange&) const = default;
};

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::PeriodRollup> {
  using R = history::PeriodRollup;
  static constexpr std::string_view name = "PeriodRollup";
  static constexpr auto fields = std::tuple{
      field("versionCount", &R::version_count),
      field("annotatedCount", &R::annotated_count),
      field("minTs", &R::min_ts),
      field("maxTs", &R::max_ts),
  };
};

template <>
struct RecordSpec<history::DayFileRef> {
  using R = history::DayFileRef;
  static constexpr std::string_view name = "DayFileRef";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
  };
};

template <>
struct RecordSpec<history::AnnotatedRow> {
  using R = history::AnnotatedRow;
  static constexpr std::string_view name = "AnnotatedRow";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
      field("versionId", &R::version_id).required(),
      field("timestampMs", &R::timestamp_ms).required(),
      field("notePreview", &R::note_preview).when_not_empty(),
      field("tags", &R::tags).when_not_empty(),
      field("pinned", &R::pinned),
      field("hasThumb", &R::has_thumb),
  };
};

template <>
struct RecordSpec<history::CatalogVersionStub> {
  using R = history::CatalogVersionStub;
  static constexpr std::string_view name = "CatalogVersionStub";
  static constexpr auto fields = std::tuple{
      field("version_id", &R::version_id).required(),
      field("timestamp_ms", &R::timestamp_ms).required(),
      field("annotated", &R::annotated).required(),
      field("content_hash", &R::content_hash).when_not_empty(),
  };
};

template <>
struct RecordSpec<history::ArchiveActivityCatalog> {
  using R = history::ArchiveActivityCatalog;
  static constexpr std::string_view name = "ArchiveActivityCatalog";
  static constexpr auto fields = std::tuple{
      field("v", &R::v),
      field("updatedAtMs", &R::updated_at_ms),
      field("years", &R::years),
      field("months", &R::months),
      field("days", &R::days),
      field("hours", &R::hours),
      field("dayFiles", &R::day_files),
      field("annotated", &R::annotated),
      field("fileVersions", &R::file_versions),
  };
};

template <>
struct RecordSpec<history::CatalogStubPut> {
  using R = history::CatalogStubPut;
  static constexpr std::string_view name = "CatalogStubPut";
  static constexpr auto fields = std::tuple{
      field("stub", &R::stub).required(),
      field("before", &R::before).when_present(),
  };
};

template <>
struct RecordSpec<history::ArchiveCatalogPartChange> {
  using R = history::ArchiveCatalogPartChange;
  static constexpr std::string_view name = "ArchiveCatalogPartChange";
  static constexpr auto fields = std::tuple{
      field("updatedAtMs", &R::updated_at_ms),
      field("years", &R::years).when_not_empty(),
      field("months", &R::months).when_not_empty(),
      field("days", &R::days).when_not_empty(),
      field("hours", &R::hours).when_not_empty(),
      field("dayFiles", &R::day_files).when_not_empty(),
      field("annotated", &R::annotated).when_present(),
      field("fileKey", &R::file_key).required(),
      field("put", &R::put).when_not_empty(),
  };
};

}  // namespace kelvo::kit
