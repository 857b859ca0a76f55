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
//
// read_json_text_into_limited reads and limits in one go: each record in a list is
// limited as soon as it is read, while its fields are still in the cache, and the
// rest after the read. Every value ends as apply_load_limits after the read leaves it:
// a record's limits depend on nothing outside it, and a list's bound keeps the same
// entries whether they were limited before or after.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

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

// Reads the record `out` like read_json_text_into (record_io.h) and applies the load
// limits as apply_load_limits after it would, each record of a list limited as it is
// read. On failure `out` holds a partial read, partly limited.
template <class T>
Result<void, std::string> read_json_text_into_limited(std::string_view text, T& out);
// The same, giving `read(out)` the record as read, its lists' records limited but not
// yet the rest (a list's bound among it): what a bound leaves out can be told there.
template <class T, class Read>
Result<void, std::string> read_json_text_into_limited(std::string_view text, T& out, Read&& read);

namespace load_limits_detail {

// With `ListsDone`, the records inside lists were limited already (as they were read)
// and are left as they are; everything else is limited.
template <bool Tell, bool ListsDone, class R>
bool limits_of(R& record);

// False only when limiting `v` surely leaves it as it is (a boxed value is then not
// taken for changing, which would stop the box sharing it with its copies); true for
// anything that may change, and for every kind it does not look into.
template <bool ListsDone, class Fd, class T>
bool limit_may_change(const Fd& fd, const T& v) {
  const auto too_long = [&](const std::string& text) { return fd.cut_bytes != 0 && text.size() > fd.cut_bytes; };
  if constexpr (std::is_same_v<T, std::string>) {
    return too_long(v) || (fd.blank_absent && trim_unicode_whitespace(v).empty());
  } else if constexpr (is_vector<T>::value) {
    if (fd.max_items != 0 && v.size() > fd.max_items) return true;
    if constexpr (std::is_same_v<typename T::value_type, std::string>) {
      for (const auto& e : v) {
        if (too_long(e)) return true;
      }
      return false;
    } else if constexpr (DeclaredRecord<typename T::value_type>) {
      return !ListsDone && !v.empty();
    } else {
      return false;  // the entries of such a list are not limited
    }
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, nlohmann::json>) {
    return false;
  } else {
    return true;
  }
}

// Limits `v`; whether it changed.
template <bool Tell, bool ListsDone, class Fd, class T>
bool limit_value(const Fd& fd, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (fd.cut_bytes == 0 || v.size() <= fd.cut_bytes) return false;
    v = truncate_utf8_to(v, fd.cut_bytes);
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (!v.has_value()) return false;
    if constexpr (is_box<T>::value) {
      if (!limit_may_change<ListsDone>(fd, std::as_const(v).value())) return false;
    }
    bool changed = limit_value<Tell, ListsDone>(fd, *v);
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
        changed = limit_value<Tell, ListsDone>(fd, e) || changed;
      } else if constexpr (DeclaredRecord<typename T::value_type> && !ListsDone) {
        changed = limits_of<Tell, ListsDone>(e) || changed;
      }
    }
    return changed;
  } else if constexpr (is_string_map<T>::value) {
    bool changed = false;
    for (auto& entry : v) changed = limit_value<Tell, ListsDone>(fd, entry.second) || changed;
    return changed;
  } else if constexpr (DeclaredRecord<T>) {
    return limits_of<Tell, ListsDone>(v);
  } else {
    return false;
  }
}

template <bool Tell, bool ListsDone, class R>
bool limits_of(R& record) {
  bool changed = false;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          auto& member = record.*(fd.member);
          changed = limit_value<Tell, ListsDone>(fd, member) || changed;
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

// Called by the list reader (record_io.h) for each record it read into a list while
// the source limits them: the records inside its own lists were limited as they were
// read.
template <class R>
void limit_record_read_into_list(R& record) {
  (void)limits_of<false, true>(record);
}

}  // namespace load_limits_detail

// Applies the declared load limits of R's fields (and of nested records) in place.
template <class R>
void apply_load_limits(R& record) {
  (void)load_limits_detail::limits_of<false, false>(record);
}

template <class R>
bool apply_load_limits_telling(R& record) {
  return load_limits_detail::limits_of<true, false>(record);
}

template <class T, class Read>
Result<void, std::string> read_json_text_into_limited(std::string_view text, T& out, Read&& read) {
  static_assert(DeclaredRecord<T>, "limits are declared by a record's fields");
  try {
    TextSource src(text);
    src.limit_list_records_as_read();
    read_value(src, out);
    src.finish();
  } catch (ReadError& e) {
    return failure(std::move(e.message));
  }
  read(std::as_const(out));
  (void)load_limits_detail::limits_of<false, true>(out);
  return {};
}

template <class T>
Result<void, std::string> read_json_text_into_limited(std::string_view text, T& out) {
  return read_json_text_into_limited(text, out, [](const T&) {});
}

}  // namespace kelvo::kit
