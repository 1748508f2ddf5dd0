#pragma once
// Typed lookups of interfaces, and creation of an object from a loaded module.
//
// GetInterface raises GetInterfaceException when a service locator cannot give
// an interface; QueryInterfaceCast raises BadQueryInterfaceException when an
// object does not answer one; CreateObjectFromModule never raises. Every
// interface returned carries one reference for the caller.

#include <cstdint>

#include <yra/exception.h>
#include <yra/object.h>
#include <yra/ref_ptr.h>

namespace yra {

// locator->GetInterface(iid, 0, &out); a failure code (or a null locator,
// reported as 0x80000046) raises GetInterfaceException(iid, code).
void* GetInterfaceRaw(IServiceLocator* locator, iid_t iid);

template <class T>
T* GetInterface(IServiceLocator* locator) {
  return static_cast<T*>(GetInterfaceRaw(locator, T::kIid));
}

template <class T>
ref_ptr<T> GetInterfacePtr(IServiceLocator* locator) {
  return ref_ptr<T>::adopt(GetInterface<T>(locator));
}

// object->QueryInterface(iid, &out); a failure raises
// BadQueryInterfaceException(iid, line). A null object counts as a failure.
void* QueryInterfaceCastRaw(IObject* object, iid_t iid, int line);

template <class T>
T* QueryInterfaceCast(IObject* object, iid_t iid, int line) {
  return static_cast<T*>(QueryInterfaceCastRaw(object, iid, line));
}
template <class T>
T* QueryInterfaceCast(IObject* object, int line) {
  return QueryInterfaceCast<T>(object, T::kIid, line);
}

// Looks up "yraGetObjectFactory" in `module` (a handle of the platform's
// module loader); a missing entry gives the mapped last platform error
// (0x80010107 for a missing procedure). Then the factory for `clsid` and its
// CreateInstance(locator, iid, out). The factory is released in every case;
// the first failure, or the result of CreateInstance, is returned.
result_t CreateObjectFromModule(void* module, IServiceLocator* locator, iid_t iid, clsid_t clsid,
                                void** out) noexcept;

// An address inside the binary that links this library (each module links
// its own copy): the anchor for loading modules beside that binary.
const void* ThisModuleAnchor() noexcept;

// The three services an object made through a locator keeps: allocator,
// tracer and the locator itself, each with one reference.
struct LocatorServices {
  IAllocator* allocator = nullptr;
  ITracer* tracer = nullptr;
  IServiceLocator* locator = nullptr;

  LocatorServices() noexcept = default;
  // Takes all three from `locator`; a missing one raises GetInterfaceException
  // (what was already taken is released).
  explicit LocatorServices(IServiceLocator* locator);
  LocatorServices(const LocatorServices&) = delete;
  LocatorServices& operator=(const LocatorServices&) = delete;
  ~LocatorServices();
};

// Releases the third, second and first pointer of a three-pointer record, each
// only when not null, and clears them.
template <class A, class B, class C>
void ReleaseInterfaceTriple(A*& first, B*& second, C*& third) noexcept {
  if (third) third->Release();
  if (second) second->Release();
  if (first) first->Release();
  third = nullptr;
  second = nullptr;
  first = nullptr;
}
inline void ReleaseInterfaceTriple(LocatorServices& s) noexcept {
  ReleaseInterfaceTriple(s.allocator, s.tracer, s.locator);
}

}  // namespace yra
