// Applying the load limits that a record's fields declare (fields.h), after reading.
//
// Include this only in .cc files. For each field, in field order:
//  - a string is cut to `cut_to` bytes on a UTF-8 character boundary (truncate_utf8_to);
//    in a list of strings each entry is cut and none is removed for being blank;
//  - a present optional string is cut, then made absent when `blank_becomes_absent`
//    and nothing but white space is left (otherwise it stays untrimmed);
//  - a list longer than its bound keeps its first (`keep_first`) or last (`keep_last`)
//    entries;
//  - nested records, also inside optionals and lists, get their own limits;
//  - in a map each value is limited as the field's own value would be (each list cut
//    to the bound, each string cut), and the keys stay as they are;
//  - finally the field's `on_load` hook, if any, runs on the member.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>

#include "base/record_kit/record_io.h"
#include "base/utf8.h"

namespace kelvo::kit {

template <class R>
void apply_load_limits(R& record);

namespace load_limits_detail {

template <class Fd, class T>
void limit_value(const Fd& fd, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (fd.cut_bytes != 0 && v.size() > fd.cut_bytes) v = truncate_utf8_to(v, fd.cut_bytes);
  } else if constexpr (is_optional<T>::value) {
    if (!v.has_value()) return;
    limit_value(fd, *v);
    if constexpr (std::is_same_v<typename T::value_type, std::string>) {
      if (fd.blank_absent && trim_unicode_whitespace(*v).empty()) v.reset();
    }
  } else if constexpr (is_vector<T>::value) {
    if (fd.max_items != 0 && v.size() > fd.max_items) {
      if (fd.keep_newest) {
        v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(fd.max_items));
      } else {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(fd.max_items), v.end());
      }
    }
    for (auto& e : v) {
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        limit_value(fd, e);
      } else if constexpr (DeclaredRecord<typename T::value_type>) {
        apply_load_limits(e);
      }
    }
  } else if constexpr (is_string_map<T>::value) {
    for (auto& entry : v) limit_value(fd, entry.second);
  } else if constexpr (DeclaredRecord<T>) {
    apply_load_limits(v);
  }
}

}  // namespace load_limits_detail

// Applies the declared load limits of R's fields (and of nested records) in place.
template <class R>
void apply_load_limits(R& record) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          auto& member = record.*(fd.member);
          load_limits_detail::limit_value(fd, member);
          if (fd.load_hook != nullptr) fd.load_hook(member);
        };
        (one(f), ...);
      },
      RecordSpec<R>::fields);
}

}  // namespace kelvo::kit
