// A 64-bit digest of a declared record's values (see fields.h), for telling whether a
// record changed without keeping a copy of it.
//
// Every declared field is taken, in field order, whatever its Written condition: the
// type of each value, the presence of an optional, the length of a string or a list and
// the count of a map, so no two different records are told apart only by where one
// value ends and the next begins. JSON values are walked by their structure (an
// object's members in their stored order). Two records whose declared fields hold the
// same values always have the same digest; two that differ have the same one only by a
// 64-bit hash collision (SipHash-1-3). A member not declared in the RecordSpec is not
// taken (nor written to any file).
//
// Include this only in .cc files, as record_io.h (whose type traits it shares).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/record_kit/fields.h"
#include "base/record_kit/optional_box.h"
#include "base/record_kit/record_io.h"
#include "base/siphash.h"

namespace kelvo::kit {
namespace digest_detail {

// The bytes the digest is taken of.
class Bytes {
 public:
  explicit Bytes(std::string& out) : out_(out) { out_.clear(); }
  void tag(char t) { out_.push_back(t); }
  void word(uint64_t w) {
    char raw[sizeof w];
    std::memcpy(raw, &w, sizeof w);
    out_.append(raw, sizeof w);
  }
  void text(std::string_view s) {
    word(s.size());
    out_.append(s);
  }
  const std::string& bytes() const { return out_; }

 private:
  std::string& out_;
};

inline void add_json(Bytes& b, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: b.tag('n'); return;
    case nlohmann::json::value_t::boolean: b.tag(j.get<bool>() ? 't' : 'f'); return;
    case nlohmann::json::value_t::number_integer: b.tag('i'); b.word(static_cast<uint64_t>(j.get<int64_t>())); return;
    case nlohmann::json::value_t::number_unsigned: b.tag('u'); b.word(j.get<uint64_t>()); return;
    case nlohmann::json::value_t::number_float: {
      const double d = j.get<double>();
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      b.tag('d');
      b.word(bits);
      return;
    }
    case nlohmann::json::value_t::string: b.tag('s'); b.text(j.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array:
      b.tag('a');
      b.word(j.size());
      for (const auto& e : j) add_json(b, e);
      return;
    case nlohmann::json::value_t::object:
      b.tag('o');
      b.word(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        b.text(it.key());
        add_json(b, it.value());
      }
      return;
    default:
      // Binary values and the discarded kind: their text stands for them.
      b.tag('x');
      b.text(j.dump());
      return;
  }
}

template <class T>
void add_value(Bytes& b, const T& v);

template <class R>
void add_record(Bytes& b, const R& rec) {
  b.tag('{');
  std::apply([&](const auto&... f) { (add_value(b, rec.*(f.member)), ...); }, RecordSpec<R>::fields);
  b.tag('}');
}

template <class T>
void add_value(Bytes& b, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    b.tag('s');
    b.text(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    b.tag(v ? 't' : 'f');
  } else if constexpr (std::is_integral_v<T>) {
    b.tag('i');
    b.word(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    const double d = static_cast<double>(v);
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    b.tag('d');
    b.word(bits);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    add_json(b, v);
  } else if constexpr (is_optional<T>::value) {
    if (v.has_value()) {
      b.tag('+');
      add_value(b, *v);
    } else {
      b.tag('-');
    }
  } else if constexpr (is_vector<T>::value) {
    b.tag('[');
    b.word(v.size());
    for (const auto& e : v) add_value(b, e);
  } else if constexpr (is_string_map<T>::value) {
    b.tag('m');
    b.word(v.size());
    for (const auto& [k, e] : v) {
      b.text(k);
      add_value(b, e);
    }
  } else if constexpr (std::is_enum_v<T>) {
    b.tag('e');
    b.word(static_cast<uint64_t>(v));
  } else {
    add_record(b, v);
  }
}

}  // namespace digest_detail

// The digest of `rec`'s declared fields; `scratch` holds the bytes hashed (kept by the
// caller across records, so a long list costs no allocation per record).
template <class R>
uint64_t record_digest(const R& rec, std::string& scratch) {
  digest_detail::Bytes bytes(scratch);
  digest_detail::add_record(bytes, rec);
  return history::siphash13(bytes.bytes());
}

// The digest of one value of a field type (a string, a list, an optional record...).
template <class T>
uint64_t value_digest(const T& value, std::string& scratch) {
  digest_detail::Bytes bytes(scratch);
  digest_detail::add_value(bytes, value);
  return history::siphash13(bytes.bytes());
}

}  // namespace kelvo::kit
