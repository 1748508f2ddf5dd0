// The count of live framework objects of this binary. The library is linked
// into each module with hidden symbols, so every module counts its own.
#include <atomic>

#include <yra/object_root.h>

namespace yra {

namespace {
std::atomic<std::int32_t> gModuleObjects{0};
}

namespace detail {
void ModuleObjectCreated() noexcept { gModuleObjects.fetch_add(1, std::memory_order_relaxed); }
void ModuleObjectDestroyed() noexcept { gModuleObjects.fetch_sub(1, std::memory_order_acq_rel); }
std::int32_t ModuleObjectCount() noexcept { return gModuleObjects.load(std::memory_order_acquire); }
}  // namespace detail

std::int32_t CanUnloadModule() noexcept { return detail::ModuleObjectCount() == 0 ? 0 : 1; }

const void* ThisModuleAnchor() noexcept { return reinterpret_cast<const void*>(&CanUnloadModule); }

}  // namespace yra
