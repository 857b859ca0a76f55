// Sending newly recorded versions to the cloud history.
//
// The cloud history client lies above this layer and installs its upload queue in the
// services (Services::provide<CloudVersionUploads>). Every path that appends a version
// to a file's history calls cloud_history_version_appended once the version is saved.
// The version is written into the cloud upload ledger (history/index/
// cloud_upload_ledger.h, so that it is sent even when the program ends before its
// turn), then the queue notes it and returns at once: a capture never waits for the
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

// The ledger entry, then the installed queue's version_appended; nothing when none is
// installed. Takes the ledger lock (innermost): the caller may hold the file's lock.
void cloud_history_version_appended(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                    std::string_view version_id);

}  // namespace kelvo::history
