/*
 * Clears the pending migration notice by reading, changing and writing back one JSON record, all
 * under the I/O lock so that another holder of the lock cannot change the record in between.
 */
#include "host_bridge/commands/live_guard_notice_commands.h"

#include <sys/stat.h>

#include "base/io_error.h"
#include "core/json_file.h"

namespace kelvo {

Status ack_live_guard_v2_migration_notice(AppState& state) {
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  const std::filesystem::path file = state.root / kLiveGuardWipedFlagRel;
  struct stat st {};
  // lstat looks at a link itself, so a link counts as no file; a failed lstat likewise ends in
  // success.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto flag = read_json_capped<WipedFlag>(state.root, kLiveGuardWipedFlagRel);
  if (!flag.ok()) return failure(io_error_code(flag.error()));
  if (!flag->user_notice_pending) return {};
  flag->user_notice_pending = false;
  IoStatus written = write_json_atomic(state.root, kLiveGuardWipedFlagRel, *flag);
  if (!written.ok()) return failure(io_error_code(written.error()));
  return {};
}

bool get_live_guard_v2_migration_notice() { return false; }

}  // namespace kelvo
