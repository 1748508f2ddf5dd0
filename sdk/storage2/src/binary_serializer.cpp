// The binary serializer: the walk of the serializer base over a byte stream.
#include <storage/binary_serializer.h>

#include <array>
#include <cstring>
#include <string>

#include <storage/serializer_base.h>
#include <yra/object_root.h>

#include "binary_stream.h"
#include "queried_object.h"
#include "serializer_parts.h"
#include "serialization_error.h"

namespace storage {

using yra::StorageValue;

namespace {

// Four characters without a terminating zero, so both the write and the compare pass an explicit
// length of 4.
constexpr char kStreamMagic[4] = {'s', 't', 'r', 'm'};
constexpr std::uint32_t kStreamHeaderVersion = 2;
constexpr std::uint16_t kNormalVersion = 1;
// Objects nest at most this deep; a deeper stream is malformed (and a cycle
// of pointers is not followed forever).
constexpr std::uint32_t kMaxNesting = 128;

// Counts the contexts from this one up the parent chain, so the outermost context gives 1 and an
// object held directly by it gives 2. WriteObject and ReadObject compare the result with
// kMaxNesting before they make a child context.
std::uint32_t Depth(const SerializationContext& ctx) {
  std::uint32_t depth = 0;
  for (const SerializationContext* c = &ctx; c != nullptr; c = c->parent) ++depth;
  return depth;
}

using ErrorObject = SerializationErrorImpl::Object;

// The entry points of both interfaces end in Write or Read, which handle the header, build the
// outermost context around an OutputBuffer or InputCursor and start the base walk. The walk comes
// back into the overrides below for values, nested objects, containers and custom fields. Names
// are ignored, so a stream is purely positional: writer and reader must visit the same fields in
// the same order. Buffer, flags and error slot travel in the context and the class has no data of
// its own, so one call leaves nothing behind for the next.
class BinarySerializerImpl : public IBinarySerializer, public IBinarySerializerEx, public SerializerBase {
 public:
  static constexpr bool kClearOutOnUnknownIid = false;

  BinarySerializerImpl(yra::IServiceLocator* locator, MetaInfoSource* source, bool lookup)
      : SerializerBase(locator, source, lookup) {}

  // The cast to the exact interface matters: the two interfaces are separate bases with different
  // addresses in the object, and the caller gets the pointer back as void*. No reference is added
  // here.
  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == kIidBinarySerializer) return static_cast<IBinarySerializer*>(this);
    if (iid == kIidBinarySerializerEx) return static_cast<IBinarySerializerEx*>(this);
    return nullptr;
  }

  // --- first interface ---------------------------------------------------

  result_t Serialize(const ObjectRef* object, yra::IAllocator* alloc, void** buffer, std::uint32_t* size,
                     std::uint32_t flags) override {
    // The pointers are checked before the try block, and a null one gives the generic exception
    // code rather than an argument code. Write makes a separate check for a reference whose object
    // pointer is null.
    if (buffer == nullptr || size == nullptr || object == nullptr) return yra::kUnknownException;
    try {
      OutputBuffer out;
      // *buffer and *size are inputs too: a non-null *buffer is the caller's memory of *size
      // bytes. With a null *buffer the incoming *size is ignored and the capacity starts at 0.
      out.data = static_cast<std::uint8_t*>(*buffer);
      out.capacity = out.data ? *size : 0;
      out.allocator = alloc;
      out.callerOwned = true;
      out.querySize = (flags & kStreamQuerySize) != 0;
      std::uint32_t needed = 0;
      const result_t r = Write(*object, flags, out, nullptr, &needed);
      // The out parameters change in two cases. Success stores the data pointer and the length; an
      // overflow stores just the needed size, so the caller can retry with a larger buffer. With
      // any other failure both keep their values.
      if (yra::Succeeded(r)) {
        *buffer = out.data;
        *size = out.length;
      } else if (r == yra::kBufferTooSmall && out.overflowed) {
        *size = needed;
      }
      return r;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t SerializeObject(void* data, const MetaInfo* meta, yra::IAllocator* alloc, void** buffer,
                           std::uint32_t* size) override {
    // The wrapper has no flags parameter and passes 0, which selects the short header and relative
    // length words.
    const ObjectRef object{data, meta, nullptr};
    return Serialize(&object, alloc, buffer, size, 0);
  }

  result_t Deserialize(const yra::ByteRange* input, ObjectRef* object, std::uint32_t* consumed,
                       std::uint32_t flags) override {
    if (input == nullptr || input->begin == nullptr || object == nullptr) return yra::kUnknownException;
    try {
      std::uint32_t version = 0;
      std::uint32_t position = 0;
      // The position is copied out for a failed read as well, so the caller can see how far it
      // got. An exception skips that assignment and leaves *consumed as it was.
      const result_t r = Read(*input, object, flags, nullptr, &version, &position, nullptr);
      if (consumed) *consumed = position;
      return r;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t DeserializeObject(const std::uint8_t* bytes, std::uint32_t length, void** data,
                             const MetaInfo* meta) override {
    if (bytes == nullptr || data == nullptr) return yra::kUnknownException;
    // Starting from the caller's *data lets an existing object be filled in place, while a null
    // *data asks for a new one. *data is replaced on success alone.
    ObjectRef object{*data, meta, nullptr};
    const yra::ByteRange input{const_cast<std::uint8_t*>(bytes), const_cast<std::uint8_t*>(bytes) + length};
    std::uint32_t consumed = 0;
    const result_t r = Deserialize(&input, &object, &consumed, 0);
    if (yra::Succeeded(r)) {
      *data = object.object;
      // The caller receives a bare pointer and has no place for the allocator that the local
      // reference holds after a created object was adopted, so that reference is given up here.
      if (object.allocator) object.allocator->Release();
    }
    return r;
  }

  // --- second interface --------------------------------------------------

  result_t SerializeToRange(const ObjectRef* object, yra::IAllocator* alloc, const std::uint32_t* flags,
                            yra::ByteRange* buffer, ISerializationError** error) override {
    if (object == nullptr || buffer == nullptr) return yra::kUnknownException;
    ErrorObject* errors = nullptr;
    result_t r;
    try {
      OutputBuffer out;
      out.data = buffer->begin;
      out.capacity = buffer->begin ? static_cast<std::uint32_t>(buffer->end - buffer->begin) : 0;
      out.allocator = alloc;
      out.callerOwned = true;
      std::uint32_t needed = 0;
      // The query flag is masked out, because this call always means to produce bytes;
      // GetSerializedSize is the one that measures. The needed size is not handed out here, so
      // after kBufferTooSmall the caller has to ask for it there.
      r = Write(*object, (flags ? *flags : 0) & ~kStreamQuerySize, out, error ? &errors : nullptr, &needed);
      if (yra::Succeeded(r)) {
        buffer->begin = out.data;
        buffer->end = out.data + out.length;
      }
      // Runs for failed writes as well, since that is when there are errors to carry the position.
      // With no errors argument the list is still null at this point.
      SerializationErrorImpl::SetPositions(errors, out.length);
    } catch (...) {
      r = yra::ResultFromCurrentException();
    }
    // Placed after the try block so that errors recorded before an exception are still dealt with,
    // whichever way the call ended.
    return HandOutErrors(r, errors, error);
  }

  result_t GetSerializedSize(const ObjectRef* object, const std::uint32_t* flags, std::uint32_t* size,
                             ISerializationError** error) override {
    if (object == nullptr || size == nullptr) return yra::kUnknownException;
    ErrorObject* errors = nullptr;
    result_t r;
    try {
      OutputBuffer out;
      out.querySize = true;
      std::uint32_t needed = 0;
      r = Write(*object, (flags ? *flags : 0) | kStreamQuerySize, out, error ? &errors : nullptr, &needed);
      // A measuring run has no storage and therefore ends in the overflow code; together with the
      // overflow mark that means the size was counted, so it becomes success. Any other failure
      // passes through and leaves *size alone.
      if (r == yra::kBufferTooSmall && out.overflowed) r = yra::kOk;
      if (yra::Succeeded(r)) *size = needed;
      SerializationErrorImpl::SetPositions(errors, out.length);
    } catch (...) {
      r = yra::ResultFromCurrentException();
    }
    return HandOutErrors(r, errors, error);
  }

  result_t DeserializeFromRange(ObjectRef* object, std::uint32_t* flagsAndVersion, yra::ByteRange* input,
                                ISerializationError** error) override {
    // flagsAndVersion points to two words: the first is read as the wanted flags and later
    // receives the flags in effect, the second receives the version. Both are written on success
    // alone.
    if (object == nullptr || input == nullptr || input->begin == nullptr || flagsAndVersion == nullptr) {
      return yra::kUnknownException;
    }
    ErrorObject* errors = nullptr;
    result_t r;
    try {
      std::uint32_t version = 0;
      std::uint32_t position = 0;
      std::uint32_t stored = flagsAndVersion[0];
      r = Read(*input, object, flagsAndVersion[0], error ? &errors : nullptr, &version, &position, &stored);
      if (yra::Succeeded(r)) {
        flagsAndVersion[0] = stored;
        flagsAndVersion[1] = version;
      }
      // The range is cut to the bytes consumed, for a failed read too. A caller that needs the
      // original end must keep its own copy.
      input->end = input->begin + position;
      SerializationErrorImpl::SetPositions(errors, position);
    } catch (...) {
      r = yra::ResultFromCurrentException();
    }
    return HandOutErrors(r, errors, error);
  }

  // --- primitive steps ---------------------------------------------------

  result_t WriteValue(SerializationContext& ctx, const char*, std::uint32_t, const StorageValue* value,
                      const FieldDescriptor*) override {
    OutputBuffer& out = Out(ctx);
    const bool streamHeader = (ctx.flags & kStreamHeader) != 0;
    switch (value->kind()) {
      case 0:
      case 1:
      case StorageValue::kObject:
      case StorageValue::kDescribedObject:
        return yra::kOk;
      case StorageValue::kBool: return out.AppendByte(*value->Get<StorageValue::kBool>() ? 1 : 0);
      case StorageValue::kInt8: return out.AppendByte(static_cast<std::uint8_t>(*value->Get<StorageValue::kInt8>()));
      case StorageValue::kUInt8: return out.AppendByte(*value->Get<StorageValue::kUInt8>());
      case StorageValue::kInt16:
        return out.AppendWord16(static_cast<std::uint16_t>(*value->Get<StorageValue::kInt16>()));
      case StorageValue::kUInt16: return out.AppendWord16(*value->Get<StorageValue::kUInt16>());
      case StorageValue::kInt32:
        // Going through the unsigned type of the same width keeps a negative number short: -1
        // becomes 0xFFFFFFFF, five groups of 7 bits, instead of being widened to 64 bits first.
        return out.AppendVarint(static_cast<std::uint32_t>(*value->Get<StorageValue::kInt32>()));
      case StorageValue::kUInt32: return out.AppendVarint(*value->Get<StorageValue::kUInt32>());
      case StorageValue::kInt64:
        return out.AppendVarint(static_cast<std::uint64_t>(*value->Get<StorageValue::kInt64>()));
      case StorageValue::kUInt64: return out.AppendVarint(*value->Get<StorageValue::kUInt64>());
      case StorageValue::kDateTime: return out.AppendVarint(*value->Get<StorageValue::kDateTime>());
      // The bit pattern is copied, not converted, so NaN payloads and negative zero come back
      // unchanged.
      case StorageValue::kDouble: {
        std::uint64_t bits = 0;
        std::memcpy(&bits, value->Get<StorageValue::kDouble>(), 8);
        return out.AppendVarint(bits);
      }
      case StorageValue::kString: {
        const yra::string8_t& s = *value->Get<StorageValue::kString>();
        const std::uint32_t n = static_cast<std::uint32_t>(s.size());
        // Streams with the long header count a closing zero in the length. "abc" is written as 4,
        // a, b, c, 0 there and as 3, a, b, c otherwise. An empty string is a bare 0 in both forms,
        // so the reader must not expect a terminator for it.
        const bool terminated = streamHeader && n > 0;
        result_t r = out.AppendVarint(terminated ? n + 1 : n);
        if (yra::Succeeded(r)) r = out.Append(s.data(), n);
        if (yra::Succeeded(r) && terminated) r = out.AppendByte(0);
        return r;
      }
      case StorageValue::kWideString: return WriteWide(out, *value->Get<StorageValue::kWideString>(), streamHeader);
      case StorageValue::kByteRange: {
        const yra::ByteRange& range = *value->Get<StorageValue::kByteRange>();
        const std::uint32_t n = static_cast<std::uint32_t>(range.end - range.begin);
        result_t r = out.AppendVarint(n);
        if (yra::Succeeded(r)) r = out.Append(range.begin, n);
        return r;
      }
      case StorageValue::kByteVector: {
        const yra::ByteVector& v = *value->Get<StorageValue::kByteVector>();
        result_t r = out.AppendVarint(v.size());
        if (yra::Succeeded(r)) r = out.Append(v.data(), static_cast<std::uint32_t>(v.size()));
        return r;
      }
      default:
        return yra::kInvalidType;
    }
  }

  result_t ReadValue(SerializationContext& ctx, const char*, std::uint32_t, StorageValue* value,
                     const FieldDescriptor*) override {
    // The value must arrive with its kind already set, since the stream says nothing about it. The
    // kinds that write no bytes also read none, which keeps the cursor in step.
    InputCursor& in = In(ctx);
    const bool streamHeader = (ctx.flags & kStreamHeader) != 0;
    switch (value->kind()) {
      case 0:
      case 1:
      case StorageValue::kObject:
      case StorageValue::kDescribedObject:
        return yra::kOk;
      case StorageValue::kBool: {
        std::uint8_t b = 0;
        const result_t r = in.ReadByte(&b);
        if (yra::Succeeded(r)) value->PrepareRead<StorageValue::kBool>() = b != 0;
        return r;
      }
      case StorageValue::kInt8: return ReadFixed<StorageValue::kInt8>(in, value);
      case StorageValue::kUInt8: return ReadFixed<StorageValue::kUInt8>(in, value);
      case StorageValue::kInt16: return ReadFixed<StorageValue::kInt16>(in, value);
      case StorageValue::kUInt16: return ReadFixed<StorageValue::kUInt16>(in, value);
      case StorageValue::kInt32: return ReadVarint<StorageValue::kInt32>(in, value);
      case StorageValue::kUInt32: return ReadVarint<StorageValue::kUInt32>(in, value);
      case StorageValue::kInt64: return ReadVarint<StorageValue::kInt64>(in, value);
      case StorageValue::kUInt64: return ReadVarint<StorageValue::kUInt64>(in, value);
      case StorageValue::kDateTime: return ReadVarint<StorageValue::kDateTime>(in, value);
      case StorageValue::kDouble: {
        std::uint64_t bits = 0;
        const result_t r = in.ReadVarint64(&bits);
        if (yra::Succeeded(r)) std::memcpy(&value->PrepareRead<StorageValue::kDouble>(), &bits, 8);
        return r;
      }
      case StorageValue::kString: {
        std::uint32_t n = 0;
        const result_t r = in.ReadVarint32(&n);
        if (yra::Failed(r)) return r;
        // The length is checked against the bytes left before anything is copied, and lengths of
        // 0x80000000 and above are refused outright.
        if (static_cast<std::int32_t>(n) < 0 || n > in.Left()) return yra::kUnspecifiedError;
        // The value loses the counted terminator, but the cursor below still moves by the full n.
        // With the long header n = 4 keeps 3 characters and passes over 4 bytes.
        const std::uint32_t kept = (streamHeader && n > 0) ? n - 1 : n;
        value->PrepareRead<StorageValue::kString>().assign(reinterpret_cast<const char*>(in.data + in.position),
                                                           kept);
        in.position += n;
        return yra::kOk;
      }
      case StorageValue::kWideString: return ReadWide(in, value, streamHeader);
      case StorageValue::kByteRange: {
        std::uint32_t n = 0;
        const result_t r = in.ReadVarint32(&n);
        if (yra::Failed(r)) return r;
        yra::ByteRange& range = value->PrepareRead<StorageValue::kByteRange>();
        // On entry the range describes the destination's capacity, so the data must fit both there
        // and in the bytes left. On success its end is pulled back to the data: a 16-byte range
        // that receives 5 bytes ends up 5 long.
        if (n > static_cast<std::uint64_t>(range.end - range.begin) || n > in.Left()) return yra::kUnspecifiedError;
        if (n) std::memcpy(range.begin, in.data + in.position, n);
        range.end = range.begin + n;
        in.position += n;
        return yra::kOk;
      }
      case StorageValue::kByteVector: {
        std::uint32_t n = 0;
        const result_t r = in.ReadVarint32(&n);
        if (yra::Failed(r)) return r;
        // Checked before the resize, so a wrong length cannot cause an allocation larger than the
        // remaining input.
        if (n > in.Left()) return yra::kUnspecifiedError;
        yra::ByteVector& v = value->PrepareRead<StorageValue::kByteVector>();
        v.resize(n);
        if (n) std::memcpy(v.data(), in.data + in.position, n);
        in.position += n;
        return yra::kOk;
      }
      default:
        return yra::kInvalidType;
    }
  }

  result_t WriteObject(SerializationContext& ctx, const char*, std::uint32_t, void* data, const MetaInfo* meta,
                       std::uint32_t kind) override {
    OutputBuffer& out = Out(ctx);
    if (Depth(ctx) > kMaxNesting) return yra::kUnspecifiedError;
    // Only objects held by pointer carry a presence byte and a type id: 0 alone for null, or 1,
    // the id and then the fields. For the other kinds the type is known from the field, so the
    // stream holds just the fields and, where framing applies, a length word.
    if (kind == kObjectPointer) {
      result_t r = out.AppendByte(data ? 1 : 0);
      if (yra::Failed(r) || data == nullptr) return r;
      if (meta == nullptr) return yra::kMetaInfoNotFound;
      r = out.AppendVarint(meta->object_id);
      if (yra::Failed(r)) return r;
    }
    if (meta == nullptr) return yra::kMetaInfoNotFound;
    SerializationContext child = ChildOf(ctx, meta);
    return SerializeFields(child, meta, data, kind);
  }

  result_t ReadObject(SerializationContext& ctx, const char*, std::uint32_t, void** data, const MetaInfo** meta,
                      const FieldDescriptor*, std::uint32_t kind) override {
    InputCursor& in = In(ctx);
    if (Depth(ctx) > kMaxNesting) return yra::kUnspecifiedError;
    // Without a presence byte or type id the object already exists and its descriptor comes from
    // the caller. That is why *meta is used here without a lookup.
    if (kind != kObjectPointer) {
      SerializationContext child = ChildOf(ctx, *meta);
      std::uint32_t count = 0;
      return DeserializeFields(child, *meta, data, kind, &count);
    }
    std::uint8_t present = 0;
    result_t r = in.ReadByte(&present);
    // An absent object leaves *data as it was: a pointer that already held an object is not
    // cleared.
    if (yra::Failed(r) || present == 0) return r;
    std::uint32_t typeId = 0;
    r = in.ReadVarint32(&typeId);
    if (yra::Failed(r)) return r;
    const MetaInfo* found = nullptr;
    if (yra::Failed(GetMetaInfo(typeId, &found)) || found == nullptr) {
      // The object's own bytes are passed over, so a reader that goes on
      // reads the next field from where it starts.
      SkipFramed(ctx);
      return yra::kMetaInfoNotFound;
    }
    // An existing object can be filled only by data of its own type. For a null pointer the
    // stream's type id decides what is created.
    if (*data != nullptr && *meta != nullptr && (*meta)->object_id != typeId) return yra::kNotMatched;
    // Remembered before the walk, because DeserializeFields may set *data. Without it a failure
    // could not tell a new, half-read object, which must be destroyed, from the caller's own,
    // which must stay.
    const bool created = *data == nullptr;
    SerializationContext child = ChildOf(ctx, found);
    std::uint32_t count = 0;
    r = DeserializeFields(child, found, data, kind, &count);
    if (yra::Failed(r) && created && *data != nullptr) {
      DestroyCreated(found, *data);
      *data = nullptr;
    }
    if (yra::Succeeded(r)) *meta = found;
    return r;
  }

  // The layout is the element count followed by the elements, with no total size. When an element
  // fails, ctx.arrayIndex keeps its index on the way out, so OnFieldError can record which one it
  // was; only a complete pass resets it.
  result_t WriteArray(SerializationContext& ctx, const char* name, std::uint32_t, void* address,
                      const FieldDescriptor* field) override {
    const ArrayAccessor* accessor = AccessorOf(field);
    std::int32_t count = 0;
    result_t r = accessor->GetSize(address, &count);
    if (yra::Failed(r)) return r;
    r = Out(ctx).AppendVarint(static_cast<std::uint32_t>(count));
    if (yra::Failed(r)) return r;
    ContainerShape shape(field);
    if (yra::Failed(r = ShapeOf(accessor, field, shape))) return r;
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(count); ++i) {
      ctx.arrayIndex = i;
      void* item = nullptr;
      r = accessor->GetAt(address, i, &item);
      if (yra::Failed(r)) return r;
      if (shape.objects) {
        if (shape.pointers) {
          // For pointer elements the accessor gives the address of the slot, not the object, hence
          // the extra dereference. A null slot goes through WriteObject too and costs one zero
          // byte, so positions in the container are preserved.
          void* object = *static_cast<void**>(item);
          const MetaInfo* meta = object ? GetElementMetaInfo(object, field) : nullptr;
          if (object && meta == nullptr) return yra::kMetaInfoNotFound;
          r = WriteObject(ctx, name, i, object, meta, kObjectPointer);
        } else {
          // Tested per element rather than before the loop, so an empty container of undescribed
          // objects still writes its zero count and succeeds.
          if (shape.elementMeta == nullptr) return yra::kMetaInfoNotFound;
          r = WriteObject(ctx, name, i, item, shape.elementMeta, kObjectEmbedded);
        }
      } else {
        r = SerializeByKind(ctx, item, shape.element.get());
      }
      // An element without a way to be written is passed over, although the count already includes
      // it. ReadArray tolerates the same code unless the context is strict.
      if (r == yra::kMethodNotFound) r = yra::kOk;
      if (yra::Failed(r)) return r;
    }
    ctx.arrayIndex = kNoIndex;
    return yra::kOk;
  }

  result_t ReadArray(SerializationContext& ctx, const char* name, std::uint32_t, void** address,
                     const FieldDescriptor* field) override {
    InputCursor& in = In(ctx);
    const ArrayAccessor* accessor = AccessorOf(field);
    std::uint64_t wide = 0;
    result_t r = in.ReadVarint64(&wide);
    if (yra::Failed(r)) return r;
    const std::uint32_t count = static_cast<std::uint32_t>(wide);
    // Limits the resize that follows by the input: with 10 bytes left a count of 11 is refused
    // with kOutOfSpace before the container is touched.
    if (count > in.Left()) return yra::kOutOfSpace;
    r = accessor->Resize(*address, count);
    // A zero count still goes through Resize first, so old elements do not survive the read; the
    // shape is then not needed.
    if (yra::Failed(r) || count == 0) return r;
    ContainerShape shape(field);
    if (yra::Failed(r = ShapeOf(accessor, field, shape))) return r;
    std::uint32_t read = 0;
    for (; read < count; ++read) {
      ctx.arrayIndex = read;
      void* item = nullptr;
      r = accessor->GetAt(*address, read, &item);
      if (yra::Failed(r)) break;
      if (shape.objects) {
        if (shape.pointers) {
          void** slot = static_cast<void**>(item);
          // A slot that already holds an object passes that object's descriptor along, so
          // ReadObject can compare the type ids. An empty slot passes null and gets a new object.
          const MetaInfo* meta = *slot ? GetElementMetaInfo(*slot, field) : nullptr;
          r = ReadObject(ctx, name, read, slot, &meta, field, kObjectPointer);
        } else {
          const MetaInfo* meta = shape.elementMeta;
          r = meta ? ReadObject(ctx, name, read, &item, &meta, field, kObjectEmbedded) : yra::kMetaInfoNotFound;
        }
      } else {
        r = DeserializeByKind(ctx, &item, shape.element.get());
        // An unknown type in a pointer element is tolerated outside strict mode. In a stream with
        // length words ReadObject has already moved past the element, so the next one starts at
        // the right byte.
        if (r == yra::kMetaInfoNotFound && !ctx.strict &&
            (shape.kind == kKindPointerById || shape.kind == kKindPointerByMeta)) {
          r = yra::kOk;
        }
      }
      if (r == yra::kMethodNotFound && !ctx.strict) r = yra::kOk;
      if (yra::Failed(r)) break;
    }
    // An early exit trims the container to the elements that were read completely: a failure at
    // index 5 of 8 leaves 5. The first error is kept, and the result of the trim counts only if
    // there was none.
    if (read < count) {
      const result_t resized = accessor->Resize(*address, read);
      if (yra::Succeeded(r)) r = resized;
      return r;
    }
    ctx.arrayIndex = kNoIndex;
    return yra::kOk;
  }

  result_t WriteCustom(SerializationContext& ctx, void* address, const FieldDescriptor* field) override {
    CustomFieldSerializer* custom = CustomSerializerOf(field);
    yra::ByteVector bytes;
    result_t r;
    // The version is asked for only when the field is flagged as versioned; from version 2 on the
    // extended call also receives the locator.
    if ((field->flags & kFieldVersionedCustom) && custom->GetVersion(&ctx, address, field) >= 2) {
      r = custom->SerializeEx(Locator(), address, &bytes);
    } else {
      r = custom->Serialize(address, &bytes);
    }
    if (yra::Failed(r)) return r;
    // The bytes go out without a length in front, so a custom format must be able to find its own
    // end when read.
    const result_t w = Out(ctx).Append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    // A failed append wins; otherwise the handler's own result is returned, which keeps a success
    // code other than kOk.
    return yra::Failed(w) ? w : r;
  }

  result_t ReadCustom(SerializationContext& ctx, void** address, const FieldDescriptor* field) override {
    CustomFieldSerializer* custom = CustomSerializerOf(field);
    InputCursor& in = In(ctx);
    auto* begin = const_cast<std::uint8_t*>(in.data + in.position);
    if ((field->flags & kFieldVersionedCustom) && custom->GetVersion(&ctx, *address, field) >= 2) {
      yra::ByteRange range{begin, begin + in.Left()};
      const result_t r = custom->DeserializeEx(Locator(), *address, &range);
      if (yra::Succeeded(r)) {
        // The extended handler reports what it consumed by advancing range.begin. The new start
        // must lie within the bytes it was given, because the cursor moves by the difference.
        if (range.begin < begin || range.begin > begin + in.Left()) return yra::kUnspecifiedError;
        in.position += static_cast<std::uint32_t>(range.begin - begin);
      }
      return r;
    }
    return custom->Deserialize(*address, begin, in.Left());
  }

  // --- framing -------------------------------------------------------------

  result_t SerializeFields(SerializationContext& ctx, const MetaInfo* meta, void* data,
                           std::uint32_t kind) override {
    if (!Framed(ctx, kind)) return SerializerBase::SerializeFields(ctx, meta, data, kind);
    OutputBuffer& out = Out(ctx);
    const std::uint32_t word = out.length;
    result_t r = out.AppendWord32(0);
    if (yra::Failed(r)) return r;
    r = SerializerBase::SerializeFields(ctx, meta, data, kind);
    if (yra::Failed(r)) return r;
    const std::uint32_t value = (ctx.flags & kStreamAbsoluteEnd) ? out.length : out.length - (word + 4);
    // Split by hand into low byte first, so the stream does not depend on the byte order of the
    // machine.
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    const result_t w = out.WriteAt(word, b, 4);
    return yra::Failed(w) ? w : r;
  }

  result_t DeserializeFields(SerializationContext& ctx, const MetaInfo* meta, void** data, std::uint32_t kind,
                             std::uint32_t* fieldsRead) override {
    InputCursor& in = In(ctx);
    if (!Framed(ctx, kind)) return SerializerBase::DeserializeFields(ctx, meta, data, kind, fieldsRead);
    std::uint32_t end = 0;
    const result_t r = ReadEnd(ctx, &end);
    if (yra::Failed(r)) return r;
    // While the fields are read the cursor's limit is the object's own end, so a nested object
    // cannot read into its neighbour. The enclosing limit must be put back on failure too, because
    // a caller may go on after a tolerated error.
    const std::uint32_t saved = in.limit;
    in.limit = end;
    const result_t fields = SerializerBase::DeserializeFields(ctx, meta, data, kind, fieldsRead);
    in.limit = saved;
    return fields;
  }

  result_t EndReadFields(SerializationContext& ctx, result_t result) override {
    // Running out of bytes ends an object's field list instead of failing it, so data with fewer
    // fields than the descriptor is accepted. The test has to come before the general failure
    // check, which would return the code unchanged.
    if (result == yra::kOutOfSpace) return yra::kOk;
    if (yra::Failed(result)) return result;
    if (!(ctx.flags & kStreamNoLengthPrefix)) {
      InputCursor& in = In(ctx);
      // Bytes left before the limit belong to fields this descriptor does not know, and are passed
      // over. Without length words the limit does not mark the object's end, so the cursor stays
      // where the last field ended.
      if (in.position < in.limit) in.position = in.limit;
    }
    return result;
  }

  result_t OnFieldError(SerializationContext& ctx, const MetaInfo* meta, const FieldDescriptor* field,
                        result_t result) override {
    // The slot is null when the caller passed no error argument, and then nothing is recorded.
    if (ctx.errorSink == nullptr) return yra::kOk;
    SerializationErrorImpl::Record(static_cast<ErrorObject**>(ctx.errorSink), result, meta, field, ctx.arrayIndex);
    return yra::kOk;
  }

 private:
  static OutputBuffer& Out(SerializationContext& ctx) { return *static_cast<OutputBuffer*>(ctx.target); }
  static InputCursor& In(SerializationContext& ctx) { return *static_cast<InputCursor*>(ctx.target); }

  // A container's shape, the same in both directions: its kind, whether its
  // elements are objects and whether they are held by pointer, the
  // descriptor of embedded elements, and the field as one element.
  struct ContainerShape {
    explicit ContainerShape(const FieldDescriptor* field) : element(field) {}
    std::uint32_t kind = 0;
    bool objects = false;
    bool pointers = false;
    const MetaInfo* elementMeta = nullptr;
    FieldCopy element;
  };

  // Fills the parts of the shape that need the accessor. The element size is asked for plain
  // elements alone, and it is set after AsElementField has turned the copied field into a single
  // element. The descriptor of embedded elements may stay null here; the array methods report that
  // once they meet an element.
  result_t ShapeOf(const ArrayAccessor* accessor, const FieldDescriptor* field, ContainerShape& shape) {
    const std::uint32_t eff = EffectiveFlags(field);
    shape.kind = eff & kFieldKindMask;
    shape.objects = shape.kind == kKindEmbedded || shape.kind == kKindElementEmbedded;
    shape.pointers = (eff & kFieldPointer) != 0;
    if (shape.objects && !shape.pointers) shape.elementMeta = ContainerElementMeta(*this, accessor, field);
    std::uint32_t elementSize = 0;
    if (shape.kind == kKindPlain) {
      const result_t r = accessor->GetElementSize(&elementSize);
      if (yra::Failed(r)) return r;
    }
    AsElementField(shape.element);
    if (elementSize) shape.element.SetSize(elementSize);
    return yra::kOk;
  }

  // Without length words nothing is framed. Otherwise nested objects are framed in both remaining
  // forms, and the outermost object only when the words hold absolute ends.
  static bool Framed(const SerializationContext& ctx, std::uint32_t kind) {
    if (ctx.flags & kStreamNoLengthPrefix) return false;
    return kind != kObjectOutermost || (ctx.flags & kStreamAbsoluteEnd);
  }

  // The child shares the parent's buffer or cursor, so progress made inside a nested object is
  // seen by the parent without copying anything back.
  static SerializationContext ChildOf(SerializationContext& ctx, const MetaInfo* meta) {
    return NestedContext(ctx, meta, ctx.target);
  }

  // Reads a length word and gives the end of its object, which must lie
  // between the position after the word and the enclosing limit.
  static result_t ReadEnd(SerializationContext& ctx, std::uint32_t* end) {
    InputCursor& in = In(ctx);
    std::uint32_t word = 0;
    const result_t r = in.ReadWord32(&word);
    if (yra::Failed(r)) return r;
    // Added in 64 bits so that a huge word cannot wrap around: position 12 with the word
    // 0xFFFFFFFF gives a value beyond any 32-bit limit and is refused below.
    const std::uint64_t e = (ctx.flags & kStreamAbsoluteEnd) ? word : static_cast<std::uint64_t>(in.position) + word;
    if (e < in.position || e > in.limit) return yra::kOutOfSpace;
    *end = static_cast<std::uint32_t>(e);
    return yra::kOk;
  }

  // Moves past an object whose type is unknown by means of its length word. Without length words
  // there is nothing to go by and the cursor stays; an unusable word puts it back to where the
  // word began.
  static void SkipFramed(SerializationContext& ctx) {
    if (ctx.flags & kStreamNoLengthPrefix) return;
    InputCursor& in = In(ctx);
    const std::uint32_t start = in.position;
    std::uint32_t end = 0;
    if (yra::Succeeded(ReadEnd(ctx, &end))) {
      in.position = end;
    } else {
      in.position = start;
    }
  }

  template <std::uint32_t K>
  static result_t ReadFixed(InputCursor& in, StorageValue* value) {
    using T = StorageValue::type_of<K>;
    std::uint8_t b[sizeof(T)];
    const result_t r = in.ReadBytes(b, sizeof(T));
    if (yra::Failed(r)) return r;
    std::uint64_t v = 0;
    // Puts the value together low byte first whatever the machine's byte order: the bytes 0x34,
    // 0x12 give 0x1234.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    value->PrepareRead<K>() = static_cast<T>(v);
    return r;
  }

  // A value of kind K written as one base-128 integer: 32-bit kinds as a
  // 32-bit one, wider kinds as a 64-bit one.
  template <std::uint32_t K>
  static result_t ReadVarint(InputCursor& in, StorageValue* value) {
    using T = StorageValue::type_of<K>;
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 4) {
      std::uint32_t v = 0;
      const result_t r = in.ReadVarint32(&v);
      // The value is prepared and assigned only after a successful read, so a failure leaves it
      // untouched.
      if (yra::Succeeded(r)) value->PrepareRead<K>() = static_cast<T>(v);
      return r;
    } else {
      std::uint64_t v = 0;
      const result_t r = in.ReadVarint64(&v);
      if (yra::Succeeded(r)) value->PrepareRead<K>() = static_cast<T>(v);
      return r;
    }
  }

  static result_t WriteWide(OutputBuffer& out, const yra::string16_t& s, bool streamHeader) {
    const std::uint64_t n = s.size();
    const bool terminated = streamHeader && n > 0;
    // With the long header the prefix counts bytes of UTF-16 including the terminator, otherwise
    // plain units: "ab" gives 2 * (2 + 1) = 6 in the first form and 2 in the second. Neither is
    // the number of bytes that follow, since units vary in length.
    result_t r = out.AppendVarint(terminated ? 2 * (n + 1) : n);
    if (yra::Failed(r)) return r;
    // Units go through a small staging area, appended when nearly full.
    std::array<std::uint8_t, 258> staging;
    std::uint32_t used = 0;
    const std::uint64_t units = terminated ? n + 1 : n;
    for (std::uint64_t i = 0; i < units; ++i) {
      const std::uint32_t u = i < n ? s[static_cast<std::size_t>(i)] : 0;
      // Each unit takes one to three bytes, high 7-bit group first, with the top bit set on all
      // but the last. 0x20AC becomes 0xC1 0x2C, and 0xFFFF becomes 0x83 0xFF 0x7F. Surrogates are
      // written as separate units.
      if (u >= 0x4000) {
        staging[used++] = static_cast<std::uint8_t>(0x80 | (u >> 14));
        staging[used++] = static_cast<std::uint8_t>(0x80 | ((u >> 7) & 0x7F));
      } else if (u >= 0x80) {
        staging[used++] = static_cast<std::uint8_t>(0x80 | (u >> 7));
      }
      staging[used++] = static_cast<std::uint8_t>(u & 0x7F);
      // A unit needs at most 3 bytes and the area is emptied once 254 are used, so the next unit
      // starts at 253 or lower and always fits in the 258.
      if (staging.size() - used <= 4) {
        r = out.Append(staging.data(), used);
        if (yra::Failed(r)) return r;
        used = 0;
      }
    }
    return out.Append(staging.data(), used);
  }

  static result_t ReadWide(InputCursor& in, StorageValue* value, bool streamHeader) {
    std::uint32_t n = 0;
    result_t r = in.ReadVarint32(&n);
    if (yra::Failed(r)) return r;
    std::uint32_t units = n;
    if (streamHeader && n > 0) {
      // The long header's prefix is a byte count of two per unit, so an odd number cannot be
      // valid. The halved count still includes the terminator.
      if (n % 2 != 0) return yra::kUnspecifiedError;
      units = n / 2;
    }
    // A unit takes at least one byte, so more units than bytes left is impossible; checking it
    // here also bounds the reserve below.
    if (units > in.Left()) return yra::kUnspecifiedError;
    yra::string16_t text;
    text.reserve(units);
    for (std::uint32_t i = 0; i < units; ++i) {
      std::uint32_t u = 0;
      for (int k = 0;; ++k) {
        if (in.position >= in.limit) return yra::kUnspecifiedError;
        const std::uint8_t b = in.data[in.position++];
        u = (u << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) break;
        // A third byte that asks for a fourth is refused. Three groups can still carry 21 bits,
        // which is why the result is checked against 0xFFFF afterwards.
        if (k == 2) return yra::kUnspecifiedError;
      }
      if (u > 0xFFFF) return yra::kUnspecifiedError;
      text.push_back(static_cast<char16_t>(u));
    }
    if (streamHeader && units > 0) {
      // The counted terminator must really be zero before it is dropped. The text reaches the
      // value only after this check, so a malformed string leaves the value as it was.
      if (text[units - 1] != 0) return yra::kUnspecifiedError;
      text.resize(units - 1);
    }
    value->PrepareRead<StorageValue::kWideString>() = std::move(text);
    return yra::kOk;
  }

  // Writes one of three forms: 12 bytes for the long header (magic, version, flag word), nothing,
  // or 4 bytes (version and the low 16 flag bits). The long form is tested first and so wins when
  // both flags are set.
  result_t WriteHeader(OutputBuffer& out, std::uint32_t flags) {
    if (flags & kStreamHeader) {
      result_t r = out.Append(kStreamMagic, 4);
      if (yra::Succeeded(r)) r = out.AppendWord32(kStreamHeaderVersion);
      if (yra::Succeeded(r)) r = out.AppendWord32(~flags & 3);
      return r;
    }
    if (flags & kStreamNoHeader) return yra::kOk;
    result_t r = out.AppendWord16(kNormalVersion);
    if (yra::Succeeded(r)) r = out.AppendWord16(static_cast<std::uint16_t>(flags & 0xFFFF));
    return r;
  }

  // The header by the caller's flags; `readFlags` gets the flags the rest of
  // the stream is read with, `stored` the flags found (or the caller's).
  static result_t ReadHeader(InputCursor& in, std::uint32_t flags, std::uint32_t* version, std::uint32_t* readFlags,
                             std::uint32_t* stored) {
    *readFlags = flags;
    *stored = flags;
    if (flags & kStreamHeader) {
      char magic[4];
      std::uint32_t streamVersion = 0;
      std::uint32_t word = 0;
      result_t r = in.ReadBytes(magic, 4);
      if (yra::Succeeded(r)) r = in.ReadWord32(&streamVersion);
      if (yra::Succeeded(r)) r = in.ReadWord32(&word);
      if (yra::Failed(r)) return r;
      if (std::memcmp(magic, kStreamMagic, 4) != 0) return yra::kInvalidSignature;
      if (streamVersion != kStreamHeaderVersion) return yra::kInvalidVersion;
      *version = streamVersion;
      return yra::kOk;
    }
    *version = 1;
    if (flags & kStreamNoHeader) return yra::kOk;
    std::uint16_t v = 0;
    std::uint16_t f = 0;
    // A short header is not an error by itself: the cursor goes to the limit, and the walk then
    // finds no bytes left.
    if (yra::Failed(in.ReadWord16(&v))) in.position = in.limit;
    if (yra::Failed(in.ReadWord16(&f))) in.position = in.limit;
    *version = v;
    // Zero flags mean "take them from the stream", and the rest is then read with the stored ones.
    // Nonzero flags must equal the stored word in their low 16 bits, because reading with other
    // framing would misplace the fields.
    if (flags == 0) {
      *stored = f;
      *readFlags = f;
      return yra::kOk;
    }
    if (f != (flags & 0xFFFF)) return yra::kInvalidSignature;
    return yra::kOk;
  }

  // Common path of the writing calls: header, walk, then the final verdict. Every failure after
  // the header has begun also frees what the buffer owns, so callers take over the data pointer
  // only on success.
  result_t Write(const ObjectRef& object, std::uint32_t flags, OutputBuffer& out, ErrorObject** errors,
                 std::uint32_t* needed) {
    // A reference without an object has nothing to walk: its fields would be
    // read from offsets of a null pointer.
    if (object.object == nullptr) return yra::kInvalidArgument;
    SerializationContext ctx;
    ctx.meta = object.meta;
    ctx.errorSink = errors;
    ctx.target = &out;
    ctx.flags = flags;
    result_t r = WriteHeader(out, flags);
    if (yra::Failed(r)) {
      if (r == yra::kBufferTooSmall) *needed = out.length;
      out.FreeOwned();
      return r;
    }
    BeginSerialize(ctx);
    r = SerializerBase::SerializeObject(ctx, object.object, object.meta);
    // A write whose result the walk does not look at still fails the call.
    if (yra::Succeeded(r) && yra::Failed(out.firstFailure)) r = out.firstFailure;
    *needed = out.length;
    // An overflow becomes an error only after the walk has ended and the length has been stored in
    // *needed, which is what lets the callers report the size to allocate.
    if (yra::Succeeded(r) && out.overflowed) r = yra::kBufferTooSmall;
    r = EndSerialize(ctx, r);
    if (yra::Failed(r)) out.FreeOwned();
    return r;
  }

  // Common path of the reading calls. *position is set after the header and again at the end, so
  // callers get a usable value from a failed read as well; an input refused for its length leaves
  // it alone.
  result_t Read(const yra::ByteRange& input, ObjectRef* object, std::uint32_t flags, ErrorObject** errors,
                std::uint32_t* version, std::uint32_t* position, std::uint32_t* storedFlags) {
    const std::uint64_t length = static_cast<std::uint64_t>(input.end - input.begin);
    // Positions and limits are 32-bit, so larger inputs are refused before the length is narrowed.
    if (input.end < input.begin || length > 0xFFFFFFFEull) return yra::kInvalidArgument;
    InputCursor in;
    in.data = input.begin;
    in.total = static_cast<std::uint32_t>(length);
    in.limit = in.total;
    std::uint32_t readFlags = flags;
    std::uint32_t stored = flags;
    result_t r = ReadHeader(in, flags, version, &readFlags, &stored);
    *position = in.position;
    if (yra::Failed(r)) return r;
    if (storedFlags) *storedFlags = stored;
    SerializationContext ctx;
    ctx.meta = object->meta;
    ctx.errorSink = errors;
    ctx.target = &in;
    ctx.flags = readFlags & ~kStreamQuerySize;
    // The caller's allocator matters only when a new object is to be made; an object passed in is
    // filled where it is.
    ctx.allocator = object->object == nullptr ? object->allocator : nullptr;
    void* data = object->object;
    const MetaInfo* meta = object->meta;
    BeginDeserialize(ctx);
    r = SerializerBase::DeserializeObject(ctx, &data, &meta);
    // Worked out before AdoptCreated, which stores the new object in the reference and would make
    // this test false.
    const bool created = object->object == nullptr && data != nullptr;
    if (yra::Succeeded(r) && created) {
      AdoptCreated(*object, data, meta, object->allocator ? object->allocator : Allocator());
    }
    r = EndDeserialize(ctx, r);
    // A still-null object pointer shows that the new object was not adopted, so it belongs to this
    // call and is destroyed and freed here. An adopted one is left to the reference, even if
    // EndDeserialize fails afterwards.
    if (yra::Failed(r) && created && object->object == nullptr) {
      if (meta && meta->operations) meta->operations->Destroy(data);
      // The same choice that was put into the context: memory has to go back to the allocator it
      // was requested from.
      yra::IAllocator* owner = ctx.allocator ? ctx.allocator : Allocator();
      if (owner) owner->Free(data);
    }
    *position = in.position;
    return r;
  }
};

class BinarySerializerFactoryImpl : public IBinarySerializerFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit BinarySerializerFactoryImpl(yra::IServiceLocator* locator) : locator_(locator) {
    // The factory keeps its own reference because Create uses the locator later, possibly long
    // after the call that made the factory. The destructor gives it back.
    if (locator_) locator_->AddRef();
  }
  ~BinarySerializerFactoryImpl() {
    if (locator_) locator_->Release();
  }
  BinarySerializerFactoryImpl(const BinarySerializerFactoryImpl&) = delete;
  BinarySerializerFactoryImpl& operator=(const BinarySerializerFactoryImpl&) = delete;

  result_t Create(MetaInfoSource* source, std::uint32_t mode, bool lookup, void** out) override {
    // Callers of the factory get the second interface, the one with error objects; the first can
    // be had by asking CreateBinarySerializer for it.
    return CreateBinarySerializer(locator_, source, mode, lookup, kIidBinarySerializerEx, out);
  }

  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == kIidBinarySerializerFactory) return static_cast<IBinarySerializerFactory*>(this);
    return nullptr;
  }

 private:
  yra::IServiceLocator* locator_;
};

}  // namespace

result_t CreateBinarySerializer(yra::IServiceLocator* locator, MetaInfoSource* source, std::uint32_t mode,
                                bool lookup, yra::iid_t iid, void** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  // Modes 0 and 1 are accepted and lead to the same serializer, since the value is not passed on.
  if (mode > 1) return yra::kUnknownException;  // the constructor's check of the mode
  // The locator appears twice: first for making the object itself, then as the first of the
  // constructor's arguments.
  return CreateQueried<BinarySerializerImpl>(locator, iid, out, locator, source, lookup);
}

result_t CreateBinarySerializerInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept {
  // With no source of its own this serializer depends on the lookup through the locator for its
  // type descriptors.
  return CreateBinarySerializer(locator, nullptr, 0, true, iid, out);
}

result_t CreateBinarySerializerFactory(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept {
  return CreateQueried<BinarySerializerFactoryImpl>(locator, iid, out, locator);
}

}  // namespace storage
