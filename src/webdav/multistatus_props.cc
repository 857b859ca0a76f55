/*
 * Cuts property values out of a listing answer and turns length and date texts into numbers. Tag
 * positions from the scan tell property_text where a value lies; it decodes the value only when
 * needed and trims it. The number and date parsers are separate steps that take plain text and do
 * no XML decoding. Both date formats are walked with a Reader and end in instant, which checks the
 * calendar and gives UTC seconds. Input that doesn't fit gives an empty optional, and no state is
 * kept between calls.
 */
#include "webdav/multistatus_props.h"

#include <array>
#include <charconv>

#include "base/text.h"
#include "base/utf8.h"
#include "webdav/multistatus_scan.h"
#include "webdav/multistatus_text.h"

namespace kelvo::webdav {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day is the last day of its year and needs no special
  // case.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year, from 0. January 1 has month index 10, so (153 * 10 + 2) / 5 =
  // 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day 0 to 1970-01-01. That date has era 4 and
  // doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table unchecked.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Seconds since the epoch of a validated civil time at the given offset east of UTC.
std::optional<int64_t> instant(int64_t y, int mo, int d, int h, int mi, int s, int offset_seconds) {
  // The month is tested first because days_in_month relies on it.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo)) return std::nullopt;
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;
  if (s == 60) s = 59;  // a leap second counts as the second before it
  // An offset east of UTC is ahead of it, so it is subtracted: 02:00 at 7200 on 1970-01-01 gives
  // 0.
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset_seconds;
}

// A small cursor over the text being read.
struct Reader {
  std::string_view t;
  size_t i = 0;

  bool done() const { return i >= t.size(); }
  void skip_space() {
    while (i < t.size() && is_space(t[i])) ++i;
  }
  bool take(char c) {
    if (i < t.size() && t[i] == c) { ++i; return true; }
    return false;
  }
  // `min` to `max` digits.
  std::optional<int64_t> digits(size_t min, size_t max) {
    size_t start = i;
    int64_t v = 0;
    while (i < t.size() && i - start < max && is_digit(t[i])) v = v * 10 + (t[i++] - '0');
    // Stopping at `max` leaves further digits for the caller's next check: in "123:" an hour reads
    // 12, then the missing ":" rejects the text. On failure the cursor isn't moved back.
    if (i - start < min) return std::nullopt;
    return v;
  }
  // Lower-cased ASCII letters from the cursor on; empty, with the cursor unmoved, when there are
  // none.
  std::string word() {
    size_t start = i;
    while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z'))) ++i;
    return ascii_lower(t.substr(start, i - start));
  }
};

// 1 to 12, or 0 when the name is unknown.
int month_number(std::string_view lower3) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  for (size_t k = 0; k < kMonths.size(); ++k) {
    if (lower3 == kMonths[k]) return static_cast<int>(k) + 1;
  }
  return 0;
}

bool is_day_name(std::string_view lower3) {
  for (std::string_view d : {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}) {
    if (lower3 == d) return true;
  }
  return false;
}

// RFC 2822 zone names (the obsolete forms included); military letters count as
// "-0000" as RFC 2822 advises.
std::optional<int> named_zone(std::string_view lower) {
  if (lower == "ut" || lower == "gmt" || lower == "z") return 0;
  if (lower == "edt") return -4 * 3600;
  if (lower == "est" || lower == "cdt") return -5 * 3600;
  if (lower == "cst" || lower == "mdt") return -6 * 3600;
  if (lower == "mst" || lower == "pdt") return -7 * 3600;
  if (lower == "pst") return -8 * 3600;
  // An empty word isn't a zone, so a date that ends without one is refused.
  if (lower.size() == 1 && lower[0] != 'j') return 0;
  return std::nullopt;
}

std::optional<int64_t> parse_rfc2822(std::string_view text) {
  Reader r{text};
  r.skip_space();
  size_t mark = r.i;
  std::string w = r.word();
  if (!w.empty()) {  // a day name and a comma
    // The name must be a weekday but isn't compared with the date.
    if (w.size() != 3 || !is_day_name(w)) return std::nullopt;
    r.skip_space();
    if (!r.take(',')) return std::nullopt;
    r.skip_space();
  } else {
    r.i = mark;
  }
  auto day = r.digits(1, 2);
  if (!day) return std::nullopt;
  r.skip_space();
  std::string mon = r.word();
  int month = mon.size() == 3 ? month_number(mon) : 0;
  if (month == 0) return std::nullopt;
  r.skip_space();
  size_t ys = r.i;
  auto year = r.digits(2, 9);
  if (!year) return std::nullopt;
  size_t year_digits = r.i - ys;
  // The count of written digits decides, not the value: "49" gives 2049, "50" gives 1950, "124"
  // gives 2024, and "0050" stays 50.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  else if (year_digits == 3) *year += 1900;
  r.skip_space();
  auto hour = r.digits(2, 2);
  if (!hour || !r.take(':')) return std::nullopt;
  auto minute = r.digits(2, 2);
  if (!minute) return std::nullopt;
  int64_t second = 0;
  // Seconds may be left out and then count as 0.
  if (r.take(':')) {
    auto s = r.digits(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  r.skip_space();
  int offset = 0;
  if (r.i < text.size() && (text[r.i] == '+' || text[r.i] == '-')) {
    bool negative = text[r.i++] == '-';
    size_t zs = r.i;
    auto z = r.digits(4, 4);
    if (!z || r.i - zs != 4) return std::nullopt;
    int hh = static_cast<int>(*z / 100), mm = static_cast<int>(*z % 100);
    if (mm > 59) return std::nullopt;
    // "+0530" is read as 530, split into 5 and 30, and gives 19800.
    offset = (hh * 3600 + mm * 60) * (negative ? -1 : 1);
  } else {
    auto zone = named_zone(r.word());
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  r.skip_space();
  // Anything after the zone, even a comment in parentheses, refuses the date.
  if (!r.done()) return std::nullopt;
  return instant(*year, month, static_cast<int>(*day), static_cast<int>(*hour), static_cast<int>(*minute),
                 static_cast<int>(second), offset);
}

// Field widths are fixed and no spaces are skipped; a single space may stand in for the "T".
std::optional<int64_t> parse_rfc3339(std::string_view text) {
  Reader r{text};
  auto year = r.digits(4, 4);
  if (!year || !r.take('-')) return std::nullopt;
  auto month = r.digits(2, 2);
  if (!month || !r.take('-')) return std::nullopt;
  auto day = r.digits(2, 2);
  if (!day) return std::nullopt;
  if (!(r.take('T') || r.take('t') || r.take(' '))) return std::nullopt;
  auto hour = r.digits(2, 2);
  if (!hour || !r.take(':')) return std::nullopt;
  auto minute = r.digits(2, 2);
  if (!minute || !r.take(':')) return std::nullopt;
  auto second = r.digits(2, 2);
  if (!second) return std::nullopt;
  if (r.take('.')) {
    if (!r.digits(1, text.size())) return std::nullopt;
  }
  int offset = 0;
  if (r.take('Z') || r.take('z')) {
    offset = 0;
  } else if (r.i < text.size() && (text[r.i] == '+' || text[r.i] == '-')) {
    bool negative = text[r.i++] == '-';
    auto hh = r.digits(2, 2);
    if (!hh || !r.take(':')) return std::nullopt;
    auto mm = r.digits(2, 2);
    if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
    offset = static_cast<int>(*hh * 3600 + *mm * 60) * (negative ? -1 : 1);
  } else {
    // The zone is required, since a local time alone names no instant.
    return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  return instant(*year, static_cast<int>(*month), static_cast<int>(*day), static_cast<int>(*hour),
                 static_cast<int>(*minute), static_cast<int>(*second), offset);
}

}  // namespace

std::optional<std::string> xml_find_prefixed_element(std::string_view response, std::string_view name) {
  const std::string lower_name = ascii_lower(name);
  // Holds a view of `lower_name`, which must therefore outlive the scan. With one name asked for,
  // its tags are at index 0.
  const std::string_view names[] = {lower_name};
  const ResponseTags tags = scan_response_tags(response, std::string_view::npos, names);
  std::string decoded;
  auto text = property_text(response, tags.properties[0], decoded);
  if (!text) return std::nullopt;
  // Copied because the view may point into the local `decoded`.
  return std::string(*text);
}

// The view returned points into `response` or, after decoding, into `decoded`, so both must stay
// alive and unchanged while it is used. An element holding only white space gives an empty view,
// not none.
std::optional<std::string_view> property_text(std::string_view response, const PropertyTags& tags,
                                              std::string& decoded) {
  if (!tags.found()) return std::nullopt;
  // The text lies strictly between the two positions: with `gt` 14 and `close` 18 it is the 3
  // bytes from 15.
  std::string_view raw = response.substr(tags.gt + 1, tags.close - tags.gt - 1);
  // Text without "&" or "<" is its own decoded form.
  if (holds_reference_or_markup(raw)) {
    auto text = xml_decode_text(raw);
    if (!text) return std::nullopt;
    decoded = std::move(*text);
    raw = decoded;
  }
  return trim_unicode_whitespace(raw);
}

std::optional<int64_t> parse_dav_content_length(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // std::from_chars takes a minus sign itself, so without this check "+-5" would pass as -5.
  // Spaces are refused too.
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // Read with the sign so that the smallest value fits.
  const char* begin = negative ? digits.data() - 1 : digits.data();
  const char* end = digits.data() + digits.size();
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_dav_time(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  // An RFC 3339 text fails here early: "2024-05-01T00:00:00Z" reads day 20, then finds no month
  // name.
  if (auto v = parse_rfc2822(t)) return v;
  return parse_rfc3339(t);
}

}  // namespace kelvo::webdav
