#pragma once
// yra::StorageValue: the tagged value that crosses every node interface of the
// settings storage library.
//
// Contract
// - Layout: a 32-bit tag, then (8-byte aligned) the payload of the tag's kind.
//   The record travels between modules; its size and offsets are fixed below.
// - Kinds (tag): 0 empty; 2 bool (stored 0 or 1); 3..6 signed 8/16/32/64-bit;
//   7..10 unsigned 8/16/32/64-bit; 11 double; 12 date and time (FILETIME,
//   all bits set = no time); 13 object reference (one reference held);
//   14 narrow string; 15 wide (UTF-16) string; 16 byte range the value does
//   not own {begin, end}; 17 described object {object, descriptor,
//   allocator}, owned; 0x1007 owned byte vector.
// - Reference forms: 0x4000 + kind (0x4002..0x4011, 0x5007) hold a pointer to
//   a variable of that kind owned by the caller. A value owns nothing in a
//   reference form. Tag 0x4000 alone is not a valid value.
// - A value owns what its tag says and releases it exactly once (Reset, the
//   destructor, or when another kind is put in).
// - Copies are deep: strings and vectors are copied with their allocators;
//   an object reference gets one more reference; a described object is
//   copied through its descriptor in memory of the same allocator (a failed
//   copy throws std::bad_alloc). Reference forms copy the pointer.
// - Errors: copies and emplacements of strings and vectors may throw
//   std::bad_alloc; nothing else throws.
// - Threading: a value is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include <yra/meta_info.h>
#include <yra/object.h>
#include <yra/string.h>
#include <yra/vector.h>

namespace yra {

// Bytes a value designates but does not own.
struct ByteRange {
  std::uint8_t* begin = nullptr;
  std::uint8_t* end = nullptr;
};

// An object with its type descriptor and the allocator that owns its memory.
struct DescribedObject {
  void* object = nullptr;
  const MetaInfo* meta = nullptr;
  IAllocator* allocator = nullptr;
};

using ByteVector = vector_t<std::uint8_t>;

namespace detail {
template <std::uint32_t K>
struct StorageKind;
template <> struct StorageKind<2> { using type = bool; };
template <> struct StorageKind<3> { using type = std::int8_t; };
template <> struct StorageKind<4> { using type = std::int16_t; };
template <> struct StorageKind<5> { using type = std::int32_t; };
template <> struct StorageKind<6> { using type = std::int64_t; };
template <> struct StorageKind<7> { using type = std::uint8_t; };
template <> struct StorageKind<8> { using type = std::uint16_t; };
template <> struct StorageKind<9> { using type = std::uint32_t; };
template <> struct StorageKind<10> { using type = std::uint64_t; };
template <> struct StorageKind<11> { using type = double; };
template <> struct StorageKind<12> { using type = std::uint64_t; };
template <> struct StorageKind<13> { using type = IObject*; };
template <> struct StorageKind<14> { using type = string8_t; };
template <> struct StorageKind<15> { using type = string16_t; };
template <> struct StorageKind<16> { using type = ByteRange; };
template <> struct StorageKind<17> { using type = DescribedObject; };
template <> struct StorageKind<0x1007> { using type = ByteVector; };
}  // namespace detail

class StorageValue {
 public:
  enum Tag : std::uint32_t {
    kEmpty = 0,
    kBool = 2,
    kInt8 = 3,
    kInt16 = 4,
    kInt32 = 5,
    kInt64 = 6,
    kUInt8 = 7,
    kUInt16 = 8,
    kUInt32 = 9,
    kUInt64 = 10,
    kDouble = 11,
    kDateTime = 12,
    kObject = 13,
    kString = 14,
    kWideString = 15,
    kByteRange = 16,
    kDescribedObject = 17,
    kByteVector = 0x1007,
  };
  static constexpr std::uint32_t kRefFlag = 0x4000;
  static constexpr std::uint64_t kNoTime = ~std::uint64_t{0};

  template <std::uint32_t K>
  using type_of = typename detail::StorageKind<K>::type;

  StorageValue() noexcept { payload_.raw[0] = 0; }
  StorageValue(const StorageValue& other);
  StorageValue(StorageValue&& other) noexcept;
  StorageValue& operator=(const StorageValue& other);
  StorageValue& operator=(StorageValue&& other) noexcept;
  ~StorageValue() { Reset(); }

  std::uint32_t tag() const noexcept { return tag_; }
  // The kind without the reference bit (0x5007 gives 0x1007).
  std::uint32_t kind() const noexcept { return tag_ & ~kRefFlag; }
  bool IsReference() const noexcept { return (tag_ & kRefFlag) != 0; }
  // True for the tags listed in the contract.
  static bool IsValidTag(std::uint32_t tag) noexcept;

  // Releases what the value owns; the tag becomes 0 and the first payload
  // byte 0.
  void Reset() noexcept;

  // Puts a default value of kind K into the value (releasing the old one)
  // and returns it. Strings and vectors start empty with no allocator.
  template <std::uint32_t K>
  type_of<K>& Emplace() {
    Reset();
    auto* p = new (payload_.raw) type_of<K>();
    tag_ = K;
    return *p;
  }
  template <std::uint32_t K>
  type_of<K>& Set(const type_of<K>& v) {
    if constexpr (K == kObject) {
      if (v) v->AddRef();
      Reset();
      auto* p = new (payload_.raw) type_of<K>(v);
      tag_ = K;
      return *p;
    } else if constexpr (K == kDescribedObject) {
      DescribedObject copy = CopyDescribed(v);
      Reset();
      auto* p = new (payload_.raw) DescribedObject(copy);
      tag_ = K;
      return *p;
    } else {
      type_of<K> copy(v);
      Reset();
      auto* p = new (payload_.raw) type_of<K>(static_cast<type_of<K>&&>(copy));
      tag_ = K;
      return *p;
    }
  }
  // Takes an owned described object (no copy) or an object reference the
  // caller already holds.
  void AdoptDescribed(const DescribedObject& object) noexcept;
  void AdoptObject(IObject* object) noexcept;

  // The reference form of kind K over the caller's variable.
  template <std::uint32_t K>
  void SetReference(type_of<K>* variable) noexcept {
    Reset();
    payload_.ref = variable;
    tag_ = K | kRefFlag;
  }

  // The variable of kind K the value holds or refers to; null for another
  // kind.
  template <std::uint32_t K>
  type_of<K>* Get() noexcept {
    if (tag_ == K) return std::launder(reinterpret_cast<type_of<K>*>(payload_.raw));
    if (tag_ == (K | kRefFlag)) return static_cast<type_of<K>*>(payload_.ref);
    return nullptr;
  }
  template <std::uint32_t K>
  const type_of<K>* Get() const noexcept {
    return const_cast<StorageValue*>(this)->Get<K>();
  }

  // What a storage reading kind K into this value writes to: the referenced
  // variable for the reference form of K, the payload when the tag is K,
  // otherwise a fresh default value of kind K (the old one released).
  template <std::uint32_t K>
  type_of<K>& PrepareRead() {
    if (type_of<K>* p = Get<K>()) return *p;
    return Emplace<K>();
  }

  // Empties the value when a fill fails: unless dismissed, the value is
  // reset (tag 0) when the guard goes.
  class ResetGuard {
   public:
    explicit ResetGuard(StorageValue& value) noexcept : value_(&value) {}
    ResetGuard(const ResetGuard&) = delete;
    ResetGuard& operator=(const ResetGuard&) = delete;
    ~ResetGuard() {
      if (value_ != nullptr) value_->Reset();
    }
    void Dismiss() noexcept { value_ = nullptr; }

   private:
    StorageValue* value_;
  };

  // Address of the payload (or of the referenced variable), for layouts.
  const void* PayloadAddress() const noexcept {
    return IsReference() ? payload_.ref : static_cast<const void*>(payload_.raw);
  }

 private:
  static DescribedObject CopyDescribed(const DescribedObject& source);
  void CopyFrom(const StorageValue& other);
  void MoveFrom(StorageValue& other) noexcept;

  std::uint32_t tag_ = 0;
  union Payload {
    alignas(8) unsigned char raw[sizeof(string8_t)];
    void* ref;
  } payload_;

  friend struct StorageValueLayoutCheck;
};

struct StorageValueLayoutCheck {
  static_assert(sizeof(string8_t) == 48);
  static_assert(sizeof(string16_t) == 48);
  static_assert(sizeof(ByteVector) == 32);
  static_assert(sizeof(DescribedObject) == 24);
  static_assert(sizeof(ByteRange) == 16);
  static_assert(sizeof(StorageValue) == 56);
  static_assert(offsetof(StorageValue, tag_) == 0);
  static_assert(offsetof(StorageValue, payload_) == 8);
};

}  // namespace yra
