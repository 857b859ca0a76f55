#include "webdav/multistatus_scan.h"

#include <algorithm>
#include <cstring>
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

std::optional<TextHit> next_response_close(std::string_view text, size_t from) {
  constexpr std::string_view kTail = "response>";
  // Occurrences of the tail cannot overlap, so the first one that completes a tag
  // beginning at or after `from` is the earliest tag.
  for (size_t at = from; at < text.size();) {
    const void* hit = memmem(text.data() + at, text.size() - at, kTail.data(), kTail.size());
    if (hit == nullptr) return std::nullopt;
    const size_t p = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (p >= from + 2 && text[p - 1] == '/' && text[p - 2] == '<') return TextHit{p - 2, kTail.size() + 2};
    if (p >= from + 4 && text[p - 1] == ':' && (text[p - 2] == 'D' || text[p - 2] == 'd') && text[p - 3] == '/' &&
        text[p - 4] == '<') {
      return TextHit{p - 4, kTail.size() + 4};
    }
    at = p + 1;
  }
  return std::nullopt;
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
