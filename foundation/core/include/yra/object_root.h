#pragma once
// Building blocks of object implementations.
//
// - detail::ObjectModuleAutoLock: the module's count of live framework
//   objects (one counter per binary that links this library), changed
//   atomically; CanUnloadModule() answers a module's "yraCanUnloadModule".
// - ObjectRootEx<Strategy>: the root part an implementation derives from,
//   keeping the services its Strategy names.
// - Object<T, Policy>: the concrete object: T plus an atomic reference count
//   that starts at 1, counted among the module's live objects. T answers
//   interface ids with `void* FindInterface(iid_t) noexcept` (the matching
//   interface part, or null). A T that declares
//   `static constexpr bool kClearOutOnUnknownIid = true` gets *out cleared
//   for an unknown id; otherwise *out is left as it was.
// - SimpleObjectFactory / LocatorObjectFactory: creation from the process
//   heap, or through the locator's allocator (freed through the same one).
// - GenericObjectFactory<T>: the IObjectFactory of class T (T constructible
//   from an IServiceLocator*).
// - AutoObject<T>: a static object whose AddRef and Release do nothing.
//
// Reference counts are atomic; everything else in an object is the object's.

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include <yra/allocate.h>
#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/object.h>

namespace yra {

namespace detail {

void ModuleObjectCreated() noexcept;
void ModuleObjectDestroyed() noexcept;
std::int32_t ModuleObjectCount() noexcept;

class ObjectModuleAutoLock {
 public:
  ObjectModuleAutoLock() noexcept { ModuleObjectCreated(); }
  ObjectModuleAutoLock(const ObjectModuleAutoLock&) noexcept { ModuleObjectCreated(); }
  ObjectModuleAutoLock& operator=(const ObjectModuleAutoLock&) noexcept { return *this; }
  ~ObjectModuleAutoLock() { ModuleObjectDestroyed(); }
};

}  // namespace detail

// 0 when no framework object of this module is alive, 1 otherwise.
std::int32_t CanUnloadModule() noexcept;

// --- service strategies ----------------------------------------------------

// Keeps nothing.
class NoServiceStrategy {
 public:
  explicit NoServiceStrategy(IServiceLocator* = nullptr) noexcept {}
};

// Keeps the creating locator with a reference (may be null).
class LocatorServiceStrategy {
 public:
  explicit LocatorServiceStrategy(IServiceLocator* locator) noexcept : locator_(locator) {
    if (locator_) locator_->AddRef();
  }
  LocatorServiceStrategy(const LocatorServiceStrategy&) = delete;
  LocatorServiceStrategy& operator=(const LocatorServiceStrategy&) = delete;
  ~LocatorServiceStrategy() {
    if (locator_) locator_->Release();
  }
  IServiceLocator* GetServiceLocator() const noexcept { return locator_; }

 private:
  IServiceLocator* locator_;
};

// Keeps the locator (reference held), and the allocator and tracer, fetched on
// first use (or all at once with AcquireAll). Released tracer first, locator
// last. Not synchronised: an object fetches from one thread, or calls
// AcquireAll while it is being built.
class StoreServiceStrategy {
 public:
  explicit StoreServiceStrategy(IServiceLocator* locator) noexcept : locator_(locator) {
    if (locator_) locator_->AddRef();
  }
  StoreServiceStrategy(const StoreServiceStrategy&) = delete;
  StoreServiceStrategy& operator=(const StoreServiceStrategy&) = delete;
  ~StoreServiceStrategy();

  IServiceLocator* GetServiceLocator() const noexcept { return locator_; }
  // A new reference on the locator's tracer; RuntimeError "GetTracer error:
  // can't get interface" when there is none.
  ITracer* GetTracer() const;
  // The tracer, fetched once and kept (not AddRef'd for the caller).
  ITracer* GetCachedTracer();
  // The allocator, fetched once and kept; RuntimeError "GetAllocator error:
  // can't get interface" when there is none.
  IAllocator* GetCachedAllocator();
  // Takes the allocator, then the tracer, now.
  void AcquireAll();

 private:
  IServiceLocator* locator_;
  IAllocator* allocator_ = nullptr;
  ITracer* tracer_ = nullptr;
};

// The root part of an implementation.
template <class Strategy = LocatorServiceStrategy>
class ObjectRootEx : public Strategy {
 public:
  explicit ObjectRootEx(IServiceLocator* locator = nullptr) : Strategy(locator) {}
};

// --- the concrete object -----------------------------------------------------

class SimpleObjectFactory;
class LocatorObjectFactory;

namespace detail {
template <class T>
constexpr bool ClearsOutOnUnknownIid() {
  if constexpr (requires { T::kClearOutOnUnknownIid; }) {
    return T::kClearOutOnUnknownIid;
  } else {
    return false;
  }
}
struct NoStorage {};
struct AllocatorStorage {
  IAllocator* allocator = nullptr;
};
}  // namespace detail

template <class T, class Policy = SimpleObjectFactory>
class Object final : private detail::ObjectModuleAutoLock, public T {
 public:
  template <class... A>
  explicit Object(A&&... args) : T(std::forward<A>(args)...) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  std::uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t Release() override {
    const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) Policy::Destroy(this);
    return left;
  }
  result_t QueryInterface(iid_t iid, void** out) override {
    if (out == nullptr) return kInvalidArgument;
    void* part = this->FindInterface(iid);
    if (part == nullptr) {
      if constexpr (detail::ClearsOutOnUnknownIid<T>()) *out = nullptr;
      return kInterfaceNotSupported;
    }
    AddRef();
    *out = part;
    return kOk;
  }
  std::uint32_t RefCount() const noexcept { return refs_.load(std::memory_order_relaxed); }

 private:
  friend class SimpleObjectFactory;
  friend class LocatorObjectFactory;
  // A module with a creation rule of its own supplies it as the policy.
  friend Policy;
  ~Object() = default;

  std::atomic<std::uint32_t> refs_{1};
  [[no_unique_address]] typename Policy::Storage storage_{};
};

// Objects from the process heap.
class SimpleObjectFactory {
 public:
  using Storage = detail::NoStorage;

  // Builds the object with one reference; throws what construction throws.
  template <class T, class... A>
  static Object<T, SimpleObjectFactory>* New(A&&... args) {
    return new Object<T, SimpleObjectFactory>(std::forward<A>(args)...);
  }
  // As New, but reports: an exception becomes a code, traced through the
  // locator's tracer with "Exception during object construction: ".
  template <class T, class... A>
  static result_t Create(IServiceLocator* locator, Object<T, SimpleObjectFactory>** out, A&&... args) noexcept {
    *out = nullptr;
    try {
      *out = New<T>(std::forward<A>(args)...);
      return kOk;
    } catch (...) {
      return TraceCurrentExceptionViaLocator(locator, "Exception during object construction: ");
    }
  }
  template <class O>
  static void Destroy(O* object) noexcept {
    delete object;
  }
};

// Objects from the allocator of the creating locator, freed through it.
class LocatorObjectFactory {
 public:
  using Storage = detail::AllocatorStorage;

  template <class T, class... A>
  static Object<T, LocatorObjectFactory>* New(IServiceLocator* locator, A&&... args) {
    using O = Object<T, LocatorObjectFactory>;
    IAllocator* allocator = GetInterface<IAllocator>(locator);
    void* block = nullptr;
    try {
      block = Allocate(allocator, sizeof(O));
      O* object = new (block) O(std::forward<A>(args)...);
      object->storage_.allocator = allocator;
      return object;
    } catch (...) {
      if (block) Deallocate(allocator, block);
      allocator->Release();
      throw;
    }
  }
  template <class T, class... A>
  static result_t Create(IServiceLocator* locator, Object<T, LocatorObjectFactory>** out, A&&... args) noexcept {
    *out = nullptr;
    try {
      *out = New<T>(locator, std::forward<A>(args)...);
      return kOk;
    } catch (...) {
      return TraceCurrentExceptionViaLocator(locator, "Exception during object construction: ");
    }
  }
  template <class O>
  static void Destroy(O* object) noexcept {
    IAllocator* allocator = object->storage_.allocator;
    object->~O();
    Deallocate(allocator, object);
    if (allocator) allocator->Release();
  }
};

// A static object: AddRef and Release do nothing and return 0.
template <class T>
class AutoObject final : public T {
 public:
  template <class... A>
  explicit AutoObject(A&&... args) : T(std::forward<A>(args)...) {}
  std::uint32_t AddRef() override { return 0; }
  std::uint32_t Release() override { return 0; }
  result_t QueryInterface(iid_t iid, void** out) override {
    if (out == nullptr) return kInvalidArgument;
    void* part = this->FindInterface(iid);
    if (part == nullptr) {
      if constexpr (detail::ClearsOutOnUnknownIid<T>()) *out = nullptr;
      return kInterfaceNotSupported;
    }
    *out = part;
    return kOk;
  }
};

// The factory of class T: CreateInstance builds an Object<T, Policy> on the
// given locator (T(locator)), queries it for the id and drops the creation
// reference, so an unknown id destroys the new object and gives 0x80000001.
template <class T, class Policy = LocatorObjectFactory>
class GenericObjectFactory : public IObjectFactory, public ObjectRootEx<NoServiceStrategy> {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  GenericObjectFactory() = default;

  result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) override {
    if (out == nullptr) return kInvalidArgument;
    *out = nullptr;
    Object<T, Policy>* object = nullptr;
    const result_t created = Policy::template Create<T>(locator, &object, locator);
    if (Failed(created)) return created;
    if (object == nullptr) return kUnexpected;
    const result_t r = object->QueryInterface(iid, out);
    object->Release();
    return r;
  }

  void* FindInterface(iid_t iid) noexcept {
    if (iid == kIidObject || iid == kIidObjectFactory) return static_cast<IObjectFactory*>(this);
    return nullptr;
  }
};

}  // namespace yra
