// SerializerBase: the walk over a described object that every serializer
// shares; a concrete serializer supplies the primitive steps (values, nested
// objects, containers, custom handlers) in its own target form.
//
// Contract
// - Construction asks the locator (may be null) for the allocator and the
//   tracer, and, with the lookup flag, for IMetaInfoProvider (0xFE7DA4E6);
//   a missing service stays null and construction does not fail. The
//   MetaInfoSource is kept with a reference. Services are released in the
//   order source, tracer, allocator, provider.
// - Result codes: 0x8000006B no type-descriptor source at all; 0x80000076
//   a type id without descriptor; 0x8000004A a stored "unique_id" of
//   another type; 0x8000005D a plain field without value kind, a container
//   without accessor; 0x80000057 (type code 66 or more) skips a field;
//   0x80000042 a variant of a kind that cannot be written; 0x80000040 a
//   stored variant kind that cannot be made; 0x80000041 no memory for a new
//   object. A failing field stops its object's walk after one OnFieldError;
//   every enclosing level calls OnFieldError once more.
// - Exceptions of the steps pass through; the concrete serializer's entry
//   points turn them into result codes.
// - Threading: no lock; each call works on its own contexts, so one
//   serializer serves several threads when its services do.
#pragma once

#include <cstdint>
#include <string>

#include <storage/field_meta.h>

namespace storage {

struct SerializationContext {
  SerializationContext* parent = nullptr;
  const MetaInfo* meta = nullptr;
  const FieldDescriptor* field = nullptr;
  bool omitUniqueId = false;
  bool strict = false;
  void* errorSink = nullptr;  // the concrete serializer's first-error slot
  std::uint32_t arrayIndex = kNoIndex;
  void* target = nullptr;  // byte buffer, cursor or node
  std::uint32_t start = 0;
  std::uint32_t flags = 0;
  bool writeKeyField = true;  // node serializers: false in a key-named node
  // Node serializers: the next nested object is read from a key-named node.
  bool keyNamedChild = false;
  // Allocator of objects made by CreateObject for this context; null: the
  // serializer's.
  yra::IAllocator* allocator = nullptr;
};

// Object kinds passed to WriteObject/ReadObject and SerializeFields.
inline constexpr std::uint32_t kObjectOutermost = 0;
inline constexpr std::uint32_t kObjectInline = 1;
inline constexpr std::uint32_t kObjectEmbedded = 2;
inline constexpr std::uint32_t kObjectPointer = 3;

class SerializerBase {
 public:
  SerializerBase(yra::IServiceLocator* locator, MetaInfoSource* source, bool lookup);
  SerializerBase(const SerializerBase&) = delete;
  SerializerBase& operator=(const SerializerBase&) = delete;
  virtual ~SerializerBase();

  virtual result_t SerializeObject(SerializationContext& ctx, void* data, const MetaInfo* meta);
  virtual result_t DeserializeObject(SerializationContext& ctx, void** data, const MetaInfo** meta);
  virtual result_t WriteValue(SerializationContext& ctx, const char* name, std::uint32_t typeCode,
                              const yra::StorageValue* value, const FieldDescriptor* field) = 0;
  virtual result_t ReadValue(SerializationContext& ctx, const char* name, std::uint32_t typeCode,
                             yra::StorageValue* value, const FieldDescriptor* field) = 0;
  virtual result_t WriteObject(SerializationContext& ctx, const char* name, std::uint32_t typeCodeOrIndex,
                               void* data, const MetaInfo* meta, std::uint32_t kind) = 0;
  virtual result_t ReadObject(SerializationContext& ctx, const char* name, std::uint32_t typeCodeOrIndex,
                              void** data, const MetaInfo** meta, const FieldDescriptor* field,
                              std::uint32_t kind) = 0;
  virtual result_t WriteArray(SerializationContext& ctx, const char* name, std::uint32_t typeCode, void* address,
                              const FieldDescriptor* field) = 0;
  virtual result_t ReadArray(SerializationContext& ctx, const char* name, std::uint32_t typeCode, void** address,
                             const FieldDescriptor* field) = 0;
  virtual result_t WriteCustom(SerializationContext& ctx, void* address, const FieldDescriptor* field) = 0;
  virtual result_t ReadCustom(SerializationContext& ctx, void** address, const FieldDescriptor* field) = 0;
  virtual result_t BeginSerialize(SerializationContext& ctx);
  virtual result_t EndSerialize(SerializationContext& ctx, result_t result);
  virtual result_t BeginDeserialize(SerializationContext& ctx);
  virtual result_t EndDeserialize(SerializationContext& ctx, result_t result);
  virtual result_t BeginFields(SerializationContext& ctx, const MetaInfo* meta, void* data);
  virtual result_t EndFields(SerializationContext& ctx, result_t result);
  virtual result_t BeginReadFields(SerializationContext& ctx);
  virtual result_t EndReadFields(SerializationContext& ctx, result_t result);
  virtual result_t SerializeFields(SerializationContext& ctx, const MetaInfo* meta, void* data, std::uint32_t kind);
  virtual result_t DeserializeFields(SerializationContext& ctx, const MetaInfo* meta, void** data,
                                     std::uint32_t kind, std::uint32_t* fieldsRead);
  virtual result_t SerializeField(SerializationContext& ctx, void* object, const FieldDescriptor* field);
  virtual result_t SerializeFieldAt(SerializationContext& ctx, void* address, const FieldDescriptor* field);
  virtual result_t DeserializeField(SerializationContext& ctx, void* object, const FieldDescriptor* field);
  virtual result_t DeserializeFieldAt(SerializationContext& ctx, void* address, const FieldDescriptor* field);
  virtual result_t SerializeByKind(SerializationContext& ctx, void* address, const FieldDescriptor* field);
  virtual result_t DeserializeByKind(SerializationContext& ctx, void** address, const FieldDescriptor* field);
  virtual result_t SerializePlain(SerializationContext& ctx, void* address, const FieldDescriptor* field);
  virtual result_t DeserializePlain(SerializationContext& ctx, void** address, const FieldDescriptor* field);
  virtual result_t OnFieldError(SerializationContext& ctx, const MetaInfo* meta, const FieldDescriptor* field,
                                result_t result);
  virtual const MetaInfo* GetElementMetaInfo(void* element, const FieldDescriptor* field);
  virtual result_t CreateObject(SerializationContext& ctx, const MetaInfo* meta, void** out);

  result_t GetMetaInfo(std::uint32_t typeId, const MetaInfo** out);
  // The key field of `meta` (searched into the last inline object when the
  // type has none of its own); `offset`, when given, receives the key
  // field's byte offset from the start of an object of `meta`, which differs
  // from the field's own offset when the key lies in an inline object.
  const FieldDescriptor* FindKeyField(const MetaInfo* meta, std::uint32_t* offset = nullptr);
  result_t WriteVariant(SerializationContext& ctx, void* address, const FieldDescriptor* field);
  result_t ReadVariant(SerializationContext& ctx, void* address, const FieldDescriptor* field);

  yra::IAllocator* Allocator() const noexcept { return allocator_; }
  yra::ITracer* Tracer() const noexcept { return tracer_; }
  yra::IServiceLocator* Locator() const noexcept { return locator_; }
  bool HasMetaSource() const noexcept { return source_ != nullptr || (lookup_ && provider_ != nullptr); }

  // Destroys an object made by CreateObject and frees it through the
  // serializer's allocator.
  void DestroyCreated(const MetaInfo* meta, void* object) noexcept;

  // Writes the variable at `address` of value kind `tag` into `value`.
  static void AssignTypedValue(yra::StorageValue& value, std::uint32_t tag, const void* address);
  // Makes `value` the reference form of kind `tag` over `address`; false for
  // a kind without reference form.
  static bool MakeReference(yra::StorageValue& value, std::uint32_t tag, void* address) noexcept;
  // An empty value of kind `tag`; false for a kind that cannot be made.
  static bool MakeEmptyValue(yra::StorageValue& value, std::uint32_t tag);

 private:
  yra::IServiceLocator* locator_ = nullptr;
  IMetaInfoProvider* provider_ = nullptr;
  yra::IAllocator* allocator_ = nullptr;
  yra::ITracer* tracer_ = nullptr;
  MetaInfoSource* source_ = nullptr;
  bool lookup_ = false;
};

// "%04u" of an index.
std::string IndexName(std::uint32_t index);

}  // namespace storage
