// What the cloud client lets the in-process engine decide: which kinds of
// data it may send. The client publishes its permission provider as a
// service answering INbxPermissionProvider; the engine queries it for
// INbxPermissionSettings and hands it the list of permissions.
//
// Contract
// - INbxPermissionProvider (interface id 0x33CCE1BF): the object operations
//   only; found through the service locator.
// - INbxPermissionSettings (interface id 0x444D32E6), after the three object
//   operations: SetPermissions(list): the permission numbers (2 always, 3
//   as well when the user allows statistics; what each allows is the
//   client's business), read during the call; 0 or a failure code.
// - Threading: any thread.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/vector.h>

namespace zepsdk {

constexpr std::uint32_t kNbxPermissionBase = 2;
constexpr std::uint32_t kNbxPermissionStatistics = 3;

struct INbxPermissionProvider : yra::IObject {
  static constexpr yra::iid_t kIid = 0x33CCE1BFu;

 protected:
  ~INbxPermissionProvider() = default;
};

struct INbxPermissionSettings : yra::IObject {
  static constexpr yra::iid_t kIid = 0x444D32E6u;
  virtual yra::result_t SetPermissions(const yra::vector_t<std::uint32_t>* permissions) = 0;

 protected:
  ~INbxPermissionSettings() = default;
};

}  // namespace zepsdk
