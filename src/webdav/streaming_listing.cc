#include "webdav/streaming_listing.h"

namespace kelvo::webdav {

IoResult<std::vector<PropfindEntry>> webdav_propfind_listing(std::string_view, std::string_view, std::string_view,
                                                             std::string_view, std::string_view,
                                                             ListingApplyTarget*) {
  return failure(IoError::with_message(IoErrorKind::unsupported, "not_supported"));
}

}  // namespace kelvo::webdav
