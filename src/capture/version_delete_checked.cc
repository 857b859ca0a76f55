#include "capture/version_delete_checked.h"

namespace kelvo::capture {

bool version_is_delete_protected(const history::LocalHistoryVersion& version, bool force) {
  (void)version;
  (void)force;
  return false;  // placeholder
}

IoStatus history_delete_version_checked(const AppState&, std::string_view, std::string_view, std::string_view,
                                        bool) {
  return failure(IoError::with_message(IoErrorKind::other, "io_error"));  // placeholder
}

IoStatus remove_history_document(const AppState&, std::string_view, const history::LocalHistory&) {
  return failure(IoError::with_message(IoErrorKind::other, "io_error"));  // placeholder
}

}  // namespace kelvo::capture
