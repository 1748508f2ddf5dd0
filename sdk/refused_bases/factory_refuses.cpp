// An engine library whose factory entry refuses every class with one code
// (FACTORY_ANSWER): a library the servers publish that cannot run here, an
// unlicensed or broken build. Whatever code it answers, the set it came
// with must be refused.
#include <yra/object.h>

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

FIXTURE_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator*, std::uint32_t, yra::IObjectFactory** out) {
  if (out != nullptr) *out = nullptr;
  return yra::MakeResult(FACTORY_ANSWER);
}

FIXTURE_EXPORT yra::result_t setParentObject(yra::IObject*, yra::IObject*) { return 0; }

FIXTURE_EXPORT std::int32_t yraCanUnloadModule() { return 0; }
