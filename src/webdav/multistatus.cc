/*
 * Turns the text of a folder listing's answer into entries by searching for tags, without building
 * a tree. The regular path cuts the body into response elements, finds the href in each, turns it
 * into a child name and then fills in the properties; a whole body and a single element end in the
 * same per-element step. A separate fallback ignores the elements and collects hrefs alone. Both
 * routes check and decode an href through one helper, and no state is kept between calls.
 */
#include "webdav/multistatus.h"

#include <array>
#include <cstring>
#include <unordered_set>

#include "base/text.h"
#include "base/utf8.h"
#include "webdav/multistatus_href.h"
#include "webdav/multistatus_props.h"
#include "webdav/multistatus_scan.h"
#include "webdav/multistatus_text.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo::webdav {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The decoded path of an href element's text, or none when its text does not decode
// or it is not served by `origin`.
std::optional<std::string> href_path_of(std::string_view raw, std::string_view origin) {
  // Text without "&" or "<" is its own decoded form; a path without a scheme its own URL path.
  std::optional<std::string> decoded;
  // `decoded` owns the resolved text that `raw` is then made to view, so it has to stay in scope
  // until the path has been decoded.
  if (holds_reference_or_markup(raw)) {
    decoded = xml_decode_text(raw);
    if (!decoded) return std::nullopt;
    raw = *decoded;
  }
  std::string_view href = trim_unicode_whitespace(raw);
  // The origin is compared while scheme and host are still present; the steps below keep only the
  // path.
  if (!href_has_origin(href, origin)) return std::nullopt;
  if (href.starts_with('/')) return percent_decode_href(href);
  return percent_decode_href(href_url_path(href));
}

}  // namespace

// The returned view points into the caller's buffer, which must outlive it. `rest` is cut only
// after both tags are found, so a caller receiving chunks can append more text and try again.
std::optional<std::string_view> webdav_split_responses(std::string_view& rest) {
  auto close = next_response_close(rest, 0);
  if (!close) return std::nullopt;
  auto element = response_element_before(rest, 0, *close);
  if (!element) return std::nullopt;
  const std::string_view text = rest.substr(element->pos, element->length);
  rest.remove_prefix(element->pos + element->length);
  return text;
}

std::vector<PropfindEntry> webdav_parse_multistatus(std::string_view body, std::string_view request_path,
                                                    std::string_view request_origin) {
  // Computed once for the whole body, as every element is matched against the same folder.
  const std::string base = listing_base_path(request_path);
  const auto unfolded = unfold_href_line_breaks_if_needed(body);
  const std::string_view text = unfolded ? std::string_view(*unfolded) : body;
  std::vector<PropfindEntry> entries;
  // Only a capacity guess: a body of 38400 bytes reserves room for 100 entries, and more still fit
  // by reallocation.
  entries.reserve(text.size() / 384);  // about the size of the shortest elements servers write
  // The same steps as `webdav_split_responses`, each search going on from the end of
  // the previous element so that a long answer is read in one pass.
  size_t from = 0;
  while (auto close = next_response_close(text, from)) {
    auto span = response_element_before(text, from, *close);
    // A closing tag with no opening tag before it ends the reading; the entries gathered so far
    // are still returned.
    if (!span) break;
    std::string_view element = text.substr(span->pos, span->length);
    if (auto entry = webdav_parse_response(element, base, request_origin)) entries.push_back(std::move(*entry));
    from = span->pos + span->length;
  }
  return entries;
}

std::optional<PropfindEntry> webdav_parse_one_response(std::string_view response, std::string_view request_path,
                                                       std::string_view request_origin) {
  // Elements split from a raw body still have their line breaks, so unfolding happens here, before
  // the shared parser that expects it done.
  const auto unfolded = unfold_href_line_breaks_if_needed(response);
  return webdav_parse_response(unfolded ? std::string_view(*unfolded) : response, listing_base_path(request_path),
                               request_origin);
}

std::optional<PropfindEntry> webdav_parse_response(std::string_view response, std::string_view base_path,
                                                   std::string_view request_origin) {
  // The href's opening tag: the first "<" (not "</") that begins one of the forms.
  size_t open = std::string_view::npos;
  for (size_t i = response.find('<'); i != std::string_view::npos && i + 1 < response.size();
       i = response.find('<', i + 1)) {
    if (response[i + 1] == '/') continue;
    if (continues_with_ci(response, i, "<d:href") || continues_with_ci(response, i, "<g0:href") ||
        continues_with_ci(response, i, "<lp1:href")) {
      open = i;
      break;
    }
    // `i + 5` is the position just after "<href", so "<hrefmap" is passed over while "<href>" is
    // taken.
    if (continues_with_ci(response, i, "<href") && !continues_with_ci(response, i + 5, "map")) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return std::nullopt;
  size_t gt = response.find('>', open);
  if (gt == std::string_view::npos) return std::nullopt;
  // The order matters: `tags.properties` is read below by these positions, 0 for the length, 1 for
  // the time and 2 for the etag.
  static constexpr std::string_view kProperties[] = {"getcontentlength", "getlastmodified", "getetag"};
  const ResponseTags tags = scan_response_tags(response, gt + 1, kProperties);
  if (tags.href_close == std::string_view::npos) return std::nullopt;
  auto href_path = href_path_of(response.substr(gt + 1, tags.href_close - gt - 1), request_origin);
  if (!href_path) return std::nullopt;
  auto name = webdav_href_to_relative_path(*href_path, base_path);
  if (!name) return std::nullopt;

  PropfindEntry entry;
  entry.name = std::move(*name);
  // The flag comes from the collection tag, not from a trailing slash as in the lenient scan.
  entry.is_dir = tags.collection;
  // One scratch buffer serves all three properties, so each text is converted or copied before the
  // next call can overwrite it.
  std::string decoded;
  if (auto text = property_text(response, tags.properties[0], decoded)) {
    entry.size = parse_dav_content_length(*text);
  }
  if (auto text = property_text(response, tags.properties[1], decoded)) {
    // An unreadable time leaves `modified` unset, and `webdav_merge_listing` then uses its default
    // time.
    if (auto seconds = parse_dav_time(*text)) entry.modified = static_cast<double>(*seconds);
  }
  if (auto text = property_text(response, tags.properties[2], decoded); text && !text->empty()) {
    entry.etag = std::string(*text);
  }
  return entry;
}

std::vector<PropfindEntry> webdav_lenient_href_scan(std::string_view body, std::string_view base_path,
                                                    std::string_view request_origin) {
  const std::string text = unfold_href_line_breaks(body);
  // Tags are searched in the lowered copy and hrefs cut from `text`; lowering ASCII letters keeps
  // the length, so offsets fit both.
  const std::string lower = ascii_lower(text);
  // An unprefixed "<href" counts only as an element named exactly href, so that
  // "<hrefmap" and the like are passed over.
  EarliestOf openers(lower, {"<d:href", "<lp1:href", "<g0:href", "<href"});
  EarliestOf closers(lower, {"</d:href", "</lp1:href", "</g0:href", "</href"});
  std::vector<PropfindEntry> entries;
  std::unordered_set<std::string> seen;
  size_t pos = 0;
  size_t next_gt = 0;
  bool gt_known = false;
  // Remembers the last ">" found. With one at 40, requests from 12 and from 30 both get 40, and
  // one from 41 searches again. This is right only while `from` never moves backwards; a failed
  // search is remembered too.
  const auto find_gt = [&](size_t from) {
    if (!gt_known || (next_gt != std::string::npos && next_gt < from)) {
      next_gt = lower.find('>', from);
      gt_known = true;
    }
    return next_gt;
  };
  while (auto tag = openers.next(pos)) {
    size_t tag_end = tag->pos + tag->length;
    // Length 5 singles out the unprefixed "<href", the only opener that needs its next character
    // checked.
    if (tag->length == 5 && tag_end < lower.size() && lower[tag_end] != '>' && !is_ascii_space(lower[tag_end])) {
      pos = tag->pos + 1;
      continue;
    }
    size_t gt = find_gt(tag_end);
    if (gt == std::string::npos) {
      pos = tag->pos + 1;
      continue;
    }
    auto close = closers.next(gt + 1);
    if (!close) {
      pos = gt + 1;
      continue;
    }
    std::string_view raw = std::string_view(text).substr(gt + 1, close->pos - gt - 1);
    size_t close_gt = find_gt(close->pos);
    pos = close_gt == std::string::npos ? close->pos + 1 : close_gt + 1;
    auto decoded = href_path_of(raw, request_origin);
    if (!decoded || decoded->empty()) continue;
    // Read before the mapping below, which yields a bare segment without the slash.
    bool is_dir = decoded->ends_with('/');
    auto name = webdav_href_to_relative_path(*decoded, base_path);
    if (!name) continue;
    // Composed and decomposed spellings of "é" give one key. The first href wins along with its
    // folder flag, so "a/" after "a" is dropped.
    std::string key = to_nfc(*name);
    if (!seen.insert(key).second) continue;
    PropfindEntry entry;
    entry.name = std::move(key);
    entry.is_dir = is_dir;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kelvo::webdav
