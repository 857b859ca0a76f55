/*
 * Splits a server URL into scheme, host, port and path, refusing it at the first part that breaks
 * a rule. parse_server_url cuts the text first, then checks the pieces with the helpers, and
 * lower-cases or encodes them only for the result. The text() method joins the parts again, and
 * server_url_is_secure bases its answer on the same parse.
 */
#include "base/server_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/loopback_host.h"
#include "base/text.h"

namespace kelvo {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

bool has_dot_segment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (is_dot_segment(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// The path with the bytes a path may not carry percent-encoded, escapes kept.
std::string encode_server_path(std::string_view path) {
  std::string out;
  // The unsigned type matters: a negative char would miss the upper range test and give a wrong
  // index into kHex. "%" is not in the set, so existing escapes are not encoded twice, while the
  // two bytes of "é" become "%C3%A9".
  for (unsigned char c : path) {
    const bool escape = c <= 0x20 || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
                        c == '}' || c == '\\' || c >= 0x7F;
    if (escape) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    // inet_pton needs a NUL-terminated string without the brackets, so "[::1]" is copied as "::1".
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
  }
  for (char c : host) {
    if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

// A port of one to five digits naming 1..65535.
bool valid_port(std::string_view port) {
  // Five digits give at most 99999, so the sum below cannot overflow. Leading zeros pass: "00080"
  // counts as 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string ServerUrl::text() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) {
    url += ':';
    url += port;
  }
  url += path;
  return url;
}

std::optional<ServerUrl> parse_server_url(std::string_view text) {
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ServerUrl url;
  url.scheme = ascii_lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const size_t slash = rest.find('/');
  // Without a slash the count is npos, which takes all of rest as the authority.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  // User information, and a "\" that another parser would read as the path's start.
  if (authority.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  const size_t colon = authority.rfind(':');
  // A "]" after the last colon means the colon belongs to an IPv6 address: "[::1]" has no port,
  // "[::1]:8080" has port 8080. A bare "::1" splits into host ":" and port "1", and valid_host
  // then refuses the host. A colon with nothing after it is refused by valid_port.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!valid_port(authority.substr(colon + 1))) return std::nullopt;
    url.port = std::string(authority.substr(colon + 1));
  }
  if (!valid_host(host)) return std::nullopt;
  if (has_dot_segment(path)) return std::nullopt;
  url.host = ascii_lower(host);
  url.path = encode_server_path(path);
  return url;
}

bool server_url_is_secure(std::string_view text) {
  auto url = parse_server_url(text);
  if (!url) return false;
  // The host is already in lower case here, and an IPv6 host still has its brackets.
  return url->scheme == "https" || is_loopback_host(url->host);
}

}  // namespace kelvo
