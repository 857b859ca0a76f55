// Delta pointers on WebDAV drives: a file whose content the drive keeps as chunks
// under its "_delta" folder is replaced on the server by a small JSON document of kind
// "ZOLTDRIVE_DELTA_POINTER" naming its manifest. The WebDAV watcher never records such
// a document as the file's content: it has the file rebuilt from the verified manifest
// and chunks through the rebuild installed in the services, and without one (or when
// the rebuild fails) it records nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/services.h"
#include "drives/drive_records.h"
#include "webdav/delta/delta_documents.h"
#include "webdav/webdav_credentials.h"

namespace kelvo::watch {

using webdav::kDeltaPointerKind;
// A pointer document is a few hundred bytes; a larger file is never taken for one.
inline constexpr uint64_t kDeltaPointerMaxBytes = webdav::kDeltaSmallDocumentMaxBytes;

// The document when the first `size` bytes of `fd` (read by offset) are a delta
// pointer: at most kDeltaPointerMaxBytes, a JSON object whose "kind" is
// kDeltaPointerKind. None for anything else (a read failure included).
std::optional<std::string> read_delta_pointer(int fd, uint64_t size);

// Rebuilds the file a delta pointer stands for; the program installs one
// (install_webdav_delta_rebuild), tests may install their own.
class WebdavDeltaRebuild {
 public:
  virtual ~WebdavDeltaRebuild() = default;
  // Writes into `out_fd` (an empty file, from its start) the content that `pointer`,
  // read from `remote_path` on `drive`, stands for: its manifest fetched and verified,
  // every chunk checked against the manifest and the whole against its size. On a
  // failure its snake_case code (what `out_fd` then holds is never recorded).
  virtual IoStatus rebuild(const Drive& drive, const webdav::WebdavCredentials& credentials,
                           std::string_view remote_path, std::string_view pointer, int out_fd) const = 0;
};

// Installs the rebuild the program uses: the pointer's manifest and chunks read from the
// drive's server and checked (webdav/delta/delta_file_rebuild.h).
void install_webdav_delta_rebuild(Services& services);

}  // namespace kelvo::watch
