// The storage serializer: a described object as named values and child
// nodes of an IStorage node, and back; any storage back end can hold it.
//
// Contract
// - Tree form: "unique_id" (unsigned 32-bit type id) first unless omitted;
//   a plain field is a value named by the field; nested objects (embedded
//   or pointer) are child nodes holding their own "unique_id" (a null
//   pointer gets an empty child node); an inline object's fields sit in the
//   same node; a container is a child node holding one value (plain
//   elements) or one child node (objects) per element, named "%04u" of the
//   index, or after the element's key field (whose value is then not
//   written inside the element's node). Null pointer elements are skipped
//   in vectors and written as empty nodes in fixed-length containers.
// - Reading: missing values and nodes (0x80010102, 0x80010103) leave the
//   field as it was unless strict is set; an element whose type id has no
//   descriptor is skipped unless strict (0x80000076). Elements are read in
//   the order of the container node's children and take their key from the
//   child's name; the key field is not read from a key-named node, also for
//   pointer elements.
// - Codes: 0x80000072 a null node, object or data; 0x8000004B a container of
//   embedded objects whose elements are pointers or have no descriptor; the
//   storage's and the walk's codes pass through.
// - Errors (second interface): with an error argument, a failed call hands
//   out the first StorageSerializationError (one per nesting level,
//   innermost first); a successful call discards them.
// - No exception leaves a call; the first interface converts them silently,
//   the second and the factory trace them. No lock: the node must not be
//   used by another thread during a call.
#pragma once

#include <cstdint>

#include <storage/binary_serializer.h>
#include <storage/field_meta.h>
#include <yra/storage.h>

namespace storage {

inline constexpr yra::clsid_t kClsidStorageSerializer = 0x79131E29u;
inline constexpr yra::clsid_t kClsidStorageSerializerFactory = 0x66053A85u;
inline constexpr yra::iid_t kIidStorageSerializer = 0x16FB48D6u;
inline constexpr yra::iid_t kIidStorageSerializerEx = 0x7CC64BFFu;
inline constexpr yra::iid_t kIidStorageSerializerFactory = 0xE2F30FB9u;
inline constexpr yra::iid_t kIidStorageSerializationErrorInfo = 0xFEC74DE4u;

// Flags of the second interface.
inline constexpr std::uint32_t kStorageOmitUniqueId = 1;
inline constexpr std::uint32_t kStorageStrict = 2;

struct IStorageSerializer : yra::IObject {
  static constexpr yra::iid_t kIid = kIidStorageSerializer;
  virtual result_t Serialize(const ObjectRef* object, yra::IStorage* node) = 0;
  virtual result_t SerializeData(yra::IStorage* node, const void* data, const MetaInfo* meta) = 0;
  // A null object pointer asks for a new object, adopted on success with the
  // serializer's allocator.
  virtual result_t Deserialize(ObjectRef* object, yra::IStorage* node) = 0;
  virtual result_t DeserializeData(yra::IStorage* node, void** data, const MetaInfo* meta) = 0;

 protected:
  ~IStorageSerializer() = default;
};

struct IStorageSerializationErrorInfo : yra::IObject {
  static constexpr yra::iid_t kIid = kIidStorageSerializationErrorInfo;
  virtual result_t GetNode(yra::IStorage** node) = 0;
  virtual result_t GetFieldInfo(FieldErrorInfo* out) = 0;
  // Null `out`: 0x80000046. The next error with a reference and 0, or null and 1.
  virtual result_t GetNext(IStorageSerializationErrorInfo** out) = 0;

 protected:
  ~IStorageSerializationErrorInfo() = default;
};

struct IStorageSerializerEx : yra::IObject {
  static constexpr yra::iid_t kIid = kIidStorageSerializerEx;
  virtual result_t Serialize(const ObjectRef* object, yra::IStorage* node, std::uint32_t flags,
                             ISerializationError** errors) = 0;
  virtual result_t Deserialize(ObjectRef* object, yra::IStorage* node, std::uint32_t flags,
                               ISerializationError** errors) = 0;

 protected:
  ~IStorageSerializerEx() = default;
};

struct IStorageSerializerFactory : yra::IObject {
  static constexpr yra::iid_t kIid = kIidStorageSerializerFactory;
  // Answers the serializer's second interface.
  virtual result_t Create(MetaInfoSource* source, bool lookup, void** out) = 0;

 protected:
  ~IStorageSerializerFactory() = default;
};

// A serializer answering `iid` (0, 0x16FB48D6, 0x7CC64BFF).
result_t CreateStorageSerializer(yra::IServiceLocator* locator, MetaInfoSource* source, bool lookup, yra::iid_t iid,
                                 void** out) noexcept;
// The class-id route: no source, lookup set.
result_t CreateStorageSerializerInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept;
// The factory class object (iid 0 or 0xE2F30FB9).
result_t CreateStorageSerializerFactory(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept;

}  // namespace storage
