// The cloud upload ledger, Metadata/cloud_upload_pending.json: every version that
// still has to reach the cloud history, whatever the age of its file. The upload
// loop retries from it (not from the history index's recent list, which holds only
// the newest versions), so an old file's pending or failed upload is tried again,
// also after a restart.
//
// A version enters when a capture notes it for upload (before the upload is tried)
// and when its upload fails; it leaves when it is synced, or when its entry no longer
// names a version waiting for the cloud (gone, synced, without a snapshot).
//
// The file is a JSON array of {"driveId", "fileName", "versionId"} objects written
// whole and atomically; an empty ledger is written as an empty array. A missing file
// means the ledger was never made: its first use makes it from every history document
// (each version "pending" or "failed" with a snapshot and no cloud version id). A file
// that does not read as such an array is moved aside ("<name>.corrupt.<pid>.<ms>", a
// line on standard error) and made again the same way, so nothing it named is lost.
//
// The ledger lock (an in-process mutex paired with the flock of
// ".locks/cloud_upload_pending.json.lock") is held from each read to its write. It is
// innermost: no other lock is taken while it is held.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "history/records/local_history_version.h"

namespace kelvo::history {

inline constexpr std::string_view kCloudUploadPendingRel = "Metadata/cloud_upload_pending.json";

struct PendingCloudUpload {
  std::string drive_id;
  std::string file_name;
  std::string version_id;

  bool operator==(const PendingCloudUpload&) const = default;
  auto operator<=>(const PendingCloudUpload&) const = default;
};

// True when the version still has to reach the cloud: a snapshot, no cloud version id
// and not "synced". A version the ledger names with no upload state was noted but
// never tried (the program ended first) and waits too.
bool version_waits_for_cloud_upload(const LocalHistoryVersion& version);

// The ledger's entries, oldest first (made from the documents when missing or
// damaged, as above). Empty when it cannot be had (the lock's error on standard error).
std::vector<PendingCloudUpload> cloud_upload_ledger_entries(const std::filesystem::path& data_root);

// Adds the entry unless it is listed already or a part of it is blank. A failure
// writes "cloud upload ledger write failed: <error>" to standard error.
void cloud_upload_ledger_add(const std::filesystem::path& data_root, const PendingCloudUpload& entry);

// Takes the entries off the ledger (those not listed are passed over); writes only
// when one was removed. A failure writes "cloud upload ledger write failed: <error>".
void cloud_upload_ledger_remove(const std::filesystem::path& data_root, const std::vector<PendingCloudUpload>& entries);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::PendingCloudUpload> {
  using R = history::PendingCloudUpload;
  static constexpr std::string_view name = "PendingCloudUpload";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
      field("versionId", &R::version_id).required(),
  };
};

}  // namespace kelvo::kit
