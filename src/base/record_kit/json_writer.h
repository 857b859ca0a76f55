// JsonWriter: appends JSON text to a string in the pretty or the compact form.
//
// Pretty: two spaces of indentation per level, one member or element per line,
// `"key": value`, empty containers as {} and [], no line break after the last
// bracket. Compact: no white space at all. Strings escape only the quotation mark,
// the backslash and U+0000..U+001F (\b \t \n \f \r, the rest as lower-case \u00xx);
// all other text, "/" included, is written as its UTF-8 bytes.
//
// The caller drives the structure (begin/end, key before each member value); the
// writer places separators, line breaks and indentation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvo::kit {

enum class JsonStyle { pretty, compact };

class JsonWriter {
 public:
  JsonWriter(std::string& out, JsonStyle style) : out_(out), pretty_(style == JsonStyle::pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The key of the next object member; its value follows with one of the calls below.
  void key(std::string_view name);

  void string(std::string_view text) {
    before_value();
    append_escaped(text);
  }
  void uint(uint64_t value);
  void integer(int64_t value);
  void number(double value);
  void boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
  }
  void null() {
    before_value();
    out_.append("null");
  }
  // A free JSON value as held; object members in ascending byte order of their keys.
  void value(const nlohmann::json& v);
  // A value already written whole by a compact writer, put as it is (a pretty writer
  // would lay it out otherwise: callers write values themselves there).
  void raw(std::string_view compact_json) {
    before_value();
    out_.append(compact_json);
  }
  bool pretty() const { return pretty_; }
  // Makes room for `more` bytes of text to come.
  void reserve_more(size_t more) { out_.reserve(out_.size() + more); }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void newline_indent(size_t level);
  void append_escaped(std::string_view text);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open container: true until its first member has been written.
  std::vector<bool> first_;
};

// The shortest text that reads back as `value`, with ".0" added to integral values
// ("5.0", "1.5", "1e300"); used for floating-point numbers in JSON and in messages.
std::string format_double(double value);
// The same for a 32-bit float: its own shortest form ("0.1", not the digits of its
// widening to 64 bits).
std::string format_float(float value);

// Compact JSON text of a free value.
std::string compact_json(const nlohmann::json& v);

}  // namespace kelvo::kit
