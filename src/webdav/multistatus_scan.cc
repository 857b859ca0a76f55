/*
 * Finds tags and words in the text of a WebDAV listing by plain byte matching, without building an
 * XML tree. The searches sift sixteen places per step with SSE2 and finish byte by byte, so both
 * routes must give the same answer. On top of them, next_response_close and
 * response_element_before bracket one response element, closing tag first, and scan_response_tags
 * records where the tags inside such an element sit. Results are positions into the caller's text,
 * and only EarliestOf keeps state between calls.
 */
#include "webdav/multistatus_scan.h"

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvo::webdav {
namespace {
// Neither value can be a real position, so a needle not yet searched for stays distinct from one
// known to be absent.
constexpr size_t kUnknown = std::string_view::npos - 1;
constexpr size_t kNone = std::string_view::npos;

// Calls `visit` with the position of every "<" of `text`, in order.
template <class Visit>
void for_each_tag_start(std::string_view text, Visit&& visit) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lt)));
    // Each set bit is one match, lowest address first: for mask 0b10100 the visits go to i + 2 and
    // then i + 4, as mask & (mask - 1) clears the lowest set bit.
    while (mask != 0) {
      visit(i + static_cast<size_t>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
#endif
  for (; i < text.size(); ++i) {
    if (text[i] == '<') visit(i);
  }
}

// Whether `response` holds "collection" (ASCII case ignored) right after a ":", or
// right after a "<" and followed by "/": found by a search for the word, which only
// a folder's answer holds.
bool names_a_collection(std::string_view response) {
  constexpr std::string_view kCollection = "collection";
  for (size_t at = 0; at < response.size();) {
    const size_t p = find_word_ci(response, kCollection, at, response.size());
    if (p == kNone) return false;
    if (p >= 1 && response[p - 1] == ':') return true;
    // The size test comes before the read because the word may be the last thing in the response,
    // with no byte after it.
    if (p >= 1 && response[p - 1] == '<' && p + kCollection.size() < response.size() &&
        response[p + kCollection.size()] == '/') {
      return true;
    }
    at = p + 1;
  }
  return false;
}

// The position after a "d:", "lp1:" or "g0:" (ASCII case ignored) at `pos`, or kNone.
size_t after_property_prefix(std::string_view text, size_t pos) {
  // A "<" or "</" that ends the text puts pos at its size, where there is no byte to switch on.
  if (pos >= text.size()) return kNone;
  switch (text[pos]) {
    case 'd':
    case 'D':
      return continues_with_ci(text, pos, "d:") ? pos + 2 : kNone;
    case 'l':
    case 'L':
      return continues_with_ci(text, pos, "lp1:") ? pos + 4 : kNone;
    case 'g':
    case 'G':
      return continues_with_ci(text, pos, "g0:") ? pos + 3 : kNone;
    default:
      return kNone;
  }
}

}  // namespace

size_t find_tag_start(std::string_view text, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lt)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < text.size(); ++i) {
    if (text[i] == '<') return i;
  }
  return std::string_view::npos;
}

ResponseTags scan_response_tags(std::string_view response, size_t href_from,
                                std::span<const std::string_view> lower_names) {
  ResponseTags tags;
  tags.collection = names_a_collection(response);
  const size_t count = std::min(lower_names.size(), ResponseTags::kMaxProperties);
  for_each_tag_start(response, [&](size_t i) {
    const bool closing = i + 1 < response.size() && response[i + 1] == '/';
    const size_t name_at = i + (closing ? 2 : 1);
    const size_t after_prefix = after_property_prefix(response, name_at);
    if (closing) {
      // The first closing href at or after href_from wins. The name is tried both bare and after a
      // prefix, so this test has to come before the return for tags without a prefix.
      if (tags.href_close == kNone && i >= href_from &&
          (continues_with_ci(response, name_at, "href") ||
           (after_prefix != kNone && continues_with_ci(response, after_prefix, "href")))) {
        tags.href_close = i;
      }
      if (after_prefix == kNone) return;
      for (size_t k = 0; k < count; ++k) {
        PropertyTags& p = tags.properties[k];
        // A closing tag counts only when the opening tag and its ">" are known and lie before it,
        // and only the first such tag is kept. In "<d:getetag>x</d:getetag>" open is 0, gt is 10
        // and close is 12, which leaves the one byte between gt and close as the text.
        if (p.gt == kNone || p.close != kNone || i <= p.gt) continue;
        const std::string_view name = lower_names[k];
        if (continues_with_ci(response, after_prefix, name) && after_prefix + name.size() < response.size() &&
            response[after_prefix + name.size()] == '>') {
          p.close = i;
        }
      }
      return;
    }
    if (after_prefix == kNone) return;
    for (size_t k = 0; k < count; ++k) {
      PropertyTags& p = tags.properties[k];
      if (p.open != kNone || !continues_with_ci(response, after_prefix, lower_names[k])) continue;
      p.open = i;
      // When no ">" follows, gt stays npos, the closing branch above never fills close, and
      // found() remains false.
      p.gt = response.find('>', i);
    }
  });
  return tags;
}

size_t find_word(std::string_view text, std::string_view word, size_t from, size_t end) {
  end = std::min(end, text.size());
  const size_t n = word.size();
  // Words under two bytes are refused because n - 2 below would wrap round. Testing from > end
  // before subtracting keeps end - from, and then end - n, from wrapping too.
  if (n < 2 || from > end || end - from < n) return kNone;
  const size_t last_start = end - n;  // the last place the word can begin at
  size_t at = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(word.front());
  const __m128i final = _mm_set1_epi8(word.back());
  // Sixteen starts at a time, while the block of last bytes stays before `end`.
  for (; at + 16 <= last_start + 1; at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    // The second block is shifted by n - 1, so bit k of the combined mask says that a word
    // starting at at + k has the right first and last byte. With n = 9 and end = 100 the last
    // start is 91, and a block at 76 reads its final bytes up to 99, still before end.
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + n - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
    while (mask != 0) {
      const size_t place = at + static_cast<size_t>(__builtin_ctz(mask));
      // First and last byte already match, so only the n - 2 bytes between them are compared; for
      // n = 2 that is a compare of zero bytes, which succeeds.
      if (std::memcmp(text.data() + place + 1, word.data() + 1, n - 2) == 0) return place;
      mask &= mask - 1;
    }
  }
#endif
  for (; at <= last_start; ++at) {
    if (text[at] == word.front() && std::memcmp(text.data() + at + 1, word.data() + 1, n - 1) == 0) return at;
  }
  return kNone;
}

size_t find_word_ci(std::string_view text, std::string_view lower_word, size_t from, size_t end) {
  end = std::min(end, text.size());
  const size_t n = lower_word.size();
  if (n < 2 || from > end || end - from < n) return kNone;
  const size_t last_start = end - n;
  size_t at = from;
#if defined(__SSE2__)
  // A letter's two cases differ only in 0x20: with that bit set, a byte equals the
  // lower-case letter exactly when it is the letter in either case.
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i first = _mm_set1_epi8(lower_word.front());
  const __m128i final = _mm_set1_epi8(lower_word.back());
  for (; at + 16 <= last_start + 1; at += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at)), case_bit);
    const __m128i b =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + n - 1)), case_bit);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
    while (mask != 0) {
      const size_t place = at + static_cast<size_t>(__builtin_ctz(mask));
      // The sifting looks at two bytes only, so the whole word is checked here. This check folds
      // just A to Z, so any other byte of the word must match exactly.
      if (continues_with_ci(text, place, lower_word)) return place;
      mask &= mask - 1;
    }
  }
#endif
  for (; at <= last_start; ++at) {
    if (continues_with_ci(text, at, lower_word)) return at;
  }
  return kNone;
}

EarliestOf::EarliestOf(std::string_view text, std::initializer_list<std::string_view> needles)
    : text_(text), needles_(needles), cached_(needles_.size(), kUnknown) {}

// A remembered position is reused while it is not before `from`, and only needles that fell behind
// are searched for again. With 5 and 20 cached, next(6) repeats the search for the first needle
// alone. If `from` went back, an occurrence before a cached position would be missed. On equal
// positions the needle listed first wins.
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
    const size_t p = find_word(text, kTail, at, text.size());
    if (p == kNone) return std::nullopt;
    // Requiring p >= from + 2 keeps the start of the tag at or after `from` and the two reads
    // before p in bounds. For "x</D:response>" with from = 0 the tail is at 5, so the branch below
    // gives position 1 and length 13.
    if (p >= from + 2 && text[p - 1] == '/' && text[p - 2] == '<') return TextHit{p - 2, kTail.size() + 2};
    if (p >= from + 4 && text[p - 1] == ':' && (text[p - 2] == 'D' || text[p - 2] == 'd') && text[p - 3] == '/' &&
        text[p - 4] == '<') {
      return TextHit{p - 4, kTail.size() + 4};
    }
    at = p + 1;
  }
  return std::nullopt;
}

std::optional<TextHit> response_element_before(std::string_view text, size_t from, const TextHit& close) {
  constexpr std::string_view kWord = "response";
  size_t prefixed = kNone;
  size_t bare = kNone;
  // Both variables are overwritten as the search advances, which leaves the last opening tag of
  // each spelling. A closing tag never matches, since a slash stands where the "<" is expected.
  for (size_t at = from; at + kWord.size() <= close.pos;) {
    const size_t p = find_word(text, kWord, at, close.pos);
    if (p == kNone) break;
    if (p >= from + 3 && text[p - 1] == ':' && (text[p - 2] == 'D' || text[p - 2] == 'd') && text[p - 3] == '<') {
      prefixed = p - 3;
    } else if (p >= from + 1 && text[p - 1] == '<') {
      bare = p - 1;
    }
    at = p + 1;
  }
  // A prefixed tag wins even over a bare one found later.
  size_t start = prefixed;
  if (start == kNone) {
    if (bare == kNone) return std::nullopt;
    const char next = text[bare + 9];  // at most the "<" of the closing tag
    if (next != '>' && next != ' ') return std::nullopt;
    start = bare;
  }
  return TextHit{start, close.pos + close.length - start};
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
      // The first test stops a prefix from reaching back before `from` and keeps at - p.size()
      // from wrapping.
      if (at < from + p.size() || lower.substr(at - p.size(), p.size()) != p) continue;
      const size_t begin = at - p.size();
      if (!best || begin < best->pos) best = TextHit{begin, p.size() + name.size() + suffix.size()};
    }
  }
  return best;
}


}  // namespace kelvo::webdav
