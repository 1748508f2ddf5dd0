// Type descriptors: tables that let the settings storage library construct,
// copy, read and write plain records without knowing their types.
//
// Contract:
// - A MetaInfo names one record type: its object id, name, size, field table
//   and operations. A MetaField table lists the fields in record order and
//   ends with an entry of kind 0, name null and flags 0xFFFFFFFF.
// - ObjectOps constructs, creates, destroys and assigns records; exceptions of
//   the record's constructors (std::bad_alloc) pass to the caller.
// - VectorOps sizes and indexes a vector field of records; it never throws:
//   bad pointers and indexes give 0x80000046, a missing element descriptor
//   0x8000004C, the unsupported slots 0x80000042, a failing resize the result
//   code of its exception.
// - Descriptors and operation objects are constant after start-up and may be
//   used from any thread; the records they work on are the caller's.
// - The layout of these records is read by other code as tables: the field
//   order below is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yra/object.h>
#include <yra/result.h>

namespace yra {

struct ObjectOps;
struct VectorOps;

// Field kinds of plain fields; a vector of described records uses the object
// id of its element type as its kind.
inline constexpr std::uint32_t kMetaKindWideString = 0x40;
inline constexpr std::uint32_t kMetaKindInt32 = 0x12;
inline constexpr std::uint32_t kMetaKindInt64 = 0x27;

inline constexpr std::uint32_t kMetaFlagPlain = 0;
inline constexpr std::uint32_t kMetaFlagVectorOfRecords = 0x12000;
inline constexpr std::uint32_t kMetaFlagEndOfTable = 0xFFFFFFFFu;

struct MetaField {
  std::uint32_t kind = 0;
  const char* name = nullptr;  // key under which the storage library keeps the field
  std::uint32_t flags = 0;
  std::uint32_t offset = 0;  // byte offset in the record
  std::size_t size = 0;      // bytes of the field
  const void* reserved1 = nullptr;
  const void* reserved2 = nullptr;
  const VectorOps* vector_ops = nullptr;  // for a vector field, else null
  const void* reserved3 = nullptr;
};

struct MetaInfo {
  std::uint32_t object_id = 0;
  const char* name = nullptr;
  std::size_t size = 0;  // bytes of one record
  const MetaField* fields = nullptr;
  const ObjectOps* operations = nullptr;
};

// Operations on records of one type (slot order is fixed).
struct ObjectOps {
  // Slot 0: copy-constructs at `place` from `source`, or default-constructs
  // when `source` is null.
  virtual void Construct(void* place, const void* source) const = 0;
  // Slot 1: allocates one record through the allocator's Allocate and
  // constructs it through slot 0; null when Allocate gives no block. A
  // constructor that throws gives the block back first.
  virtual void* Create(const void* source, IAllocator* allocator) const = 0;
  // Slot 2: runs the destructor; the storage is not freed.
  virtual void Destroy(void* record) const = 0;
  // Slot 3: copy assignment, source first.
  virtual void Assign(const void* source, void* target) const = 0;
  // Slot 4: a query of the storage library; false for every record described here.
  virtual bool Reserved() const = 0;

 protected:
  ~ObjectOps() = default;
};

// Operations on a vector field of described records (slot order is fixed).
struct VectorOps {
  virtual result_t Resize(void* vector, std::uint32_t count) const = 0;
  virtual result_t GetSize(void* vector, std::int32_t* count) const = 0;
  virtual result_t GetAt(void* vector, std::uint32_t index, void** element) const = 0;
  virtual result_t GetElementMetaInfo(const MetaInfo** out) const = 0;
  virtual result_t GetElementSize(std::uint32_t* size) const = 0;
  // Slots 5 to 9: not supported (0x80000042), whatever the arguments.
  virtual result_t Unsupported5(void*, void*, void*) const { return kNotSupported; }
  virtual result_t Unsupported6(void*, void*, void*) const { return kNotSupported; }
  virtual result_t Unsupported7(void*, void*, void*) const { return kNotSupported; }
  virtual result_t Unsupported8(void*, void*, void*) const { return kNotSupported; }
  virtual result_t Unsupported9(void*, void*, void*) const { return kNotSupported; }

 protected:
  ~VectorOps() = default;
};

// The names the settings storage library uses for the same tables.
using FieldDescriptor = MetaField;
using ArrayAccessor = VectorOps;

static_assert(sizeof(MetaField) == 64);
static_assert(offsetof(MetaField, kind) == 0);
static_assert(offsetof(MetaField, name) == 8);
static_assert(offsetof(MetaField, flags) == 16);
static_assert(offsetof(MetaField, offset) == 20);
static_assert(offsetof(MetaField, size) == 24);
static_assert(offsetof(MetaField, vector_ops) == 48);
static_assert(sizeof(MetaInfo) == 40);
static_assert(offsetof(MetaInfo, size) == 16);
static_assert(offsetof(MetaInfo, fields) == 24);
static_assert(offsetof(MetaInfo, operations) == 32);

}  // namespace yra
