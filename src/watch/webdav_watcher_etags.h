// What the WebDAV watcher remembers between runs: the ETag each watched file had when
// it was last looked at, kept in Metadata/webdav_watcher_etags.json (a JSON object from
// "<driveId>::<path>" to the ETag, empty for a file its server sent without one). A file
// changed on its server while the program was closed then differs from what is
// remembered at the first pass after the start, and is recorded, instead of only
// setting a new baseline. The one watcher of the program reads and writes it; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"

namespace kelvo::watch {

inline constexpr std::string_view kWebdavWatcherEtagsRel = "Metadata/webdav_watcher_etags.json";
inline constexpr uint64_t kWebdavWatcherEtagsMaxBytes = 33554432;
inline constexpr size_t kWebdavWatcherEtagsMaxEntries = 100000;

using WebdavWatcherEtags = std::map<std::string, std::string, std::less<>>;

// The ETags as stored. A missing file is an empty map. A file over 32 MiB, one that is
// not a regular file or does not parse as a map of texts is moved aside
// ("<name>.oversized.<pid>.<ms>" or ".corrupt.") with a line on standard error, and the
// map starts empty (every file then sets its baseline again). Of more than 100000
// entries, those with the smallest keys in byte order are kept.
WebdavWatcherEtags load_webdav_watcher_etags(const AppState& state);

// Writes the map atomically (pretty JSON, keys in byte order); a map over the size or
// entry limit is cut to the entries with the smallest keys first. Fails with the write's
// error.
IoStatus save_webdav_watcher_etags(const AppState& state, const WebdavWatcherEtags& etags);

}  // namespace kelvo::watch
