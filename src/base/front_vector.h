// FrontVector<T>: a vector that also grows at its front in constant amortised time.
//
// Its elements are contiguous and in order, and are read as a std::vector's are
// (iterators, operator[], front/back, data(), a std::span over it). Inserting at the
// front takes a slot of a spare room kept before the first element; when there is none,
// room for about a sixteenth of the size is made at once (one move of the elements), so
// a run of inserts at the front costs a constant amortised time each instead of a move
// of every element each. Erasing a run at the front frees what those elements owned,
// resets the slots to empty values and keeps them as spare room. Inserting or erasing
// anywhere else costs what it costs on a std::vector. A new block that room at the
// front, reserve() or make_back_room() needs is made for what is asked plus at most a
// sixteenth, not doubled (reserve() and make_back_room() give the front's spare room
// back with the move; room at the front keeps it inside the new room); push_back and
// inserts away from the front on a full block grow as a std::vector does (doubling,
// the spare room carried along) unless room was made first.
//
// The spare slots hold default-constructed values (no owned memory for the kit's
// records), and capacity() counts them, as memory held. It converts from a std::vector
// without a copy (the vector's storage is taken over), and to one from a temporary (a move
// that gives the spare room back) or, asked for by name, as a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo {

template <class T>
class FrontVector {
  using Items = std::vector<T>;

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = typename Items::iterator;
  using const_iterator = typename Items::const_iterator;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  FrontVector() = default;
  FrontVector(Items items) noexcept : items_(std::move(items)) {}  // NOLINT: a std::vector reads as one
  FrontVector(std::initializer_list<T> init) : items_(init) {}
  explicit FrontVector(size_t count) : items_(count) {}
  FrontVector(size_t count, const T& value) : items_(count, value) {}
  template <std::input_iterator It>
  FrontVector(It first, It last) : items_(first, last) {}
  FrontVector(const FrontVector& other) : items_(other.begin(), other.end()) {}
  FrontVector(FrontVector&& other) noexcept
      : items_(std::move(other.items_)), spare_(std::exchange(other.spare_, 0)) {
    other.items_.clear();
  }
  FrontVector& operator=(const FrontVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  FrontVector& operator=(FrontVector&& other) noexcept {
    if (this != &other) {
      items_ = std::move(other.items_);
      spare_ = std::exchange(other.spare_, 0);
      other.items_.clear();
    }
    return *this;
  }
  FrontVector& operator=(std::initializer_list<T> init) {
    items_.assign(init);
    spare_ = 0;
    return *this;
  }

  // As a std::vector: a copy (asked for by name, never made unseen), or from a temporary
  // its storage without the spare room.
  explicit operator Items() const& { return Items(begin(), end()); }
  operator Items() && {  // NOLINT: a temporary reads as a std::vector
    drop_spare();
    return std::move(items_);
  }

  iterator begin() noexcept { return items_.begin() + static_cast<difference_type>(spare_); }
  const_iterator begin() const noexcept { return items_.begin() + static_cast<difference_type>(spare_); }
  const_iterator cbegin() const noexcept { return begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator crbegin() const noexcept { return rbegin(); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  const_reverse_iterator crend() const noexcept { return rend(); }

  size_t size() const noexcept { return items_.size() - spare_; }
  bool empty() const noexcept { return size() == 0; }
  size_t max_size() const noexcept { return items_.max_size(); }
  // The slots held, the spare room before the first element included.
  size_t capacity() const noexcept { return items_.capacity(); }
  // The spare room before the first element (slots).
  size_t front_room() const noexcept { return spare_; }
  // Room for `count` elements from the first; a new block, when one is needed, holds
  // them alone (the spare room before the first is given back).
  void reserve(size_t count) {
    if (spare_ + count <= items_.capacity()) return;
    move_into_block(0, std::max(count, size()));
  }
  // At least `count` free slots after the last element, for a run of push_backs: a new
  // block, when one is needed, holds about a sixteenth more than the list then
  // (not the double a std::vector grows to) and no spare room before the first.
  void make_back_room(size_t count) {
    if (items_.size() + count <= items_.capacity()) return;
    const size_t need = size() + count;
    move_into_block(0, need + need / 16 + 8);
  }
  void shrink_to_fit() {
    drop_spare();
    items_.shrink_to_fit();
  }

  T& operator[](size_t i) noexcept { return items_[spare_ + i]; }
  const T& operator[](size_t i) const noexcept { return items_[spare_ + i]; }
  T& at(size_t i) {
    if (i >= size()) throw std::out_of_range("FrontVector::at");
    return (*this)[i];
  }
  const T& at(size_t i) const {
    if (i >= size()) throw std::out_of_range("FrontVector::at");
    return (*this)[i];
  }
  T& front() noexcept { return items_[spare_]; }
  const T& front() const noexcept { return items_[spare_]; }
  T& back() noexcept { return items_.back(); }
  const T& back() const noexcept { return items_.back(); }
  T* data() noexcept { return items_.data() + spare_; }
  const T* data() const noexcept { return items_.data() + spare_; }

  void clear() noexcept {
    items_.clear();
    spare_ = 0;
  }
  void push_back(const T& value) { items_.push_back(value); }
  void push_back(T&& value) { items_.push_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() {
    items_.pop_back();
    if (items_.size() == spare_) clear();
  }
  void resize(size_t count) {
    items_.resize(spare_ + count);
    if (count == 0) clear();
  }
  void resize(size_t count, const T& value) {
    items_.resize(spare_ + count, value);
    if (count == 0) clear();
  }
  template <std::input_iterator It>
  void assign(It first, It last) {
    items_.assign(first, last);
    spare_ = 0;
  }
  void assign(size_t count, const T& value) {
    items_.assign(count, value);
    spare_ = 0;
  }
  void assign(std::initializer_list<T> init) {
    items_.assign(init);
    spare_ = 0;
  }

  template <class... Args>
  iterator emplace(const_iterator at, Args&&... args) {
    if (at == cbegin() && spare_ + items_.size() != 0) {
      // Made first: an argument may be one of the elements, which the room moves.
      T value(std::forward<Args>(args)...);
      make_front_room(1);
      --spare_;
      items_[spare_] = std::move(value);
      return begin();
    }
    return items_.emplace(at, std::forward<Args>(args)...);
  }
  iterator insert(const_iterator at, const T& value) { return emplace(at, value); }
  iterator insert(const_iterator at, T&& value) { return emplace(at, std::move(value)); }
  iterator insert(const_iterator at, size_t count, const T& value) {
    if (at == cbegin() && count != 0) {
      const T copy = value;
      make_front_room(count);
      spare_ -= count;
      std::fill_n(begin(), count, copy);
      return begin();
    }
    return items_.insert(at, count, value);
  }
  template <std::input_iterator It>
  iterator insert(const_iterator at, It first, It last) {
    if (at == cbegin() && !empty()) {
      Items values(first, last);  // first: the range may be this one's
      if (values.empty()) return begin();
      make_front_room(values.size());
      spare_ -= values.size();
      std::move(values.begin(), values.end(), begin());
      return begin();
    }
    return items_.insert(at, first, last);
  }
  iterator insert(const_iterator at, std::initializer_list<T> init) { return insert(at, init.begin(), init.end()); }

  iterator erase(const_iterator at) { return erase(at, at + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    if (first == cbegin() && first != last) {
      const size_t count = static_cast<size_t>(last - first);
      // Exchanged, not assigned over: a string assigned an empty one keeps its block.
      for (size_t i = 0; i < count; ++i) (void)std::exchange(items_[spare_ + i], T{});
      spare_ += count;
      if (spare_ == items_.size()) clear();
      return begin();
    }
    return items_.erase(first, last);
  }

  void swap(FrontVector& other) noexcept {
    items_.swap(other.items_);
    std::swap(spare_, other.spare_);
  }
  friend void swap(FrontVector& a, FrontVector& b) noexcept { a.swap(b); }

  friend bool operator==(const FrontVector& a, const FrontVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // At least `count` spare slots before the first element.
  void make_front_room(size_t count) {
    if (spare_ >= count) return;
    const size_t grow = std::max({count - spare_, size() / 16, size_t{8}});
    if (items_.capacity() - items_.size() >= grow) {
      items_.insert(items_.begin(), grow, T{});
      spare_ += grow;
      return;
    }
    // A new block of what is asked: the elements moved once (an insert into a full
    // vector would move them twice and double its block).
    const size_t front = spare_ + grow;
    move_into_block(front, front + size());
  }
  // The elements moved into a new block of `slots`, after `front` empty ones.
  void move_into_block(size_t front, size_t slots) {
    Items block;
    block.reserve(slots);
    block.resize(front);
    if constexpr (std::is_nothrow_move_constructible_v<T> || !std::is_copy_constructible_v<T>) {
      block.insert(block.end(), std::make_move_iterator(begin()), std::make_move_iterator(end()));
    } else {
      block.insert(block.end(), begin(), end());  // copied, as a vector's growth does: a throw loses nothing
    }
    items_ = std::move(block);
    spare_ = front;
  }
  void drop_spare() {
    if (spare_ == 0) return;
    items_.erase(items_.begin(), items_.begin() + static_cast<difference_type>(spare_));
    spare_ = 0;
  }

  Items items_;
  size_t spare_ = 0;  // the spare slots at the front of items_
};

// std::erase_if's form for a FrontVector: removes the elements `pred` holds for; the
// count removed.
template <class T, class Pred>
size_t erase_if(FrontVector<T>& v, Pred pred) {
  const auto from = std::remove_if(v.begin(), v.end(), pred);
  const size_t count = static_cast<size_t>(v.end() - from);
  v.erase(from, v.end());
  return count;
}

}  // namespace kelvo
