// Sending newly recorded versions to the cloud history.
//
// The cloud history client lies above this layer and installs its upload queue in the
// services (Services::provide<CloudVersionUploads>). Every path that appends a version
// to a file's history writes the version into the cloud upload ledger
// (history/index/cloud_upload_ledger.h) before it saves the document
// (cloud_history_version_saving, under the file's stripe), so that a saved version is
// sent even when the program ends right after the save or before its turn; once the
// version is saved it calls cloud_history_version_appended: the queue notes it and
// returns at once: a capture never waits for the
// network, and the upload itself runs later on the client's own worker, outside every
// lock of the capture. Without a queue installed nothing happens.
#pragma once

#include <string_view>

#include "core/app_state.h"

namespace kelvo::history {

class CloudVersionUploads {
 public:
  virtual ~CloudVersionUploads() = default;
  // Notes that `version_id` of `file_name` on `drive_id` was just saved. Must not
  // block, touch a file or take a lock other than its own.
  virtual void version_appended(std::string_view drive_id, std::string_view file_name,
                                std::string_view version_id) = 0;
};

// Before the save of a new version, under the file's stripe: its ledger entry, held
// by this process when `held` (the version is announced later, or withdrawn). Whether
// it was written; nothing when no queue is installed. A save that fails takes it
// back with cloud_history_version_not_saved. Takes the ledger lock (innermost).
bool cloud_history_version_saving(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                  std::string_view version_id, bool held);

// The entry of a version whose save failed (or that was withdrawn) off the ledger.
void cloud_history_version_not_saved(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                     std::string_view version_id);

// The ledger entry (added, or its hold lifted), then the installed queue's
// version_appended; nothing when none is installed. Takes the ledger lock
// (innermost): the caller may hold the file's lock.
void cloud_history_version_appended(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                    std::string_view version_id);

}  // namespace kelvo::history
