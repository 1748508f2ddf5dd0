#pragma once
// yra::basic_string_t: the framework's string, narrow (UTF-8 bytes, `char`) or
// wide (UTF-16 units, `char16_t`).
//
// Contract:
// - Always NUL-terminated, also right after a failed operation; a modifying
//   operation allocates before it changes anything, so a throwing operation
//   leaves the old content.
// - Up to 15 narrow or 7 wide units live in an inline buffer; longer texts in a
//   heap block from the string's allocator (null: the process heap). The
//   allocator reference is AddRef'd while the string holds it.
// - Growth takes the larger of the need and twice the capacity.
// - Errors: std::length_error / std::out_of_range with the name of the failing
//   operation; std::bad_alloc ("bad allocation") when memory runs out.
// - Appending or inserting a string's own units works: the old block is freed
//   only after the new content is in place.
// - Not synchronised: one thread uses a string at a time.
//
// The layout (data, size, capacity, allocator, 16-byte inline buffer) is fixed:
// strings are handed between modules inside records.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include <yra/allocate.h>
#include <yra/object.h>

// GCC's object-size analysis follows inlined copies down growth paths that
// the size checks rule out and reports reads and writes that cannot happen.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace yra {

namespace detail {
struct StringLayoutCheck;
}

template <class CharT>
class basic_string_t {
  static_assert(std::is_same_v<CharT, char> || std::is_same_v<CharT, char16_t>,
                "yra::basic_string_t holds char or char16_t units");

 public:
  using value_type = CharT;
  using size_type = std::size_t;
  using view_type = std::basic_string_view<CharT>;
  using iterator = CharT*;
  using const_iterator = const CharT*;

  static constexpr size_type kInlineUnits = 16 / sizeof(CharT) - 1;  // 15 or 7
  static constexpr size_type npos = static_cast<size_type>(-1);

  static constexpr size_type max_size() noexcept {
    return sizeof(CharT) == 1 ? size_type{0xFFFFFFFFFFFFFFFEull} : size_type{0x7FFFFFFFFFFFFFFFull};
  }

  // Holds the old heap block of a string whose buffer was replaced during an
  // operation and frees it when the operation ends.
  class TempBuffer {
   public:
    TempBuffer() noexcept = default;
    TempBuffer(const TempBuffer&) = delete;
    TempBuffer& operator=(const TempBuffer&) = delete;
    ~TempBuffer() { Free(); }

    void Take(void* block, IAllocator* const* allocatorField, size_type bytes) noexcept {
      Free();
      block_ = block;
      allocator_ = allocatorField;
      bytes_ = bytes;
    }
    void Free() noexcept {
      if (block_ != nullptr) {
        Deallocate(*allocator_, block_);
        block_ = nullptr;
        bytes_ = 0;
      }
    }

   private:
    void* block_ = nullptr;
    IAllocator* const* allocator_ = nullptr;
    size_type bytes_ = 0;
  };

  // --- construction -------------------------------------------------------

  basic_string_t() noexcept : data_(inline_), size_(0), capacity_(kInlineUnits), allocator_(nullptr) {
    inline_[0] = 0;
  }

  explicit basic_string_t(IAllocator* allocator) noexcept : basic_string_t() {
    allocator_ = allocator;
    if (allocator_ != nullptr) allocator_->AddRef();
  }

  // From a NUL-terminated text (null gives an empty string).
  basic_string_t(const CharT* text, IAllocator* allocator = nullptr) : basic_string_t(allocator) {  // NOLINT
    if (text != nullptr) append(text, length_of(text));
  }

  basic_string_t(const CharT* text, size_type count, IAllocator* allocator = nullptr)
      : basic_string_t(allocator) {
    append(text, count);
  }

  explicit basic_string_t(view_type text, IAllocator* allocator = nullptr) : basic_string_t(allocator) {
    append(text.data(), text.size());
  }

  // n copies of `unit`.
  basic_string_t(size_type count, CharT unit, IAllocator* allocator = nullptr) : basic_string_t(allocator) {
    if (count > max_size()) throw std::length_error("yra::basic_string_t fill constructor");
    resize(count, unit);
  }

  basic_string_t(const basic_string_t& other) : basic_string_t(other.allocator_) {
    append(other.data_, other.size_);
  }

  basic_string_t(basic_string_t&& other) noexcept : basic_string_t(other.allocator_) { take_content(other); }

  ~basic_string_t() {
    if (capacity_ != 0 && data_ != inline_) Deallocate(allocator_, data_);
    if (allocator_ != nullptr) allocator_->Release();
  }

  static basic_string_t construct_from_cstr(const CharT* text, IAllocator* allocator) {
    return basic_string_t(text, allocator);
  }
  // [first, last); a range whose length is negative throws std::length_error.
  static basic_string_t construct_from_range(const CharT* first, const CharT* last, IAllocator* allocator) {
    if (last < first) throw std::length_error("yra::basic_string_t constructor");
    return basic_string_t(first, static_cast<size_type>(last - first), allocator);
  }
  // Empty, with room for max(n, inline size) units.
  static basic_string_t construct_reserved(size_type count, IAllocator* allocator) {
    basic_string_t s(allocator);
    if (count > kInlineUnits) {
      if (count >= max_size()) throw std::length_error("yra::basic_string_t::reserve_extra()");
      s.data_ = static_cast<CharT*>(Allocate(allocator, (count + 1) * sizeof(CharT)));
      s.data_[0] = 0;
      s.capacity_ = count;
    }
    return s;
  }

  // --- ownership ----------------------------------------------------------

  basic_string_t& operator=(const basic_string_t& other) {
    if (this == &other) return *this;
    if (allocator_ == other.allocator_) {
      assign(other.data_, other.size_);
    } else {
      basic_string_t copy(other);
      swap(copy);
    }
    return *this;
  }

  basic_string_t& operator=(basic_string_t&& other) noexcept {
    if (this == &other) return *this;
    if (capacity_ != 0 && data_ != inline_) Deallocate(allocator_, data_);
    data_ = inline_;
    capacity_ = kInlineUnits;
    size_ = 0;
    inline_[0] = 0;
    if (other.allocator_ != nullptr) other.allocator_->AddRef();
    if (allocator_ != nullptr) allocator_->Release();
    allocator_ = other.allocator_;
    take_content(other);
    return *this;
  }

  basic_string_t& operator=(const CharT* text) {
    if (text == nullptr) {
      clear();
      return *this;
    }
    return assign(text, length_of(text));
  }

  void swap(basic_string_t& other) noexcept {
    if (this == &other) return;
    const bool mineHeap = data_ != inline_;
    const bool theirsHeap = other.data_ != other.inline_;
    if (mineHeap && theirsHeap) {
      std::swap(data_, other.data_);
    } else if (mineHeap) {
      CharT* block = data_;
      std::memcpy(inline_, other.inline_, sizeof(inline_));
      data_ = inline_;
      other.data_ = block;
    } else if (theirsHeap) {
      CharT* block = other.data_;
      std::memcpy(other.inline_, inline_, sizeof(inline_));
      other.data_ = other.inline_;
      data_ = block;
    } else {
      CharT tmp[sizeof(inline_) / sizeof(CharT)];
      std::memcpy(tmp, inline_, sizeof(inline_));
      std::memcpy(inline_, other.inline_, sizeof(inline_));
      std::memcpy(other.inline_, tmp, sizeof(inline_));
    }
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(allocator_, other.allocator_);
  }

  // --- access -------------------------------------------------------------

  const CharT* data() const noexcept { return data_; }
  CharT* data() noexcept { return data_; }
  const CharT* c_str() const noexcept { return data_; }
  size_type size() const noexcept { return size_; }
  size_type length() const noexcept { return size_; }
  size_type capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  bool is_inline() const noexcept { return data_ == inline_; }
  IAllocator* allocator() const noexcept { return allocator_; }
  view_type view() const noexcept { return view_type(data_, size_); }

  CharT& at(size_type i) {
    if (i >= size_) throw std::out_of_range("yra::basic_string_t::at()");
    return data_[i];
  }
  const CharT& at(size_type i) const {
    if (i >= size_) throw std::out_of_range("yra::basic_string_t::at()");
    return data_[i];
  }
  CharT& operator[](size_type i) noexcept { return data_[i]; }
  const CharT& operator[](size_type i) const noexcept { return data_[i]; }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }

  // --- modification -------------------------------------------------------

  basic_string_t& append(const CharT* text, size_type count) {
    if (count == 0) return *this;
    TempBuffer old;
    reserve_extra(&old, count);
    std::memmove(data_ + size_, text, count * sizeof(CharT));
    size_ += count;
    data_[size_] = 0;
    return *this;
  }
  basic_string_t& append(const CharT* text) { return text ? append(text, length_of(text)) : *this; }
  basic_string_t& append(const basic_string_t& other) { return append(other.data_, other.size_); }
  basic_string_t& append(view_type text) { return append(text.data(), text.size()); }
  basic_string_t& append_range(const CharT* first, const CharT* last) {
    if (last <= first) return *this;
    return append(first, static_cast<size_type>(last - first));
  }
  void push_back(CharT unit) { append(&unit, 1); }

  basic_string_t& operator+=(const basic_string_t& other) { return append(other); }
  basic_string_t& operator+=(const CharT* text) { return append(text); }
  basic_string_t& operator+=(view_type text) { return append(text); }
  basic_string_t& operator+=(CharT unit) {
    push_back(unit);
    return *this;
  }

  basic_string_t& assign(const CharT* text, size_type count) {
    TempBuffer old;
    if (count > size_) {
      resize_extra_at(&old, count - size_, 0, size_);
    } else {
      size_ = count;
    }
    std::memmove(data_, text, count * sizeof(CharT));
    data_[size_] = 0;
    return *this;
  }
  basic_string_t& assign_cstr(const CharT* text) {
    return text ? assign(text, length_of(text)) : assign(text, 0);
  }

  // Inserts `count` units at `pos` (pos <= size()).
  basic_string_t& insert(size_type pos, const CharT* text, size_type count) {
    if (pos > size_) throw std::out_of_range("yra::basic_string_t::insert");
    if (count == 0) return *this;
    if (overlaps(text, count)) {
      if (static_cast<std::ptrdiff_t>(count) < 0) throw std::length_error("yra::basic_string_t constructor");
      basic_string_t copy(text, count, allocator_);
      return insert_units(pos, copy.data_, count);
    }
    return insert_units(pos, text, count);
  }
  basic_string_t& insert(size_type pos, const basic_string_t& other) { return insert(pos, other.data_, other.size_); }
  basic_string_t& insert_range(size_type pos, const CharT* first, const CharT* last) {
    if (last <= first) return *this;
    return insert(pos, first, static_cast<size_type>(last - first));
  }

  void resize(size_type count, CharT fill = CharT()) {
    if (count > size_) {
      reserve_extra(nullptr, count - size_);
      std::fill(data_ + size_, data_ + count, fill);
    }
    size_ = count;
    data_[size_] = 0;
  }

  // resize() that reports instead of throwing: 0, 0x80000041 for lack of
  // memory, 0x8000004B for any other failure.
  result_t resize_nothrow(size_type count, CharT fill = CharT()) noexcept {
    try {
      resize(count, fill);
      return kOk;
    } catch (const std::bad_alloc&) {
      return kOutOfMemory;
    } catch (...) {
      return kUnspecifiedError;
    }
  }

  // Room for at least `count` units in all.
  void reserve(size_type count) {
    if (count > size_) reserve_extra(nullptr, count - size_);
  }

  basic_string_t& erase(size_type pos, size_type count = npos) {
    if (pos > size_) throw std::out_of_range("yra::basic_string_t::erase_impl");
    if (count == 0) return *this;
    if (count < size_ - pos) {
      std::memmove(data_ + pos, data_ + pos + count, (size_ - pos - count) * sizeof(CharT));
      size_ -= count;
    } else {
      size_ = pos;
    }
    data_[size_] = 0;
    return *this;
  }

  void clear() noexcept {
    size_ = 0;
    data_[0] = 0;
  }

  // --- comparison and search ----------------------------------------------

  // Compares [pos, pos + min(count, size() - pos)) with text[0, len): -1, 0, 1.
  int compare(size_type pos, size_type count, const CharT* text, size_type len) const {
    if (pos > size_) throw std::out_of_range("yra::basic_string_t::compare");
    const size_type part = std::min(count, size_ - pos);
    const size_type n = std::min(part, len);
    for (size_type i = 0; i < n; ++i) {
      const auto a = static_cast<std::make_unsigned_t<CharT>>(data_[pos + i]);
      const auto b = static_cast<std::make_unsigned_t<CharT>>(text[i]);
      if (a != b) return a < b ? -1 : 1;
    }
    if (part == len) return 0;
    return part < len ? -1 : 1;
  }
  int compare(const basic_string_t& other) const { return compare(0, size_, other.data_, other.size_); }
  int compare(view_type text) const { return compare(0, size_, text.data(), text.size()); }

  size_type find(CharT unit, size_type pos = 0) const noexcept {
    for (size_type i = pos; i < size_; ++i)
      if (data_[i] == unit) return i;
    return npos;
  }
  size_type rfind(CharT unit, size_type pos = npos) const noexcept {
    if (size_ == 0) return npos;
    size_type i = std::min(pos, size_ - 1);
    for (;; --i) {
      if (data_[i] == unit) return i;
      if (i == 0) return npos;
    }
  }
  basic_string_t substr(size_type pos, size_type count = npos) const {
    if (pos > size_) throw std::out_of_range("yra::basic_string_t::substr");
    return basic_string_t(data_ + pos, std::min(count, size_ - pos), allocator_);
  }

  friend bool operator==(const basic_string_t& a, const basic_string_t& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const basic_string_t& a, view_type b) noexcept { return a.view() == b; }
  friend bool operator==(const basic_string_t& a, const CharT* b) noexcept { return b && a.view() == view_type(b); }
  friend bool operator<(const basic_string_t& a, const basic_string_t& b) noexcept { return a.view() < b.view(); }

  // --- growth primitives --------------------------------------------------

  // Makes room for `count` more units; the old block goes to `old` (or is
  // freed at once without one). Size unchanged; the caller writes the units.
  void reserve_extra(TempBuffer* old, size_type count) {
    if (count <= capacity_ - size_) return;
    if (count >= max_size() - size_) throw std::length_error("yra::basic_string_t::reserve_extra()");
    const size_type newCapacity = grown_capacity(size_ + count);
    CharT* block = static_cast<CharT*>(Allocate(allocator_, (newCapacity + 1) * sizeof(CharT)));
    std::memcpy(block, data_, size_ * sizeof(CharT));
    block[size_] = 0;
    release_buffer(old);
    data_ = block;
    capacity_ = newCapacity;
  }

  // Grows the string by `count` units so that a gap of `count` units starts at
  // keep + skip. On a new block, units [keep, keep + skip) are not carried.
  void resize_extra_at(TempBuffer* old, size_type count, size_type keep, size_type skip) {
    const size_type tail = keep + skip;
    if (count <= capacity_ - size_) {
      std::memmove(data_ + tail + count, data_ + tail, (size_ - tail) * sizeof(CharT));
      size_ += count;
      data_[size_] = 0;
      return;
    }
    if (count >= max_size() - size_) throw std::length_error("yra::basic_string_t::resize_extra_at");
    const size_type newCapacity = grown_capacity(size_ + count);
    CharT* block = static_cast<CharT*>(Allocate(allocator_, (newCapacity + 1) * sizeof(CharT)));
    std::memcpy(block, data_, keep * sizeof(CharT));
    std::memcpy(block + tail + count, data_ + tail, (size_ - tail) * sizeof(CharT));
    block[size_ + count] = 0;
    release_buffer(old);
    data_ = block;
    capacity_ = newCapacity;
    size_ += count;
  }

  void release_buffer(TempBuffer* old) noexcept {
    if (capacity_ == 0 || data_ == inline_) return;
    if (old != nullptr) {
      old->Take(data_, &allocator_, (capacity_ + 1) * sizeof(CharT));
    } else {
      Deallocate(allocator_, data_);
    }
  }

 private:
  friend struct detail::StringLayoutCheck;

  static size_type length_of(const CharT* text) noexcept { return std::char_traits<CharT>::length(text); }

  size_type grown_capacity(size_type need) const noexcept {
    // Twice the capacity, bounded so that the block's byte count cannot wrap.
    const size_type limit = max_size() - 1;
    const size_type doubled = capacity_ > limit / 2 ? limit : capacity_ * 2;
    return std::max(need, doubled);
  }

  bool overlaps(const CharT* text, size_type count) const noexcept {
    const auto first = reinterpret_cast<std::uintptr_t>(text);
    const auto mine = reinterpret_cast<std::uintptr_t>(data_);
    const auto mineEnd = reinterpret_cast<std::uintptr_t>(data_ + size_ + 1);
    (void)count;
    // A source that starts inside this string's units (or at its terminator).
    return first >= mine && first < mineEnd;
  }

  basic_string_t& insert_units(size_type pos, const CharT* text, size_type count) {
    TempBuffer old;
    resize_extra_at(&old, count, pos, 0);
    std::memcpy(data_ + pos, text, count * sizeof(CharT));
    return *this;
  }

  // Moves the content of `other` into this empty, inline string.
  void take_content(basic_string_t& other) noexcept {
    if (other.data_ != other.inline_) {
      data_ = other.data_;
      size_ = other.size_;
      capacity_ = other.capacity_;
    } else {
      std::memcpy(inline_, other.inline_, (other.size_ + 1) * sizeof(CharT));
      size_ = other.size_;
    }
    other.data_ = other.inline_;
    other.size_ = 0;
    other.capacity_ = kInlineUnits;
    other.inline_[0] = 0;
  }

  CharT* data_;
  size_type size_;
  size_type capacity_;
  IAllocator* allocator_;
  CharT inline_[16 / sizeof(CharT)];
};

using string8_t = basic_string_t<char>;
using string16_t = basic_string_t<char16_t>;

// Copy construction entries named by the framework.
string16_t CopyWideString(const string16_t& source);
string16_t CopyWideStringForward(const string16_t& source);
string8_t CopyNarrowString(const string8_t& source);

// The UTF-16 text of a result code as a new wide string (the platform table
// for facility 1, the generic table otherwise).
string16_t FormatResultCode(result_t code);

}  // namespace yra

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
