/*
 * Answers a deletion request with a failure of kind unsupported before any state is read, so the
 * history stays unchanged.
 */
#include "history/version_delete.h"

namespace kelvo::history {

// Placeholder until the deletion lands.
IoStatus history_delete_version_core(const AppState&, std::string_view, std::string_view, std::string_view) {
  return failure(IoError::with_message(IoErrorKind::unsupported, "not_implemented"));
}

void remove_string_from_list(std::vector<std::string>&, std::string_view) {}

}  // namespace kelvo::history
