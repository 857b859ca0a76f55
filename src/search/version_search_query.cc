/*
 * Turns the typed search line into terms and, for the archive, into its query parameters. The line
 * is cut at spaces, tabs and quotes, and each piece is tried as a date first, then as a note or
 * tag flag, and is otherwise kept as folded text. Nothing is rejected as a syntax error: a piece
 * that looks like a date but is not valid becomes text to search for. Relative dates are worked
 * out from the time the caller passes in, so the same line and time give the same ranges under the
 * same local time zone.
 */
#include "search/version_search_query.h"

#include <algorithm>
#include <limits>

#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo::search {

namespace {

using archive::TimeRangeMs;

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kWeekMs = 7 * kDayMs;

// UTF-8 bytes of non-ASCII characters are all 0x80 or above, so a byte test is enough. Empty text
// counts as ASCII.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Unicode's full lower-case mapping, without ICU for ASCII text.
std::string lower_case(std::string_view text) {
  if (!is_ascii(text)) return to_unicode_lower(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal of the numeric forms: an optional "+", then ASCII digits only, at most
// 2^31 - 1.
std::optional<int64_t> parse_number(std::string_view text) {
  // Only one leading "+" is dropped, so "+7" gives 7 while "+" and "++7" give none.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after every digit, which keeps the 64-bit value from overflowing however long the
    // input is.
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return value;
}

// Gives at least one part and keeps empty ones: "2024-" yields "2024" and "". parse_number refuses
// the empty part, so such input is not taken for a date.
std::vector<std::string_view> split_at_dashes(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find('-', from);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(from));
      return parts;
    }
    parts.push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

// From the first of a month 00:00:00 to its last day 23:59:59, local; none when either
// end does not exist.
std::optional<TimeRangeMs> month_range(int64_t year, int64_t month) {
  auto start = archive::local_clock_instant_ms(year, month, 1, 0, 0, 0);
  auto end = archive::local_clock_instant_ms(year, month, archive::days_in_calendar_month(year, month), 23, 59, 59);
  if (!start || !end) return std::nullopt;
  return TimeRangeMs{*start, *end};
}

// The month `back` months before the month of `today`, counting back across years.
std::optional<TimeRangeMs> months_back_range(const archive::LocalCalendarDate& today, int64_t back) {
  // Counts months from year 0. For January 2024 and `back` 1 the index is 2024 * 12 + 0 - 1 =
  // 24287; dividing by 12 gives 2023, and 24287 - 24276 + 1 gives month 12. The other branch
  // rounds a negative index down, which plain integer division would not do.
  const int64_t index = today.year * 12 + (today.month - 1) - back;
  const int64_t year = index >= 0 ? index / 12 : -((-index + 11) / 12);
  return month_range(year, index - year * 12 + 1);
}

// The number of dash-separated parts chooses the form: three for a day, two for a month, one for a
// year.
std::optional<TimeRangeMs> absolute_range(const std::vector<std::string_view>& parts) {
  if (parts.size() == 3) {
    auto year = parse_number(parts[0]);
    auto month = parse_number(parts[1]);
    auto day = parse_number(parts[2]);
    if (!year || !month || !day) return std::nullopt;
    auto start = archive::local_clock_instant_ms(*year, *month, *day, 0, 0, 0);
    if (!start) return std::nullopt;
    return TimeRangeMs{*start, *start + kDayMs - 1};
  }
  if (parts.size() == 2) {
    auto year = parse_number(parts[0]);
    auto month = parse_number(parts[1]);
    // Checked here because month_range goes on to ask for the number of days in the month.
    if (!year || !month || *month < 1 || *month > 12) return std::nullopt;
    return month_range(*year, *month);
  }
  if (parts.size() == 1) {
    const std::string_view text = parts[0];
    // A year needs exactly four digits, so "+202" is refused although parse_number would accept
    // it. This also makes the dereference below sure to succeed.
    if (text.size() != 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const int64_t year = *parse_number(text);
    // Four-digit numbers outside these years, such as "3000", stay searchable as text.
    if (year < 1970 || year > 2100) return std::nullopt;
    auto start = archive::local_clock_instant_ms(year, 1, 1, 0, 0, 0);
    auto end = archive::local_clock_instant_ms(year, 12, 31, 23, 59, 59);
    if (!start || !end) return std::nullopt;
    return TimeRangeMs{*start, *end};
  }
  return std::nullopt;
}

// N before `suffix` (which the term must end with), within [1, max].
std::optional<int64_t> count_before(std::string_view term, std::string_view suffix, int64_t max) {
  // At least one byte must come before the suffix. "3일전" with the suffix "일전" gives 3; "0일전" and
  // counts above `max` give none and end up as text.
  if (term.size() <= suffix.size() || !term.ends_with(suffix)) return std::nullopt;
  auto n = parse_number(term.substr(0, term.size() - suffix.size()));
  if (!n || *n < 1 || *n > max) return std::nullopt;
  return n;
}

std::optional<TimeRangeMs> relative_range(std::string_view word, int64_t now_ms) {
  auto today = archive::local_date_of(now_ms);
  if (!today) return std::nullopt;
  auto midnight = archive::local_clock_instant_ms(today->year, today->month, today->day, 0, 0, 0);
  if (!midnight) return std::nullopt;
  // `weekday` is used as the number of days since Monday: on a Wednesday it is 2, and the week
  // starts two days before today's midnight.
  const int64_t monday = *midnight - today->weekday * kDayMs;

  if (word == "today" || word == "오늘") return TimeRangeMs{*midnight, *midnight + kDayMs - 1};
  if (word == "yesterday" || word == "어제") return TimeRangeMs{*midnight - kDayMs, *midnight - 1};
  // Covers the seven days before today and today itself.
  if (word == "recent" || word == "최근") return TimeRangeMs{*midnight - 7 * kDayMs, *midnight + kDayMs - 1};
  if (word == "lastweek" || word == "지난주") return TimeRangeMs{monday - kWeekMs, monday - 1};
  if (word == "1달전" || word == "한달전" || word == "지난달") return months_back_range(*today, 1);
  if (auto n = count_before(word, "일전", 365)) {
    const int64_t start = *midnight - *n * kDayMs;
    return TimeRangeMs{start, start + kDayMs - 1};
  }
  if (auto n = count_before(word, "주전", 52)) {
    // Whole weeks from Monday, not the last n * 7 days. "1주전" gives the same range as "lastweek",
    // and "2주전" the week before that.
    const int64_t start = monday - *n * kWeekMs;
    return TimeRangeMs{start, start + kWeekMs - 1};
  }
  if (auto n = count_before(word, "달전", 24)) return months_back_range(*today, *n);
  return std::nullopt;
}

bool is_term_separator(char c) { return c == ' ' || c == '\t'; }

// Dates are tried before flags and text, and quotes do not change that: "today" in quotes is still
// a date range. The quotes only decide which of the two text kinds is recorded.
VersionSearchTerm classify(std::string_view term, bool quoted, int64_t now_ms) {
  VersionSearchTerm out;
  if (auto range = parse_search_date_range(term, now_ms)) {
    out.kind = VersionSearchTermKind::date_range;
    out.range = *range;
    return out;
  }
  std::string lowered = fold_search_text(term);
  if (lowered == "#memo" || lowered == "#메모") {
    out.kind = VersionSearchTermKind::has_note;
  } else if (lowered == "#tag" || lowered == "#tags" || lowered == "#태그") {
    out.kind = VersionSearchTermKind::has_tags;
  } else {
    out.kind = quoted ? VersionSearchTermKind::quoted_text : VersionSearchTermKind::text;
    out.text = std::move(lowered);
  }
  return out;
}

}  // namespace

// Stored text and typed terms both pass through here, which is what makes them comparable.
// Composing first lets a Korean name stored as separate letters match one typed as whole
// syllables. ASCII text is already in composed form, so it takes the short way.
std::string fold_search_text(std::string_view text) {
  if (is_ascii(text)) return lower_case(text);
  return to_unicode_lower(to_nfc(text));
}

std::optional<TimeRangeMs> parse_search_date_range(std::string_view term, int64_t now_ms) {
  now_ms = std::max<int64_t>(now_ms, 0);
  const std::string_view trimmed = trim_unicode_whitespace(term);
  if (trimmed.empty()) return std::nullopt;
  const std::vector<std::string_view> parts = split_at_dashes(trimmed);
  if (auto range = absolute_range(parts)) return range;
  // Relative words contain no dash, so text with several parts can only have been an absolute
  // date.
  if (parts.size() != 1) return std::nullopt;
  return relative_range(lower_case(trimmed), now_ms);
}

VersionSearchQuery parse_version_search_query(std::string_view text, int64_t now_ms) {
  const std::string_view all = trim_unicode_whitespace(text);
  VersionSearchQuery terms;
  size_t at = 0;
  while (at < all.size()) {
    if (is_term_separator(all[at])) {
      ++at;
      continue;
    }
    std::string_view raw;
    // A quote opens a quoted term only at the start of a piece. In ab"c d" it is an ordinary
    // character, and the pieces are ab"c and d".
    const bool quoted = all[at] == '"';
    if (quoted) {
      const size_t close = all.find('"', at + 1);
      // An unclosed quote runs to the end of the line. After a closing quote the next term may
      // follow without a space.
      const size_t end = close == std::string_view::npos ? all.size() : close;
      raw = all.substr(at + 1, end - at - 1);
      at = close == std::string_view::npos ? all.size() : close + 1;
    } else {
      size_t end = at;
      while (end < all.size() && !is_term_separator(all[end])) ++end;
      raw = all.substr(at, end - at);
      at = end;
    }
    const std::string_view term = trim_unicode_whitespace(raw);
    if (term.empty()) continue;
    terms.push_back(classify(term, quoted, now_ms));
  }
  return terms;
}

archive::ArchiveCatalogQueryParams version_search_archive_params(std::string_view text, uint32_t limit,
                                                                 int64_t now_ms) {
  archive::ArchiveCatalogQueryParams params;
  for (const VersionSearchTerm& term : parse_version_search_query(text, now_ms)) {
    switch (term.kind) {
      case VersionSearchTermKind::text:
      case VersionSearchTermKind::quoted_text:
        // Text terms are joined by single spaces in their folded form, and the quotes are not
        // carried over.
        if (!params.query.empty()) params.query += ' ';
        params.query += term.text;
        break;
      case VersionSearchTermKind::date_range:
        params.filter_date_from_ms = term.range.start_ms;
        params.filter_date_to_ms = term.range.end_ms;
        break;
      case VersionSearchTermKind::has_note:
        params.filter_has_note = true;
        break;
      case VersionSearchTermKind::has_tags:
        params.filter_has_tags = true;
        break;
    }
  }
  params.offset = 0;
  // A limit of 0 becomes 1 and 2000 becomes 500, so a caller that wants no rows for 0 must test
  // for it before coming here.
  params.limit = std::clamp<uint32_t>(limit, 1, 500);
  return params;
}

}  // namespace kelvo::search
