#include <gtest/gtest.h>

#include <yra/allocate.h>
#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/result.h>
#include <yra/string.h>
#include <yra/text.h>
#include <yra/to_string.h>

namespace {

struct IThing : yra::IObject {
  static constexpr yra::iid_t kIid = 0x12345678;
  virtual int Value() = 0;
};

class Thing : public IThing, public yra::ObjectRootEx<> {
 public:
  explicit Thing(yra::IServiceLocator* locator) : ObjectRootEx(locator) {}
  int Value() override { return 7; }
  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == IThing::kIid) return static_cast<IThing*>(this);
    return nullptr;
  }
};

TEST(Objects, QueryAndRelease) {
  auto* thing = yra::SimpleObjectFactory::New<Thing>(nullptr);
  EXPECT_EQ(yra::detail::ModuleObjectCount(), 1);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(thing->QueryInterface(0x999, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(thing->QueryInterface(0, &out), 0);
  EXPECT_EQ(static_cast<IThing*>(out)->Value(), 7);
  EXPECT_EQ(thing->Release(), 1u);
  EXPECT_EQ(thing->Release(), 0u);
  EXPECT_EQ(yra::detail::ModuleObjectCount(), 0);
}

}  // namespace
