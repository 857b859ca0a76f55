// Declaring a record: its name, and its fields in order.
//
// Every JSON record of the system is a plain struct plus one RecordSpec
// specialisation that lists its fields in their JSON order. The struct's default
// member values are the reading defaults: a key absent on reading leaves the member
// as it was default-initialised.
//
//   struct LinkedAssetInfo {
//     std::string path;
//     std::optional<std::string> hash;
//   };
//   template <> struct kit::RecordSpec<LinkedAssetInfo> {
//     static constexpr std::string_view name = "LinkedAssetInfo";
//     static constexpr auto fields = std::tuple{
//         kit::field("path", &LinkedAssetInfo::path).required(),
//         kit::field("hash", &LinkedAssetInfo::hash).when_present(),
//     };
//   };
//
// Types a field may have: std::string, bool, uint8_t/uint32_t/uint64_t, int32_t/int64_t,
// double, std::optional<T> (or its out-of-line form kit::OptionalBox<T>, optional_box.h),
// std::vector<T>, std::map<std::string, T> (a JSON object of its entries), nlohmann::json
// (a free value), another record, or an enum with an EnumSpec. The readers and writers
// are in record_io.h.
//
// A field made with `inlined` holds another record whose fields are read and written
// as the outer record's own, in its place: no key of its own, its keys (and their
// alternative keys, Written conditions and presences) among the outer ones, in the
// positional form its values among the outer values. It groups members of a record
// without changing the JSON form:
//   kit::inlined(&AppPreferences::live_guard),
//
// A field may also declare the limits that a file's loader applies after reading
// (cut_to, blank_becomes_absent, keep_first, keep_last, on_load); they take effect only
// through kit::apply_load_limits (load_limits.h), never while reading.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

namespace kelvo::kit {

// When a writer emits a field's key.
enum class Written : uint8_t {
  always,          // always present; an absent optional is written as null
  when_present,    // an absent optional leaves the key out
  when_not_empty,  // an empty string or list (or absent optional) leaves the key out
  when_nonzero,    // 0 or false (or absent optional) leaves the key out
};

// What reading does when a field's key is absent.
enum class Presence : uint8_t {
  defaulted,  // keeps the struct's default value (object and positional forms)
  required,   // fails with "missing field `key`" (object form) or invalid length
  optional,   // absent in the object form; must be given (maybe null) in the positional form
};

template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;

  std::string_view key;
  M R::*member;
  std::string_view alt_key{};  // a second key read into the same field
  Written written = Written::always;
  Presence presence = Presence::defaulted;
  bool nullable = false;  // JSON null is accepted and keeps the default
  // Load limits (load_limits.h).
  size_t cut_bytes = 0;          // strings (each string of a list) cut to this many bytes; 0: none
  bool blank_absent = false;     // an optional string blank after its cut becomes absent
  size_t max_items = 0;          // a list keeps at most this many entries; 0: no bound
  bool keep_newest = false;      // ...dropping from its front rather than from its back
  void (*load_hook)(M&) = nullptr;  // runs last, on the member as a whole
  bool inlined = false;  // a record whose fields stand in this one's place (see above)

  constexpr Field required() const { return with([](Field& f) { f.presence = Presence::required; }); }
  constexpr Field optional() const { return with([](Field& f) { f.presence = Presence::optional; }); }
  constexpr Field when_present() const { return with([](Field& f) { f.written = Written::when_present; }); }
  constexpr Field when_not_empty() const {
    return with([](Field& f) { f.written = Written::when_not_empty; });
  }
  constexpr Field when_nonzero() const { return with([](Field& f) { f.written = Written::when_nonzero; }); }
  constexpr Field also_read_as(std::string_view alt) const {
    return with([alt](Field& f) { f.alt_key = alt; });
  }
  constexpr Field null_reads_default() const { return with([](Field& f) { f.nullable = true; }); }
  constexpr Field cut_to(size_t bytes) const { return with([bytes](Field& f) { f.cut_bytes = bytes; }); }
  constexpr Field blank_becomes_absent() const { return with([](Field& f) { f.blank_absent = true; }); }
  constexpr Field keep_first(size_t n) const {
    return with([n](Field& f) {
      f.max_items = n;
      f.keep_newest = false;
    });
  }
  constexpr Field keep_last(size_t n) const {
    return with([n](Field& f) {
      f.max_items = n;
      f.keep_newest = true;
    });
  }
  constexpr Field on_load(void (*hook)(M&)) const { return with([hook](Field& f) { f.load_hook = hook; }); }

 private:
  template <class F>
  constexpr Field with(F change) const {
    Field copy = *this;
    change(copy);
    return copy;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member};
}

// A record member read and written inline (see above); it has no key of its own.
template <class R, class M>
constexpr Field<R, M> inlined(M R::*member) {
  Field<R, M> f{std::string_view{}, member};
  f.inlined = true;
  return f;
}

// Specialise for every record: `name` (used in failure messages) and `fields`.
template <class R>
struct RecordSpec;

// Specialise for every enum read and written as a string:
//   static constexpr std::string_view name = "ChunkingMode";
//   static constexpr std::array<std::pair<E, std::string_view>, N> values = {...};
template <class E>
struct EnumSpec;

}  // namespace kelvo::kit
