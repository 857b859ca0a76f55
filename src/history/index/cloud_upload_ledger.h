// The cloud upload ledger, Metadata/cloud_upload_pending.json: every version that
// still has to reach the cloud history, whatever the age of its file. The upload
// loop retries from it (not from the history index's recent list, which holds only
// the newest versions), so an old file's pending or failed upload is tried again,
// also after a restart.
//
// A version enters when a capture is about to save it (under the file's stripe, before
// the document is written: a version once saved is never missing from the ledger, even
// when the program is killed right after the save) and when its upload fails; it
// leaves when it is synced, when its save failed, or when its entry no longer names a
// version waiting for the cloud (gone, synced, without a snapshot). A reader that finds
// an entry's version absent looks again under the file's stripe before it lets the
// entry go, so an entry written for a save still in progress stays.
//
// An entry may be held ("heldBy", the run token of the process that wrote it): a
// version whose announcement waits for something else (a drive's write-back confirms
// its upload first). The upload loop of that same process passes over it until the
// hold is lifted (cloud_upload_ledger_add of the entry without a hold); the hold of a
// process that ended counts for nothing, so such a version is sent after a restart.
//
// The file is a JSON array of {"driveId", "fileName", "versionId"[, "heldBy"]} objects written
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
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_kit/fields.h"
#include "history/records/local_history_version.h"

namespace kelvo::history {

inline constexpr std::string_view kCloudUploadPendingRel = "Metadata/cloud_upload_pending.json";

struct PendingCloudUpload {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
  std::optional<std::string> held_by;

  // Entries are the same version whatever their hold.
  bool operator==(const PendingCloudUpload& o) const {
    return std::tie(drive_id, file_name, version_id) == std::tie(o.drive_id, o.file_name, o.version_id);
  }
  bool operator<(const PendingCloudUpload& o) const {
    return std::tie(drive_id, file_name, version_id) < std::tie(o.drive_id, o.file_name, o.version_id);
  }
};

// This process's run token (its pid and the time of the first call): what "heldBy"
// holds for the entries it holds.
const std::string& cloud_upload_run_token();

// Whether the upload loop of this process passes over the entry: held by this run.
bool cloud_upload_held_here(const PendingCloudUpload& entry);

// True when the version still has to reach the cloud: a snapshot, no cloud version id
// and not "synced". A version the ledger names with no upload state was noted but
// never tried (the program ended first) and waits too.
bool version_waits_for_cloud_upload(const LocalHistoryVersion& version);

// The ledger's entries, oldest first (made from the documents when missing or
// damaged, as above). Empty when it cannot be had (the lock's error on standard error).
std::vector<PendingCloudUpload> cloud_upload_ledger_entries(const std::filesystem::path& data_root);

// Adds the entry unless it is listed already or a part of it is blank; an entry
// listed with a hold and added without one loses its hold. Whether the ledger names
// the entry afterwards. A failure writes "cloud upload ledger write failed: <error>" to
// standard error.
bool cloud_upload_ledger_add(const std::filesystem::path& data_root, const PendingCloudUpload& entry);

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
      field("heldBy", &R::held_by).when_present(),
  };
};

}  // namespace kelvo::kit
