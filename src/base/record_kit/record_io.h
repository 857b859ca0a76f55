// Reading and writing declared records (see fields.h) as JSON.
//
// Include this only in .cc files: it carries the templates that turn a RecordSpec
// into its reader and writers.
//
// Writing follows the declared key order and each field's Written condition, in the
// pretty or the compact form (json_writer.h). A std::map with std::string keys is a
// JSON object whose members are its entries, written in the map's order; its keys may
// hold any bytes (U+0000 included, written as \u0000 and read back as that byte).
// Reading is strict:
//  - a record is a JSON object, or a JSON array of its values in field order;
//  - keys match exactly (after escapes); unrecognised keys are skipped whatever they
//    hold; a field met twice, also under its alternative key, also after a null,
//    fails with "duplicate field `k`";
//  - wrong JSON types fail ("invalid type: F, expected E"); integers must be whole,
//    non-negative for unsigned types and within range ("invalid value: ...");
//  - null only for optional (or null_reads_default) fields;
//  - the first required field absent, in field order, fails with "missing field `k`";
//  - from text: nothing but white space after the root, no byte-order mark, at most
//    127 levels of nesting; messages end in " at line L column C".
//
// A tolerant read (read_json_text_tolerant, read_json_value_tolerant) applies the same
// rules field by field: a field whose value breaks one of them (a wrong type, a number
// out of its type's range, an unknown enum name, null where none is allowed, a nested
// record that fails as a whole) keeps the value it has when its key is absent, and
// its key is noted (field_faults.h); a key met twice keeps its first value and is
// noted. Nested records, also inside lists and optionals, are read the same way. What
// is not one defaultable field's fault still fails the whole read (or the nested
// record it is in): text that is not JSON (a bad value is skipped, so its grammar is
// checked), a root of another kind, a required field absent or not reading.
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/front_vector.h"
#include "base/json.h"

#include "base/record_kit/field_faults.h"
#include "base/record_kit/fields.h"
#include "base/record_kit/json_writer.h"
#include "base/record_kit/optional_box.h"
#include "base/record_kit/read_error.h"
#include "base/record_kit/text_source.h"
#include "base/record_kit/value_source.h"
#include "base/result.h"

namespace kelvo::kit {

template <class T>
concept DeclaredRecord = requires {
  RecordSpec<T>::name;
  RecordSpec<T>::fields;
};

template <class T>
concept DeclaredEnum = std::is_enum_v<T> && requires {
  EnumSpec<T>::name;
  EnumSpec<T>::values;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
// A box (optional_box.h) is read, written and limited as the optional it stands for.
template <class T>
struct is_optional<OptionalBox<T>> : std::true_type {};
template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<OptionalBox<T>> : std::true_type {};

// A value shared read-only with its other holders (a kept view answered without a
// copy): written as the value it points to (null when empty), read into a value of
// its own.
template <class T>
struct is_shared_value : std::false_type {};
template <class T>
struct is_shared_value<std::shared_ptr<const T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
// A FrontVector (front_vector.h) is read, written and limited as the list it holds.
template <class T>
struct is_vector<FrontVector<T>> : std::true_type {};

// A map from texts to values: a JSON object of its entries.
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

// --- what a failure says was expected -------------------------------------------------

template <class T>
std::string expected_name() {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (is_optional<T>::value) return expected_name<typename T::value_type>();
  else if constexpr (is_shared_value<T>::value) return expected_name<typename T::element_type>();
  else if constexpr (is_vector<T>::value) return "a sequence";
  else if constexpr (is_string_map<T>::value) return "a map";
  else if constexpr (DeclaredRecord<T>) return "struct " + std::string(RecordSpec<T>::name);
  else if constexpr (DeclaredEnum<T>) return "enum " + std::string(EnumSpec<T>::name);
  else return "any valid JSON value";
}

// --- emptiness and zero, for the Written conditions --------------------------------------

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (is_optional<T>::value) return !v.has_value() || is_empty_value(*v);
  else if constexpr (std::is_same_v<T, std::string> || is_vector<T>::value || is_string_map<T>::value)
    return v.empty();
  else return false;
}

template <class T>
bool is_zero_value(const T& v) {
  if constexpr (is_optional<T>::value) return !v.has_value() || is_zero_value(*v);
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else return false;
}

// --- writing ---------------------------------------------------------------------------

template <class T>
void write_value(JsonWriter& w, const T& v);

// A value that writes itself (a view written with texts it keeps): `v.write_json(w)`.
// Only written: a record holding one cannot be read.
template <class T>
concept WritesItself = requires(const T& v, JsonWriter& w) { v.write_json(w); };

template <class R>
void write_members(JsonWriter& w, const R& rec);

// The members of `rec` in field order, without the braces; an inlined record's
// members in its place. `write_own(w, member_value)` may write a member's value
// itself (true when it did).
template <class R, class Own>
void write_members_with(JsonWriter& w, const R& rec, const Own& write_own) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& v = rec.*(fd.member);
          if constexpr (DeclaredRecord<std::decay_t<decltype(v)>>) {
            if (fd.inlined) {
              write_members(w, v);
              return;
            }
          }
          switch (fd.written) {
            case Written::always: break;
            case Written::when_present:
              if constexpr (is_optional<std::decay_t<decltype(v)>>::value) {
                if (!v.has_value()) return;
              }
              break;
            case Written::when_not_empty:
              if (is_empty_value(v)) return;
              break;
            case Written::when_nonzero:
              if (is_zero_value(v)) return;
              break;
          }
          w.key(fd.key);
          if (!write_own(w, v)) write_value(w, v);
        };
        (one(f), ...);
      },
      RecordSpec<R>::fields);
}

template <class R>
void write_members(JsonWriter& w, const R& rec) {
  write_members_with(w, rec, [](JsonWriter&, const auto&) { return false; });
}

// `rec` as write_record writes it, the value of its member `member` written by
// `write_it(w)` instead.
template <class R, class M, class F>
void write_record_with(JsonWriter& w, const R& rec, M R::*member, const F& write_it) {
  const M* own = &(rec.*member);
  w.begin_object();
  write_members_with(w, rec, [&](JsonWriter& out, const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, M>) {
      if (&v == own) {
        write_it(out);
        return true;
      }
    }
    return false;
  });
  w.end_object();
}

template <class R>
void write_record(JsonWriter& w, const R& rec) {
  w.begin_object();
  write_members(w, rec);
  w.end_object();
}

template <class T>
void write_value(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) w.string(v);
  else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) w.uint(v);
  else if constexpr (std::is_integral_v<T>) w.integer(v);
  else if constexpr (std::is_floating_point_v<T>) w.number(v);
  else if constexpr (std::is_same_v<T, nlohmann::json>) w.value(v);
  else if constexpr (is_optional<T>::value) {
    if (v.has_value()) write_value(w, *v);
    else w.null();
  } else if constexpr (is_shared_value<T>::value) {
    if (v) write_value(w, *v);
    else w.null();
  } else if constexpr (WritesItself<T>) {
    v.write_json(w);
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else if constexpr (is_string_map<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  } else if constexpr (DeclaredEnum<T>) {
    for (const auto& [value, text] : EnumSpec<T>::values) {
      if (value == v) {
        w.string(text);
        return;
      }
    }
    w.null();
  } else {
    static_assert(DeclaredRecord<T>, "a field's type needs a RecordSpec or EnumSpec");
    write_record(w, v);
  }
}

// --- reading ---------------------------------------------------------------------------

template <class Src, class T>
void read_value(Src& src, T& out);

namespace load_limits_detail {
// Limits a record just read into a list, when the source limits them as it reads
// (load_limits.h, included at the end of this header).
template <class R>
void limit_record_read_into_list(R& record);
}  // namespace load_limits_detail

// The keys a record is read under: its fields in order, an inlined record's keys in
// its place. Each comes with the reader of its value into the outer record.
template <class Src, class R>
struct KeyEntry {
  std::string_view key;
  std::string_view alt_key;
  Presence presence = Presence::defaulted;
  void (*read)(Src&, R&) = nullptr;
};

template <class R, size_t I>
constexpr bool field_is_inlined() {
  constexpr const auto& fd = std::get<I>(RecordSpec<R>::fields);
  using M = typename std::decay_t<decltype(fd)>::member_type;
  if constexpr (DeclaredRecord<M>) return fd.inlined;
  else return false;
}

template <class R>
constexpr size_t key_count();

template <class R, size_t I>
constexpr size_t keys_of_field() {
  if constexpr (field_is_inlined<R, I>()) {
    return key_count<typename std::tuple_element_t<I, std::decay_t<decltype(RecordSpec<R>::fields)>>::member_type>();
  } else {
    return 1;
  }
}

template <class R>
constexpr size_t key_count() {
  constexpr size_t N = std::tuple_size_v<std::decay_t<decltype(RecordSpec<R>::fields)>>;
  return []<size_t... I>(std::index_sequence<I...>) {
    return (size_t{0} + ... + keys_of_field<R, I>());
  }(std::make_index_sequence<N>{});
}

template <class Src, class R>
constexpr std::array<KeyEntry<Src, R>, key_count<R>()> key_entries();

// In a tolerant read: reads the value of field `key` into `member` with `read`. When
// it does not read, `member` gets back the value it had, the value is skipped and the
// field noted (not the fields noted inside it: the whole value is dropped); a
// required field (no default to keep) fails its record instead. A value that cannot
// even be skipped fails the whole read.
template <class Src, class M, class Read>
void read_tolerantly(Src& s, FieldFaults& faults, std::string_view key, bool required, M& member,
                     const Read& read) {
  const auto mark = s.mark();
  const size_t depth = faults.path.size();
  const size_t noted = faults.keys.size();
  faults.path.emplace_back(key);
  M before = member;
  try {
    read();
  } catch (ReadError&) {
    if (required) throw;
    s.rewind(mark);
    s.skip_value();
    member = std::move(before);
    faults.keys.resize(noted);
    faults.path.resize(depth + 1);
    faults.note_current();
  }
  faults.path.resize(depth);
}

template <class Src, class R, size_t I>
void read_field(Src& s, R& r) {
  const auto& fd = std::get<I>(RecordSpec<R>::fields);
  auto& member = r.*(fd.member);
  auto read = [&] {
    if (fd.nullable && s.try_null()) return;
    read_value(s, member);
  };
  if (FieldFaults* faults = s.field_faults()) {
    read_tolerantly(s, *faults, fd.key, fd.presence == Presence::required, member, read);
  } else {
    read();
  }
}

// Reads the J-th key of the record inlined as field I.
template <class Src, class R, size_t I, size_t J>
void read_inlined_field(Src& s, R& r) {
  constexpr const auto& fd = std::get<I>(RecordSpec<R>::fields);
  using M = typename std::decay_t<decltype(fd)>::member_type;
  static constexpr auto inner = key_entries<Src, M>();
  inner[J].read(s, r.*(fd.member));
}

template <class Src, class R, size_t I, class Out>
constexpr void add_key_entries(Out& out, size_t& n) {
  constexpr const auto& fd = std::get<I>(RecordSpec<R>::fields);
  if constexpr (field_is_inlined<R, I>()) {
    using M = typename std::decay_t<decltype(fd)>::member_type;
    constexpr auto inner = key_entries<Src, M>();
    [&]<size_t... J>(std::index_sequence<J...>) {
      ((out[n++] = KeyEntry<Src, R>{inner[J].key, inner[J].alt_key, inner[J].presence,
                                     &read_inlined_field<Src, R, I, J>}),
       ...);
    }(std::make_index_sequence<inner.size()>{});
  } else {
    out[n++] = KeyEntry<Src, R>{fd.key, fd.alt_key, fd.presence, &read_field<Src, R, I>};
  }
}

template <class Src, class R>
constexpr std::array<KeyEntry<Src, R>, key_count<R>()> key_entries() {
  constexpr size_t N = std::tuple_size_v<std::decay_t<decltype(RecordSpec<R>::fields)>>;
  std::array<KeyEntry<Src, R>, key_count<R>()> out{};
  size_t n = 0;
  [&]<size_t... I>(std::index_sequence<I...>) { (add_key_entries<Src, R, I>(out, n), ...); }(
      std::make_index_sequence<N>{});
  return out;
}

template <class Src, class R>
void read_record_object(Src& src, R& out) {
  static constexpr auto entries = key_entries<Src, R>();
  constexpr size_t N = entries.size();
  static constexpr bool any_alt = [] {
    for (const auto& e : entries) {
      if (!e.alt_key.empty()) return true;
    }
    return false;
  }();

  // Whether no two keys (alternative keys included) are the same text: then the key
  // read matches at most one entry, wherever the search for it starts.
  static constexpr bool distinct_keys = [] {
    std::array<std::string_view, 2 * N> all{};
    size_t n = 0;
    for (const auto& e : entries) {
      all[n++] = e.key;
      if (!e.alt_key.empty()) all[n++] = e.alt_key;
    }
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (all[i] == all[j]) return false;
      }
    }
    return true;
  }();
  const auto matches = [&](size_t i, std::string_view key) {
    return entries[i].key == key || (any_alt && !entries[i].alt_key.empty() && entries[i].alt_key == key);
  };

  src.begin_object();
  std::bitset<N == 0 ? 1 : N> seen;
  bool first = true;
  std::string_view key;
  size_t hint = 0;
  while (src.next_key(first, key)) {
    // Keys usually come in field order: try the one after the last match first.
    size_t idx = N;
    if (hint < N && entries[hint].key == key) {
      idx = hint;
    } else if constexpr (distinct_keys) {
      // Fields left out of the text leave gaps: the search goes on from the hint,
      // round to it again.
      for (size_t n = 0, i = hint; n < N; ++n, ++i) {
        if (i >= N) i -= N;
        if (matches(i, key)) {
          idx = i;
          break;
        }
      }
    } else {
      for (size_t i = 0; i < N; ++i) {
        if (matches(i, key)) {
          idx = i;
          break;
        }
      }
    }
    if (idx == N) {
      src.enter_value();
      src.skip_value();
      continue;
    }
    if (seen[idx]) {
      FieldFaults* faults = src.field_faults();
      if (faults == nullptr) src.fail(duplicate_field(entries[idx].key));
      // Tolerant: the first value stays, the repeat is skipped.
      src.enter_value();
      src.skip_value();
      faults->path.emplace_back(entries[idx].key);
      faults->note_current();
      faults->path.pop_back();
      continue;
    }
    seen[idx] = true;
    hint = idx + 1;
    src.enter_value();
    entries[idx].read(src, out);
  }
  // The required entries, in field order: the first one absent is named.
  static constexpr size_t required_count = [] {
    size_t n = 0;
    for (const auto& e : entries) n += e.presence == Presence::required ? 1 : 0;
    return n;
  }();
  static constexpr auto required = [] {
    std::array<size_t, required_count> out{};
    size_t n = 0;
    for (size_t i = 0; i < N; ++i) {
      if (entries[i].presence == Presence::required) out[n++] = i;
    }
    return out;
  }();
  for (const size_t i : required) {
    if (!seen[i]) src.fail(missing_field(entries[i].key));
  }
}

template <class Src, class R>
void read_record_positional(Src& src, R& out) {
  static constexpr auto entries = key_entries<Src, R>();
  constexpr size_t N = entries.size();
  src.begin_array();
  bool first = true;
  for (size_t i = 0; i < N; ++i) {
    if (!src.next_element(first)) {
      for (size_t k = i; k < N; ++k) {
        if (entries[k].presence != Presence::defaulted) {
          src.fail(invalid_length(k, struct_with_elements(RecordSpec<R>::name, N)));
        }
      }
      return;
    }
    entries[i].read(src, out);
  }
  src.finish_positional(first, N);
}

template <class Src, class R>
void read_record(Src& src, R& out) {
  switch (src.peek()) {
    case Kind::object: read_record_object(src, out); return;
    case Kind::array: read_record_positional(src, out); return;
    default: src.fail_type(expected_name<R>());
  }
}

template <class Src, class T>
void read_value(Src& src, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    src.read_string(out, "a string");
  } else if constexpr (std::is_same_v<T, bool>) {
    out = src.read_bool("a boolean");
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out = static_cast<T>(src.read_unsigned(std::numeric_limits<T>::max(), expected_name<T>()));
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<T>(src.read_signed(std::numeric_limits<T>::min(),
                                         std::numeric_limits<T>::max(), expected_name<T>()));
  } else if constexpr (std::is_floating_point_v<T>) {
    out = src.read_double("f64");
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    src.read_free(out);
  } else if constexpr (is_optional<T>::value) {
    if (src.try_null()) {
      out.reset();
    } else if constexpr (is_box<T>::value) {
      out.emplace_made_with([&](typename T::value_type& value) { read_value(src, value); });
    } else {
      out.emplace();
      read_value(src, *out);
    }
  } else if constexpr (is_shared_value<T>::value) {
    if (src.try_null()) {
      out.reset();
    } else {
      auto own = std::make_shared<std::remove_const_t<typename T::element_type>>();
      read_value(src, *own);
      out = std::move(own);
    }
  } else if constexpr (is_vector<T>::value) {
    if (src.peek() != Kind::array) src.fail_type("a sequence");
    src.begin_array();
    out.clear();
    bool first = true;
    FieldFaults* faults = src.field_faults();
    // The load limits reach the records of a list only as a field's value (or a map's):
    // those of lists, optionals and maps inside a list are left as read.
    [[maybe_unused]] bool limiting = false;
    if constexpr (std::is_same_v<Src, TextSource> && !DeclaredRecord<typename T::value_type>) {
      limiting = src.limits_list_records();
      src.limit_list_records_as_read(false);
    }
    while (src.next_element(first)) {
      out.emplace_back();
      if (faults != nullptr) faults->path.push_back("[" + std::to_string(out.size() - 1) + "]");
      read_value(src, out.back());
      if constexpr (std::is_same_v<Src, TextSource> && DeclaredRecord<typename T::value_type>) {
        if (src.limits_list_records()) load_limits_detail::limit_record_read_into_list(out.back());
      }
      if (faults != nullptr) faults->path.pop_back();
    }
    if constexpr (std::is_same_v<Src, TextSource> && !DeclaredRecord<typename T::value_type>) {
      src.limit_list_records_as_read(limiting);
    }
  } else if constexpr (is_string_map<T>::value) {
    if (src.peek() != Kind::object) src.fail_type("a map");
    src.begin_object();
    out.clear();
    bool first = true;
    std::string_view key;
    FieldFaults* faults = src.field_faults();
    while (src.next_key(first, key)) {
      // The key's text may live in the reader's scratch, which the value's own keys reuse.
      std::string owned(key);
      src.enter_value();
      auto [at, fresh] = out.try_emplace(std::move(owned));
      if (!fresh) {
        if (faults == nullptr) src.fail(duplicate_map_key(at->first));
        src.skip_value();  // tolerant: the first value stays
        faults->path.push_back("[" + escaped_text(at->first) + "]");
        faults->note_current();
        faults->path.pop_back();
        continue;
      }
      if (faults != nullptr) faults->path.push_back("[" + escaped_text(at->first) + "]");
      read_value(src, at->second);
      if (faults != nullptr) faults->path.pop_back();
    }
  } else if constexpr (DeclaredEnum<T>) {
    std::string scratch;
    std::string_view text = src.read_string_view(scratch, expected_name<T>());
    for (const auto& [value, name] : EnumSpec<T>::values) {
      if (name == text) {
        out = value;
        return;
      }
    }
    static constexpr auto names = [] {
      std::array<std::string_view, EnumSpec<T>::values.size()> n{};
      for (size_t i = 0; i < n.size(); ++i) n[i] = EnumSpec<T>::values[i].second;
      return n;
    }();
    src.fail(unknown_variant(text, names));
  } else {
    static_assert(DeclaredRecord<T>, "a field's type needs a RecordSpec or EnumSpec");
    read_record(src, out);
  }
}

// --- entry points ------------------------------------------------------------------------

// Reads one value of type T that fills the whole text (white space may follow).
// The error is the reader's message with its position.
template <class T>
Result<T, std::string> read_json_text(std::string_view text) {
  try {
    TextSource src(text);
    T out{};
    read_value(src, out);
    src.finish();
    return out;
  } catch (ReadError& e) {
    return failure(std::move(e.message));
  }
}

// Reads like read_json_text into `out`, which the caller prepared: members the text
// does not name keep their values, and a sequence read into a member keeps the
// capacity reserved for it. On failure `out` holds a partial read.
template <class T>
Result<void, std::string> read_json_text_into(std::string_view text, T& out) {
  try {
    TextSource src(text);
    read_value(src, out);
    src.finish();
    return {};
  } catch (ReadError& e) {
    return failure(std::move(e.message));
  }
}

// Reads one value of type T from a parsed JSON value (command arguments).
template <class T>
Result<T, std::string> read_json_value(const nlohmann::json& value) {
  try {
    ValueSource src(value);
    T out{};
    read_value(src, out);
    return out;
  } catch (ReadError& e) {
    return failure(std::move(e.message));
  }
}

// A tolerant read's record, and the paths of the fields whose values it skipped (in
// reading order, each once): the fields left at their defaults, and the repeated keys.
// Only keys are kept, never the values that failed.
template <class T>
struct TolerantRead {
  T value;
  std::vector<std::string> skipped;
};

// Reads like read_json_text, tolerantly (see the top of this file): the error is what
// fails the whole read, with its position.
template <class T>
Result<TolerantRead<T>, std::string> read_json_text_tolerant(std::string_view text) {
  try {
    FieldFaults faults;
    TextSource src(text);
    src.collect_field_faults(&faults);
    TolerantRead<T> out{};
    read_value(src, out.value);
    src.finish();
    out.skipped = std::move(faults.keys);
    return out;
  } catch (ReadError& e) {
    return failure(std::move(e.message));
  }
}

// Reads like read_json_value, tolerantly.
template <class T>
Result<TolerantRead<T>, std::string> read_json_value_tolerant(const nlohmann::json& value) {
  try {
    FieldFaults faults;
    ValueSource src(value);
    src.collect_field_faults(&faults);
    TolerantRead<T> out{};
    read_value(src, out.value);
    out.skipped = std::move(faults.keys);
    return out;
  } catch (ReadError& e) {
    return failure(std::move(e.message));
  }
}

template <class T>
void append_json(std::string& out, const T& value, JsonStyle style) {
  JsonWriter w(out, style);
  write_value(w, value);
}

template <class T>
std::string to_json_pretty(const T& value) {
  std::string out;
  append_json(out, value, JsonStyle::pretty);
  return out;
}

template <class T>
std::string to_json_compact(const T& value) {
  std::string out;
  append_json(out, value, JsonStyle::compact);
  return out;
}

}  // namespace kelvo::kit

// The load limits, which the list reader above applies while a source limits as it
// reads (read_json_text_into_limited).
#include "base/record_kit/load_limits.h"
