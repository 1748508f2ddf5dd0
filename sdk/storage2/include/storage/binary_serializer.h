// The binary serializer: a described object as a compact little-endian byte
// stream without names, and back.
//
// Contract
// - Stream: a header (uint16 version 1 and uint16 of the low flag bits; or
//   with StreamHeader "strm", uint32 2, uint32 (~flags) & 3; or nothing with
//   NoHeader), the outermost type id as a varint, then the fields in table
//   order. Nested objects are framed by a uint32 length word (NoLengthPrefix
//   drops it; AbsoluteEnd frames the outermost object too and makes every
//   word the absolute end offset). Integers are base-128 groups, most
//   significant first (300 is 82 2C).
// - Reading: a length word must end its object within the enclosing
//   object's bytes (0x80000062 otherwise); an object whose bytes end at a
//   field boundary keeps the fields not reached; bytes of fields a reader
//   does not know are skipped through the length word. A reader given the
//   StreamHeader flag reads the "strm" header (0x8000005A for another
//   magic, 0x8000005B for another version) and the string forms that
//   header's writer produces. A reader given flags 0 reads with the flags
//   stored in a normal header.
// - Codes: 0x80000044 buffer too small (no allocator; QuerySize reports the
//   size needed), 0x80000041 no memory, 0x80000062 input ended at a value
//   boundary or an object end out of range, 0x8000005C input ended inside
//   a value, 0x8000004B malformed or over-long data, 0x8000005A header
//   flags differ, 0x8000004A stored type differs, 0x80000076 unknown type
//   id, 0x80000072 null pointers or a bad mode; the walk's codes pass on.
// - A failed call leaves the caller's buffer, size and object unchanged,
//   except the sizes and positions it reports. Objects made by a failed read
//   are destroyed.
// - Errors: the second interface hands out the first SerializationError of
//   a failed call; one is chained per nesting level, innermost first.
// - No exception leaves an interface call. The serializer keeps no state
//   between calls and may be used from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include <storage/field_meta.h>
#include <yra/string.h>

namespace storage {

using ObjectRef = yra::DescribedObject;

inline constexpr yra::clsid_t kClsidBinarySerializer = 0x7BBEDF0Du;
inline constexpr yra::clsid_t kClsidBinarySerializerFactory = 0xA5FD79B7u;
inline constexpr yra::iid_t kIidBinarySerializer = 0x239FC1DBu;
inline constexpr yra::iid_t kIidBinarySerializerEx = 0x08C25A9Cu;
inline constexpr yra::iid_t kIidBinarySerializerFactory = 0xED899BA4u;
inline constexpr yra::iid_t kIidSerializationError = 0x04850B50u;
inline constexpr yra::iid_t kIidSerializationErrorInfo = 0x8A6B996Du;

// Stream flags.
inline constexpr std::uint32_t kStreamNoLengthPrefix = 0x00000008u;
inline constexpr std::uint32_t kStreamNoHeader = 0x00000010u;
inline constexpr std::uint32_t kStreamQuerySize = 0x00000100u;
inline constexpr std::uint32_t kStreamAbsoluteEnd = 0x00100000u;
inline constexpr std::uint32_t kStreamHeader = 0x00200000u;

// What a field error tells about its field.
struct FieldErrorInfo {
  yra::string8_t typeName;
  yra::string8_t fieldName;
  bool plainField = false;
  std::uint32_t arrayIndex = kNoIndex;
  MetaInfo meta{};
  FieldDescriptor field{};
};
// Filled for the update library's modules too: the layout is fixed.
static_assert(offsetof(FieldErrorInfo, typeName) == 0);
static_assert(offsetof(FieldErrorInfo, fieldName) == 48);
static_assert(offsetof(FieldErrorInfo, plainField) == 96);
static_assert(offsetof(FieldErrorInfo, arrayIndex) == 100);
static_assert(offsetof(FieldErrorInfo, meta) == 104);
static_assert(offsetof(FieldErrorInfo, field) == 144);
static_assert(sizeof(FieldErrorInfo) == 208);

struct ISerializationError : yra::IObject {
  static constexpr yra::iid_t kIid = kIidSerializationError;
  virtual result_t GetResult(std::int32_t* result) = 0;
  virtual result_t GetDescription(yra::string16_t* text) = 0;

 protected:
  ~ISerializationError() = default;
};

struct ISerializationErrorInfo : yra::IObject {
  static constexpr yra::iid_t kIid = kIidSerializationErrorInfo;
  virtual result_t GetPosition(std::uint32_t* position) = 0;
  virtual result_t GetFieldInfo(FieldErrorInfo* out) = 0;
  // The next error of the chain with a reference, or null and 1.
  virtual result_t GetNext(ISerializationErrorInfo** out) = 0;

 protected:
  ~ISerializationErrorInfo() = default;
};

struct IBinarySerializer : yra::IObject {
  static constexpr yra::iid_t kIid = kIidBinarySerializer;
  virtual result_t Serialize(const ObjectRef* object, yra::IAllocator* alloc, void** buffer, std::uint32_t* size,
                             std::uint32_t flags) = 0;
  virtual result_t SerializeObject(void* data, const MetaInfo* meta, yra::IAllocator* alloc, void** buffer,
                                   std::uint32_t* size) = 0;
  virtual result_t Deserialize(const yra::ByteRange* input, ObjectRef* object, std::uint32_t* consumed,
                               std::uint32_t flags) = 0;
  virtual result_t DeserializeObject(const std::uint8_t* bytes, std::uint32_t length, void** data,
                                     const MetaInfo* meta) = 0;

 protected:
  ~IBinarySerializer() = default;
};

struct IBinarySerializerEx : yra::IObject {
  static constexpr yra::iid_t kIid = kIidBinarySerializerEx;
  virtual result_t SerializeToRange(const ObjectRef* object, yra::IAllocator* alloc, const std::uint32_t* flags,
                                    yra::ByteRange* buffer, ISerializationError** error) = 0;
  virtual result_t GetSerializedSize(const ObjectRef* object, const std::uint32_t* flags, std::uint32_t* size,
                                     ISerializationError** error) = 0;
  // flagsAndVersion: {stream flags (in; the stored ones out when 0), version out}.
  virtual result_t DeserializeFromRange(ObjectRef* object, std::uint32_t* flagsAndVersion, yra::ByteRange* input,
                                        ISerializationError** error) = 0;

 protected:
  ~IBinarySerializerEx() = default;
};

struct IBinarySerializerFactory : yra::IObject {
  static constexpr yra::iid_t kIid = kIidBinarySerializerFactory;
  // Answers the serializer's second interface.
  virtual result_t Create(MetaInfoSource* source, std::uint32_t mode, bool lookup, void** out) = 0;

 protected:
  ~IBinarySerializerFactory() = default;
};

// A serializer over `locator` answering `iid` (0, 0x239FC1DB, 0x08C25A9C).
// Mode 0 or 1, else 0x80000072.
result_t CreateBinarySerializer(yra::IServiceLocator* locator, MetaInfoSource* source, std::uint32_t mode,
                                bool lookup, yra::iid_t iid, void** out) noexcept;
// The class-id route: no source, mode 0, lookup set.
result_t CreateBinarySerializerInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept;
// The factory class object (iid 0 or 0xED899BA4).
result_t CreateBinarySerializerFactory(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept;

}  // namespace storage
