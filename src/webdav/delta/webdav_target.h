// The connection values every request of a WebDAV drive's delta store carries.
#pragma once

#include <string>

#include "base/io_error.h"
#include "drives/drive_records.h"

namespace kelvo::webdav {

struct WebDavTarget {
  std::string server_url;
  std::string mount_point;  // "/" when the drive has none
  std::string username;
  std::string password;
};

// The target of `drive` with `password`: "missing_server_url" or "missing_username"
// (kind invalid_input) for a drive without one.
IoResult<WebDavTarget> webdav_target_for_drive(const Drive& drive, std::string password);

}  // namespace kelvo::webdav
