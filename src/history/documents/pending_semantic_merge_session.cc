/*
 * Loads the pending session in three steps: the size check, the strict read, then the clamps. The
 * order matters, as the size check keeps an oversized regular file from being parsed at all.
 */
#include "history/documents/pending_semantic_merge_session.h"

#include <sys/stat.h>

#include <iostream>

#include "base/json_object_list.h"
#include "base/move_aside.h"
#include "base/record_kit/load_limits.h"
#include "core/data_paths.h"
#include "core/json_file.h"

namespace kelvo::history {

void bound_session_operations(SemanticOperations& operations) {
  operations = json_object_list_bounded(std::move(operations)).value_or(SemanticOperations{});
}

IoResult<PendingSemanticMergeSession> load_pending_semantic_merge(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kPendingSemanticMergeRel);
  if (!path.ok()) return std::move(path).take_failure();
  struct stat st {};
  // The limit itself still passes: 2097152 bytes are read, 2097153 are not. When lstat fails or
  // finds something other than a regular file, the read below decides the outcome.
  if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > kPendingSemanticMergeMaxBytes) {
    auto aside = move_aside(*path, "oversized");
    std::cerr << "[semantic_merge] pending_semantic_merge.json too large (" << st.st_size << " bytes), moved aside ("
              << (aside.ok() ? aside->filename().string() : "move failed: " + aside.error().message) << ")"
              << std::endl;
    // Returned even when the move failed, so the oversized file then stays in place and meets the
    // same check on the next load.
    return failure(IoError::with_message(IoErrorKind::not_found, std::string(kPendingSemanticMergeTooLarge)));
  }
  auto session = read_json_capped<PendingSemanticMergeSession>(data_root, kPendingSemanticMergeRel);
  if (!session.ok()) return std::move(session).take_failure();
  kit::apply_load_limits(*session);
  return std::move(session).value();
}

}  // namespace kelvo::history
