/*
 * Moves one cursor, p_, over JSON text and checks the grammar as it goes, so a caller pulls keys,
 * elements and scalars without a tree being built. A typed read peeks at the next value's first
 * byte, then hands over to the string, number or literal parser, which leaves p_ just past what it
 * consumed. Containers are loops: a begin call raises depth_, and the next call that meets the
 * closing bracket lowers it again. Failures throw with a position computed from p_, so p_ has to
 * be brought up to date before each one.
 */
#include "base/record_kit/text_source.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"

namespace kelvo::kit {

namespace {

// 0: plain byte inside a string; 1: quotation mark or backslash; 2: control
// character; 3: start of a multi-byte UTF-8 sequence (or an invalid byte).
constexpr std::array<uint8_t, 256> make_string_classes() {
  // Bytes not set below stay 0, which includes 0x7F: JSON lets it stand unescaped in a string.
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 256; ++c) t[c] = 3;
  return t;
}
constexpr auto kStringClass = make_string_classes();

// The first byte at or after `u` whose class is not 0 (or `end`): sixteen bytes at a
// time where SSE2 is there, then byte by byte.
inline const unsigned char* skip_plain_string_bytes(const unsigned char* u, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // A block is loaded only while sixteen bytes remain, so the load does not run past the text; the
  // tail is left to the byte loop, which stops at the same bytes.
  while (end - u >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
    // A signed compare: below 0x20 are the control characters and, as negative
    // numbers, the bytes from 0x80 on.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                         _mm_cmplt_epi8(bytes, space));
    const int mask = _mm_movemask_epi8(special);
    // Bit i of the mask stands for byte i, so the lowest set bit is the earliest special byte: a
    // mask of 0b101000 returns u + 3.
    if (mask != 0) return u + __builtin_ctz(static_cast<unsigned>(mask));
    u += 16;
  }
#endif
  while (u < end && kStringClass[*u] == 0) ++u;
  return u;
}

// Length of the valid UTF-8 sequence at p (0 when invalid).
[[gnu::always_inline]] inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // instead of being read past it.
  auto cont = [&](size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so the range begins at 0xC2. They
  // fall through to the final 0, as do stray continuation bytes 0x80 to 0xBF.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Appends cp as one to four UTF-8 bytes. The caller has already rejected or combined surrogates,
// so cp is a real code point up to 0x10FFFF. For example 0x20AC takes the three-byte branch: 0xE0
// | 0x2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns -1 for a byte that is no hex digit, which the escape reader turns into a failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Called by skip_ws() once two white bytes in a row were seen. Stops at the first byte that is not
// white space, or at end_.
void TextSource::skip_ws_run() {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  while (end_ - p_ >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
    const __m128i white = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, line_feed)),
                                       _mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, carriage_return)));
    // Inverting also sets the bits above the sixteen in use. Without the 0xFFFF mask an all-white
    // block would look as if it held another byte.
    const auto other = static_cast<unsigned>(~_mm_movemask_epi8(white)) & 0xFFFFu;
    if (other != 0) {
      p_ += __builtin_ctz(other);
      return;
    }
    p_ += 16;
  }
#endif
  while (p_ < end_ && is_ws(*p_)) ++p_;
}

std::string TextSource::position_suffix(const char* at) const {
  // Line counted from 1; column = bytes since the last line feed before `at`.
  size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

// The bytes before p_ are counted, so the column is that of the last byte consumed, counted from
// 1.
void TextSource::fail(const std::string& message) const {
  throw ReadError{message + position_suffix(p_)};
}

// Counts the byte at p_ as well, so the column names the offending byte itself. At the end of the
// text there is no such byte and the position equals that of fail().
void TextSource::fail_at_next(const std::string& message) const {
  throw ReadError{message + position_suffix(p_ < end_ ? p_ + 1 : p_)};
}

// Compares byte by byte so that a mismatch is reported where it occurs: "nulx" fails at column 4.
// What follows the word is not checked here; in "nullx" the x is left for the next structural call
// or finish() to refuse.
void TextSource::literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) fail_eof("EOF while parsing a value");
    if (*p_ != c) fail_at_next("expected ident");
    ++p_;
  }
}

// The caller starts `first` as true for each object and passes the same variable until false comes
// back; it decides whether a comma is due. On true, p_ stands after the key and before the colon.
// The key may lie in key_buffer_, which the next key with an escape overwrites, even one in a
// nested object, so a caller that needs it longer copies it.
bool TextSource::next_key(bool& first, std::string_view& key) {
  skip_ws();
  if (p_ == end_) fail_eof("EOF while parsing an object");
  if (first) {
    first = false;
    if (*p_ == '}') {
      ++p_;
      // Undoes the increment made by begin_object(), so depth_ counts open containers only and
      // siblings do not add up.
      --depth_;
      return false;
    }
  } else if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ == end_) fail_eof("EOF while parsing an object");
    if (*p_ == '}') fail_at_next("trailing comma");
  } else if (*p_ == '}') {
    ++p_;
    --depth_;
    return false;
  } else {
    fail_at_next("expected `,` or `}`");
  }
  // Reached both for the first key and after a comma.
  if (*p_ != '"') fail_at_next("key must be a string");
  key = parse_string_view(key_scratch());
  return true;
}

// On true nothing of the element has been consumed. After an opening bracket any byte but "]" is
// accepted here, so "[,1]" fails only when the element itself is read.
bool TextSource::next_element(bool& first) {
  skip_ws();
  if (p_ == end_) fail_eof("EOF while parsing a list");
  if (first) {
    first = false;
    if (*p_ == ']') {
      ++p_;
      --depth_;
      return false;
    }
    return true;
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ == end_) fail_eof("EOF while parsing a list");
    if (*p_ == ']') fail_at_next("trailing comma");
    return true;
  }
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return false;
  }
  fail_at_next("expected `,` or `]`");
}

// `first` still true means that no element was asked for, so whatever stands before the bracket is
// surplus. Otherwise a comma shows that the list has more elements than the record took, and any
// other byte is a missing separator.
void TextSource::finish_positional(bool& first, size_t /*fields*/) {
  skip_ws();
  if (p_ == end_) fail_eof("EOF while parsing a list");
  if (*p_ == ']' ) {
    ++p_;
    --depth_;
    return;
  }
  if (first) fail_at_next("trailing characters");
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == ']') fail_at_next("trailing comma");
    fail_at_next("trailing characters");
  }
  fail_at_next("expected `,` or `]`");
}

std::string& TextSource::key_scratch() { return key_buffer_; }

std::string_view TextSource::parse_string_view(std::string& scratch) {
  // At the opening quotation mark.
  ++p_;
  const char* start = p_;
  // The fast pass scans with u and leaves p_ behind; each way out of the loop stores u back into
  // p_ first, as the failure position and the next read depend on it.
  const auto* u = reinterpret_cast<const unsigned char*>(p_);
  const auto* uend = reinterpret_cast<const unsigned char*>(end_);
  while (true) {
    u = skip_plain_string_bytes(u, uend);
    if (u == uend) {
      p_ = end_;
      fail_eof("EOF while parsing a string");
    }
    uint8_t cls = kStringClass[*u];
    if (cls == 3) {
      size_t n = utf8_sequence_length(u, uend);
      if (n == 0) {
        p_ = reinterpret_cast<const char*>(u);
        fail_at_next("invalid unicode code point");
      }
      u += n;
      continue;
    }
    if (cls == 2) {
      p_ = reinterpret_cast<const char*>(u);
      fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (*u == '"') {
      p_ = reinterpret_cast<const char*>(u) + 1;
      return std::string_view(start, reinterpret_cast<const char*>(u) - start);
    }
    break;  // a backslash: continue on the slow path
  }
  // Everything before the backslash is already validated and is copied in one go, replacing any
  // old content of scratch. From here on the result is built in scratch, since it no longer
  // matches the bytes of the text.
  scratch.assign(start, reinterpret_cast<const char*>(u) - start);
  p_ = reinterpret_cast<const char*>(u);
  while (true) {
    const char* run = p_;
    u = reinterpret_cast<const unsigned char*>(p_);
    while (u < uend && kStringClass[*u] == 0) ++u;
    scratch.append(run, reinterpret_cast<const char*>(u) - run);
    p_ = reinterpret_cast<const char*>(u);
    if (p_ == end_) fail_eof("EOF while parsing a string");
    uint8_t cls = kStringClass[*u];
    if (cls == 3) {
      size_t n = utf8_sequence_length(u, uend);
      if (n == 0) fail_at_next("invalid unicode code point");
      scratch.append(p_, n);
      p_ += n;
      continue;
    }
    if (cls == 2) fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
    if (*p_ == '"') {
      ++p_;
      // The view points into scratch and holds only until scratch is changed or destroyed.
      return scratch;
    }
    // An escape.
    ++p_;
    if (p_ == end_) fail_eof("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [&]() -> uint32_t {
          uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ == end_) fail_eof("EOF while parsing a string");
            int h = hex_value(*p_);
            if (h < 0) fail_at_next("invalid escape");
            v = (v << 4) | static_cast<uint32_t>(h);
            ++p_;
          }
          return v;
        };
        uint32_t cp = read_hex4();
        // A low surrogate cannot come first. All four digits are consumed by now, so fail() points
        // at the last of them.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            fail("unexpected end of hex escape");
          }
          p_ += 2;
          uint32_t lo = read_hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch, cp);
        break;
      }
      default:
        // Steps back onto the escape letter, so that the reported column is the letter's and not
        // that of the byte after it.
        --p_;
        fail_at_next("invalid escape");
    }
  }
}

// `out` doubles as the scratch buffer. When an escape occurred the view already is out's own
// content, and only a view into the text has to be copied.
void TextSource::parse_string(std::string& out) {
  std::string_view v = parse_string_view(out);
  if (v.data() != out.data()) out.assign(v);
}

std::string_view TextSource::read_string_view(std::string& scratch, std::string_view expected) {
  if (peek() != Kind::string) fail_type(expected);
  return parse_string_view(scratch);
}

// Runs the full parser so that a skipped string has its escapes and UTF-8 checked too; the scratch
// is filled only if there is an escape.
void TextSource::skip_string() {
  std::string scratch;
  parse_string_view(scratch);
}

// Expects p_ at a minus sign or a digit, as peek() ensures. The grammar is walked first and the
// value converted afterwards from start to p_, because from_chars alone would accept forms JSON
// forbids, such as leading zeros.
TextSource::Number TextSource::parse_number() {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) fail_eof("EOF while parsing a value");
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && *p_ >= '0' && *p_ <= '9') fail_at_next("invalid number");
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    fail_at_next("invalid number");
  }
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) fail_eof("EOF while parsing a value");
    if (!(*p_ >= '0' && *p_ <= '9')) fail_at_next("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) fail_eof("EOF while parsing a value");
    if (!(*p_ >= '0' && *p_ <= '9')) fail_at_next("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  Number n;
  // A fraction or an exponent makes the number f64 whatever its value, so 1.0 and 1e2 do not pass
  // as integers.
  if (!is_float) {
    const char* digits = start + (negative ? 1 : 0);
    uint64_t u = 0;
    auto r = std::from_chars(digits, p_, u);
    if (r.ec == std::errc() && r.ptr == p_) {
      if (!negative) {
        n.type = Number::u64;
        n.u = u;
        return n;
      }
      // "-0" reads as the floating-point value -0.0, like any other non-integer.
      if (u != 0 && u <= static_cast<uint64_t>(INT64_MAX) + 1) {
        n.type = Number::i64;
        // The negation is done unsigned because the magnitude may be 2^63, which int64_t cannot
        // hold as a positive number. For -9223372036854775808 the subtraction gives 2^63 again,
        // and the cast yields INT64_MIN.
        n.i = static_cast<int64_t>(0 - u);
        return n;
      }
    }
  }
  // Integers too large for 64 bits read as floating point.
  double f = 0;
  // Reads again from start, sign included. 18446744073709551616, one above the largest uint64_t,
  // arrives here and becomes a double, while 1e400 fails.
  auto r = std::from_chars(start, p_, f);
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(f)) fail("number out of range");
  n.type = Number::f64;
  n.f = f;
  return n;
}

// Scalars are consumed so that their value can be named in the message, which puts the position at
// their last byte; a malformed scalar fails with its own syntax error instead. Objects and arrays
// are named by kind only and stay unread.
void TextSource::fail_type(std::string_view expected) {
  Kind k = peek();
  std::string found;
  switch (k) {
    case Kind::object: fail(invalid_type("map", expected));
    case Kind::array: fail(invalid_type("sequence", expected));
    case Kind::null:
      literal("null");
      found = "null";
      break;
    case Kind::boolean:
      found = describe_bool(read_bool("a boolean"));
      break;
    case Kind::string: {
      std::string s;
      parse_string(s);
      found = describe_string(s);
      break;
    }
    case Kind::number: {
      Number n = parse_number();
      found = n.type == Number::u64   ? describe_unsigned(n.u)
              : n.type == Number::i64 ? describe_signed(n.i)
                                      : describe_double(n.f);
      break;
    }
  }
  fail(invalid_type(found, expected));
}

bool TextSource::read_bool(std::string_view expected) {
  if (peek() != Kind::boolean) fail_type(expected);
  if (*p_ == 't') {
    literal("true");
    return true;
  }
  literal("false");
  return false;
}

uint64_t TextSource::read_unsigned(uint64_t max, std::string_view expected) {
  if (peek() != Kind::number) fail_type(expected);
  Number n = parse_number();
  if (n.type == Number::f64) fail(invalid_type(describe_double(n.f), expected));
  // parse_number() gives i64 only to numbers below zero, so this is a range failure and not a type
  // failure. "-0" arrives as f64 and is refused above.
  if (n.type == Number::i64) fail(invalid_value(describe_signed(n.i), expected));
  if (n.u > max) fail(invalid_value(describe_unsigned(n.u), expected));
  return n.u;
}

int64_t TextSource::read_signed(int64_t min, int64_t max, std::string_view expected) {
  if (peek() != Kind::number) fail_type(expected);
  Number n = parse_number();
  if (n.type == Number::f64) fail(invalid_type(describe_double(n.f), expected));
  if (n.type == Number::u64) {
    // The cast expects max not to be negative. Numbers from zero up come as u64 and need only the
    // upper bound; those below zero come as i64 and need only the lower one.
    if (n.u > static_cast<uint64_t>(max)) fail(invalid_value(describe_unsigned(n.u), expected));
    return static_cast<int64_t>(n.u);
  }
  if (n.i < min) fail(invalid_value(describe_signed(n.i), expected));
  return n.i;
}

// Integers are accepted and converted; above 2^53 they may be rounded, so 9007199254740993 becomes
// 9007199254740992.
double TextSource::read_double(std::string_view expected) {
  if (peek() != Kind::number) fail_type(expected);
  Number n = parse_number();
  switch (n.type) {
    case Number::u64: return static_cast<double>(n.u);
    case Number::i64: return static_cast<double>(n.i);
    default: return n.f;
  }
}

void TextSource::read_free(nlohmann::json& out) {
  switch (peek()) {
    case Kind::null:
      literal("null");
      out = nullptr;
      return;
    case Kind::boolean:
      out = read_bool("a boolean");
      return;
    case Kind::string: {
      std::string s;
      parse_string(s);
      out = std::move(s);
      return;
    }
    case Kind::number: {
      Number n = parse_number();
      if (n.type == Number::u64) out = n.u;
      else if (n.type == Number::i64) out = n.i;
      else out = n.f;
      return;
    }
    case Kind::array: {
      begin_array();
      out = nlohmann::json::array();
      bool first = true;
      while (next_element(first)) {
        nlohmann::json e;
        read_free(e);
        out.push_back(std::move(e));
      }
      return;
    }
    case Kind::object: {
      begin_object();
      out = nlohmann::json::object();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        // Copied before the value is read, since a nested object with an escaped key would
        // overwrite the buffer that `key` may point into.
        std::string k(key);
        enter_value();
        // A repeated key yields the existing slot, and each branch above assigns to it afresh, so
        // {"a":{"b":1},"a":{}} leaves an empty object and no trace of b.
        read_free(out[k]);
      }
      return;
    }
  }
}

// Uses the same parsers as a real read, so a skipped value can still fail, for instance on a
// number out of range. The recursion is bounded by the depth limit in enter_container().
void TextSource::skip_value() {
  switch (peek()) {
    case Kind::null: literal("null"); return;
    case Kind::boolean: read_bool("a boolean"); return;
    case Kind::string: skip_string(); return;
    case Kind::number: parse_number(); return;
    case Kind::array: {
      begin_array();
      bool first = true;
      while (next_element(first)) skip_value();
      return;
    }
    case Kind::object: {
      begin_object();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        enter_value();
        skip_value();
      }
      return;
    }
  }
}

// Value readers stop right after their own value, so without this call "{} x" would be accepted.
void TextSource::finish() {
  skip_ws();
  if (p_ != end_) fail_at_next("trailing characters");
}

}  // namespace kelvo::kit
