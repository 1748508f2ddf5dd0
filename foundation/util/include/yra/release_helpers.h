// Small release helpers shared by every subsystem.
//
// Contract: each releases (slot 1, Release) the interfaces it is given, when
// not null, and clears the pointer it was handed; none throws. They run on
// the caller's thread; releasing is as thread-safe as the object's counts.
// (The atomic release of framework objects themselves is yra::Object's, the
// allocator's Free without heap fallback is yra::AllocatorFree, and the
// services record of an object is yra::LocatorServices, all in yra_core.)
#pragma once

#include <cstring>

#include <yra/object.h>

// Releases the object `pointer` holds, when it is not null.
template <class T>
void ReleaseObjectPtr(T*& pointer) noexcept {
  if (pointer != nullptr) {
    pointer->Release();
    pointer = nullptr;
  }
}

// Releases the interface held in the fourth pointer field of a holder (the
// allocator of a string or a vector), when not null.
template <class Holder>
void ReleaseFourthInterface(Holder* holder) noexcept {
  static_assert(sizeof(Holder) >= 4 * sizeof(void*), "a holder has at least four pointer fields");
  // Read and cleared bytewise: the field's declared pointer type is the
  // holder's business, the object it points to is an IObject either way.
  unsigned char* field = reinterpret_cast<unsigned char*>(holder) + 3 * sizeof(void*);
  yra::IObject* object = nullptr;
  std::memcpy(&object, field, sizeof object);
  if (object != nullptr) {
    object->Release();
    std::memset(field, 0, sizeof object);
  }
}

// Does nothing: empty slots and deleters that must not delete.
inline void NoOp(...) noexcept {}

namespace yra {

// Releases the second interface of a pair, then the first, each when not null.
template <class A, class B>
void ReleaseInterfacePair(A*& first, B*& second) noexcept {
  ReleaseObjectPtr(second);
  ReleaseObjectPtr(first);
}

}  // namespace yra
