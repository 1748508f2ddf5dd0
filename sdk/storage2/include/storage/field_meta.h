// How the serializers read type descriptors (yra::MetaInfo and its field
// table): the field flags, the extension record of extended fields, custom
// field handlers, type-descriptor lookup services, and the table that maps
// a field's type code to the value kind it is written as.
//
// Contract
// - The descriptor words of yra::MetaField are read as: reserved1 the
//   field's custom serializer (CustomFieldSerializer*, or null), reserved2
//   its text converter (ValueTextConverter*, or null), vector_ops its
//   extension (FieldExtension*) for an extended field, else its
//   ArrayAccessor (or null).
// - A field is extended when the low 12 bits of its descriptor flags are
//   0x25 or flag 0x20000000 is set, and its extension pointer is not null.
//   Effective flags are the extension's for an extended field, else the
//   descriptor's.
// - Nothing here allocates or throws; descriptors are constant data.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yra/meta_info.h>
#include <yra/object.h>
#include <yra/storage.h>
#include <yra/storage_value.h>

namespace storage {

using yra::ArrayAccessor;
using yra::FieldDescriptor;
using yra::MetaInfo;
using yra::result_t;

// Field flags.
inline constexpr std::uint32_t kFieldExtendedMarkMask = 0x00000FFFu;
inline constexpr std::uint32_t kFieldExtendedMark = 0x25u;
inline constexpr std::uint32_t kFieldPointer = 0x00000010u;
inline constexpr std::uint32_t kFieldKey = 0x00000040u;
inline constexpr std::uint32_t kFieldVector = 0x00002000u;
inline constexpr std::uint32_t kFieldFixedArray = 0x00004000u;
inline constexpr std::uint32_t kFieldIndirect = 0x00008000u;
inline constexpr std::uint32_t kFieldKindMask = 0x0FFF0000u;
inline constexpr std::uint32_t kKindPlain = 0;
inline constexpr std::uint32_t kKindEmbedded = 0x10000u;
inline constexpr std::uint32_t kKindPointerById = 0x20000u;
inline constexpr std::uint32_t kKindPointerByMeta = 0x30000u;
inline constexpr std::uint32_t kKindInline = 0x40000u;
inline constexpr std::uint32_t kKindElementEmbedded = 0x50000u;
inline constexpr std::uint32_t kFieldSwitch = 0x01000000u;
inline constexpr std::uint32_t kFieldOptional = 0x02000000u;
inline constexpr std::uint32_t kFieldExtended = 0x20000000u;
inline constexpr std::uint32_t kFieldVersionedCustom = 0x40000000u;
inline constexpr std::uint32_t kFieldTableEnd = 0xFFFFFFFFu;

// Type codes with their own handling.
inline constexpr std::uint32_t kTypeByte = 0x0F;
inline constexpr std::uint32_t kTypeIgnored = 0x25;
inline constexpr std::uint32_t kTypeBoolByte = 0x26;
inline constexpr std::uint32_t kTypeVariant = 0x28;
inline constexpr std::uint32_t kTypeCodeCount = 66;
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;
inline constexpr std::uint32_t kUniqueIdTypeCode = 0xFFFFFFFFu;

// Construct/destroy operations of an optional field's value.
struct OptionalValueOps {
  virtual void Construct(void* address, const void* source) const = 0;
  virtual void Unused() const {}
  virtual void Destroy(void* address) const = 0;

 protected:
  ~OptionalValueOps() = default;
};

struct FieldExtension {
  const void* unused = nullptr;
  std::uint32_t flags = 0;
  std::uint32_t auxOffset = 0;  // companion flag byte, relative to the field
  const ArrayAccessor* accessor = nullptr;
  const MetaInfo* const* fixedMeta = nullptr;
  const OptionalValueOps* optionalOps = nullptr;
};
// Extensions are descriptor data of other modules: the layout is fixed.
static_assert(sizeof(FieldExtension) == 40);
static_assert(offsetof(FieldExtension, flags) == 8);
static_assert(offsetof(FieldExtension, auxOffset) == 12);
static_assert(offsetof(FieldExtension, accessor) == 16);
static_assert(offsetof(FieldExtension, fixedMeta) == 24);
static_assert(offsetof(FieldExtension, optionalOps) == 32);

// A field's own handler. 0x80000043 from a Serialize or Deserialize leaves
// the field to the generic walk. The byte forms are used by the binary
// serializer, the node forms by the storage serializer.
struct CustomFieldSerializer {
  virtual result_t Serialize(void* field, yra::ByteVector* out) = 0;                              // 1
  virtual result_t SerializeToNode(void* field, yra::IStorage* node) = 0;                         // 2
  virtual result_t Deserialize(void* field, const std::uint8_t* bytes, std::uint32_t length) = 0;  // 3
  virtual result_t DeserializeFromNode(void* field, yra::IStorage* node) = 0;                     // 4
  virtual std::uint32_t GetVersion(const void* context, void* field, const FieldDescriptor* descriptor) = 0;  // 5
  virtual result_t SerializeToNodeEx(yra::IServiceLocator* locator, void* field, yra::IStorage* node) = 0;  // 6
  virtual result_t SerializeEx(yra::IServiceLocator* locator, void* field, yra::ByteVector* out) = 0;       // 7
  virtual result_t DeserializeFromNodeEx(yra::IServiceLocator* locator, void* field, yra::IStorage* node) = 0;  // 8
  // `range` in: the bytes offered; out: begin moved past what was used.
  virtual result_t DeserializeEx(yra::IServiceLocator* locator, void* field, yra::ByteRange* range) = 0;  // 9

 protected:
  ~CustomFieldSerializer() = default;
};

// The type-descriptor source given to a serializer at construction.
struct MetaInfoSource : yra::IObject {
  virtual result_t Unused() = 0;
  virtual result_t GetMetaInfo(std::uint32_t typeId, const MetaInfo** out) = 0;

 protected:
  ~MetaInfoSource() = default;
};

inline constexpr yra::iid_t kIidMetaInfoProvider = 0xFE7DA4E6u;

// The locator's type-descriptor service.
struct IMetaInfoProvider : yra::IObject {
  static constexpr yra::iid_t kIid = kIidMetaInfoProvider;
  virtual result_t GetMetaInfo(std::uint32_t typeId, const MetaInfo** out) = 0;

 protected:
  ~IMetaInfoProvider() = default;
};

inline bool IsExtendedField(const FieldDescriptor* f) noexcept {
  return ((f->flags & kFieldExtendedMarkMask) == kFieldExtendedMark || (f->flags & kFieldExtended) != 0) &&
         f->vector_ops != nullptr;
}
inline const FieldExtension* ExtensionOf(const FieldDescriptor* f) noexcept {
  return IsExtendedField(f) ? reinterpret_cast<const FieldExtension*>(f->vector_ops) : nullptr;
}
inline std::uint32_t EffectiveFlags(const FieldDescriptor* f) noexcept {
  const FieldExtension* e = ExtensionOf(f);
  return e ? e->flags : f->flags;
}
inline std::uint32_t ObjectKind(const FieldDescriptor* f) noexcept { return EffectiveFlags(f) & kFieldKindMask; }
inline const ArrayAccessor* AccessorOf(const FieldDescriptor* f) noexcept {
  const FieldExtension* e = ExtensionOf(f);
  return e ? e->accessor : f->vector_ops;
}
inline const MetaInfo* FixedMetaOf(const FieldDescriptor* f) noexcept {
  const FieldExtension* e = ExtensionOf(f);
  return (e && e->fixedMeta) ? *e->fixedMeta : nullptr;
}
inline CustomFieldSerializer* CustomSerializerOf(const FieldDescriptor* f) noexcept {
  return static_cast<CustomFieldSerializer*>(const_cast<void*>(f->reserved1));
}
inline yra::ValueTextConverter* ConverterOf(const FieldDescriptor* f) noexcept {
  return f ? static_cast<yra::ValueTextConverter*>(const_cast<void*>(f->reserved2)) : nullptr;
}

// The value kind a plain field of `typeCode` is written as; 0 for none.
std::uint32_t TypeCodeToValueTag(std::uint32_t typeCode) noexcept;

// A field descriptor that can be changed without touching the descriptor
// table: a copy of the field and, for an extended field, of its extension.
class FieldCopy {
 public:
  explicit FieldCopy(const FieldDescriptor* field) noexcept;
  FieldCopy(const FieldCopy&) = delete;
  FieldCopy& operator=(const FieldCopy&) = delete;

  const FieldDescriptor* get() const noexcept { return &field_; }
  void SetEffectiveFlags(std::uint32_t flags) noexcept;
  std::uint32_t EffectiveFlags() const noexcept { return storage::EffectiveFlags(&field_); }
  void SetName(const char* name) noexcept { field_.name = name; }
  void SetSize(std::size_t size) noexcept { field_.size = size; }
  void SetObjectKind(std::uint32_t kind) noexcept {
    SetEffectiveFlags((EffectiveFlags() & ~kFieldKindMask) | kind);
  }
  void ClearCustom() noexcept { field_.reserved1 = nullptr; }

 private:
  FieldDescriptor field_;
  FieldExtension extension_;
};

}  // namespace storage
