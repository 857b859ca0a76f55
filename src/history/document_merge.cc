/*
 * Opening a document builds one from the two ids alone, without reading the application state, and
 * merging returns that same result. The search for copies gives an empty list and the located path
 * is none, so callers must handle both.
 */
#include "history/document_merge.h"

namespace kelvo::history {

LocalHistory local_history_open_or_fresh(const AppState&, std::string_view drive_id, std::string_view file_name) {
  LocalHistory doc;
  doc.drive_id = std::string(drive_id);
  doc.file_name = std::string(file_name);
  return doc;
}

std::vector<LocalHistory> local_history_find_copies(const AppState&, std::string_view, std::string_view) {
  return {};
}

LocalHistory local_history_merge_copies(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name) {
  return local_history_open_or_fresh(state, drive_id, file_name);
}

std::optional<std::filesystem::path> local_history_read_located(const AppState&, std::string_view,
                                                                std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace kelvo::history
