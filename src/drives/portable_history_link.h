// What the drives ask of the history-location settings, which live above them:
// whether a relocated history is in force, taking a workspace's "History" folder into
// use, copying the stable file ids to and from a workspace, and re-reading where the
// history lives (mounting a drive may bring its folder back).
//
// The application installs its implementation in the services
// (`services.provide<PortableHistoryLink>(...)`). Services without one (tools, tests
// of the drives alone) get the do-nothing link: a relocated history counts as in
// force, so nothing is moved, and the copies and the refresh are skipped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "core/services.h"

namespace kelvo {

class PortableHistoryLink {
 public:
  virtual ~PortableHistoryLink() = default;

  // True when a history folder other than the default is in force.
  virtual bool history_folder_active(const std::filesystem::path& data_root) const = 0;
  // True when adding a workspace may move the history into it: no other folder is in
  // force and the current history holds nothing (moving a non-empty history without
  // migrating it would hide every version in it).
  virtual bool history_relocatable(const std::filesystem::path& data_root) const {
    return !history_folder_active(data_root);
  }
  // Saves `folder` (with the drive's bookmark) as the custom history folder, taken
  // into use by the next history_folder_refresh; false when it could not be saved.
  virtual bool use_history_folder(const std::filesystem::path& data_root, const std::filesystem::path& folder,
                                  const std::optional<std::string>& bookmark) const = 0;
  // Writes the whole stable file-id table to `destination`.
  virtual IoStatus export_file_ids(const std::filesystem::path& data_root,
                                   const std::filesystem::path& destination) const = 0;
  // Adds the entries of the copy at `source` that belong to the drive `drive_id` and
  // that the table lacks.
  virtual IoStatus import_file_ids(const std::filesystem::path& data_root, const std::filesystem::path& source,
                                   const std::string& drive_id) const = 0;
  // Re-reads the saved history location and takes it into use (availability events
  // go to `services`).
  virtual void history_folder_refresh(const std::filesystem::path& data_root, const Services& services) const = 0;
};

// The link installed in `services`, else the do-nothing link described above.
const PortableHistoryLink& portable_history_link(const Services& services);

}  // namespace kelvo
