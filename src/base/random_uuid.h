// Random identifiers.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// A random UUID of version 4 in the usual 36-character lower-case hyphenated form,
// from the operating system's random generator (through OpenSSL).
std::string random_uuid_v4();

// True for text of exactly that form (version and variant digits included).
bool is_uuid_v4(std::string_view text);

}  // namespace kelvo
