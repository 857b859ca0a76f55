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
// implicit conversion to std::optional<T>. Copies are values: a copy shares the held
// value until either side is changed (copies of a document's boxes, or one default
// value given to ten thousand records, allocate nothing), and a box from which a
// reference for changing was taken is copied at once. Copies may live on different
// threads. One difference: a box moved from is empty (a std::optional moved from still
// holds a moved-from value); and a reference taken from a box while it shares its
// value refers to the shared value: it does not see a later assignment to that box,
// and lasts as long as some holder of that value does.
// The record kit reads, writes and limits a box as it does a std::optional (record_io.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelvo::kit {

template <class T>
class OptionalBox;

// The facts a box may remember of its value while the value is shared unchanged
// (OptionalBox::held_meets). Each names one test of the value alone, the one every
// caller asking that fact passes.
enum class HeldFact : uint32_t {
  json_object_list_bounded,  // json_object_list_is_bounded (base/json_object_list.h)
  without_summary_labels,    // adapter_hint_summary_of gives none (history/versions/adapter_hint_summary.h)
  kCount,
};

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

// A type a held value is compared with (whether T == U is valid is left to the call:
// asking it here would make the question depend on this very operator).
template <class T, class U>
concept Comparand = !is_box_or_optional<U>::value && !std::is_same_v<U, std::nullopt_t>;
}  // namespace optional_box_detail

template <class T>
class OptionalBox {
 public:
  using value_type = T;

  constexpr OptionalBox() noexcept = default;
  constexpr OptionalBox(std::nullopt_t) noexcept {}
  OptionalBox(const OptionalBox& other) : node_(shared_or_copied(other.node_)) {}
  OptionalBox(OptionalBox&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  OptionalBox(const std::optional<T>& other) : node_(other ? new Node(*other) : nullptr) {}
  OptionalBox(std::optional<T>&& other) : node_(other ? new Node(std::move(*other)) : nullptr) {}
  template <class U = T>
    requires optional_box_detail::ValueSource<T, U>
  explicit(!std::is_convertible_v<U, T>) OptionalBox(U&& value) : node_(new Node(std::forward<U>(value))) {}
  template <class... Args>
  explicit OptionalBox(std::in_place_t, Args&&... args) : node_(new Node(std::forward<Args>(args)...)) {}
  ~OptionalBox() { release(node_); }

  OptionalBox& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  OptionalBox& operator=(const OptionalBox& other) {
    if (this == &other || node_ == other.node_) return *this;
    if (other.node_ == nullptr) {
      reset();
    } else if (owns_alone()) {
      // The facts go first: an assignment that throws may leave the value changed.
      node_->assigned_in_place();
      node_->value = other.node_->value;  // in place, as std::optional assigns
    } else {
      Node* fresh = shared_or_copied(other.node_);
      release(std::exchange(node_, fresh));
    }
    return *this;
  }
  OptionalBox& operator=(OptionalBox&& other) noexcept(std::is_nothrow_move_assignable_v<T>) {
    if (this == &other) return *this;
    if (owns_alone() && other.owns_alone()) {
      node_->assigned_in_place();  // first, as above
      node_->value = std::move(other.node_->value);  // in place, as std::optional assigns
      other.reset();
    } else {
      release(std::exchange(node_, std::exchange(other.node_, nullptr)));
    }
    return *this;
  }
  OptionalBox& operator=(const std::optional<T>& other) {
    if (other) {
      assign_value(*other);
    } else {
      reset();
    }
    return *this;
  }
  OptionalBox& operator=(std::optional<T>&& other) {
    if (other) {
      assign_value(std::move(*other));
    } else {
      reset();
    }
    return *this;
  }
  template <class U = T>
    requires optional_box_detail::ValueSource<T, U> && std::is_assignable_v<T&, U>
  OptionalBox& operator=(U&& value) {
    assign_value(std::forward<U>(value));
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    reset();
    node_ = new Node(std::forward<Args>(args)...);
    node_->hand_out();
    return node_->value;
  }
  // Holds a new value made by `make_with(value)` from a default one: the reference is
  // given to `make_with` alone, so the value stays shareable by later copies (a value
  // read into a box is copied by reference, not deeply, with the record holding it).
  template <class MakeWith>
  void emplace_made_with(MakeWith&& make_with) {
    reset();
    node_ = new Node();
    make_with(node_->value);
  }
  void reset() noexcept { release(std::exchange(node_, nullptr)); }

  // `count(value)` of the held value, which the box must hold. Counted once for a value
  // shared unchanged, and remembered with it: the copies of a record read count it
  // again without walking it (a memory count that depends on the value alone, such as
  // kit::memory_bytes). A value handed out for changing is counted at every call.
  template <class Count>
  size_t held_bytes(Count&& count) const {
    const uint32_t facts = node_->facts.load(std::memory_order_relaxed);
    if ((facts & kHandedOut) == 0 && (facts & kCountedMask) != 0) return (facts & kCountedMask) - 1;
    const size_t bytes = count(std::as_const(node_->value));
    if (bytes < kCountedMask - 1) node_->remember(kCountedMask, static_cast<uint32_t>(bytes + 1));
    return bytes;
  }
  // Whether `test(value)` holds of the held value, which the box must hold; `fact`
  // names the test. A test that held is remembered while the value is shared
  // unchanged, as held_bytes remembers its count: the copies of a record read ask it
  // again without walking the value. A value handed out for changing is tested at
  // every call, as is one the test did not hold of.
  template <class Test>
  bool held_meets(HeldFact fact, Test&& test) const {
    const uint32_t bit = fact_bit(fact);
    const uint32_t facts = node_->facts.load(std::memory_order_relaxed);
    if ((facts & (kHandedOut | bit)) == bit) return true;
    if (!test(std::as_const(node_->value))) return false;
    node_->remember(bit, bit);
    return true;
  }
  void swap(OptionalBox& other) noexcept { std::swap(node_, other.node_); }

  bool has_value() const noexcept { return node_ != nullptr; }
  explicit operator bool() const noexcept { return node_ != nullptr; }

  T& operator*() & { return mutable_value(); }
  const T& operator*() const& noexcept { return node_->value; }
  T&& operator*() && { return std::move(mutable_value()); }
  T* operator->() { return &mutable_value(); }
  const T* operator->() const noexcept { return &node_->value; }

  T& value() & {
    check();
    return mutable_value();
  }
  const T& value() const& {
    check();
    return node_->value;
  }
  T&& value() && {
    check();
    return std::move(mutable_value());
  }
  template <class U>
  T value_or(U&& fallback) const& {
    return node_ ? node_->value : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return node_ ? std::move(mutable_value()) : static_cast<T>(std::forward<U>(fallback));
  }

  operator std::optional<T>() const& { return node_ ? std::optional<T>(node_->value) : std::nullopt; }
  operator std::optional<T>() && {
    return node_ ? std::optional<T>(std::move(mutable_value())) : std::nullopt;
  }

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
  // The value with the count of boxes that hold it. Copies share a node until one of
  // them is changed (it then takes a copy of its own); a node whose value was handed
  // out for changing is never shared again, since the reference may still be used.
  //
  // Beside the count, one word of facts: whether the value was handed out for changing
  // (kHandedOut; `shareable` is its absence), a bit for each HeldFact found to hold,
  // and the bytes held_bytes counted of it plus one (0: not counted); the facts and
  // the count are remembered only while the value is shareable and cleared whenever it
  // is assigned in place (before the assignment, which may throw halfway).
  static constexpr uint32_t kHandedOut = uint32_t{1} << 31;
  static constexpr unsigned kFactBits = static_cast<unsigned>(HeldFact::kCount);
  static constexpr uint32_t kCountedMask = (uint32_t{1} << (31 - kFactBits)) - 1;
  static constexpr uint32_t fact_bit(HeldFact fact) {
    return uint32_t{1} << (31 - kFactBits + static_cast<unsigned>(fact));
  }
  struct Node {
    template <class... Args>
    explicit Node(Args&&... args) : value(std::forward<Args>(args)...) {}
    std::atomic<uint32_t> holders{1};
    mutable std::atomic<uint32_t> facts{0};
    T value;

    bool shareable() const noexcept { return (facts.load(std::memory_order_relaxed) & kHandedOut) == 0; }
    void hand_out() noexcept { facts.store(kHandedOut, std::memory_order_relaxed); }
    void assigned_in_place() noexcept { facts.fetch_and(kHandedOut, std::memory_order_relaxed); }
    // Sets `bits` within `field` of the facts, unless the value was handed out or the
    // field is already set (by another holder, to the same).
    void remember(uint32_t field, uint32_t bits) const noexcept {
      uint32_t seen = facts.load(std::memory_order_relaxed);
      while ((seen & (kHandedOut | field)) == 0) {
        if (facts.compare_exchange_weak(seen, seen | bits, std::memory_order_relaxed)) return;
      }
    }
  };

  static Node* shared_or_copied(Node* node) {
    if (node == nullptr) return nullptr;
    if (node->shareable()) {
      node->holders.fetch_add(1, std::memory_order_relaxed);
      return node;
    }
    return new Node(node->value);
  }
  static void release(Node* node) noexcept {
    if (node != nullptr && node->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node;
  }
  bool owns_alone() const noexcept {
    return node_ != nullptr && node_->holders.load(std::memory_order_acquire) == 1;
  }
  // The value for changing: this box's own, copied first when it is shared.
  T& mutable_value() {
    if (!owns_alone()) release(std::exchange(node_, new Node(std::as_const(node_->value))));
    node_->hand_out();
    return node_->value;
  }
  template <class U>
  void assign_value(U&& value) {
    if (owns_alone()) {
      node_->assigned_in_place();  // first: an assignment that throws may leave the value changed
      node_->value = std::forward<U>(value);
    } else {
      Node* fresh = new Node(std::forward<U>(value));
      release(std::exchange(node_, fresh));
    }
  }
  void check() const {
    if (node_ == nullptr) throw std::bad_optional_access();
  }

  Node* node_ = nullptr;
};

template <class T>
void swap(OptionalBox<T>& a, OptionalBox<T>& b) noexcept {
  a.swap(b);
}

}  // namespace kelvo::kit
