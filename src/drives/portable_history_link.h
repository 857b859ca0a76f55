// What the drives ask of the history-location settings, which live above them:
// whether a relocated history is in force, taking a workspace's "History" folder into
// use, copying the stable file ids to and from a workspace, and re-reading where the
// history lives (mounting a drive may bring its folder back).
//
// The application installs the real operations at start-up; until then (and in
// programs that never install them) no history is relocated and the copies are
// skipped.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/io_error.h"

namespace kelvo {

struct PortableHistoryLink {
  // True when a history folder other than the default is in force.
  std::function<bool(const std::filesystem::path& data_root)> history_folder_active;
  // Saves `folder` (with the drive's bookmark) as the custom history folder and takes
  // it into use; false when that could not be saved.
  std::function<bool(const std::filesystem::path& data_root, const std::filesystem::path& folder,
                     const std::optional<std::string>& bookmark)>
      use_history_folder;
  // Writes the whole stable file-id table to `destination`.
  std::function<IoStatus(const std::filesystem::path& data_root, const std::filesystem::path& destination)>
      export_file_ids;
  // Adds the entries of the copy at `source` that the table lacks.
  std::function<IoStatus(const std::filesystem::path& data_root, const std::filesystem::path& source)>
      import_file_ids;
  // Re-reads the saved history location and takes it into use.
  std::function<void(const std::filesystem::path& data_root)> history_folder_refresh;
};

// Installs the operations; members left empty keep doing nothing. Process-wide.
void set_portable_history_link(PortableHistoryLink link);

// The installed operations (each member set; the defaults do nothing and say a
// relocated history is in force, so nothing is moved).
PortableHistoryLink portable_history_link();

}  // namespace kelvo
