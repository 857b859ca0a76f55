// Whether a host names this machine: the one rule for every "http:// only to a
// loopback host" check (WebDAV servers, the account hub).
#pragma once

#include <string_view>

namespace kelvo {

// True for "localhost" (any letter case), an IPv4 address in 127.0.0.0/8 and the IPv6
// address ::1, written bare or in brackets ("[::1]"). One trailing dot is allowed
// ("localhost."). The host comes without port or user; anything else is false.
bool is_loopback_host(std::string_view host);

}  // namespace kelvo
