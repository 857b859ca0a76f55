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

// apply_load_limits, telling whether the record changed: false only when it is as it
// was (a field's `on_load` hook is told by comparing its member before and after, so
// its member must compare with ==).
template <class R>
bool apply_load_limits_telling(R& record);

namespace load_limits_detail {

template <bool Tell, class R>
bool limits_of(R& record);

// Limits `v`; whether it changed.
template <bool Tell, class Fd, class T>
bool limit_value(const Fd& fd, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (fd.cut_bytes == 0 || v.size() <= fd.cut_bytes) return false;
    v = truncate_utf8_to(v, fd.cut_bytes);
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (!v.has_value()) return false;
    bool changed = limit_value<Tell>(fd, *v);
    if constexpr (std::is_same_v<typename T::value_type, std::string>) {
      if (fd.blank_absent && trim_unicode_whitespace(*v).empty()) {
        v.reset();
        changed = true;
      }
    }
    return changed;
  } else if constexpr (is_vector<T>::value) {
    bool changed = false;
    if (fd.max_items != 0 && v.size() > fd.max_items) {
      if (fd.keep_newest) {
        v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(fd.max_items));
      } else {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(fd.max_items), v.end());
      }
      changed = true;
    }
    for (auto& e : v) {
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        changed = limit_value<Tell>(fd, e) || changed;
      } else if constexpr (DeclaredRecord<typename T::value_type>) {
        changed = limits_of<Tell>(e) || changed;
      }
    }
    return changed;
  } else if constexpr (is_string_map<T>::value) {
    bool changed = false;
    for (auto& entry : v) changed = limit_value<Tell>(fd, entry.second) || changed;
    return changed;
  } else if constexpr (DeclaredRecord<T>) {
    return limits_of<Tell>(v);
  } else {
    return false;
  }
}

template <bool Tell, class R>
bool limits_of(R& record) {
  bool changed = false;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          auto& member = record.*(fd.member);
          changed = limit_value<Tell>(fd, member) || changed;
          if (fd.load_hook == nullptr) return;
          if constexpr (Tell) {
            const auto before = member;
            fd.load_hook(member);
            changed = changed || !(member == before);
          } else {
            fd.load_hook(member);
          }
        };
        (one(f), ...);
      },
      RecordSpec<R>::fields);
  return changed;
}

}  // namespace load_limits_detail

// Applies the declared load limits of R's fields (and of nested records) in place.
template <class R>
void apply_load_limits(R& record) {
  (void)load_limits_detail::limits_of<false>(record);
}

template <class R>
bool apply_load_limits_telling(R& record) {
  return load_limits_detail::limits_of<true>(record);
}

}  // namespace kelvo::kit
