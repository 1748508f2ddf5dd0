// A loadable module built for the tests: it offers one class through
// "yraGetObjectFactory" and answers "yraCanUnloadModule" from its own count
// of live objects.
#include <yra/object_root.h>

#include "test_module_iface.h"

namespace {

using yra_test::ICounter;
using yra_test::kTestClassId;

// Reference counting and the live object count are left to the base; the class adds only its
// interface lookup and a counter.
class Counter : public ICounter, public yra::ObjectRootEx<> {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit Counter(yra::IServiceLocator* locator) : ObjectRootEx(locator) {}
  int Next() override { return ++value_; }
  void* FindInterface(yra::iid_t iid) noexcept {
    // Id 0 is answered like the class's own interface. The cast comes before the conversion to
    // void*, since with two bases the interface part need not start at the object's address.
    if (iid == 0 || iid == ICounter::kIid) return static_cast<ICounter*>(this);
    return nullptr;
  }

 private:
  int value_ = 0;
};

// One factory serves every request for the class.
yra::AutoObject<yra::GenericObjectFactory<Counter, yra::SimpleObjectFactory>> gFactory;

}  // namespace

extern "C" __attribute__((visibility("default"))) yra::result_t yraGetObjectFactory(yra::IServiceLocator*,
                                                                                    std::uint32_t clsid,
                                                                                    yra::IObjectFactory** out) {
  // Checked first, because both paths below write through out.
  if (out == nullptr) return yra::kInvalidArgument;
  if (clsid != kTestClassId) {
    *out = nullptr;
    return yra::kNotImplemented;
  }
  *out = &gFactory;
  return yra::kOk;
}

extern "C" __attribute__((visibility("default"))) std::int32_t yraCanUnloadModule() {
  return yra::CanUnloadModule();
}
