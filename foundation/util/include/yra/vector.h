// yra::vector_t<T>: the framework's growable array, whose storage always comes
// from and goes back to the allocator it carries.
//
// Contract:
// - Layout (fixed, vectors travel inside records between modules): begin, end,
//   limit, allocator. [begin, end) holds constructed elements, [end, limit)
//   raw storage. A vector that never held storage has all three null.
// - The allocator is AddRef'd while held; null means the process heap.
// - Growth (an append to a full vector): the new capacity is
//   max(2 x count, count + n); the new elements are constructed at their
//   final place first, then the old ones copied in order; on any failure the
//   vector keeps its old elements, storage and allocator.
// - Errors: std::length_error "construct" (capacity above max_size at
//   construction), std::length_error "vector::append" (an append beyond
//   max_size), std::bad_alloc from the allocator, and whatever T's copy
//   constructor throws.
// - Not synchronised: one thread uses a vector at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <yra/allocate.h>
#include <yra/object.h>

namespace yra {

template <class T>
class vector_t {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  static constexpr size_type max_size() noexcept { return std::numeric_limits<size_type>::max() / sizeof(T); }

  vector_t() noexcept = default;

  explicit vector_t(IAllocator* allocator) noexcept : allocator_(allocator) {
    if (allocator_ != nullptr) allocator_->AddRef();
  }

  // Empty, with room for n elements (no storage for n = 0).
  static vector_t construct_reserved(size_type n, IAllocator* allocator) {
    if (n > max_size()) throw std::length_error("construct");
    vector_t v(allocator);
    if (n != 0) {
      v.begin_ = static_cast<T*>(Allocate(v.allocator_, n * sizeof(T)));
      v.end_ = v.begin_;
      v.limit_ = v.begin_ + n;
    }
    return v;
  }

  // Capacity = the source's count, the source's allocator, elements copied in order.
  vector_t(const vector_t& other) : vector_t(construct_reserved(other.size(), other.allocator_)) {
    CopyConstructRange(other.begin_, other.end_, begin_);
    end_ = begin_ + other.size();
  }
  static vector_t copy_construct(const vector_t& other) { return vector_t(other); }

  vector_t(vector_t&& other) noexcept
      : begin_(std::exchange(other.begin_, nullptr)),
        end_(std::exchange(other.end_, nullptr)),
        limit_(std::exchange(other.limit_, nullptr)),
        allocator_(std::exchange(other.allocator_, nullptr)) {}

  // Copy-and-swap: a failing copy leaves the target unchanged.
  vector_t& operator=(const vector_t& other) {
    if (this != &other) {
      vector_t copy(other);
      swap(copy);
    }
    return *this;
  }
  vector_t& operator=(vector_t&& other) noexcept {
    if (this != &other) {
      vector_t taken(std::move(other));
      swap(taken);
    }
    return *this;
  }

  ~vector_t() { destroy(); }

  // Destroys the elements in order, frees the storage, releases the allocator.
  void destroy() noexcept {
    DestroyRange(begin_, end_);
    if (begin_ != nullptr) Deallocate(allocator_, begin_);
    begin_ = end_ = limit_ = nullptr;
    if (allocator_ != nullptr) {
      allocator_->Release();
      allocator_ = nullptr;
    }
  }

  void swap(vector_t& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(limit_, other.limit_);
    std::swap(allocator_, other.allocator_);
  }

  // --- access ---------------------------------------------------------------
  size_type size() const noexcept { return static_cast<size_type>(end_ - begin_); }
  size_type capacity() const noexcept { return static_cast<size_type>(limit_ - begin_); }
  bool empty() const noexcept { return begin_ == end_; }
  T* data() noexcept { return begin_; }
  const T* data() const noexcept { return begin_; }
  T* begin() noexcept { return begin_; }
  T* end() noexcept { return end_; }
  const T* begin() const noexcept { return begin_; }
  const T* end() const noexcept { return end_; }
  T& operator[](size_type i) noexcept { return begin_[i]; }
  const T& operator[](size_type i) const noexcept { return begin_[i]; }
  IAllocator* get_allocator() const noexcept { return allocator_; }

  // --- changes --------------------------------------------------------------

  // n copies of `value` at the end (value may be an element of this vector).
  void append_copies(size_type n, const T& value) {
    Append(n, [&](T* place, size_type count) { FillConstruct(place, count, value); });
  }

  // The elements [first, first + n) at the end (they may lie in this vector).
  void append(const T* first, size_type n) {
    Append(n, [&](T* place, size_type count) { CopyConstructRange(first, first + count, place); });
  }

  // One copy of `value` at the end.
  void push_back(const T& value) { append_copies(1, value); }
  void push_back_realloc(const T& value) { push_back(value); }

  // Shrinks by destroying the surplus in order, or grows by copies of one
  // default-constructed element.
  void resize(size_type n) {
    const size_type count = size();
    if (n < count) {
      DestroyRange(begin_ + n, end_);
      end_ = begin_ + n;
    } else if (n > count) {
      const T value{};
      append_copies(n - count, value);
    }
  }

  // Destroys every element in order; the storage stays.
  void clear() noexcept {
    DestroyRange(begin_, end_);
    end_ = begin_;
  }

 private:
  // Frees a block of new storage unless the growth that took it completed.
  struct VectorAllocationGuard {
    T* block;
    T* limit;
    IAllocator* const* allocator;
    ~VectorAllocationGuard() {
      if (block != nullptr) Deallocate(*allocator, block);
    }
  };

  // Destroys the elements of [first, last) unless released.
  struct ConstructedRange {
    T* first;
    T* last;
    ~ConstructedRange() {
      // Newest first, undoing the construction order.
      while (last != first) {
        --last;
        last->~T();
      }
    }
    void release() noexcept { first = last = nullptr; }
  };

  static void DestroyRange(T* first, T* last) noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (; first != last; ++first) first->~T();
    }
  }

  static void CopyConstructRange(const T* first, const T* last, T* out) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (first != last) std::memcpy(static_cast<void*>(out), first, (last - first) * sizeof(T));
    } else {
      ConstructedRange done{out, out};
      for (; first != last; ++first, ++done.last) new (done.last) T(*first);
      done.release();
    }
  }

  static void FillConstruct(T* out, size_type n, const T& value) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      for (size_type i = 0; i < n; ++i) std::memcpy(static_cast<void*>(out + i), &value, sizeof(T));
    } else {
      ConstructedRange done{out, out};
      for (size_type i = 0; i < n; ++i, ++done.last) new (done.last) T(value);
      done.release();
    }
  }

  template <class Construct>
  void Append(size_type n, Construct construct) {
    if (n == 0) return;
    const size_type count = size();
    if (static_cast<size_type>(limit_ - end_) >= n) {
      construct(end_, n);
      end_ += n;
      return;
    }
    if (n > max_size() - count) throw std::length_error("vector::append");
    size_type capacity = count + n;
    if (count <= max_size() / 2 && 2 * count > capacity) capacity = 2 * count;

    VectorAllocationGuard guard{static_cast<T*>(Allocate(allocator_, capacity * sizeof(T))), nullptr,
                                &allocator_};
    guard.limit = guard.block + capacity;
    // The new elements first, at their final place: the source may be an
    // element of the old storage, which is still intact.
    construct(guard.block + count, n);
    {
      ConstructedRange added{guard.block + count, guard.block + count + n};
      CopyConstructRange(begin_, end_, guard.block);
      added.release();
    }
    DestroyRange(begin_, end_);
    if (begin_ != nullptr) Deallocate(allocator_, begin_);
    begin_ = guard.block;
    end_ = guard.block + count + n;
    limit_ = guard.limit;
    guard.block = nullptr;
  }

  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* limit_ = nullptr;
  IAllocator* allocator_ = nullptr;
};

static_assert(sizeof(vector_t<std::uint8_t>) == 4 * sizeof(void*));

// Appends a byte range with one copy: in place when there is room, otherwise
// through one growth.
void VectorAppendBytes(vector_t<std::uint8_t>& vector, const void* data, std::size_t size);

}  // namespace yra
