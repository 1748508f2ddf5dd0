/*
 * Hands out class factories for a module and creates objects through them, letting the control
 * file force a result in place of the real one. LookupFactory stores the create function in a
 * ClassFactory, whose CreateInstance calls it later, and both log their result.
 */
#include "module_factory.h"

#include <new>

#include <yra/exception_catch.h>

#include "control.h"

namespace refresh {

yra::result_t ClassFactory::CreateInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  yra::result_t r;
  // Declared outside the try because the log call below needs it even when Load throws.
  Control control;
  try {
    control = Control::Load();
    if (std::optional<yra::result_t> forced = control.Failure("create." + Hex8(clsid_)))
      r = *forced;
    else
      r = create_(locator, clsid_, iid, out);
  } catch (...) {
    r = yra::ResultFromCurrentException();
  }
  // A create function may fail after setting the pointer, so it is cleared again here.
  if (yra::Failed(r)) *out = nullptr;
  try {
    CallRecord("create").Add("module", module_).Add("clsid", "0x" + Hex8(clsid_)).Add("iid", "0x" + Hex8(iid))
        .AddCode("result", r).Write(control);
  } catch (...) {
  }
  return r;
}

yra::result_t LookupFactory(const char* module, yra::clsid_t clsid, CreateFn create,
                            yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  yra::result_t r = yra::kOk;
  Control control;
  try {
    control = Control::Load();
    if (std::optional<yra::result_t> forced = control.Failure("factory." + Hex8(clsid)))
      r = *forced;
    else if (create == nullptr)
      r = yra::kNotImplemented;
    else
      *out = yra::SimpleObjectFactory::New<ClassFactory>(module, clsid, create);
  } catch (...) {
    r = yra::ResultFromCurrentException();
  }
  // This function is noexcept, so an exception escaping from the logging would end the process.
  try {
    CallRecord("factory").Add("module", module).Add("clsid", "0x" + Hex8(clsid)).AddCode("result", r).Write(control);
  } catch (...) {
  }
  return r;
}

}  // namespace refresh
