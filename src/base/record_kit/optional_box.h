// OptionalBox<T>: an optional value held out of line, one pointer wide.
//
// For members that are usually absent in records kept by the ten thousand (a
// version's summary, its fonts, its storage): std::optional<T> costs sizeof(T) and
// more in every record, a box costs 8 bytes and allocates only when it holds a value.
//
// It behaves as std::optional<T> does for the code that uses such a member:
// has_value, operator bool, *, ->, value, value_or, reset, emplace, swap; assignment
// from T (or anything T is made from), from std::optional<T> and from std::nullopt;
// == and != with another box, a std::optional<T>, std::nullopt and a value; and an
// implicit conversion to std::optional<T>. Copies copy the value. One difference: a
// box moved from is empty (a std::optional moved from still holds a moved-from value).
// The record kit reads, writes and limits a box as it does a std::optional (record_io.h).
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelvo::kit {

template <class T>
class OptionalBox;

namespace optional_box_detail {
template <class X>
struct is_box_or_optional : std::false_type {};
template <class X>
struct is_box_or_optional<OptionalBox<X>> : std::true_type {};
template <class X>
struct is_box_or_optional<std::optional<X>> : std::true_type {};

// A type a box's value is made from (as std::optional's converting members take).
template <class T, class U>
concept ValueSource = std::is_constructible_v<T, U> &&
                      !is_box_or_optional<std::remove_cvref_t<U>>::value &&
                      !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                      !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>;

// A type a held value is compared with.
template <class T, class U>
concept Comparand = !is_box_or_optional<U>::value && !std::is_same_v<U, std::nullopt_t> &&
                    requires(const T& t, const U& u) {
                      { t == u } -> std::convertible_to<bool>;
                    };
}  // namespace optional_box_detail

template <class T>
class OptionalBox {
 public:
  using value_type = T;

  constexpr OptionalBox() noexcept = default;
  constexpr OptionalBox(std::nullopt_t) noexcept {}
  OptionalBox(const OptionalBox& other) : value_(other.value_ ? new T(*other.value_) : nullptr) {}
  OptionalBox(OptionalBox&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  OptionalBox(const std::optional<T>& other) : value_(other ? new T(*other) : nullptr) {}
  OptionalBox(std::optional<T>&& other) : value_(other ? new T(std::move(*other)) : nullptr) {}
  template <class U = T>
    requires optional_box_detail::ValueSource<T, U>
  explicit(!std::is_convertible_v<U, T>) OptionalBox(U&& value) : value_(new T(std::forward<U>(value))) {}
  template <class... Args>
  explicit OptionalBox(std::in_place_t, Args&&... args) : value_(new T(std::forward<Args>(args)...)) {}
  ~OptionalBox() { delete value_; }

  OptionalBox& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  OptionalBox& operator=(const OptionalBox& other) {
    if (this != &other) assign_from(other.value_);
    return *this;
  }
  OptionalBox& operator=(OptionalBox&& other) noexcept {
    if (this != &other) {
      delete value_;
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  OptionalBox& operator=(const std::optional<T>& other) {
    assign_from(other ? &*other : nullptr);
    return *this;
  }
  OptionalBox& operator=(std::optional<T>&& other) {
    if (!other) {
      reset();
    } else if (value_ != nullptr) {
      *value_ = std::move(*other);
    } else {
      value_ = new T(std::move(*other));
    }
    return *this;
  }
  template <class U = T>
    requires optional_box_detail::ValueSource<T, U> && std::is_assignable_v<T&, U>
  OptionalBox& operator=(U&& value) {
    if (value_ != nullptr) {
      *value_ = std::forward<U>(value);
    } else {
      value_ = new T(std::forward<U>(value));
    }
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    reset();
    value_ = new T(std::forward<Args>(args)...);
    return *value_;
  }
  void reset() noexcept {
    delete value_;
    value_ = nullptr;
  }
  void swap(OptionalBox& other) noexcept { std::swap(value_, other.value_); }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return value_ != nullptr; }

  T& operator*() & noexcept { return *value_; }
  const T& operator*() const& noexcept { return *value_; }
  T&& operator*() && noexcept { return std::move(*value_); }
  T* operator->() noexcept { return value_; }
  const T* operator->() const noexcept { return value_; }

  T& value() & { return *checked(); }
  const T& value() const& { return *checked(); }
  T&& value() && { return std::move(*checked()); }
  template <class U>
  T value_or(U&& fallback) const& {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return value_ ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
  }

  operator std::optional<T>() const& { return value_ ? std::optional<T>(*value_) : std::nullopt; }
  operator std::optional<T>() && { return value_ ? std::optional<T>(std::move(*value_)) : std::nullopt; }

  friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
  }
  friend bool operator==(const OptionalBox& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
  }
  friend bool operator==(const OptionalBox& a, std::nullopt_t) noexcept { return !a.has_value(); }
  template <class U>
    requires optional_box_detail::Comparand<T, U>
  friend bool operator==(const OptionalBox& a, const U& b) {
    return a.has_value() && *a == b;
  }

 private:
  T* checked() const {
    if (value_ == nullptr) throw std::bad_optional_access();
    return value_;
  }
  void assign_from(const T* source) {
    if (source == nullptr) {
      reset();
    } else if (value_ != nullptr) {
      *value_ = *source;
    } else {
      value_ = new T(*source);
    }
  }

  T* value_ = nullptr;
};

template <class T>
void swap(OptionalBox<T>& a, OptionalBox<T>& b) noexcept {
  a.swap(b);
}

}  // namespace kelvo::kit
