/*
 * Keeps a map of ETags in one JSON file between runs. Loading reads the file under a byte cap,
 * parses it and trims the result; a file that is present but unusable is moved out of the way, and
 * loading goes on with an empty map. Saving applies the same two limits before the atomic write,
 * so its output can be loaded again.
 */
#include "watch/webdav_watcher_etags.h"

#include <iostream>
#include <iterator>

#include "base/atomic_file.h"
#include "base/move_aside.h"
#include "base/record_kit/record_io.h"
#include "core/data_files.h"
#include "core/data_paths.h"

namespace kelvo::watch {
namespace {

// `why` continues the sentence begun by the file name, as in "... is over 33554432 bytes; moved
// aside to ...". A failed move is only reported.
void set_aside(const std::filesystem::path& file, std::string_view reason, std::string_view why) {
  auto moved = move_aside(file, reason);
  std::cerr << "[webdav_watcher] " << kWebdavWatcherEtagsRel << " " << why;
  if (moved.ok()) {
    std::cerr << "; moved aside to " << moved->filename().string() << std::endl;
  } else {
    std::cerr << " and cannot be moved aside: " << io_error_code(moved.error()) << std::endl;
  }
}

// The map is sorted, so the last entry has the largest key: of 100002 entries the last two go.
void cut_to_limit(WebdavWatcherEtags& etags) {
  while (etags.size() > kWebdavWatcherEtagsMaxEntries) etags.erase(std::prev(etags.end()));
}

}  // namespace

WebdavWatcherEtags load_webdav_watcher_etags(const AppState& state) {
  auto path = resolve_data_path(state.root, kWebdavWatcherEtagsRel);
  if (!path.ok()) return {};
  auto bytes = read_file_capped_at(*path, kWebdavWatcherEtagsMaxBytes);
  if (!bytes.ok()) {
    const IoError& e = bytes.error();
    // Normal before the first save, so nothing is reported.
    if (e.kind == IoErrorKind::not_found) return {};
    const bool oversized = io_error_code(e) == "file_too_large";
    set_aside(*path, oversized ? "oversized" : "corrupt",
              oversized ? "is over 33554432 bytes" : "cannot be read (" + io_error_code(e) + ")");
    return {};
  }
  auto read = kit::read_json_text<std::map<std::string, std::string>>(*bytes);
  if (!read.ok()) {
    set_aside(*path, "corrupt", "does not parse (" + read.error() + ")");
    return {};
  }
  // The parsed map has another comparator and so another type, hence the element-wise transfer:
  // values are moved, but const keys are copied.
  WebdavWatcherEtags etags(std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
  cut_to_limit(etags);
  return etags;
}

IoStatus save_webdav_watcher_etags(const AppState& state, const WebdavWatcherEtags& etags) {
  std::map<std::string, std::string> kept(etags.begin(), etags.end());
  while (kept.size() > kWebdavWatcherEtagsMaxEntries) kept.erase(std::prev(kept.end()));
  std::string bytes = kit::to_json_pretty(kept);
  while (bytes.size() > kWebdavWatcherEtagsMaxBytes && !kept.empty()) {
    // Rare (paths near their own limit): halve until it fits.
    auto middle = std::next(kept.begin(), static_cast<std::ptrdiff_t>(kept.size() / 2));
    // With one entry left, 1 / 2 is 0 and `middle` is the beginning, so the map empties and the
    // loop ends.
    kept.erase(middle, kept.end());
    bytes = kit::to_json_pretty(kept);
  }
  return write_file_atomic(state.root, kWebdavWatcherEtagsRel, bytes);
}

}  // namespace kelvo::watch
