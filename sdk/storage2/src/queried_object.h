// Making a library object and handing out one of its interfaces.
//
// Contract
// - CreateQueried builds a yra::Object<T, Policy> from `args` (the policy
//   decides where it lives and traces a construction exception through
//   `locator`), asks it for `iid` into `out` and drops the creation
//   reference, so an unknown id destroys the new object again.
// - Codes: 0x80000046 a null `out` (nothing is made); the policy's code when
//   construction fails; 0x80000040 when the policy makes nothing; else the
//   object's answer to QueryInterface. `out` is written only by that answer.
// - Never throws.
#pragma once

#include <utility>

#include <yra/object_root.h>

namespace storage {

template <class T, class Policy = yra::SimpleObjectFactory, class... A>
yra::result_t CreateQueried(yra::IServiceLocator* locator, yra::iid_t iid, void** out, A&&... args) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  yra::Object<T, Policy>* object = nullptr;
  const yra::result_t created = Policy::template Create<T>(locator, &object, std::forward<A>(args)...);
  if (yra::Failed(created)) return created;
  if (object == nullptr) return yra::kUnexpected;
  const yra::result_t r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}

}  // namespace storage
