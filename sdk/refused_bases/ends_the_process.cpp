// An engine library that ends the process with code 3 as soon as it is
// loaded, before any entry point is called: a library the servers publish
// that cannot run here in the worst way. The start that loads it ends with
// it; the set it came with must not outlive that start. Built with
// FIXTURE_CRASHES it crashes instead (a write where nothing is mapped).
#include <cstdint>
#include <cstdlib>

#include <yra/object.h>

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

#ifdef FIXTURE_CRASHES
// The first page is never mapped; not null, so the compiler keeps the write
// for the processor to refuse.
volatile std::uintptr_t g_nowhere = 64;
#endif

__attribute__((constructor)) void EndTheProcess() {
#ifdef FIXTURE_CRASHES
  *reinterpret_cast<volatile int*>(g_nowhere) = 1;
#endif
  std::exit(3);
}

}  // namespace

FIXTURE_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator*, std::uint32_t, yra::IObjectFactory** out) {
  if (out != nullptr) *out = nullptr;
  return yra::kNotImplemented;
}

FIXTURE_EXPORT yra::result_t setParentObject(yra::IObject*, yra::IObject*) { return 0; }

FIXTURE_EXPORT std::int32_t yraCanUnloadModule() { return 0; }
