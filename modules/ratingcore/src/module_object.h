// How every object of the reputation module is made, kept and destroyed.
//
// Contract
// - ObjectRoot: the root part each class derives from. It takes, at
//   construction, one reference each on the locator, then its allocator
//   (0x9CCA5603), then its tracer (0x6EF3329B). A missing allocator raises
//   yra::RuntimeError "GetAllocator error: can't get interface", a missing
//   tracer "GetTracer error: can't get interface" (origin "object_base"),
//   each with the locator's refusal nested as a GetInterfaceException.
//   Released at destruction: tracer, allocator, locator.
// - ModulePolicy::Create<T>(locator, out, args...): asks the locator for its
//   allocator (a refusal is returned as it is, untraced), allocates the
//   object through it (a null block raises std::bad_alloc "bad allocation"),
//   counts it among the module's live objects and constructs it with one
//   reference. An exception from allocation or construction undoes both,
//   is traced at level 300 with "Exception during object construction: "
//   through a tracer freshly asked from the locator (nothing without one)
//   and returned as its framework code. The allocator reference of the first
//   step is dropped in every case. Never throws.
// - ModulePolicy::Destroy (at the last Release): holds the root allocator
//   while the object is destroyed, uncounted and its memory given back to
//   that allocator.
// - Loading the module selects the framework's compact result-text table,
//   the one this module names codes by.
// Threading: reference and live-object counts change atomically; the rest of
// an object is its own class's business.
#pragma once

#include <new>
#include <utility>

#include <yra/allocate.h>
#include <yra/exception_catch.h>
#include <yra/object.h>
#include <yra/object_root.h>

namespace ratingcore {

class ObjectRoot {
 public:
  explicit ObjectRoot(yra::IServiceLocator* locator);
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;
  ~ObjectRoot();

  yra::IServiceLocator* Locator() const noexcept { return locator_; }
  yra::IAllocator* RootAllocator() const noexcept { return allocator_; }
  yra::ITracer* Tracer() const noexcept { return tracer_; }

 private:
  yra::IServiceLocator* locator_;
  yra::IAllocator* allocator_ = nullptr;
  yra::ITracer* tracer_ = nullptr;
};

class ModulePolicy {
 public:
  using Storage = yra::detail::NoStorage;

  template <class T, class... A>
  static yra::result_t Create(yra::IServiceLocator* locator, yra::Object<T, ModulePolicy>** out,
                              A&&... args) noexcept {
    using O = yra::Object<T, ModulePolicy>;
    *out = nullptr;
    if (locator == nullptr) return yra::kInvalidArgument;
    void* raw = nullptr;
    const yra::result_t asked = locator->GetInterface(yra::kIidAllocator, 0, &raw);
    if (yra::Failed(asked)) return asked;
    if (raw == nullptr) return yra::kUnexpected;
    auto* allocator = static_cast<yra::IAllocator*>(raw);
    yra::result_t result = yra::kOk;
    void* block = nullptr;
    try {
      block = yra::Allocate(allocator, sizeof(O));
      *out = new (block) O(std::forward<A>(args)...);
    } catch (...) {
      if (block != nullptr) allocator->Free(block);
      result = yra::TraceCurrentExceptionViaLocator(locator, "Exception during object construction: ");
    }
    allocator->Release();
    return result;
  }

  template <class O>
  static void Destroy(O* object) noexcept {
    yra::IAllocator* allocator = object->RootAllocator();
    allocator->AddRef();
    object->~O();
    allocator->Free(object);
    allocator->Release();
  }
};

template <class T>
using ModuleObject = yra::Object<T, ModulePolicy>;

// Creates a T on `locator` and answers `iid` into *out; the creation
// reference is dropped, so an unknown id leaves nothing alive.
template <class T>
yra::result_t CreateAndQuery(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept {
  ModuleObject<T>* object = nullptr;
  const yra::result_t created = ModulePolicy::Create<T>(locator, &object, locator);
  if (yra::Failed(created)) return created;
  const yra::result_t r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}

}  // namespace ratingcore
