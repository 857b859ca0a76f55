/*
 * Measures and empties two cache folders. Both commands take the folders from one helper, so what
 * is measured is also what gets cleared, and both size directories with the same depth-limited
 * walk. Measuring passes over errors; clearing stops at the first listing error but carries on
 * when a single entry cannot be removed.
 */
#include "history_commands/maintenance/cache_commands.h"

#include <array>
#include <system_error>

#include "base/io_error.h"
#include "core/command_frame.h"
#include "core/history_root.h"

namespace kelvo::history_commands {

namespace {

namespace fs = std::filesystem;

// Depths 0 to 31 are read; a subfolder met at depth 31 is called with 32 and returns 0, which also
// bounds the recursion.
constexpr uint32_t kMaxMeasuredDepth = 31;

// The two cache folders, in the order they are measured and cleared.
std::array<fs::path, 2> cache_folders(const fs::path& data_root) {
  // get_cache_size relies on this order: index 0 is reported as cache bytes, index 1 as preview
  // bytes.
  return {data_root / "Cache", history_root(data_root) / "tmp" / "previews"};
}

// A status that cannot be read counts as absent, so both commands skip that folder.
bool folder_exists(const fs::path& folder) {
  std::error_code ec;
  return fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec;
}

std::string system_message(const std::error_code& ec) { return IoError::from_errno(ec.value()).message; }

}  // namespace

uint64_t dir_size_bytes(const fs::path& folder, uint32_t depth) {
  if (depth > kMaxMeasuredDepth) return 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    // Links are dropped before the directory test, so the walk cannot leave the folder or run in a
    // circle through one.
    if (entry_ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      total += dir_size_bytes(it->path(), depth + 1);
    } else {
      const uintmax_t size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    }
  }
  return total;
}

AppCacheSize get_cache_size(AppState& state) {
  const auto folders = cache_folders(state.root);
  AppCacheSize size;
  if (folder_exists(folders[0])) size.cache_bytes = dir_size_bytes(folders[0]);
  if (folder_exists(folders[1])) size.preview_bytes = dir_size_bytes(folders[1]);
  size.total_bytes = size.cache_bytes + size.preview_bytes;
  return size;
}

Result<uint64_t> clear_app_cache(AppState& state) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  uint64_t total = 0;
  for (const fs::path& folder : cache_folders(state.root)) {
    if (!folder_exists(folder)) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return failure(system_message(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return failure(system_message(ec));
      std::error_code entry_ec;
      const fs::file_status status = it->symlink_status(entry_ec);
      if (fs::is_directory(status)) {
        // Measured first, since nothing is left to measure afterwards. The entry starts again at
        // depth 0, so the walk reaches one level deeper here than in get_cache_size.
        total += dir_size_bytes(it->path());
        fs::remove_all(it->path(), entry_ec);
      } else {
        // A link counts 0, and the removal below takes the link itself, not its target.
        const uintmax_t size = fs::is_symlink(status) ? 0 : it->file_size(entry_ec);
        if (!entry_ec) total += size;
        fs::remove(it->path(), entry_ec);
      }
    }
    // A failed increment leaves the end iterator, which ends the loop; its error is reported here.
    if (ec) return failure(system_message(ec));
  }
  return total;
}

}  // namespace kelvo::history_commands
