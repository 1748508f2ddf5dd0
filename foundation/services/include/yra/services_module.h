// Names and ids of the services library module.
#pragma once

#include <cstdint>

namespace yra {

// The module's name; the platform's module-name rule turns it into a file.
inline constexpr char kServicesLibraryName[] = "qm_service";
// Class id of the root service locator's factory (created with the
// IServiceLocator interface id and a null locator).
inline constexpr uint32_t kRootServiceLocatorClassId = 0x27C14243u;

}  // namespace yra
