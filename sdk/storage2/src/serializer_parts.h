// Pieces the binary and the storage serializer both use around the walk of
// the serializer base: nested contexts, container element descriptors, the
// adoption of objects a read made, and the field errors of a call.
//
// Contract
// - NestedContext: a context one level down that keeps the enclosing
//   level's options (omitted type id, strictness), error sink and stream
//   flags, and works on `target`; everything else starts afresh.
// - AsElementField: a copy of a container field becomes the descriptor of
//   one element: the container flags and the custom handler are dropped.
// - ContainerElementMeta: the descriptor the container's accessor names,
//   else the one of the field's type id; null when neither is known (the
//   lookup's failure is traced by the serializer).
// - HoldAllocator / AdoptCreated: the slot takes a reference on `owner`
//   (may be null) before it drops its former allocator, so the same
//   allocator passed again stays alive.
// - DescribeFailedField: what an error records of its field; copies names
//   into strings, so it may throw std::bad_alloc.
// - HandOutErrors: a failed call with an error argument hands the first
//   error of the chain (with its reference, or null) to the caller; any
//   other call releases the chain. The result passes through unchanged.
// - No locking: everything works on the caller's data.
#pragma once

#include <cstdint>

#include <storage/binary_serializer.h>
#include <storage/serializer_base.h>

namespace storage {

inline SerializationContext NestedContext(SerializationContext& parent, const MetaInfo* meta, void* target) {
  SerializationContext child;
  child.parent = &parent;
  child.meta = meta;
  child.omitUniqueId = parent.omitUniqueId;
  child.strict = parent.strict;
  child.errorSink = parent.errorSink;
  child.target = target;
  child.flags = parent.flags;
  return child;
}

inline void AsElementField(FieldCopy& element) noexcept {
  element.SetEffectiveFlags(element.EffectiveFlags() & ~(kFieldVector | kFieldFixedArray));
  element.ClearCustom();
}

inline const MetaInfo* ContainerElementMeta(SerializerBase& serializer, const ArrayAccessor* accessor,
                                            const FieldDescriptor* field) {
  const MetaInfo* meta = nullptr;
  if (yra::Succeeded(accessor->GetElementMetaInfo(&meta)) && meta != nullptr) return meta;
  meta = nullptr;
  if (yra::Succeeded(serializer.GetMetaInfo(field->kind, &meta))) return meta;
  return nullptr;
}

inline void HoldAllocator(yra::IAllocator*& slot, yra::IAllocator* owner) noexcept {
  if (owner) owner->AddRef();
  if (slot) slot->Release();
  slot = owner;
}

inline void AdoptCreated(yra::DescribedObject& record, void* object, const MetaInfo* meta,
                         yra::IAllocator* owner) noexcept {
  HoldAllocator(record.allocator, owner);
  record.object = object;
  record.meta = meta;
}

inline FieldErrorInfo DescribeFailedField(const MetaInfo* meta, const FieldDescriptor* field,
                                          std::uint32_t arrayIndex) {
  FieldErrorInfo info;
  if (meta) {
    info.meta = *meta;
    if (meta->name) info.typeName = meta->name;
  }
  if (field) {
    info.field = *field;
    if (field->name) info.fieldName = field->name;
    info.plainField = field->flags < 0x1000;
  }
  info.arrayIndex = arrayIndex;
  return info;
}

template <class Error>
result_t HandOutErrors(result_t r, Error* errors, ISerializationError** out) {
  if (yra::Failed(r) && out != nullptr) {
    *out = errors ? static_cast<ISerializationError*>(errors) : nullptr;
    return r;
  }
  if (errors) errors->Release();
  return r;
}

}  // namespace storage
