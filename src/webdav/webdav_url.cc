/*
 * Turns a server address, mount point and remote path into request text and cuts finished URLs
 * back into origin and path. An item URL is built in two steps: the base is parsed and extended by
 * the mount point, then the remote pieces are appended to it; the first error ends the work and is
 * passed on. The cutting functions share one search for where the path lies. They do not validate,
 * so they expect text that has already been serialised.
 */
#include "webdav/webdav_url.h"

#include <string>
#include <vector>

#include "base/server_url.h"
#include "base/text.h"
#include "base/url_encoding.h"
#include "base/utf8.h"
#include "webdav/webdav_errors.h"

namespace kelvo::webdav {
namespace {

// The pieces of `path` between "/" characters, empty ones dropped.
std::vector<std::string_view> split_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // A final "/" leaves start equal to the size, which is still a valid place to search; the next
  // step goes beyond it and ends the loop. "a//b/" gives a and b.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

// Where the path of an absolute URL starts and ends (before any query or fragment).
std::pair<size_t, size_t> path_span(std::string_view url) {
  size_t start = 0;
  const size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    start = url.find_first_of("/?#", sep + 3);
    if (start == std::string_view::npos) return {url.size(), url.size()};
  }
  // With a query or fragment straight after the host, the empty span marks the place before it,
  // where a "/" can be inserted.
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
  std::string url = server->text();

  std::string_view mount = trim_unicode_whitespace(mount_point);
  const auto pieces = split_pieces(mount);
  for (std::string_view piece : pieces) {
    // Encoding cannot disarm a dot segment, since "." is unreserved; left in, it could be resolved
    // to a folder outside the mount point.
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
  // webdav_append_path would answer an empty path with the folder's own URL, so it must be refused
  // here.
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

std::string webdav_url_origin(std::string_view url) {
  if (url.find("://") == std::string_view::npos) return {};
  return std::string(url.substr(0, path_span(url).first));
}

std::string webdav_url_path(std::string_view url) {
  auto [start, end] = path_span(url);
  if (start == end) return "/";
  return std::string(url.substr(start, end - start));
}

}  // namespace kelvo::webdav
