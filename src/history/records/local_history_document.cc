/*
 * Makes the starting history document and holds the record reading and writing instantiations that
 * the headers declare extern.
 */
#include "history/records/local_history_document.h"

#include <utility>

#include "base/record_kit/record_io.h"

namespace kelvo::history {

LocalHistory new_local_history(std::string drive_id, std::string file_name) {
  LocalHistory doc;
  doc.v = 1;
  doc.drive_id = std::move(drive_id);
  doc.file_name = std::move(file_name);
  doc.active_branch_id = "main";
  return doc;
}

}  // namespace kelvo::history

// Each needs its KELVO_RECORD_IO_EXTERN counterpart in its header.
KELVO_RECORD_IO_INSTANTIATE(kelvo::history::LocalHistoryVersion)
KELVO_RECORD_IO_INSTANTIATE(kelvo::history::LocalHistory)
