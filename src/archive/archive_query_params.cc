/*
 * Fills the query parameters from JSON through the header's field table, passing reader errors on.
 */
#include "archive/archive_query_params.h"

#include "base/record_kit/record_io.h"

namespace kelvo::archive {

Result<ArchiveCatalogQueryParams, std::string> archive_query_params_read(const nlohmann::json& value) {
  return kit::read_json_value<ArchiveCatalogQueryParams>(value);
}

}  // namespace kelvo::archive
