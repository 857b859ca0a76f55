// What a record costs in memory while it is kept: the bytes of the value itself and of
// everything it owns on the heap, found by walking its declared fields (fields.h).
//
// An estimate for the caches' byte bounds, not an allocator's count: each heap block is
// its requested size plus kHeapBlockOverhead (the allocator's header and rounding);
// strings within the small-string buffer own nothing; a map's node is its value plus
// kMapNodeOverhead; a record's members that are not among its fields are not seen. Shared values (an OptionalBox's copies, a shared_ptr's target) are
// counted in every holder, so a sum over copies is an upper bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/front_vector.h"
#include "base/json.h"
#include "base/record_kit/fields.h"
#include "base/record_kit/optional_box.h"

namespace kelvo::kit {

inline constexpr size_t kHeapBlockOverhead = 16;
inline constexpr size_t kMapNodeOverhead = 32;  // a tree node's links and colour

template <class T>
size_t owned_bytes(const T& value);

// sizeof(value) plus what it owns on the heap.
template <class T>
size_t memory_bytes(const T& value) {
  return sizeof(T) + owned_bytes(value);
}

namespace record_memory_detail {

template <class X>
struct memory_is_optional : std::false_type {};
template <class X>
struct memory_is_optional<std::optional<X>> : std::true_type {};
template <class X>
struct memory_is_box : std::false_type {};
template <class X>
struct memory_is_box<OptionalBox<X>> : std::true_type {};
template <class X>
struct memory_is_vector : std::false_type {};
template <class X, class A>
struct memory_is_vector<std::vector<X, A>> : std::true_type {};
template <class X>
struct memory_is_vector<FrontVector<X>> : std::true_type {};
template <class X>
struct memory_is_map : std::false_type {};
template <class K, class V, class C, class A>
struct memory_is_map<std::map<K, V, C, A>> : std::true_type {};
template <class X>
struct memory_is_unordered_map : std::false_type {};
template <class K, class V, class H, class E, class A>
struct memory_is_unordered_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class X>
struct memory_is_shared : std::false_type {};
template <class X>
struct memory_is_shared<std::shared_ptr<X>> : std::true_type {};

template <class T>
concept MemoryRecord = requires { RecordSpec<T>::fields; };

inline size_t string_bytes(const std::string& s) {
  // The small-string buffer lives inside the string itself.
  return s.capacity() > 15 ? s.capacity() + 1 + kHeapBlockOverhead : 0;
}

// An object's key is counted as a string of its length made afresh would be (its
// bytes beyond the small-string buffer, with no spare capacity), whatever capacity
// the key itself was given.
inline size_t json_key_bytes(const std::string& key) {
  return key.size() > 15 ? key.size() + 1 + kHeapBlockOverhead : 0;
}

inline size_t json_bytes(const nlohmann::json& j) {
  size_t bytes = 0;
  if (j.is_string()) {
    bytes += sizeof(std::string) + kHeapBlockOverhead + string_bytes(j.get_ref<const std::string&>());
  } else if (j.is_array()) {
    bytes += sizeof(nlohmann::json::array_t) + kHeapBlockOverhead + kHeapBlockOverhead;
    for (const auto& item : j.get_ref<const nlohmann::json::array_t&>()) {
      bytes += sizeof(nlohmann::json) + json_bytes(item);
    }
  } else if (j.is_object()) {
    bytes += sizeof(nlohmann::json::object_t) + kHeapBlockOverhead;
    // The members where they lie: no key copied to be measured.
    for (const auto& [key, item] : j.get_ref<const nlohmann::json::object_t&>()) {
      bytes += sizeof(std::string) + sizeof(nlohmann::json) + kMapNodeOverhead + kHeapBlockOverhead;
      bytes += json_key_bytes(key) + json_bytes(item);
    }
  } else if (j.is_binary()) {
    bytes += sizeof(nlohmann::json::binary_t) + kHeapBlockOverhead + j.get_binary().size() + kHeapBlockOverhead;
  }
  return bytes;
}

}  // namespace record_memory_detail

// The heap block of a vector's elements (what owned_bytes counts for the vector beside
// what its elements own).
template <class V>
size_t vector_block_bytes(const V& value) {
  return value.capacity() == 0 ? 0 : value.capacity() * sizeof(typename V::value_type) + kHeapBlockOverhead;
}

template <class T>
size_t owned_bytes(const T& value) {
  namespace d = record_memory_detail;
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_arithmetic_v<V> || std::is_enum_v<V>) {
    return 0;
  } else if constexpr (std::is_same_v<V, std::string>) {
    return d::string_bytes(value);
  } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
    return d::string_bytes(value.native());
  } else if constexpr (std::is_same_v<V, nlohmann::json>) {
    return d::json_bytes(value);
  } else if constexpr (d::memory_is_optional<V>::value) {
    return value.has_value() ? owned_bytes(*value) : 0;
  } else if constexpr (d::memory_is_box<V>::value) {
    // A value shared by copies of a record is counted once and remembered with it.
    return value.has_value()
               ? value.held_bytes([](const auto& held) { return memory_bytes(held); }) + kHeapBlockOverhead
               : 0;
  } else if constexpr (d::memory_is_shared<V>::value) {
    return value ? memory_bytes(*value) + kHeapBlockOverhead : 0;
  } else if constexpr (d::memory_is_vector<V>::value) {
    size_t bytes = vector_block_bytes(value);
    for (const auto& item : value) bytes += owned_bytes(item);
    return bytes;
  } else if constexpr (d::memory_is_map<V>::value || d::memory_is_unordered_map<V>::value) {
    size_t bytes = 0;
    if constexpr (d::memory_is_unordered_map<V>::value) {
      bytes += value.bucket_count() * sizeof(void*) + kHeapBlockOverhead;
    }
    for (const auto& [key, item] : value) {
      bytes += sizeof(typename V::value_type) + kMapNodeOverhead + kHeapBlockOverhead;
      bytes += owned_bytes(key) + owned_bytes(item);
    }
    return bytes;
  } else if constexpr (d::MemoryRecord<V>) {
    size_t bytes = 0;
    std::apply([&](const auto&... field) { ((bytes += owned_bytes(value.*(field.member))), ...); },
               RecordSpec<V>::fields);
    return bytes;
  } else {
    static_assert(sizeof(V) == 0, "owned_bytes: a member type the record kit does not declare");
    return 0;
  }
}

}  // namespace kelvo::kit
