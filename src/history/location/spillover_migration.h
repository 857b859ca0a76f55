// Versions the cloud spill-over brought back before it recorded their folder carry the
// bare pool id "cloud_spillover", which names whatever spill-over folder is set at
// read time: once that setting or the pools change, their files would no longer be
// found. spillover_record_old_versions finds where their files are and records it.
//
// The first run (no Metadata/cloud_spillover_recorded.json yet) walks every history
// document once; every version with the bare id has its snapshot looked for, in this
// order, in the spill-over folder set now, each storage pool's folder (in the order of
// the setting's file) and the history root; the first folder holding a regular file
// at the version's stored path, of the version's recorded size (when it has one),
// becomes the version's pool id "cloud_spillover:<n>" (spillover_folders.h), saved
// under the file's stripe. A version whose file is found nowhere keeps the bare id and
// is listed in the state file; each later start looks for those alone again (a disk
// that was not plugged in at the first run), so no start walks the whole history a
// second time. The state file is written (atomically) only once its pass is done: a
// program killed during a pass runs it again at the next start, and a version already
// recorded is passed over.
//
// Takes each file's stripe in turn and the spill-over folders' lock inside it (its
// lock is innermost); the caller holds no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "core/app_state.h"

namespace kelvo::history {

inline constexpr std::string_view kSpilloverRecordedRel = "Metadata/cloud_spillover_recorded.json";

struct SpilloverVersionRef {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
};

struct SpilloverRecordState {
  std::vector<SpilloverVersionRef> unfound;
};

struct SpilloverRecordOutcome {
  size_t recorded = 0;  // versions given the folder their file was found in
  size_t unfound = 0;   // versions whose file was found nowhere (listed for the next start)
};

// The pass described above. Never fails: a document that cannot be opened now is
// listed as unfound and looked at again at the next start.
SpilloverRecordOutcome spillover_record_old_versions(const AppState& state);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::SpilloverVersionRef> {
  using R = history::SpilloverVersionRef;
  static constexpr std::string_view name = "SpilloverVersionRef";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required(),
      field("fileName", &R::file_name).required(),
      field("versionId", &R::version_id).required(),
  };
};

template <>
struct RecordSpec<history::SpilloverRecordState> {
  using R = history::SpilloverRecordState;
  static constexpr std::string_view name = "SpilloverRecordState";
  static constexpr auto fields = std::tuple{
      field("unfound", &R::unfound),
  };
};

}  // namespace kelvo::kit
