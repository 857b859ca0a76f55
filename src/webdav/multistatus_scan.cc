#include "webdav/multistatus_scan.h"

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

}  // namespace kelvo::webdav
