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
#include "drives/drive_records.h"
#include "webdav/webdav_credentials.h"

namespace kelvo::watch {

inline constexpr std::string_view kDeltaPointerKind = "ZOLTDRIVE_DELTA_POINTER";
// A pointer document is a few hundred bytes; a larger file is never taken for one.
inline constexpr uint64_t kDeltaPointerMaxBytes = 65536;

// The document when the first `size` bytes of `fd` (read by offset) are a delta
// pointer: at most kDeltaPointerMaxBytes, a JSON object whose "kind" is
// kDeltaPointerKind. None for anything else (a read failure included).
std::optional<std::string> read_delta_pointer(int fd, uint64_t size);

// Rebuilds the file a delta pointer stands for. Declared here for the watcher; the
// program installs the WebDAV delta reader's implementation with
// services->provide<WebdavDeltaRebuild>().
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

}  // namespace kelvo::watch
