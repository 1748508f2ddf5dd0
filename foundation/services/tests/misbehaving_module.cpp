// A loadable module whose entry point answers the way a faulty outside module
// might, for the failure paths of module binding. The test picks the answer
// with services_test_set_mode before the module is bound.
#include <cstdint>

#include <yra/object.h>

namespace {

// What the entry point and its factory do.
enum Mode : int {
  kNoFactory = 0,          // the entry refuses every class id
  kSuccessWithoutFactory,  // the entry says yes but hands out nothing
  kFactoryRefuses,         // the factory's CreateInstance fails
  kFactoryGivesNothing,    // CreateInstance says yes but hands out nothing
};

int g_mode = kNoFactory;

class Factory final : public yra::IObjectFactory {
 public:
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t CreateInstance(yra::IServiceLocator*, yra::iid_t, void** out) override {
    if (g_mode == kFactoryRefuses) return yra::kNotImplemented;
    if (out != nullptr) *out = nullptr;
    return yra::kOk;
  }
};

Factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) void services_test_set_mode(int mode) { g_mode = mode; }

extern "C" __attribute__((visibility("default"))) yra::result_t yraGetObjectFactory(yra::IServiceLocator*,
                                                                                   std::uint32_t,
                                                                                   yra::IObjectFactory** out) {
  switch (g_mode) {
    case kNoFactory:
      return yra::kNotFound;
    case kSuccessWithoutFactory:
      if (out != nullptr) *out = nullptr;
      return yra::kOk;
    default:
      if (out != nullptr) *out = &g_factory;
      return yra::kOk;
  }
}
