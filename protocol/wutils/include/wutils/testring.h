// Counted strings that allocate through a caller-supplied ZEPAllocator.
//
// ConstTEString<C>: a non-owning view {data, length}. A length whose top bit is
//   set (e.g. kZeroTerminated, "-1") means "up to the zero character".
// TEString<C>: the owning string. Invariants: data is null exactly when the
//   capacity is 0; otherwise data[length] is a zero character and the capacity
//   exceeds length + 1. The text may hold zero characters. The allocator is fixed
//   for life; copies allocate (a buffer is never shared).
//   Capacity policy (Reserve): room for n + 1 characters, grown by doubling from
//   16, halved (not below 16) only while less than half is needed; a fresh buffer
//   is zero-filled, a reallocated one is not.
// Errors: the status forms return 0 (ZEP_OK) or 3 (ZEP_ERROR_NO_MEMORY, also for
//   size arithmetic that would overflow) and then keep the old text and buffer;
//   the *OrThrow forms and the copying constructors throw ZEPErrorException(3).
//   Every failed allocation is also recorded in the allocator's failure ring.
// C is char (bytes) or char16_t (UTF-16 units; lengths count units).
// Threading: one thread at a time per string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wutils/allocator.h"
#include "wutils/error.h"

inline constexpr std::size_t kZeroTerminated = static_cast<std::size_t>(-1);

namespace wutils_detail {

template <class C>
std::size_t ZeroTerminatedLength(const C* text) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (text[n] != C(0)) ++n;
  return n;
}

template <class C>
std::size_t ResolveLength(const C* text, std::size_t length) {
  return static_cast<std::ptrdiff_t>(length) < 0 ? ZeroTerminatedLength(text) : length;
}

template <class C>
inline constexpr C kEmptyText[1] = {C(0)};

}  // namespace wutils_detail

template <class C>
class ConstTEString {
 public:
  ConstTEString(const C* data, std::size_t length)
      : data_(const_cast<C*>(data)), length_(wutils_detail::ResolveLength(data, length)) {}
  ConstTEString(const ConstTEString&) = default;
  virtual ~ConstTEString() = default;

  // Storage size: the length for a view, the capacity for an owning string.
  virtual std::size_t StorageSize() const { return length_; }

  std::size_t GetLength() const { return length_; }
  const C* data() const { return data_; }
  // The text, or an empty zero-terminated text when there is none.
  const C* c_str() const { return data_ != nullptr ? data_ : wutils_detail::kEmptyText<C>; }

 protected:
  ConstTEString() = default;
  ConstTEString& operator=(const ConstTEString&) = default;

  C* data_ = nullptr;
  std::size_t length_ = 0;
};

template <class C>
class TEString : public ConstTEString<C> {
  using Base = ConstTEString<C>;
  using Base::data_;
  using Base::length_;

 public:
  explicit TEString(ZEPAllocator* allocator) : allocator_(allocator) {}
  TEString(ZEPAllocator* allocator, const C* text, std::size_t length = kZeroTerminated)
      : allocator_(allocator) {
    if (text != nullptr) AssignOrThrow(text, length);
  }
  TEString(const TEString& other) : Base(), allocator_(other.allocator_) {
    if (other.length_ > 0) AssignOrThrow(other.data_, other.length_);
  }
  // Takes the buffer; the source is left empty on the same allocator.
  TEString(TEString&& other) noexcept : Base(), allocator_(other.allocator_) {
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.length_ = 0;
    other.capacity_ = 0;
  }
  ~TEString() override { Release(); }

  std::size_t StorageSize() const override { return capacity_; }
  std::size_t GetCapacity() const { return capacity_; }
  ZEPAllocator* GetAllocator() const { return allocator_; }
  C* data() { return data_; }
  using Base::data;

  // Capacity policy (see the header comment); n counts characters. False when
  // the allocator fails or the size cannot be represented.
  bool Reserve(std::int64_t n) {
    if (n <= 0) {
      Release();
      return true;
    }
    if (n == INT64_MAX) return false;
    const std::int64_t need = n + 1;
    const std::int64_t cap = static_cast<std::int64_t>(capacity_);
    std::int64_t next = cap;
    if (need < cap / 2) {
      while (next > 16 && need < next / 2) next /= 2;
    } else if (need > cap) {
      next = cap != 0 ? cap : 16;
      while (next < need) {
        if (next > INT64_MAX / 2) return false;
        next *= 2;
      }
    }
    if (next == cap) return true;
    if (static_cast<std::uint64_t>(next) > SIZE_MAX / sizeof(C)) return false;
    const std::size_t bytes = static_cast<std::size_t>(next) * sizeof(C);
    C* block = data_ != nullptr
                   ? static_cast<C*>(ZEPAllocator_realloc(allocator_, data_, bytes))
                   : static_cast<C*>(ZEPAllocator_calloc(allocator_, bytes));
    if (block == nullptr) return false;
    data_ = block;
    capacity_ = static_cast<std::size_t>(next);
    if (length_ >= capacity_) {  // a direct shrink below the text keeps the terminator
      length_ = capacity_ - 1;
      data_[length_] = C(0);
    }
    return true;
  }

  std::int32_t Assign(const C* text, std::size_t length = kZeroTerminated) {
    if (text == nullptr) {
      Release();
      return ZEP_OK;
    }
    length = wutils_detail::ResolveLength(text, length);
    if (Overlaps(text)) {
      TEString copy(allocator_);
      const std::int32_t rc = copy.Assign(text, length);
      if (rc == ZEP_OK) Swap(copy);
      return rc;
    }
    if (length >= static_cast<std::size_t>(INT64_MAX) - 1) return ZEP_ERROR_NO_MEMORY;
    if (!Reserve(static_cast<std::int64_t>(length) + 1)) return ZEP_ERROR_NO_MEMORY;
    if (length > 0) std::memcpy(data_, text, length * sizeof(C));
    data_[length] = C(0);
    length_ = length;
    return ZEP_OK;
  }
  std::int32_t Assign(const ConstTEString<C>& view) { return Assign(view.data(), view.GetLength()); }
  void AssignOrThrow(const C* text, std::size_t length = kZeroTerminated) {
    Check(Assign(text, length));
  }

  TEString& operator=(const TEString& other) {
    if (this != &other) Check(Assign(other.data_, other.length_));
    return *this;
  }
  TEString& operator=(const ConstTEString<C>& view) {
    if (static_cast<const ConstTEString<C>*>(this) != &view) Check(Assign(view));
    return *this;
  }

  std::int32_t Append(const C* text, std::size_t length = kZeroTerminated) {
    length = wutils_detail::ResolveLength(text, length);
    if (length == 0) return ZEP_OK;
    if (text == nullptr) return ZEP_ERROR_INVALID_ARGUMENT;
    const std::size_t limit = static_cast<std::size_t>(INT64_MAX) - 2;
    if (length > limit || length_ > limit - length) return ZEP_ERROR_NO_MEMORY;
    const std::size_t need = length_ + length + 1;
    const bool aliased = Overlaps(text);
    const std::size_t offset = aliased ? static_cast<std::size_t>(text - data_) : 0;
    if (capacity_ < need) {
      if (!Reserve(static_cast<std::int64_t>(need))) return ZEP_ERROR_NO_MEMORY;
      if (aliased) text = data_ + offset;
    }
    std::memmove(data_ + length_, text, length * sizeof(C));
    length_ += length;
    data_[length_] = C(0);
    return ZEP_OK;
  }
  void AppendOrThrow(const C* text, std::size_t length = kZeroTerminated) {
    Check(Append(text, length));
  }

  std::int32_t Resize(std::int64_t n, C fill) {
    if (n < 0) n = 0;
    if (n >= INT64_MAX - 1) return ZEP_ERROR_NO_MEMORY;
    if (!Reserve(n + 1)) return ZEP_ERROR_NO_MEMORY;
    const std::size_t size = static_cast<std::size_t>(n);
    for (std::size_t i = length_; i < size; ++i) data_[i] = fill;
    length_ = size;
    data_[length_] = C(0);
    return ZEP_OK;
  }
  void ResizeOrThrow(std::int64_t n, C fill) { Check(Resize(n, fill)); }

  void Clear() { Release(); }

  // Empties the text but keeps the buffer (nothing is freed or allocated).
  void Truncate() {
    length_ = 0;
    if (data_ != nullptr) data_[0] = C(0);
  }

 private:
  void Swap(TEString& other) {
    C* d = data_;
    std::size_t l = length_, c = capacity_;
    ZEPAllocator* a = allocator_;
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    allocator_ = other.allocator_;
    other.data_ = d;
    other.length_ = l;
    other.capacity_ = c;
    other.allocator_ = a;
  }

  static void Check(std::int32_t rc) {
    if (rc != ZEP_OK) throw ZEPErrorException(rc);
  }
  bool Overlaps(const C* text) const {
    return data_ != nullptr && text >= data_ && text < data_ + capacity_;
  }
  void Release() {
    if (data_ != nullptr) ZEPAllocator_free(allocator_, data_);
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
  }

  std::size_t capacity_ = 0;
  ZEPAllocator* allocator_;
};
