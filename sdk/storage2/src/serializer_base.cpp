// The field walk shared by the binary and the storage serializer.
#include <storage/serializer_base.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <yra/interface_query.h>
#include <yra/trace_stream.h>

#include "serializer_parts.h"

namespace storage {

using yra::StorageValue;

namespace {

// The record of an object-pointer field that names its type by id.
struct ObjectByIdRecord {
  void* object;
  std::uint32_t typeId;
  yra::IAllocator* allocator;
};
// The record is read and written in place at a field's address, so its layout must match what the
// described objects hold. With 8-byte pointers that is the object at 0, the id at 8, four bytes of
// padding, and the allocator at 16, which makes 24 bytes.
static_assert(sizeof(ObjectByIdRecord) == 24);
static_assert(offsetof(ObjectByIdRecord, typeId) == 8);
static_assert(offsetof(ObjectByIdRecord, allocator) == 16);

// Copies the bytes out instead of dereferencing a cast pointer, so the address needs neither T's
// alignment nor a live T. Use it just for types that may be copied bytewise; strings and byte
// vectors are handled through real references in AssignTypedValue.
template <class T>
T Load(const void* address) noexcept {
  T v;
  std::memcpy(&v, address, sizeof(T));
  return v;
}

void* PointerAt(const void* address) noexcept { return Load<void*>(address); }

// The results that mean "nothing stored under this name". DeserializeFields forgives them when the
// context is not strict, and DeserializeObject takes them as a sign of a null pointer.
bool IsAbsent(result_t r) noexcept {
  return r == yra::kNotFound || r == yra::kPlatformFileNotFound || r == yra::kPlatformPathNotFound;
}

// A field held through a pointer: the walk (`step`, either direction) goes
// on at the object pointed to, with the field's `dropped` flag cleared; a
// null pointer is refused.
using FieldStep = result_t (SerializerBase::*)(SerializationContext&, void*, const FieldDescriptor*);
result_t FollowPointer(SerializerBase& walker, FieldStep step, SerializationContext& ctx, void* address,
                       const FieldDescriptor* field, std::uint32_t dropped) {
  FieldCopy copy(field);
  // Clearing the flag is what ends the recursion. A field with both the indirect and the pointer
  // flag passes here twice, losing one flag each time, and reaches its kind after two
  // dereferences. The change goes into a copy because the descriptor belongs to a table used for
  // other objects too.
  copy.SetEffectiveFlags(EffectiveFlags(field) & ~dropped);
  void* target = PointerAt(address);
  if (target == nullptr) return yra::kInvalidArgument;
  // The step takes a final address, so the field's offset is not added a second time at the
  // target.
  return (walker.*step)(ctx, target, copy.get());
}

// A custom handler declined the field: an extended container field without
// the extension mark is then not walked as a container.
bool DeclinedAsWhole(const FieldDescriptor* field) noexcept {
  return (field->flags & kFieldExtended) && (field->flags & kFieldVector) &&
         (field->flags & kFieldExtendedMarkMask) != kFieldExtendedMark;
}

// The companion flag byte of a switch field, with `value` sized to the bytes
// before it: at the extension's offset, else the field's last byte. Null for
// a plain field of size 0.
std::uint8_t* SwitchFlagByte(void* address, const FieldDescriptor* field, FieldCopy& value) noexcept {
  // With an extension whose auxOffset is 8, the value is 8 bytes long and the flag is the byte at
  // address + 8. Without one, a field of size 5 has a 4-byte value and its flag at address + 4.
  if (const FieldExtension* ext = ExtensionOf(field)) {
    value.SetSize(ext->auxOffset);
    return static_cast<std::uint8_t*>(address) + ext->auxOffset;
  }
  // The size is tested first because size - 1 would otherwise wrap around to a huge value.
  if (field->size == 0) return nullptr;
  value.SetSize(field->size - 1);
  return static_cast<std::uint8_t*>(address) + field->size - 1;
}

// The descriptor of an embedded or inline field: its fixed one, else the one
// of its type id.
result_t NestedMetaOf(SerializerBase& serializer, const FieldDescriptor* field, const MetaInfo** meta) {
  *meta = FixedMetaOf(field);
  // For these kinds field->kind holds a type id rather than a type code. A lookup that succeeds
  // but yields null counts as not found, so callers may use the metadata without a test of their
  // own.
  if (*meta == nullptr && (yra::Failed(serializer.GetMetaInfo(field->kind, meta)) || *meta == nullptr)) {
    return yra::kMetaInfoNotFound;
  }
  return yra::kOk;
}

// Turns every failure, a missing locator included, into null, so a service is optional and each
// use has to test the pointer. The reference obtained belongs to the caller; the serializer's
// destructor releases it.
template <class Iface>
Iface* AskLocator(yra::IServiceLocator* locator, yra::iid_t iid) noexcept {
  if (locator == nullptr) return nullptr;
  void* out = nullptr;
  if (yra::Failed(locator->GetInterface(iid, 0, &out))) return nullptr;
  return static_cast<Iface*>(out);
}

}  // namespace

// Pads to four digits at least: 7 gives "0007" and 12345 gives "12345". The longest 32-bit number
// has ten digits, which fits the buffer with its terminator.
std::string IndexName(std::uint32_t index) {
  char text[16];
  std::snprintf(text, sizeof(text), "%04u", index);
  return text;
}

SerializerBase::SerializerBase(yra::IServiceLocator* locator, MetaInfoSource* source, bool lookup)
    : locator_(locator), source_(source), lookup_(lookup) {
  if (locator_) locator_->AddRef();
  // The provider is fetched just when lookup is wanted; without it GetMetaInfo relies on the
  // source alone.
  if (lookup_) provider_ = AskLocator<IMetaInfoProvider>(locator_, kIidMetaInfoProvider);
  allocator_ = AskLocator<yra::IAllocator>(locator_, yra::kIidAllocator);
  tracer_ = AskLocator<yra::ITracer>(locator_, yra::kIidTracer);
  if (source_) source_->AddRef();
}

// Gives back the references taken in the constructor. The locator goes last, after the services
// that were obtained from it.
SerializerBase::~SerializerBase() {
  if (source_) source_->Release();
  if (tracer_) tracer_->Release();
  if (allocator_) allocator_->Release();
  if (provider_) provider_->Release();
  if (locator_) locator_->Release();
}

// Asks the source given to the constructor first and the located provider second, so the source
// wins when both know the id. Their own failure codes are dropped: whatever went wrong, the caller
// sees kMetaInfoNotFound, the code DeserializeFields can forgive.
result_t SerializerBase::GetMetaInfo(std::uint32_t typeId, const MetaInfo** out) {
  if (source_) {
    const result_t r = source_->GetMetaInfo(typeId, out);
    if (yra::Succeeded(r)) return r;
  }
  if (lookup_ && provider_) {
    const result_t r = provider_->GetMetaInfo(typeId, out);
    if (yra::Succeeded(r)) return r;
  }
  if (tracer_) {
    yra::TraceRecord record(tracer_, yra::kTraceWarning);
    if (record) {
      yra::TraceStream s(record);
      s << "SerializerBase::GetMetaInfo: result is yra::eMetaInfoNotFound for object id - ";
      s.WriteUnsigned(typeId);
      s.Commit();
    }
  }
  return yra::kMetaInfoNotFound;
}

// Finds the field flagged as key and reports its offset from the start of the object described by
// `meta`. A key among the direct fields wins over one in an inline object, even if the inline
// object comes earlier in the table. The offset is written only when a key is found.
const FieldDescriptor* SerializerBase::FindKeyField(const MetaInfo* meta, std::uint32_t* offset) {
  if (meta == nullptr || meta->fields == nullptr) return nullptr;
  const FieldDescriptor* lastInline = nullptr;
  for (const FieldDescriptor* f = meta->fields; f->flags != kFieldTableEnd; ++f) {
    if (EffectiveFlags(f) & kFieldKey) {
      if (offset) *offset = f->offset;
      return f;
    }
    // Overwritten on each match, so just the last inline field is searched for a key; earlier
    // inline objects are passed over.
    if (ObjectKind(f) == kKindInline) lastInline = f;
  }
  if (lastInline == nullptr) return nullptr;
  const MetaInfo* nested = FixedMetaOf(lastInline);
  if (nested == nullptr && yra::Failed(GetMetaInfo(lastInline->kind, &nested))) return nullptr;
  // A type that names itself as its inline object would recurse forever.
  if (nested == meta) return nullptr;
  // The key of an inline object lies inside it: its offset counts from the
  // inline object, which lies at its own offset in the enclosing one.
  std::uint32_t inner = 0;
  const FieldDescriptor* key = FindKeyField(nested, &inner);
  // For an inline object at offset 16 whose key lies at 8 inside it, the caller gets 24. Deeper
  // nesting adds up the same way, one level per call.
  if (key && offset) *offset = lastInline->offset + inner;
  return key;
}

// --- hooks -------------------------------------------------------------------

result_t SerializerBase::BeginSerialize(SerializationContext&) { return yra::kOk; }
result_t SerializerBase::EndSerialize(SerializationContext&, result_t result) { return result; }
result_t SerializerBase::BeginDeserialize(SerializationContext&) { return yra::kOk; }
result_t SerializerBase::EndDeserialize(SerializationContext&, result_t result) { return result; }
result_t SerializerBase::BeginFields(SerializationContext&, const MetaInfo*, void*) { return yra::kOk; }
// What this returns becomes the result of SerializeFields, so it can replace a field's failure;
// the base version passes it through. The results of BeginFields and OnFieldError, in contrast,
// are ignored by the walk.
result_t SerializerBase::EndFields(SerializationContext&, result_t result) { return result; }
result_t SerializerBase::BeginReadFields(SerializationContext&) { return yra::kOk; }
// DeserializeFields takes its final result from here, then reduces anything that is not a failure
// to kOk.
result_t SerializerBase::EndReadFields(SerializationContext&, result_t result) { return result; }
result_t SerializerBase::OnFieldError(SerializationContext&, const MetaInfo*, const FieldDescriptor*, result_t) {
  return yra::kOk;
}

// Reports a failed lookup as null instead of a result code. The descriptor's fixed metadata has
// priority, and field->kind is looked up as a type id only without it.
const MetaInfo* SerializerBase::GetElementMetaInfo(void*, const FieldDescriptor* field) {
  if (const MetaInfo* fixed = FixedMetaOf(field)) return fixed;
  const MetaInfo* meta = nullptr;
  if (yra::Failed(GetMetaInfo(field->kind, &meta))) return nullptr;
  return meta;
}

result_t SerializerBase::CreateObject(SerializationContext& ctx, const MetaInfo* meta, void** out) {
  if (meta == nullptr || meta->operations == nullptr) return yra::kMetaInfoNotFound;
  // An allocator set in the context has priority over the one found through the locator. Without
  // either no object can be made, which is reported as lack of memory.
  yra::IAllocator* allocator = ctx.allocator ? ctx.allocator : allocator_;
  if (allocator == nullptr) return yra::kOutOfMemory;
  void* object = meta->operations->Create(nullptr, allocator);
  // `*out` is set only after this test, so a failed call leaves the caller's pointer as it was.
  if (object == nullptr) return yra::kOutOfMemory;
  *out = object;
  return yra::kOk;
}

void SerializerBase::DestroyCreated(const MetaInfo* meta, void* object) noexcept {
  if (object == nullptr) return;
  if (meta && meta->operations) meta->operations->Destroy(object);
  if (allocator_) allocator_->Free(object);
}

// --- writing -------------------------------------------------------------------

result_t SerializerBase::SerializeObject(SerializationContext& ctx, void* data, const MetaInfo* meta) {
  if (!HasMetaSource()) return yra::kNotInitialized;
  if (meta == nullptr) return yra::kMetaInfoNotFound;
  // The type id goes ahead of the fields because DeserializeObject reads it first, to choose the
  // metadata or to check the one it was given. A context that omits it needs a reader that already
  // knows the type.
  if (!ctx.omitUniqueId) {
    StorageValue id;
    id.Set<StorageValue::kUInt32>(meta->object_id);
    (void)WriteValue(ctx, "unique_id", kUniqueIdTypeCode, &id, nullptr);
  }
  return SerializeFields(ctx, meta, data, kObjectOutermost);
}

// Writes the fields in table order and stops at the first failure. A null field table is an object
// without fields and succeeds. The last parameter has no effect here.
result_t SerializerBase::SerializeFields(SerializationContext& ctx, const MetaInfo* meta, void* data,
                                         std::uint32_t) {
  if (meta == nullptr) return yra::kMetaInfoNotFound;
  BeginFields(ctx, meta, data);
  result_t result = yra::kOk;
  if (meta->fields != nullptr) {
    for (const FieldDescriptor* f = meta->fields; f->flags != kFieldTableEnd; ++f) {
      ctx.field = f;
      result_t r = SerializeField(ctx, data, f);
      // SerializePlain answers kMethodNotFound for type codes it does not know. Such a field is
      // skipped and the walk goes on.
      if (r == yra::kMethodNotFound) r = yra::kOk;
      // Holds the latest field's result, not a sum of all. If the last field is of the ignored
      // type, EndFields receives kFalse although earlier fields were written.
      result = r;
      if (yra::Failed(r)) {
        OnFieldError(ctx, meta, f, r);
        break;
      }
    }
  }
  return EndFields(ctx, result);
}

result_t SerializerBase::SerializeField(SerializationContext& ctx, void* object, const FieldDescriptor* field) {
  return SerializeFieldAt(ctx, static_cast<std::uint8_t*>(object) + field->offset, field);
}

// Peels a field's properties off in a fixed order: custom handler, indirection, container, switch,
// optional, pointer, and at last the kind. A wrapper step clears its own flag in a copy and enters
// again with it, so flags can be combined. DeserializeFieldAt must keep the same order and the
// same value names, or it will not find what was written here.
result_t SerializerBase::SerializeFieldAt(SerializationContext& ctx, void* address, const FieldDescriptor* field) {
  bool declined = false;
  if (CustomSerializerOf(field) != nullptr) {
    const result_t r = WriteCustom(ctx, address, field);
    // Only kNotImplemented means that the handler declines. Any other result, success or failure,
    // is final and the standard walk is not tried.
    if (r != yra::kNotImplemented) return r;
    declined = DeclinedAsWhole(field);
  }
  const std::uint32_t eff = EffectiveFlags(field);
  const std::string name = field->name ? field->name : "";

  // Followed before the container test, so an indirect vector is first dereferenced and then
  // walked. The plain pointer flag is tested after it, which leaves that flag set in the
  // descriptor handed to WriteArray.
  if (eff & kFieldIndirect) return FollowPointer(*this, &SerializerBase::SerializeFieldAt, ctx, address, field, kFieldIndirect);
  // Bytes are left out because SerializePlain stores a byte vector or byte array as one value, not
  // element by element.
  if ((eff & (kFieldVector | kFieldFixedArray)) && field->kind != kTypeByte && !declined) {
    if (AccessorOf(field) == nullptr) return yra::kInvalidType;
    return WriteArray(ctx, field->name, field->kind, address, field);
  }
  if (eff & kFieldSwitch) {
    FieldCopy copy(field);
    copy.SetEffectiveFlags(eff & ~kFieldSwitch);
    const std::uint8_t* flagByte = SwitchFlagByte(address, field, copy);
    if (flagByte == nullptr) return yra::kInvalidType;
    // The value is written whether the switch is on or off, and its flag follows. A field "limit"
    // gives "limit" and then "limit_enabled".
    const result_t r = SerializeFieldAt(ctx, address, copy.get());
    if (yra::Failed(r)) return r;
    StorageValue on;
    on.Set<StorageValue::kBool>(*flagByte != 0);
    const std::string enabled = name + "_enabled";
    return WriteValue(ctx, enabled.c_str(), field->kind, &on, field);
  }
  if (eff & kFieldOptional) {
    const FieldExtension* ext = ExtensionOf(field);
    if (ext == nullptr) return yra::kInvalidType;
    FieldCopy copy(field);
    copy.SetEffectiveFlags(eff & ~kFieldOptional);
    // The flag lies at auxOffset from the value, outside the value itself. Unlike a switch field,
    // an optional one has no fallback to its last byte, hence the failure without an extension.
    const std::uint8_t* flagByte = static_cast<std::uint8_t*>(address) + ext->auxOffset;
    StorageValue on;
    on.Set<StorageValue::kBool>(*flagByte != 0);
    const std::string initialized = name + "_initialized";
    // Here the flag goes first, since the reader has to know whether there is a value to
    // construct. When it is false only "<name>_initialized" is stored, and the value's memory,
    // which may hold no live object, is not touched.
    const result_t r = WriteValue(ctx, initialized.c_str(), field->kind, &on, field);
    if (yra::Succeeded(r) && *flagByte != 0) return SerializeFieldAt(ctx, address, copy.get());
    return r;
  }
  if (eff & kFieldPointer) return FollowPointer(*this, &SerializerBase::SerializeFieldAt, ctx, address, field, kFieldPointer);
  return SerializeByKind(ctx, address, field);
}

result_t SerializerBase::SerializeByKind(SerializationContext& ctx, void* address, const FieldDescriptor* field) {
  switch (ObjectKind(field)) {
    case kKindEmbedded: {
      const MetaInfo* meta = nullptr;
      if (yra::Failed(NestedMetaOf(*this, field, &meta))) return yra::kMetaInfoNotFound;
      // An embedded object becomes an object of its own under the field's name, unlike an inline
      // one, whose fields are walked in the enclosing context.
      return WriteObject(ctx, field->name, field->kind, address, meta, kObjectEmbedded);
    }
    case kKindPointerById: {
      const ObjectByIdRecord record = Load<ObjectByIdRecord>(address);
      const MetaInfo* meta = nullptr;
      // A null pointer needs no metadata and goes on to WriteObject with null for both. For a real
      // object the id must resolve, as its fields could not be walked otherwise.
      if (record.object != nullptr && (yra::Failed(GetMetaInfo(record.typeId, &meta)) || meta == nullptr)) {
        return yra::kMetaInfoNotFound;
      }
      return WriteObject(ctx, field->name, field->kind, record.object, meta, kObjectPointer);
    }
    case kKindPointerByMeta: {
      const yra::DescribedObject record = Load<yra::DescribedObject>(address);
      // This record carries its metadata along, so no lookup is made. The pointer is passed on
      // only together with an object.
      return WriteObject(ctx, field->name, field->kind, record.object, record.object ? record.meta : nullptr,
                         kObjectPointer);
    }
    case kKindInline: {
      const MetaInfo* meta = nullptr;
      if (yra::Failed(NestedMetaOf(*this, field, &meta))) return yra::kMetaInfoNotFound;
      // Uses the same context, so the inner fields are written beside those of the enclosing
      // object with no level between them. Equal names in both would meet there.
      return SerializeFields(ctx, meta, address, kObjectInline);
    }
    default:
      return SerializePlain(ctx, address, field);
  }
}

result_t SerializerBase::SerializePlain(SerializationContext& ctx, void* address, const FieldDescriptor* field) {
  const std::uint32_t code = field->kind;
  // Nothing is written. On reading, the same kFalse keeps the field out of the count of fields
  // read.
  if (code == kTypeIgnored) return yra::kFalse;
  if (code == kTypeBoolByte) {
    StorageValue v;
    v.Set<StorageValue::kBool>(*static_cast<const std::uint8_t*>(address) != 0);
    return WriteValue(ctx, field->name, code, &v, field);
  }
  if (code == kTypeVariant) return WriteVariant(ctx, address, field);
  if (code >= kTypeCodeCount) return yra::kMethodNotFound;
  const std::uint32_t tag = TypeCodeToValueTag(code);
  // These two tags stand for no value that could be stored. They are refused here, while
  // ReadVariant and WriteVariant accept them as an empty variant.
  if (tag == 0 || tag == 1) return yra::kInvalidType;
  StorageValue v;
  const std::uint32_t eff = EffectiveFlags(field);
  // The comparison is with the whole flag set, not one bit. The wrapper flags have been cleared by
  // the time a field gets here, but any other flag left over sends it to the single-value branch.
  if (code == kTypeByte && eff == kFieldVector) {
    AssignTypedValue(v, StorageValue::kByteVector, address);
  } else if (code == kTypeByte && eff == kFieldFixedArray) {
    auto* begin = static_cast<std::uint8_t*>(address);
    // The range covers the field's own bytes, its end being one past the last: a field of size 16
    // gives begin to begin + 16.
    v.Set<StorageValue::kByteRange>(yra::ByteRange{begin, begin + field->size});
  } else {
    AssignTypedValue(v, tag, address);
  }
  return WriteValue(ctx, field->name, code, &v, field);
}

result_t SerializerBase::WriteVariant(SerializationContext& ctx, void* address, const FieldDescriptor* field) {
  auto* value = static_cast<StorageValue*>(address);
  // Only the low 13 bits are compared and stored; higher bits of the tag do not reach the reader.
  const std::uint32_t t = value->tag() & 0x1FFF;
  // Refused before anything is written, so no type entry is left without its value. MakeEmptyValue
  // has no case for kObject or kByteRange either, so ReadVariant could not rebuild them.
  if (t == StorageValue::kObject || t == StorageValue::kByteRange || ((t & 0x1000) && t != StorageValue::kByteVector)) {
    return yra::kNotSupported;
  }
  const std::string typeName = std::string(field->name ? field->name : "") + "_type";
  StorageValue tagValue;
  tagValue.Set<StorageValue::kUInt32>(t);
  // The tag is stored ahead of the value because ReadVariant needs it to prepare a value of the
  // right type. A field "data" holding a 32-bit number gives "data_type" and then "data".
  const result_t r = WriteValue(ctx, typeName.c_str(), field->kind, &tagValue, field);
  if (yra::Failed(r)) return r;
  // An empty variant consists of its type entry alone.
  if (t == 0 || t == 1) return r;
  if (t == StorageValue::kDescribedObject) {
    // A described object is stored under the fixed name "value" instead of the field's name and
    // goes through the pointer path with its own metadata. ReadVariant makes the same two changes
    // to its copy.
    FieldCopy copy(field);
    copy.SetName("value");
    copy.SetObjectKind(kKindPointerByMeta);
    return SerializeByKind(ctx, value->Get<StorageValue::kDescribedObject>(), copy.get());
  }
  return WriteValue(ctx, field->name, field->kind, value, field);
}

// --- reading -------------------------------------------------------------------

result_t SerializerBase::DeserializeObject(SerializationContext& ctx, void** data, const MetaInfo** meta) {
  if (!HasMetaSource()) return yra::kNotInitialized;
  std::uint32_t id = 0;
  StorageValue idValue;
  // The value refers to the local, so ReadValue stores the id straight into it; it stays 0 if
  // nothing is stored.
  idValue.SetReference<StorageValue::kUInt32>(&id);
  const result_t r = ReadValue(ctx, "unique_id", kUniqueIdTypeCode, &idValue, nullptr);
  const bool absent = IsAbsent(r);
  // Inside a pointer field a missing id means that a null pointer was stored. The call succeeds
  // without creating an object, and `*data` stays as it was. A context that omits ids cannot tell
  // this case apart, so it is left out.
  if (ctx.parent != nullptr && ctx.parent->field != nullptr && absent && !ctx.omitUniqueId) {
    const std::uint32_t kind = ObjectKind(ctx.parent->field);
    if (kind == kKindPointerById || kind == kKindPointerByMeta) return yra::kOk;
  }
  if (*meta != nullptr) {
    if (yra::Failed(r)) {
      // With a known type the id is only a check. It may be missing if the context omits ids, but
      // an id that was read has to match in both cases.
      if (!ctx.omitUniqueId) return r;
    } else if (id != (*meta)->object_id) {
      return yra::kNotMatched;
    }
  } else {
    // Without an expected type the id is the only way to the metadata, so even a context that
    // omits ids fails here.
    if (yra::Failed(r)) return r;
    const MetaInfo* found = nullptr;
    if (yra::Failed(GetMetaInfo(id, &found)) || found == nullptr) return yra::kMetaInfoNotFound;
    *meta = found;
  }
  // Keeps a type that is already set. DeserializeFields passes this one to OnFieldError, so an
  // error inside an inline object is reported with the context's type and not the inline one.
  if (ctx.meta == nullptr) ctx.meta = *meta;
  std::uint32_t count = 0;
  return DeserializeFields(ctx, *meta, data, kObjectOutermost, &count);
}

result_t SerializerBase::DeserializeFields(SerializationContext& ctx, const MetaInfo* meta, void** data,
                                           std::uint32_t, std::uint32_t* fieldsRead) {
  if (meta == nullptr) return yra::kMetaInfoNotFound;
  if (*data == nullptr) {
    // The new object is in `*data` before its first field is read and stays there if a later field
    // fails; nothing here destroys it.
    const result_t r = CreateObject(ctx, meta, data);
    if (yra::Failed(r)) return r;
  }
  BeginReadFields(ctx);
  std::uint32_t count = 0;
  result_t result = yra::kOk;
  if (meta->fields != nullptr) {
    for (const FieldDescriptor* f = meta->fields; f->flags != kFieldTableEnd; ++f) {
      // Set before the field is walked: DeserializeObject looks at the parent context's field to
      // learn whether it is reading the target of a pointer.
      ctx.field = f;
      result_t r = DeserializeField(ctx, *data, f);
      // Counted before the next line turns forgiven failures into kOk, so missing fields do not
      // count as read.
      if (r == yra::kOk) ++count;
      // A lenient read lets data lack a field or hold a type unknown here; the walk goes on with
      // the next field. In a strict context the same results end the walk.
      if (!ctx.strict && (IsAbsent(r) || r == yra::kMethodNotFound || r == yra::kMetaInfoNotFound)) r = yra::kOk;
      result = r;
      if (yra::Failed(r)) {
        OnFieldError(ctx, ctx.meta, f, r);
        break;
      }
    }
  }
  if (fieldsRead) *fieldsRead = count;
  const result_t r = EndReadFields(ctx, result);
  return yra::Failed(r) ? r : yra::kOk;
}

result_t SerializerBase::DeserializeField(SerializationContext& ctx, void* object, const FieldDescriptor* field) {
  return DeserializeFieldAt(ctx, static_cast<std::uint8_t*>(object) + field->offset, field);
}

// The reading twin of SerializeFieldAt, with the same order of steps. Differences lie in the
// switch and optional branches, which also have to update the flag byte in the object.
result_t SerializerBase::DeserializeFieldAt(SerializationContext& ctx, void* address,
                                            const FieldDescriptor* field) {
  bool declined = false;
  if (CustomSerializerOf(field) != nullptr) {
    // The handler gets the address of the local pointer. If it changes the pointer and then
    // declines, the steps below go on at the new address.
    const result_t r = ReadCustom(ctx, &address, field);
    if (r != yra::kNotImplemented) return r;
    declined = DeclinedAsWhole(field);
  }
  const std::uint32_t eff = EffectiveFlags(field);
  const std::string name = field->name ? field->name : "";

  if (eff & kFieldIndirect) return FollowPointer(*this, &SerializerBase::DeserializeFieldAt, ctx, address, field, kFieldIndirect);
  if ((eff & (kFieldVector | kFieldFixedArray)) && field->kind != kTypeByte && !declined) {
    if (AccessorOf(field) == nullptr) return yra::kInvalidType;
    return ReadArray(ctx, field->name, field->kind, &address, field);
  }
  if (eff & kFieldSwitch) {
    FieldCopy copy(field);
    copy.SetEffectiveFlags(eff & ~kFieldSwitch);
    std::uint8_t* flagByte = SwitchFlagByte(address, field, copy);
    if (flagByte == nullptr) return yra::kInvalidType;
    const result_t r = DeserializeFieldAt(ctx, address, copy.get());
    if (yra::Failed(r)) return r;
    // Starts from the byte as it is after the value was read, so the switch keeps its state if
    // ReadValue stores nothing.
    bool on = *flagByte != 0;
    StorageValue ref;
    ref.SetReference<StorageValue::kBool>(&on);
    const std::string enabled = name + "_enabled";
    const result_t e = ReadValue(ctx, enabled.c_str(), field->kind, &ref, field);
    *flagByte = on ? 1 : 0;
    return e;
  }
  if (eff & kFieldOptional) {
    const FieldExtension* ext = ExtensionOf(field);
    if (ext == nullptr) return yra::kInvalidType;
    FieldCopy copy(field);
    copy.SetEffectiveFlags(eff & ~kFieldOptional);
    std::uint8_t* flagByte = static_cast<std::uint8_t*>(address) + ext->auxOffset;
    // The old state decides what happens to the memory: off to on constructs and reads, on to on
    // reads over the existing value, on to off destroys it, and off to off does nothing.
    const bool before = *flagByte != 0;
    bool now = before;
    StorageValue ref;
    ref.SetReference<StorageValue::kBool>(&now);
    const std::string initialized = name + "_initialized";
    const result_t r = ReadValue(ctx, initialized.c_str(), field->kind, &ref, field);
    // Returns before the flag changes, so the flag still tells truly whether a value is there.
    if (yra::Failed(r)) return r;
    *flagByte = now ? 1 : 0;
    if (now && !before) {
      // The memory holds no live value yet, and reading into a string or vector there needs a
      // constructed one. Without optionalOps the value is read into the raw memory as it is.
      if (ext->optionalOps) ext->optionalOps->Construct(address, nullptr);
      return DeserializeFieldAt(ctx, address, copy.get());
    }
    if (now) return DeserializeFieldAt(ctx, address, copy.get());
    // Destroys just a value that was there before; the flag has already been cleared.
    if (before && ext->optionalOps) ext->optionalOps->Destroy(address);
    return r;
  }
  if (eff & kFieldPointer) return FollowPointer(*this, &SerializerBase::DeserializeFieldAt, ctx, address, field, kFieldPointer);
  return DeserializeByKind(ctx, &address, field);
}

result_t SerializerBase::DeserializeByKind(SerializationContext& ctx, void** address, const FieldDescriptor* field) {
  switch (ObjectKind(field)) {
    case kKindEmbedded: {
      if (*address == nullptr) return yra::kInvalidArgument;
      const MetaInfo* meta = nullptr;
      if (yra::Failed(NestedMetaOf(*this, field, &meta))) return yra::kMetaInfoNotFound;
      return ReadObject(ctx, field->name, field->kind, address, &meta, field, kObjectEmbedded);
    }
    case kKindPointerById: {
      // Used in place and not copied as in SerializeByKind, because a newly made object has to be
      // entered into it.
      auto* record = static_cast<ObjectByIdRecord*>(*address);
      void* object = record->object;
      const MetaInfo* meta = nullptr;
      if (object != nullptr && (yra::Failed(GetMetaInfo(record->typeId, &meta)) || meta == nullptr)) {
        return yra::kMetaInfoNotFound;
      }
      const result_t r = ReadObject(ctx, field->name, field->kind, &object, &meta, field, kObjectPointer);
      // Fills the record only if it was empty and an object came back. An object that was already
      // there has been read in place, and its record keeps its id and allocator.
      if (yra::Succeeded(r) && record->object == nullptr && object != nullptr) {
        HoldAllocator(record->allocator, allocator_);
        record->object = object;
        record->typeId = meta ? meta->object_id : 0;
      }
      return r;
    }
    case kKindPointerByMeta: {
      auto* record = static_cast<yra::DescribedObject*>(*address);
      void* object = record->object;
      // The metadata of an empty record is not used; null tells ReadObject to take the type from
      // the stored data.
      const MetaInfo* meta = object ? record->meta : nullptr;
      const result_t r = ReadObject(ctx, field->name, field->kind, &object, &meta, field, kObjectPointer);
      if (yra::Succeeded(r) && record->object == nullptr && object != nullptr) {
        AdoptCreated(*record, object, meta, allocator_);
      }
      return r;
    }
    case kKindInline: {
      const MetaInfo* meta = nullptr;
      if (yra::Failed(NestedMetaOf(*this, field, &meta))) return yra::kMetaInfoNotFound;
      void* object = *address;
      // Inline objects are part of the enclosing one. This test keeps DeserializeFields from
      // creating a separate object that nothing would refer to.
      if (object == nullptr) return yra::kInvalidArgument;
      std::uint32_t count = 0;
      return DeserializeFields(ctx, meta, &object, kObjectInline, &count);
    }
    default:
      return DeserializePlain(ctx, address, field);
  }
}

result_t SerializerBase::DeserializePlain(SerializationContext& ctx, void** address, const FieldDescriptor* field) {
  const std::uint32_t code = field->kind;
  if (code == kTypeIgnored) return yra::kFalse;
  if (code == kTypeBoolByte) {
    // Read through a real bool, since the byte in the object may hold values other than 0 and 1.
    // It is written back as 0 or 1, and only if the read succeeded.
    bool on = *static_cast<std::uint8_t*>(*address) != 0;
    StorageValue ref;
    ref.SetReference<StorageValue::kBool>(&on);
    const result_t r = ReadValue(ctx, field->name, code, &ref, field);
    if (yra::Succeeded(r)) *static_cast<std::uint8_t*>(*address) = on ? 1 : 0;
    return r;
  }
  if (code == kTypeVariant) return ReadVariant(ctx, *address, field);
  if (code >= kTypeCodeCount) return yra::kMethodNotFound;
  const std::uint32_t tag = TypeCodeToValueTag(code);
  const std::uint32_t eff = EffectiveFlags(field);
  StorageValue v;
  // Declared at this level because the value below refers to it until ReadValue returns; inside
  // the branch it would be gone too early.
  yra::ByteRange range;
  if (code == kTypeByte && eff == kFieldVector) {
    v.SetReference<StorageValue::kByteVector>(static_cast<yra::ByteVector*>(*address));
  } else if (code == kTypeByte && eff == kFieldFixedArray) {
    range.begin = static_cast<std::uint8_t*>(*address);
    // The range points at the field's own bytes, so its size is the room there is for the stored
    // data.
    range.end = range.begin + field->size;
    v.SetReference<StorageValue::kByteRange>(&range);
  } else if (tag != 0) {
    MakeReference(v, tag, *address);
  }
  // A code without kind reads into an empty scratch value: nothing is stored.
  return ReadValue(ctx, field->name, code, &v, field);
}

result_t SerializerBase::ReadVariant(SerializationContext& ctx, void* address, const FieldDescriptor* field) {
  auto* target = static_cast<StorageValue*>(address);
  // Tells "nothing was stored" apart from a stored tag 0, which is an empty variant and clears the
  // field.
  constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
  std::uint32_t t = kUnset;
  StorageValue ref;
  ref.SetReference<StorageValue::kUInt32>(&t);
  const std::string typeName = std::string(field->name ? field->name : "") + "_type";
  const result_t r = ReadValue(ctx, typeName.c_str(), field->kind, &ref, field);
  if (yra::Failed(r)) return r;
  if (t == kUnset) return r;  // no stored kind: the field keeps its value
  StorageValue scratch;
  // Rejects a tag that has no empty value, before the target is touched.
  if (!MakeEmptyValue(scratch, t)) return yra::kUnexpected;
  if (t == StorageValue::kDescribedObject) {
    // The target is emptied first, so the record's object is null and the pointer path below
    // creates a new one from the stored type. The old content is gone even if that read fails.
    target->AdoptDescribed(yra::DescribedObject{});
    FieldCopy copy(field);
    copy.SetName("value");
    copy.SetObjectKind(kKindPointerByMeta);
    void* record = target->Get<StorageValue::kDescribedObject>();
    return DeserializeByKind(ctx, &record, copy.get());
  }
  if (t == 0 || t == 1) {
    target->Reset();
    return r;
  }
  const result_t read = ReadValue(ctx, field->name, field->kind, &scratch, field);
  // Reading goes into a scratch value, so a failed read leaves the field's old value in place.
  if (yra::Succeeded(read)) *target = std::move(scratch);
  return read;
}

// --- values --------------------------------------------------------------------

void SerializerBase::AssignTypedValue(StorageValue& v, std::uint32_t tag, const void* a) {
  switch (tag) {
    // Loaded as a byte because a bool object holding anything but 0 or 1 is undefined to read.
    case StorageValue::kBool: v.Set<StorageValue::kBool>(Load<std::uint8_t>(a) != 0); break;
    case StorageValue::kInt8: v.Set<StorageValue::kInt8>(Load<std::int8_t>(a)); break;
    case StorageValue::kInt16: v.Set<StorageValue::kInt16>(Load<std::int16_t>(a)); break;
    case StorageValue::kInt32: v.Set<StorageValue::kInt32>(Load<std::int32_t>(a)); break;
    case StorageValue::kInt64: v.Set<StorageValue::kInt64>(Load<std::int64_t>(a)); break;
    case StorageValue::kUInt8: v.Set<StorageValue::kUInt8>(Load<std::uint8_t>(a)); break;
    case StorageValue::kUInt16: v.Set<StorageValue::kUInt16>(Load<std::uint16_t>(a)); break;
    case StorageValue::kUInt32: v.Set<StorageValue::kUInt32>(Load<std::uint32_t>(a)); break;
    case StorageValue::kUInt64: v.Set<StorageValue::kUInt64>(Load<std::uint64_t>(a)); break;
    case StorageValue::kDouble: v.Set<StorageValue::kDouble>(Load<double>(a)); break;
    case StorageValue::kDateTime: v.Set<StorageValue::kDateTime>(Load<std::uint64_t>(a)); break;
    case StorageValue::kObject: v.Set<StorageValue::kObject>(Load<yra::IObject*>(a)); break;
    case StorageValue::kString: v.Set<StorageValue::kString>(*static_cast<const yra::string8_t*>(a)); break;
    case StorageValue::kWideString: v.Set<StorageValue::kWideString>(*static_cast<const yra::string16_t*>(a)); break;
    case StorageValue::kByteRange: v.Set<StorageValue::kByteRange>(Load<yra::ByteRange>(a)); break;
    case StorageValue::kDescribedObject:
      v.Set<StorageValue::kDescribedObject>(*static_cast<const yra::DescribedObject*>(a));
      break;
    case StorageValue::kByteVector: v.Set<StorageValue::kByteVector>(*static_cast<const yra::ByteVector*>(a)); break;
    default: v.Reset(); break;
  }
}

// Binds the value to the field's memory, so that a read stores straight into the field. The memory
// has to outlive the value and hold the type that the tag names. An unknown tag returns false and
// leaves the value unchanged.
bool SerializerBase::MakeReference(StorageValue& v, std::uint32_t tag, void* a) noexcept {
  using SV = StorageValue;
  switch (tag) {
    case SV::kBool: v.SetReference<SV::kBool>(static_cast<bool*>(a)); return true;
    case SV::kInt8: v.SetReference<SV::kInt8>(static_cast<std::int8_t*>(a)); return true;
    case SV::kInt16: v.SetReference<SV::kInt16>(static_cast<std::int16_t*>(a)); return true;
    case SV::kInt32: v.SetReference<SV::kInt32>(static_cast<std::int32_t*>(a)); return true;
    case SV::kInt64: v.SetReference<SV::kInt64>(static_cast<std::int64_t*>(a)); return true;
    case SV::kUInt8: v.SetReference<SV::kUInt8>(static_cast<std::uint8_t*>(a)); return true;
    case SV::kUInt16: v.SetReference<SV::kUInt16>(static_cast<std::uint16_t*>(a)); return true;
    case SV::kUInt32: v.SetReference<SV::kUInt32>(static_cast<std::uint32_t*>(a)); return true;
    case SV::kUInt64: v.SetReference<SV::kUInt64>(static_cast<std::uint64_t*>(a)); return true;
    case SV::kDouble: v.SetReference<SV::kDouble>(static_cast<double*>(a)); return true;
    case SV::kDateTime: v.SetReference<SV::kDateTime>(static_cast<std::uint64_t*>(a)); return true;
    case SV::kObject: v.SetReference<SV::kObject>(static_cast<yra::IObject**>(a)); return true;
    case SV::kString: v.SetReference<SV::kString>(static_cast<yra::string8_t*>(a)); return true;
    case SV::kWideString: v.SetReference<SV::kWideString>(static_cast<yra::string16_t*>(a)); return true;
    case SV::kByteRange: v.SetReference<SV::kByteRange>(static_cast<yra::ByteRange*>(a)); return true;
    case SV::kDescribedObject: v.SetReference<SV::kDescribedObject>(static_cast<yra::DescribedObject*>(a)); return true;
    case SV::kByteVector: v.SetReference<SV::kByteVector>(static_cast<yra::ByteVector*>(a)); return true;
    default: return false;
  }
}

// Prepares a value of the stored type for ReadVariant to read into. It returns false for tags
// without a case, among them kObject and kByteRange, which hold pointers that mean nothing in
// stored data.
bool SerializerBase::MakeEmptyValue(StorageValue& v, std::uint32_t tag) {
  using SV = StorageValue;
  switch (tag) {
    case 0:
    // Both tags of an empty variant count as success, so ReadVariant can go on and clear its
    // target.
    case 1: v.Reset(); return true;
    case SV::kBool: v.Emplace<SV::kBool>(); return true;
    case SV::kInt8: v.Emplace<SV::kInt8>(); return true;
    case SV::kInt16: v.Emplace<SV::kInt16>(); return true;
    case SV::kInt32: v.Emplace<SV::kInt32>(); return true;
    case SV::kInt64: v.Emplace<SV::kInt64>(); return true;
    case SV::kUInt8: v.Emplace<SV::kUInt8>(); return true;
    case SV::kUInt16: v.Emplace<SV::kUInt16>(); return true;
    case SV::kUInt32: v.Emplace<SV::kUInt32>(); return true;
    case SV::kUInt64: v.Emplace<SV::kUInt64>(); return true;
    case SV::kDouble: v.Emplace<SV::kDouble>(); return true;
    case SV::kDateTime: v.Emplace<SV::kDateTime>(); return true;
    case SV::kString: v.Emplace<SV::kString>(); return true;
    case SV::kWideString: v.Emplace<SV::kWideString>(); return true;
    case SV::kDescribedObject: v.AdoptDescribed(yra::DescribedObject{}); return true;
    case SV::kByteVector: v.Emplace<SV::kByteVector>(); return true;
    default: return false;
  }
}

}  // namespace storage
