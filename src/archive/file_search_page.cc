/*
 * Turns a result page into compact JSON through its RecordSpec field list.
 */
#include "archive/file_search_page.h"

#include "base/record_kit/record_io.h"

namespace kelvo::archive {

std::string serialize_file_search_page(const HistoryFileSearchPage& page) { return kit::to_json_compact(page); }

}  // namespace kelvo::archive
