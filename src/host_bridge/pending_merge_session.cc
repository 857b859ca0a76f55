/*
 * Reads the pending semantic merge session, either the stored one or the one for a given document.
 * Both reads return an optional inside a result, so a caller must tell a failed read from there
 * being no session.
 */
#include "host_bridge/pending_merge_session.h"

#include "capture/semantic_merge_commit.h"
#include "history/documents/pending_semantic_merge_session.h"

namespace kelvo {

IoResult<std::optional<history::PendingSemanticMergeSession>> load_pending_session(const AppState& state) {
  auto session = history::load_pending_semantic_merge(state.root);
  if (!session.ok()) {
    // Having no session is a normal answer, so not_found becomes a success holding nothing; other
    // errors pass through unchanged.
    if (session.error().kind == IoErrorKind::not_found) return std::optional<history::PendingSemanticMergeSession>{};
    return std::move(session).take_failure();
  }
  return std::optional<history::PendingSemanticMergeSession>(std::move(session).value());
}

IoResult<std::optional<history::PendingSemanticMergeSession>> pending_session_for_file(const AppState& state,
                                                                                      std::string_view drive_id,
                                                                                      std::string_view file_name) {
  return capture::pending_semantic_merge_for_file(state, drive_id, file_name);
}

}  // namespace kelvo
