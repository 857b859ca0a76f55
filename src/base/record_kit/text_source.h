// TextSource: a pull reader over JSON text, the fast way from bytes to records.
//
// The record readers of record_io.h drive it token by token, so no document tree is
// built. It checks the JSON grammar strictly (UTF-8, escapes, numbers without leading
// zeros, no trailing commas, at most 127 levels of nesting) and reports failures with
// the position where it stood: " at line L column C" (line from 1, column = bytes
// since the line's start). Failures unwind as ReadError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/record_kit/read_error.h"

namespace kelvo::kit {

struct FieldFaults;

// The kind of the next value.
enum class Kind : uint8_t { object, array, string, number, boolean, null };

class TextSource {
 public:
  explicit TextSource(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space and tells what the next value is. Fails at the end of the
  // input or at a byte that starts no value.
  Kind peek() {
    skip_ws();
    if (p_ == end_) fail_eof("EOF while parsing a value");
    switch (*p_) {
      case '{': return Kind::object;
      case '[': return Kind::array;
      case '"': return Kind::string;
      case 't':
      case 'f': return Kind::boolean;
      case 'n': return Kind::null;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Kind::number;
        fail_at_next("expected value");
    }
  }

  // Consumes a JSON null when one comes next.
  bool try_null() {
    if (peek() != Kind::null) return false;
    literal("null");
    return true;
  }

  // Objects: begin_object() after peek() said object; then next_key() until it
  // returns false (the closing brace consumed). After each key the caller calls
  // enter_value() and reads or skips the value.
  void begin_object() {
    enter_container();
    ++p_;
  }
  bool next_key(bool& first, std::string_view& key);
  void enter_value() {
    skip_ws();
    if (p_ == end_) fail_eof("EOF while parsing an object");
    if (*p_ != ':') fail_at_next("expected `:`");
    ++p_;
  }

  // Arrays: begin_array() after peek() said array; next_element() before each
  // element, false once the closing bracket is consumed.
  void begin_array() {
    enter_container();
    ++p_;
  }
  bool next_element(bool& first);
  // After a record read from its positional form: anything but the closing bracket
  // fails as trailing characters.
  void finish_positional(bool& first, size_t fields);

  // Scalars. Each fails with "invalid type: ..., expected <expected>" when the next
  // value is of another kind, and integers with "invalid value: ..." when out of range.
  void read_string(std::string& out, std::string_view expected) {
    if (peek() != Kind::string) fail_type(expected);
    parse_string(out);
  }
  // The next string as a view: into the text when it holds no escape, else into `scratch`.
  std::string_view read_string_view(std::string& scratch, std::string_view expected);
  bool read_bool(std::string_view expected);
  uint64_t read_unsigned(uint64_t max, std::string_view expected);
  int64_t read_signed(int64_t min, int64_t max, std::string_view expected);
  double read_double(std::string_view expected);
  // Any JSON value as a free value (objects keep the last of repeated keys).
  void read_free(nlohmann::json& out);
  // Reads past one value of any kind, checking its grammar.
  void skip_value();

  // After the root value: only white space may follow.
  void finish();

  // Tolerant reading (record_io.h): the record readers note the fields that do not
  // read in `faults` and go on; none (the default) reads strictly.
  void collect_field_faults(FieldFaults* faults) { faults_ = faults; }
  FieldFaults* field_faults() const { return faults_; }
  // Limits each record read into a list as soon as it is read
  // (read_json_text_into_limited, load_limits.h); by default none is.
  void limit_list_records_as_read(bool limit = true) { limit_list_records_ = limit; }
  bool limits_list_records() const { return limit_list_records_; }
  // A reading position, and going back to it (the value after it is then read anew,
  // or skipped).
  struct Mark {
    const char* at;
    int depth;
  };
  Mark mark() const { return {p_, depth_}; }
  void rewind(const Mark& m) {
    p_ = m.at;
    depth_ = m.depth;
  }

  // Failures.
  [[noreturn]] void fail(const std::string& message) const;          // at the last byte read
  [[noreturn]] void fail_at_next(const std::string& message) const;  // at the next byte
  [[noreturn]] void fail_type(std::string_view expected);            // describes the next value
  static constexpr bool kHasPositions = true;

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  // Most calls meet no white space, or one space; a run longer (a pretty form's line
  // break and indentation) is skipped sixteen bytes at a time.
  void skip_ws() {
    if (p_ == end_ || !is_ws(*p_)) return;
    ++p_;
    if (p_ != end_ && is_ws(*p_)) skip_ws_run();
  }
  void skip_ws_run();
  void enter_container() {
    if (++depth_ >= kMaxDepth) fail_at_next("recursion limit exceeded");
  }
  [[noreturn]] void fail_eof(const std::string& message) const { fail(message); }
  void literal(std::string_view word);
  void parse_string(std::string& out);
  // Parses a string; `view` points into the text when no escape occurred, else `out`.
  std::string_view parse_string_view(std::string& out);
  void skip_string();
  struct Number {
    enum { u64, i64, f64 } type;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  Number parse_number();
  std::string position_suffix(const char* at) const;
  std::string& key_scratch();

  static constexpr int kMaxDepth = 128;
  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  FieldFaults* faults_ = nullptr;
  bool limit_list_records_ = false;
  std::string key_buffer_;  // holds a key that had escapes, until the next key
};

}  // namespace kelvo::kit
