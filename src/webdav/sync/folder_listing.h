// The listing of one remote folder as the sync takes it: a Depth-1 PROPFIND, and when
// a folder below the mount point lists nothing, the same request under the path's
// other Unicode forms and then the lenient href scan of the raw answers.
#pragma once

#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "webdav/multistatus.h"
#include "webdav/sync/remote_folder_access.h"

namespace kelvo::webdav {

// The children of the folder at the drive-relative `folder_path`. The first request's
// failure is returned ("timeout" when the access's deadline has passed before it);
// the mount point (a path empty after trimming) is never retried. An empty answer is
// retried under each form of webdav_path_normal_forms, then scanned leniently (the
// path, then each form that differs from it once trimmed); a scan that finds entries
// writes "[sync] propfind_lenient_href_scan path=<label> count=<distinct names>" to
// standard error. Failures of the retries are dropped; a folder that stays empty is
// the empty list. Retries stop when the deadline passes. Blocks.
IoResult<std::vector<PropfindEntry>> webdav_list_folder(const RemoteFolderAccess& access,
                                                        std::string_view folder_path);

}  // namespace kelvo::webdav
