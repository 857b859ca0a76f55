// Percent-encoding of URL path segments.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// Copies ASCII letters, digits and "-", ".", "_", "~"; writes every other byte of the
// segment's UTF-8 as "%" and two upper-case hexadecimal digits ("a b/ü" -> "a%20b%2F%C3%BC").
std::string url_path_segment_encode(std::string_view segment);

}  // namespace kelvo
