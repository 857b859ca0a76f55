// Server addresses as the program takes them: the one parser that judges a WebDAV
// server URL, used both where a drive is registered and where the client builds its
// requests, so that nothing is stored that the client would refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// A server URL taken apart. Every field is as serialised: the scheme and host in
// lower case, the port as given (digits) or empty, the path starting with "/".
struct ServerUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // a name, an IPv4 address or a bracketed IPv6 address
  std::string port;    // "" or 1..65535 in decimal
  std::string path;    // "/" when the URL has none; escapes kept, unsafe bytes encoded

  // "scheme://host[:port]path".
  std::string text() const;
};

// `text` (not trimmed) as an absolute http:// or https:// URL (scheme in any case) with
// a host (letters, digits, "-", "." and "_", or an IPv6 address in brackets), an
// optional port from 1 to 65535, no user information ("@" anywhere before the path),
// no "\" outside the path, no query, no fragment and no "." or ".." path segment. The
// bytes a path may not carry (controls, space, " < > ` { } \ DEL, non-ASCII) are
// percent-encoded. None for anything else.
std::optional<ServerUrl> parse_server_url(std::string_view text);

// True when credentials may travel to `url`: it parses (parse_server_url) and is
// https://, or http:// to a loopback host (base/loopback_host.h).
bool server_url_is_secure(std::string_view url);

}  // namespace kelvo
