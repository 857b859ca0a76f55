// Result<T, E>: a value or an error, the way failures cross module boundaries.
//
// Errors are usually the system's snake_case error codes (E = std::string) or an
// IoError (see io_error.h). No exception ever leaves a module; a function that can
// fail returns a Result and the caller checks `ok()` before touching `value()`.
//
//   Result<int> parse(std::string_view s) {
//     if (s.empty()) return failure("invalid_input");
//     return 42;
//   }
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvo {

// The error side of a Result, built with `failure(e)`.
template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> failure(E&& error) {
  return {std::forward<E>(error)};
}
inline Failure<std::string> failure(const char* code) { return {std::string(code)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Failure<U> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // The value, or `fallback` when this holds an error.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback));
  }

  // The error as a Failure, for passing it on unchanged: `return r.take_failure();`
  Failure<E> take_failure() && { return {std::move(*this).error()}; }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Failure<U> f) : error_(std::move(f.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }
  Failure<E> take_failure() && { return {std::move(*error_)}; }

 private:
  std::optional<E> error_;
};

// Success or an error code.
using Status = Result<void, std::string>;

}  // namespace kelvo
