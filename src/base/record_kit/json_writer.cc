/*
 * Turns calls and whole nlohmann values into JSON text, appended straight to the caller's string.
 * Separators come from two pieces of state: `first_`, a stack with one flag per open container,
 * and `after_key_`, which is set between a key and its value. Scalars and opening brackets pass
 * through `before_value`, while `key` places the comma and line break for its member itself. Calls
 * must nest properly, because nothing here checks the structure.
 */
#include "base/record_kit/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json.h"

namespace kelvo::kit {

namespace {

// Bytes that need an escape: the quotation mark, the backslash, and U+0000..U+001F.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void JsonWriter::newline_indent(size_t level) {
  out_.push_back('\n');
  out_.append(level * 2, ' ');
}

// Decides what precedes a value. Writing [1,2] compactly, 1 finds the flag true and clears it, so
// 2 finds it false and gets the comma.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;  // the root value
  // An element of an array.
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_.push_back(',');
  }
  if (pretty_) newline_indent(first_.size());
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  first_.push_back(true);
}

// Needs a matching `open`, since `back` on an empty stack is undefined. The pop comes before the
// indentation so that the bracket lines up with the line that opened the container.
void JsonWriter::close(char bracket) {
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent(first_.size());
  out_.push_back(bracket);
}

void JsonWriter::key(std::string_view name) {
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_.push_back(',');
  }
  if (pretty_) newline_indent(first_.size());
  append_escaped(name);
  out_.append(pretty_ ? ": " : ":");
  // Makes the coming `before_value` add nothing, so the value stays on the key's line without a
  // comma.
  after_key_ = true;
}

void JsonWriter::append_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    // Bytes that need no escape are copied as one run rather than singly.
    out_.append(run, p - run);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\t': out_.append("\\t"); break;
      case '\n': out_.append("\\n"); break;
      case '\f': out_.append("\\f"); break;
      case '\r': out_.append("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out_.append(esc, 6);
      }
    }
  }
  out_.push_back('"');
}

void JsonWriter::uint(uint64_t value) {
  before_value();
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr - buf);
}

void JsonWriter::integer(int64_t value) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr - buf);
}

void JsonWriter::number(double value) {
  before_value();
  // JSON has no NaN or infinity; like the common writers, write null for them.
  if (!std::isfinite(value)) {
    out_.append("null");
    return;
  }
  out_.append(format_double(value));
}

// Walks the value depth first, recursing once per nesting level. Binary and discarded values have
// no JSON form and become null.
void JsonWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: null(); break;
    case T::boolean: boolean(v.get<bool>()); break;
    case T::number_unsigned: uint(v.get<uint64_t>()); break;
    case T::number_integer: integer(v.get<int64_t>()); break;
    case T::number_float: number(v.get<double>()); break;
    case T::string: string(v.get_ref<const std::string&>()); break;
    case T::binary: null(); break;
    case T::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

namespace {

template <class F>
std::string format_floating(F value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, r.ptr - buf);
  // "1e+300" -> "1e300", "1e-07" -> "1e-7"
  if (auto e = s.find('e'); e != std::string::npos) {
    size_t digits = e + 1;
    if (s[digits] == '+') s.erase(digits, 1);
    if (s[digits] == '-') ++digits;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  }
  // An integral result such as "5" becomes "5.0". Text with a point or exponent stays as it is, as
  // do "nan" and "inf", which the letters n and i catch.
  if (s.find_first_of(".eni") == std::string::npos) s.append(".0");
  return s;
}

}  // namespace

std::string format_double(double value) { return format_floating(value); }

std::string format_float(float value) { return format_floating(value); }

std::string compact_json(const nlohmann::json& v) {
  std::string out;
  JsonWriter w(out, JsonStyle::compact);
  w.value(v);
  return out;
}

}  // namespace kelvo::kit
