#include "webdav/multistatus_href.h"

#include <array>

#include "base/text.h"
#include "base/utf8.h"
#include "webdav/multistatus_scan.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo::webdav {
namespace {

// True when an href tag's name begins at `pos`: "d:href", "lp1:href", "g0:href" or
// "href" (ASCII case ignored; what follows is not looked at).
bool href_name_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  switch (text[pos] | 0x20) {
    case 'd':
      return continues_with_ci(text, pos, "d:href");
    case 'l':
      return continues_with_ci(text, pos, "lp1:href");
    case 'g':
      return continues_with_ci(text, pos, "g0:href");
    case 'h':
      return continues_with_ci(text, pos, "href");
    default:
      return false;
  }
}

// True when a closing href tag ("</d:href", "</lp1:href", "</g0:href" or "</href")
// begins at `pos`.
bool href_close_at(std::string_view text, size_t pos) {
  return pos + 1 < text.size() && text[pos] == '<' && text[pos + 1] == '/' && href_name_at(text, pos + 2);
}

// The "<" of the first opening href tag ("<d:href", "<lp1:href", "<g0:href" or
// "<href", ASCII case ignored) at or after `from`, or npos: found by a search for the
// word "href" itself, which few places of an answer hold, rather than at every "<".
size_t next_href_open(std::string_view text, size_t from) {
  const auto lower = [&](size_t i) { return static_cast<char>(text[i] | 0x20); };
  for (size_t at = from + 1; at < text.size();) {
    const size_t p = find_word_ci(text, "href", at, text.size());
    if (p == std::string_view::npos) return p;
    // Each form has its own byte before "href", so at most one of them matches.
    if (text[p - 1] == '<') return p - 1;
    if (text[p - 1] == ':') {
      if (p >= from + 3 && lower(p - 2) == 'd' && text[p - 3] == '<') return p - 3;
      if (p >= from + 4 && text[p - 2] == '0' && lower(p - 3) == 'g' && text[p - 4] == '<') return p - 4;
      if (p >= from + 5 && text[p - 2] == '1' && lower(p - 3) == 'p' && lower(p - 4) == 'l' && text[p - 5] == '<') {
        return p - 5;
      }
    }
    at = p + 1;
  }
  return std::string_view::npos;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL standard's path percent-encode set, applied to one byte.
bool in_path_encode_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

void append_encoded(std::string& out, std::string_view text, bool opaque) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    bool encode = opaque ? (c < 0x20 || c >= 0x7F) : in_path_encode_set(c);
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path ("/..." or empty) serialised the way the URL standard does.
std::string serialize_path(std::string_view path, bool special) {
  std::vector<std::string> out;
  if (path.empty()) return special ? "/" : "";
  // `path` begins with "/"; walk its segments.
  size_t i = 1;
  while (true) {
    size_t end = path.find('/', i);
    bool last = end == std::string_view::npos;
    std::string_view seg = path.substr(i, last ? std::string_view::npos : end - i);
    if (is_double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      std::string enc;
      append_encoded(enc, seg, false);
      out.push_back(std::move(enc));
    }
    if (last) break;
    i = end + 1;
  }
  std::string result;
  for (const std::string& s : out) {
    result += '/';
    result += s;
  }
  return result.empty() ? "/" : result;
}

bool valid_authority(std::string_view authority, bool special) {
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostport;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = host.substr(0, close + 1);
    hostport = rest;
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      hostport = host.substr(colon);
      host = host.substr(0, colon);
    } else {
      hostport = {};
    }
  }
  if (!hostport.empty()) {  // ":" and a port of at most five digits below 65536
    std::string_view port = hostport.substr(1);
    if (port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
  }
  if (special && host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '^' || c == '|' || c == '%') return false;
  }
  return true;
}

std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The non-empty "/"-separated segments of a path, read from its end; no copies.
class SegmentsFromEnd {
 public:
  explicit SegmentsFromEnd(std::string_view path) : path_(path), end_(path.size()) {}

  // The next segment towards the start, or none when all are read.
  std::optional<std::string_view> next() {
    while (end_ > 0 && path_[end_ - 1] == '/') --end_;
    if (end_ == 0) return std::nullopt;
    const size_t slash = path_.rfind('/', end_ - 1);
    const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view segment = path_.substr(begin, end_ - begin);
    end_ = begin;
    return segment;
  }

  // What is left: the path before the segments read.
  std::string_view rest() const { return path_.substr(0, end_); }

 private:
  std::string_view path_;
  size_t end_;
};

size_t segment_count(std::string_view path) {
  size_t n = 0;
  for (SegmentsFromEnd it(path); it.next();) ++n;
  return n;
}

// The first segment of a path ("" when it has none).
std::string_view first_segment(std::string_view path) {
  const size_t begin = path.find_first_not_of('/');
  if (begin == std::string_view::npos) return {};
  return path.substr(begin, path.find('/', begin) - begin);
}

// True when the segments of `path` end with those of `base` (`base_count` of them)
// after its first `skip`.
bool ends_with_segments(std::string_view path, std::string_view base, size_t base_count, size_t skip) {
  if (skip > base_count) return true;
  SegmentsFromEnd ps(path);
  SegmentsFromEnd bs(base);
  for (size_t k = skip; k < base_count; ++k) {
    auto p = ps.next();
    if (!p || *p != *bs.next()) return false;
  }
  return true;
}

bool is_server_prefix_segment(std::string_view first, size_t segment_count) {
  if (segment_count < 2) return false;
  std::string lower = ascii_lower(first);
  return lower == "webdav" || lower == "dav" || lower.ends_with(".php") ||
         lower.find("remote") != std::string::npos || lower.find("nextcloud") != std::string::npos ||
         lower.find("owncloud") != std::string::npos;
}

// True for code points of the general category Cc.
bool holds_control_character(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      unsigned char d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// The scheme at the start of `text` (an ASCII letter, then letters, digits, "+", "-"
// or ".", then ":"), lower-cased, or "" when it has none.
std::string scheme_of(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return {};
  size_t colon = 1;
  while (colon < text.size() &&
         (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' || text[colon] == '-' ||
          text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') return {};
  return ascii_lower(text.substr(0, colon));
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// The origin of an http(s) URL or of a network-path reference (taking `scheme`), read
// as the URL standard reads special URLs (tabs and line breaks dropped, "\" as "/",
// user information passed over); none when it is neither or its authority is bad.
std::optional<Origin> origin_of(std::string_view url, std::string_view scheme) {
  std::string text;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    text += c == '\\' ? '/' : c;
  }
  Origin o;
  size_t at = 0;
  if (text.starts_with("//")) {
    o.scheme = std::string(scheme);
  } else {
    o.scheme = scheme_of(text);
    at = o.scheme.size() + 1;
  }
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  while (at < text.size() && text[at] == '/') ++at;
  std::string_view authority = std::string_view(text).substr(at);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (!valid_authority(authority, true)) return std::nullopt;
  if (size_t user = authority.rfind('@'); user != std::string_view::npos) authority.remove_prefix(user + 1);
  std::string_view host = authority;
  std::string_view port;
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  o.host = ascii_lower(host);
  o.port = port.empty() ? (o.scheme == "https" ? "443" : "80") : std::string(port);
  while (o.port.size() > 1 && o.port.front() == '0') o.port.erase(0, 1);
  return o;
}

std::optional<std::string> usable_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || holds_control_character(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::string unfold_href_line_breaks(std::string_view text) {
  auto unfolded = unfold_href_line_breaks_if_needed(text);
  return unfolded ? std::move(*unfolded) : std::string(text);
}

std::optional<std::string> unfold_href_line_breaks_if_needed(std::string_view text) {
  // Only the line breaks inside hrefs are dropped: the text between them is copied in
  // whole runs, and a text without any is not copied at all.
  std::string out;
  size_t copied = 0;  // the text before this is in `out` or dropped
  const auto drop = [&](size_t at) {
    if (copied == 0) out.reserve(text.size());
    out.append(text.substr(copied, at - copied));
    copied = at + 1;
  };
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = next_href_open(text, i);
    if (open == std::string_view::npos) break;
    const size_t gt = text.find('>', open + 1);
    if (gt == std::string_view::npos) break;  // no later opening tag has one either
    // Inside the href: drop CR and LF up to the closing tag (or the end).
    i = gt + 1;
    while (i < text.size()) {
      size_t stop = i;
      while (stop < text.size() && text[stop] != '<' && text[stop] != '\r' && text[stop] != '\n') ++stop;
      if (stop == text.size()) {
        i = text.size();
        break;
      }
      i = stop;
      if (text[i] == '<') {
        if (href_close_at(text, i)) break;
      } else {
        drop(i);
      }
      ++i;
    }
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

bool href_has_origin(std::string_view href, std::string_view origin) {
  if (!href.starts_with("//") && scheme_of(href).empty()) return true;
  auto own = origin_of(origin, "");
  if (!own) return false;
  auto named = origin_of(href, own->scheme);
  return named && *named == *own;
}

std::string href_url_path(std::string_view href) {
  // Scheme: an ASCII letter, then letters, digits, "+", "-" or ".", then ":".
  if (href.empty() || !is_alpha(href[0])) return std::string(href);
  size_t colon = 1;
  while (colon < href.size() &&
         (is_alpha(href[colon]) || is_digit(href[colon]) || href[colon] == '+' || href[colon] == '-' ||
          href[colon] == '.')) {
    ++colon;
  }
  if (colon >= href.size() || href[colon] != ':') return std::string(href);
  std::string scheme = ascii_lower(href.substr(0, colon));
  bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                 scheme == "ftp" || scheme == "file";
  // The URL parser removes tabs and line breaks anywhere and, in special URLs, reads
  // "\" as "/".
  std::string rest;
  for (char c : href.substr(colon + 1)) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    rest += (special && c == '\\') ? '/' : c;
  }
  size_t stop = rest.find_first_of("?#");
  std::string_view body = std::string_view(rest).substr(0, stop);
  if (scheme == "file" && body.substr(0, 2) != "//") {
    std::string path = body.starts_with("/") ? std::string(body) : "/" + std::string(body);
    return serialize_path(path, true);
  }
  if (special) {
    size_t s = 0;
    if (scheme == "file") {
      s = 2;
    } else {
      while (s < body.size() && body[s] == '/') ++s;
    }
    size_t path_at = body.find('/', s);
    std::string_view authority = body.substr(s, path_at == std::string_view::npos ? std::string_view::npos : path_at - s);
    if (!valid_authority(authority, scheme != "file")) return std::string(href);
    return serialize_path(path_at == std::string_view::npos ? std::string_view() : body.substr(path_at), true);
  }
  if (body.substr(0, 2) == "//") {
    size_t path_at = body.find('/', 2);
    std::string_view authority = body.substr(2, path_at == std::string_view::npos ? std::string_view::npos : path_at - 2);
    if (!valid_authority(authority, false)) return std::string(href);
    return serialize_path(path_at == std::string_view::npos ? std::string_view() : body.substr(path_at), false);
  }
  if (!body.empty() && body[0] == '/') return serialize_path(body, false);
  std::string opaque;
  append_encoded(opaque, body, true);
  return opaque;
}

std::string percent_decode_href(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  // The runs between "%" signs are copied whole.
  for (size_t i = 0; i < text.size();) {
    const size_t percent = text.find('%', i);
    if (percent == std::string_view::npos) {
      bytes.append(text.substr(i));
      break;
    }
    bytes.append(text.substr(i, percent - i));
    i = percent;
    if (i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    bytes += '%';
    ++i;
  }
  if (is_valid_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
}

std::string normalize_dav_path(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return "/";
  return to_nfc(t);
}

std::string listing_base_path(std::string_view request_path) {
  return normalize_dav_path(percent_decode_href(request_path));
}

bool webdav_is_server_prefix_segment(const std::vector<std::string>& base_segments) {
  if (base_segments.empty()) return false;
  return is_server_prefix_segment(base_segments.front(), base_segments.size());
}

std::optional<std::string> webdav_href_to_relative_path(std::string_view href_path,
                                                        std::string_view base_path) {
  std::string_view written = trim_unicode_whitespace(href_path);
  const std::string h = written.starts_with('/')
                            ? normalize_dav_path(written)
                            : normalize_dav_path((base_path == "/" ? "" : std::string(base_path)) + "/" +
                                                 std::string(written));
  if (h == base_path) return std::nullopt;
  // Segments are compared as views from the end of each path; nothing is split.
  const size_t base_count = segment_count(base_path);
  if (base_count == 0) {
    std::string_view first = first_segment(h);
    if (first.empty()) return std::nullopt;
    return usable_name(first);
  }
  if (ends_with_segments(h, base_path, base_count, 0)) return std::nullopt;
  const bool prefixed = is_server_prefix_segment(first_segment(base_path), base_count);
  const size_t h_count = segment_count(h);
  if (prefixed && h_count + 1 >= base_count && ends_with_segments(h, base_path, base_count, 1)) return std::nullopt;
  if (h_count > 1) {
    SegmentsFromEnd it(h);
    const std::string_view last = *it.next();
    if (last == "." || last == "..") return std::nullopt;
    const std::string_view parent = it.rest();
    if (ends_with_segments(parent, base_path, base_count, 0)) return usable_name(last);
    if (prefixed && ends_with_segments(parent, base_path, base_count, 1)) return usable_name(last);
  }
  if (h.size() > base_path.size() && h.starts_with(base_path) && h[base_path.size()] == '/') {
    std::string_view first = first_segment(std::string_view(h).substr(base_path.size() + 1));
    if (first.empty()) return std::nullopt;
    return usable_name(first);
  }
  return std::nullopt;
}

std::vector<std::string> webdav_path_normal_forms(std::string_view path) {
  std::string_view p = trim_unicode_whitespace(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return {};
  std::string c, d;
  for (std::string_view seg : segments_of(p)) {
    if (!c.empty()) {
      c += '/';
      d += '/';
    }
    c += to_nfc(seg);
    d += to_nfd(seg);
  }
  std::vector<std::string> forms;
  if (c != p) forms.push_back(c);
  if (d != p && d != c) forms.push_back(d);
  return forms;
}

}  // namespace kelvo::webdav
