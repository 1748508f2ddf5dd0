// ordo::array: a growable array with 256 bytes of inline storage.
//
// Contract:
//  - The first 256 / sizeof(T) elements live inside the object; growth takes a
//    block from the ZEPAllocator given at construction. Growth adds half of the
//    request below 512 elements and a tenth from 512 on, never less than the
//    traits' minimum; capacity only shrinks through clear().
//  - Plain (trivially copyable) elements are copied byte-wise; other elements
//    are copy-constructed into place (moved instead, when storage is rebuilt
//    and their move cannot fail) and destroyed with their destructor.
//  - Growing operations return 0, 1 (ZEP_ERROR_INVALID_ARGUMENT: more elements
//    than a size can address) or 3 (ZEP_ERROR_NO_MEMORY), keep the array as it
//    was on failure, and store the code as the last result. insert logs
//    "ZEP_ERROR_INDICATION at <source>:389" for codes other than 3.
//  - A ZEPErrorException raised while an element is copied is caught and its
//    code returned. Inserting before the end gives the strong guarantee: on any
//    failure the array keeps its elements untouched. A value that is itself an
//    element of the array may be inserted.
//  - push_back_or_throw and the copy constructor throw ZEPErrorException(code).
//  - Element access with an index at or beyond the count logs
//    "ZEP_FALSE_CONDITION_INDICATION at <source>:840 (or :860 read-only),
//    condition: nindex < ncount && nindex >= 0" and throws
//    ZEPErrorException(ZEP_ERROR_INVALID_ARGUMENT); memory outside the array is
//    never touched.
// Threading: none; one thread at a time per array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "ordo/detail/diag.h"
#include "wutils/allocator.h"
#include "wutils/error.h"
#include "wutils/scope_free.h"

namespace ordo {

namespace detail {

// Smallest capacity a growing array takes (1 in general; the squeezed-file
// reader's byte buffers and record lists use 100).
template <std::size_t Minimum>
struct ResizeTraits {
  static constexpr std::size_t kMinimum = Minimum;
};

}  // namespace detail

template <class T, class ArgT = const T&, class Traits = detail::ResizeTraits<1>>
class array {
 public:
  using value_type = T;
  static constexpr std::size_t kInlineBytes = 256;
  static constexpr std::size_t kInlineCapacity = kInlineBytes / sizeof(T);
  static constexpr std::size_t kMaxCapacity = SIZE_MAX / sizeof(T);
  static constexpr bool kPlain = std::is_trivially_copyable_v<T>;
  // Elements that move without failing are moved, not copied, when storage is
  // rebuilt (same values, no allocation).
  static constexpr bool kNothrowMove = std::is_nothrow_move_constructible_v<T>;

  explicit array(ZEPAllocator* allocator)
      : data_(InlineData()), capacity_(kInlineCapacity), allocator_(allocator) {}

  array(const array& other) : array(other.allocator_) {
    last_result_ = reserve(other.count_);
    if (last_result_ != ZEP_OK) throw ZEPErrorException(last_result_);
    if constexpr (kPlain) {
      if (other.count_ > 0) std::memcpy(static_cast<void*>(data_), other.data_, other.count_ * sizeof(T));
      count_ = other.count_;
    } else {
      try {
        for (; count_ < other.count_; ++count_) new (data_ + count_) T(other.data_[count_]);
      } catch (...) {
        clear();
        throw;
      }
    }
  }

  // Takes a heap block as it is; elements in the inline room are moved one by
  // one (copied when their move could fail). The source is left empty.
  array(array&& other) noexcept(kPlain || kNothrowMove) : array(other.allocator_) {
    if (other.data_ != other.InlineData()) {
      data_ = other.data_;
      capacity_ = other.capacity_;
      count_ = other.count_;
    } else if constexpr (kPlain) {
      if (other.count_ > 0) std::memcpy(static_cast<void*>(data_), other.data_, other.count_ * sizeof(T));
      count_ = other.count_;
    } else {
      for (; count_ < other.count_; ++count_) {
        if constexpr (kNothrowMove) {
          new (data_ + count_) T(std::move(other.data_[count_]));
        } else {
          new (data_ + count_) T(other.data_[count_]);
        }
      }
      DestroyRange(other.data_, other.count_);
    }
    last_result_ = other.last_result_;
    other.data_ = other.InlineData();
    other.capacity_ = kInlineCapacity;
    other.count_ = 0;
  }

  array& operator=(const array& other) {
    const std::int32_t rc = assign(other);
    if (rc != ZEP_OK) throw ZEPErrorException(rc);
    return *this;
  }

  ~array() { clear(); }

  std::size_t count() const { return count_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t capacity() const { return capacity_; }
  std::int32_t last_result() const { return last_result_; }
  ZEPAllocator* allocator() const { return allocator_; }
  bool uses_inline_storage() const { return data_ == InlineData(); }

  T* begin() { return data_; }
  T* end() { return data_ + count_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + count_; }
  T& back() { return (*this)[count_ - 1]; }
  const T& back() const { return (*this)[count_ - 1]; }

  T& operator[](std::size_t index) {
    if (index >= count_) {
      detail::LogIndexViolation(detail::kLineWritableAccess);
      throw ZEPErrorException(ZEP_ERROR_INVALID_ARGUMENT);
    }
    return data_[index];
  }
  const T& operator[](std::size_t index) const {
    if (index >= count_) {
      detail::LogIndexViolation(detail::kLineReadOnlyAccess);
      throw ZEPErrorException(ZEP_ERROR_INVALID_ARGUMENT);
    }
    return data_[index];
  }

  std::int32_t reserve(std::size_t n) {
    if (capacity_ >= n) return ZEP_OK;
    std::size_t target = 0;
    const std::int32_t rc = GrowTarget(n, &target);
    if (target == capacity_) return ZEP_OK;
    if (rc != ZEP_OK) return rc;
    return Relocate(target);
  }

  std::int32_t insert(std::size_t index, ArgT value) {
    if (index > count_) index = count_;
    if constexpr (kPlain) {
      const T copy = value;  // the value may be one of our elements
      if (count_ == capacity_) {
        const std::int32_t rc = GrowForInsert();
        if (rc != ZEP_OK) return rc;
      }
      if (index < count_)
        std::memmove(static_cast<void*>(data_ + index + 1), data_ + index, (count_ - index) * sizeof(T));
      std::memcpy(static_cast<void*>(data_ + index), &copy, sizeof(T));
      ++count_;
      return ZEP_OK;
    } else {
      if (index < count_) return InsertObjectBefore(index, value);
      if (count_ == capacity_) {
        if (Holds(&value)) {
          // Growing would free the value's storage: copy it out first.
          try {
            const T copy(value);
            const std::int32_t rc = GrowForInsert();
            if (rc != ZEP_OK) return rc;
            return ConstructAtEnd(copy);
          } catch (const ZEPErrorException& e) {
            return CodeOf(e);
          }
        }
        const std::int32_t rc = GrowForInsert();
        if (rc != ZEP_OK) return rc;
      }
      return ConstructAtEnd(value);
    }
  }

  std::int32_t push_back(ArgT value) { return insert(count_, value); }

  void push_back_or_throw(ArgT value) {
    last_result_ = push_back(value);
    if (last_result_ != ZEP_OK) throw ZEPErrorException(last_result_);
  }

  // Constructs a new last element from the arguments (same codes as push_back).
  template <class... Args>
  std::int32_t emplace_back(Args&&... args) {
    if (count_ == capacity_) {
      const std::int32_t rc = GrowForInsert();
      if (rc != ZEP_OK) return rc;
    }
    try {
      new (data_ + count_) T(std::forward<Args>(args)...);
    } catch (const ZEPErrorException& e) {
      return CodeOf(e);
    }
    ++count_;
    return ZEP_OK;
  }

  template <class... Args>
  void emplace_back_or_throw(Args&&... args) {
    last_result_ = emplace_back(std::forward<Args>(args)...);
    if (last_result_ != ZEP_OK) throw ZEPErrorException(last_result_);
  }

  // Removes the last element (nothing when empty).
  void pop_back() {
    if (count_ == 0) return;
    --count_;
    Destroy(data_ + count_);
  }

  void clear() {
    DestroyRange(data_, count_);
    count_ = 0;
    ReleaseStorage();
    data_ = InlineData();
    capacity_ = kInlineCapacity;
  }

  // Makes this array a copy of other. Codes as reserve (logged as line 225 when
  // not 3); an exception from an element's copy passes with the array holding a
  // consistent, partly assigned prefix.
  std::int32_t assign(const array& other) {
    if (this == &other) return ZEP_OK;
    const std::int32_t rc = reserve(other.count_);
    if (rc != ZEP_OK) {
      last_result_ = rc;
      if (rc != ZEP_ERROR_NO_MEMORY) detail::LogArrayFailure(detail::kLineAssignFailed);
      return rc;
    }
    if constexpr (kPlain) {
      if (other.count_ > 0) std::memcpy(static_cast<void*>(data_), other.data_, other.count_ * sizeof(T));
      count_ = other.count_;
    } else {
      const std::size_t common = std::min(count_, other.count_);
      for (std::size_t i = 0; i < common; ++i) data_[i] = other.data_[i];
      while (count_ > other.count_) pop_back();
      for (; count_ < other.count_; ++count_) new (data_ + count_) T(other.data_[count_]);
    }
    return ZEP_OK;
  }

  // push_back of each item; stops at the first failure (logged as line 265 when not 3).
  std::int32_t append(const T* items, std::size_t n) {
    if constexpr (kPlain) {
      // Plain items from outside the storage that fit the room left: one copy,
      // the outcome of pushing them one by one (unpacking megabytes into a
      // reserved buffer must not cost a call per byte).
      if (n <= capacity_ - count_ && !Overlaps(items, n)) {
        if (n > 0) std::memcpy(static_cast<void*>(data_ + count_), items, n * sizeof(T));
        count_ += n;
        return ZEP_OK;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t rc = push_back(items[i]);
      if (rc != ZEP_OK) {
        last_result_ = rc;
        if (rc != ZEP_ERROR_NO_MEMORY) detail::LogArrayFailure(detail::kLineAppendFailed);
        return rc;
      }
    }
    return ZEP_OK;
  }

  // insert(index + i, item i) for each item; stops at the first failure (line 446).
  std::int32_t insert_range(std::size_t index, const T* items, std::size_t n) {
    if (index > count_) index = count_;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t rc = insert(index + i, items[i]);
      if (rc != ZEP_OK) {
        last_result_ = rc;
        if (rc != ZEP_ERROR_NO_MEMORY) detail::LogArrayFailure(detail::kLineInsertRangeFailed);
        return rc;
      }
    }
    return ZEP_OK;
  }

 private:
  T* InlineData() { return reinterpret_cast<T*>(inline_); }
  const T* InlineData() const { return reinterpret_cast<const T*>(inline_); }

  static std::int32_t CodeOf(const ZEPErrorException& e) {
    return e.code() != ZEP_OK ? e.code() : ZEP_ERROR_NO_MEMORY;
  }

  // Whether [p, p + n) meets the storage (its room included).
  bool Overlaps(const T* p, std::size_t n) const {
    return n > 0 && std::less<const T*>()(p, data_ + capacity_) && std::less<const T*>()(data_, p + n);
  }

  bool Holds(const T* p) const {
    return std::less_equal<const T*>()(data_, p) && std::less<const T*>()(p, data_ + count_);
  }

  static void Destroy(T* p) {
    if constexpr (!std::is_trivially_destructible_v<T>) p->~T();
  }
  static void DestroyRange(T* p, std::size_t n) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      while (n > 0) p[--n].~T();
    }
  }

  void ReleaseStorage() {
    if (data_ != InlineData()) ZEPAllocator_free(allocator_, data_);
  }

  // Takes the guarded fresh block of `target` elements as the storage, once the
  // old elements are moved out or destroyed; the old block goes back unless it
  // is the inline one.
  void AdoptStorage(scope_free& guard, std::size_t target) {
    ReleaseStorage();
    data_ = static_cast<T*>(guard.release());
    capacity_ = target;
  }

  // The capacity a request for n elements grows to; 1 when it cannot be held.
  static std::int32_t GrowTarget(std::size_t n, std::size_t* target) {
    const std::size_t extra = n >= 512 ? n / 10 : n / 2;
    if (n <= SIZE_MAX - extra) n += extra;
    n = std::max(n, Traits::kMinimum);
    *target = n;
    return n > kMaxCapacity ? ZEP_ERROR_INVALID_ARGUMENT : ZEP_OK;
  }

  std::int32_t GrowForInsert() {
    const std::int32_t rc =
        capacity_ == SIZE_MAX ? ZEP_ERROR_INVALID_ARGUMENT : reserve(capacity_ + 1);
    last_result_ = rc;
    if (rc != ZEP_OK && rc != ZEP_ERROR_NO_MEMORY) detail::LogArrayFailure(detail::kLineInsertFailed);
    return rc;
  }

  std::int32_t Relocate(std::size_t target) {
    void* block = ZEPAllocator_alloc(allocator_, target * sizeof(T));
    if (block == nullptr) return ZEP_ERROR_NO_MEMORY;
    scope_free guard(block, allocator_);
    T* fresh = static_cast<T*>(block);
    if constexpr (kPlain) {
      if (count_ > 0) std::memcpy(static_cast<void*>(fresh), data_, count_ * sizeof(T));
    } else if constexpr (kNothrowMove) {
      for (std::size_t i = 0; i < count_; ++i) new (fresh + i) T(std::move(data_[i]));
      DestroyRange(data_, count_);
    } else {
      std::size_t made = 0;
      try {
        for (; made < count_; ++made) new (fresh + made) T(data_[made]);
      } catch (const ZEPErrorException& e) {
        DestroyRange(fresh, made);
        return CodeOf(e);
      } catch (...) {
        DestroyRange(fresh, made);
        return ZEP_ERROR_NO_MEMORY;
      }
      DestroyRange(data_, count_);
    }
    AdoptStorage(guard, target);
    return ZEP_OK;
  }

  std::int32_t ConstructAtEnd(const T& value) {
    try {
      new (data_ + count_) T(value);
    } catch (const ZEPErrorException& e) {
      return CodeOf(e);
    }
    ++count_;
    return ZEP_OK;
  }

  // Builds the whole new sequence in a fresh block and switches only when every
  // copy exists, so a failing copy leaves the array untouched.
  std::int32_t InsertObjectBefore(std::size_t index, const T& value) {
    std::size_t target = capacity_;
    if (count_ == capacity_) {
      const std::int32_t rc = GrowTarget(capacity_ + 1, &target);
      last_result_ = rc;
      if (rc != ZEP_OK) {
        detail::LogArrayFailure(detail::kLineInsertFailed);
        return rc;
      }
    }
    void* block = ZEPAllocator_alloc(allocator_, target * sizeof(T));
    if (block == nullptr) {
      last_result_ = ZEP_ERROR_NO_MEMORY;
      return ZEP_ERROR_NO_MEMORY;
    }
    scope_free guard(block, allocator_);
    T* fresh = static_cast<T*>(block);
    if constexpr (kNothrowMove) {
      // Only the new value's copy can fail; it is made before anything moves.
      try {
        new (fresh + index) T(value);
      } catch (const ZEPErrorException& e) {
        return CodeOf(e);
      }
      for (std::size_t i = 0; i < index; ++i) new (fresh + i) T(std::move(data_[i]));
      for (std::size_t i = index; i < count_; ++i) new (fresh + i + 1) T(std::move(data_[i]));
      DestroyRange(data_, count_);
      AdoptStorage(guard, target);
      ++count_;
      return ZEP_OK;
    }
    std::size_t made = 0;
    try {
      for (std::size_t i = 0; i < index; ++i, ++made) new (fresh + made) T(data_[i]);
      new (fresh + made) T(value);
      ++made;
      for (std::size_t i = index; i < count_; ++i, ++made) new (fresh + made) T(data_[i]);
    } catch (const ZEPErrorException& e) {
      DestroyRange(fresh, made);
      return CodeOf(e);
    } catch (...) {
      DestroyRange(fresh, made);
      throw;
    }
    DestroyRange(data_, count_);
    AdoptStorage(guard, target);
    ++count_;
    return ZEP_OK;
  }

  alignas(std::max_align_t) alignas(T) unsigned char inline_[kInlineBytes];
  T* data_;
  std::size_t count_ = 0;
  std::size_t capacity_;
  ZEPAllocator* allocator_;
  std::int32_t last_result_ = ZEP_OK;
};

}  // namespace ordo
