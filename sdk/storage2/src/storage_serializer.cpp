// The storage serializer: the walk of the serializer base over a node tree.
#include <storage/storage_serializer.h>

#include <string>

#include <storage/serializer_base.h>
#include <yra/exception_catch.h>
#include <yra/object_root.h>
#include <yra/text.h>

#include "queried_object.h"
#include "serializer_parts.h"

namespace storage {

using yra::IStorage;
using yra::StorageValue;

namespace {

// Missing values answer with the file code and missing nodes with the path code. Lenient reads
// turn just these two into kOk, and every other failure still reaches the caller.
bool IsAbsent(result_t r) { return r == yra::kPlatformFileNotFound || r == yra::kPlatformPathNotFound; }

// --- errors ------------------------------------------------------------------

class StorageErrorImpl : public ISerializationError, public IStorageSerializationErrorInfo {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  using Object = yra::Object<StorageErrorImpl, yra::SimpleObjectFactory>;

  // DescribeFailedField runs in the initializer list and may throw while copying names. The node
  // reference is taken in the body, after that, so a throwing constructor leaves no reference
  // behind.
  StorageErrorImpl(result_t result, IStorage* node, const MetaInfo* meta, const FieldDescriptor* field,
                   std::uint32_t index)
      : result_(result), node_(node), info_(DescribeFailedField(meta, field, index)) {
    if (node_) node_->AddRef();
  }
  // Each error owns one reference on its successor, so releasing the head frees the rest of the
  // chain in turn, unless a caller still holds a later link obtained from GetNext.
  ~StorageErrorImpl() {
    if (next_) next_->Release();
    if (node_) node_->Release();
  }
  StorageErrorImpl(const StorageErrorImpl&) = delete;
  StorageErrorImpl& operator=(const StorageErrorImpl&) = delete;

  // Appends at the tail so that the first failure stays at the head, which is the one
  // HandOutErrors gives to the caller. The chain takes over the reference of the new object.
  // Construction comes before any link changes, so if it throws the chain is as it was. Finding
  // the tail is a linear walk: the fourth error passes over two links to reach the third.
  static void Record(Object** sink, result_t result, IStorage* node, const MetaInfo* meta,
                     const FieldDescriptor* field, std::uint32_t index) {
    Object* error = yra::SimpleObjectFactory::New<StorageErrorImpl>(result, node, meta, field, index);
    if (*sink == nullptr) {
      *sink = error;
      return;
    }
    Object* last = *sink;
    while (last->next_) last = last->next_;
    last->next_ = error;
  }

  result_t GetResult(std::int32_t* result) override {
    if (result == nullptr) return yra::kInvalidArgument;
    *result = result_;
    return yra::kOk;
  }
  // Three codes have a fixed text and the rest go through FormatResultCode. Assigning the text may
  // allocate, so exceptions are turned into a result code before they can cross the interface.
  result_t GetDescription(yra::string16_t* text) override {
    if (text == nullptr) return yra::kInvalidArgument;
    try {
      if (result_ == yra::kInvalidType) {
        *text = u"Invalid type of the value";
      } else if (result_ == yra::kPlatformFileNotFound) {
        *text = u"Value not found";
      } else if (result_ == yra::kPlatformPathNotFound) {
        *text = u"Node not found";
      } else {
        *text = yra::FormatResultCode(result_);
      }
      return yra::kOk;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }
  // The caller owns the reference it receives. An error recorded without a node still answers kOk,
  // with a null pointer, so the pointer has to be tested as well as the result.
  result_t GetNode(IStorage** node) override {
    if (node == nullptr) return yra::kInvalidArgument;
    if (node_) node_->AddRef();
    *node = node_;
    return yra::kOk;
  }
  // The copy includes the type and field name strings, so it may throw on low memory.
  result_t GetFieldInfo(FieldErrorInfo* out) override {
    if (out == nullptr) return yra::kInvalidArgument;
    try {
      *out = info_;
      return yra::kOk;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }
  // The end of the chain is told by kFalse together with a null pointer. Before that, each link
  // handed out carries its own reference, which the caller releases after asking it for the next
  // one.
  result_t GetNext(IStorageSerializationErrorInfo** out) override {
    if (out == nullptr) return yra::kInvalidArgument;
    if (next_ == nullptr) {
      *out = nullptr;
      return yra::kFalse;
    }
    next_->AddRef();
    *out = static_cast<IStorageSerializationErrorInfo*>(next_);
    return yra::kOk;
  }
  // The two interfaces are separate base subobjects, so the casts matter: a plain pointer to the
  // object would be wrong for at least one of them. Iid 0 maps to the first base. No reference is
  // taken here.
  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == kIidSerializationError) return static_cast<ISerializationError*>(this);
    if (iid == kIidStorageSerializationErrorInfo) return static_cast<IStorageSerializationErrorInfo*>(this);
    return nullptr;
  }

 private:
  result_t result_;
  // May be null; otherwise one reference is held for the life of the error, so the node can still
  // be asked for after the call that failed.
  IStorage* node_;
  FieldErrorInfo info_;
  // Owned reference to the next error, null on the last one. Record sets it when a further error
  // is appended.
  Object* next_ = nullptr;
};

using ErrorObject = StorageErrorImpl::Object;

// A node reference released at the end of a scope.
class NodeRef {
 public:
  NodeRef() = default;
  NodeRef(const NodeRef&) = delete;
  NodeRef& operator=(const NodeRef&) = delete;
  ~NodeRef() {
    if (node_) node_->Release();
  }
  // Gives out the bare slot without releasing what it holds, so one NodeRef may receive a node
  // only once; a second use would lose the first reference.
  IStorage** Out() { return &node_; }
  IStorage* get() const { return node_; }

 private:
  IStorage* node_ = nullptr;
};

// --- the serializer ------------------------------------------------------------

class StorageSerializerImpl : public IStorageSerializer, public IStorageSerializerEx, public SerializerBase {
 public:
  static constexpr bool kClearOutOnUnknownIid = false;

  StorageSerializerImpl(yra::IServiceLocator* locator, MetaInfoSource* source, bool lookup)
      : SerializerBase(locator, source, lookup) {}

  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == kIidStorageSerializer) return static_cast<IStorageSerializer*>(this);
    if (iid == kIidStorageSerializerEx) return static_cast<IStorageSerializerEx*>(this);
    return nullptr;
  }

  // --- first interface ---------------------------------------------------

  result_t Serialize(const ObjectRef* object, IStorage* node) override {
    if (node == nullptr || object == nullptr || object->object == nullptr) return yra::kUnknownException;
    try {
      // Flags 0 and a null sink: type ids are not omitted, and OnFieldError finds nowhere to
      // record, so no error objects are built.
      return Write(object->object, object->meta, node, 0, nullptr);
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }
  result_t SerializeData(IStorage* node, const void* data, const MetaInfo* meta) override {
    if (node == nullptr || data == nullptr) return yra::kUnknownException;
    try {
      return Write(const_cast<void*>(data), meta, node, 0, nullptr);
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }
  result_t Deserialize(ObjectRef* object, IStorage* node) override {
    if (node == nullptr || object == nullptr) return yra::kUnknownException;
    try {
      // With flags 0 the read is lenient: values and nodes missing from the tree do not fail it.
      return ReadInto(object, node, 0, nullptr);
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }
  result_t DeserializeData(IStorage* node, void** data, const MetaInfo* meta) override {
    if (node == nullptr || data == nullptr) return yra::kUnknownException;
    try {
      // Works on copies, so *data changes only on success. If *data was null, the caller receives
      // the created object as a bare pointer; the meta info found and the allocator are not passed
      // back, which ReadInto does through its record.
      const MetaInfo* found = meta;
      void* object = *data;
      const result_t r = Read(&object, &found, node, 0, nullptr);
      if (yra::Succeeded(r)) *data = object;
      return r;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  // --- second interface --------------------------------------------------

  result_t Serialize(const ObjectRef* object, IStorage* node, std::uint32_t flags,
                     ISerializationError** errors) override {
    if (node == nullptr || object == nullptr || object->object == nullptr) return yra::kUnknownException;
    ErrorObject* sink = nullptr;
    result_t r;
    try {
      // The sink is passed only if the caller asked for errors, so a call without that argument
      // does not pay for building them.
      r = Write(object->object, object->meta, node, flags, errors ? &sink : nullptr);
    } catch (...) {
      // The exception becomes a result here rather than a return, so HandOutErrors still runs and
      // the errors recorded before the throw are handed out or released.
      r = yra::TraceCurrentException(Tracer(), "");
    }
    return HandOutErrors(r, sink, errors);
  }
  result_t Deserialize(ObjectRef* object, IStorage* node, std::uint32_t flags, ISerializationError** errors) override {
    if (node == nullptr || object == nullptr) return yra::kUnknownException;
    ErrorObject* sink = nullptr;
    result_t r;
    try {
      // ReadInto leaves the caller's record untouched when it fails, so after an error only the
      // chain and the result carry news.
      r = ReadInto(object, node, flags, errors ? &sink : nullptr);
    } catch (...) {
      r = yra::TraceCurrentException(Tracer(), "");
    }
    return HandOutErrors(r, sink, errors);
  }

  // --- primitive steps ---------------------------------------------------

  result_t WriteValue(SerializationContext& ctx, const char* name, std::uint32_t, const StorageValue* value,
                      const FieldDescriptor* field) override {
    // The key field of a container element is stored as the name of its node. WriteObjects clears
    // writeKeyField for such elements, and the value is skipped here so that it is not stored
    // twice.
    if (field && (EffectiveFlags(field) & kFieldKey) && !ctx.writeKeyField) return yra::kOk;
    return Node(ctx)->SetValue(name, value, ConverterOf(field));
  }

  result_t ReadValue(SerializationContext& ctx, const char* name, std::uint32_t, StorageValue* value,
                     const FieldDescriptor* field) override {
    // Mirrors WriteValue: the key was stored as the node's name, so no value is looked up.
    // ReadObjects fills the field from the name afterwards.
    if (field && (EffectiveFlags(field) & kFieldKey) && !ctx.writeKeyField) return yra::kOk;
    const result_t r = Node(ctx)->GetValue(name, value, ConverterOf(field));
    // Only a read made for a field forgives a missing value. Without a field the absence code is
    // returned even in a lenient read, so the caller can tell that nothing was there.
    if (field && !ctx.strict && IsAbsent(r)) return yra::kOk;
    return r;
  }

  // The node is created before the null test, so a null object pointer is stored as an empty node.
  // The child always writes its key field, because its name comes from the enclosing field and not
  // from the key.
  result_t WriteObject(SerializationContext& ctx, const char* name, std::uint32_t, void* data, const MetaInfo* meta,
                       std::uint32_t kind) override {
    NodeRef child;
    const result_t r = Node(ctx)->CreateNode(name, child.Out());
    if (yra::Failed(r)) return r;
    if (kind == kObjectPointer && data == nullptr) return yra::kOk;
    SerializationContext inner = ChildOf(ctx, meta, child.get(), true);
    return SerializeObject(inner, data, meta);
  }

  // A null *data asks DeserializeObject to create the object; otherwise the existing one is
  // filled. When a lenient read finds no node, *data and *meta stay as they were and the result is
  // kOk.
  result_t ReadObject(SerializationContext& ctx, const char* name, std::uint32_t, void** data, const MetaInfo** meta,
                      const FieldDescriptor*, std::uint32_t) override {
    NodeRef child;
    result_t r = Node(ctx)->GetNode(name, child.Out());
    if (yra::Failed(r)) return (!ctx.strict && IsAbsent(r)) ? yra::kOk : r;
    // ReadObjects sets keyNamedChild when node names carry the keys, and here it becomes a cleared
    // writeKeyField for the child. The nested context starts with its own keyNamedChild, so the
    // setting reaches one level down and no further.
    SerializationContext inner = ChildOf(ctx, *meta, child.get(), !ctx.keyNamedChild);
    const bool created = *data == nullptr;
    const MetaInfo* found = *meta;
    r = DeserializeObject(inner, data, &found);
    // Only an object created by this call is destroyed, with the meta info the read found for it.
    // This comes before an absence code is forgiven below, so a lenient read can return kOk with
    // *data null, but not with a half-read new object.
    if (yra::Failed(r) && created && *data != nullptr) {
      DestroyCreated(found, *data);
      *data = nullptr;
    }
    if (yra::Succeeded(r)) *meta = found;
    return (!ctx.strict && IsAbsent(r)) ? yra::kOk : r;
  }

  // Embedded objects and both pointer kinds get a node each, other elements become values of the
  // array node. That node is created before the size is known, so an empty container is stored as
  // an empty node.
  result_t WriteArray(SerializationContext& ctx, const char* name, std::uint32_t, void* address,
                      const FieldDescriptor* field) override {
    NodeRef arrayNode;
    result_t r = Node(ctx)->CreateNode(name, arrayNode.Out());
    if (yra::Failed(r)) return r;
    SerializationContext array = ArrayOf(ctx, field, arrayNode.get());
    const std::uint32_t kind = ObjectKind(field);
    if (kind == kKindEmbedded || kind == kKindPointerById || kind == kKindPointerByMeta) {
      r = WriteObjects(array, address, field);
    } else {
      r = WritePlainElements(array, address, field);
    }
    // The failing position is noted in the array's own context, which ends with this call. Copying
    // it up lets OnFieldError, when given ctx, record it: if element 3 fails, the error carries
    // index 3.
    if (yra::Failed(r)) ctx.arrayIndex = array.arrayIndex;
    return r;
  }

  result_t ReadArray(SerializationContext& ctx, const char* name, std::uint32_t, void** address,
                     const FieldDescriptor* field) override {
    NodeRef arrayNode;
    // Unlike ReadObject, this returns the absence code unchanged even in a lenient read, with the
    // container not yet touched. EndReadFields is the step that can forgive it.
    result_t r = Node(ctx)->GetNode(name, arrayNode.Out());
    if (yra::Failed(r)) return r;
    SerializationContext array = ArrayOf(ctx, field, arrayNode.get());
    const std::uint32_t kind = ObjectKind(field);
    if (kind == kKindEmbedded || kind == kKindPointerById || kind == kKindPointerByMeta) {
      r = ReadObjects(array, *address, field);
    } else {
      r = ReadPlainElements(array, *address, field);
    }
    if (yra::Failed(r)) ctx.arrayIndex = array.arrayIndex;
    return r;
  }

  // A custom serializer works directly on the enclosing node; no child node is made for it.
  // GetVersion is asked only if the field has the versioned flag. Version 2 or higher selects the
  // extended call, which also gets the locator; version 1, or no flag, selects the plain one.
  result_t WriteCustom(SerializationContext& ctx, void* address, const FieldDescriptor* field) override {
    CustomFieldSerializer* custom = CustomSerializerOf(field);
    if ((field->flags & kFieldVersionedCustom) && custom->GetVersion(&ctx, address, field) >= 2) {
      return custom->SerializeToNodeEx(Locator(), address, Node(ctx));
    }
    return custom->SerializeToNode(address, Node(ctx));
  }

  // Chooses by the same flag and version test as WriteCustom. The two have to stay in step, or
  // data written by one form would be read by the other.
  result_t ReadCustom(SerializationContext& ctx, void** address, const FieldDescriptor* field) override {
    CustomFieldSerializer* custom = CustomSerializerOf(field);
    if ((field->flags & kFieldVersionedCustom) && custom->GetVersion(&ctx, *address, field) >= 2) {
      return custom->DeserializeFromNodeEx(Locator(), *address, Node(ctx));
    }
    return custom->DeserializeFromNode(*address, Node(ctx));
  }

  result_t EndReadFields(SerializationContext& ctx, result_t result) override {
    if (!ctx.strict && IsAbsent(result)) return yra::kOk;
    return result;
  }

  // Answers kOk whether or not something was recorded, so the failure itself is not reported
  // through this result. The cast relies on Write and Read, which store nothing but an
  // ErrorObject** in the sink.
  result_t OnFieldError(SerializationContext& ctx, const MetaInfo* meta, const FieldDescriptor* field,
                        result_t result) override {
    if (ctx.errorSink == nullptr) return yra::kOk;
    StorageErrorImpl::Record(static_cast<ErrorObject**>(ctx.errorSink), result, Node(ctx), meta, field,
                             ctx.arrayIndex);
    return yra::kOk;
  }

 private:
  // The context keeps its target as an untyped pointer. The cast holds because Write, Read and
  // ChildOf all store an IStorage pointer there.
  static IStorage* Node(SerializationContext& ctx) { return static_cast<IStorage*>(ctx.target); }

  static SerializationContext ChildOf(SerializationContext& ctx, const MetaInfo* meta, IStorage* node,
                                      bool writeKeyField) {
    SerializationContext child = NestedContext(ctx, meta, node);
    child.writeKeyField = writeKeyField;
    return child;
  }

  // AsElementField clears only the container flags, so an element descriptor may still carry
  // kFieldKey. With writeKeyField true, WriteValue and ReadValue do not skip such plain elements.
  static SerializationContext ArrayOf(SerializationContext& ctx, const FieldDescriptor* field, IStorage* node) {
    SerializationContext array = ChildOf(ctx, nullptr, node, true);
    array.field = field;
    return array;
  }

  // A key field's text lies `offset` bytes into the object (FindKeyField).
  static std::string KeyName(const void* object, std::uint32_t offset) {
    // The cast requires the key field to be a yra::string16_t in place, not a pointer or another
    // string type.
    const auto* text = reinterpret_cast<const yra::string16_t*>(static_cast<const std::uint8_t*>(object) + offset);
    std::string name;
    // A text that cannot be converted gives an empty name instead of an error.
    if (yra::Failed(yra::text::WideToLocaleStdString(text->data(), text->data() + text->size(), name))) name.clear();
    return name;
  }

  static void SetKey(void* object, std::uint32_t offset, const char* name) {
    auto* text = reinterpret_cast<yra::string16_t*>(static_cast<std::uint8_t*>(object) + offset);
    yra::string16_t wide;
    // Converts into a local first, so a failed conversion leaves the object's key as it was.
    if (yra::Succeeded(yra::text::MultiByteRangeToWide(name, name + std::char_traits<char>::length(name), wide))) {
      *text = std::move(wide);
    }
  }

  result_t WritePlainElements(SerializationContext& array, void* address, const FieldDescriptor* field) {
    const ArrayAccessor* accessor = AccessorOf(field);
    std::int32_t count = 0;
    result_t r = accessor->GetSize(address, &count);
    if (yra::Failed(r) || count <= 0) return r;
    std::uint32_t size = 0;
    r = accessor->GetElementSize(&size);
    if (yra::Failed(r)) return r;
    // One copy of the descriptor serves the whole loop and only its name changes per element.
    // Without the container flags, the walk takes the element for a single value and not for the
    // container again; the size comes from the accessor, since the field describes the container.
    FieldCopy element(field);
    AsElementField(element);
    element.SetSize(size);
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(count); ++i) {
      const std::string name = IndexName(i);
      void* item = nullptr;
      r = accessor->GetAt(address, i, &item);
      if (yra::Failed(r)) return r;
      // A null slot ends the loop with success; the elements before it stay written.
      if (item == nullptr) return yra::kOk;
      element.SetName(name.c_str());
      r = SerializeFieldAt(array, item, element.get());
      // An element that answers kMethodNotFound is passed over, and the loop goes on with the next
      // one.
      if (r == yra::kMethodNotFound) r = yra::kOk;
      if (yra::Failed(r)) {
        array.arrayIndex = i;
        return r;
      }
    }
    return yra::kOk;
  }

  result_t ReadPlainElements(SerializationContext& array, void* address, const FieldDescriptor* field) {
    const ArrayAccessor* accessor = AccessorOf(field);
    std::uint32_t count = 0;
    // No size is stored with the array: the number of values in the node decides it. Five values
    // resize the container to 5, and they are then looked up by the names IndexName gives for 0 to
    // 4.
    result_t r = Node(array)->GetValuesCount(&count);
    if (yra::Failed(r) || count == 0) return r;
    r = accessor->Resize(address, count);
    if (yra::Failed(r)) return r;
    std::uint32_t size = 0;
    r = accessor->GetElementSize(&size);
    if (yra::Failed(r)) return r;
    FieldCopy element(field);
    AsElementField(element);
    element.SetSize(size);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string name = IndexName(i);
      void* item = nullptr;
      r = accessor->GetAt(address, i, &item);
      if (yra::Failed(r)) {
        array.arrayIndex = i;
        return r;
      }
      element.SetName(name.c_str());
      r = DeserializeFieldAt(array, item, element.get());
      // In a lenient read, a missing or unsupported element keeps what its slot held after Resize,
      // and the later elements keep their positions. A strict read stops and reports the index.
      if (!array.strict && (r == yra::kMethodNotFound || IsAbsent(r))) r = yra::kOk;
      if (yra::Failed(r)) {
        array.arrayIndex = i;
        return r;
      }
    }
    return yra::kOk;
  }

  result_t WriteObjects(SerializationContext& array, void* address, const FieldDescriptor* field) {
    const ArrayAccessor* accessor = AccessorOf(field);
    std::int32_t count = 0;
    result_t r = accessor->GetSize(address, &count);
    if (yra::Failed(r) || count <= 0) return r;
    const std::uint32_t eff = EffectiveFlags(field);
    const std::uint32_t kind = eff & kFieldKindMask;
    // May be null. Pointer elements bring their own type, so only embedded ones need it. The key
    // is also looked up in this meta info, and its offset is used for every element, so objects of
    // other types must have their key at the same place.
    const MetaInfo* elementMeta = ContainerElementMeta(*this, accessor, field);
    std::uint32_t keyOffset = 0;
    const FieldDescriptor* key = FindKeyField(elementMeta, &keyOffset);
    // A null pointer of a vector writes no node, and the nodes written are
    // numbered without a gap: a node that holds an array (the JSON storage's)
    // takes only the next position, and a reader takes the elements in the
    // order of the nodes, whatever their names. A fixed-length container
    // keeps every position, null ones as empty nodes.
    std::uint32_t written = 0;
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(count); ++i) {
      void* item = nullptr;
      r = accessor->GetAt(address, i, &item);
      if (yra::Failed(r)) return r;
      if (item == nullptr) return yra::kOk;
      void* object = item;
      const MetaInfo* meta = elementMeta;
      if (kind == kKindPointerById || kind == kKindPointerByMeta) {
        if (kind == kKindPointerByMeta) {
          const auto* record = static_cast<const yra::DescribedObject*>(item);
          object = record->object;
          meta = record->meta;
        } else {
          // The slot is a pointer followed directly by a 32-bit type id. With 8-byte pointers the
          // object address takes bytes 0 to 7 and the id bytes 8 to 11.
          object = *static_cast<void**>(item);
          const std::uint32_t typeId = *reinterpret_cast<const std::uint32_t*>(static_cast<std::uint8_t*>(item) +
                                                                              sizeof(void*));
          meta = nullptr;
          // A null object is not looked up, so its type id may be unknown without failing the
          // write.
          if (object && (yra::Failed(GetMetaInfo(typeId, &meta)) || meta == nullptr)) {
            array.arrayIndex = i;
            return yra::kMetaInfoNotFound;
          }
        }
        // For the elements A, null, B a vector writes A as 0 and B as 1, while a fixed-length
        // container writes A as 0, an empty node as 1 and B as 2.
        if (object == nullptr) {
          if (eff & kFieldFixedArray) {
            NodeRef placeholder;
            (void)Node(array)->CreateNode(IndexName(written++).c_str(), placeholder.Out());
          }
          continue;
        }
      } else {
        // An embedded element carries no type of its own, so it cannot be written without the
        // container's element meta info.
        if ((eff & kFieldPointer) || meta == nullptr) {
          array.arrayIndex = i;
          return yra::kUnspecifiedError;
        }
      }
      NodeRef child;
      const bool keyed = key != nullptr;
      const std::string name = keyed ? KeyName(object, keyOffset) : IndexName(written);
      ++written;
      r = Node(array)->CreateNode(name.c_str(), child.Out());
      if (yra::Succeeded(r)) {
        // A keyed element has its key in the node name already, so writeKeyField is off for it and
        // WriteValue leaves the key out.
        SerializationContext inner = ChildOf(array, meta, child.get(), !keyed);
        r = SerializeObject(inner, object, meta);
      }
      if (yra::Failed(r)) {
        // This is the position in the container, not the node number. In a vector A, null, B a
        // failure of B records 2, although its node was numbered 1.
        array.arrayIndex = i;
        return r;
      }
    }
    return yra::kOk;
  }

  result_t ReadObjects(SerializationContext& array, void* address, const FieldDescriptor* field) {
    const ArrayAccessor* accessor = AccessorOf(field);
    std::uint32_t count = 0;
    result_t r = Node(array)->GetNodesCount(&count);
    if (yra::Failed(r) || count == 0) return r;
    r = accessor->Resize(address, count);
    if (yra::Failed(r)) return r;
    const std::uint32_t eff = EffectiveFlags(field);
    const std::uint32_t kind = eff & kFieldKindMask;
    const MetaInfo* elementMeta = ContainerElementMeta(*this, accessor, field);
    std::uint32_t keyOffset = 0;
    const FieldDescriptor* key = FindKeyField(elementMeta, &keyOffset);
    for (std::uint32_t i = 0; i < count; ++i) {
      char name[256];
      std::uint32_t size = sizeof(name);
      r = Node(array)->GetNodeName(i, name, &size);
      // The name must fit the local buffer: a reported size of 255 passes, 256 is refused as too
      // small rather than used cut off.
      if (yra::Succeeded(r) && size >= sizeof(name)) r = yra::kBufferTooSmall;
      if (yra::Failed(r)) {
        array.arrayIndex = i;
        return r;
      }
      void* item = nullptr;
      r = accessor->GetAt(address, i, &item);
      if (yra::Failed(r) || item == nullptr) {
        array.arrayIndex = i;
        return r;
      }
      if (kind == kKindPointerById || kind == kKindPointerByMeta) {
        FieldCopy element(field);
        AsElementField(element);
        element.SetName(name);
        // Set for this one call and cleared before the result is looked at, so no path through the
        // loop carries it over to the next element.
        array.keyNamedChild = key != nullptr;
        r = DeserializeByKind(array, &item, element.get());
        array.keyNamedChild = false;
        // A lenient read skips an element of unknown type but not its slot: if node 1 of three is
        // skipped, node 2 still goes to position 2.
        if (r == yra::kMetaInfoNotFound && !array.strict) continue;
        if (yra::Failed(r)) {
          array.arrayIndex = i;
          return r;
        }
        // Reads the object pointer from the start of the slot for both pointer kinds, so the
        // object must stay the first member of yra::DescribedObject.
        void* object = *static_cast<void**>(item);
        const MetaInfo* meta = nullptr;
        if (kind == kKindPointerByMeta) {
          meta = static_cast<const yra::DescribedObject*>(item)->meta;
        } else if (object) {
          const std::uint32_t typeId = *reinterpret_cast<const std::uint32_t*>(static_cast<std::uint8_t*>(item) +
                                                                              sizeof(void*));
          if (yra::Failed(GetMetaInfo(typeId, &meta))) meta = nullptr;
        }
        if (object && meta) {
          // The key offset is looked up again in the meta info of the object actually read, as it
          // may be of another type than the container's element type.
          std::uint32_t objectKeyOffset = 0;
          if (FindKeyField(meta, &objectKeyOffset)) SetKey(object, objectKeyOffset, name);
        }
        continue;
      }
      if ((eff & kFieldPointer) || elementMeta == nullptr) {
        array.arrayIndex = i;
        return yra::kUnspecifiedError;
      }
      const MetaInfo* meta = elementMeta;
      array.keyNamedChild = key != nullptr;
      // The item already exists inside the container, so ReadObject fills it in place and does not
      // destroy it on failure.
      r = ReadObject(array, name, i, &item, &meta, field, kObjectEmbedded);
      array.keyNamedChild = false;
      if (yra::Failed(r)) {
        array.arrayIndex = i;
        return r;
      }
      // ReadValue skipped the key while the element was read, so the node's name supplies it now.
      if (key) SetKey(item, keyOffset, name);
    }
    return yra::kOk;
  }

  // Top of a write: the context has no parent and works on the caller's node. The strict flag is
  // not taken over, since it only matters for reads.
  result_t Write(void* data, const MetaInfo* meta, IStorage* node, std::uint32_t flags, ErrorObject** sink) {
    SerializationContext ctx;
    ctx.meta = meta;
    ctx.omitUniqueId = (flags & kStorageOmitUniqueId) != 0;
    ctx.errorSink = sink;
    ctx.target = node;
    return SerializeObject(ctx, data, meta);
  }

  result_t Read(void** data, const MetaInfo** meta, IStorage* node, std::uint32_t flags, ErrorObject** sink) {
    SerializationContext ctx;
    ctx.meta = *meta;
    ctx.omitUniqueId = (flags & kStorageOmitUniqueId) != 0;
    ctx.strict = (flags & kStorageStrict) != 0;
    ctx.errorSink = sink;
    ctx.target = node;
    // Has to be noted before the read, which may fill *data. Afterwards a new object could not be
    // told from the caller's own, and a failed read must destroy only the former.
    const bool created = *data == nullptr;
    const result_t r = DeserializeObject(ctx, data, meta);
    if (yra::Failed(r) && created && *data != nullptr) {
      DestroyCreated(*meta, *data);
      *data = nullptr;
    }
    return r;
  }

  result_t ReadInto(ObjectRef* object, IStorage* node, std::uint32_t flags, ErrorObject** sink) {
    void* data = object->object;
    const MetaInfo* meta = object->meta;
    const result_t r = Read(&data, &meta, node, flags, sink);
    // The record is filled only if it was empty and the read really made an object. A record that
    // came with an object keeps its pointer, meta info and allocator, and only the object's
    // content changes.
    if (yra::Succeeded(r) && object->object == nullptr && data != nullptr) AdoptCreated(*object, data, meta, Allocator());
    return r;
  }
};

// Keeps the locator so that serializers can be made later from a source and a lookup choice alone.
// It holds one reference for its whole life, because each Create passes the locator on.
class StorageSerializerFactoryImpl : public IStorageSerializerFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit StorageSerializerFactoryImpl(yra::IServiceLocator* locator) : locator_(locator) {
    if (locator_) locator_->AddRef();
  }
  ~StorageSerializerFactoryImpl() {
    if (locator_) locator_->Release();
  }
  StorageSerializerFactoryImpl(const StorageSerializerFactoryImpl&) = delete;
  StorageSerializerFactoryImpl& operator=(const StorageSerializerFactoryImpl&) = delete;

  // The interface is fixed to the extended one, so *out must be taken as an IStorageSerializerEx
  // pointer.
  result_t Create(MetaInfoSource* source, bool lookup, void** out) override {
    return CreateStorageSerializer(locator_, source, lookup, kIidStorageSerializerEx, out);
  }
  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == kIidStorageSerializerFactory) return static_cast<IStorageSerializerFactory*>(this);
    return nullptr;
  }

 private:
  yra::IServiceLocator* locator_;
};

}  // namespace

result_t CreateStorageSerializer(yra::IServiceLocator* locator, MetaInfoSource* source, bool lookup, yra::iid_t iid,
                                 void** out) noexcept {
  // The locator is passed twice: the first goes to CreateQueried itself, the second is the first
  // constructor argument, followed by the source and the lookup choice.
  return CreateQueried<StorageSerializerImpl>(locator, iid, out, locator, source, lookup);
}

// Variant with the plain locator, iid and out signature: it has no meta info source and switches
// lookup on.
result_t CreateStorageSerializerInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept {
  return CreateStorageSerializer(locator, nullptr, true, iid, out);
}

result_t CreateStorageSerializerFactory(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept {
  return CreateQueried<StorageSerializerFactoryImpl>(locator, iid, out, locator);
}

}  // namespace storage
