// A list of trivially copyable values stored inline up to N entries.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarn {

/// A vector that holds up to `N` values without allocating and moves them to
/// the heap beyond that. Millions of kernel commands each carry a few operand
/// ids and arguments; keeping those inside the command saves an allocation
/// and a free apiece.
///
/// Invariant: `capacity_ == N` and the values are `inline_[0 .. size_)`, or
/// `capacity_ > N` and they are `heap_[0 .. size_)` (owned); `size_ <= capacity_`.
/// A copy of a list that fits in `N` is inline again, whatever its source held.
///
///   SmallVector<std::uint32_t, 4> args{12, 2};
///   args.push_back(7);  // still inline
template <typename T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "values are moved with memcpy and never destroyed");
  static_assert(N > 0 && N < std::numeric_limits<std::uint32_t>::max());

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVector() noexcept : inline_{} {}
  SmallVector(std::initializer_list<T> values) : SmallVector() { append(values.begin(), values.end()); }
  template <std::input_iterator It>
  SmallVector(It first, It last) : SmallVector() {
    append(first, last);
  }
  explicit SmallVector(size_type count, const T& value = T{}) : SmallVector() { resize(count, value); }

  SmallVector(const SmallVector& other) : SmallVector() {
    if (other.is_inline()) {
      inline_ = other.inline_;
      size_ = other.size_;
    } else {
      append(other.begin(), other.end());
    }
  }
  SmallVector(SmallVector&& other) noexcept : SmallVector() { take(other); }
  ~SmallVector() { release(); }

  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> values) {
    assign(values.begin(), values.end());
    return *this;
  }

  /// Replaces the values; the iterators must not point into this list.
  template <std::input_iterator It>
  void assign(It first, It last) {
    size_ = 0;
    append(first, last);
  }
  void assign(std::initializer_list<T> values) { assign(values.begin(), values.end()); }

  [[nodiscard]] size_type size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] size_type capacity() const noexcept { return capacity_; }
  [[nodiscard]] static constexpr size_type inline_capacity() noexcept { return N; }
  [[nodiscard]] static constexpr size_type max_size() noexcept { return std::numeric_limits<std::uint32_t>::max(); }

  [[nodiscard]] T* data() noexcept { return is_inline() ? inline_.data() : heap_; }
  [[nodiscard]] const T* data() const noexcept { return is_inline() ? inline_.data() : heap_; }
  [[nodiscard]] T& operator[](size_type i) noexcept { return data()[i]; }
  [[nodiscard]] const T& operator[](size_type i) const noexcept { return data()[i]; }
  /// Bounds-checked access, as `std::vector::at`.
  [[nodiscard]] T& at(size_type i) {
    if (i >= size_) throw std::out_of_range("SmallVector::at");
    return data()[i];
  }
  [[nodiscard]] const T& at(size_type i) const {
    if (i >= size_) throw std::out_of_range("SmallVector::at");
    return data()[i];
  }
  [[nodiscard]] T& front() noexcept { return data()[0]; }
  [[nodiscard]] const T& front() const noexcept { return data()[0]; }
  [[nodiscard]] T& back() noexcept { return data()[size_ - 1]; }
  [[nodiscard]] const T& back() const noexcept { return data()[size_ - 1]; }

  [[nodiscard]] iterator begin() noexcept { return data(); }
  [[nodiscard]] iterator end() noexcept { return data() + size_; }
  [[nodiscard]] const_iterator begin() const noexcept { return data(); }
  [[nodiscard]] const_iterator end() const noexcept { return data() + size_; }
  [[nodiscard]] const_iterator cbegin() const noexcept { return begin(); }
  [[nodiscard]] const_iterator cend() const noexcept { return end(); }
  [[nodiscard]] std::span<const T> span() const noexcept { return {data(), size_}; }

  void reserve(size_type count) {
    if (count > capacity_) grow_to(count);
  }
  void push_back(const T& value) {
    const T copy = value;  // `value` may be one of ours, and growing moves it
    if (size_ == capacity_) grow_to(next_capacity(size_ + size_type{1}));
    data()[size_++] = copy;
  }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    push_back(T(std::forward<Args>(args)...));
    return back();
  }
  void pop_back() noexcept { --size_; }
  void clear() noexcept { size_ = 0; }
  void resize(size_type count) { resize(count, T{}); }
  void resize(size_type count, const T& value) {
    const T copy = value;
    if (count > capacity_) grow_to(next_capacity(count));
    std::fill(data() + std::min<size_type>(size_, count), data() + count, copy);
    size_ = static_cast<std::uint32_t>(count);
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SmallVector& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  [[nodiscard]] bool is_inline() const noexcept { return capacity_ == N; }

  template <typename It>
  void append(It first, It last) {
    if constexpr (std::forward_iterator<It>) {
      const auto count = static_cast<size_type>(std::distance(first, last));
      if (count > capacity_ - size_) grow_to(next_capacity(size_ + count));
      std::copy(first, last, data() + size_);
      size_ += static_cast<std::uint32_t>(count);
    } else {
      for (; first != last; ++first) push_back(*first);
    }
  }

  /// At least `needed`, and at least double the current capacity so that a
  /// run of push_backs allocates O(log n) times.
  [[nodiscard]] size_type next_capacity(size_type needed) const {
    if (needed > max_size()) throw std::length_error("SmallVector: too many values");
    return std::max(needed, std::min<size_type>(size_type{capacity_} * 2, max_size()));
  }

  /// Moves the values to a heap block of `count` (> capacity_) entries.
  void grow_to(size_type count) {
    if (count > max_size()) throw std::length_error("SmallVector: too many values");
    T* block = std::allocator<T>{}.allocate(count);
    if (size_ != 0) std::memcpy(static_cast<void*>(block), data(), size_type{size_} * sizeof(T));
    release();
    heap_ = block;
    capacity_ = static_cast<std::uint32_t>(count);
  }

  /// Frees the heap block, if any; leaves the list inline with its size unchanged.
  void release() noexcept {
    if (!is_inline()) {
      std::allocator<T>{}.deallocate(heap_, capacity_);
      std::construct_at(&inline_);
      capacity_ = static_cast<std::uint32_t>(N);
    }
  }

  /// Takes `other`'s values (and heap block) and leaves it empty; this list must be inline.
  void take(SmallVector& other) noexcept {
    if (other.is_inline()) {
      inline_ = other.inline_;
    } else {
      heap_ = other.heap_;
      capacity_ = other.capacity_;
      std::construct_at(&other.inline_);
      other.capacity_ = static_cast<std::uint32_t>(N);
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  union {
    std::array<T, N> inline_;
    T* heap_;
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = static_cast<std::uint32_t>(N);
};

}  // namespace zarn
