// An engine library that ends the process with code 3 as soon as it is
// loaded, before any entry point is called: a library the servers publish
// that cannot run here in the worst way. The start that loads it ends with
// it; the set it came with must not outlive that start.
#include <cstdlib>

#include <yra/object.h>

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

__attribute__((constructor)) void EndTheProcess() { std::exit(3); }

}  // namespace

FIXTURE_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator*, std::uint32_t, yra::IObjectFactory** out) {
  if (out != nullptr) *out = nullptr;
  return yra::kNotImplemented;
}

FIXTURE_EXPORT yra::result_t setParentObject(yra::IObject*, yra::IObject*) { return 0; }

FIXTURE_EXPORT std::int32_t yraCanUnloadModule() { return 0; }
