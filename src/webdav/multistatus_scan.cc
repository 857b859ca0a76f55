#include "webdav/multistatus_scan.h"

#include <algorithm>
#include <string>

namespace kelvo::webdav {
namespace {
constexpr size_t kUnknown = std::string_view::npos - 1;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool continues_with_ci(std::string_view text, size_t pos, std::string_view lower_prefix) {
  if (pos > text.size() || text.size() - pos < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (lower(text[pos + i]) != lower_prefix[i]) return false;
  }
  return true;
}

EarliestOf::EarliestOf(std::string_view text, std::initializer_list<std::string_view> needles)
    : text_(text), needles_(needles), cached_(needles_.size(), kUnknown) {}

std::optional<TextHit> EarliestOf::next(size_t from) {
  std::optional<TextHit> best;
  for (size_t i = 0; i < needles_.size(); ++i) {
    size_t& at = cached_[i];
    if (at == kUnknown || (at != std::string_view::npos && at < from)) {
      at = from > text_.size() ? std::string_view::npos : text_.find(needles_[i], from);
    }
    if (at == std::string_view::npos) continue;
    if (!best || at < best->pos) best = TextHit{at, needles_[i].size()};
  }
  return best;
}

std::optional<TextHit> earliest_prefixed(std::string_view lower, size_t from, std::string_view name,
                                         std::initializer_list<std::string_view> prefixes, std::string_view suffix) {
  size_t longest = 0;
  for (std::string_view p : prefixes) longest = std::max(longest, p.size());
  std::optional<TextHit> best;
  for (size_t at = lower.find(name, from); at != std::string_view::npos; at = lower.find(name, at + 1)) {
    // A tag found later begins at or after at - longest: none can come before the best.
    if (best && at >= best->pos + longest) break;
    if (!lower.substr(at + name.size()).starts_with(suffix)) continue;
    for (std::string_view p : prefixes) {
      if (at < from + p.size() || lower.substr(at - p.size(), p.size()) != p) continue;
      const size_t begin = at - p.size();
      if (!best || begin < best->pos) best = TextHit{begin, p.size() + name.size() + suffix.size()};
    }
  }
  return best;
}


}  // namespace kelvo::webdav
