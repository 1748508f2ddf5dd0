#pragma once
// The interface and ids of the class that the test module offers.
#include <yra/object.h>

namespace yra_test {

constexpr yra::clsid_t kTestClassId = 0x0C0FFEE1;

struct ICounter : yra::IObject {
  static constexpr yra::iid_t kIid = 0x51A7E001;
  virtual int Next() = 0;

 protected:
  ~ICounter() = default;
};

}  // namespace yra_test
