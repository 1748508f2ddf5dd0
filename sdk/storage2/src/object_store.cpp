// The locked object store and its enumerator.
#include <storage/object_store.h>

#include <string>
#include <vector>

#include <storage/storage_serializer.h>
#include <yra/critical_section.h>
#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/object_root.h>

#include "queried_object.h"

namespace storage {

using yra::IStorage;

// Encodes each 16-bit unit by itself. Surrogate halves are not joined: each becomes three bytes,
// which NodeNameToObject turns back into the same unit, so names survive the round trip through
// the storage.
std::string WideToUtf8(const char16_t* name, std::uint32_t length) {
  std::string out;
  // Three bytes per unit is the worst case, so the string does not grow again in the loop.
  out.reserve(static_cast<std::size_t>(length) * 3);
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint32_t u = name[i];
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      // Two bytes for 0x80 to 0x7FF: 0xE9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | ((u >> 6) & 0x1F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      // Three bytes for the rest: 0x20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// The reverse of WideToUtf8 for sequences of one to three bytes. A sequence cut off by the end of
// the text is completed with zero bits, since the helper below yields 0 there.
yra::string16_t NodeNameToObject(const char* name, std::size_t length) {
  yra::string16_t out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(name);
  std::size_t i = 0;
  // Continuation bytes are used as they come, without checks, but never
  // read past the text.
  auto at = [&](std::size_t k) -> std::uint32_t { return k < length ? p[k] : 0; };
  while (i < length) {
    const std::uint32_t lead = p[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char16_t>(lead));
      i += 1;
    } else if ((lead & 0xE0) == 0xC0) {
      // The mask drops the marker bits of the lead byte: C3 shifted by 6 is 0x30C0, masked 0xC0,
      // and with the 0x29 of A9 gives 0xE9.
      out.push_back(static_cast<char16_t>(((lead << 6) & 0x7FF) | (at(i + 1) & 0x3F)));
      i += 2;
    } else if ((lead & 0xF0) == 0xE0) {
      // Here the cast to 16 bits drops the marker: E2 shifted by 12 is 0xE2000, of which 0x2000
      // stays. With 0x80 and 0x2C from the next two bytes that is 0x20AC.
      out.push_back(static_cast<char16_t>((lead << 12) | ((at(i + 1) << 6) & 0xFFF) | (at(i + 2) & 0x3F)));
      i += 3;
    } else {
      // A lead byte of a longer sequence or a stray continuation byte gives one question mark, and
      // the continuation bytes after it are skipped. A four-byte sequence therefore becomes a
      // single character.
      out.push_back(u'?');
      ++i;
      while (i < length && p[i] >= 0x80 && p[i] <= 0xBF) ++i;
    }
  }
  return out;
}

namespace {

// Reads a node's own name through the size protocol.
result_t ReadNodeName(IStorage* node, std::string* name) {
  std::uint32_t size = 0;
  result_t r = node->GetName(nullptr, &size);
  if (yra::Failed(r)) return r;
  // One byte more than asked for keeps the buffer pointer non-null even for size 0, because a null
  // buffer means a size query. The second call is still told the smaller size.
  std::vector<char> buffer(size + 1, 0);
  std::uint32_t capacity = size;
  r = node->GetName(buffer.data(), &capacity);
  if (yra::Failed(r)) return r;
  // The second call may report another length, so the smaller of the two bounds the copy.
  name->assign(buffer.data(), std::min<std::size_t>(capacity, size));
  return yra::kOk;
}

class ObjectStoreImpl;

// Walks the children of the store's node by index, under the store's lock. It takes no snapshot:
// the count and the names are read from the node at each call, so changes made through the store
// show up during a walk.
class EnumeratorImpl : public IObjectStoreEnumerator {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  EnumeratorImpl(yra::IServiceLocator* locator, ObjectStoreImpl* store, IStorageSerializer* serializer,
                 IStorage* node);
  ~EnumeratorImpl();
  EnumeratorImpl(const EnumeratorImpl&) = delete;
  EnumeratorImpl& operator=(const EnumeratorImpl&) = delete;

  result_t Reset() override;
  result_t MoveNext() override;
  result_t GetName(yra::string16_t* name) override;
  result_t Get(yra::string16_t* name, ObjectRef* object) override;

  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == kIidObjectStoreEnumerator) return static_cast<IObjectStoreEnumerator*>(this);
    return nullptr;
  }

 private:
  yra::LocatorServices services_;
  IStorageSerializer* serializer_;
  IStorage* node_;
  // -1 stands before the first child, so MoveNext has to come before GetName or Get.
  std::int32_t position_ = -1;
  ObjectStoreImpl* store_;  // one reference: the critical section lives with it
};

// Keeps each object as a child node named by the UTF-8 form of its key. One lock covers the node
// operations of the store and of its enumerators. The guards are declared outside the try blocks,
// so the lock is still held while an exception is turned into a code.
class ObjectStoreImpl : public IObjectStore {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit ObjectStoreImpl(yra::IServiceLocator* locator) : services_(locator) {}
  ~ObjectStoreImpl() {
    if (node_) node_->Release();
    if (serializer_) serializer_->Release();
  }
  ObjectStoreImpl(const ObjectStoreImpl&) = delete;
  ObjectStoreImpl& operator=(const ObjectStoreImpl&) = delete;

  // Call it once, with a non-null node, before the store is used. The node is taken first; if the
  // serializer cannot be had, the destructor gives the node back when the caller releases the
  // store.
  result_t Init(IStorage* node) {
    node_ = node;
    node_->AddRef();
    void* serializer = nullptr;
    const result_t r = services_.locator->GetInterface(kIidStorageSerializer, kClsidStorageSerializer, &serializer);
    if (yra::Failed(r)) return r;
    serializer_ = static_cast<IStorageSerializer*>(serializer);
    return yra::kOk;
  }

  qm_sdk::CriticalSection& Lock() { return lock_; }
  void Hold();
  void Drop();

  // A missing name returns the node's own error code, and the object is then not touched.
  result_t Load(const char16_t* name, std::uint32_t length, ObjectRef* object) override {
    qm_sdk::CriticalSectionLock guard(lock_);
    try {
      const std::string key = WideToUtf8(name, length);
      IStorage* child = nullptr;
      const result_t r = node_->GetNode(key.c_str(), &child);
      if (yra::Failed(r)) return r;
      const result_t read = serializer_->Deserialize(object, child);
      child->Release();
      return read;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  // Replaces by removing the old child and creating a new one, so nothing of the old subtree mixes
  // with the new object. Once the old child is removed, a later failure does not bring it back.
  result_t Store(const char16_t* name, std::uint32_t length, const ObjectRef* object) override {
    qm_sdk::CriticalSectionLock guard(lock_);
    try {
      const std::string key = WideToUtf8(name, length);
      IStorage* child = nullptr;
      // A failing lookup counts as no such child, and CreateNode then gives the decisive answer.
      if (yra::Succeeded(node_->GetNode(key.c_str(), &child))) {
        child->Release();
        child = nullptr;
        const result_t removed = node_->RemoveNode(key.c_str());
        if (yra::Failed(removed)) return removed;
      }
      result_t r = node_->CreateNode(key.c_str(), &child);
      if (yra::Failed(r)) return r;
      // The serializer gets a local copy, so the caller's reference itself stays as it is. The
      // allocator, if there is one, is held for the length of the call.
      ObjectRef copy = *object;
      if (copy.allocator) copy.allocator->AddRef();
      r = serializer_->Serialize(&copy, child);
      if (copy.allocator) copy.allocator->Release();
      child->Release();
      // A half-written child is removed again, and the serializer's code is returned whatever that
      // removal answers.
      if (yra::Failed(r)) {
        (void)node_->RemoveNode(key.c_str());
        return r;
      }
      return yra::kOk;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t Remove(const char16_t* name, std::uint32_t length) override {
    qm_sdk::CriticalSectionLock guard(lock_);
    try {
      return node_->RemoveNode(WideToUtf8(name, length).c_str());
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  // Failed lookups and exceptions both give kFalse, so a caller cannot tell a missing name from a
  // node that could not be read. Compare the result with kOk.
  result_t Contains(const char16_t* name, std::uint32_t length) override {
    qm_sdk::CriticalSectionLock guard(lock_);
    try {
      IStorage* child = nullptr;
      if (yra::Failed(node_->GetNode(WideToUtf8(name, length).c_str(), &child))) return yra::kFalse;
      child->Release();
      return yra::kOk;
    } catch (...) {
      return yra::kFalse;
    }
  }

  result_t Enumerate(IObjectStoreEnumerator** out) override;

  // Removes the children one by one and stops at the first failure, which leaves the remaining
  // ones in place.
  result_t Clear() override {
    qm_sdk::CriticalSectionLock guard(lock_);
    try {
      std::uint32_t count = 0;
      result_t r = node_->GetNodesCount(&count);
      if (yra::Failed(r)) return r;
      // The count is read once, and index 0 is used in each round because a removal moves the next
      // child to the front. With three children, a growing index would skip the second one.
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t size = 0;
        r = node_->GetNodeName(0, nullptr, &size);
        if (yra::Failed(r)) return r;
        std::string name(size, ' ');
        std::uint32_t capacity = size;
        r = node_->GetNodeName(0, name.data(), &capacity);
        if (yra::Failed(r)) return r;
        // The string was made as long as the size query said; this cuts it to the length really
        // delivered.
        name.resize(std::min<std::size_t>(capacity, name.size()));
        r = node_->RemoveNode(name.c_str());
        if (yra::Failed(r)) return r;
      }
      return yra::kOk;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == kIidObjectStore) return static_cast<IObjectStore*>(this);
    return nullptr;
  }

 private:
  yra::LocatorServices services_;
  // Null until Init succeeds; Enumerate checks for that.
  IStorageSerializer* serializer_ = nullptr;
  // One reference, taken in Init and released in the destructor.
  IStorage* node_ = nullptr;
  qm_sdk::CriticalSection lock_;
};

using StoreObject = yra::Object<ObjectStoreImpl, yra::LocatorObjectFactory>;
using EnumeratorObject = yra::Object<EnumeratorImpl, yra::LocatorObjectFactory>;

// The reference count belongs to the yra::Object wrapper, not to this class, hence the cast. It is
// valid because Create makes the store as a StoreObject, and the definitions have to follow that
// alias.
void ObjectStoreImpl::Hold() { static_cast<StoreObject*>(this)->AddRef(); }
void ObjectStoreImpl::Drop() { static_cast<StoreObject*>(this)->Release(); }

EnumeratorImpl::EnumeratorImpl(yra::IServiceLocator* locator, ObjectStoreImpl* store,
                               IStorageSerializer* serializer, IStorage* node)
    : services_(locator), serializer_(serializer), node_(node), store_(store) {
  // Takes a reference to each of the three, so the enumerator keeps working after its creator lets
  // go of the store.
  serializer_->AddRef();
  node_->AddRef();
  store_->Hold();
}

EnumeratorImpl::~EnumeratorImpl() {
  node_->Release();
  serializer_->Release();
  // The store goes last: dropping it may destroy the store together with the lock that the
  // enumerator's methods use.
  store_->Drop();
}

result_t EnumeratorImpl::Reset() {
  qm_sdk::CriticalSectionLock guard(store_->Lock());
  position_ = -1;
  return yra::kOk;
}

// With two children, successive calls give kOk, kOk and kFalse, at positions 0, 1 and 2.
result_t EnumeratorImpl::MoveNext() {
  qm_sdk::CriticalSectionLock guard(store_->Lock());
  // The position moves before the count is read, so a failed count uses up a step too. It also
  // keeps growing past the end; Reset is the way back.
  position_ = position_ == -1 ? 0 : position_ + 1;
  std::uint32_t count = 0;
  if (yra::Failed(node_->GetNodesCount(&count))) return yra::kUnspecifiedError;
  return static_cast<std::uint32_t>(position_) >= count ? yra::kFalse : yra::kOk;
}

// Past the end the size query fails, which is reported as kInvalidIndex. A failure of the second
// call is passed on unchanged.
result_t EnumeratorImpl::GetName(yra::string16_t* name) {
  qm_sdk::CriticalSectionLock guard(store_->Lock());
  if (name == nullptr) return yra::kInvalidArgument;
  if (position_ == -1) return yra::kInvalidIndex;
  try {
    std::uint32_t size = 0;
    if (yra::Failed(node_->GetNodeName(static_cast<std::uint32_t>(position_), nullptr, &size))) {
      return yra::kInvalidIndex;
    }
    std::vector<char> buffer(size + 1, 0);
    std::uint32_t capacity = size;
    const result_t r = node_->GetNodeName(static_cast<std::uint32_t>(position_), buffer.data(), &capacity);
    if (yra::Failed(r)) return r;
    *name = NodeNameToObject(buffer.data(), std::min(capacity, size));
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Fetches the child once and takes both the name and the object from it.
result_t EnumeratorImpl::Get(yra::string16_t* name, ObjectRef* object) {
  qm_sdk::CriticalSectionLock guard(store_->Lock());
  if (name == nullptr || object == nullptr) return yra::kInvalidArgument;
  if (position_ == -1) return yra::kInvalidIndex;
  try {
    IStorage* child = nullptr;
    if (yra::Failed(node_->GetNode(static_cast<std::uint32_t>(position_), &child))) return yra::kInvalidIndex;
    std::string text;
    result_t r = ReadNodeName(child, &text);
    if (yra::Failed(r)) {
      child->Release();
      return r;
    }
    *name = NodeNameToObject(text.data(), text.size());
    // The name is already written here, so a failed read of the object still leaves the caller
    // with the new name.
    r = serializer_->Deserialize(object, child);
    child->Release();
    return r;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Hands out an enumerator that holds its own references; the creation reference goes to the
// caller.
result_t ObjectStoreImpl::Enumerate(IObjectStoreEnumerator** out) {
  if (out == nullptr) return yra::kInvalidArgument;
  qm_sdk::CriticalSectionLock guard(lock_);
  if (serializer_ == nullptr || node_ == nullptr) return yra::kUnexpected;
  EnumeratorObject* enumerator = nullptr;
  // The locator is passed twice: first for the creation itself, then as the constructor's
  // argument.
  const result_t r = yra::LocatorObjectFactory::Create<EnumeratorImpl>(services_.locator, &enumerator,
                                                                        services_.locator, this, serializer_, node_);
  if (yra::Failed(r)) return r;
  if (enumerator == nullptr) return yra::kUnexpected;
  *out = enumerator;
  return yra::kOk;
}

// Makes stores that are ready for use: a store whose Init failed is released and not handed out.
class ObjectStoreFactoryImpl : public IObjectStoreFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit ObjectStoreFactoryImpl(yra::IServiceLocator* locator) : services_(locator) {}

  result_t Create(IStorage* node, IObjectStore** out) override {
    if (out == nullptr) return yra::kInvalidArgument;
    StoreObject* store = nullptr;
    result_t r = yra::LocatorObjectFactory::Create<ObjectStoreImpl>(services_.locator, &store, services_.locator);
    if (yra::Failed(r)) return r;
    if (store == nullptr) return yra::kUnexpected;
    // The node is checked after the store is made, so the new store has to be released on this
    // path as well.
    if (node == nullptr) {
      store->Release();
      return yra::kInvalidArgument;
    }
    // Init has no handler of its own, so an exception is turned into a code here and takes the
    // common failure path below.
    try {
      r = store->Init(node);
    } catch (...) {
      r = yra::ResultFromCurrentException();
    }
    if (yra::Failed(r)) {
      store->Release();
      return r;
    }
    *out = store;
    return yra::kOk;
  }

  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == kIidObjectStoreFactory) return static_cast<IObjectStoreFactory*>(this);
    return nullptr;
  }

 private:
  yra::LocatorServices services_;
};

}  // namespace

// The first locator serves the creation, the last one goes to the constructor.
result_t CreateObjectStoreFactory(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept {
  return CreateQueried<ObjectStoreFactoryImpl, yra::LocatorObjectFactory>(locator, iid, out, locator);
}

}  // namespace storage
