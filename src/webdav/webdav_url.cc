#include "webdav/webdav_url.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "base/url_encoding.h"
#include "base/utf8.h"
#include "webdav/webdav_errors.h"

namespace kelvo::webdav {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The pieces of `path` between "/" characters, empty ones dropped.
std::vector<std::string_view> split_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

// A server URL's path with the bytes a path may not carry percent-encoded, the
// escapes already there kept.
std::string encode_server_path(std::string_view path) {
  std::string out;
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
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
            c == '.')) {
        return false;
      }
    }
    return true;
  }
  for (char c : host) {
    if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

// The server URL as "scheme://host[:port]/path/", or none when it is not one we take.
std::optional<std::string> parse_server_url(std::string_view text) {
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = ascii_lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
    }
    if (std::stoul(std::string(port)) > 65535) return std::nullopt;
  }
  if (!valid_host(host)) return std::nullopt;
  for (std::string_view piece : split_pieces(path)) {
    if (is_dot_segment(piece)) return std::nullopt;
  }
  std::string url = scheme + "://" + ascii_lower(host);
  if (!port.empty()) {
    url += ':';
    url += port;
  }
  url += encode_server_path(path);
  return url;
}

// Where the path of an absolute URL starts and ends (before any query or fragment).
std::pair<size_t, size_t> path_span(std::string_view url) {
  size_t start = 0;
  const size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    start = url.find_first_of("/?#", sep + 3);
    if (start == std::string_view::npos) return {url.size(), url.size()};
  }
  if (url[start] != '/') return {start, start};
  size_t end = url.find_first_of("?#", start);
  if (end == std::string_view::npos) end = url.size();
  return {start, end};
}

}  // namespace

IoResult<std::string> webdav_encode_path_segment(std::string_view name) {
  if (name.empty() || is_dot_segment(name)) return failure(webdav_error("invalid_path"));
  return url_path_segment_encode(name);
}

IoResult<std::string> webdav_base_url(std::string_view server_url, std::string_view mount_point) {
  std::string text(trim_unicode_whitespace(server_url));
  if (text.empty()) return failure(webdav_error("invalid_server_url"));
  if (!text.ends_with('/')) text.push_back('/');
  auto server = parse_server_url(text);
  if (!server) return failure(webdav_error("invalid_server_url"));
  std::string url = std::move(*server);

  std::string_view mount = trim_unicode_whitespace(mount_point);
  const auto pieces = split_pieces(mount);
  for (std::string_view piece : pieces) {
    if (is_dot_segment(piece)) return failure(webdav_error("invalid_mount_point"));
    url += url_path_segment_encode(piece);
    url += '/';
  }
  return url;
}

IoResult<std::string> webdav_append_path(std::string_view folder_url, std::string_view remote_path,
                                         BlankSegments blanks) {
  std::string url = url_with_trailing_slash(folder_url);
  bool appended = false;
  for (std::string_view piece : split_pieces(trim_unicode_whitespace(remote_path))) {
    std::string_view name = trim_unicode_whitespace(piece);
    if (name.empty()) {
      if (blanks == BlankSegments::skip) continue;
      return failure(webdav_error("invalid_path"));
    }
    auto segment = webdav_encode_path_segment(name);
    if (!segment.ok()) return std::move(segment).take_failure();
    if (appended) url += '/';
    url += *segment;
    appended = true;
  }
  if (!appended) return std::string(folder_url);
  return url;
}

IoResult<std::string> webdav_item_url(std::string_view server_url, std::string_view mount_point,
                                      std::string_view remote_path) {
  auto base = webdav_base_url(server_url, mount_point);
  if (!base.ok()) return base;
  if (split_pieces(trim_unicode_whitespace(remote_path)).empty()) {
    return failure(webdav_error("invalid_path"));
  }
  return webdav_append_path(*base, remote_path, BlankSegments::refuse);
}

std::string url_with_trailing_slash(std::string_view url) {
  auto [start, end] = path_span(url);
  std::string out(url.substr(0, start));
  std::string_view path = url.substr(start, end - start);
  if (path.ends_with('/')) return std::string(url);
  out += path;
  out += '/';
  out += url.substr(end);
  return out;
}

std::string webdav_url_path(std::string_view url) {
  auto [start, end] = path_span(url);
  if (start == end) return "/";
  return std::string(url.substr(start, end - start));
}

}  // namespace kelvo::webdav
